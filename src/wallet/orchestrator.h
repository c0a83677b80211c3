// Stateless funding decisions over the signed params: the exact amount each escrow must hold,
// the next funding action of one swap, and which side funds first.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>
#include <variant>

#include "chain/chain_view.h"
#include "crypto/validated.h"
#include "error.h"
#include "settlement/params.h"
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
  // (tier_d + delta_fee) - (anchor + setup_fee). Error::Validation "tier overflow" when the
  // first sum overflows, "setup cost exceeds the funding unit" when the second (saturating)
  // exceeds it.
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

}  // namespace quorvane::wallet::orchestrator
