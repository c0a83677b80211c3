/*
 * Compares the node's live fee estimate with the fee rates the signed parameters fix. assess
 * derives the baked Setup and settlement rates by integer division over fixed virtual sizes, flags
 * each rate the estimate exceeds, and estimates what a reserve-paid bump would burn. json and
 * log_line render that one result without recomputing anything, and setup_below_floor is a
 * separate check of the node's floor against the Setup fee.
 */
#include "wallet/swap/fee_weather.h"
#include "saturating.h"

#include <limits>

namespace quorvane::wallet::fee_weather {
namespace {


std::string num_or_null(const std::optional<uint64_t>& v) {
  return v ? std::to_string(*v) : std::string("null");
}
const char* flag(bool b) {
  return b ? "true" : "false";
}

}  // namespace

FeeWeather FeeWeather::assess(std::optional<uint64_t> live,
                              const settlement::params::Params& params) {
  FeeWeather w;
  w.estimated_feerate_sat_vb = live;
  // Integer division rounds down: a Setup fee of 1240 sats over 124 vB gives 10 sat/vB, and 1300
  // sats gives 10 as well.
  w.setup_baked_sat_vb = params.setup_fee_sats / kSetupVbytes;
  const uint64_t settlement_fee = params.settlement_fee_sats();
  w.settlement_baked_sat_vb = settlement_fee / kSettlementVbytes;
  if (live) {
    // Strictly above: an estimate equal to the baked rate raises no flag.
    w.over_setup = *live > w.setup_baked_sat_vb;
    w.over_settlement = *live > w.settlement_baked_sat_vb;
    // Only computed when a flag is set; for example, a live rate of 20 with a settlement fee of
    // 1430 gives 20 * 263 - 1430 = 3830 sats.
    if (w.adverse()) w.bump_burn_sats = sat_sub(sat_mul(*live, kBumpPackageVbytes), settlement_fee);
  }
  return w;
}

std::string FeeWeather::json() const {
  std::string out = "{\"estimate_sat_vb\":" + num_or_null(estimated_feerate_sat_vb);
  out += ",\"setup_baked_sat_vb\":" + std::to_string(setup_baked_sat_vb);
  out += ",\"settlement_baked_sat_vb\":" + std::to_string(settlement_baked_sat_vb);
  out += std::string(",\"over_setup\":") + flag(over_setup);
  out += std::string(",\"over_settlement\":") + flag(over_settlement);
  out += std::string(",\"adverse\":") + flag(adverse());
  out += ",\"bump_burn_sats\":" + num_or_null(bump_burn_sats) + "}";
  return out;
}

std::string FeeWeather::log_line() const {
  const std::string s = std::to_string(setup_baked_sat_vb);
  const std::string t = std::to_string(settlement_baked_sat_vb);
  if (!estimated_feerate_sat_vb) {
    return "fee weather: no live estimate — proceeding on baked fees (Setup " + s +
           " / settlement " + t + " sat/vB)";
  }
  const std::string e = std::to_string(*estimated_feerate_sat_vb);
  if (!adverse()) {
    return "fee weather OK: live " + e + " sat/vB ≤ baked (Setup " + s + " / settlement " + t +
           " sat/vB)";
  }
  // adverse() held here, so at least one flag is set and "settlement" is the only case left when
  // over_setup is false.
  const char* which = over_setup && over_settlement ? "Setup + settlement"
                      : over_setup                  ? "Setup"
                                                    : "settlement";
  return "FEE WEATHER WARNING: live " + e + " sat/vB exceeds baked " + which + " (Setup " + s +
         " / settlement " + t +
         " sat/vB) — proceeding; the reserve-CPFP backstop bridges it (a bump could burn ~" +
         std::to_string(bump_burn_sats.value_or(0)) + " sats of your reserve)";
}

std::optional<std::string> setup_below_floor(std::optional<uint64_t> floor_sat_vb,
                                             const settlement::params::Params& params) {
  // Compares total sats rather than rates, so integer rounding of the Setup rate cannot hide a
  // shortfall: a floor of 11 needs 1364 sats, and a Setup of 1300 sats fails it.
  if (!floor_sat_vb || sat_mul(*floor_sat_vb, kSetupVbytes) <= params.setup_fee_sats)
    return std::nullopt;
  return "the node's fee floor of " + std::to_string(*floor_sat_vb) +
         " sat/vB is above what a Setup pays (" + std::to_string(params.setup_fee_sats) +
         " sats for " + std::to_string(kSetupVbytes) + " vB, about " +
         std::to_string(params.setup_fee_sats / kSetupVbytes) +
         " sat/vB, fixed by the signed parameters): its Setup could never relay, so no swap "
         "begins until the node's floor falls";
}

}  // namespace quorvane::wallet::fee_weather
