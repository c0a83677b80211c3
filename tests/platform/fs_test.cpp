/*
 * Checks the platform file layer against the real filesystem. Durable writes go through a
 * temporary next to the target, by default the target's name plus ".tmp", and then a rename.
 * Exclusive creation never replaces anything at the name, and reads tell absent files from
 * unreadable ones. Each failure is checked twice: as the failing step and errno from the `_steps`
 * and outcome forms, and as the formatted "(os error N)" text. A forked child under a file-size
 * limit is used to make writes fail, and a killed forked writer is used to show the rename is all
 * or nothing.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>

#include "support/test_env.h"

namespace quorvane::platform {
namespace {

using testing::TempDir;

std::vector<uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

std::string contents(const fs::path& p) {
  return testing::read_text(p);
}

void put(const fs::path& p, std::string_view s) {
  std::ofstream(p, std::ios::binary) << s;
}

// What a requested mode becomes under the process umask.
unsigned masked(unsigned mode) {
  // The umask can only be read by setting it, so it is set to 0 and then restored at once. For
  // example, with umask 022 a request for 0640 becomes 0640 & ~022 = 0640, and 0666 becomes 0644.
  mode_t m = ::umask(0);
  ::umask(m);
  return mode & ~static_cast<unsigned>(m) & 0777u;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // A failed stat leaves `st` zeroed, so the mode reads as 0 and the test's comparison also fails.
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Runs `body` in a forked child whose files may grow to at most `limit` bytes (root ignores
// file modes, so a size limit is how we make a write fail). Returns the child's exit code.
template <class F>
int with_file_size_limit(rlim_t limit, F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);  // get EFBIG instead of being killed
    rlimit rl{limit, limit};
    // Exit code 100 marks a limit that could not be set. It stays apart from the small codes the
    // bodies return.
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal reports 200, which no body returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(WriteDurable, ReplacesTheTargetAndLeavesNoTemporary) {
  TempDir dir;
  auto target = dir / "ledger.bin";
  ASSERT_TRUE(write_durable(target, bytes_of("first")).has_value());
  EXPECT_EQ(contents(target), "first");
  // A new file gets 0600 before the umask unless the caller asks for another mode.
  EXPECT_EQ(mode_of(target), masked(0600));
  ASSERT_TRUE(write_durable(target, bytes_of("second, longer")).has_value());
  EXPECT_EQ(contents(target), "second, longer");
  ASSERT_TRUE(write_durable(target, {}).has_value());
  EXPECT_EQ(contents(target), "");
  EXPECT_FALSE(fs::exists(dir / "ledger.bin.tmp"));

  // A caller-chosen temporary name and mode.
  auto rec = dir / "a.swap";
  ASSERT_TRUE(write_durable(rec, bytes_of("rec"), dir / "a.swap.tmp", 0640).has_value());
  EXPECT_EQ(contents(rec), "rec");
  EXPECT_EQ(mode_of(rec), masked(0640));
  EXPECT_EQ(*list_files(dir.path()), (std::vector<std::string>{"a.swap", "ledger.bin"}));
}

TEST(WriteDurable, PlantedDirectoryAtTheTemporaryFailsAndKeepsTheTarget) {
  TempDir dir;
  auto target = dir / "ledger.bin";
  // The literal converts to a string_view that ends at its first NUL, so the file holds "old".
  // `before` records whatever actually landed.
  put(target, "old\0bytes");
  const std::string before = contents(target);
  ASSERT_TRUE(fs::create_directory(dir / "ledger.bin.tmp"));

  // The `_steps` form reports the failing step and the raw errno. `write_durable` turns the same
  // failure into an Abort error whose message carries both.
  auto steps = write_durable_steps(target, bytes_of("new"));
  ASSERT_FALSE(steps.has_value());
  EXPECT_EQ(steps.error().step, FileStep::Create);
  EXPECT_EQ(steps.error().err, EISDIR);

  auto r = write_durable(target, bytes_of("new"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Abort);
  EXPECT_NE(r.error().message().find("create failed"), std::string::npos) << r.error();
  EXPECT_NE(r.error().message().find("(os error 21)"), std::string::npos) << r.error();
  EXPECT_EQ(contents(target), before);
  EXPECT_TRUE(fs::is_directory(dir / "ledger.bin.tmp"));  // not ours to remove
}

TEST(WriteDurable, WriteAndRenameFailuresRemoveTheTemporary) {
  TempDir dir;
  auto target = dir / "big.bin";
  put(target, "old");
  // The limit is 4096 bytes and the write is 64 KiB, so the write step hits EFBIG. GoogleTest
  // assertions in a forked child do not reach the parent, so each check returns its own code from
  // 1 to 4 instead.
  int rc = with_file_size_limit(4096, [&] {
    std::vector<uint8_t> big(64 * 1024, 0xab);
    auto r = write_durable_steps(target, big);
    if (r.has_value()) return 1;
    if (r.error().step != FileStep::Write || r.error().err != EFBIG) return 2;
    if (contents(target) != "old") return 3;
    if (fs::exists(dir / "big.bin.tmp")) return 4;
    return 0;
  });
  EXPECT_EQ(rc, 0);

  // A non-empty directory at the target: the rename fails after a complete temporary exists.
  auto blocked = dir / "blocked";
  ASSERT_TRUE(fs::create_directory(blocked));
  put(blocked / "inside", "x");
  // A file cannot be renamed over a non-empty directory, so this fails only after the temporary
  // was fully written.
  auto r = write_durable_steps(blocked, bytes_of("data"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().step, FileStep::Rename);
  EXPECT_FALSE(fs::exists(dir / "blocked.tmp"));
  EXPECT_EQ(contents(blocked / "inside"), "x");
}

TEST(WriteDurable, KilledWriterLeavesOldOrNewNeverAMixture) {
  TempDir dir;
  auto target = dir / "state.bin";
  // 256 KiB makes each write last long enough for a kill to land partway through it.
  const size_t kSize = 256 * 1024;
  // The delay before the kill grows by 700 microseconds each round, from 300 in round 0 to 300 +
  // 11 * 700 = 8000 in round 11, so kills fall at varied points.
  for (int round = 0; round < 12; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // Alternate two whole-file contents as fast as possible until killed.
      std::vector<uint8_t> a(kSize, 'a'), b(kSize, 'b');
      for (int i = 0;; ++i) {
        if (!write_durable(target, (i % 2) ? b : a).has_value()) ::_exit(1);
      }
    }
    // Let it get through at least one write, then kill it at an arbitrary point.
    while (!fs::exists(target)) ::usleep(200);
    ::usleep(static_cast<useconds_t>(300 + round * 700));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped on its own";

    auto read = read_file(target);
    ASSERT_EQ(read.outcome, ReadOutcome::Ok);
    ASSERT_EQ(read.bytes.size(), kSize) << "round " << round;
    const uint8_t first = read.bytes[0];
    ASSERT_TRUE(first == 'a' || first == 'b');
    // Every byte equals the first one, so the file is wholly the old or wholly the new contents.
    ASSERT_EQ(std::count(read.bytes.begin(), read.bytes.end(), first), static_cast<long>(kSize));
    // A leftover temporary from the killed writer is overwritten by the next write.
    ASSERT_TRUE(write_durable(target, std::vector<uint8_t>(kSize, 'a')).has_value());
    EXPECT_FALSE(fs::exists(dir / "state.bin.tmp"));
  }
}

TEST(CreateExclusive, CreatesOnceAndNeverOverwrites) {
  TempDir dir;
  auto ks = dir / "keystore.bin";
  auto first = create_exclusive(ks, bytes_of("seed"));
  EXPECT_EQ(first.outcome, CreateOutcome::Created) << first.detail;
  EXPECT_EQ(contents(ks), "seed");
  EXPECT_EQ(mode_of(ks), masked(0600));

  auto again = create_exclusive(ks, bytes_of("other"));
  EXPECT_EQ(again.outcome, CreateOutcome::AlreadyExists);
  EXPECT_EQ(contents(ks), "seed");

  // Anything at the name counts as existing, including a dangling symlink (never followed).
  ASSERT_TRUE(fs::create_directory(dir / "d"));
  // Creation refuses anything already at the name. It does not follow a symlink, so the link's
  // missing target is never created.
  EXPECT_EQ(create_exclusive(dir / "d", bytes_of("x")).outcome, CreateOutcome::AlreadyExists);
  fs::create_symlink(dir / "nowhere", dir / "link");
  EXPECT_EQ(create_exclusive(dir / "link", bytes_of("x")).outcome, CreateOutcome::AlreadyExists);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  auto missing = create_exclusive(dir / "no" / "such", bytes_of("x"));
  EXPECT_EQ(missing.outcome, CreateOutcome::Failed);
  EXPECT_EQ(missing.step, FileStep::Create);
  // Failure text is the strerror message followed by the errno in parentheses.
  EXPECT_EQ(missing.detail, "No such file or directory (os error 2)");
}

TEST(CreateExclusive, PartialWriteRemovesTheFileItCreated) {
  TempDir dir;
  auto bundle = dir / "backup.bundle";
  int rc = with_file_size_limit(4096, [&] {
    std::vector<uint8_t> big(64 * 1024, 1);
    auto r = create_exclusive(bundle, big);
    if (r.outcome != CreateOutcome::Failed || r.step != FileStep::Write) return 1;
    // The write fails partway and the half-written file is deleted. A later exclusive create can
    // then still succeed.
    if (r.detail != "File too large (os error 27)") return 2;
    if (fs::exists(bundle)) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(ReadFile, TellsAbsentFromUnreadable) {
  TempDir dir;
  put(dir / "f", std::string("a\0b", 3));
  put(dir / "empty", "");

  auto ok = read_file(dir / "f");
  ASSERT_EQ(ok.outcome, ReadOutcome::Ok);
  EXPECT_EQ(ok.bytes, (std::vector<uint8_t>{'a', 0, 'b'}));
  auto empty = read_file(dir / "empty");
  EXPECT_EQ(empty.outcome, ReadOutcome::Ok);
  EXPECT_TRUE(empty.bytes.empty());

  EXPECT_EQ(read_file(dir / "missing").outcome, ReadOutcome::Absent);
  // A path below a regular file fails with ENOTDIR, and that is still reported as Absent rather
  // than Unreadable.
  EXPECT_EQ(read_file(dir / "f" / "below-a-file").outcome, ReadOutcome::Absent);  // ENOTDIR

  auto d = read_file(dir.path());
  EXPECT_EQ(d.outcome, ReadOutcome::Unreadable);
  EXPECT_EQ(d.detail, "Is a directory (os error 21)");

  auto big = std::vector<uint8_t>(300 * 1024);
  // Since 7 is odd, i*7 taken modulo 256 runs through every byte value before repeating.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(write_durable(dir / "big", big).has_value());
  EXPECT_EQ(read_file(dir / "big").bytes, big);
}

TEST(ListFiles, PlainFilesOnlyInByteOrder) {
  TempDir dir;
  // The names are compared as raw bytes. 'B' (0x42) and 'Z' (0x5a) sort before 'a' (0x61), "a"
  // comes before "a.tmp" as its prefix, and the UTF-8 name sorts last because it starts with byte
  // 0xc3. Directories and symlinks, even those pointing to files, are left out.
  for (const char* name : {"b", "B", "a.tmp", "a", "\xc3\xa9t\xc3\xa9", "Z9"}) put(dir / name, "");
  ASSERT_TRUE(fs::create_directory(dir / "leases"));
  put(dir / "leases" / "inner", "");
  fs::create_symlink(dir / "a", dir / "link-to-file");
  fs::create_symlink(dir / "leases", dir / "link-to-dir");
  auto names = list_files(dir.path());
  ASSERT_TRUE(names.has_value()) << names.error();
  EXPECT_EQ(*names, (std::vector<std::string>{"B", "Z9", "a", "a.tmp", "b", "\xc3\xa9t\xc3\xa9"}));

  auto missing = list_files(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Abort);
  EXPECT_FALSE(list_files(dir / "a").has_value());  // not a directory
}

TEST(Dirs, EnsureDirCreatesParentsWithModeAndRefusesAFile) {
  TempDir dir;
  auto deep = dir / "data" / "tor" / "keys";
  ASSERT_TRUE(ensure_dir(deep).has_value());
  EXPECT_TRUE(fs::is_directory(deep));
  // The intermediate directories are created with the same 0700 under the umask as the leaf.
  EXPECT_EQ(mode_of(dir / "data"), masked(0700));
  EXPECT_EQ(mode_of(deep), masked(0700));
  EXPECT_TRUE(ensure_dir(deep).has_value());  // already there
  // A trailing slash names the same directory and is accepted.
  EXPECT_TRUE(ensure_dir(deep.string() + "/").has_value());

  put(dir / "file", "x");
  auto r = ensure_dir(dir / "file");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Abort);
  // A parent that is a regular file also fails.
  EXPECT_FALSE(ensure_dir(dir / "file" / "sub").has_value());

  EXPECT_TRUE(sync_dir(deep).has_value());
  EXPECT_FALSE(sync_dir(dir / "missing").has_value());
}

TEST(Dirs, RemoveQuietlyRemovesFilesOnly) {
  TempDir dir;
  put(dir / "f", "x");
  remove_quietly(dir / "f");
  EXPECT_FALSE(fs::exists(dir / "f"));
  remove_quietly(dir / "f");  // absent is fine
  ASSERT_TRUE(fs::create_directory(dir / "d"));
  // A directory is left in place without any error.
  remove_quietly(dir / "d");
  EXPECT_TRUE(fs::is_directory(dir / "d"));
}

TEST(ErrnoText, HasTheOsErrorSuffix) {
  EXPECT_EQ(errno_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(errno_text(EEXIST), "File exists (os error 17)");
  EXPECT_EQ(step_name(FileStep::Rename), "rename");
}

}  // namespace
}  // namespace quorvane::platform
