#include "wallet/recovery/refund_bump.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include "chain/policy.h"
#include "saturating.h"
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

uint64_t push_ceiling(uint64_t value, uint64_t dust) {
  return std::min(value > dust ? value - dust : 0, kMaxRefundChildFee);
}

uint64_t push_ceiling(const tx::TxOut& back) {
  return push_ceiling(back.value, chain::policy::dust_threshold(back.script_pubkey));
}

namespace {

using backstop_driver::BumpOutcome;
using chain::SpendStatus;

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

// The child's coins, signed and sent with the parent as a package; the error of any step.
Result<tx::Txid> sign_and_submit(engine::SwapEngine& engine, const chain::ChainView& chain,
                                 const StalledRefund& g, std::span<const ledger::CoinRecord> coins,
                                 uint64_t fee, std::span<const uint8_t> change_spk) {
  std::vector<tx::BumpCoin> inputs;
  for (const auto& c : coins)
    inputs.push_back(
        {c.outpoint(), c.value_sats, QV_TRY(engine.keys().derive_xonly(c.purpose, c.key_index))});
  auto child = QV_TRY(tx::build_cpfp_bump_coins(tx::OutPoint{*g.refund_txid, 1}, g.anchor_value,
                                                inputs, fee, change_spk));
  std::vector<std::array<uint8_t, 64>> sigs;
  for (size_t i = 0; i < coins.size(); ++i)
    sigs.push_back(QV_TRY(
        engine.keys().sign_key_path(coins[i].purpose, coins[i].key_index, child.sighashes[i])));
  const tx::Txid txid = child.tx.txid();
  const auto bytes = QV_TRY(tx::finalize_cpfp_bump_coins(std::move(child.tx), sigs));
  QV_TRY(chain.submit_package(g.refund_bytes, bytes));
  return txid;
}

// One push of a parent that spends an escrow and has its anchor at output 1: the pre-armed
// refund, or our completion once the counterparty's completion took our escrow.
Result<BumpOutcome> push_through_reserve(const StalledRefund& g, bool completion,
                                         engine::SwapEngine& engine, const chain::ChainView& chain,
                                         std::optional<uint64_t> feerate_override,
                                         bool reserve_bumps_allowed,
                                         const runner::ProgressSink& sink) {
  const std::string sid = store::hex32(g.swap_session_id);
  const std::string what = completion ? "completion" : "refund";
  const auto parent = tx::Transaction::decode(g.refund_bytes);
  if (!g.refund_txid || !parent || parent->outputs.empty()) {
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
  schedule.ceiling = push_ceiling(back);
  const std::string ceiling_text =
      std::to_string(schedule.ceiling) + "-sat ceiling" +
      (schedule.ceiling < kMaxRefundChildFee
           ? " (what the " + what + " brings back, " + std::to_string(back.value) +
                 " sats, less its " +
                 std::to_string(chain::policy::dust_threshold(back.script_pubkey)) + "-sat dust)"
           : std::string());
  // A child of ours already on the anchor: the block of the first push, kept with its change.
  const tx::OutPoint anchor{*g.refund_txid, 1};
  const auto anchored = chain.spend_status(anchor);
  const auto spender =
      anchored.tag == SpendStatus::Tag::Unspent ? std::nullopt : chain.spend_txid(anchor);
  const ledger::CoinRecord* our_change =
      spender ? engine.ledger().find(tx::OutPoint{*spender, 0}) : nullptr;
  const uint32_t first_push = our_change ? our_change->confirm_height : schedule.tip;
  schedule.clock = clock_of(g, first_push);
  const uint64_t rate = push_rate(schedule);
  const uint64_t incremental = std::max<uint64_t>(schedule.incremental_rate, 1);
  // Each alarm is said once per swap, parent and reason: the next pass finds the same.
  enum Reason : int {
    Gated = 2,
    NoCoin = 3,
    Holding = 6,
    Short = 7,
    Refused = 8,
    AtCeiling = 9,
    Capped = 10
  };
  const auto alarm = [&](Reason reason, const tx::Txid& key, const std::string& text) {
    if (engine.first_stall_alarm(g.swap_session_id, key, reason))
      sink(sid + ": ALARM — " + (completion ? "" : "RefundStalledBelowFeeFloor: ") + text);
  };
  const std::string rate_text = std::to_string(rate) + " sat/vB";
  const std::string schedule_text =
      rate == start_rate
          ? "feerate " + rate_text + ", " + std::string(label)
          : "feerate " + rate_text + ", rising from " + std::to_string(start_rate) + " sat/vB (" +
                std::string(label) + ") since block " +
                std::to_string(schedule.clock.start_height) + " to the " + ceiling_text +
                " before block " + std::to_string(schedule.clock.deadline_height);
  // The anchor: free, or taken by a child. Ours is replaced once this block's rate passes its
  // own, with its coins and more; another's (to hold the parent back, or paying too little) is
  // replaced by ours. Either way the new child pays what it evicts and the node's incremental rate
  // for its own size on top.
  uint64_t evicted = 0;
  bool replacing = false;
  std::vector<ledger::CoinRecord> coins;
  std::optional<tx::OutPoint> replaced_change;
  if (anchored.tag != SpendStatus::Tag::Unspent) {
    if (anchored.tag == SpendStatus::Tag::Confirmed) return BumpOutcome::no_bump();  // mined
    const ledger::CoinRecord* change = our_change;
    const auto package = spender ? chain.mempool_package(*spender) : std::nullopt;
    if (!package) {
      sink(sid + ": " + what + " bump child already in flight on the anchor — waiting for it");
      return BumpOutcome::no_bump();
    }
    evicted = package->descendant_fees;
    replacing = true;
    if (change) {
      const uint64_t pays = sat_add(parent_fee, evicted) /
                            std::max<uint64_t>(sat_add(parent_vsize, package->descendant_vsize), 1);
      const std::string held = sid + ": our " + what + " is pushed by our child " +
                               tx::txid_hex(*spender) + " (" + std::to_string(evicted) +
                               " sats, package " + std::to_string(pays) + " sat/vB)";
      if (pays >= rate) {
        // Nothing wrong: said once per child, without an alarm.
        if (engine.first_stall_alarm(g.swap_session_id, *spender, Holding))
          sink(held +
               "; it is replaced by a higher one at the first block whose rate passes that (" +
               schedule_text + ")");
        return BumpOutcome::no_bump();
      }
      // A replacement pays more than our child; past the ceiling it may not.
      if (sat_add(sat_add(evicted, sat_mul(incremental, package->vsize)), 1) > schedule.ceiling) {
        if (engine.first_stall_alarm(g.swap_session_id, *spender, AtCeiling))
          sink(held + ": it pays the " + ceiling_text + ", so it stays (" + schedule_text + ")");
        return BumpOutcome::no_bump();
      }
      // Our child's coins go into its replacement: none of them is left spent by a child the
      // node no longer holds.
      replaced_change = change->outpoint();
      if (const auto bytes = chain.spending_tx(anchor))
        if (const auto child = tx::Transaction::decode(*bytes))
          for (size_t i = 1; i < child->inputs.size(); ++i)
            if (const auto* coin = engine.ledger().find(child->inputs[i].prevout))
              coins.push_back(*coin);
      if (coins.empty()) {
        sink(sid + ": " + what + " bump child already in flight on the anchor — waiting for it");
        return BumpOutcome::no_bump();
      }
    } else {
      sink(sid + ": a child of another's (" + tx::txid_hex(*spender) + ", " +
           std::to_string(evicted) + " sats) holds our " + what + "'s anchor — ours replaces it");
    }
  }
  if (!reserve_bumps_allowed) {
    alarm(Gated, *g.refund_txid,
          "reserve bumps are gated off (the startup chain reconcile failed); the refund fires "
          "unbumped once congestion clears");
    return BumpOutcome::no_bump();
  }
  QV_CHECK(engine.ledger().heal_pending_reserve_changes(chain));
  // The fee a child of `k` coins pays at `at` sat/vB: never less than what replaces the child it
  // evicts.
  const auto fee_at = [&](uint64_t at, size_t k) {
    const uint64_t size = child_vbytes(k);
    const uint64_t target = sat_mul(at, sat_add(parent_vsize, size));
    uint64_t fee = target > parent_fee ? target - parent_fee : 0;
    if (replacing) fee = std::max(fee, sat_add(sat_add(evicted, sat_mul(incremental, size)), 1));
    return std::max<uint64_t>(fee, 1);
  };
  const uint64_t least_rate =
      sat_add(parent_vsize == 0 ? 0 : parent_fee / parent_vsize, incremental);
  uint64_t total = g.anchor_value;
  for (const auto& c : coins) total = sat_add(total, c.value_sats);
  const size_t reused = coins.size();
  const auto candidates = engine.ledger().bump_candidates(true);
  size_t next = 0;
  const auto wanted = [&] {
    return std::min(fee_at(rate, std::max<size_t>(coins.size(), 1)), schedule.ceiling);
  };
  while (coins.empty() || total < sat_add(wanted(), tx::kMinBumpChangeSats)) {
    if (next >= candidates.size() || coins.size() >= kMaxChildCoins) break;
    const auto& c = candidates[next++];
    // A version-3 child takes no unconfirmed input besides the anchor. A reserve coin counts as
    // Unspent only once confirmed (a pending one is PendingConfirm); any other is asked.
    if (c.coin_class != ledger::CoinClass::Reserve &&
        !chain.authoritative_funding_height(c.outpoint()))
      continue;
    coins.push_back(c);
    total = sat_add(total, c.value_sats);
  }
  const size_t k = std::max<size_t>(coins.size(), 1);
  const uint64_t least = fee_at(least_rate, k);
  const uint64_t carried = total > tx::kMinBumpChangeSats ? total - tx::kMinBumpChangeSats : 0;
  uint64_t fee = wanted();
  if (least > schedule.ceiling) {
    alarm(Capped, *g.refund_txid,
          "our " + what + " must be mined and its CPFP child needs at least " +
              std::to_string(least) + " sats (" + std::to_string(least_rate) +
              " sat/vB, what the " + what + " pays plus the node's incremental rate" +
              (replacing ? ", and outbidding the child on its anchor" : "") +
              "), more than a push may pay: the " + ceiling_text + "; it is sent again each pass");
    return BumpOutcome::no_bump();
  }
  if (coins.empty() || carried < least) {
    const uint64_t reserve_coin = engine.params().cpfp_reserve_sats;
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
  if (carried < fee) {
    alarm(Short, *g.refund_txid,
          "the coins of this wallet carry " + std::to_string(carried) +
              " sats for the CPFP child "
              "of our " +
              what + ", short of the " + std::to_string(fee) + " this block's push asks (" +
              schedule_text + "); it pays what they carry");
    fee = carried;
  }
  const auto change_key = QV_TRY(engine.issue_reserve_key());
  const std::vector<tx::OutPoint> extra = [&] {
    std::vector<tx::OutPoint> out;
    for (size_t i = reused; i < coins.size(); ++i) out.push_back(coins[i].outpoint());
    return out;
  }();
  // A reserve coin of our deposit paying for our completion links the two on the chain; the
  // coin at stake outweighs that, and the ALARM that precedes this push says so.
  QV_TRY(engine.ledger().lease_coins(extra, completion, completion, g.swap_session_id));
  auto sent = sign_and_submit(engine, chain, g, coins, fee, change_key.second);
  if (!sent) {
    // Nothing stays leased: a coin the chain shows spent is Spent, any other free again.
    for (const auto& op : extra) {
      if (chain.spend_status(op).tag != SpendStatus::Tag::Unspent)
        QV_CHECK(engine.ledger().mark_spent(op));
      else
        QV_CHECK(engine.ledger().release_lease(op));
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
                                                   replaced_change);
  };
  // One more try first: a passing write failure should not cost the change's record.
  if (auto recorded = record(); !recorded && !(recorded = record())) {
    // The node holds the package: its coins are gone whatever the ledger says. A coin left
    // Leased would be handed back as Unspent by the next lease reconcile and paid into a child
    // that can never relay, so at least mark each Spent (smaller writes that may still land where
    // the full one failed; the change is then recovered by the reserve key's derivation).
    for (const auto& op : extra) (void)engine.ledger().mark_spent(op);
    return fail(std::move(recorded).error());
  }
  BumpOutcome outcome;
  outcome.kind = BumpOutcome::Kind::Submitted;
  outcome.child_txid = *sent;
  outcome.reserve_outpoint = coins.front().outpoint();
  outcome.deposit_linked = completion;
  outcome.change_outpoint = change;
  outcome.change_amount_sats = change_value;
  const uint64_t package_rate = sat_add(parent_fee, fee) / sat_add(parent_vsize, child_vbytes(k));
  sink(sid + (completion ? ": completion CPFP executed: " : ": silent refund CPFP executed: ") +
       outcome.debug() + " [" + schedule_text + "; child fee " + std::to_string(fee) +
       " sats from " + std::to_string(coins.size()) + " coin(s), package " +
       std::to_string(package_rate) + " sat/vB at block " + std::to_string(schedule.tip) +
       (replaced_change ? ", replacing our child " + tx::txid_hex(replaced_change->txid) : "") +
       "]; spends " + coins_text(coins) + link_text(coins, what));
  return outcome;
}

}  // namespace

bool pushed_by_our_child(const StalledRefund& g, const engine::SwapEngine& engine,
                         const chain::ChainView& chain) {
  if (!g.refund_txid) return false;
  const tx::OutPoint anchor{*g.refund_txid, 1};
  if (chain.spend_status(anchor).tag != SpendStatus::Tag::InMempool) return false;
  const auto spender = chain.spend_txid(anchor);
  return spender && engine.ledger().find(tx::OutPoint{*spender, 0}) != nullptr;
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
