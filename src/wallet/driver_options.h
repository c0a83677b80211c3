// Options the front end hands to the swap drivers' steps (swap step, backstop, recovery tick,
// babysit steps).
#pragma once

#include <cstdint>
#include <optional>

namespace quorvane::wallet::runner {

struct DriverOptions {
  // Fee rate for refunds and CPFP bumps in sat/vB; nothing means the node's estimate.
  std::optional<uint64_t> feerate_override;
  // Decide and report, but never broadcast.
  bool dry_run = false;
  // Treat a relayed refund as below the fee floor when the node gives no estimate.
  bool assume_congested = false;
};

}  // namespace quorvane::wallet::runner
