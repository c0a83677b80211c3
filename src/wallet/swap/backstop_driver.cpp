/*
 * Turns the watchtower's answer and a swap record into one backstop decision per tick, and
 * supplies the chain-reading tests that other commands share. `tick` asks the watchtower first, so
 * a fired or pending refund decides before the record is read. Only then does `classify` sort the
 * record's phase against the chain, and fee pressure and reserve pick the answer.
 * `our_refund_txid` feeds both `classify` and `our_escrow_taken`, `secret_out` gates
 * `our_escrow_owed`, and every test reads the chain afresh on each call.
 */
#include "wallet/swap/backstop_driver.h"
#include "saturating.h"

#include <algorithm>
#include <limits>
#include <sstream>

#include "encoding/hex.h"
#include "tx/escrow.h"
#include "tx/spend.h"
#include "tx/transaction.h"
#include "wallet/recovery/setup_return.h"

namespace quorvane::wallet::backstop_driver {
namespace {

using Tag = chain::SpendStatus::Tag;
using Kind = BackstopTick::Kind;
using store::SwapPhase;
using watchtower_driver::WatchtowerTick;

// The record's standing for the backstop. In `tick`, Idle always answers Idle; the other three map
// one to one onto the no-reserve decisions.
enum class Class { Idle, BeforeLock, Pending, Contest };

// Example: an SH record in Completing whose counterparty escrow has a spend in the mempool is
// Contest. With that escrow unspent, or not recorded, it is Pending. With that spend confirmed it
// is Idle.
Class classify(const store::SwapRecord& r, const chain::ChainView& chain) {
  const bool sl = r.role == store::Role::SL;
  auto their_status = [&]() -> std::optional<chain::SpendStatus> {
    if (!r.their_escrow) return std::nullopt;
    return chain.spend_status(*r.their_escrow);
  };
  switch (r.phase) {
    case SwapPhase::Funding:
      return Class::BeforeLock;
    // Only the SL side with a known escrow can contest after release. An unspent escrow, or one
    // spent by our own refund, leaves nothing to fight.
    case SwapPhase::Released: {
      if (!sl || !r.our_escrow) return Class::Idle;
      if (chain.spend_status(*r.our_escrow).tag == Tag::Unspent) return Class::Idle;
      const auto spender = chain.spend_txid(*r.our_escrow);
      const auto ours = our_refund_txid(r);
      // A spender we cannot name counts as not our refund.
      if (spender && ours && *spender == *ours) return Class::Idle;
      // Any other spender, in the mempool or in a block, opens a contest.
      return Class::Contest;
    }
    // A confirmed spend of their escrow settles it. SL contests at once; SH contests only once
    // that spend shows in the mempool, and is otherwise still pending.
    case SwapPhase::Completing: {
      const auto st = their_status();
      if (st && st->tag == Tag::Confirmed) return Class::Idle;
      if (sl) return Class::Contest;
      if (st && st->tag == Tag::InMempool) return Class::Contest;
      return Class::Pending;
    }
    // A missing `their_escrow` gives no status here, so the record counts as a contest.
    case SwapPhase::Completed: {
      const auto st = their_status();
      if (st && st->tag == Tag::Confirmed) return Class::Idle;
      return Class::Contest;
    }
    // These phases never ask the backstop for anything.
    case SwapPhase::Signing:
    case SwapPhase::AbortRefund:
    case SwapPhase::Refunded:
      return Class::Idle;
  }
  // Reached only for a phase value outside the enumerators.
  return Class::Idle;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, BumpTarget t) {
  switch (t) {
    case BumpTarget::Refund:
      return os << "Refund";
    case BumpTarget::Completion:
      return os << "Completion";
  }
  return os << "BumpTarget(" << int(t) << ")";
}

// Only Bump and NeedsConsent print their target; an unknown kind prints its number.
std::string BackstopTick::debug() const {
  std::ostringstream os;
  switch (kind) {
    case Kind::Idle:
      return "Idle";
    case Kind::FiredRefund:
      return "FiredRefund";
    case Kind::KeepWaiting:
      return "KeepWaiting";
    case Kind::FallbackToRefund:
      return "FallbackToRefund";
    case Kind::KeepFighting:
      return "KeepFighting";
    case Kind::AbortBeforeLock:
      return "AbortBeforeLock";
    case Kind::Bump:
      os << "Bump { target: " << target << " }";
      return os.str();
    case Kind::NeedsConsent:
      os << "NeedsConsent { target: " << target << " }";
      return os.str();
  }
  return "BackstopTick(" + std::to_string(int(kind)) + ")";
}

std::ostream& operator<<(std::ostream& os, const BackstopTick& t) {
  return os << t.debug();
}

// Example: the watchtower is quiet, the record is in Funding, fee pressure is on and there is no
// reserve, so the answer is AbortBeforeLock. With a reserve, every non-idle class, BeforeLock
// included, answers NeedsConsent{Completion}.
Result<BackstopTick> BackstopDriver::tick(const WatchtowerDriver& driver,
                                          const store::SwapRecord& record,
                                          const chain::ChainView& chain, bool fee_pressure,
                                          bool reserve_available) {
  // A watchtower error returns here before the record is classified.
  const WatchtowerTick w = QV_TRY(driver.tick(chain, fee_pressure));
  if (w == WatchtowerTick::RefundFired) return BackstopTick::of(Kind::FiredRefund);
  if (w == WatchtowerTick::RefundPending) {
    return reserve_available ? BackstopTick::bump(BumpTarget::Refund)
                             : BackstopTick::of(Kind::KeepWaiting);
  }
  const Class c = classify(record, chain);
  // Without fee pressure no class asks for action.
  if (c == Class::Idle || !fee_pressure) return BackstopTick::of(Kind::Idle);
  if (reserve_available) return BackstopTick::needs_consent(BumpTarget::Completion);
  switch (c) {
    case Class::BeforeLock:
      return BackstopTick::of(Kind::AbortBeforeLock);
    case Class::Pending:
      return BackstopTick::of(Kind::FallbackToRefund);
    case Class::Contest:
      return BackstopTick::of(Kind::KeepFighting);
    case Class::Idle:
      break;
  }
  // Not reached for the four known classes; Idle already returned above.
  return BackstopTick::of(Kind::Idle);
}

// Takes reserve_available before fee_pressure, the reverse of `tick`'s order. The record is never
// read.
Result<BackstopTick> BackstopDriver::tick_refund_only(const WatchtowerDriver& driver,
                                                      const chain::ChainView& chain,
                                                      bool reserve_available, bool fee_pressure) {
  const WatchtowerTick w = QV_TRY(driver.tick(chain, fee_pressure));
  if (w == WatchtowerTick::RefundFired) return BackstopTick::of(Kind::FiredRefund);
  if (w == WatchtowerTick::RefundPending) {
    return reserve_available ? BackstopTick::bump(BumpTarget::Refund)
                             : BackstopTick::of(Kind::KeepWaiting);
  }
  return BackstopTick::of(Kind::Idle);
}

// Nothing when no refund is stored or its bytes do not decode. Callers then treat every named
// spender of our escrow as foreign.
std::optional<tx::Txid> our_refund_txid(const store::SwapRecord& record) {
  if (!record.refund) return std::nullopt;
  auto t = tx::Transaction::decode(record.refund->signed_tx());
  if (!t) return std::nullopt;
  return t->txid();
}

// Example: our escrow is confirmed-spent, the node names the spender, and no refund is stored, so
// it is taken. If the node cannot name the spender, the answer is false whatever the status.
bool our_escrow_taken(const store::SwapRecord& record, const chain::ChainView& chain,
                      bool mempool_too) {
  if (!record.our_escrow) return false;
  const auto tag = chain.spend_status(*record.our_escrow).tag;
  if (tag != chain::SpendStatus::Tag::Confirmed &&
      !(mempool_too && tag == chain::SpendStatus::Tag::InMempool))
    return false;
  const auto spender = chain.spend_txid(*record.our_escrow);
  const auto refund = our_refund_txid(record);
  return spender && (!refund || *spender != *refund);
}

namespace {
// Both callers reach this only with `their_escrow` and `completion` engaged. It compares the
// signature in the witness that spent their escrow with our stored completion bytes.
bool spent_by_our_completion(const store::SwapRecord& record, const chain::ChainView& chain) {
  const auto sig = chain.spending_witness_sig(*record.their_escrow);
  return sig && std::ranges::equal(*sig, *record.completion);
}
}  // namespace

// Only a 64-byte completion can have revealed anything. SL, or a completion the node once
// accepted, is out at once. Otherwise a spend of their escrow, in the mempool or in a block, must
// carry our completion's signature.
bool secret_out(const store::SwapRecord& record, const chain::ChainView& chain) {
  if (!record.completion || record.completion->size() != 64) return false;
  if (record.role == store::Role::SL || record.completion_accepted) return true;
  if (!record.their_escrow || chain.spend_status(*record.their_escrow).tag == Tag::Unspent)
    return false;
  return spent_by_our_completion(record, chain);
}

// Their escrow unspent or spent in the mempool: owed unless their Setup's input went elsewhere in
// a block. Spent in a block: owed only to our completion or to a spender the node cannot name.
bool our_escrow_owed(const store::SwapRecord& record, const chain::ChainView& chain) {
  if (!record.their_escrow || !secret_out(record, chain)) return false;
  if (chain.spend_status(*record.their_escrow).tag != Tag::Confirmed) {
    // Owed only while their escrow can still confirm: once their Setup's input went to another
    // transaction in a block, our completion has nothing to take, and our escrow stands alone.
    return !setup_return::their_setup_spent_in_block(record, chain);
  }
  // In a block: owed while it is our completion, or a spender the node cannot name.
  if (!chain.spend_txid(*record.their_escrow)) return true;
  return spent_by_our_completion(record, chain);
}

// Only the role picks the wording: SL's way back is its claim, SH's is its completion.
std::string_view owed_text(const store::SwapRecord& record) {
  if (record.role == store::Role::SL)
    return "our escrow is owed to the counterparty (our claim was made from their completion: "
           "the secret is out): no refund of ours goes out until their escrow went to their "
           "refund or can never confirm; our claim is our only way back";
  return "our escrow is owed to the counterparty (the node accepted our completion: the secret "
         "may be out): no refund of ours goes out until their escrow went to their refund or can "
         "never confirm; our completion is our only way back";
}

// The Submitted fields are printed only for Submitted; NoBump prints its name alone.
std::string BumpOutcome::debug() const {
  if (kind == Kind::NoBump) return "NoBump";
  std::ostringstream os;
  os << "Submitted { child_txid: " << tx::txid_hex(child_txid)
     << ", reserve_outpoint: " << reserve_outpoint.to_string()
     << ", deposit_linked: " << (deposit_linked ? "true" : "false")
     << ", change_outpoint: " << change_outpoint.to_string()
     << ", change_amount_sats: " << change_amount_sats << " }";
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const BumpOutcome& o) {
  return os << o.debug();
}

}  // namespace quorvane::wallet::backstop_driver
