// The swap parameter set: the economic and timing constants of every swap. Comes only from a
// signed manifest or the compiled-in version-0 set; validate() is the one place its invariants
// are tested.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "error.h"

namespace quorvane::settlement::params {

struct Params {
  uint64_t tier_d_sats = 0;
  uint64_t delta_fee_sats = 0;
  uint64_t anchor_sats = 0;
  uint64_t setup_fee_sats = 0;
  uint64_t cpfp_reserve_sats = 0;
  uint32_t delta_early = 0;
  uint32_t margin = 0;
  uint32_t delta_buffer = 0;
  uint32_t claim_confirm_allowance = 0;
  uint32_t cofunding_window = 0;
  uint32_t onboarding_delay_hours_lo = 0;
  uint32_t onboarding_delay_hours_hi = 0;

  static constexpr size_t kSerializedSize = 68;

  // Checks the invariants in their fixed order; the first failure is Error::Deadline.
  Status validate() const;

  // delta_early + margin.
  uint64_t delta_late() const { return uint64_t{delta_early} + margin; }
  // delta_fee - setup_fee - 2 * anchor, saturating at 0.
  uint64_t settlement_fee_sats() const;

  // The value of one funding unit (a pre-encumbrance coin): tier_d + delta_fee. Error::Deadline
  // "tier D + delta_fee overflows the funding unit" when the sum does not fit; validate()
  // refuses such a set, so on a validated set this never fails.
  Result<uint64_t> unit_sats() const;
  // The value of one escrow: the unit less what the setup spends beside it (anchor + setup_fee).
  // The unit's error, or Error::Deadline "anchor + setup fee exceed the funding unit"; never
  // fails on a validated set (delta_fee already covers the setup fee and two anchors there).
  Result<uint64_t> escrow_sats() const;

  // 68 bytes, little-endian, in field order.
  std::array<uint8_t, kSerializedSize> serialize() const;
  // Decodes exactly 68 bytes (does not validate).
  static Params deserialize(std::span<const uint8_t, kSerializedSize> bytes);

  bool operator==(const Params&) const = default;
};

}  // namespace quorvane::settlement::params
