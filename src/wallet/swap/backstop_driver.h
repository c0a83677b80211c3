// The backstop: each tick it turns the watchtower's answer, the swap record and two flags (fee
// pressure, a reserve available) into one decision. A bump it decides on is made by the one push
// every command makes (refund_bump::push), whose outcome is a BumpOutcome.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "chain/chain_view.h"
#include "error.h"
#include "tx/outpoint.h"
#include "wallet/storage/keys.h"
#include "wallet/storage/ledger.h"
#include "wallet/storage/store.h"
#include "wallet/swap/watchtower_driver.h"

namespace quorvane::wallet::backstop_driver {

using watchtower_driver::WatchtowerDriver;

enum class BumpTarget : uint8_t {
  Refund = 0,      // the pre-armed refund
  Completion = 1,  // a completion supplied by the caller
};
std::ostream& operator<<(std::ostream& os, BumpTarget t);

struct BackstopTick {
  enum class Kind : uint8_t {
    Idle = 0,              // nothing to do
    FiredRefund = 1,       // the watchtower broadcast the pre-armed refund
    KeepWaiting = 2,       // our refund is pending and no reserve covers a bump
    FallbackToRefund = 3,  // fee pressure on our pending completion, no reserve
    KeepFighting = 4,      // fee pressure while a completion contest is open, no reserve
    AbortBeforeLock = 5,   // fee pressure before our escrow is locked, no reserve
    Bump = 6,              // bump `target` now
    NeedsConsent = 7,      // a bump of `target` is possible but needs the user's consent
  };
  Kind kind = Kind::Idle;
  BumpTarget target = BumpTarget::Refund;  // Bump and NeedsConsent only

  static BackstopTick of(Kind k) { return {k, BumpTarget::Refund}; }
  static BackstopTick bump(BumpTarget t) { return {Kind::Bump, t}; }
  static BackstopTick needs_consent(BumpTarget t) { return {Kind::NeedsConsent, t}; }

  // "Idle", ..., "Bump { target: Refund }", "NeedsConsent { target: Completion }".
  std::string debug() const;
  bool operator==(const BackstopTick& o) const {
    return kind == o.kind &&
           ((kind != Kind::Bump && kind != Kind::NeedsConsent) || target == o.target);
  }
};
std::ostream& operator<<(std::ostream& os, const BackstopTick& t);

class BackstopDriver {
 public:
  // The watchtower's tick (with `fee_pressure` as its look-in-mempool flag) decides first:
  // RefundFired is FiredRefund, RefundPending is Bump{Refund} with a reserve, else KeepWaiting.
  // Otherwise the record's phase is classified (before-lock, pending, contest or idle) and,
  // under fee pressure only, answered: with a reserve NeedsConsent{Completion}; without one
  // AbortBeforeLock, FallbackToRefund or KeepFighting. Chain errors are returned.
  static Result<BackstopTick> tick(const WatchtowerDriver& driver, const store::SwapRecord& record,
                                   const chain::ChainView& chain, bool fee_pressure,
                                   bool reserve_available);
  // For tests and tools: the refund half of `tick` alone.
  static Result<BackstopTick> tick_refund_only(const WatchtowerDriver& driver,
                                               const chain::ChainView& chain,
                                               bool reserve_available, bool fee_pressure);
};

// The txid of the record's pre-armed refund when its bytes decode as one transaction.
std::optional<tx::Txid> our_refund_txid(const store::SwapRecord& record);

// Whether our escrow is spent by another transaction than our pre-armed refund (the
// counterparty's completion took it): in a block, or with `mempool_too` in the mempool as well.
// A spender the node cannot name counts as none.
bool our_escrow_taken(const store::SwapRecord& record, const chain::ChainView& chain,
                      bool mempool_too = false);

// Whether the secret of this swap may be out, so that our completion (or claim) is our only way
// back: the learner holds its claim (made from the holder's completion it saw); the holder's
// completion was accepted by the node at least once (recorded, or the chain shows it spending
// their escrow, in a block or in the mempool). A completion the node refused at every send
// revealed nothing.
bool secret_out(const store::SwapRecord& record, const chain::ChainView& chain);

// Whether our escrow is owed to the counterparty: the secret may be out (secret_out) and our
// completion has taken their escrow or still can (their escrow unspent, or spent by our
// completion in a block or in the mempool). Our refund must then never go out: it would leave us
// both escrows. Not owed once their escrow went to another transaction in a block (their refund),
// which then names it; a spender the node cannot name proves nothing and leaves it owed. Nor while
// their escrow can never confirm: out of the chain, with an input of their Setup spent by another
// transaction in a block (setup_return::their_setup_spent_in_block; a spend in the mempool may
// be replaced and leaves it owed). Read from the chain each time: a reorganisation that brings that
// input back makes our escrow owed again.
bool our_escrow_owed(const store::SwapRecord& record, const chain::ChainView& chain);

// What an owed escrow means for this side, as every command says it: "our escrow is owed to the
// counterparty (...): no refund of ours goes out until their escrow went to their refund or can
// never confirm; ...".
std::string_view owed_text(const store::SwapRecord& record);

// What a push sent: its child, or nothing.
struct BumpOutcome {
  enum class Kind : uint8_t { Submitted = 0, NoBump = 1 };
  Kind kind = Kind::NoBump;
  // Submitted only:
  tx::Txid child_txid{};
  tx::OutPoint reserve_outpoint;  // the first coin the child spends
  bool deposit_linked = false;
  tx::OutPoint change_outpoint;  // (child txid, 0)
  uint64_t change_amount_sats = 0;

  static BumpOutcome no_bump() { return {}; }
  // "NoBump" or "Submitted { child_txid: <hex>, reserve_outpoint: <txid:vout>, deposit_linked:
  // false, change_outpoint: <txid:vout>, change_amount_sats: <n> }".
  std::string debug() const;
  bool operator==(const BumpOutcome&) const = default;
};
std::ostream& operator<<(std::ostream& os, const BumpOutcome& o);

}  // namespace quorvane::wallet::backstop_driver
