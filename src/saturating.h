// Saturating arithmetic on unsigned 64-bit amounts (satoshis, fee budgets, seconds) and on 32-bit
// heights and key indices: a sum or product that would wrap is pinned at the largest value and a
// difference is floored at 0, so an absurd input can only make a limit check fail, never make a
// small number out of a huge one.
#pragma once

#include <cstdint>
#include <limits>

namespace quorvane {

constexpr uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}

constexpr uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

constexpr uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}

// The 32-bit sum (block heights, key indices), pinned at 0xFFFFFFFF. A name of its own so that
// two 32-bit values never pick it over the 64-bit sum by overload.
constexpr uint32_t sat_add32(uint32_t a, uint32_t b) {
  uint32_t out;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<uint32_t>::max() : out;
}

}  // namespace quorvane
