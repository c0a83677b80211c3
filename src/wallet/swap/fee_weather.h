// Fee weather: the node's live fee estimate against the fee rates baked into the signed
// parameters, rendered as one log line and one compact JSON object for the front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "settlement/params.h"

namespace quorvane::wallet::fee_weather {

// Virtual sizes (vbytes) that the baked rates and the burn estimate assume.
inline constexpr uint64_t kSetupVbytes = 124;
inline constexpr uint64_t kSettlementVbytes = 143;
inline constexpr uint64_t kBumpPackageVbytes = 263;

struct FeeWeather {
  std::optional<uint64_t> estimated_feerate_sat_vb;  // live estimate, sat/vB
  uint64_t setup_baked_sat_vb = 0;
  uint64_t settlement_baked_sat_vb = 0;
  bool over_setup = false;
  bool over_settlement = false;
  std::optional<uint64_t> bump_burn_sats;

  // Fills the assessment from the signed parameters, every sum saturating and every difference
  // stopping at 0: Setup rate = setup_fee / 124; settlement fee = (tier_d + delta_fee) -
  // (setup_fee + anchor) - tier_d - anchor, its rate = fee / 143; a flag is set when the live
  // estimate is above that rate; the bump burn = live * 263 - settlement fee, present only with
  // an estimate and at least one flag.
  static FeeWeather assess(std::optional<uint64_t> live, const settlement::params::Params& params);

  bool adverse() const { return over_setup || over_settlement; }

  // One line of compact JSON, keys in fixed order, absent values as null.
  std::string json() const;
  // The one human line: no estimate, OK, or the warning naming what the estimate exceeds.
  std::string log_line() const;

  bool operator==(const FeeWeather&) const = default;
};

// Why no swap may begin now: the node's floor (sat/vB) is above what a Setup pays for its size,
// a fee the signed parameters fix, so the Setup could never relay and the partner would wait for
// it until its funding deadline. Nothing when the floor is not known or the Setup meets it.
std::optional<std::string> setup_below_floor(std::optional<uint64_t> floor_sat_vb,
                                             const settlement::params::Params& params);

}  // namespace quorvane::wallet::fee_weather
