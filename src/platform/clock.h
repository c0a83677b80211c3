// Clocks and sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace quorvane::platform {

// Seconds since the Unix epoch (wall clock).
uint64_t unix_seconds();
// Milliseconds from a monotonic clock, for deadlines and intervals.
uint64_t monotonic_millis();
void sleep_for(std::chrono::milliseconds d);

// A moment in the UTC calendar, to the minute.
struct UtcMinute {
  int year;
  int month;  // 1..12
  int day;    // 1..31
  int hour;
  int minute;
};
// `unix_secs` in the UTC calendar; nothing when the system calendar cannot hold it.
std::optional<UtcMinute> utc_minute(uint64_t unix_secs);

}  // namespace quorvane::platform
