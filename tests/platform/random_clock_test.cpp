#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "platform/clock.h"
#include "platform/random.h"

namespace quorvane::platform {
namespace {

TEST(Random, FillsLargeBuffersAndDiffers) {
  // Larger than one getrandom call returns at once, so the short-read loop is exercised.
  std::vector<uint8_t> a(1 << 20), b(1 << 20);
  ASSERT_TRUE(fill_random(a).has_value());
  ASSERT_TRUE(fill_random(b).has_value());
  EXPECT_NE(a, b);
  std::array<uint8_t, 32> zero{}, c{};
  ASSERT_TRUE(fill_random(c).has_value());
  EXPECT_NE(c, zero);
  EXPECT_TRUE(fill_random(std::span<uint8_t>{}).has_value());
}

TEST(Random, TestSourceReplacesAndResets) {
  set_random_source_for_tests([](std::span<uint8_t> out) -> Status {
    for (auto& x : out) x = 0x5a;
    return {};
  });
  std::array<uint8_t, 4> got{};
  ASSERT_TRUE(fill_random(got).has_value());
  EXPECT_EQ(got, (std::array<uint8_t, 4>{0x5a, 0x5a, 0x5a, 0x5a}));

  set_random_source_for_tests(
      [](std::span<uint8_t>) -> Status { return fail(Error::abort("OS random source failed")); });
  auto r = fill_random(got);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "abort to refund: OS random source failed");

  set_random_source_for_tests({});
  std::array<uint8_t, 32> big{}, zero{};
  ASSERT_TRUE(fill_random(big).has_value());
  EXPECT_NE(big, zero);
}

TEST(Clock, WallAndMonotonicClocksAdvance) {
  EXPECT_GT(unix_seconds(), 1'700'000'000u);
  uint64_t t0 = monotonic_millis();
  sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(monotonic_millis() - t0, 5u);
  sleep_for(std::chrono::milliseconds(-1));  // a negative wait returns at once
}

// Deadlines keep the clock's own resolution: nothing is rounded down, and what is left is rounded
// up, so a wait built from them never ends before the deadline.
TEST(Clock, DeadlinesKeepTheClocksResolutionAndSaturate) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  const MonotonicTime t = MonotonicTime(milliseconds(5'000)) + nanoseconds(999'900);
  EXPECT_EQ(deadline_after(t, milliseconds(300)), t + milliseconds(300));
  EXPECT_EQ(deadline_after(t, milliseconds(0)), t);
  EXPECT_EQ(deadline_after(t, milliseconds(-5)), t);
  // A length past the clock's range is the clock's last point, never a wrapped one.
  EXPECT_EQ(deadline_after(t, milliseconds::max()), MonotonicTime::max());
  EXPECT_EQ(deadline_after(MonotonicTime::max() - milliseconds(1), milliseconds(2)),
            MonotonicTime::max());

  const MonotonicTime d = t + milliseconds(300);
  EXPECT_EQ(millis_until(d, t), milliseconds(300));
  EXPECT_EQ(millis_until(d, t + nanoseconds(1)), milliseconds(300));  // 299.999999 ms
  EXPECT_EQ(millis_until(d, d - nanoseconds(1)), milliseconds(1));
  EXPECT_EQ(millis_until(d, d), milliseconds(0));
  EXPECT_EQ(millis_until(d, d + milliseconds(7)), milliseconds(0));
  EXPECT_GT(millis_until(MonotonicTime::max(), monotonic_now()), milliseconds(0));

  const MonotonicTime before = monotonic_now();
  const MonotonicTime end = deadline_after(before, milliseconds(5));
  sleep_for(millis_until(end, monotonic_now()));
  EXPECT_GE(monotonic_now(), end);
}

}  // namespace
}  // namespace quorvane::platform
