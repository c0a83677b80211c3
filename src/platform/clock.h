// Clocks and sleeping.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorvane::platform {

// Seconds since the Unix epoch (wall clock).
uint64_t unix_seconds();
// Milliseconds from a monotonic clock, for deadlines and intervals.
uint64_t monotonic_millis();
void sleep_for(std::chrono::milliseconds d);

}  // namespace quorvane::platform
