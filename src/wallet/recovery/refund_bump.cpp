#include "wallet/recovery/refund_bump.h"

#include "saturating.h"
#include "tx/transaction.h"
#include "wallet/swap/backstop_driver.h"
#include "wallet/swap/swap_engine.h"
#include "wallet/swap/watchtower_driver.h"

namespace quorvane::wallet::refund_bump {

namespace {

// One reserve-paid CPFP of a parent that spends an escrow and has its anchor at output 1: the
// pre-armed refund, or our completion once the counterparty's completion took our escrow.
Status push_through_reserve(const StalledRefund& g, bool completion, engine::SwapEngine& engine,
                            const chain::ChainView& chain,
                            std::optional<uint64_t> feerate_override, bool reserve_bumps_allowed,
                            const runner::ProgressSink& sink) {
  const std::string sid = store::hex32(g.swap_session_id);
  const auto [parent_fee, parent_vsize] =
      QV_TRY(watchtower_driver::refund_parent_meta(g.refund_bytes, g.escrow_value));
  const auto [rate, label] = runner::chosen_feerate(chain, feerate_override);
  // The anchor: free, or taken by a child. Ours is waited for; one someone else hung on our
  // completion (to hold it back, or to pay too little) is replaced by ours, which then pays what it
  // evicts and the node's incremental rate for its own size on top.
  uint64_t outbid = 0;
  if (g.refund_txid) {
    const tx::OutPoint anchor{*g.refund_txid, 1};
    const auto anchored = chain.spend_status(anchor);
    if (anchored.tag != chain::SpendStatus::Tag::Unspent) {
      const auto spender = chain.spend_txid(anchor);
      const bool own = spender && engine.ledger().find(tx::OutPoint{*spender, 0}) != nullptr;
      const auto package =
          completion && spender && !own && anchored.tag == chain::SpendStatus::Tag::InMempool
              ? chain.mempool_package(*spender)
              : std::nullopt;
      if (!package) {
        sink(sid + (completion ? ": completion" : ": refund") +
             " bump child already in flight on the anchor — waiting for it");
        return {};
      }
      outbid = sat_add(sat_add(package->descendant_fees,
                               sat_mul(package->incremental_rate,
                                       backstop_driver::kCpfpChildVbytes)),
                       1);
      sink(sid + ": a child of another's (" + tx::txid_hex(*spender) + ", " +
           std::to_string(package->descendant_fees) +
           " sats) holds our completion's anchor — ours replaces it");
    }
  }
  backstop_driver::BumpRequest sizing;
  sizing.feerate = rate;
  sizing.parent_fee = parent_fee;
  sizing.parent_vsize = parent_vsize;
  sizing.min_child_fee = outbid;
  const uint64_t child_fee = backstop_driver::bump_budget(sizing);
  const std::string rate_text = std::to_string(rate);
  // Each alarm is said once per swap, refund and reason: the next pass finds the same.
  enum Reason : int { Futile = 1, Gated, NoReserve, BeyondAnyReserve };
  const auto alarm = [&](Reason reason, const std::string& text) {
    if (engine.first_stall_alarm(g.swap_session_id, g.refund_txid.value_or(tx::Txid{}), reason))
      sink(sid + ": ALARM — RefundStalledBelowFeeFloor: " + text);
  };
  // A child no reserve coin can pay: only a lower rate helps, and only the node lowers it.
  const auto waits_for_the_floor = [&](Reason reason, const std::string& beyond) {
    const auto floor = chain.fee_reading().floor;
    alarm(reason,
          "the matured refund cannot relay, and its CPFP child at " + rate_text + " sat/vB (" +
              std::string(label) + ") needs " + std::to_string(child_fee) + " sats, " + beyond +
              " — neither another deposit nor a higher --feerate can pay it; the refund waits "
              "for the node's floor (" +
              (floor ? std::to_string(*floor) + " sat/vB" : std::string("not reported")) +
              ") to fall: it relays by itself at " +
              std::to_string(parent_vsize == 0 ? 0 : parent_fee / parent_vsize) +
              " sat/vB, and the CSV never expires, so nothing is lost");
  };
  // Our completion when nothing else of the swap can come back: its own words, each said once.
  if (completion) {
    const auto said = [&](Reason reason, const std::string& text) {
      if (engine.first_stall_alarm(g.swap_session_id, g.refund_txid.value_or(tx::Txid{}), reason))
        sink(sid + ": ALARM — " + text);
    };
    if (child_fee == 0 || child_fee > kMaxRefundChildFee || !reserve_bumps_allowed) {
      said(Futile, "our completion must be mined and a CPFP to " + rate_text +
                       " sat/vB (" + std::string(label) + ") cannot be made (required child fee " +
                       std::to_string(child_fee) + ", limit " +
                       std::to_string(kMaxRefundChildFee) +
                       (reserve_bumps_allowed ? "" : "; reserve bumps are gated off") +
                       "); it is sent again each pass — it is our only way back, as our escrow "
                       "is gone");
      return {};
    }
    QV_CHECK(engine.ledger().heal_pending_reserve_changes(chain));
    if (!engine.ledger().has_leasable_reserve(child_fee)) {
      const uint64_t reserve_coin = engine.params().cpfp_reserve_sats;
      if (child_fee > reserve_coin) {
        said(BeyondAnyReserve,
             "our completion must be mined and its CPFP child at " + rate_text + " sat/vB (" +
                 std::string(label) + ") needs " + std::to_string(child_fee) +
                 " sats, more than any reserve coin holds (" + std::to_string(reserve_coin) +
                 " sats): onboarding another deposit does not help; it is sent again each pass "
                 "and is our only way back, as our escrow is gone");
        return {};
      }
      said(NoReserve,
           "our completion must be mined and NO leasable reserve covers its CPFP (the child "
           "needs " +
               std::to_string(child_fee) +
               " sats); it is our only way back, as our escrow is gone — onboard a deposit on "
               "this device, or it goes out once the node's floor falls to its fee");
      return {};
    }
  }
  if (child_fee > kMaxRefundChildFee) {
    waits_for_the_floor(Futile, "above the " + std::to_string(kMaxRefundChildFee) +
                                    "-sat limit of a refund child");
    return {};
  }
  if (child_fee == 0) {
    alarm(Futile, "the matured refund cannot relay, and a CPFP to " + rate_text + " sat/vB (" +
                      std::string(label) + ") is futile (required child fee " +
                      std::to_string(child_fee) +
                      "); it fires unbumped once congestion clears (the CSV never expires) — "
                      "consider a higher --feerate");
    return {};
  }
  if (!reserve_bumps_allowed) {
    alarm(Gated,
          "reserve bumps are gated off (the startup chain reconcile failed); the refund fires "
          "unbumped once congestion clears");
    return {};
  }
  QV_CHECK(engine.ledger().heal_pending_reserve_changes(chain));
  if (!engine.ledger().has_leasable_reserve(child_fee)) {
    const uint64_t reserve_coin = engine.params().cpfp_reserve_sats;
    if (child_fee > reserve_coin) {
      waits_for_the_floor(BeyondAnyReserve, "more than any reserve coin holds (" +
                                                std::to_string(reserve_coin) + " sats)");
      return {};
    }
    alarm(NoReserve,
          "the matured refund cannot relay under congestion and NO leasable reserve exists on "
          "this watchtower device (the bump needs " +
              std::to_string(child_fee) +
              " sats); it fires unbumped once congestion clears — the CSV never expires, so "
              "nothing is lost, but confirmation waits on the mempool. Onboard a deposit on this "
              "device to arm the silent refund CPFP");
    return {};
  }
  if (!g.refund_txid) {
    if (completion) {
      sink(sid + ": ALARM — our completion's bytes do not decode; cannot CPFP");
      return {};
    }
    sink(sid +
         ": ALARM — the pre-armed refund bytes do not decode; cannot CPFP (the record is "
         "damaged — restore from a fresh backup bundle)");
    return {};
  }
  const auto change = QV_TRY(engine.issue_reserve_key());
  backstop_driver::BumpRequest request;
  request.swap_session_id = g.swap_session_id;
  request.parent_tx.assign(g.refund_bytes.begin(), g.refund_bytes.end());
  request.anchor_value = g.anchor_value;
  request.parent_fee = parent_fee;
  request.parent_vsize = parent_vsize;
  request.feerate = rate;
  request.parent_txid = *g.refund_txid;
  request.anchor_vout = 1;
  request.change_key_index = change.first;
  // A reserve coin of our deposit paying for our completion links the two on the chain; the
  // coin at stake outweighs that, and the ALARM that precedes this bump says so.
  request.deposit_linked = completion;
  request.linkage_acknowledged = completion;
  request.min_child_fee = outbid;
  const auto outcome =
      QV_TRY(backstop_driver::run_cpfp_bump(engine.ledger(), engine.keys(), chain, request));
  sink(sid + (completion ? ": completion CPFP executed: " : ": silent refund CPFP executed: ") +
       outcome.debug() + " [feerate " + rate_text + " sat/vB, " + std::string(label) + "]");
  return {};
}

}  // namespace

Status bump_stalled_refund(const StalledRefund& g, engine::SwapEngine& engine,
                           const chain::ChainView& chain, std::optional<uint64_t> feerate_override,
                           bool reserve_bumps_allowed, const runner::ProgressSink& sink) {
  return push_through_reserve(g, false, engine, chain, feerate_override, reserve_bumps_allowed,
                              sink);
}

Status bump_stalled_completion(const StalledRefund& g, engine::SwapEngine& engine,
                               const chain::ChainView& chain,
                               std::optional<uint64_t> feerate_override,
                               const runner::ProgressSink& sink) {
  return push_through_reserve(g, true, engine, chain, feerate_override, true, sink);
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
