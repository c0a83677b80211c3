// A small valid swap parameter set for tests that need one by value, with room on every side
// of each invariant; a test changes only the fields it is about.
#pragma once

#include "settlement/params.h"

namespace quorvane::testing {

inline settlement::params::Params small_params() {
  settlement::params::Params p;
  p.tier_d_sats = 100000;
  p.delta_fee_sats = 2000;
  p.anchor_sats = 240;
  p.setup_fee_sats = 500;
  p.cpfp_reserve_sats = 5000;
  p.delta_early = 144;
  p.margin = 144;
  p.delta_buffer = 12;
  p.claim_confirm_allowance = 24;
  p.cofunding_window = 6;
  p.onboarding_delay_hours_lo = 1;
  p.onboarding_delay_hours_hi = 24;
  return p;
}

}  // namespace quorvane::testing
