/*
 * Checks and derives values from the swap parameter set, and encodes it in a fixed 68-byte form.
 * validate() tests the invariants in a fixed order and reports only the first failure, always as
 * Error::deadline through bad(). The derived amounts (settlement fee, funding unit, escrow) repeat
 * the overflow checks, so they give a defined answer even on a set that was never validated.
 * serialize() and deserialize() are exact inverses over the same field order and do no checking of
 * their own.
 */
#include "settlement/params.h"

#include "encoding/bytes.h"

namespace quorvane::settlement::params {

namespace {
// Relay-policy floors.
constexpr uint64_t kTierFloor = 1000;
constexpr uint64_t kP2trDust = 330;
constexpr uint64_t kP2aDust = 240;
// Floors for the two fee parts that must relay on their own: the setup fee itself, and the
// settlement fee left over after the setup fee and two anchors.
constexpr uint64_t kSetupFeeFloor = 200;
constexpr uint64_t kSettlementFeeFloor = 300;
// Largest relative height a BIP-68 sequence can carry.
constexpr uint64_t kMaxCsv = 65535;

// Every parameter rejection in this file uses Error::deadline, so callers can tell a bad parameter
// set apart from ordering or verification failures.
auto bad(const char* text) { return fail(Error::deadline(text)); }
}  // namespace

Status Params::validate() const {
  if (margin == 0) return bad("margin must be > 0 (delta_late must exceed delta_early)");
  if (delta_buffer == 0 || delta_buffer >= delta_early)
    return bad("delta_buffer must be in (0, delta_early)");
  // The bound is floored at 0 rather than wrapping: with margin 10 and cofunding_window 3 the
  // allowance must be 1..6, and with margin <= cofunding_window no allowance passes.
  const uint32_t claim_bound = margin > cofunding_window ? margin - cofunding_window : 0;
  if (claim_confirm_allowance == 0 || claim_confirm_allowance >= claim_bound)
    return bad("claim_confirm_allowance must be in (0, margin - cofunding_window)");
  if (delta_fee_sats == 0) return bad("delta_fee must be > 0");
  if (tier_d_sats < kTierFloor) return bad("tier D must be at least 1000 sats (non-dust)");
  if (delta_fee_sats >= tier_d_sats) return bad("delta_fee must be smaller than tier D");
  // Runs after the tier D checks, so the overflow text only appears for a set whose tier and fee
  // are otherwise acceptable.
  if (auto unit = unit_sats(); !unit) return fail(std::move(unit).error());
  if (cpfp_reserve_sats < kP2trDust) return bad("cpfp reserve below the P2TR dust floor (330 sats)");
  if (cpfp_reserve_sats >= tier_d_sats) return bad("cpfp reserve must be smaller than tier D");
  if (anchor_sats < kP2aDust) return bad("anchor must be at least the P2A dust floor (240 sats)");
  if (setup_fee_sats < kSetupFeeFloor) return bad("setup fee below the standalone-relay floor");
  // Both steps are overflow-checked so a huge anchor cannot wrap into a small total. Example:
  // anchor 240 and setup fee 200 give 680; delta_fee 1000 leaves a settlement fee of 320, which
  // clears the 300 floor.
  uint64_t two_anchors = 0;
  if (__builtin_mul_overflow(anchor_sats, uint64_t{2}, &two_anchors)) return bad("anchor overflow");
  uint64_t components = 0;
  if (__builtin_add_overflow(setup_fee_sats, two_anchors, &components))
    return bad("fee component overflow");
  if (delta_fee_sats < components) return bad("delta_fee cannot cover setup fee + two anchors");
  if (delta_fee_sats - components < kSettlementFeeFloor)
    return bad("derived settlement fee below the standalone-relay floor");
  if (onboarding_delay_hours_lo == 0 || onboarding_delay_hours_lo > onboarding_delay_hours_hi)
    return bad("onboarding delay bounds must satisfy 0 < lo <= hi");
  // delta_late() sums in 64 bits, so two large 32-bit fields cannot wrap below the 65535 limit.
  if (delta_late() > kMaxCsv) return bad("delta_late exceeds the 16-bit BIP68 CSV field");
  if (delta_buffer <= cofunding_window)
    return bad("delta_buffer must exceed cofunding_window (absorb funding skew)");
  return {};
}

// Returns 0 instead of a wrapped value when the anchors or components overflow, or when delta_fee
// does not exceed them; with the figures used above (1000, 200, 240) it returns 320.
uint64_t Params::settlement_fee_sats() const {
  // Saturating throughout: an unvalidated set must not wrap into a huge fee.
  uint64_t two_anchors = 0;
  if (__builtin_mul_overflow(anchor_sats, uint64_t{2}, &two_anchors)) return 0;
  uint64_t components = 0;
  if (__builtin_add_overflow(setup_fee_sats, two_anchors, &components)) return 0;
  return delta_fee_sats > components ? delta_fee_sats - components : 0;
}

Result<uint64_t> Params::unit_sats() const {
  uint64_t unit = 0;
  if (__builtin_add_overflow(tier_d_sats, delta_fee_sats, &unit))
    return bad("tier D + delta_fee overflows the funding unit");
  return unit;
}

// Example: tier D 10000 and delta_fee 1000 give a unit of 11000; anchor 240 plus setup fee 200
// costs 440, leaving an escrow of 10560.
Result<uint64_t> Params::escrow_sats() const {
  const uint64_t unit = QV_TRY(unit_sats());
  uint64_t cost = 0;
  if (__builtin_add_overflow(anchor_sats, setup_fee_sats, &cost) || cost > unit)
    return bad("anchor + setup fee exceed the funding unit");
  return unit - cost;
}

// Five 8-byte amounts (40 bytes) followed by seven 4-byte heights and hours (28 bytes) fill
// exactly the 68 bytes of kSerializedSize; deserialize must read them back in the same order.
std::array<uint8_t, Params::kSerializedSize> Params::serialize() const {
  encoding::Writer w;
  w.u64le(tier_d_sats);
  w.u64le(delta_fee_sats);
  w.u64le(anchor_sats);
  w.u64le(setup_fee_sats);
  w.u64le(cpfp_reserve_sats);
  w.u32le(delta_early);
  w.u32le(margin);
  w.u32le(delta_buffer);
  w.u32le(claim_confirm_allowance);
  w.u32le(cofunding_window);
  w.u32le(onboarding_delay_hours_lo);
  w.u32le(onboarding_delay_hours_hi);
  std::array<uint8_t, kSerializedSize> out{};
  std::copy(w.data().begin(), w.data().end(), out.begin());
  return out;
}

Params Params::deserialize(std::span<const uint8_t, kSerializedSize> bytes) {
  // The span is exactly 68 bytes, so no read below can run short.
  encoding::Reader r(bytes);
  Params p;
  p.tier_d_sats = *r.u64le();
  p.delta_fee_sats = *r.u64le();
  p.anchor_sats = *r.u64le();
  p.setup_fee_sats = *r.u64le();
  p.cpfp_reserve_sats = *r.u64le();
  p.delta_early = *r.u32le();
  p.margin = *r.u32le();
  p.delta_buffer = *r.u32le();
  p.claim_confirm_allowance = *r.u32le();
  p.cofunding_window = *r.u32le();
  p.onboarding_delay_hours_lo = *r.u32le();
  p.onboarding_delay_hours_hi = *r.u32le();
  return p;
}

}  // namespace quorvane::settlement::params
