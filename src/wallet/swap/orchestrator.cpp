/*
 * These functions make stateless decisions for a running swap. The escrow amount check reports
 * which params step failed, and the funding decision reads the chain view in a fixed rule order.
 * Funding order comes from comparing the session-key bytes. The refund-path decision reads the
 * escrow's spend status and its spender's txid.
 */
#include "wallet/swap/orchestrator.h"

namespace quorvane::wallet::orchestrator {

std::ostream& operator<<(std::ostream& os, FundingOrder o) {
  return os << (o == FundingOrder::First ? "First" : "Second");
}

// unit_sats is checked first, so an overflow reports "tier overflow" rather than the setup-cost
// text.
Result<uint64_t> FundingCoordinator::expected_escrow_amount(const Params& p) {
  if (!p.unit_sats()) return fail(Error::validation("tier overflow"));
  auto escrow = p.escrow_sats();
  if (!escrow) return fail(Error::validation("setup cost exceeds the funding unit"));
  return *escrow;
}

Result<FundingAction> FundingCoordinator::next_funding_action(
    const Params& params, const chain::ChainView& v, bool second, const tx::OutPoint& o,
    const tx::OutPoint& t, bool locked, bool delay_elapsed, uint32_t deadline) {
  const uint64_t expected = QV_TRY(expected_escrow_amount(params));
  const uint32_t tip = v.tip_height();
  const bool ours_auth = v.authoritative_funding_height(o).has_value();
  const bool theirs_auth = v.authoritative_funding_height(t).has_value();
  // Only two authoritative confirmations escape the deadline. For example, at tip 900 with
  // deadline 900 and only our escrow confirmed, the result is Abandon.
  if (tip >= deadline && !(ours_auth && theirs_auth)) return Abandon{kDeadlinePassed};

  const auto r = v.verified_funding_reading(t);
  // A wrong amount aborts at once, whether or not we are locked. A reading with no amount is not a
  // mismatch and just leaves `verified` false.
  if (r && r->amount && *r->amount != expected) return Abandon{kNotExactAmount};
  const bool verified = r && r->amount && *r->amount == expected;

  if (locked) {
    const auto ho = v.funding_height(o);
    const auto ht = v.funding_height(t);
    if (!ho || !ht) return Wait{};
    // The absolute gap is computed without unsigned underflow, for example heights 105 and 102
    // give 3. A gap equal to the window still passes.
    const uint32_t diff = *ho > *ht ? *ho - *ht : *ht - *ho;
    if (diff > params.cofunding_window) return Abandon{kWindowExceeded};
    if (!verified) return Wait{};
    return BothFunded{*ho, *ht, std::max(*ho, *ht)};
  }
  if (!delay_elapsed) return Wait{};
  if (!second) return FundNow{};
  if (!verified) return Wait{};
  // Blocks since the counterparty's funding, clamped to 0 when its height is not below the tip.
  // With a window of 6 and a tip of 110, a height of 104 gives 6 and Abandon, while 105 gives 5
  // and FundNow.
  const uint32_t since = tip > r->height ? tip - r->height : 0;
  if (since >= params.cofunding_window) return Abandon{kWindowUnmeetable};
  return FundNow{};
}

Result<FundingOrder> FundingCoordinator::funding_order(const crypto::ValidatedPoint& ours,
                                                       const crypto::ValidatedPoint& theirs) {
  const auto a = ours.to_bytes();
  const auto b = theirs.to_bytes();
  if (a == b) return fail(Error::validation("both parties presented the same session pubkey"));
  // The same byte comparison as negotiate_swap's we_higher test, so the higher key funds Second.
  return a > b ? FundingOrder::Second : FundingOrder::First;
}

std::string_view to_string(AbortAction a) {
  switch (a) {
    case AbortAction::CompletionRacing: return "CompletionRacing";
    case AbortAction::RefundNow: return "RefundNow";
    case AbortAction::Wait: return "Wait";
    case AbortAction::RefundConfirmed: return "RefundConfirmed";
    case AbortAction::CompletionWon: return "CompletionWon";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

std::ostream& operator<<(std::ostream& os, AbortAction a) { return os << to_string(a); }

AbortAction AbortDriver::next_abort_action(const chain::ChainView& chain,
                                           const tx::OutPoint& escrow,
                                           const settlement::refund::PreArmedRefund& refund,
                                           const std::optional<tx::Txid>& refund_txid) {
  using Tag = chain::SpendStatus::Tag;
  switch (chain.spend_status(escrow).tag) {
    case Tag::Unspent:
      return chain.tip_height() < refund.maturity() ? AbortAction::Wait : AbortAction::RefundNow;
    case Tag::InMempool: {
      const auto spender = chain.spend_txid(escrow);
      // Wait is returned only when both txids are known and equal. An unnamed spender counts as
      // racing.
      if (refund_txid && spender && *spender == *refund_txid) return AbortAction::Wait;
      return AbortAction::CompletionRacing;
    }
    case Tag::Confirmed: {
      const auto spender = chain.spend_txid(escrow);
      // Without our refund's txid, any confirmed spend is treated as the completion having won.
      if (!refund_txid) return AbortAction::CompletionWon;
      if (!spender) return AbortAction::Wait;
      return *spender == *refund_txid ? AbortAction::RefundConfirmed : AbortAction::CompletionWon;
    }
  }
  // Reached only for a tag the switch does not list.
  return AbortAction::Wait;
}

}  // namespace quorvane::wallet::orchestrator
