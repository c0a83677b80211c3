#include "wallet/recovery/refund_bump.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <tuple>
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

namespace {

// The schedule's rise: from `asks` at the clock's start, geometrically each block, to `top`
// min(kPushMarginBlocks, window / 4) blocks before the deadline, and `top` from there on.
uint64_t schedule_curve(const PushSchedule& s, uint64_t asks, uint64_t top) {
  const uint32_t start = s.clock.start_height;
  const uint32_t deadline = std::max(s.clock.deadline_height, start);
  const uint32_t margin = std::min(kPushMarginBlocks, (deadline - start) / 4);
  const uint32_t full_at = deadline - margin;
  if (s.tip >= full_at) return top;
  if (s.tip <= start) return asks;
  const double steps = double(full_at - start);
  const double grown =
      double(asks) * std::pow(double(top) / double(asks), double(s.tip - start) / steps);
  return std::clamp<uint64_t>(static_cast<uint64_t>(grown), asks, top);
}

}  // namespace

uint64_t push_rate(const PushSchedule& s) {
  const uint64_t parent_rate = s.parent_vsize == 0 ? 0 : s.parent_fee / s.parent_vsize;
  // What the block asks: the override or the node's estimate or floor, what the parent pays plus
  // the node's increment (a child below that raises nothing), what outbids a rival spend.
  const uint64_t asks =
      std::max({s.start_rate, sat_add(parent_rate, std::max<uint64_t>(s.incremental_rate, 1)),
                s.rival_rate, uint64_t{1}});
  const uint64_t top = sat_add(s.ceiling, s.parent_fee) / sat_add(s.parent_vsize, child_vbytes(1));
  // A push starts where the block asks, before and past a deadline.
  if (asks >= top || s.paying == Paying::Nothing) return asks;
  uint64_t rate = schedule_curve(s, asks, top);
  // From a child of ours it rises at most twice what that package pays each block.
  if (s.paying == Paying::Ours) rate = std::min(rate, std::max(asks, sat_mul(s.paid_rate, 2)));
  return std::clamp(rate, asks, top);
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

uint64_t push_ceiling(uint64_t value, uint64_t dust, bool contested) {
  const uint64_t back = stake_ceiling(value, dust);
  return contested ? back : std::min(back, kMaxRefundChildFee);
}

uint64_t push_ceiling(const tx::TxOut& back, bool contested) {
  return push_ceiling(back.value, chain::policy::dust_threshold(back.script_pubkey), contested);
}

namespace {

using backstop_driver::BumpOutcome;
using chain::SpendStatus;
using Coins = std::vector<ledger::CoinRecord>;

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

// The coins a push may spend: reserve coins, onboarding change and swapped coins.
bool pushable(const ledger::CoinRecord& c) {
  return c.coin_class == ledger::CoinClass::Reserve ||
         c.coin_class == ledger::CoinClass::OnboardingChange ||
         c.coin_class == ledger::CoinClass::Swapped;
}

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

// ---- the push's parts --------------------------------------------------------------------------

// Each alarm is said once per swap, parent (or child) and reason in a process: the next pass
// finds the same.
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

// One push as it is asked for: its parent, the wallet and chain it is made with, and where its
// words go. A stand push (`stand`) says nothing of its own: what kept it from standing goes into
// `stood`, and its caller says what follows.
struct Ask {
  const StalledRefund& g;
  bool completion;
  engine::SwapEngine& engine;
  const chain::ChainView& chain;
  std::optional<uint64_t> feerate_override;
  const runner::ProgressSink& sink;
  const StandTarget* stand;
  StandOutcome* stood;

  std::string sid() const { return store::hex32(g.swap_session_id); }
  std::string what() const {
    return stand ? "counterparty's Setup" : completion ? "completion" : "refund";
  }
  // Whether `reason` is said for `key` for the first time in this process.
  bool first(const tx::Txid& key, Reason reason) const {
    return engine.first_stall_alarm(g.swap_session_id, key, reason);
  }
  // An ALARM of this push, once per key and reason; for a stand push, why it does not stand.
  void alarm(Reason reason, const tx::Txid& key, const std::string& text) const {
    if (stand) {
      stood->why_not = text;
      return;
    }
    if (first(key, reason))
      sink(sid() + ": ALARM — " + (completion ? "" : "RefundStalledBelowFeeFloor: ") + text);
  }
  // A stand push's reason for not standing.
  void not_standing(std::string why) const { stood->why_not = std::move(why); }
};

// What the push is: its parent decoded, what it pays, what it brings back and what a child of it
// may pay (the ceiling: what is at stake), and what the node says of it now.
struct Parent {
  tx::Transaction tx;
  uint64_t fee = 0, vsize = 0;
  uint64_t ceiling = 0;
  std::string ceiling_text;  // "<n>-sat ceiling" and, below the cap, why
  std::optional<chain::MempoolPackage> in_pool;
  uint64_t incremental = 1;  // the node's, sat/vB
  uint32_t tip = 0;
  // The block asks at least this (the override, the node's estimate or floor, or 2 sat/vB).
  uint64_t start_rate = 0;
  std::string label;
};

// The parent of `a`, or nothing when its bytes do not decode (said).
Result<std::optional<Parent>> read_parent(const Ask& a) {
  const auto decoded = tx::Transaction::decode(a.g.refund_bytes);
  if (!a.g.refund_txid || !decoded || decoded->outputs.empty()) {
    if (a.stand)
      a.not_standing("its bytes do not decode");
    else if (a.completion)
      a.sink(a.sid() + ": ALARM — our completion's bytes do not decode; cannot CPFP");
    else
      a.sink(a.sid() +
             ": ALARM — the pre-armed refund bytes do not decode; cannot CPFP (the record is "
             "damaged — restore from a fresh backup bundle)");
    return std::optional<Parent>();
  }
  Parent p;
  p.tx = *decoded;
  std::tie(p.fee, p.vsize) =
      QV_TRY(watchtower_driver::refund_parent_meta(a.g.refund_bytes, a.g.escrow_value));
  const auto [start_rate, label] = runner::chosen_feerate(a.chain, a.feerate_override);
  p.start_rate = start_rate;
  p.label = std::string(label);
  p.in_pool = a.chain.mempool_package(*a.g.refund_txid);
  p.incremental = std::max<uint64_t>(p.in_pool ? p.in_pool->incremental_rate : 1, 1);
  p.tip = a.chain.tip_height();
  // What a push may pay: what it protects (a stand push: our escrow) or what the parent brings
  // back to us less that output's dust, held to the absurd-fee cap where only time is at stake.
  const tx::TxOut& back = p.tx.outputs.front();
  p.ceiling = a.stand ? a.stand->ceiling : push_ceiling(back, a.g.contested);
  const bool below_back = !a.stand && (a.g.contested || p.ceiling < kMaxRefundChildFee);
  p.ceiling_text =
      std::to_string(p.ceiling) + "-sat ceiling" +
      (a.stand ? " (" + a.stand->ceiling_what + ")"
       : below_back
           ? " (what the " + a.what() + " brings back, " + std::to_string(back.value) +
                 " sats, less its " +
                 std::to_string(chain::policy::dust_threshold(back.script_pubkey)) + "-sat dust)"
           : std::string());
  return std::optional<Parent>(std::move(p));
}

// What holds the push's way: the parent's anchor, free or held by a child (ours or another's);
// for a stand push, another child hanging on the parent (a version-3 parent keeps one child);
// for a parent out of the mempool, a rival spend of what it spends waiting there (of a contested
// parent's escrow, or what a stand push's parent conflicts with).
struct Way {
  enum class Kind { Free, Mined, Silent, Ours, Anothers, Sibling, Rival } kind = Kind::Free;
  std::optional<tx::Txid> holder;  // the child, or the rival spend
  // What a replacement evicts: the holder's fee and size with its descendants.
  uint64_t fee = 0, vsize = 0;
  // The node's incremental rate as the holder's entry reads it (the parent itself may not be in
  // the mempool to read it from).
  uint64_t incremental = 1;
  const ledger::CoinRecord* our_change = nullptr;  // the change of our child on the anchor
  Coins reusable;  // the coins our child spends: a replacement may spend them again
  // The block the push started: the block of our first child (kept with its change), the block
  // the parent entered the mempool while another's child holds it, else this block.
  uint32_t first_push = 0;
  // Our child entered the mempool at this tip: made by this block's push, it holds until the next
  // (the rate is a block's, so a loop that passes several times a block pushes once).
  bool made_this_block = false;
};

// The rival spend of the escrow `g` spends, when one other than `g` waits in the mempool.
std::optional<std::pair<tx::Txid, chain::MempoolPackage>> rival_of(const Ask& a, const Parent& p) {
  if (!a.g.contested || p.in_pool || p.tx.inputs.empty()) return std::nullopt;
  const tx::OutPoint& escrow = p.tx.inputs.front().prevout;
  if (a.chain.spend_status(escrow).tag != SpendStatus::Tag::InMempool) return std::nullopt;
  const auto spender = a.chain.spend_txid(escrow);
  if (!spender || *spender == *a.g.refund_txid) return std::nullopt;
  const auto package = a.chain.mempool_package(*spender);
  if (!package) return std::nullopt;
  return std::pair{*spender, *package};
}

Result<Way> read_way(const Ask& a, const Parent& p) {
  Way w;
  const tx::OutPoint anchor{*a.g.refund_txid, 1};
  const auto anchored = a.chain.spend_status(anchor);
  const auto spender =
      anchored.tag == SpendStatus::Tag::Unspent ? std::nullopt : a.chain.spend_txid(anchor);
  // A child of ours that the ledger could not record (its write failed once the node had it) is
  // ours again once proved; coins still leased to this swap for a child that is gone are freed.
  QV_CHECK(adopt_child(a.g.swap_session_id, *a.g.refund_txid, a.what(), a.engine, a.chain, spender,
                       a.sink));
  w.our_change = spender ? a.engine.ledger().find(tx::OutPoint{*spender, 0}) : nullptr;
  // Another's child holding the anchor is a push already under way: without a deadline, ours
  // rises from the block the parent entered the mempool, not from each pass's own block (which
  // would never let it reach what the replacement costs).
  w.first_push = w.our_change ? w.our_change->confirm_height
                 : spender && p.in_pool && p.in_pool->entry_height
                     ? std::min(*p.in_pool->entry_height, p.tip)
                     : p.tip;
  if (anchored.tag == SpendStatus::Tag::Confirmed) {
    w.kind = Way::Kind::Mined;
    return w;
  }
  if (anchored.tag == SpendStatus::Tag::Unspent) {
    if (a.stand && p.in_pool && p.in_pool->descendant_vsize > p.in_pool->vsize) {
      // The anchor is free but another child hangs on the parent (our completion on their
      // escrow): a version-3 parent keeps one child, so ours evicts it and must outbid it.
      w.kind = Way::Kind::Sibling;
      w.fee = p.in_pool->descendant_fees > p.in_pool->fee
                  ? p.in_pool->descendant_fees - p.in_pool->fee
                  : 0;
      w.vsize = p.in_pool->descendant_vsize - p.in_pool->vsize;
    } else if (a.stand && a.stand->conflict_vsize != 0 && !p.in_pool) {
      w.kind = Way::Kind::Rival;
      w.fee = a.stand->conflict_fees;
      w.vsize = a.stand->conflict_vsize;
    } else if (const auto rival = rival_of(a, p)) {
      w.kind = Way::Kind::Rival;
      w.holder = rival->first;
      w.fee = rival->second.descendant_fees;
      w.vsize = rival->second.descendant_vsize;
      w.incremental = rival->second.incremental_rate;
    }
    return w;
  }
  w.holder = spender;
  const auto package = spender ? a.chain.mempool_package(*spender) : std::nullopt;
  if (!package) {
    w.kind = Way::Kind::Silent;
    return w;
  }
  w.fee = package->descendant_fees;
  w.vsize = package->descendant_vsize;
  if (!w.our_change) {
    w.kind = Way::Kind::Anothers;
    return w;
  }
  w.kind = Way::Kind::Ours;
  w.made_this_block = package->entry_height && *package->entry_height >= p.tip;
  if (const auto bytes = a.chain.spending_tx(anchor))
    if (const auto child = tx::Transaction::decode(*bytes))
      for (size_t i = 1; i < child->inputs.size(); ++i)
        if (const auto* coin = a.engine.ledger().find(child->inputs[i].prevout))
          w.reusable.push_back(*coin);
  return w;
}

// What a child must pay, and what this block's push asks of it, by the number of coins it
// spends: the package it must outbid (the parent with what holds its anchor, or a rival spend),
// the node's replacement rule, the rate of this block.
struct Price {
  uint64_t parent_fee = 0, parent_vsize = 0;
  uint64_t incremental = 1;
  uint64_t rate = 0;        // this block's push rate
  uint64_t asks = 0;        // what the block asks: where a push starts
  uint64_t least_rate = 0;  // what the parent pays plus the increment
  uint64_t ceiling = 0;
  Way::Kind kind = Way::Kind::Free;
  uint64_t evicted = 0, evicted_vsize = 0;  // what a replacement evicts
  bool stand = false;
  // A stand push's package reaches ours' rate read exactly: its fee over its size (none: 0).
  uint64_t beside_fee = 0, beside_vsize = 0;

  bool replacing() const {
    return kind == Way::Kind::Ours || kind == Way::Kind::Anothers || kind == Way::Kind::Sibling ||
           kind == Way::Kind::Rival;
  }
  bool rival() const { return kind == Way::Kind::Rival; }
  // The package a replacement must pay more per vbyte than: the parent with what hangs on it, or
  // the rival spend with its descendants.
  uint64_t beaten_fee() const { return rival() ? evicted : sat_add(parent_fee, evicted); }
  uint64_t beaten_vsize() const {
    return std::max<uint64_t>(rival() ? evicted_vsize : sat_add(parent_vsize, evicted_vsize), 1);
  }
  // The fee a child of `k` coins pays for a package of `at` sat/vB.
  uint64_t target_fee(uint64_t at, size_t k) const {
    const uint64_t target = sat_mul(at, sat_add(parent_vsize, child_vbytes(k)));
    return target > parent_fee ? target - parent_fee : 0;
  }
  // What a replacement of `k` coins must pay at least (1 sat when nothing is replaced): more than
  // it evicts and the node's incremental rate for what it brings in (the child; with a rival,
  // the parent too, whose own fee counts).
  uint64_t cost(size_t k) const {
    if (!replacing()) return 1;
    if (!rival()) return sat_add(sat_add(evicted, sat_mul(incremental, child_vbytes(k))), 1);
    const uint64_t total =
        sat_add(sat_add(evicted, sat_mul(incremental, sat_add(parent_vsize, child_vbytes(k)))), 1);
    return std::max<uint64_t>(total > parent_fee ? total - parent_fee : 0, 1);
  }
  // The least fee of a child of `k` coins whose package pays a higher rate than the one it
  // evicts.
  uint64_t raise_fee(size_t k) const {
    if (!replacing()) return 0;
    const auto least_total = static_cast<unsigned __int128>(beaten_fee()) *
                                 sat_add(parent_vsize, child_vbytes(k)) / beaten_vsize() +
                             1;
    return least_total > parent_fee ? static_cast<uint64_t>(std::min<unsigned __int128>(
                                          least_total - parent_fee, UINT64_MAX))
                                    : 0;
  }
  // What replacing with a child of `k` coins takes: its cost, and a package of a higher rate.
  uint64_t needs(size_t k) const { return std::max(cost(k), raise_fee(k)); }
  // The fee a child of `vsize` vbytes pays for a stand push's package to reach ours' rate exactly.
  uint64_t beside(uint64_t vsize) const {
    if (!stand || beside_vsize == 0) return 0;
    const auto total = (static_cast<unsigned __int128>(beside_fee) * sat_add(parent_vsize, vsize) +
                        beside_vsize - 1) /
                       beside_vsize;
    return total > parent_fee
               ? static_cast<uint64_t>(std::min<unsigned __int128>(total - parent_fee, UINT64_MAX))
               : 0;
  }
  // A package of `fee` on `k` coins pays a higher rate than the one it replaces.
  bool raises(uint64_t fee, size_t k) const {
    if (!replacing()) return true;
    return static_cast<unsigned __int128>(sat_add(parent_fee, fee)) * beaten_vsize() >
           static_cast<unsigned __int128>(beaten_fee()) * sat_add(parent_vsize, child_vbytes(k));
  }
  // What this block's push asks of a child of `k` coins. Over a child of ours: the schedule's
  // fee, never less than what replaces it. Over another's (replaced only once the schedule
  // reaches its cost) or a rival spend: what replacing it takes, or what the block asks when that
  // is more, never the schedule's whole rise. A stand push has no schedule: it pays what blocks
  // take and ours' rate read exactly ask, and what replacing whatever hangs there takes, a
  // package of a higher rate included.
  uint64_t wanted(size_t k) const {
    if (stand)
      return std::max<uint64_t>({target_fee(rate, k), beside(child_vbytes(k)), needs(k), 1});
    if (kind == Way::Kind::Anothers || rival())
      return std::max<uint64_t>({needs(k), target_fee(asks, k), 1});
    return std::max<uint64_t>({target_fee(rate, k), cost(k), 1});
  }
  // The least child of `k` coins this push may send: what the parent pays plus the increment, and
  // what replacing what it must takes. A stand push has no rate of its own to start from: its
  // least child outbids what it must and pays more per vbyte than the parent, so that it raises
  // the parent's package at all.
  uint64_t least_fee(size_t k) const {
    if (stand) {
      const auto above = static_cast<unsigned __int128>(parent_fee) * child_vbytes(k) /
                             std::max<uint64_t>(parent_vsize, 1) +
                         1;
      return std::max<uint64_t>(
          {static_cast<uint64_t>(std::min<unsigned __int128>(above, UINT64_MAX)), needs(k), 1});
    }
    return std::max<uint64_t>({target_fee(least_rate, k), rival() ? needs(k) : cost(k), 1});
  }
  uint64_t package_rate(uint64_t fee, size_t k) const {
    return sat_add(parent_fee, fee) / sat_add(parent_vsize, child_vbytes(k));
  }
};

// This block's price of the push: its schedule (from the clock of `g`, or from its first child)
// and what holds its way.
Price price_of(const Ask& a, const Parent& p, const Way& w, PushSchedule& schedule) {
  Price c;
  c.parent_fee = p.fee;
  c.parent_vsize = p.vsize;
  c.incremental = std::max(p.incremental, w.incremental);
  c.ceiling = p.ceiling;
  c.kind = w.kind;
  c.evicted = w.fee;
  c.evicted_vsize = w.vsize;
  c.stand = a.stand != nullptr;
  if (a.stand) {
    c.beside_fee = a.stand->beside_fee;
    c.beside_vsize = a.stand->beside_vsize;
  }
  const uint64_t parent_rate = p.vsize == 0 ? 0 : p.fee / p.vsize;
  c.least_rate = sat_add(parent_rate, c.incremental);
  schedule.start_rate = p.start_rate;
  schedule.parent_fee = p.fee;
  schedule.parent_vsize = p.vsize;
  schedule.incremental_rate = c.incremental;
  schedule.tip = p.tip;
  schedule.ceiling = p.ceiling;
  schedule.clock = clock_of(a.g, w.first_push);
  schedule.paying = w.kind == Way::Kind::Ours       ? Paying::Ours
                    : w.kind == Way::Kind::Anothers ? Paying::Another
                                                    : Paying::Nothing;
  schedule.paid_rate = sat_add(p.fee, w.fee) / std::max<uint64_t>(sat_add(p.vsize, w.vsize), 1);
  if (w.kind == Way::Kind::Rival)
    schedule.rival_rate = sat_add(w.fee / std::max<uint64_t>(w.vsize, 1), c.incremental);
  PushSchedule asked = schedule;
  asked.paying = Paying::Nothing;
  c.asks = push_rate(asked);
  // A stand push asks its rate now: what blocks take, and (beside) ours' rate read exactly, so
  // that two wallets that keep each other's Setup standing come to rest.
  c.rate = a.stand ? a.stand->rate : push_rate(schedule);
  return c;
}

// The words of a push: its rate, where the schedule stands, and what is at stake while it stays
// out.
struct Words {
  std::string rate;      // "<n> sat/vB"
  std::string schedule;  // "feerate ..., <how it was reached>"
  std::string deadline;  // the block by which it must be mined, or why none
};

Words words_of(const Ask& a, const Parent& p, const Price& c, const PushSchedule& s) {
  Words w;
  w.rate = a.stand && c.beside_vsize != 0
               ? rate_over(std::max(sat_mul(c.rate, c.beside_vsize), c.beside_fee), c.beside_vsize)
               : std::to_string(c.rate) + " sat/vB";
  w.schedule = a.stand ? "feerate " + w.rate + ", beside ours"
               : c.rate == p.start_rate
                   ? "feerate " + w.rate + ", " + p.label
                   : "feerate " + w.rate + ", rising from " + std::to_string(p.start_rate) +
                         " sat/vB (" + p.label + ") since block " +
                         std::to_string(s.clock.start_height) + " to the " + p.ceiling_text +
                         " before block " + std::to_string(s.clock.deadline_height);
  w.deadline =
      a.g.clock ? "it must be mined before block " + std::to_string(a.g.clock->deadline_height) +
                      " (from then on the counterparty's refund can take the escrow it "
                      "sweeps)"
      : a.completion ? "the block by which it must be mined cannot be told (the escrow it sweeps "
                       "is not confirmed, or its refund's delay is unknown)"
                     : "no deadline is at risk (a refund's timelock never expires), but our "
                       "escrow stays out of reach until a block takes it";
  return w;
}

// The coins a push may spend and the child they make: in the order a push prefers them (the
// coins of our child it replaces, then reserve coins, then other free coins), the fewest that
// carry a fee, and what a child of them pays within the ceiling. A version-3 child takes no
// unconfirmed input besides the anchor: a reserve coin counts as Unspent only once confirmed (a
// pending one is PendingConfirm); any other is asked, only when it is looked at.
class CoinPool {
 public:
  CoinPool(const Ask& a, const Price& price, const Way& way)
      : a_(a),
        price_(price),
        candidates_(a.engine.ledger().bump_candidates(true)),
        pool_(way.reusable) {}

  // What a child of these coins spends: the anchor and the coins.
  uint64_t spends(std::span<const ledger::CoinRecord> coins) const {
    uint64_t total = a_.g.anchor_value;
    for (const auto& c : coins) total = sat_add(total, c.value_sats);
    return total;
  }
  // What they carry for a fee, leaving the least change.
  uint64_t carried_by(std::span<const ledger::CoinRecord> coins) const {
    const uint64_t total = spends(coins);
    return total > tx::kMinBumpChangeSats ? total - tx::kMinBumpChangeSats : 0;
  }
  // What a child of these coins pays: this block's push, within the ceiling and what they carry.
  uint64_t pays(std::span<const ledger::CoinRecord> c) const {
    return std::min({price_.wanted(c.size()), price_.ceiling, carried_by(c)});
  }
  // A child the push may send: at least the least child of its size and, over what holds the
  // way, a package of a higher rate.
  bool valid(std::span<const ledger::CoinRecord> c) const {
    return !c.empty() && pays(c) >= price_.least_fee(c.size()) && price_.raises(pays(c), c.size());
  }
  // Whether a child of `a` pays a higher package rate than one of `b`.
  bool higher_rate(std::span<const ledger::CoinRecord> a,
                   std::span<const ledger::CoinRecord> b) const {
    return static_cast<unsigned __int128>(sat_add(price_.parent_fee, pays(a))) *
               sat_add(price_.parent_vsize, child_vbytes(b.size())) >
           static_cast<unsigned __int128>(sat_add(price_.parent_fee, pays(b))) *
               sat_add(price_.parent_vsize, child_vbytes(a.size()));
  }

  // The coins in the order preferred, taken until they carry fee_of(their count): the fewest of
  // that order, or every coin it may spend when none do.
  template <class FeeOf>
  Coins preferred(const FeeOf& fee_of) {
    Coins coins;
    for (size_t i = 0; coins.size() < kMaxChildCoins; ++i) {
      if (i >= pool_.size() && !grow()) break;
      coins.push_back(pool_[i]);
      if (carries(coins, std::min(fee_of(coins.size()), price_.ceiling))) break;
    }
    return coins;
  }

  // The fewest coins of all that carry fee_of(their count) (at most the ceiling): one coin when
  // any carries it (the smallest reserve coin that does, else the first other), else the largest.
  // Other coins are asked about only as far as needed: they come largest first, and the largest
  // k of all lie among the reserve coins and the first k others.
  template <class FeeOf>
  Coins fewest(const FeeOf& fee_of) {
    grow_to(0);
    const uint64_t one = std::min(fee_of(1), price_.ceiling);
    const ledger::CoinRecord* best = nullptr;
    for (const auto& c : pool_) {
      if (!carries(std::span(&c, 1), one)) continue;
      const bool reserve = c.coin_class == ledger::CoinClass::Reserve;
      const bool best_reserve = best && best->coin_class == ledger::CoinClass::Reserve;
      if (!best || (reserve && !best_reserve) ||
          (reserve == best_reserve && reserve && c.value_sats < best->value_sats))
        best = &c;
    }
    while (!best && grow())
      if (carries(std::span(&pool_.back(), 1), one)) best = &pool_.back();
    if (best) return {*best};
    for (size_t k = 2; k <= kMaxChildCoins; ++k) {
      grow_to(k);
      if (pool_.size() < k) break;
      Coins largest = pool_;
      std::ranges::stable_sort(largest, std::greater<>(), &ledger::CoinRecord::value_sats);
      largest.resize(k);
      if (carries(largest, std::min(fee_of(k), price_.ceiling))) return largest;
    }
    return {};
  }

 private:
  bool carries(std::span<const ledger::CoinRecord> coins, uint64_t fee) const {
    return spends(coins) >= sat_add(fee, tx::kMinBumpChangeSats);
  }
  // One more candidate into the pool (a coin other than a reserve only once the chain shows it
  // confirmed); false when none is left.
  bool grow() {
    while (next_ < candidates_.size()) {
      const auto& c = candidates_[next_++];
      const bool reserve = c.coin_class == ledger::CoinClass::Reserve;
      if (!reserve && !a_.chain.authoritative_funding_height(c.outpoint())) continue;
      pool_.push_back(c);
      others_ += !reserve;
      return true;
    }
    return false;
  }
  void grow_to(size_t wanted_others) {
    while (next_ < candidates_.size() &&
           (candidates_[next_].coin_class == ledger::CoinClass::Reserve || others_ < wanted_others))
      if (!grow()) break;
  }

  const Ask& a_;
  const Price& price_;
  const Coins candidates_;
  Coins pool_;
  size_t next_ = 0, others_ = 0;  // candidates looked at; other coins taken into the pool
};

// The child a push would send: its coins, their count, what they spend and carry, its fee; and
// the least child the push may make (on the fewest coins that carry it).
struct Child {
  Coins coins;
  size_t k = 1;
  uint64_t total = 0, carried = 0, fee = 0;
  Coins least_coins;
  size_t least_k = 1;
  uint64_t least = 0;
};

// Which coins pay this block's child: the preferred ones that carry it; at the ceiling, or past
// what the preferred coins carry, a child of fewer coins is smaller, so its package pays a higher
// rate for the same fee: of the fewest coins that carry this block's push, the fewest that carry
// the least child and the preferred ones, the child whose package pays the most per vbyte.
Child choose_coins(CoinPool& pool, const Price& price) {
  Child c;
  const auto wanted = [&](size_t k) { return price.wanted(k); };
  const auto least_fee = [&](size_t k) { return price.least_fee(k); };
  c.least_coins = pool.fewest(least_fee);
  c.least_k = std::max<size_t>(c.least_coins.size(), 1);
  c.least = price.least_fee(c.least_k);
  c.coins = pool.preferred(wanted);
  if (!pool.valid(c.coins) || pool.pays(c.coins) < price.wanted(c.coins.size())) {
    std::optional<Coins> best;
    for (auto option : {pool.fewest(wanted), c.least_coins, c.coins})
      if (pool.valid(option) && (!best || pool.higher_rate(option, *best)))
        best = std::move(option);
    if (best) c.coins = std::move(*best);
  } else if (price.stand) {
    // A stand push pays what its rate asks: the fewest coins that carry it, when a smaller child
    // asks less than the coins preferred.
    auto few = pool.fewest(wanted);
    if (pool.valid(few) && pool.pays(few) >= price.wanted(few.size()) &&
        price.wanted(few.size()) < price.wanted(c.coins.size()))
      c.coins = std::move(few);
  }
  c.k = std::max<size_t>(c.coins.size(), 1);
  c.total = pool.spends(c.coins);
  c.carried = pool.carried_by(c.coins);
  c.fee = std::min(price.wanted(c.k), price.ceiling);
  return c;
}

// The child's coins, signed and sent with the parent as a package; the error of any step. No
// child pays more than `ceiling`.
Result<tx::Txid> sign_and_submit(engine::SwapEngine& engine, const chain::ChainView& chain,
                                 const StalledRefund& g, std::span<const ledger::CoinRecord> coins,
                                 uint64_t fee, uint64_t ceiling,
                                 std::span<const uint8_t> change_spk) {
  std::vector<tx::BumpCoin> inputs;
  for (const auto& c : coins)
    inputs.push_back(
        {c.outpoint(), c.value_sats, QV_TRY(engine.keys().derive_xonly(c.purpose, c.key_index))});
  auto child =
      QV_TRY(tx::build_cpfp_bump_coins(tx::OutPoint{*g.refund_txid, 1}, g.anchor_value, inputs, fee,
                                       change_spk, std::max(ceiling, tx::kMaxBumpFeeSats)));
  std::vector<std::array<uint8_t, 64>> sigs;
  for (size_t i = 0; i < coins.size(); ++i)
    sigs.push_back(QV_TRY(
        engine.keys().sign_key_path(coins[i].purpose, coins[i].key_index, child.sighashes[i])));
  const tx::Txid txid = child.tx.txid();
  const auto bytes = QV_TRY(tx::finalize_cpfp_bump_coins(std::move(child.tx), sigs));
  QV_TRY(chain.submit_package(g.refund_bytes, bytes));
  return txid;
}

// Leases the child's coins, sends it with the parent, and records it: its coins Spent, its change
// pending (with the block the push started), the coins of the child it replaces that it leaves
// out free again. A refusal frees what was leased and is said (or, for a stand push, handed
// back); a child the ledger cannot record is an ALARM and the ledger's error.
Result<BumpOutcome> send_child(const Ask& a, const Parent& p, const Way& w, const Price& price,
                               const Child& c, const std::string& held, const Words& words) {
  const std::string sid = a.sid(), what = a.what();
  const auto change_key = QV_TRY(a.engine.issue_reserve_key());
  const auto among = [](std::span<const ledger::CoinRecord> in, const ledger::CoinRecord& coin) {
    return std::ranges::any_of(in, [&](const auto& x) { return x.outpoint() == coin.outpoint(); });
  };
  // Coins new to this child are leased; those of the child it replaces that it leaves out are
  // free again once the node took it.
  std::vector<tx::OutPoint> extra, freed;
  for (const auto& coin : c.coins)
    if (!among(w.reusable, coin)) extra.push_back(coin.outpoint());
  for (const auto& coin : w.reusable)
    if (!among(c.coins, coin)) freed.push_back(coin.outpoint());
  // A reserve coin of our deposit paying for our completion links the two on the chain; the
  // coin at stake outweighs that, and the ALARM that precedes this push says so.
  const bool linked = a.completion || a.stand;
  QV_TRY(a.engine.ledger().lease_coins(extra, linked, linked, a.g.swap_session_id));
  auto sent =
      sign_and_submit(a.engine, a.chain, a.g, c.coins, c.fee, price.ceiling, change_key.second);
  if (!sent) {
    // Nothing stays leased: a coin the chain shows spent is Spent, any other free again. A
    // release that fails is returned with the node's refusal, which it must not hide.
    for (const auto& op : extra) {
      const bool gone = a.chain.spend_status(op).tag != SpendStatus::Tag::Unspent;
      auto freed_again =
          gone ? a.engine.ledger().mark_spent(op) : a.engine.ledger().release_lease(op);
      if (!freed_again)
        return fail(Error(freed_again.error().kind(),
                          freed_again.error().message() + " (the coin " + op.to_string() +
                              " stays leased after the node refused the push of our " + what +
                              ": " + sent.error().message() + ")"));
    }
    if (a.stand) {
      a.not_standing((a.stood->why_not.empty() ? std::string() : a.stood->why_not + "; ") +
                     "the node refused it with our CPFP child (child fee " + std::to_string(c.fee) +
                     " sats, " + words.schedule + "): " + sent.error().message());
      return BumpOutcome::no_bump();
    }
    a.alarm(Refused, *a.g.refund_txid,
            "the push of our " + what + " (child fee " + std::to_string(c.fee) + " sats, " +
                words.schedule + ") failed: " + sent.error().message() + "; tried again each pass");
    return BumpOutcome::no_bump();
  }
  const tx::OutPoint change{*sent, 0};
  std::vector<tx::OutPoint> spent;
  for (const auto& coin : c.coins) spent.push_back(coin.outpoint());
  const uint64_t change_value = c.total - c.fee;
  const std::optional<tx::OutPoint> replaced_change =
      w.kind == Way::Kind::Ours ? std::optional(w.our_change->outpoint()) : std::nullopt;
  const auto record = [&] {
    return a.engine.ledger().spend_coins_into_change(spent, change, change_value, change_key.first,
                                                     w.first_push, c.coins.front().marker,
                                                     replaced_change, freed);
  };
  // One more try first: a passing write failure should not cost the change's record.
  if (auto recorded = record(); !recorded && !(recorded = record())) {
    // The node holds the package: its coins are gone whatever the ledger says. A coin left
    // Leased would be handed back as Unspent by the next lease reconcile and paid into a child
    // that can never relay, so at least mark each Spent (smaller writes that may still land where
    // the full one failed). The next pass finds the child on the anchor, proves it ours and
    // records it (adopt_child).
    for (const auto& op : extra) (void)a.engine.ledger().mark_spent(op);
    a.sink(sid + ": ALARM — the node took our " + what + "'s CPFP child " + tx::txid_hex(*sent) +
           " (child fee " + std::to_string(c.fee) + " sats), but the ledger could not record it (" +
           recorded.error().message() +
           "): its coins are marked spent, and the next pass finds the child on the anchor and "
           "records it");
    return fail(std::move(recorded).error());
  }
  if (w.kind == Way::Kind::Anothers && !a.stand) a.sink(held + " — ours replaces it");
  BumpOutcome outcome;
  outcome.kind = BumpOutcome::Kind::Submitted;
  outcome.child_txid = *sent;
  outcome.reserve_outpoint = c.coins.front().outpoint();
  outcome.deposit_linked = linked;
  outcome.change_outpoint = change;
  outcome.change_amount_sats = change_value;
  if (a.stand) {
    a.stood->stands = a.stood->why_not.empty();
    a.stood->child = *sent;
    a.stood->child_fee = c.fee;
  }
  a.sink(sid +
         (a.stand        ? ": their Setup's CPFP executed: "
          : a.completion ? ": completion CPFP executed: "
                         : ": silent refund CPFP executed: ") +
         outcome.debug() + " [" + words.schedule + "; child fee " + std::to_string(c.fee) +
         " sats from " + std::to_string(c.coins.size()) + " coin(s), package " +
         std::to_string(price.package_rate(c.fee, c.k)) + " sat/vB at block " +
         std::to_string(p.tip) +
         (replaced_change ? ", replacing our child " + tx::txid_hex(replaced_change->txid) : "") +
         (w.kind == Way::Kind::Rival && w.holder
              ? ", outbidding " + tx::txid_hex(*w.holder) + " (" + std::to_string(w.fee) +
                    " sats, " + std::to_string(w.vsize) + " vB) that spends its escrow"
              : "") +
         "]; spends " + coins_text(c.coins) + link_text(c.coins, what) +
         (a.stand && !a.stood->stands
              ? "; as far as we may, short of standing beside ours: " + a.stood->why_not
          : a.stand && !a.stand->why.empty() ? "; " + a.stand->why
                                             : std::string()));
  return outcome;
}

// Whether the push waits this block for what holds its way, said once: the parent mined or its
// child unknown to the node, our child paying this block's rate, another's child until the
// schedule reaches its cost or past the ceiling. True when nothing goes out.
bool waits_for_the_way(const Ask& a, const Parent& p, const Way& w, const Price& price,
                       const Words& words, const std::string& held) {
  const std::string sid = a.sid(), what = a.what();
  switch (w.kind) {
    case Way::Kind::Mined:
      if (a.stand) a.stood->stands = true;
      return true;
    case Way::Kind::Silent:
      if (a.stand)
        a.not_standing("the node says nothing of the child on its anchor");
      else
        a.sink(sid + ": " + what + " bump child already in flight on the anchor — waiting for it");
      return true;
    case Way::Kind::Ours:
      if ((sat_add(p.fee, w.fee) / std::max<uint64_t>(sat_add(p.vsize, w.vsize), 1) >= price.rate &&
           w.fee >= price.beside(w.vsize)) ||
          (w.made_this_block && !a.stand)) {
        if (a.stand) {
          a.stood->stands = true;
          a.stood->child = w.holder;
          a.stood->child_fee = w.fee;
          return true;
        }
        // Nothing wrong: said once per child, without an alarm.
        if (a.first(*w.holder, Holding))
          a.sink(held + "; it is replaced by a higher one at the first block whose rate passes " +
                 "that (" + words.schedule + ")");
        return true;
      }
      if (w.reusable.empty()) {
        if (a.stand)
          a.not_standing("the coins of our child on its anchor are not in the ledger");
        else
          a.sink(sid + ": " + what +
                 " bump child already in flight on the anchor — waiting for it");
        return true;
      }
      return false;
    case Way::Kind::Anothers:
      if (!a.stand && price.needs(1) > price.ceiling) {
        // No child of ours within the ceiling can replace it: the push is over for as long as
        // that child stays, and it is said once for this transaction, whichever child of theirs
        // follows.
        if (a.first(*a.g.refund_txid, PastCeiling))
          a.sink(sid + ": ALARM — a child of another's (" + tx::txid_hex(*w.holder) + ", " +
                 std::to_string(w.fee) + " sats) holds our " + what +
                 "'s anchor, and replacing it costs " + std::to_string(price.needs(1)) +
                 " sats, more than the " + p.ceiling_text + ": no push of ours can replace it, " +
                 "so our " + what + " " + tx::txid_hex(*a.g.refund_txid) +
                 " stays out of blocks while that child's package pays less than they take; " +
                 words.deadline);
        return true;
      }
      return false;
    case Way::Kind::Free:
    case Way::Kind::Sibling:
    case Way::Kind::Rival:
      return false;
  }
  return false;
}

// Whether the chosen child cannot go out this block, said (once) or handed back: another's child
// the schedule has not reached, a least child past the ceiling, no coin that carries it, a stand
// push short of its rate, or a replacement that would not raise its package's rate. A child
// short of the schedule (but still outbidding) goes out at what its coins carry, said once.
bool child_stays(const Ask& a, const Parent& p, const Way& w, const Price& price,
                 const CoinPool& pool, Child& c, const std::string& held, const Words& words) {
  const std::string what = a.what();
  if (w.kind == Way::Kind::Anothers && !a.stand) {
    // Another's child pays for our transaction as ours would, until this block's push reaches
    // what replacing it costs: said once for that child.
    const uint64_t need = price.needs(c.k);
    if (price.target_fee(price.rate, c.k) < need || need > std::min(c.carried, price.ceiling)) {
      if (a.first(*w.holder, TheirsHolds))
        a.sink(held +
               " and pays for it as a child of ours would; it is replaced by ours only once "
               "this block's push reaches the " +
               std::to_string(need) + " sats a replacement costs (" + words.schedule + ")");
      return true;
    }
  }
  if (c.least > price.ceiling) {
    if (w.kind == Way::Kind::Ours && !a.stand) {
      if (a.first(*w.holder, AtCeiling))
        a.sink(held + ": it pays the " + p.ceiling_text + ", so it stays (" + words.schedule + ")");
      return true;
    }
    if (a.stand) {
      a.not_standing("a child at " + words.rate + " needs " +
                     std::to_string(price.wanted(c.least_k)) +
                     " sats, and even the least child that raises it (" + std::to_string(c.least) +
                     " sats, outbidding what hangs on it) is more than the " + p.ceiling_text);
      return true;
    }
    a.alarm(Capped, *a.g.refund_txid,
            "our " + what + " must be mined and its CPFP child needs at least " +
                std::to_string(c.least) + " sats (" + std::to_string(price.least_rate) +
                " sat/vB, what the " + what + " pays plus the node's incremental rate" +
                (price.rival()       ? ", and outbidding the rival spend of its escrow"
                 : price.replacing() ? ", and outbidding the child on its anchor"
                                     : "") +
                ", on " + std::to_string(c.least_k) + " coin(s)), more than a push may pay: the " +
                p.ceiling_text + "; it is sent again each pass");
    return true;
  }
  if (c.least_coins.empty() || c.coins.empty() || (!price.replacing() && !pool.valid(c.coins))) {
    const uint64_t reserve_coin = a.engine.params().cpfp_reserve_sats;
    if (a.stand) {
      a.not_standing("no coin of this wallet can pay its CPFP child: it needs " +
                     std::to_string(std::max(c.least, c.fee)) + " sats, and the " +
                     std::to_string(c.coins.size()) + " coin(s) it may spend carry " +
                     std::to_string(c.carried) + " (a reserve coin holds " +
                     std::to_string(reserve_coin) + " sats)");
      return true;
    }
    a.alarm(NoCoin, *a.g.refund_txid,
            "our " + what +
                " must be mined and no coin of this wallet can pay its CPFP child: it "
                "needs at least " +
                std::to_string(c.least) + " sats (" + std::to_string(price.least_rate) +
                " sat/vB, what the " + what +
                " pays plus the node's incremental rate), this block's "
                "push asks " +
                std::to_string(c.fee) + " (" + words.schedule + "), and the " +
                std::to_string(c.coins.size()) + " coin(s) it may spend carry " +
                std::to_string(c.carried) + " sats (a reserve coin holds " +
                std::to_string(reserve_coin) +
                " sats; onboard a deposit on this device); it is sent again each pass");
    return true;
  }
  if (a.stand && (c.carried < c.fee || c.fee < price.wanted(c.k))) {
    // Short of its rate it does not stand; its child still pays as far as we may (the most these
    // coins pay within the ceiling), when that raises the parent's package at all.
    a.not_standing("a child at " + words.rate + " needs " + std::to_string(price.wanted(c.k)) +
                   " sats, and we may pay " + std::to_string(std::min(c.carried, price.ceiling)) +
                   ": the " + std::to_string(c.coins.size()) + " coin(s) it may spend carry " +
                   std::to_string(c.carried) + ", within the " + p.ceiling_text);
    c.fee = std::min(c.fee, c.carried);
  }
  if (c.carried < c.fee) {
    a.alarm(Short, *a.g.refund_txid,
            "the coins of this wallet carry " + std::to_string(c.carried) +
                " sats for the CPFP child "
                "of our " +
                what + ", short of the " + std::to_string(c.fee) + " this block's push asks (" +
                words.schedule + "); it pays what they carry");
    c.fee = c.carried;
  }
  if (price.replacing() &&
      (!pool.valid(c.coins) || c.fee < price.cost(c.k) || !price.raises(c.fee, c.k))) {
    if (a.stand) {
      if (a.stood->why_not.empty())
        a.not_standing("no choice of coins within the " + p.ceiling_text +
                       " outbids what hangs on it with a package of a higher rate");
      else
        a.stood->why_not += "; nothing we may pay outbids what hangs on it now";
      return true;
    }
    if (price.rival()) {
      a.alarm(NoRaise, *a.g.refund_txid,
              "our " + what + " must outbid " + tx::txid_hex(*w.holder) + " (" +
                  std::to_string(w.fee) + " sats, " + std::to_string(w.vsize) +
                  " vB), which spends the escrow it sweeps, and no choice of coins within the " +
                  p.ceiling_text + " does (" + words.schedule + "); " + words.deadline +
                  "; it is tried again each pass");
      return true;
    }
    // A child within the ceiling and these coins that replaces it exists: this block's push
    // asks less, and it is the schedule that holds ours back, not the ceiling.
    const uint64_t need = price.needs(c.k);
    if (a.first(*w.holder, NoRaise)) {
      if (need <= std::min(c.carried, price.ceiling))
        a.sink(held + "; this block's push pays " + std::to_string(c.fee) + " sats (" +
               words.schedule + "), short of the " + std::to_string(need) +
               " sats a package of a higher rate takes, so it stays until the schedule reaches "
               "that");
      else
        a.sink(held + "; no choice of coins within the " + p.ceiling_text +
               " replaces it with a package of a higher rate, so it stays (" + words.schedule +
               ")");
    }
    return true;
  }
  return false;
}

// One push of a parent that has its anchor at output 1: the pre-armed refund, our completion once
// our escrow is owed or taken, or (`stand`) the counterparty's Setup, which must stand beside
// ours at a given rate now. What it is and may pay (read_parent), what holds its way (read_way),
// what this block asks (price_of), whether it waits (waits_for_the_way), which coins pay it
// (choose_coins) and whether that child goes out (child_stays), then the child (send_child).
Result<BumpOutcome> push_through_reserve(const Ask& a, bool reserve_bumps_allowed) {
  const auto parent = QV_TRY(read_parent(a));
  if (!parent) return BumpOutcome::no_bump();
  const Parent& p = *parent;
  const Way w = QV_TRY(read_way(a, p));
  PushSchedule schedule;
  const Price price = price_of(a, p, w, schedule);
  const Words words = words_of(a, p, price, schedule);
  const std::string sid = a.sid(), what = a.what();
  // Past its deadline and not mined: said once, whatever holds its anchor.
  if (!a.stand && a.g.clock && p.tip >= a.g.clock->deadline_height && w.kind != Way::Kind::Mined &&
      a.first(*a.g.refund_txid, DeadlinePassed))
    a.sink(sid + ": ALARM — our " + what + " " + tx::txid_hex(*a.g.refund_txid) +
           " is not mined and its deadline has passed (block " +
           std::to_string(a.g.clock->deadline_height) +
           "): the counterparty's refund can take the escrow it sweeps from now on" +
           (w.kind == Way::Kind::Rival
                ? "; " + tx::txid_hex(*w.holder) + " spends that escrow in the mempool"
            : w.holder ? std::string("; ") +
                             (w.kind == Way::Kind::Ours ? "our child " : "a child of another's ") +
                             tx::txid_hex(*w.holder) + " holds its anchor"
                       : std::string()));
  const std::string held =
      w.kind == Way::Kind::Ours
          ? sid + ": our " + what + " is pushed by our child " + tx::txid_hex(*w.holder) + " (" +
                std::to_string(w.fee) + " sats, package " +
                std::to_string(sat_add(p.fee, w.fee) /
                               std::max<uint64_t>(sat_add(p.vsize, w.vsize), 1)) +
                " sat/vB)"
      : w.kind == Way::Kind::Anothers
          ? sid + ": a child of another's (" + tx::txid_hex(*w.holder) + ", " +
                std::to_string(w.fee) + " sats) holds our " + what + "'s anchor"
          : std::string();
  if (waits_for_the_way(a, p, w, price, words, held)) return BumpOutcome::no_bump();
  if (!reserve_bumps_allowed) {
    a.alarm(Gated, *a.g.refund_txid,
            "reserve bumps are gated off (the startup chain reconcile failed); the refund fires "
            "unbumped once congestion clears");
    return BumpOutcome::no_bump();
  }
  QV_CHECK(a.engine.ledger().heal_pending_reserve_changes(a.chain));
  CoinPool pool(a, price, w);
  Child c = choose_coins(pool, price);
  if (child_stays(a, p, w, price, pool, c, held, words)) return BumpOutcome::no_bump();
  return send_child(a, p, w, price, c, held, words);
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
  QV_TRY(
      push_through_reserve(Ask{g, true, engine, chain, std::nullopt, sink, &target, &out}, true));
  return out;
}

Result<BumpOutcome> push(const StalledRefund& g, bool completion, engine::SwapEngine& engine,
                         const chain::ChainView& chain, std::optional<uint64_t> feerate_override,
                         bool reserve_bumps_allowed, const runner::ProgressSink& sink) {
  return push_through_reserve(
      Ask{g, completion, engine, chain, feerate_override, sink, nullptr, nullptr},
      completion || reserve_bumps_allowed);
}

Status bump_stalled_refund(const StalledRefund& g, engine::SwapEngine& engine,
                           const chain::ChainView& chain, std::optional<uint64_t> feerate_override,
                           bool reserve_bumps_allowed, const runner::ProgressSink& sink) {
  QV_TRY(
      push_through_reserve(Ask{g, false, engine, chain, feerate_override, sink, nullptr, nullptr},
                           reserve_bumps_allowed));
  return {};
}

Status bump_stalled_completion(const StalledRefund& g, engine::SwapEngine& engine,
                               const chain::ChainView& chain,
                               std::optional<uint64_t> feerate_override,
                               const runner::ProgressSink& sink) {
  QV_TRY(push_through_reserve(Ask{g, true, engine, chain, feerate_override, sink, nullptr, nullptr},
                              true));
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
