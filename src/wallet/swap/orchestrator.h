// Stateless decisions over the signed params and the chain: the exact amount each escrow must
// hold, the next funding action of one swap, which side funds first, and the next step of an
// escrow that is on its refund path.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>
#include <variant>

#include "chain/chain_view.h"
#include "crypto/validated.h"
#include "error.h"
#include "settlement/params.h"
#include "settlement/refund.h"
#include "tx/outpoint.h"

namespace quorvane::wallet::orchestrator {

using settlement::params::Params;

// Second when our 33-byte compressed session key sorts after the counterparty's.
enum class FundingOrder : uint8_t { First = 0, Second = 1 };
std::ostream& operator<<(std::ostream& os, FundingOrder o);  // "First" / "Second"

inline constexpr std::string_view kDeadlinePassed =
    "Block X funding deadline passed; abandon to refunds";
inline constexpr std::string_view kNotExactAmount =
    "counterparty escrow is not exactly the tier escrow amount; abort";
inline constexpr std::string_view kWindowExceeded = "co-funding window exceeded; abandon to refunds";
inline constexpr std::string_view kWindowUnmeetable =
    "co-funding window can no longer be met; abandon before locking";

struct FundNow {
  bool operator==(const FundNow&) const = default;
};
struct Wait {
  bool operator==(const Wait&) const = default;
};
struct BothFunded {
  uint32_t our_height = 0;
  uint32_t their_height = 0;
  uint32_t later_height = 0;
  bool operator==(const BothFunded&) const = default;
};
struct Abandon {
  std::string_view text;
  bool operator==(const Abandon&) const = default;
};
using FundingAction = std::variant<FundNow, Wait, BothFunded, Abandon>;

class FundingCoordinator {
 public:
  // The params' escrow amount, (tier_d + delta_fee) - (anchor + setup_fee). Error::Validation
  // "tier overflow" when the unit overflows, "setup cost exceeds the funding unit" when the
  // setup's anchor and fee do not fit in it (neither happens on a validated set).
  static Result<uint64_t> expected_escrow_amount(const Params& params);

  // The next action, first matching rule wins: the Block X deadline (tip >= deadline without
  // both authoritative confirmations), the counterparty's exact amount, the co-funding window
  // once locked, the funding delay, then First funds at once and Second funds only after the
  // counterparty's escrow is verified and while the window can still be met.
  static Result<FundingAction> next_funding_action(const Params& params,
                                                   const chain::ChainView& chain, bool second,
                                                   const tx::OutPoint& our_escrow,
                                                   const tx::OutPoint& their_escrow, bool locked,
                                                   bool delay_elapsed, uint32_t deadline);

  // Error::Validation "both parties presented the same session pubkey" for equal keys.
  static Result<FundingOrder> funding_order(const crypto::ValidatedPoint& ours,
                                            const crypto::ValidatedPoint& theirs);
};

// What to do about an escrow on its refund path.
enum class AbortAction : uint8_t {
  CompletionRacing = 0,  // spent in the mempool by something not (known to be) our refund
  RefundNow = 1,         // unspent and matured: broadcast the pre-armed refund
  Wait = 2,              // immature, our refund in the mempool, or a spender the view cannot name
  RefundConfirmed = 3,   // spent in a block by our refund
  CompletionWon = 4,     // spent in a block by something else (or our completion swept theirs)
};
// The variant name: "CompletionRacing", "RefundNow", ...
std::string_view to_string(AbortAction a);
std::ostream& operator<<(std::ostream& os, AbortAction a);

class AbortDriver {
 public:
  // Reads the escrow's spend status and, for a spent escrow, its spender's txid: unspent, Wait
  // below the refund's maturity height and RefundNow from it on; spent in the mempool, Wait when
  // the spender is our refund (both txids known), else CompletionRacing; spent in a block,
  // CompletionWon without our refund txid, Wait when the view names no spender, RefundConfirmed
  // when it is our refund, else CompletionWon. Missing chain answers never fail.
  static AbortAction next_abort_action(const chain::ChainView& chain, const tx::OutPoint& escrow,
                                       const settlement::refund::PreArmedRefund& refund,
                                       const std::optional<tx::Txid>& refund_txid);
};

}  // namespace quorvane::wallet::orchestrator
