// Clocks and sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace quorvane::platform {

// Seconds since the Unix epoch (wall clock).
uint64_t unix_seconds();
// Whole milliseconds from the monotonic clock, for measuring and logging. Deadlines are built
// from `monotonic_now()` instead: a deadline counted from a truncated reading can end up to a
// millisecond before its length.
uint64_t monotonic_millis();

// A point on the monotonic clock at the clock's own resolution.
using MonotonicTime = std::chrono::steady_clock::time_point;
MonotonicTime monotonic_now();
// `from` + `d`, or the clock's last point when the sum would not fit (so no length, however large,
// wraps into a deadline already past); a negative `d` counts as zero.
MonotonicTime deadline_after(MonotonicTime from, std::chrono::milliseconds d);
// What is left until `deadline`, rounded up to whole milliseconds (a wait of that length never
// ends before the deadline); zero once it has come.
std::chrono::milliseconds millis_until(MonotonicTime deadline, MonotonicTime now);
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
