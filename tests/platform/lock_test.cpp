#include "platform/lock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/self_child.h"
#include "support/test_env.h"

namespace quorvane::platform {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// A child whose standard input we hold: it runs until we close that pipe. Construction returns
// only after the exec happened, so any close-on-exec descriptor is gone from the child by then.
using Child = testing::ChildProcess;

// Exit code of util-linux `flock -n <path> true`: 0 when it got the lock, 1 when it is held.
int flock_probe(const fs::path& path) {
  Child c({"flock", "-n", path.string(), "true"});
  if (!c.started()) return -1;
  return c.finish();
}

TEST(FileLock, SecondAcquireInTheSameProcessIsRefused) {
  TempDir dir;
  auto path = dir / ".ledger.lock";
  EXPECT_FALSE(lock_is_held(path));
  EXPECT_FALSE(fs::exists(path));  // the probe creates nothing
  {
    auto first = FileLock::acquire(path);
    ASSERT_TRUE(first.has_value()) << first.error().detail;
    EXPECT_EQ(first->path(), path);
    auto second = FileLock::acquire(path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().failure, FileLock::Failure::Held);
    EXPECT_TRUE(lock_is_held(path));

    // Moving the lock keeps it held; the moved-from value releases nothing when dropped.
    std::optional<FileLock> moved;
    moved.emplace(std::move(*first));
    first = std::unexpected(FileLock::AcquireError{FileLock::Failure::Io, ""});
    EXPECT_TRUE(lock_is_held(path));
    FileLock assigned = std::move(*moved);
    moved.reset();
    EXPECT_TRUE(lock_is_held(path));
  }
  EXPECT_FALSE(lock_is_held(path));
  EXPECT_TRUE(fs::exists(path));  // the lock file stays
  EXPECT_TRUE(FileLock::acquire(path).has_value());
}

TEST(FileLock, AnotherProcessIsRefusedBothWays) {
  TempDir dir;
  auto path = dir / ".store.lock";
  if (flock_probe(path) != 0) GTEST_SKIP() << "util-linux flock not available";
  {
    auto held = FileLock::acquire(path);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(flock_probe(path), 1);
  }
  EXPECT_EQ(flock_probe(path), 0);

  // The other process holds it: we are refused until it exits.
  Child holder({"flock", "-n", path.string(), "sh", "-c", "echo locked; cat >/dev/null"});
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(holder.line(), "locked");
  auto refused = FileLock::acquire(path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().failure, FileLock::Failure::Held);
  EXPECT_TRUE(lock_is_held(path));
  EXPECT_EQ(holder.finish(), 0);
  EXPECT_TRUE(FileLock::acquire(path).has_value());
}

TEST(FileLock, ChildProcessesDoNotInheritIt) {
  TempDir dir;
  auto path = dir / ".manifest.lock";
  std::optional<FileLock> lock;
  {
    auto got = FileLock::acquire(path);
    ASSERT_TRUE(got.has_value());
    lock.emplace(std::move(*got));
  }
  Child child({"cat"});
  ASSERT_TRUE(child.started());
  lock.reset();
  ASSERT_TRUE(child.running());
  EXPECT_FALSE(lock_is_held(path));
  auto again = FileLock::acquire(path);
  EXPECT_TRUE(again.has_value());
  EXPECT_TRUE(child.running());
  EXPECT_EQ(child.finish(), 0);
}

TEST(FileLock, AcquireExistingNeverCreates) {
  TempDir dir;
  auto path = dir / ".hygiene.lock";
  auto absent = FileLock::acquire_existing(path);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().failure, FileLock::Failure::Absent);
  EXPECT_FALSE(fs::exists(path));

  auto owner = FileLock::acquire(path);
  ASSERT_TRUE(owner.has_value());
  auto held = FileLock::acquire_existing(path);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().failure, FileLock::Failure::Held);
  owner = std::unexpected(FileLock::AcquireError{FileLock::Failure::Io, ""});  // drop it
  EXPECT_TRUE(FileLock::acquire_existing(path).has_value());

  auto io = FileLock::acquire(dir / "missing" / ".lock");
  ASSERT_FALSE(io.has_value());
  EXPECT_EQ(io.error().failure, FileLock::Failure::Io);
  EXPECT_EQ(io.error().detail, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quorvane::platform
