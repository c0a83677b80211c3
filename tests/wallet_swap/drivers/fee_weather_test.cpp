// Fee weather against the compiled baseline parameters: the exact JSON and log lines.
#include <gtest/gtest.h>

#include "wallet/swap/fee_weather.h"
#include "wallet/storage/manifest.h"

namespace quorvane::wallet_drivers_test {
namespace {

using wallet::fee_weather::FeeWeather;

TEST(FeeWeather, BaselineJsonAndLinesForNoEstimateAndEstimates10And30) {
  // Baseline: Setup 1200 / 124 = 9 sat/vB; settlement 3320 / 143 = 23 sat/vB.
  struct Case {
    std::optional<uint64_t> live;
    const char* json;
    const char* line;
  };
  const Case cases[] = {
      {std::nullopt,
       R"({"estimate_sat_vb":null,"setup_baked_sat_vb":9,"settlement_baked_sat_vb":23,"over_setup":false,"over_settlement":false,"adverse":false,"bump_burn_sats":null})",
       "fee weather: no live estimate — proceeding on baked fees (Setup 9 / settlement 23 sat/vB)"},
      {10,
       R"({"estimate_sat_vb":10,"setup_baked_sat_vb":9,"settlement_baked_sat_vb":23,"over_setup":true,"over_settlement":false,"adverse":true,"bump_burn_sats":0})",
       "FEE WEATHER WARNING: live 10 sat/vB exceeds baked Setup (Setup 9 / settlement 23 sat/vB) "
       "— proceeding; the reserve-CPFP backstop bridges it (a bump could burn ~0 sats of your "
       "reserve)"},
      {30,
       R"({"estimate_sat_vb":30,"setup_baked_sat_vb":9,"settlement_baked_sat_vb":23,"over_setup":true,"over_settlement":true,"adverse":true,"bump_burn_sats":4570})",
       "FEE WEATHER WARNING: live 30 sat/vB exceeds baked Setup + settlement (Setup 9 / "
       "settlement 23 sat/vB) — proceeding; the reserve-CPFP backstop bridges it (a bump could "
       "burn ~4570 sats of your reserve)"},
      {9,
       R"({"estimate_sat_vb":9,"setup_baked_sat_vb":9,"settlement_baked_sat_vb":23,"over_setup":false,"over_settlement":false,"adverse":false,"bump_burn_sats":null})",
       "fee weather OK: live 9 sat/vB ≤ baked (Setup 9 / settlement 23 sat/vB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.live.value_or(0));
    const FeeWeather w = FeeWeather::assess(c.live, wallet::manifest::baseline_params());
    EXPECT_EQ(w.json(), c.json);
    EXPECT_EQ(w.log_line(), c.line);
  }
}

TEST(FeeWeather, OnlySettlementOverAndSaturation) {
  // A Setup rate above the settlement rate: only the settlement flag can be set alone.
  auto p = wallet::manifest::baseline_params();
  p.setup_fee_sats = 124 * 50;                                         // 50 sat/vB
  p.delta_fee_sats = p.setup_fee_sats + 2 * p.anchor_sats + 143 * 20;  // settlement 20 sat/vB
  FeeWeather w = FeeWeather::assess(30, p);
  EXPECT_FALSE(w.over_setup);
  EXPECT_TRUE(w.over_settlement);
  EXPECT_EQ(w.bump_burn_sats, 30u * 263 - 143 * 20);
  EXPECT_EQ(w.log_line(),
            "FEE WEATHER WARNING: live 30 sat/vB exceeds baked settlement (Setup 50 / settlement "
            "20 sat/vB) — proceeding; the reserve-CPFP backstop bridges it (a bump could burn "
            "~5030 sats of your reserve)");

  // A huge estimate saturates the burn product instead of wrapping.
  w = FeeWeather::assess(UINT64_MAX, wallet::manifest::baseline_params());
  EXPECT_EQ(w.bump_burn_sats, UINT64_MAX - 3320);

  // Parameters whose fees cannot cover two anchors floor the settlement fee at zero.
  p = wallet::manifest::baseline_params();
  p.delta_fee_sats = 100;
  p.tier_d_sats = UINT64_MAX;  // the first sum saturates
  w = FeeWeather::assess(1, p);
  EXPECT_EQ(w.settlement_baked_sat_vb, 0u);
  EXPECT_TRUE(w.over_settlement);
  EXPECT_EQ(w.bump_burn_sats, 263u);
}

}  // namespace
}  // namespace quorvane::wallet_drivers_test
