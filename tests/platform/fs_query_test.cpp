// Looking at a path without opening it, and the UTC calendar the reports print.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "platform/clock.h"
#include "platform/fs.h"
#include "support/test_env.h"

namespace quorvane::platform {
namespace {

TEST(PathQuery, SizeAndKindFollowLinksAndFailuresNameNothing) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "f";
  std::ofstream(file, std::ios::binary) << "12345";
  const fs::path empty = dir.path() / "e";
  std::ofstream(empty, std::ios::binary).flush();
  const fs::path sub = dir.path() / "d";
  fs::create_directory(sub);
  fs::create_symlink(file, dir.path() / "to-file");
  fs::create_symlink(sub, dir.path() / "to-dir");
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");

  EXPECT_EQ(size_at(file), 5u);
  EXPECT_EQ(size_at(empty), 0u);
  EXPECT_EQ(size_at(dir.path() / "to-file"), 5u);
  EXPECT_EQ(size_at(dir.path() / "missing"), std::unexpected(ENOENT));
  EXPECT_EQ(size_at(dir.path() / "dangling"), std::unexpected(ENOENT));
  EXPECT_EQ(size_at(file / "below"), std::unexpected(ENOTDIR));

  EXPECT_TRUE(regular_file_at(file));
  EXPECT_TRUE(regular_file_at(dir.path() / "to-file"));
  EXPECT_FALSE(regular_file_at(sub));
  EXPECT_FALSE(regular_file_at(dir.path() / "dangling"));
  EXPECT_FALSE(regular_file_at(file / "below"));
  EXPECT_TRUE(directory_at(sub));
  EXPECT_TRUE(directory_at(dir.path() / "to-dir"));
  EXPECT_FALSE(directory_at(file));
  EXPECT_FALSE(directory_at(dir.path() / "missing"));
}

TEST(Clock, UtcMinuteOfKnownMoments) {
  auto at = [](uint64_t secs) {
    const auto t = utc_minute(secs);
    EXPECT_TRUE(t.has_value()) << secs;
    return t ? std::vector<int>{t->year, t->month, t->day, t->hour, t->minute} : std::vector<int>{};
  };
  EXPECT_EQ(at(0), (std::vector<int>{1970, 1, 1, 0, 0}));
  EXPECT_EQ(at(1'772'348'759), (std::vector<int>{2026, 3, 1, 7, 5}));  // seconds are dropped
  EXPECT_EQ(at(951'782'400), (std::vector<int>{2000, 2, 29, 0, 0}));   // a leap day
  EXPECT_FALSE(utc_minute(UINT64_MAX / 2).has_value());  // far beyond any calendar year
}

}  // namespace
}  // namespace quorvane::platform
