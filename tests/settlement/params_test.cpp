// The swap parameter set: invariant order, every floor and its neighbour, and the serial form.
#include "settlement/params.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "encoding/hex.h"
#include "support/test_params.h"

namespace quorvane::settlement::params {
namespace {

// Extremes for the 64-bit amount fields and the 32-bit block-count fields, used to probe overflow
// and saturation.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// Expected texts for validate()'s refusals; each row compares its text as Error::deadline(text),
// so any change in wording there must be made here too.
const char* const kMargin = "margin must be > 0 (delta_late must exceed delta_early)";
const char* const kBuffer = "delta_buffer must be in (0, delta_early)";
const char* const kClaim = "claim_confirm_allowance must be in (0, margin - cofunding_window)";
const char* const kFeeZero = "delta_fee must be > 0";
const char* const kTier = "tier D must be at least 1000 sats (non-dust)";
const char* const kFeeTier = "delta_fee must be smaller than tier D";
const char* const kCpfpDust = "cpfp reserve below the P2TR dust floor (330 sats)";
const char* const kCpfpTier = "cpfp reserve must be smaller than tier D";
const char* const kAnchor = "anchor must be at least the P2A dust floor (240 sats)";
const char* const kSetup = "setup fee below the standalone-relay floor";
const char* const kUnitOverflow = "tier D + delta_fee overflows the funding unit";
const char* const kAnchorOverflow = "anchor overflow";
const char* const kComponentOverflow = "fee component overflow";
const char* const kCover = "delta_fee cannot cover setup fee + two anchors";
const char* const kSettle = "derived settlement fee below the standalone-relay floor";
const char* const kDelay = "onboarding delay bounds must satisfy 0 < lo <= hi";
const char* const kCsv = "delta_late exceeds the 16-bit BIP68 CSV field";
const char* const kSkew = "delta_buffer must exceed cofunding_window (absorb funding skew)";

// A valid set with room on every side; each case changes only what it names.
Params base() { return testing::small_params(); }

// One table row: a name for failure output, and a change applied to a fresh base() set.
struct Case {
  const char* name;
  std::function<void(Params&)> change;
  const char* error;  // nullptr: accepted
};

// From the rows, base() has delta_early 144, margin 144, cofunding_window 6, tier 100000,
// delta_fee 2000, anchor 240, setup 500 and onboarding hi 24. Boundary pairs sit one step apart,
// e.g. buffer 143 passes and 144 fails. Rows that break several rules pin which rule is reported
// first: margin 0 with tier 5 yields the margin error.
TEST(Params, ValidateTable) {
  // Overflow rows worked through: anchor 2^63 doubles to 2^64 and fails. Anchor 2^63 - 1 doubles
  // to 2^64 - 2, and the 500 setup tips it over. Anchor 2^63 - 251 gives 2^64 - 502 + 500 = 2^64 -
  // 2, which fits, so the 2000 delta_fee fails the cover rule instead. With window 200 above
  // margin 144, margin - window stops at 0, leaving no room for any allowance. delta_late is
  // summed in 64 bits, so 2 * (2^32 - 1) exceeds 65535 rather than wrapping.
  const Case cases[] = {
      {"base", [](Params&) {}, nullptr},
      {"first failure wins", [](Params& p) { p.margin = 0; p.tier_d_sats = 5; }, kMargin},
      {"everything zero", [](Params& p) { p = Params{}; }, kMargin},
      {"margin 1 is enough for check 1", [](Params& p) { p.margin = 1; p.claim_confirm_allowance = 0; }, kClaim},
      {"buffer 0", [](Params& p) { p.delta_buffer = 0; }, kBuffer},
      {"buffer = delta_early", [](Params& p) { p.delta_buffer = 144; }, kBuffer},
      {"buffer = delta_early - 1", [](Params& p) { p.delta_buffer = 143; }, nullptr},
      {"allowance 0", [](Params& p) { p.claim_confirm_allowance = 0; }, kClaim},
      {"allowance at saturated bound 0",
       [](Params& p) { p.claim_confirm_allowance = 1; p.margin = 10; p.cofunding_window = 10; }, kClaim},
      {"window above margin does not wrap",
       [](Params& p) { p.cofunding_window = 200; p.claim_confirm_allowance = 1; }, kClaim},
      {"allowance = margin - window", [](Params& p) { p.claim_confirm_allowance = 138; }, kClaim},
      {"allowance = margin - window - 1", [](Params& p) { p.claim_confirm_allowance = 137; }, nullptr},
      {"delta_fee 0", [](Params& p) { p.delta_fee_sats = 0; }, kFeeZero},
      {"tier 999", [](Params& p) { p.tier_d_sats = 999; }, kTier},
      {"tier 0", [](Params& p) { p.tier_d_sats = 0; }, kTier},
      {"smallest set that meets every floor",
       [](Params& p) {
         // Every fee floor at once: 980 < 1000 keeps delta_fee below the tier, and the settlement
         // fee is 980 - 200 - 2 * 240 = 300, exactly the floor that the 1279/1280 rows put between
         // 299 and 300.
         p.tier_d_sats = 1000;
         p.delta_fee_sats = 980;
         p.anchor_sats = 240;
         p.setup_fee_sats = 200;
         p.cpfp_reserve_sats = 330;
       },
       nullptr},
      {"delta_fee = tier", [](Params& p) { p.delta_fee_sats = 100000; }, kFeeTier},
      {"delta_fee = tier - 1", [](Params& p) { p.delta_fee_sats = 99999; }, nullptr},
      {"unit overflows by one",
       [](Params& p) { p.tier_d_sats = (uint64_t{1} << 63) + 1; p.delta_fee_sats = uint64_t{1} << 63; },
       kUnitOverflow},
      {"unit fills 64 bits exactly",
       [](Params& p) { p.tier_d_sats = uint64_t{1} << 63; p.delta_fee_sats = (uint64_t{1} << 63) - 1; },
       nullptr},
      {"cpfp 329", [](Params& p) { p.cpfp_reserve_sats = 329; }, kCpfpDust},
      {"cpfp 330", [](Params& p) { p.cpfp_reserve_sats = 330; }, nullptr},
      {"cpfp = tier", [](Params& p) { p.cpfp_reserve_sats = 100000; }, kCpfpTier},
      {"cpfp = tier - 1", [](Params& p) { p.cpfp_reserve_sats = 99999; }, nullptr},
      {"anchor 239", [](Params& p) { p.anchor_sats = 239; }, kAnchor},
      {"setup 199", [](Params& p) { p.setup_fee_sats = 199; }, kSetup},
      {"setup 200", [](Params& p) { p.setup_fee_sats = 200; }, nullptr},
      {"anchor 2^63 overflows doubling", [](Params& p) { p.anchor_sats = uint64_t{1} << 63; }, kAnchorOverflow},
      {"anchor max", [](Params& p) { p.anchor_sats = kU64Max; }, kAnchorOverflow},
      {"setup + two anchors overflows",
       [](Params& p) { p.anchor_sats = (uint64_t{1} << 63) - 1; }, kComponentOverflow},
      {"setup max", [](Params& p) { p.setup_fee_sats = kU64Max; }, kComponentOverflow},
      {"components just fit",
       [](Params& p) { p.anchor_sats = (uint64_t{1} << 63) - 251; }, kCover},
      {"delta_fee = components - 1", [](Params& p) { p.delta_fee_sats = 979; }, kCover},
      {"delta_fee = components", [](Params& p) { p.delta_fee_sats = 980; }, kSettle},
      {"settlement fee 299", [](Params& p) { p.delta_fee_sats = 1279; }, kSettle},
      {"settlement fee 300", [](Params& p) { p.delta_fee_sats = 1280; }, nullptr},
      {"lo 0 hi 0", [](Params& p) { p.onboarding_delay_hours_lo = 0; p.onboarding_delay_hours_hi = 0; }, kDelay},
      {"lo 0", [](Params& p) { p.onboarding_delay_hours_lo = 0; }, kDelay},
      {"lo > hi", [](Params& p) { p.onboarding_delay_hours_lo = 25; }, kDelay},
      {"lo = hi", [](Params& p) { p.onboarding_delay_hours_lo = 24; }, nullptr},
      {"delta_late 65535", [](Params& p) { p.delta_early = 65000; p.margin = 535; }, nullptr},
      {"delta_late 65536", [](Params& p) { p.delta_early = 65000; p.margin = 536; }, kCsv},
      {"delta_late does not wrap 32 bits",
       [](Params& p) { p.delta_early = kU32Max; p.margin = kU32Max; }, kCsv},
      {"buffer = window", [](Params& p) { p.delta_buffer = 6; }, kSkew},
      {"buffer = window + 1", [](Params& p) { p.delta_buffer = 7; }, nullptr},
      {"buffer below window", [](Params& p) { p.delta_buffer = 3; }, kSkew},
  };
  // Rows run independently: each starts from a fresh base(), so one row's change never reaches the
  // next.
  for (const auto& c : cases) {
    Params p = base();
    c.change(p);
    const Status s = p.validate();
    if (c.error == nullptr) {
      // gtest evaluates the streamed s.error() only when the expectation fails, that is, only when
      // s does hold an error.
      EXPECT_TRUE(s.has_value()) << c.name << ": " << s.error();
    } else {
      // ASSERT leaves the test at the first row that wrongly passes, before error() could be read
      // from a success.
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error(), Error::deadline(c.error)) << c.name;
    }
  }
}

TEST(Params, FailureDisplaysAsDeadline) {
  Params p = base();
  p.margin = 0;
  EXPECT_EQ(p.validate().error().display(),
            "timelock/deadline invariant violated: margin must be > 0 (delta_late must exceed "
            "delta_early)");
}

// With base(): delta_late = 144 + 144 = 288, and the settlement fee is delta_fee - setup - 2 *
// anchor = 2000 - 500 - 480 = 1020.
TEST(Params, DerivedQuantities) {
  Params p = base();
  EXPECT_EQ(p.delta_late(), 288u);
  EXPECT_EQ(p.settlement_fee_sats(), 2000u - 500u - 480u);
  p.delta_early = kU32Max;
  p.margin = kU32Max;
  // Both 32-bit fields at their maximum: the sum is taken in 64 bits, giving 2^33 - 2 and not a
  // wrapped 32-bit value.
  EXPECT_EQ(p.delta_late(), uint64_t{kU32Max} * 2);
  // Unvalidated sets saturate instead of wrapping into a huge fee.
  p.delta_fee_sats = 100;
  // 100 is below setup plus two anchors (980), so the fee is 0.
  EXPECT_EQ(p.settlement_fee_sats(), 0u);
  p.delta_fee_sats = kU64Max;
  p.anchor_sats = kU64Max;
  // Doubling the maximum anchor overflows, which also yields 0 even though delta_fee is maximal.
  EXPECT_EQ(p.settlement_fee_sats(), 0u);
  p.anchor_sats = (uint64_t{1} << 63) - 1;
  p.setup_fee_sats = 2;
  // 2 * (2^63 - 1) + 2 = 2^64 overflows by exactly one, so the fee is 0 while delta_fee is still
  // 2^64 - 1.
  EXPECT_EQ(p.settlement_fee_sats(), 0u);
}

// The unit and escrow amounts: exact on a validated set, refused (never wrapped or saturated)
// on a set validate() refuses.
TEST(Params, UnitAndEscrowAmounts) {
  Params p = base();
  // unit = tier + delta_fee = 100000 + 2000. The escrow takes anchor 240 and setup 500 off the
  // unit, leaving 101260.
  EXPECT_EQ(p.unit_sats(), 102000u);
  EXPECT_EQ(p.escrow_sats(), 102000u - 240u - 500u);
  // The largest unit validate() accepts.
  p.tier_d_sats = uint64_t{1} << 63;
  p.delta_fee_sats = (uint64_t{1} << 63) - 1;
  ASSERT_TRUE(p.validate());
  // 2^63 + (2^63 - 1) = 2^64 - 1, so the unit spans the full 64-bit range and the escrow sits 740
  // below it.
  EXPECT_EQ(p.unit_sats(), kU64Max);
  EXPECT_EQ(p.escrow_sats(), kU64Max - 740u);

  const Error unit_overflow = Error::deadline(kUnitOverflow);
  const Error no_escrow = Error::deadline("anchor + setup fee exceed the funding unit");
  // A tier of 2^64 - 1 plus delta_fee 1 would wrap to 0 if added unchecked; all three calls report
  // the same overflow instead.
  p.tier_d_sats = kU64Max;
  p.delta_fee_sats = 1;
  EXPECT_EQ(p.unit_sats().error(), unit_overflow);
  EXPECT_EQ(p.escrow_sats().error(), unit_overflow);
  EXPECT_EQ(p.validate().error(), unit_overflow);
  p = base();
  p.setup_fee_sats = 102000 - 240;  // the setup takes the whole unit: an empty escrow is fine
  EXPECT_EQ(p.escrow_sats(), 0u);
  // One sat more and anchor + setup exceed the unit by one, so the escrow is refused rather than
  // wrapping.
  p.setup_fee_sats += 1;
  EXPECT_EQ(p.escrow_sats().error(), no_escrow);
  // Even a setup so large that anchor + setup itself overflows gives the same refusal, not an
  // overflow message.
  p.setup_fee_sats = kU64Max;
  EXPECT_EQ(p.escrow_sats().error(), no_escrow);
}

// Fields are packed in the order assigned here, five 64-bit amounts then seven 32-bit counts, each
// little-endian with no padding: 5 * 8 + 7 * 4 = 68 bytes. Every field's bytes are distinct, so a
// swapped or misordered field shows in the hex.
TEST(Params, SerialLayout) {
  Params p;
  p.tier_d_sats = 0x0102030405060708;
  p.delta_fee_sats = 0x1112131415161718;
  p.anchor_sats = 0x2122232425262728;
  p.setup_fee_sats = 0x3132333435363738;
  p.cpfp_reserve_sats = 0x4142434445464748;
  p.delta_early = 0x51525354;
  p.margin = 0x61626364;
  p.delta_buffer = 0x71727374;
  p.claim_confirm_allowance = 0x81828384;
  p.cofunding_window = 0x91929394;
  p.onboarding_delay_hours_lo = 0xa1a2a3a4;
  p.onboarding_delay_hours_hi = 0xb1b2b3b4;
  const auto bytes = p.serialize();
  static_assert(sizeof(bytes) == 68);
  EXPECT_EQ(encoding::to_hex(bytes),
            "0807060504030201"
            "1817161514131211"
            "2827262524232221"
            "3837363534333231"
            "4847464544434241"
            "54535251"
            "64636261"
            "74737271"
            "84838281"
            "94939291"
            "a4a3a2a1"
            "b4b3b2b1");
  // Decoding restores every field, including values that validate() would refuse.
  EXPECT_EQ(Params::deserialize(bytes), p);
  EXPECT_EQ(Params::deserialize(base().serialize()), base());
  // Any 68 bytes decode (validation is the reader's next step) and encode back unchanged.
  std::array<uint8_t, 68> raw;
  // 0xff - 3 * i stays non-negative up to i = 67 (it ends at 54) and gives each byte a distinct
  // value, so any reordering or dropped byte would change the re-encoding.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(0xff - 3 * i);
  EXPECT_EQ(Params::deserialize(raw).serialize(), raw);
}

}  // namespace
}  // namespace quorvane::settlement::params
