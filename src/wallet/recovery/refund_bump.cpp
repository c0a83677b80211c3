#include "wallet/recovery/refund_bump.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include "chain/policy.h"
#include "saturating.h"
#include "tx/escrow.h"
#include "tx/spend.h"
#include "tx/transaction.h"
#include "wallet/swap/backstop_driver.h"
#include "wallet/swap/swap_engine.h"
#include "wallet/swap/watchtower_driver.h"

namespace quorvane::wallet::refund_bump {

uint64_t child_vbytes(size_t coins) {
  // 609 weight units with one coin (the anchor's empty witness, one key-path input, one P2TR
  // output), 230 for each further key-path input; rounded up to whole virtual bytes.
  const uint64_t extra = coins > 1 ? coins - 1 : 0;
  return (609 + 230 * extra + 3) / 4;
}

uint64_t push_rate(const PushSchedule& s) {
  const uint64_t parent_rate = s.parent_vsize == 0 ? 0 : s.parent_fee / s.parent_vsize;
  const uint64_t base = std::max(
      {s.start_rate, sat_add(parent_rate, std::max<uint64_t>(s.incremental_rate, 1)), uint64_t{1}});
  const uint64_t top = sat_add(s.ceiling, s.parent_fee) / sat_add(s.parent_vsize, child_vbytes(1));
  if (base >= top) return base;
  const uint32_t start = s.clock.start_height;
  const uint32_t deadline = std::max(s.clock.deadline_height, start);
  const uint32_t margin = std::min(kPushMarginBlocks, (deadline - start) / 4);
  const uint32_t full_at = deadline - margin;
  if (s.tip >= full_at) return top;
  if (s.tip <= start) return base;
  const double steps = double(full_at - start);
  const double grown =
      double(base) * std::pow(double(top) / double(base), double(s.tip - start) / steps);
  return std::clamp<uint64_t>(static_cast<uint64_t>(grown), base, top);
}

ChildCapacity child_capacity(std::vector<uint64_t> values, uint64_t ceiling) {
  std::ranges::sort(values, std::greater<>());
  ChildCapacity out;
  uint64_t total = 0;
  for (const uint64_t v : values) {
    if (out.coins >= kMaxChildCoins || total >= sat_add(ceiling, tx::kMinBumpChangeSats)) break;
    total = sat_add(total, v);
    ++out.coins;
  }
  out.fee = std::min(total > tx::kMinBumpChangeSats ? total - tx::kMinBumpChangeSats : 0, ceiling);
  return out;
}

uint64_t stake_ceiling(uint64_t value, uint64_t dust) {
  return value > dust ? value - dust : 0;
}

uint64_t push_ceiling(uint64_t value, uint64_t dust) {
  return std::min(stake_ceiling(value, dust), kMaxRefundChildFee);
}

uint64_t push_ceiling(const tx::TxOut& back) {
  return push_ceiling(back.value, chain::policy::dust_threshold(back.script_pubkey));
}

namespace {

using backstop_driver::BumpOutcome;
using chain::SpendStatus;

// "<fee / vsize> sat/vB" to a tenth, rounded up.
std::string rate_over(uint64_t fee, uint64_t vsize) {
  const auto tenths =
      (static_cast<unsigned __int128>(fee) * 10 + std::max<uint64_t>(vsize, 1) - 1) /
      std::max<uint64_t>(vsize, 1);
  const auto t = static_cast<uint64_t>(std::min<unsigned __int128>(tenths, UINT64_MAX));
  return std::to_string(t / 10) + "." + std::to_string(t % 10) + " sat/vB";
}

// "<txid:vout> (<class>, <value> sats)" for each coin, comma-separated.
std::string coins_text(std::span<const ledger::CoinRecord> coins) {
  std::string out;
  for (const auto& c : coins) {
    if (!out.empty()) out += ", ";
    out += c.outpoint().to_string() + " (" + std::string(ledger::to_string(c.coin_class)) + ", " +
           std::to_string(c.value_sats) + " sats)";
  }
  return out;
}

// What a child spending `coins` for our `what` ties together on the chain, when it spends
// onboarding change or a coin an earlier swap paid us: "; this child links them on the chain:
// ...". Empty for a child paid from reserve coins alone.
std::string link_text(std::span<const ledger::CoinRecord> coins, const std::string& what) {
  std::vector<std::string> parts = {"our " + what};
  bool reserve = false;
  std::vector<std::string> others;
  for (const auto& c : coins) {
    if (c.coin_class == ledger::CoinClass::Reserve)
      reserve = true;
    else if (c.coin_class == ledger::CoinClass::OnboardingChange)
      others.push_back("our onboarding change " + c.outpoint().to_string());
    else
      others.push_back("the coin an earlier swap paid us " + c.outpoint().to_string());
  }
  if (others.empty()) return {};
  if (reserve) parts.push_back("our reserve");
  parts.insert(parts.end(), others.begin(), others.end());
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i)
    joined += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  return "; this child links them on the chain: " + joined +
         " now share one transaction, for anyone to see (its change is kept as " +
         std::string(ledger::to_string(ledger::CoinClass::OnboardingChange)) +
         ", spent after the reserve)";
}

// Where the push of `g` starts and must end: its own clock, else the block of its first child
// (`first_push`) and the window after it.
PushClock clock_of(const StalledRefund& g, uint32_t first_push) {
  if (g.clock) return *g.clock;
  return {first_push, sat_add32(first_push, kRefundPushWindow)};
}

// How far below the ledger's next key index a child's change key is looked for: keys issued
// since (deposit addresses, swap destinations, other pushes) share the one counter.
constexpr uint32_t kChangeKeyWindow = 64;

// The child on `g`'s anchor, spender `spender`, when the ledger does not hold its change: it is
// ours only when the transaction the node holds spends the anchor first and otherwise only free
// coins of our ledger, and pays its one output to a reserve key of ours. Then its coins are
// Spent and its change enters as a push's change, as if its own write had landed. Afterwards no
// coin stays leased to this swap's pushes unless a transaction spends it: its child is gone.
Status adopt_child(const store::SwapId& id, const tx::Txid& parent, const std::string& what,
                   engine::SwapEngine& engine, const chain::ChainView& chain,
                   const std::optional<tx::Txid>& spender, const runner::ProgressSink& sink) {
  const std::string sid = store::hex32(id);
  const tx::OutPoint anchor{parent, 1};
  auto& ledger = engine.ledger();
  const auto pushable = [](const ledger::CoinRecord& c) {
    return c.coin_class == ledger::CoinClass::Reserve ||
           c.coin_class == ledger::CoinClass::OnboardingChange ||
           c.coin_class == ledger::CoinClass::Swapped;
  };
  if (spender && !ledger.find(tx::OutPoint{*spender, 0})) {
    const auto bytes = chain.spending_tx(anchor);
    std::optional<tx::Transaction> child;
    if (bytes)
      if (auto decoded = tx::Transaction::decode(*bytes)) child = std::move(*decoded);
    std::vector<tx::OutPoint> spent;
    bool ours = child && child->txid() == *spender && child->inputs.size() >= 2 &&
                child->inputs[0].prevout == anchor && child->outputs.size() == 1;
    for (size_t i = 1; ours && i < child->inputs.size(); ++i) {
      const auto* c = ledger.find(child->inputs[i].prevout);
      ours = c && pushable(*c) &&
             (c->state == ledger::CoinState::Unspent || c->state == ledger::CoinState::Leased ||
              c->state == ledger::CoinState::Spent);
      spent.push_back(child->inputs[i].prevout);
    }
    std::optional<uint32_t> key_index;
    const uint32_t top = ledger.next_key_index();
    for (uint32_t i = top; ours && !key_index && i > 0 && top - i < kChangeKeyWindow; --i) {
      const auto key = engine.keys().derive_xonly(keys::KeyPurpose::Reserve, i - 1);
      if (!key) continue;
      const auto spk = tx::pre_encumbrance_spk(*key);
      if (spk && *spk == child->outputs[0].script_pubkey) key_index = i - 1;
    }
    if (ours && key_index) {
      const tx::OutPoint change{*spender, 0};
      const uint64_t value = child->outputs[0].value;
      // The recorded change of a child of ours this one replaced (it spent the same coin) is gone
      // with it.
      std::optional<tx::OutPoint> replaced;
      for (const auto& c : ledger.coins())
        if (c.state == ledger::CoinState::PendingConfirm && c.parent &&
            std::ranges::find(spent, *c.parent) != spent.end() && c.txid != *spender)
          replaced = c.outpoint();
      QV_CHECK(ledger.spend_coins_into_change(spent, change, value, *key_index, chain.tip_height(),
                                              ledger.find(spent.front())->marker, replaced));
      sink(sid + ": our child " + tx::txid_hex(*spender) + " on our " + what +
           "'s anchor was not in the ledger (its write failed once the node had it); recorded "
           "now: " +
           std::to_string(spent.size()) + " coin(s) Spent, its change " + change.to_string() +
           " (" + std::to_string(value) + " sats) on our reserve key " +
           std::to_string(*key_index));
    }
  }
  // Leases of this swap's pushes outlive no pass: a coin still leased to it is free again once a
  // node that answered reads it unspent (its child is gone).
  std::vector<tx::OutPoint> leased;
  for (const auto& c : ledger.coins())
    if (c.state == ledger::CoinState::Leased && c.lease_holder == id && pushable(c))
      leased.push_back(c.outpoint());
  if (leased.empty()) return {};
  const auto read = chain.spend_statuses(leased);
  for (size_t i = 0; i < leased.size() && i < read.size(); ++i)
    if (read[i].answered && read[i].status.tag == SpendStatus::Tag::Unspent)
      QV_CHECK(ledger.release_lease(leased[i]));
  return {};
}

// The child's coins, signed and sent with the parent as a package; the error of any step. No child
// pays more than `max_fee`.
Result<tx::Txid> sign_and_submit(engine::SwapEngine& engine, const chain::ChainView& chain,
                                 const StalledRefund& g, std::span<const ledger::CoinRecord> coins,
                                 uint64_t fee, std::span<const uint8_t> change_spk,
                                 uint64_t max_fee) {
  std::vector<tx::BumpCoin> inputs;
  for (const auto& c : coins)
    inputs.push_back(
        {c.outpoint(), c.value_sats, QV_TRY(engine.keys().derive_xonly(c.purpose, c.key_index))});
  auto child = QV_TRY(tx::build_cpfp_bump_coins(tx::OutPoint{*g.refund_txid, 1}, g.anchor_value,
                                                inputs, fee, change_spk, max_fee));
  std::vector<std::array<uint8_t, 64>> sigs;
  for (size_t i = 0; i < coins.size(); ++i)
    sigs.push_back(QV_TRY(
        engine.keys().sign_key_path(coins[i].purpose, coins[i].key_index, child.sighashes[i])));
  const tx::Txid txid = child.tx.txid();
  const auto bytes = QV_TRY(tx::finalize_cpfp_bump_coins(std::move(child.tx), sigs));
  QV_TRY(chain.submit_package(g.refund_bytes, bytes));
  return txid;
}

// One push of a parent that has its anchor at output 1: the pre-armed refund, our completion once
// our escrow is owed or taken, or (`stand`) the counterparty's Setup, which must stand beside
// ours at a given rate now. A stand push says no ALARM of its own: what keeps it from standing is
// handed back in `stood` (the caller says why, each block); short of its rate it pays as far as
// we may.
Result<BumpOutcome> push_through_reserve(const StalledRefund& g, bool completion,
                                         engine::SwapEngine& engine, const chain::ChainView& chain,
                                         std::optional<uint64_t> feerate_override,
                                         bool reserve_bumps_allowed,
                                         const runner::ProgressSink& sink,
                                         const StandTarget* stand = nullptr,
                                         StandOutcome* stood = nullptr) {
  const std::string sid = store::hex32(g.swap_session_id);
  const std::string what = stand ? "counterparty's Setup" : completion ? "completion" : "refund";
  const auto parent = tx::Transaction::decode(g.refund_bytes);
  if (!g.refund_txid || !parent || parent->outputs.empty()) {
    if (stand) {
      stood->why_not = "its bytes do not decode";
      return BumpOutcome::no_bump();
    }
    if (completion) {
      sink(sid + ": ALARM — our completion's bytes do not decode; cannot CPFP");
      return BumpOutcome::no_bump();
    }
    sink(sid +
         ": ALARM — the pre-armed refund bytes do not decode; cannot CPFP (the record is "
         "damaged — restore from a fresh backup bundle)");
    return BumpOutcome::no_bump();
  }
  const auto [parent_fee, parent_vsize] =
      QV_TRY(watchtower_driver::refund_parent_meta(g.refund_bytes, g.escrow_value));
  const auto [start_rate, label] = runner::chosen_feerate(chain, feerate_override);
  const auto in_pool = chain.mempool_package(*g.refund_txid);
  PushSchedule schedule;
  schedule.start_rate = start_rate;
  schedule.parent_fee = parent_fee;
  schedule.parent_vsize = parent_vsize;
  schedule.incremental_rate = in_pool ? in_pool->incremental_rate : 1;
  schedule.tip = chain.tip_height();
  // No child pays more than the parent brings back to us less that output's dust.
  const tx::TxOut& back = parent->outputs.front();
  schedule.ceiling = stand ? stand->ceiling : push_ceiling(back);
  const std::string ceiling_text =
      std::to_string(schedule.ceiling) + "-sat ceiling" +
      (stand ? " (" + stand->ceiling_what + ")"
       : schedule.ceiling < kMaxRefundChildFee
           ? " (what the " + what + " brings back, " + std::to_string(back.value) +
                 " sats, less its " +
                 std::to_string(chain::policy::dust_threshold(back.script_pubkey)) + "-sat dust)"
           : std::string());
  // A child of ours already on the anchor: the block of the first push, kept with its change.
  const tx::OutPoint anchor{*g.refund_txid, 1};
  auto anchored = chain.spend_status(anchor);
  auto spender =
      anchored.tag == SpendStatus::Tag::Unspent ? std::nullopt : chain.spend_txid(anchor);
  // A child of ours that the ledger could not record (its write failed once the node had it) is
  // ours again once proved; coins still leased to this swap for a child that is gone are freed.
  QV_CHECK(adopt_child(g.swap_session_id, *g.refund_txid, what, engine, chain, spender, sink));
  const ledger::CoinRecord* our_change =
      spender ? engine.ledger().find(tx::OutPoint{*spender, 0}) : nullptr;
  // Another's child holding the anchor is a push already under way: without a deadline, ours
  // rises from the block the parent entered the mempool, not from each pass's own block (which
  // would never let it reach what the replacement costs).
  const bool anothers_holds = spender && !our_change;
  const uint32_t first_push =
      our_change ? our_change->confirm_height
      : anothers_holds && in_pool && in_pool->entry_height
          ? std::min(*in_pool->entry_height, schedule.tip)
          : schedule.tip;
  schedule.clock = clock_of(g, first_push);
  // A stand push asks its rate now: what blocks take, and (below) ours' rate read exactly, so that
  // two wallets that keep each other's Setup standing come to rest.
  const uint64_t rate = stand ? stand->rate : push_rate(schedule);
  const uint64_t incremental = std::max<uint64_t>(schedule.incremental_rate, 1);
  // The fee a child of `vsize` vbytes pays for the parent's package to reach ours' rate exactly.
  const auto beside_fee = [&](uint64_t vsize) -> uint64_t {
    if (!stand || stand->beside_vsize == 0) return 0;
    const auto size = sat_add(parent_vsize, vsize);
    const auto total =
        (static_cast<unsigned __int128>(stand->beside_fee) * size + stand->beside_vsize - 1) /
        stand->beside_vsize;
    return total > parent_fee
               ? static_cast<uint64_t>(std::min<unsigned __int128>(total - parent_fee, UINT64_MAX))
               : 0;
  };
  // Each alarm is said once per swap, parent and reason: the next pass finds the same.
  enum Reason : int {
    Gated = 2,
    NoCoin = 3,
    Holding = 6,
    Short = 7,
    Refused = 8,
    AtCeiling = 9,
    Capped = 10,
    TheirsHolds = 11,
    NoRaise = 12,
    PastCeiling = 16,
    DeadlinePassed = 17
  };
  const auto alarm = [&](Reason reason, const tx::Txid& key, const std::string& text) {
    if (stand) {
      stood->why_not = text;
      return;
    }
    if (engine.first_stall_alarm(g.swap_session_id, key, reason))
      sink(sid + ": ALARM — " + (completion ? "" : "RefundStalledBelowFeeFloor: ") + text);
  };
  const std::string rate_text =
      stand && stand->beside_vsize != 0
          ? rate_over(std::max(sat_mul(rate, stand->beside_vsize), stand->beside_fee),
                      stand->beside_vsize)
          : std::to_string(rate) + " sat/vB";
  const std::string schedule_text =
      stand ? "feerate " + rate_text + ", beside ours"
      : rate == start_rate
          ? "feerate " + rate_text + ", " + std::string(label)
          : "feerate " + rate_text + ", rising from " + std::to_string(start_rate) + " sat/vB (" +
                std::string(label) + ") since block " +
                std::to_string(schedule.clock.start_height) + " to the " + ceiling_text +
                " before block " + std::to_string(schedule.clock.deadline_height);
  // What is at stake while it stays out: the block by which it must be mined, or why none.
  const std::string deadline_text =
      g.clock ? "it must be mined before block " + std::to_string(g.clock->deadline_height) +
                    " (from then on the counterparty's refund can take the escrow it sweeps)"
      : completion
          ? "the block by which it must be mined cannot be told (the escrow it sweeps is not "
            "confirmed, or its refund's delay is unknown)"
          : "no deadline is at risk (a refund's timelock never expires), but our escrow stays "
            "out of reach until a block takes it";
  if (!stand && g.clock && schedule.tip >= g.clock->deadline_height &&
      anchored.tag != SpendStatus::Tag::Confirmed &&
      engine.first_stall_alarm(g.swap_session_id, *g.refund_txid, DeadlinePassed))
    sink(sid + ": ALARM — our " + what + " " + tx::txid_hex(*g.refund_txid) +
         " is not mined and its deadline has passed (block " +
         std::to_string(g.clock->deadline_height) +
         "): the counterparty's refund can take the escrow it sweeps from now on" +
         (spender ? std::string("; ") + (our_change ? "our child " : "a child of another's ") +
                        tx::txid_hex(*spender) + " holds its anchor"
                  : std::string()));
  // The anchor: free, or taken by a child. Ours is replaced once this block's rate passes its
  // own; another's is a push already paying, replaced only once this block's push reaches what
  // the replacement costs. A replacement pays more than the package it evicts and the node's
  // incremental rate for its own size on top, and its package pays a higher rate than the one it
  // replaces: it conflicts through the anchor and need not keep the coins of the child it evicts.
  uint64_t evicted = 0, evicted_vsize = 0;
  bool replacing = false;
  std::optional<tx::Txid> theirs;
  std::string held;
  std::vector<ledger::CoinRecord> reusable;
  std::optional<tx::OutPoint> replaced_change;
  if (stand && anchored.tag == SpendStatus::Tag::Unspent && in_pool &&
      in_pool->descendant_vsize > in_pool->vsize) {
    // The anchor is free but another child hangs on the parent (our completion on their escrow):
    // a version-3 parent keeps one child, so ours evicts it and must outbid it.
    evicted = in_pool->descendant_fees > in_pool->fee ? in_pool->descendant_fees - in_pool->fee : 0;
    evicted_vsize = in_pool->descendant_vsize - in_pool->vsize;
    replacing = true;
  }
  if (anchored.tag != SpendStatus::Tag::Unspent) {
    if (anchored.tag == SpendStatus::Tag::Confirmed) {
      if (stand) stood->stands = true;  // mined
      return BumpOutcome::no_bump();
    }
    const ledger::CoinRecord* change = our_change;
    const auto package = spender ? chain.mempool_package(*spender) : std::nullopt;
    if (!package) {
      if (stand) {
        stood->why_not = "the node says nothing of the child on its anchor";
        return BumpOutcome::no_bump();
      }
      sink(sid + ": " + what + " bump child already in flight on the anchor — waiting for it");
      return BumpOutcome::no_bump();
    }
    evicted = package->descendant_fees;
    evicted_vsize = package->descendant_vsize;
    replacing = true;
    const uint64_t pays =
        sat_add(parent_fee, evicted) / std::max<uint64_t>(sat_add(parent_vsize, evicted_vsize), 1);
    if (change) {
      held = sid + ": our " + what + " is pushed by our child " + tx::txid_hex(*spender) + " (" +
             std::to_string(evicted) + " sats, package " + std::to_string(pays) + " sat/vB)";
      if (pays >= rate && evicted >= beside_fee(evicted_vsize)) {
        if (stand) {
          stood->stands = true;
          stood->child = *spender;
          stood->child_fee = evicted;
          return BumpOutcome::no_bump();
        }
        // Nothing wrong: said once per child, without an alarm.
        if (engine.first_stall_alarm(g.swap_session_id, *spender, Holding))
          sink(held +
               "; it is replaced by a higher one at the first block whose rate passes that (" +
               schedule_text + ")");
        return BumpOutcome::no_bump();
      }
      replaced_change = change->outpoint();
      if (const auto bytes = chain.spending_tx(anchor))
        if (const auto child = tx::Transaction::decode(*bytes))
          for (size_t i = 1; i < child->inputs.size(); ++i)
            if (const auto* coin = engine.ledger().find(child->inputs[i].prevout))
              reusable.push_back(*coin);
      if (reusable.empty()) {
        if (stand) {
          stood->why_not = "the coins of our child on its anchor are not in the ledger";
          return BumpOutcome::no_bump();
        }
        sink(sid + ": " + what + " bump child already in flight on the anchor — waiting for it");
        return BumpOutcome::no_bump();
      }
    } else {
      theirs = *spender;
      held = sid + ": a child of another's (" + tx::txid_hex(*spender) + ", " +
             std::to_string(evicted) + " sats) holds our " + what + "'s anchor";
    }
  }
  // What a replacement of `k` coins must pay at least (1 sat when nothing is replaced).
  const auto cost = [&](size_t k) {
    return replacing ? sat_add(sat_add(evicted, sat_mul(incremental, child_vbytes(k))), 1)
                     : uint64_t{1};
  };
  // What a stand push of `k` coins pays to replace what its parent conflicts with: more than it
  // evicts and the incremental rate for the package's own size on top, at a higher rate.
  const auto conflict_fee = [&](size_t k) -> uint64_t {
    if (!stand || stand->conflict_vsize == 0) return 0;
    const uint64_t size = sat_add(parent_vsize, child_vbytes(k));
    const uint64_t by_fee = sat_add(sat_add(stand->conflict_fees, sat_mul(incremental, size)), 1);
    const auto by_rate =
        static_cast<unsigned __int128>(stand->conflict_fees) * size / stand->conflict_vsize + 1;
    const uint64_t total =
        std::max(by_fee, static_cast<uint64_t>(std::min<unsigned __int128>(by_rate, UINT64_MAX)));
    return total > parent_fee ? total - parent_fee : 0;
  };
  // The fee a child of `k` coins pays for a package of `at` sat/vB.
  const auto target_fee = [&](uint64_t at, size_t k) {
    const uint64_t target = sat_mul(at, sat_add(parent_vsize, child_vbytes(k)));
    return target > parent_fee ? target - parent_fee : 0;
  };
  // The least fee of a child of `k` coins whose package pays a higher rate than the one it
  // evicts.
  const auto raise_fee = [&](size_t k) -> uint64_t {
    if (!replacing) return 0;
    const auto evicted_package = static_cast<unsigned __int128>(sat_add(parent_fee, evicted)) *
                                 sat_add(parent_vsize, child_vbytes(k));
    const auto least_total =
        evicted_package / std::max<uint64_t>(sat_add(parent_vsize, evicted_vsize), 1) + 1;
    return least_total > parent_fee ? static_cast<uint64_t>(std::min<unsigned __int128>(
                                          least_total - parent_fee, UINT64_MAX))
                                    : 0;
  };
  // What replacing the child on the anchor with one of `k` coins takes: its cost, and a package
  // of a higher rate.
  const auto needs = [&](size_t k) { return std::max({cost(k), raise_fee(k), conflict_fee(k)}); };
  // What this block's push asks of a child of `k` coins: the schedule's fee, and never less than
  // what replaces our own child; another's is replaced only once the schedule itself reaches its
  // cost, so its fee is the schedule's alone. A stand push has no schedule: its child pays what
  // replacing whatever hangs there takes, a package of a higher rate included.
  const auto wanted = [&](size_t k) {
    const uint64_t fee = target_fee(rate, k);
    if (theirs && !stand) return std::max<uint64_t>(fee, 1);
    if (stand) return std::max<uint64_t>({fee, beside_fee(child_vbytes(k)), needs(k), 1});
    return std::max<uint64_t>({fee, cost(k), 1});
  };
  // A package of `fee` on `k` coins pays a higher rate than the one it replaces.
  const auto raises = [&](uint64_t fee, size_t k) {
    if (!replacing) return true;
    const auto lhs = static_cast<unsigned __int128>(sat_add(parent_fee, fee)) *
                     sat_add(parent_vsize, evicted_vsize);
    const auto rhs = static_cast<unsigned __int128>(sat_add(parent_fee, evicted)) *
                     sat_add(parent_vsize, child_vbytes(k));
    return lhs > rhs;
  };
  if (theirs && !stand && needs(1) > schedule.ceiling) {
    // No child of ours within the ceiling can replace it: the push is over for as long as that
    // child stays, and it is said once for this transaction, whichever child of theirs follows.
    if (engine.first_stall_alarm(g.swap_session_id, *g.refund_txid, PastCeiling))
      sink(sid + ": ALARM — a child of another's (" + tx::txid_hex(*theirs) + ", " +
           std::to_string(evicted) + " sats) holds our " + what + "'s anchor, and replacing it " +
           "costs " + std::to_string(needs(1)) + " sats, more than the " + ceiling_text +
           ": no push of ours can replace it, so our " + what + " " + tx::txid_hex(*g.refund_txid) +
           " stays out of blocks while that child's package pays less than they take; " +
           deadline_text);
    return BumpOutcome::no_bump();
  }
  if (!reserve_bumps_allowed) {
    alarm(Gated, *g.refund_txid,
          "reserve bumps are gated off (the startup chain reconcile failed); the refund fires "
          "unbumped once congestion clears");
    return BumpOutcome::no_bump();
  }
  QV_CHECK(engine.ledger().heal_pending_reserve_changes(chain));
  const uint64_t least_rate =
      sat_add(parent_vsize == 0 ? 0 : parent_fee / parent_vsize, incremental);
  // A stand push has no rate of its own to start from: its least child outbids what it must and
  // pays more per vbyte than the parent, so that it raises the parent's package at all.
  const auto least_fee = [&](size_t k) {
    if (stand) {
      const auto above = static_cast<unsigned __int128>(parent_fee) * child_vbytes(k) /
                             std::max<uint64_t>(parent_vsize, 1) +
                         1;
      return std::max<uint64_t>(
          {static_cast<uint64_t>(std::min<unsigned __int128>(above, UINT64_MAX)), needs(k), 1});
    }
    return std::max<uint64_t>({target_fee(least_rate, k), cost(k), 1});
  };
  // The coins a child may spend, in the order a push prefers them: the coins of our child it
  // replaces, then reserve coins, then other free coins. A version-3 child takes no unconfirmed
  // input besides the anchor: a reserve coin counts as Unspent only once confirmed (a pending one
  // is PendingConfirm); any other is asked, only when it is looked at.
  const auto candidates = engine.ledger().bump_candidates(true);
  std::vector<ledger::CoinRecord> pool = reusable;
  size_t next = 0, others = 0;  // candidates looked at; other coins taken into the pool
  const auto grow = [&] {
    while (next < candidates.size()) {
      const auto& c = candidates[next++];
      const bool reserve = c.coin_class == ledger::CoinClass::Reserve;
      if (!reserve && !chain.authoritative_funding_height(c.outpoint())) continue;
      pool.push_back(c);
      others += !reserve;
      return true;
    }
    return false;
  };
  // What a child of these coins spends: the anchor and the coins.
  const auto spends = [&](std::span<const ledger::CoinRecord> coins) {
    uint64_t total = g.anchor_value;
    for (const auto& c : coins) total = sat_add(total, c.value_sats);
    return total;
  };
  const auto carries = [&](std::span<const ledger::CoinRecord> coins, uint64_t fee) {
    return spends(coins) >= sat_add(fee, tx::kMinBumpChangeSats);
  };
  // The coins in the order preferred, taken until they carry fee_of(their count): the fewest of
  // that order, or every coin it may spend when none do.
  const auto preferred = [&](const auto& fee_of) {
    std::vector<ledger::CoinRecord> coins;
    for (size_t i = 0; coins.size() < kMaxChildCoins; ++i) {
      if (i >= pool.size() && !grow()) break;
      coins.push_back(pool[i]);
      if (carries(coins, std::min(fee_of(coins.size()), schedule.ceiling))) break;
    }
    return coins;
  };
  // The fewest coins of all that carry fee_of(their count) (at most the ceiling): one coin when
  // any carries it (the smallest reserve coin that does, else the first other), else the largest.
  // Other coins are asked about only as far as needed: they come largest first, and the largest
  // k of all lie among the reserve coins and the first k others.
  const auto grow_to = [&](size_t wanted_others) {
    while (next < candidates.size() &&
           (candidates[next].coin_class == ledger::CoinClass::Reserve || others < wanted_others))
      if (!grow()) break;
  };
  const auto fewest = [&](const auto& fee_of) -> std::vector<ledger::CoinRecord> {
    grow_to(0);
    const uint64_t one = std::min(fee_of(1), schedule.ceiling);
    const ledger::CoinRecord* best = nullptr;
    for (const auto& c : pool) {
      if (!carries(std::span(&c, 1), one)) continue;
      const bool reserve = c.coin_class == ledger::CoinClass::Reserve;
      const bool best_reserve = best && best->coin_class == ledger::CoinClass::Reserve;
      if (!best || (reserve && !best_reserve) ||
          (reserve == best_reserve && reserve && c.value_sats < best->value_sats))
        best = &c;
    }
    while (!best && grow())
      if (carries(std::span(&pool.back(), 1), one)) best = &pool.back();
    if (best) return {*best};
    for (size_t k = 2; k <= kMaxChildCoins; ++k) {
      grow_to(k);
      if (pool.size() < k) break;
      std::vector<ledger::CoinRecord> largest = pool;
      std::ranges::stable_sort(largest, std::greater<>(), &ledger::CoinRecord::value_sats);
      largest.resize(k);
      if (carries(largest, std::min(fee_of(k), schedule.ceiling))) return largest;
    }
    return {};
  };
  // The least child this push may make, sized on the fewest coins that carry it.
  const auto least_coins = fewest(least_fee);
  const size_t least_k = std::max<size_t>(least_coins.size(), 1);
  const uint64_t least = least_fee(least_k);
  const auto carried_by = [&](std::span<const ledger::CoinRecord> c) {
    const uint64_t total = spends(c);
    return total > tx::kMinBumpChangeSats ? total - tx::kMinBumpChangeSats : 0;
  };
  // What a child of these coins pays: this block's push, within the ceiling and what they carry.
  const auto pays = [&](std::span<const ledger::CoinRecord> c) {
    return std::min({wanted(c.size()), schedule.ceiling, carried_by(c)});
  };
  // A child the push may send: at least the least child of its size and, over a child on the
  // anchor, a package of a higher rate.
  const auto valid = [&](std::span<const ledger::CoinRecord> c) {
    return !c.empty() && pays(c) >= least_fee(c.size()) && raises(pays(c), c.size());
  };
  const auto higher_rate = [&](std::span<const ledger::CoinRecord> a,
                               std::span<const ledger::CoinRecord> b) {
    return static_cast<unsigned __int128>(sat_add(parent_fee, pays(a))) *
               sat_add(parent_vsize, child_vbytes(b.size())) >
           static_cast<unsigned __int128>(sat_add(parent_fee, pays(b))) *
               sat_add(parent_vsize, child_vbytes(a.size()));
  };
  std::vector<ledger::CoinRecord> coins = preferred(wanted);
  if (!valid(coins) || pays(coins) < wanted(coins.size())) {
    // At the ceiling, or past what the preferred coins carry: a child of fewer coins is smaller,
    // so its package pays a higher rate for the same fee. Of the fewest coins that carry this
    // block's push, the fewest that carry the least child and the preferred ones, the child whose
    // package pays the most per vbyte.
    std::optional<std::vector<ledger::CoinRecord>> best;
    for (auto option : {fewest(wanted), least_coins, coins})
      if (valid(option) && (!best || higher_rate(option, *best))) best = std::move(option);
    if (best) coins = std::move(*best);
  } else if (stand) {
    // A stand push pays what its rate asks: the fewest coins that carry it, when a smaller child
    // asks less than the coins preferred.
    auto few = fewest(wanted);
    if (valid(few) && pays(few) >= wanted(few.size()) && wanted(few.size()) < wanted(coins.size()))
      coins = std::move(few);
  }
  const size_t k = std::max<size_t>(coins.size(), 1);
  const uint64_t total = spends(coins);
  const uint64_t carried = carried_by(coins);
  uint64_t fee = std::min(wanted(k), schedule.ceiling);
  if (theirs && !stand) {
    // Another's child pays for our transaction as ours would, until this block's push reaches
    // what replacing it costs: said once for that child.
    const uint64_t need = needs(k);
    if (target_fee(rate, k) < need || need > std::min(carried, schedule.ceiling)) {
      if (engine.first_stall_alarm(g.swap_session_id, *theirs, TheirsHolds))
        sink(held +
             " and pays for it as a child of ours would; it is replaced by ours only once "
             "this block's push reaches the " +
             std::to_string(need) + " sats a replacement costs (" + schedule_text + ")");
      return BumpOutcome::no_bump();
    }
  }
  if (least > schedule.ceiling) {
    if (replacing && !theirs && !stand) {
      if (engine.first_stall_alarm(g.swap_session_id, *spender, AtCeiling))
        sink(held + ": it pays the " + ceiling_text + ", so it stays (" + schedule_text + ")");
      return BumpOutcome::no_bump();
    }
    if (stand) {
      stood->why_not = "a child at " + rate_text + " needs " + std::to_string(wanted(least_k)) +
                       " sats, and even the least child that raises it (" + std::to_string(least) +
                       " sats, outbidding what hangs on it) is more than the " + ceiling_text;
      return BumpOutcome::no_bump();
    }
    alarm(Capped, *g.refund_txid,
          "our " + what + " must be mined and its CPFP child needs at least " +
              std::to_string(least) + " sats (" + std::to_string(least_rate) +
              " sat/vB, what the " + what + " pays plus the node's incremental rate" +
              (replacing ? ", and outbidding the child on its anchor" : "") + ", on " +
              std::to_string(least_k) + " coin(s)), more than a push may pay: the " + ceiling_text +
              "; it is sent again each pass");
    return BumpOutcome::no_bump();
  }
  if (least_coins.empty() || coins.empty() || (!replacing && !valid(coins))) {
    const uint64_t reserve_coin = engine.params().cpfp_reserve_sats;
    if (stand) {
      stood->why_not = "no coin of this wallet can pay its CPFP child: it needs " +
                       std::to_string(std::max(least, fee)) + " sats, and the " +
                       std::to_string(coins.size()) + " coin(s) it may spend carry " +
                       std::to_string(carried) + " (a reserve coin holds " +
                       std::to_string(reserve_coin) + " sats)";
      return BumpOutcome::no_bump();
    }
    alarm(NoCoin, *g.refund_txid,
          "our " + what +
              " must be mined and no coin of this wallet can pay its CPFP child: it "
              "needs at least " +
              std::to_string(least) + " sats (" + std::to_string(least_rate) +
              " sat/vB, what the " + what +
              " pays plus the node's incremental rate), this block's "
              "push asks " +
              std::to_string(fee) + " (" + schedule_text + "), and the " +
              std::to_string(coins.size()) + " coin(s) it may spend carry " +
              std::to_string(carried) + " sats (a reserve coin holds " +
              std::to_string(reserve_coin) +
              " sats; onboard a deposit on this device); it is sent again each pass");
    return BumpOutcome::no_bump();
  }
  if (stand && (carried < fee || fee < wanted(k))) {
    // Short of its rate it does not stand; its child still pays as far as we may (the most these
    // coins pay within the ceiling), when that raises the parent's package at all.
    stood->why_not = "a child at " + rate_text + " needs " + std::to_string(wanted(k)) +
                     " sats, and we may pay " +
                     std::to_string(std::min(carried, schedule.ceiling)) + ": the " +
                     std::to_string(coins.size()) + " coin(s) it may spend carry " +
                     std::to_string(carried) + ", within the " + ceiling_text;
    fee = std::min(fee, carried);
  }
  if (carried < fee) {
    alarm(Short, *g.refund_txid,
          "the coins of this wallet carry " + std::to_string(carried) +
              " sats for the CPFP child "
              "of our " +
              what + ", short of the " + std::to_string(fee) + " this block's push asks (" +
              schedule_text + "); it pays what they carry");
    fee = carried;
  }
  if (replacing && (!valid(coins) || fee < cost(k) || !raises(fee, k))) {
    if (stand) {
      if (stood->why_not.empty())
        stood->why_not = "no choice of coins within the " + ceiling_text +
                         " outbids what hangs on it with a package of a higher rate";
      else
        stood->why_not += "; nothing we may pay outbids what hangs on it now";
      return BumpOutcome::no_bump();
    }
    // A child within the ceiling and these coins that replaces it exists: this block's push
    // asks less, and it is the schedule that holds ours back, not the ceiling.
    const uint64_t need = needs(k);
    if (engine.first_stall_alarm(g.swap_session_id, *spender, NoRaise)) {
      if (need <= std::min(carried, schedule.ceiling))
        sink(held + "; this block's push pays " + std::to_string(fee) + " sats (" + schedule_text +
             "), short of the " + std::to_string(need) +
             " sats a package of a higher rate takes, so it stays until the schedule reaches "
             "that");
      else
        sink(held + "; no choice of coins within the " + ceiling_text +
             " replaces it with a package of a higher rate, so it stays (" + schedule_text + ")");
    }
    return BumpOutcome::no_bump();
  }
  const auto change_key = QV_TRY(engine.issue_reserve_key());
  const auto among = [](std::span<const ledger::CoinRecord> in, const ledger::CoinRecord& c) {
    return std::ranges::any_of(in, [&](const auto& x) { return x.outpoint() == c.outpoint(); });
  };
  // Coins new to this child are leased; those of the child it replaces that it leaves out are
  // free again once the node took it.
  std::vector<tx::OutPoint> extra, freed;
  for (const auto& c : coins)
    if (!among(reusable, c)) extra.push_back(c.outpoint());
  for (const auto& c : reusable)
    if (!among(coins, c)) freed.push_back(c.outpoint());
  // A reserve coin of our deposit paying for our completion links the two on the chain; the
  // coin at stake outweighs that, and the ALARM that precedes this push says so.
  const bool linked = completion || stand;
  QV_TRY(engine.ledger().lease_coins(extra, linked, linked, g.swap_session_id));
  auto sent = sign_and_submit(engine, chain, g, coins, fee, change_key.second,
                              std::max(tx::kMaxBumpFeeSats, schedule.ceiling));
  if (!sent) {
    // Nothing stays leased: a coin the chain shows spent is Spent, any other free again. A
    // release that fails is returned with the node's refusal, which it must not hide.
    for (const auto& op : extra) {
      const bool gone = chain.spend_status(op).tag != SpendStatus::Tag::Unspent;
      auto freed_again = gone ? engine.ledger().mark_spent(op) : engine.ledger().release_lease(op);
      if (!freed_again)
        return fail(Error(freed_again.error().kind(),
                          freed_again.error().message() + " (the coin " + op.to_string() +
                              " stays leased after the node refused the push of our " + what +
                              ": " + sent.error().message() + ")"));
    }
    if (stand) {
      stood->why_not = (stood->why_not.empty() ? std::string() : stood->why_not + "; ") +
                       "the node refused it with our CPFP child (child fee " + std::to_string(fee) +
                       " sats, " + schedule_text + "): " + sent.error().message();
      return BumpOutcome::no_bump();
    }
    alarm(Refused, *g.refund_txid,
          "the push of our " + what + " (child fee " + std::to_string(fee) + " sats, " +
              schedule_text + ") failed: " + sent.error().message() + "; tried again each pass");
    return BumpOutcome::no_bump();
  }
  const tx::OutPoint change{*sent, 0};
  std::vector<tx::OutPoint> spent;
  for (const auto& c : coins) spent.push_back(c.outpoint());
  const uint64_t change_value = total - fee;
  const auto record = [&] {
    return engine.ledger().spend_coins_into_change(spent, change, change_value, change_key.first,
                                                   first_push, coins.front().marker,
                                                   replaced_change, freed);
  };
  // One more try first: a passing write failure should not cost the change's record.
  if (auto recorded = record(); !recorded && !(recorded = record())) {
    // The node holds the package: its coins are gone whatever the ledger says. A coin left
    // Leased would be handed back as Unspent by the next lease reconcile and paid into a child
    // that can never relay, so at least mark each Spent (smaller writes that may still land where
    // the full one failed). The next pass finds the child on the anchor, proves it ours and
    // records it (adopt_child).
    for (const auto& op : extra) (void)engine.ledger().mark_spent(op);
    sink(sid + ": ALARM — the node took our " + what + "'s CPFP child " + tx::txid_hex(*sent) +
         " (child fee " + std::to_string(fee) + " sats), but the ledger could not record it (" +
         recorded.error().message() +
         "): its coins are marked spent, and the next pass finds the child on the anchor and "
         "records it");
    return fail(std::move(recorded).error());
  }
  if (theirs && !stand) sink(held + " — ours replaces it");
  BumpOutcome outcome;
  outcome.kind = BumpOutcome::Kind::Submitted;
  outcome.child_txid = *sent;
  outcome.reserve_outpoint = coins.front().outpoint();
  outcome.deposit_linked = linked;
  outcome.change_outpoint = change;
  outcome.change_amount_sats = change_value;
  const uint64_t package_rate = sat_add(parent_fee, fee) / sat_add(parent_vsize, child_vbytes(k));
  if (stand) {
    stood->stands = stood->why_not.empty();
    stood->child = *sent;
    stood->child_fee = fee;
  }
  sink(sid +
       (stand        ? ": their Setup's CPFP executed: "
        : completion ? ": completion CPFP executed: "
                     : ": silent refund CPFP executed: ") +
       outcome.debug() + " [" + schedule_text + "; child fee " + std::to_string(fee) +
       " sats from " + std::to_string(coins.size()) + " coin(s), package " +
       std::to_string(package_rate) + " sat/vB at block " + std::to_string(schedule.tip) +
       (replaced_change ? ", replacing our child " + tx::txid_hex(replaced_change->txid) : "") +
       "]; spends " + coins_text(coins) + link_text(coins, what) +
       (stand && !stood->stands
            ? "; as far as we may, short of standing beside ours: " + stood->why_not
        : stand && !stand->why.empty() ? "; " + stand->why
                                       : std::string()));
  return outcome;
}

}  // namespace

bool stays_out(const StalledRefund& g, const chain::ChainView& chain) {
  if (!g.refund_txid) return false;
  const uint32_t tip = chain.tip_height();
  // With a deadline, nothing is pushed before its schedule begins.
  if (g.clock && tip < g.clock->start_height) return false;
  const auto anchored = chain.spend_status(tx::OutPoint{*g.refund_txid, 1});
  // A child on the anchor, ours or anyone's: the push is under way (another's is a push already
  // paying, replaced once the schedule reaches its cost).
  if (anchored.tag == SpendStatus::Tag::InMempool) return true;
  if (anchored.tag == SpendStatus::Tag::Confirmed) return false;
  const auto pool = chain.mempool_package(*g.refund_txid);
  if (!pool) return false;
  // Within its schedule, each block until mined; without a deadline, once a block has come
  // since it entered the mempool and did not take it (whatever the node estimates, if anything).
  return g.clock || (pool->entry_height && *pool->entry_height < tip);
}

Status adopt_unrecorded_child(const store::SwapId& id, std::span<const uint8_t> parent_bytes,
                              const std::string& what, engine::SwapEngine& engine,
                              const chain::ChainView& chain, const runner::ProgressSink& sink) {
  const auto parent = tx::Transaction::decode(parent_bytes);
  if (!parent) return {};
  const tx::OutPoint anchor{parent->txid(), 1};
  if (chain.spend_status(anchor).tag == SpendStatus::Tag::Unspent) return {};
  return adopt_child(id, anchor.txid, what, engine, chain, chain.spend_txid(anchor), sink);
}

Result<StandOutcome> push_to_stand(const StalledRefund& g, const StandTarget& target,
                                   engine::SwapEngine& engine, const chain::ChainView& chain,
                                   const runner::ProgressSink& sink) {
  StandOutcome out;
  QV_TRY(push_through_reserve(g, true, engine, chain, std::nullopt, true, sink, &target, &out));
  return out;
}

Result<BumpOutcome> push(const StalledRefund& g, bool completion, engine::SwapEngine& engine,
                         const chain::ChainView& chain, std::optional<uint64_t> feerate_override,
                         bool reserve_bumps_allowed, const runner::ProgressSink& sink) {
  return push_through_reserve(g, completion, engine, chain, feerate_override,
                              completion || reserve_bumps_allowed, sink);
}

Status bump_stalled_refund(const StalledRefund& g, engine::SwapEngine& engine,
                           const chain::ChainView& chain, std::optional<uint64_t> feerate_override,
                           bool reserve_bumps_allowed, const runner::ProgressSink& sink) {
  QV_TRY(
      push_through_reserve(g, false, engine, chain, feerate_override, reserve_bumps_allowed, sink));
  return {};
}

Status bump_stalled_completion(const StalledRefund& g, engine::SwapEngine& engine,
                               const chain::ChainView& chain,
                               std::optional<uint64_t> feerate_override,
                               const runner::ProgressSink& sink) {
  QV_TRY(push_through_reserve(g, true, engine, chain, feerate_override, true, sink));
  return {};
}

std::optional<StalledRefund> stalled_refund_of(const store::SwapRecord& record) {
  if (!record.refund) return std::nullopt;
  StalledRefund out;
  out.swap_session_id = record.swap_session_id;
  out.refund_bytes = record.refund->signed_tx();
  if (auto t = tx::Transaction::decode(out.refund_bytes)) out.refund_txid = t->txid();
  // A record read from the store passed its check, params included: the escrow derives.
  out.escrow_value = record.params.escrow_sats().value_or(0);
  out.anchor_value = record.params.anchor_sats;
  return out;
}

}  // namespace quorvane::wallet::refund_bump
