#include "platform/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace quorvane::platform {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// A child started by fork+exec whose standard input we hold: it runs until we close that pipe.
// Construction returns only after the exec happened (a close-on-exec pipe tells us), so any
// close-on-exec descriptor is gone from the child by then.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2], sync[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(sync, O_CLOEXEC) != 0) {
      return;
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execvp(args[0], args.data());
      char fail = 1;
      (void)!::write(sync[1], &fail, 1);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(sync[1]);
    char c;
    ssize_t n;
    do {
      n = ::read(sync[0], &c, 1);
    } while (n < 0 && errno == EINTR);
    ::close(sync[0]);
    exec_ok_ = n == 0;
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    finish();
    if (stdout_ >= 0) ::close(stdout_);
  }
  bool started() const { return pid_ > 0 && exec_ok_; }
  bool running() const {
    int status;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  // Reads one line the child printed.
  std::string line() {
    std::string s;
    char c;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') s.push_back(c);
    return s;
  }
  // Closes the child's input and returns its exit code.
  int finish() {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return code_;
  }

 private:
  pid_t pid_ = -1;
  bool exec_ok_ = false;
  int stdin_ = -1;
  int stdout_ = -1;
  int code_ = -1;
};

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
