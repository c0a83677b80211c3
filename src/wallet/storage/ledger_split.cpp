// Deposits, the onboarding split, its fee bumps, its confirmation and key issuance.
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "platform/random.h"
#include "saturating.h"
#include "tx/escrow.h"
#include "tx/schnorr.h"
#include "tx/sighash.h"
#include "tx/transaction.h"
#include "wallet/storage/ledger.h"

namespace quorvane::wallet::ledger {

namespace {

constexpr uint64_t kSecsPerHour = 3600;
constexpr uint64_t kSecsPerBlock = 600;

// Fee, reserve, change and unit count of a split of `deposit_value`.
struct Shape {
  uint64_t unit = 0;
  uint64_t fee = 0;
  uint64_t reserve = 0;
  uint64_t change = 0;
  uint32_t k = 0;
};

Result<Shape> split_shape(uint64_t deposit_value, const Params& p, uint64_t fee,
                          const char* too_small) {
  Shape s;
  auto unit = p.unit_sats();
  if (!unit) return fail(Error::validation("ledger: tier overflow"));
  s.unit = *unit;
  if (deposit_value < fee) return fail(Error::validation("ledger: fee exceeds deposit"));
  uint64_t rem = deposit_value - fee;
  // A reserve only when at least one unit remains beside it.
  uint64_t r = p.cpfp_reserve_sats;
  s.reserve = (rem >= r && rem - r >= s.unit) ? r : 0;
  uint64_t avail = rem - s.reserve;
  if (avail < s.unit) return fail(Error::validation(too_small));
  s.k = static_cast<uint32_t>(std::min<uint64_t>(avail / s.unit, kMaxUnitsPerSplit));
  s.change = avail - uint64_t{s.k} * s.unit;
  s.fee = fee;
  if (s.change > 0 && s.change < kChangeDustFloor) {
    s.fee += s.change;  // no dust output: the change goes to the fee
    s.change = 0;
  }
  return s;
}

Result<uint64_t> random_u64() {
  std::array<uint8_t, 8> buf{};
  QV_CHECK(platform::fill_random(buf));
  uint64_t r = 0;
  for (int i = 0; i < 8; ++i) r |= static_cast<uint64_t>(buf[i]) << (8 * i);
  return r;
}

// Whole hours in [lo, hi] plus a second offset below one hour.
Result<uint64_t> draw_delay(uint32_t lo, uint32_t hi) {
  if (hi < lo) return fail(Error::validation("sample range inverted"));
  uint64_t r1 = QV_TRY(random_u64());
  uint64_t r2 = QV_TRY(random_u64());
  uint64_t hours = uint64_t{lo} + (r1 % (uint64_t{hi} - lo + 1));
  return hours * kSecsPerHour + (r2 % kSecsPerHour);
}

struct Positions {
  uint32_t n = 0;
  std::optional<uint32_t> reserve;
  std::optional<uint32_t> change;
};

// Reserve and change land on two different positions, each uniform over the free ones.
Result<Positions> draw_positions(uint32_t k, bool has_reserve, bool has_change) {
  Positions p;
  p.n = k + (has_reserve ? 1 : 0) + (has_change ? 1 : 0);
  if (has_reserve) p.reserve = static_cast<uint32_t>(QV_TRY(sample_range_u64(0, p.n - 1)));
  if (has_change) {
    uint64_t hi = p.n - 1 - (has_reserve ? 1 : 0);
    auto c = static_cast<uint32_t>(QV_TRY(sample_range_u64(0, hi)));
    if (has_reserve && c >= *p.reserve) ++c;
    p.change = c;
  }
  return p;
}

// One output of a split being built, in position order.
struct OutputPlan {
  KeyPurpose purpose = KeyPurpose::PreEncumbrance;
  uint64_t amount = 0;
  std::optional<uint32_t> reuse_index;  // bumps keep the earlier attempt's keys
  uint64_t delay = 0;                   // units only
};

std::vector<OutputPlan> plan_outputs(const Shape& s, const Positions& pos,
                                     std::span<const std::pair<uint32_t, uint64_t>> unit_keys,
                                     std::span<const uint64_t> delays,
                                     std::optional<uint32_t> reserve_index,
                                     std::optional<uint32_t> change_index) {
  std::vector<OutputPlan> out(pos.n);
  size_t unit = 0;
  for (uint32_t i = 0; i < pos.n; ++i) {
    auto& o = out[i];
    if (pos.reserve && i == *pos.reserve) {
      o.purpose = KeyPurpose::Reserve;
      o.amount = s.reserve;
      o.reuse_index = reserve_index;
    } else if (pos.change && i == *pos.change) {
      o.purpose = KeyPurpose::OnboardingChange;
      o.amount = s.change;
      o.reuse_index = change_index;
    } else {
      o.purpose = KeyPurpose::PreEncumbrance;
      o.amount = s.unit;
      if (unit < unit_keys.size()) {
        o.reuse_index = unit_keys[unit].first;
        o.delay = unit_keys[unit].second;
      } else {
        o.delay = delays[unit];
      }
      ++unit;
    }
  }
  return out;
}

}  // namespace

Result<uint32_t> Ledger::issue_index() {
  if (next_key_index_ == kKeyIndexMax) {
    return fail(Error::abort("ledger key index space exhausted"));
  }
  return next_key_index_++;
}

Result<std::pair<uint32_t, std::vector<uint8_t>>> Ledger::issue_key(KeyPurpose purpose,
                                                                    const KeySource& keys) {
  return transact([&](Ledger& l) -> Result<std::pair<uint32_t, std::vector<uint8_t>>> {
    uint32_t idx = QV_TRY(l.issue_index());
    auto xonly = QV_TRY(keys.derive_xonly(purpose, idx));
    auto spk = QV_TRY(tx::pre_encumbrance_spk(xonly));
    return std::pair{idx, std::move(spk)};
  });
}

Result<std::pair<uint32_t, std::vector<uint8_t>>> Ledger::next_deposit_address(
    const KeySource& keys) {
  return issue_key(KeyPurpose::Deposit, keys);
}

Result<std::pair<uint32_t, std::vector<uint8_t>>> Ledger::next_reserve_key(const KeySource& keys) {
  return issue_key(KeyPurpose::Reserve, keys);
}

Result<std::pair<uint32_t, std::vector<uint8_t>>> Ledger::next_swap_destination(
    const KeySource& keys) {
  return issue_key(KeyPurpose::SwapDestination, keys);
}

Status Ledger::raise_key_index_floor(uint32_t floor) {
  return transact([&](Ledger& l) -> Status {
    l.next_key_index_ = std::max(l.next_key_index_, floor);
    return {};
  });
}

Status Ledger::register_deposit(const OutPoint& op, uint64_t value, uint32_t confirm_height,
                                uint32_t claimed_index, std::span<const uint8_t> reported_spk,
                                const KeySource& keys, bool phase0_ack) {
  if (find(op)) return fail(Error::validation("ledger: outpoint already tracked"));
  if (value == 0) return fail(Error::validation("ledger: zero-value deposit"));
  auto xonly = QV_TRY(keys.derive_xonly(KeyPurpose::Deposit, claimed_index));
  auto spk = QV_TRY(tx::pre_encumbrance_spk(xonly));
  if (!std::ranges::equal(spk, reported_spk)) {
    return fail(Error::validation("ledger: deposit spk does not match the claimed key index"));
  }
  if (!phase0_ack && !phase0_acknowledged_) {
    return fail(Error::ordering("first deposit requires the Phase-0 acknowledgement again"));
  }
  return transact([&](Ledger& l) -> Status {
    l.phase0_acknowledged_ = true;
    l.next_key_index_ = std::max(l.next_key_index_, sat_add32(claimed_index, 1));
    CoinRecord c;
    c.txid = op.txid;
    c.vout = op.vout;
    c.value_sats = value;
    c.coin_class = CoinClass::Deposit;
    c.state = CoinState::Unspent;
    c.purpose = KeyPurpose::Deposit;
    c.key_index = claimed_index;
    c.confirm_height = confirm_height;
    l.coins_.push_back(std::move(c));
    return {};
  });
}

// The shared body of split_deposit and bump_split_fee, run inside a transaction: issues or
// reuses the keys in output order, builds and signs the split, appends the outputs and records
// the attempt on the deposit.
static Result<SplitPlan> build_split(Ledger& l, std::vector<CoinRecord>& coins,
                                     const OutPoint& deposit, const Shape& shape,
                                     const Positions& pos, std::span<const OutputPlan> plan,
                                     const KeySource& keys,
                                     const std::function<Result<uint32_t>()>& issue);

namespace {
// Finds the deposit coin again inside a mutation (the list may have moved).
CoinRecord* find_in(std::vector<CoinRecord>& coins, const OutPoint& op) {
  for (auto& c : coins) {
    if (c.txid == op.txid && c.vout == op.vout) return &c;
  }
  return nullptr;
}

// The time a split's onboarding delays count from: the clock, unless it stands outside any
// plausible present (then it is not trusted to anchor them).
uint64_t split_delay_anchor(const WalletClock& clock) {
  const uint64_t now = clock.now_unix();
  return (now >= kClockWindowLo && now <= kClockWindowHi) ? now : kClockWindowLo;
}

// A unit confirmed at `height` whose onboarding delay of `delay` seconds counts from `anchor`:
// the time it may be used and the height it matures at.
void start_onboarding_delay(CoinRecord& c, uint64_t anchor, uint64_t delay, uint32_t height) {
  c.onboarding_secs = sat_add(anchor, delay);
  const uint64_t m = uint64_t{height} + delay / kSecsPerBlock;
  c.maturity_height = m > kKeyIndexMax ? kKeyIndexMax : static_cast<uint32_t>(m);
}
}  // namespace

Status check_deposit_splits(uint64_t value, const Params& params, uint64_t fee) {
  QV_CHECK(params.validate());
  if (fee < 1 || fee > kSplitFeeMax) {
    return fail(Error::validation("ledger: split fee out of sane range"));
  }
  auto shape =
      split_shape(value, params, fee, "ledger: deposit too small for one pre-encumbrance unit");
  if (!shape) return fail(std::move(shape).error());
  return {};
}

Result<SplitPlan> Ledger::split_deposit(const OutPoint& deposit, const Params& params, uint64_t fee,
                                        const KeySource& keys) {
  const CoinRecord* dep = find(deposit);
  if (!dep) return fail(Error::validation("ledger: unknown deposit"));
  if (dep->coin_class != CoinClass::Deposit || dep->state != CoinState::Unspent) {
    return fail(Error::ordering("ledger: split source must be an unspent deposit"));
  }
  QV_CHECK(check_deposit_splits(dep->value_sats, params, fee));
  Shape shape = QV_TRY(split_shape(dep->value_sats, params, fee,
                                   "ledger: deposit too small for one pre-encumbrance unit"));
  std::vector<uint64_t> delays;
  delays.reserve(shape.k);
  for (uint32_t i = 0; i < shape.k; ++i) {
    delays.push_back(
        QV_TRY(draw_delay(params.onboarding_delay_hours_lo, params.onboarding_delay_hours_hi)));
  }
  Positions pos = QV_TRY(draw_positions(shape.k, shape.reserve > 0, shape.change > 0));
  auto plan = plan_outputs(shape, pos, {}, delays, std::nullopt, std::nullopt);
  return transact([&](Ledger& l) {
    return build_split(l, l.coins_, deposit, shape, pos, plan, keys,
                       [&l] { return l.issue_index(); });
  });
}

Result<SplitPlan> Ledger::bump_split_fee(const OutPoint& deposit, uint64_t new_fee,
                                         const Params& params, const KeySource& keys) {
  const CoinRecord* dep = find(deposit);
  if (!dep) return fail(Error::validation("ledger: unknown deposit"));
  if (dep->coin_class != CoinClass::Deposit || dep->state != CoinState::SplitPending) {
    return fail(Error::ordering("ledger: fee bump requires a pending split"));
  }
  if (dep->attempts.size() >= kMaxSplitAttempts) {
    return fail(Error::abort("ledger: split attempt cap reached"));
  }
  if (!dep->split_tx) return fail(Error::abort("ledger: cached split undecodable"));
  auto cached = tx::Transaction::decode(*dep->split_tx);
  if (!cached) return fail(Error::abort("ledger: cached split undecodable"));
  uint64_t out_sum = 0;
  for (const auto& o : cached->outputs) {
    // Outputs worth more than the deposit cannot come from our own split.
    if (o.value > dep->value_sats - out_sum) {
      return fail(Error::abort("ledger: cached split undecodable"));
    }
    out_sum += o.value;
  }
  uint64_t old_fee = dep->value_sats - out_sum;
  if (new_fee > kSplitFeeMax || new_fee <= old_fee) {
    return fail(Error::validation("ledger: bump fee must be strictly higher (and sane)"));
  }
  QV_CHECK(params.validate());
  Shape shape = QV_TRY(split_shape(dep->value_sats, params, new_fee,
                                   "ledger: bump would consume the last pre-encumbrance unit"));

  Txid latest = dep->attempts.empty() ? cached->txid() : dep->attempts.back().txid;
  std::vector<std::tuple<uint32_t, uint32_t, uint64_t>> old_units;  // vout, key index, delay
  std::optional<uint32_t> old_change, old_reserve;
  for (const auto& c : coins_) {
    if (!c.parent || *c.parent != deposit || c.txid != latest) continue;
    if (c.coin_class == CoinClass::PreEncumbrance) {
      old_units.emplace_back(c.vout, c.key_index, c.onboarding_secs);
    } else if (c.coin_class == CoinClass::OnboardingChange && !old_change) {
      old_change = c.key_index;
    } else if (c.coin_class == CoinClass::Reserve && !old_reserve) {
      old_reserve = c.key_index;
    }
  }
  std::sort(old_units.begin(), old_units.end());
  if (old_units.size() < shape.k) {
    return fail(Error::abort("ledger: bump grew k (impossible with higher fee)"));
  }
  std::vector<std::pair<uint32_t, uint64_t>> unit_keys;
  for (uint32_t j = 0; j < shape.k; ++j) {
    unit_keys.emplace_back(std::get<1>(old_units[j]), std::get<2>(old_units[j]));
  }
  Positions pos = QV_TRY(draw_positions(shape.k, shape.reserve > 0, shape.change > 0));
  auto plan =
      plan_outputs(shape, pos, unit_keys, {}, shape.reserve > 0 ? old_reserve : std::nullopt,
                   shape.change > 0 ? old_change : std::nullopt);
  return transact([&](Ledger& l) {
    return build_split(l, l.coins_, deposit, shape, pos, plan, keys,
                       [&l] { return l.issue_index(); });
  });
}

static Result<SplitPlan> build_split(Ledger&, std::vector<CoinRecord>& coins,
                                     const OutPoint& deposit, const Shape& shape,
                                     const Positions& pos, std::span<const OutputPlan> plan,
                                     const KeySource& keys,
                                     const std::function<Result<uint32_t>()>& issue) {
  std::vector<tx::TxOut> outputs;
  std::vector<uint32_t> indices;
  outputs.reserve(plan.size());
  for (const auto& o : plan) {
    uint32_t idx = o.reuse_index ? *o.reuse_index : QV_TRY(issue());
    auto xonly = QV_TRY(keys.derive_xonly(o.purpose, idx));
    auto spk = QV_TRY(tx::pre_encumbrance_spk(xonly));
    outputs.push_back(tx::TxOut{o.amount, std::move(spk)});
    indices.push_back(idx);
  }
  CoinRecord* dep = find_in(coins, deposit);
  if (!dep) return fail(Error::validation("ledger: unknown deposit"));
  const KeyPurpose dep_purpose = dep->purpose;
  const uint32_t dep_index = dep->key_index;
  const uint64_t dep_value = dep->value_sats;
  auto dep_key = QV_TRY(keys.derive_xonly(dep_purpose, dep_index));
  auto spend =
      QV_TRY(tx::unsigned_onboarding_split(deposit, dep_value, dep_key, outputs, shape.fee));
  auto sig = QV_TRY(keys.sign_key_path(dep_purpose, dep_index, spend.sighash));
  auto bytes = QV_TRY(tx::finalize_key_spend(std::move(spend.tx), sig));
  auto decoded = tx::Transaction::decode(bytes);
  if (!decoded) return fail(Error::abort("split re-decode"));
  const Txid txid = decoded->txid();

  SplitPlan result;
  result.txid = txid;
  result.units = shape.k;
  result.reserve_sats = shape.reserve;
  result.change_sats = shape.change;
  result.change_vout = pos.change;
  result.reserve_vout = pos.reserve;

  auto make = [&](uint32_t vout, CoinClass cls, KeyPurpose purpose) {
    CoinRecord c;
    c.txid = txid;
    c.vout = vout;
    c.value_sats = plan[vout].amount;
    c.coin_class = cls;
    c.state = CoinState::PendingConfirm;
    c.purpose = purpose;
    c.key_index = indices[vout];
    c.parent = deposit;
    return c;
  };
  std::vector<CoinRecord> added;
  for (uint32_t i = 0; i < pos.n; ++i) {
    if (plan[i].purpose != KeyPurpose::PreEncumbrance) continue;
    CoinRecord c = make(i, CoinClass::PreEncumbrance, KeyPurpose::PreEncumbrance);
    c.onboarding_secs = plan[i].delay;
    result.delays_secs.push_back(plan[i].delay);
    added.push_back(std::move(c));
  }
  if (pos.change) {
    added.push_back(make(*pos.change, CoinClass::OnboardingChange, KeyPurpose::OnboardingChange));
  }
  if (pos.reserve) added.push_back(make(*pos.reserve, CoinClass::Reserve, KeyPurpose::Reserve));

  dep->state = CoinState::SplitPending;
  dep->split_tx = bytes;
  dep->attempts.push_back(SplitAttempt{bytes, txid});
  for (auto& c : added) coins.push_back(std::move(c));  // invalidates `dep`
  result.tx = std::move(bytes);
  return result;
}

Status Ledger::confirm_split(const Txid& split_txid, uint32_t height, const WalletClock& clock) {
  const CoinRecord* dep = nullptr;
  for (const auto& c : coins_) {
    if (c.coin_class != CoinClass::Deposit) continue;
    if (std::ranges::any_of(c.attempts, [&](const auto& a) { return a.txid == split_txid; })) {
      dep = &c;
      break;
    }
  }
  if (!dep) return fail(Error::validation("ledger: unknown split txid"));
  const OutPoint deposit = dep->outpoint();
  const uint64_t anchor = split_delay_anchor(clock);

  return transact([&](Ledger& l) -> Status {
    for (auto& c : l.coins_) {
      if (!c.parent || *c.parent != deposit) continue;
      if (c.txid != split_txid) {
        // An output of an attempt that lost: it no longer counts, and stays known until the split
        // is settled (follow_splits drops it then), should the chain take the other one back.
        if (c.state == CoinState::PendingConfirm) c.state = CoinState::OffChain;
        continue;
      }
      if (c.state != CoinState::PendingConfirm && c.state != CoinState::OffChain) continue;
      const bool first = c.confirm_height == 0;
      c.state = c.lease_holder ? CoinState::Leased : CoinState::Unspent;
      c.confirm_height = height;
      if (first && c.coin_class == CoinClass::PreEncumbrance)
        start_onboarding_delay(c, anchor, c.onboarding_secs, height);
    }
    CoinRecord* d = l.find_mut(deposit);
    for (const auto& a : d->attempts) {
      if (a.txid == split_txid) {
        d->split_tx = a.tx;
        break;
      }
    }
    d->state = CoinState::Spent;
    return {};
  });
}

namespace {

bool is_split_output(const CoinRecord& c, const OutPoint& deposit) {
  return c.parent && *c.parent == deposit &&
         (c.coin_class == CoinClass::PreEncumbrance ||
          c.coin_class == CoinClass::OnboardingChange || c.coin_class == CoinClass::Reserve);
}

bool still_counts(const CoinRecord& c) {
  return c.state == CoinState::Unspent || c.state == CoinState::Leased ||
         c.state == CoinState::PendingConfirm;
}

struct SplitKey {
  KeyPurpose purpose;
  uint32_t index;
};

// This wallet's split keys (unit, change and reserve) paid by `wanted` scripts, searched from index
// `from` up until every script is found or `top` is reached; `searched` is the first index not
// looked at.
Result<std::map<std::vector<uint8_t>, SplitKey>> find_split_keys(
    const KeySource& keys, std::set<std::vector<uint8_t>> wanted, uint64_t from, uint64_t top,
    uint64_t& searched) {
  std::map<std::vector<uint8_t>, SplitKey> found;
  uint64_t i = from;
  for (; i < top && !wanted.empty(); ++i)
    for (const KeyPurpose purpose :
         {KeyPurpose::PreEncumbrance, KeyPurpose::OnboardingChange, KeyPurpose::Reserve}) {
      const auto index = static_cast<uint32_t>(i);
      auto spk = QV_TRY(tx::pre_encumbrance_spk(QV_TRY(keys.derive_xonly(purpose, index))));
      if (wanted.erase(spk) > 0) found.emplace(std::move(spk), SplitKey{purpose, index});
    }
  searched = std::max(i, from);
  return found;
}

CoinClass class_of(KeyPurpose purpose) {
  return purpose == KeyPurpose::PreEncumbrance ? CoinClass::PreEncumbrance
         : purpose == KeyPurpose::Reserve      ? CoinClass::Reserve
                                               : CoinClass::OnboardingChange;
}

// The split the best chain held when the deposit was last read, decoded.
std::optional<tx::Transaction> held_split(const CoinRecord& deposit) {
  if (!deposit.split_tx) return std::nullopt;
  auto t = tx::Transaction::decode(*deposit.split_tx);
  if (!t) return std::nullopt;
  return std::move(*t);
}

// Whether the chain may still change which build of `deposit` (Spent) it holds, as the ledger
// shows it: an output of a build off the chain or waiting, an output of the held build the ledger
// lacks (paying no key found), or the held build's block less than `depth` deep at `tip` (read
// through `tip_at` only when the rest does not decide).
template <class Tip>
bool split_unsettled(std::span<const CoinRecord> coins, const CoinRecord& deposit, uint32_t depth,
                     Tip tip_at) {
  const OutPoint d = deposit.outpoint();
  const auto held = held_split(deposit);
  if (!held) return true;
  const Txid id = held->txid();
  std::set<uint32_t> have;
  uint32_t height = 0;
  for (const auto& c : coins) {
    if (!is_split_output(c, d)) continue;
    if (c.state == CoinState::OffChain || c.state == CoinState::PendingConfirm) return true;
    if (c.txid != id) continue;
    have.insert(c.vout);
    height = std::max(height, c.confirm_height);
  }
  if (have.size() < held->outputs.size() || height == 0) return true;
  return uint64_t{tip_at()} + 1 < uint64_t{height} + depth;
}

// Whether the deposit was spent by a build this wallet never held, in a block; and by which.
struct Won {
  OutPoint deposit;
  tx::Transaction split;
  Txid id{};
  uint32_t height = 0;
  bool adopted = false;  // none of the deposit's builds: another copy's split
};

}  // namespace

bool signed_by_deposit_key(const tx::Transaction& build, const CoinRecord& deposit,
                           const KeySource& keys) {
  if (build.inputs.size() != 1 || build.inputs.front().prevout != deposit.outpoint()) return false;
  const auto& witness = build.inputs.front().witness;
  if (witness.size() != 1 || witness.front().size() != 64) return false;
  const auto key = keys.derive_xonly(deposit.purpose, deposit.key_index);
  if (!key) return false;
  const auto spk = tx::pre_encumbrance_spk(*key);
  if (!spk || spk->size() != 34) return false;
  const std::vector<tx::TxOut> prevouts{{deposit.value_sats, *spk}};
  const auto sighash = tx::key_spend_sighash(build, 0, prevouts);
  if (!sighash) return false;
  return tx::bip340_verify(std::span<const uint8_t, 32>(spk->data() + 2, 32), *sighash,
                           std::span<const uint8_t, 64>(witness.front().data(), 64));
}

Result<std::vector<CoinMove>> Ledger::follow_splits(const chain::ChainView& chain,
                                                    const KeySource& keys, const Params& params,
                                                    const WalletClock& clock,
                                                    uint32_t settled_depth) {
  const uint64_t unanswered = chain.unanswered_requests();
  // The tip, read once when a depth must be judged.
  std::optional<uint32_t> tip;
  const auto tip_at = [&] {
    if (!tip) tip = chain.tip_height();
    return *tip;
  };
  std::vector<OutPoint> open;
  for (const auto& c : coins_)
    if (c.coin_class == CoinClass::Deposit && !c.attempts.empty() &&
        (c.state == CoinState::SplitPending ||
         (c.state == CoinState::Spent && split_unsettled(coins_, c, settled_depth, tip_at))))
      open.push_back(c.outpoint());
  std::vector<CoinMove> moves;
  if (open.empty()) {
    if (chain.unanswered_requests() != unanswered) return fail(chain::node_unanswered(chain));
    return moves;
  }
  const std::vector<chain::SpendReading> read = chain.spend_statuses(open);
  std::vector<Won> won;
  for (size_t i = 0; i < open.size() && i < read.size(); ++i) {
    if (!read[i].answered || read[i].status.tag != chain::SpendStatus::Tag::Confirmed) continue;
    const auto id = chain.spend_txid(open[i]);
    const CoinRecord* dep = find(open[i]);
    if (!dep || !id) continue;
    const auto build = std::ranges::find_if(dep->attempts,
                                            [&](const SplitAttempt& a) { return a.txid == *id; });
    std::optional<tx::Transaction> split;
    if (build != dep->attempts.end()) {
      // A build the deposit keeps: its own bytes.
      if (auto d = tx::Transaction::decode(build->tx); d && d->txid() == *id) split = std::move(*d);
    } else if (const auto bytes = chain.spending_tx(open[i])) {
      // Another transaction, as its bytes prove it: that id, spending the deposit.
      if (auto d = tx::Transaction::decode(*bytes); d && d->txid() == *id) split = std::move(*d);
    }
    if (!split) continue;
    // Only this wallet's key spends its deposit: a block of the best chain cannot hold a spend of
    // it without that signature, so a reply that says one does is no answer.
    if (!signed_by_deposit_key(*split, *dep, keys))
      return fail(Error::rpc("node did not answer (it names " + tx::txid_hex(*id) +
                             " as the spender of deposit " + open[i].to_string() +
                             " in a block of its best chain, yet that transaction does not carry "
                             "this wallet's signature of it)"));
    won.push_back({open[i], std::move(*split), *id, read[i].status.height,
                   build == dep->attempts.end()});
  }
  if (!won.empty()) tip_at();
  if (chain.unanswered_requests() != unanswered) return fail(chain::node_unanswered(chain));
  if (won.empty()) return moves;

  // The keys of the split outputs the ledger does not hold, found by their scripts: from index 0,
  // or from where an earlier search of the same split stopped; up to kSplitKeySearch past the next
  // index.
  const uint64_t top =
      std::min<uint64_t>(uint64_t{next_key_index_} + kSplitKeySearch, kKeyIndexMax);
  std::map<OutPoint, std::pair<std::map<std::vector<uint8_t>, SplitKey>, uint64_t>> searches;
  for (const Won& w : won) {
    std::set<std::vector<uint8_t>> wanted;
    for (uint32_t v = 0; v < w.split.outputs.size(); ++v)
      if (!find(OutPoint{w.id, v})) wanted.insert(w.split.outputs[v].script_pubkey);
    const CoinRecord* dep = find(w.deposit);
    const auto held = held_split(*dep);
    const uint64_t from = held && held->txid() == w.id ? dep->keys_searched : 0;
    uint64_t searched = from;
    auto found = QV_TRY(find_split_keys(keys, std::move(wanted), from, top, searched));
    searches.emplace(w.deposit, std::pair{std::move(found), searched});
  }

  const uint64_t anchor = split_delay_anchor(clock);
  return transact([&](Ledger& l) -> Result<std::vector<CoinMove>> {
    std::vector<CoinMove> out;
    for (const Won& w : won) {
      const std::string split = tx::txid_hex(w.id);
      const std::string deposit = w.deposit.to_string();
      const bool settled = uint64_t{*tip} + 1 >= uint64_t{w.height} + settled_depth;
      // The other builds' outputs no longer count: kept, off the chain, until the split is settled
      // (one a swap still holds keeps its lease, and one a swap spent stays as it is).
      std::vector<CoinRecord> kept;
      for (auto& c : l.coins_) {
        if (!is_split_output(c, w.deposit) || c.txid == w.id) {
          kept.push_back(std::move(c));
          continue;
        }
        if (still_counts(c)) {
          out.push_back({c.outpoint(), c.coin_class, c.value_sats, false, CoinState::OffChain,
                         "its split " + tx::txid_hex(c.txid) + " can never confirm: its input " +
                             deposit + " was spent by " + split + " in a block of the best chain"});
          c.state = CoinState::OffChain;
        }
        if (settled && c.state == CoinState::OffChain && !c.lease_holder) continue;
        kept.push_back(std::move(c));
      }
      l.coins_ = std::move(kept);
      // The split's outputs the ledger holds: confirmed at its block, a unit anchored once (as
      // confirm_split anchors it): one that comes back keeps the delay it was anchored with.
      for (auto& c : l.coins_) {
        if (c.txid != w.id || !c.parent || *c.parent != w.deposit) continue;
        const bool first = c.confirm_height == 0;
        if (c.state != CoinState::PendingConfirm && c.state != CoinState::OffChain) {
          c.confirm_height = w.height;  // the block the chain holds it in now
          continue;
        }
        c.state = c.lease_holder ? CoinState::Leased : CoinState::Unspent;
        c.confirm_height = w.height;
        if (first && c.coin_class == CoinClass::PreEncumbrance)
          start_onboarding_delay(c, anchor, c.onboarding_secs, w.height);
        out.push_back({c.outpoint(), c.coin_class, c.value_sats, true, c.state,
                       "its split " + split + " of deposit " + deposit +
                           " is in a block of the best chain (height " + std::to_string(w.height) +
                           ")" +
                           (first && c.coin_class == CoinClass::PreEncumbrance
                                ? "; onboarding delay anchored"
                                : "")});
      }
      // The split's outputs it does not hold: this wallet's keys are this wallet's coins.
      const auto& [found, searched] = searches.at(w.deposit);
      std::vector<std::pair<uint32_t, uint64_t>> unfound;
      for (uint32_t v = 0; v < w.split.outputs.size(); ++v) {
        const tx::TxOut& o = w.split.outputs[v];
        if (l.find(OutPoint{w.id, v})) continue;
        const auto k = found.find(o.script_pubkey);
        if (k == found.end()) {
          unfound.emplace_back(v, o.value);
          continue;
        }
        CoinRecord c;
        c.txid = w.id;
        c.vout = v;
        c.value_sats = o.value;
        c.purpose = k->second.purpose;
        c.coin_class = class_of(k->second.purpose);
        c.key_index = k->second.index;
        c.state = CoinState::Unspent;
        c.parent = w.deposit;
        c.confirm_height = w.height;
        if (c.coin_class == CoinClass::PreEncumbrance) {
          // The privacy delay is this wallet's own draw, anchored as a confirmed split's are.
          const uint64_t delay = QV_TRY(
              draw_delay(params.onboarding_delay_hours_lo, params.onboarding_delay_hours_hi));
          start_onboarding_delay(c, anchor, delay, w.height);
        }
        l.next_key_index_ = std::max(l.next_key_index_, sat_add32(c.key_index, 1));
        out.push_back({c.outpoint(), c.coin_class, c.value_sats, true, CoinState::Unspent,
                       "paid to this wallet's key by " + split + ", which spent deposit " +
                           deposit + " in a block of the best chain" +
                           (w.adopted ? " (another copy's split)" : " (its own split)")});
        l.coins_.push_back(std::move(c));
      }
      CoinRecord* d = l.find_mut(w.deposit);
      d->state = CoinState::Spent;
      d->split_tx = w.split.encode();
      if (w.adopted && d->attempts.size() < kMaxSplitBuilds)
        d->attempts.push_back(SplitAttempt{*d->split_tx, w.id});
      d->keys_searched = unfound.empty() ? 0 : static_cast<uint32_t>(searched);
      if (!unfound.empty()) {
        uint64_t sum = 0;
        std::string listed;
        for (const auto& [v, sats] : unfound) {
          sum = sat_add(sum, sats);
          listed += (listed.empty() ? "" : ", ") + split + ":" + std::to_string(v) + " (" +
                    std::to_string(sats) + " sats)";
        }
        CoinMove alarm{w.deposit, CoinClass::Deposit, d->value_sats, false, CoinState::Spent, {},
                       true};
        alarm.why = "ALARM — deposit " + deposit + " was spent by " + split +
                    " in a block of the best chain, which pays " + std::to_string(unfound.size()) +
                    " output(s), " + std::to_string(sum) +
                    " sats in all, to no key this wallet found (its unit, change and reserve keys "
                    "searched from index 0 to " +
                    std::to_string(searched == 0 ? 0 : searched - 1) +
                    "; searched again once its next index rises): " + listed;
        out.push_back(std::move(alarm));
      }
    }
    return out;
  });
}

}  // namespace quorvane::wallet::ledger
