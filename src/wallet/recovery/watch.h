// Standalone watch mode: the wallet process as a watchtower for its own stored swaps, with no
// peer. Each guard fires its swap's pre-armed refund once the escrow matures, pushes a refund
// stuck below the fee floor with a silent CPFP child paid from a reserve coin (at most 200,000
// sats of child fee), sends our own signed completion (or claim) again whenever the best chain
// does not hold it, and stands down once the swap's exit is settled deep
// (recovery_driver::kSettledExitDepth blocks): our refund writes the record Refunded, a completion
// is left alone. Until then a reorganisation that takes the exit out is guarded again. It never
// fights a completion and signs nothing but the CPFP child.
//
// Single-threaded; the caller's loop sleeps between sweeps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chain/chain_view.h"
#include "error.h"
#include "tx/outpoint.h"
#include "wallet/recovery/refund_bump.h"
#include "wallet/storage/store.h"
#include "wallet/swap/runner.h"
#include "wallet/swap/watchtower_driver.h"

namespace quorvane::wallet::engine {
class SwapEngine;
}

namespace quorvane::wallet::watch {

// The largest child fee a silent refund CPFP may pay.
inline constexpr uint64_t kMaxRefundChildFee = refund_bump::kMaxRefundChildFee;

// One guarded swap.
struct WatchGuard {
  watchtower_driver::WatchtowerDriver watchtower;
  std::vector<uint8_t> refund_bytes;  // copy of the stored pre-armed refund
  store::SwapId swap_session_id{};
  tx::OutPoint escrow;                  // our escrow
  std::optional<tx::Txid> refund_txid;  // when the refund bytes are exactly one transaction
  store::SwapPhase phase = store::SwapPhase::Funding;  // when armed, for the front end's listing
  uint64_t escrow_value = 0;  // (tier_d + delta_fee) - (anchor + setup_fee), saturating, floor 0
  uint64_t anchor_value = 0;  // anchor_sats
  // Why the guard would stand down, once said: it stays until the exit is settled deep, and
  // forgets this when the exit leaves the best chain.
  std::optional<std::string> settled;
};

struct ArmedGuards {
  std::vector<WatchGuard> guards;                              // store-listing order
  std::vector<std::pair<store::SwapId, std::string>> skipped;  // (id, reason)
  std::vector<std::filesystem::path> unreadable;               // from SwapStore::list
};

// Options of a sweep, set by the front end.
struct WatchOptions {
  std::optional<uint64_t> feerate_override;  // --feerate, sat/vB
  bool assume_congested = false;             // --assume-congested
  bool reserve_bumps_allowed = true;         // false when the start-up chain reconcile failed
};

// Arms a guard for every stored record that has our escrow and its refund and whose exit is not
// settled deep, Completed ones included, and Refunded ones whose kept exit is not deep yet (a
// Refunded record without a kept exit, from an earlier build, is passed over silently). Records
// without an escrow outpoint, without a refund, or whose watchtower refuses to arm are skipped
// with a reason. Fails only when the store cannot be listed. Given the tip, a record whose kept
// exit lies settled deep (at least recovery_driver::kSettledExitDepth blocks down) is passed over
// silently: its exit is the check of settled exits, which compares one block hash for all.
Result<ArmedGuards> arm_guards(engine::SwapEngine& engine,
                               std::optional<chain::Height> tip = std::nullopt);

// One sweep over `guards` in order; every outcome is a line to `sink` that starts with the swap
// id in hex. A guard whose swap reached its end says so once and stays until that exit is settled
// deep (a Refunded record's kept exit, else the spend of the escrow our completion sweeps or of
// ours); one whose exit left the best chain is guarded again; a guard whose step fails stays and
// is tried again next sweep. Our completion (or claim) is sent again whenever the best chain does
// not hold it and the record holds it: the recovery decision for the swap is carried out each
// sweep (our completion sent again, pushed through the reserve when the node refuses it for its
// fee or when their refund nears). A swap of which nothing can come back is ended as lost (its
// ALARM line, its id added to `lost` when given). A swap whose completion cannot go out while
// the counterparty's took our escrow (RecoveryDriver::completion_blocked) has its id added to
// `blocked` each sweep that finds it so; its record is not ended, and its guard stands down once
// that spend of our escrow is settled deep. Writes the refund terminal of a swap whose
// own refund confirmed (and registers the refunded output), what recovery writes, and the ledger
// changes of a CPFP bump. Answers the number of guards left.
size_t watch_pass(std::vector<WatchGuard>& guards, engine::SwapEngine& engine,
                  const chain::ChainView& chain, const std::filesystem::path& data_dir,
                  const WatchOptions& options, const runner::ProgressSink& sink,
                  std::vector<store::SwapId>* lost = nullptr,
                  std::vector<store::SwapId>* blocked = nullptr);

// Moves a record whose own refund confirmed to Refunded along the phase table (through
// AbortRefund when it is not there yet). Completed and Refunded records, and a missing record,
// are left alone. The first store error is returned.
Status advance_refund_terminal(store::SwapStore& store, const store::SwapId& id);

}  // namespace quorvane::wallet::watch
