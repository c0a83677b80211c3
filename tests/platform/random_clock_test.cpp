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

}  // namespace
}  // namespace quorvane::platform
