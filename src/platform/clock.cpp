/*
 * Reads the wall and monotonic clocks and turns lengths into deadlines that stop at the clock's
 * last point instead of overflowing; deadline_after builds a deadline and millis_until measures
 * what remains of it.
 */
#include "platform/clock.h"

#include <ctime>
#include <thread>

namespace quorvane::platform {

uint64_t unix_seconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A wall clock set before 1970 gives a negative count, which is reported as zero rather than
  // wrapping to a huge unsigned value.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

uint64_t monotonic_millis() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

MonotonicTime monotonic_now() {
  return std::chrono::steady_clock::now();
}

MonotonicTime deadline_after(MonotonicTime from, std::chrono::milliseconds d) {
  if (d.count() <= 0) return from;
  // Compared in milliseconds, so a huge `d` is never converted to the clock's finer unit.
  const auto room = std::chrono::floor<std::chrono::milliseconds>(MonotonicTime::max() - from);
  // For example, with 5 ms of room left, any d of 5 ms or more gives max(), so the addition below
  // never overflows.
  if (d >= room) return MonotonicTime::max();
  return from + d;
}

std::chrono::milliseconds millis_until(MonotonicTime deadline, MonotonicTime now) {
  if (now >= deadline) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

void sleep_for(std::chrono::milliseconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

std::optional<UtcMinute> utc_minute(uint64_t unix_secs) {
  const std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return std::nullopt;
  return UtcMinute{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min};
}

}  // namespace quorvane::platform
