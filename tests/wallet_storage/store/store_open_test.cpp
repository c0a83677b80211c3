// Opening: repair of Signing records, quarantine, listing, the lock, and a writer killed at
// arbitrary points.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "store_fixture.h"
#include "support/kill_loop.h"
#include "support/self_child.h"

namespace quorvane::wallet::store::test {
namespace {

using P = SwapPhase;
using Kind = RecoveryAction::Kind;

Result<SwapStore::Opened> open_store(const TempDir& dir, const TestPlatformKey& key) {
  return SwapStore::open(dir.path(), key);
}

// Opens the store on the temporary directory with the given key. The result carries the store
// together with the recovery actions that open took, so each test can check both.
TEST(SwapStoreOpen, SigningRecordsAreRepaired) {
  TempDir dir;
  TestPlatformKey key;
  auto sh = full_record(1, dir.path(), P::Signing, Role::SH);
  auto sl_possessing = full_record(2, dir.path(), P::Signing, Role::SL);
  // The possession file is sealed under the key of this record's own id. It therefore
  // authenticates, which is what moves record 2 forward rather than into AbortRefund.
  write_possession(*sl_possessing.possession_path, key, sl_possessing.swap_session_id);
  auto sl_without = full_record(3, dir.path(), P::Signing, Role::SL);
  auto completing = full_record(4, dir.path(), P::Completing, Role::SH);
  for (const auto& r : {sh, sl_possessing, sl_without, completing})
    plant_record(dir.path(), key, r);

  auto opened = open_store(dir, key);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->actions, (std::vector<RecoveryAction>{{Kind::AbortedLiveSigning, sid(1), {}},
                                                          {Kind::RestoredPostRelease, sid(2), {}},
                                                          {Kind::AbortedLiveSigning, sid(3), {}}}));
  auto& store = opened->store;
  EXPECT_EQ((*store.get(sid(1)))->phase, P::AbortRefund);
  EXPECT_EQ((*store.get(sid(2)))->phase, P::Released);
  EXPECT_EQ((*store.get(sid(3)))->phase, P::AbortRefund);
  EXPECT_EQ((*store.get(sid(4)))->phase, P::Completing);
  auto expected = sl_possessing;  // only the phase changed
  expected.phase = P::Released;
  EXPECT_EQ(**store.get(sid(2)), expected);
}

TEST(SwapStoreOpen, RewriteFailureKeepsTheRecordInSigning) {
  TempDir dir;
  TestPlatformKey key;
  auto r = full_record(5, dir.path(), P::Signing, Role::SH);
  plant_record(dir.path(), key, r);
  // A directory occupying the temporary name makes the rewrite fail. Open still succeeds: it
  // reports RewriteFailed and leaves the record readable in its old Signing phase.
  fs::create_directory(dir / (hex32(r.swap_session_id) + ".swap.tmp"));
  auto opened = open_store(dir, key);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->actions, (std::vector<RecoveryAction>{{Kind::RewriteFailed, sid(5), {}}}));
  EXPECT_EQ((*opened->store.get(sid(5)))->phase, P::Signing);
}

TEST(SwapStoreOpen, UnopenableRecordsAreQuarantinedWithTheNextFreeNumber) {
  TempDir dir;
  TestPlatformKey key;
  const std::string hex = hex32(sid(6));
  // Inner id differs from the name (sealed under the name's key).
  plant(dir / (hex + ".swap"), key, sid(6), bare_record(7).to_bytes());
  {
    // The inner id 7 does not match the name's id 6, so the file is moved to the first free
    // quarantine suffix. The action carries only the new path, with no swap id.
    auto opened = open_store(dir, key);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(
        opened->actions,
        (std::vector<RecoveryAction>{{Kind::Quarantined, {}, dir / (hex + ".swap.quarantine0")}}));
  }
  // Garbage next time: name 0 is taken, so it goes to 1. Upper-case names are not records.
  ASSERT_TRUE(platform::write_durable(dir / (hex + ".swap"), std::vector<uint8_t>(40, 1)));
  std::string upper = hex32(sid(0xAB));
  // sid_from_path accepts only lower-case hex. This file is therefore neither loaded nor
  // quarantined, and it survives the open untouched.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  plant(dir / (upper + ".swap"), key, sid(0xAB), bare_record(0xAB).to_bytes());
  // One valid record, so the listing below must contain exactly it and nothing from the other two
  // files.
  plant_record(dir.path(), key, bare_record(8));
  {
    auto opened = open_store(dir, key);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(
        opened->actions,
        (std::vector<RecoveryAction>{{Kind::Quarantined, {}, dir / (hex + ".swap.quarantine1")}}));
    EXPECT_TRUE(fs::exists(dir / (upper + ".swap")));
    auto listing = opened->store.list();
    ASSERT_TRUE(listing.has_value());
    ASSERT_EQ(listing->records.size(), 1u);
    EXPECT_EQ(listing->records[0].swap_session_id, sid(8));
    EXPECT_TRUE(listing->unreadable.empty());

    // A mismatched file placed while the store is open: get refuses it, list reports it.
    plant(dir / (hex + ".swap"), key, sid(6), bare_record(7).to_bytes());
    // get re-reads the file and compares the sealed identity with the name, so a bad file planted
    // after open is still caught.
    EXPECT_EQ(opened->store.get(sid(6)).error(),
              Error::validation("swap record: filename/identity mismatch"));
    listing = opened->store.list();
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(listing->records.size(), 1u);
    EXPECT_EQ(listing->unreadable, (std::vector<fs::path>{dir / (hex + ".swap")}));
    // A foreign-keyed record reads as the sealed file's error.
    plant(dir / (hex + ".swap"), TestPlatformKey(1), sid(6), bare_record(6).to_bytes());
    EXPECT_EQ(opened->store.get(sid(6)).error(),
              Error::validation("sealed record failed authentication (tampered or wrong key)"));
  }
  // All 1000 quarantine names taken: the record stays where it is, reported unreadable.
  for (int n = 0; n < 1000; ++n) {
    auto p = dir / (hex + ".swap.quarantine" + std::to_string(n));
    if (!fs::exists(p)) std::ofstream(p) << 'x';  // no need for durability here
  }
  auto opened = open_store(dir, key);
  ASSERT_TRUE(opened.has_value());
  // With quarantine0 to quarantine999 all present, open reports Unreadable with the original path
  // instead of failing.
  EXPECT_EQ(opened->actions,
            (std::vector<RecoveryAction>{{Kind::Unreadable, {}, dir / (hex + ".swap")}}));
  EXPECT_TRUE(fs::exists(dir / (hex + ".swap")));
}

// Within one process a second open of the same directory is refused while the first Opened is
// alive.
TEST(SwapStoreOpen, OneStorePerDirectoryInsideAProcess) {
  TempDir dir;
  TestPlatformKey key;
  auto first = open_store(dir, key);
  ASSERT_TRUE(first.has_value());
  auto second = open_store(dir, key);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(),
            Error::abort("another process holds this swap store (single-instance)"));
  // Overwriting `first` destroys its store and releases the lock. The lock file itself stays on
  // disk, so its existence does not mean the store is held.
  first = std::unexpected(Error::abort("drop"));
  EXPECT_TRUE(open_store(dir, key).has_value());
  EXPECT_TRUE(fs::exists(dir / ".store.lock"));

  ASSERT_TRUE(platform::write_durable(dir / "plain-file", std::vector<uint8_t>{1}));
  // The parent path is a regular file, so the directory cannot exist. This fails as an abort
  // error, not as a lock conflict.
  auto blocked = SwapStore::open(dir / "plain-file" / "sub", key);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), Error::abort("swap store dir unavailable"));
}

// ---- Across processes ------------------------------------------------------------------------

constexpr const char* kModeVar = "QV_STORE_CHILD";
// The environment variables carry the mode and the store directory to the test binary when it is
// re-run as a child.
constexpr const char* kDirVar = "QV_STORE_CHILD_DIR";

// Child mode: "try" opens the store and prints the result; "hold" keeps it until input closes.
TEST(SwapStoreChild, Run) {
  const std::string mode = testing::child_mode(kModeVar);
  // In an ordinary test run the mode variable is unset, so this test does nothing outside a child.
  if (mode.empty()) GTEST_SKIP() << "runs only as a child process";
  TestPlatformKey key;
  auto s = SwapStore::open(testing::child_mode(kDirVar), key);
  // The "@@" prefix lets answer() pick this line out of the rest of gtest's output.
  std::printf("@@%s\n", s ? (mode == "hold" ? "held" : "ok") : s.error().display().c_str());
  std::fflush(stdout);
  // Holding blocks on stdin until it reaches end of input, so the store stays open until the
  // parent closes the pipe or kills the child.
  if (mode == "hold") {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
  }
  // std::_Exit ends the child at once, without atexit handlers or static destructors.
  std::_Exit(0);
}

// The directory variable is set only around the spawn, so the parent's environment is left as it
// was afterwards.
testing::ChildProcess child(const std::string& mode, const fs::path& dir) {
  ::setenv(kDirVar, dir.c_str(), 1);
  auto c = testing::ChildProcess::self("SwapStoreChild.Run", kModeVar, mode);
  ::unsetenv(kDirVar);
  return c;
}

std::string answer(testing::ChildProcess& c) {
  for (;;) {
    std::string l = c.line();
    // An empty line is taken as the end of the child's output and is returned as "", so a child
    // that died without answering fails the comparison.
    if (l.empty() || l.starts_with("@@")) return l.empty() ? l : l.substr(2);
  }
}

TEST(SwapStoreProcess, SingleInstanceAcrossProcesses) {
  TempDir dir;
  TestPlatformKey key;
  // The displayed form of an abort error prefixes "abort to refund: " to the message, as the
  // comparison against the in-process refusal below shows.
  const std::string held =
      "abort to refund: another process holds this swap store (single-instance)";
  {
    auto mine = open_store(dir, key);
    ASSERT_TRUE(mine.has_value());
    auto other = child("try", dir.path());
    ASSERT_TRUE(other.started());
    EXPECT_EQ(answer(other), held);
    EXPECT_EQ(other.finish(), 0);
    testing::ChildProcess bystander({"cat"});  // started by the holder
    ASSERT_TRUE(bystander.started());
    mine = std::unexpected(Error::abort("drop"));
    auto after = child("try", dir.path());
    EXPECT_EQ(answer(after), "ok");  // the bystander holds nothing
    EXPECT_EQ(after.finish(), 0);
    // The bystander is still alive after another process took the lock, which shows that a child
    // spawned by the holder does not keep the lock.
    EXPECT_TRUE(bystander.running());
  }
  auto holder = child("hold", dir.path());
  ASSERT_EQ(answer(holder), "held");
  auto refused = open_store(dir, key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), held);
  // Killing the holder without a clean close must still free the lock for the next open.
  holder.kill();
  EXPECT_TRUE(open_store(dir, key).has_value());
}

// The index is stored little-endian in the first four bytes and the last byte is 0x77. For
// example, nth(0x0102) starts 02 01 00 00. Byte 4 is always 0, so no id here equals a sid(tag)
// fill.
SwapId nth(uint32_t i) {
  SwapId id{};
  for (int b = 0; b < 4; ++b) id[b] = static_cast<uint8_t>(i >> (8 * b));
  id[31] = 0x77;
  return id;
}

// Puts one new record after another, from the `first`-th on, and reports each count once its
// put returned.
[[noreturn]] void writer(const fs::path& dir, uint32_t first, int report_fd) {
  TestPlatformKey key;
  auto s = SwapStore::open(dir, key);
  // The distinct exit codes tell apart the failures: 3 means open failed or needed recovery, 5
  // means a report write failed, and 6 means a put failed. "R" tells the killer the writer is
  // running.
  if (!s || !s->actions.empty()) ::_exit(3);
  if (::write(report_fd, "R\n", 2) < 0) ::_exit(5);
  for (uint32_t i = first;; ++i) {
    auto r = full_record(0, dir, P::Funding);
    r.swap_session_id = nth(i);
    // The height encodes the index, so the parent can map each listed record back to its position.
    r.s_height = 1000 + i;
    if (!s->store.put(r)) ::_exit(6);
    // Only after put returns is the count i + 1 reported, so every reported record must be on
    // disk.
    std::string line = std::to_string(i + 1) + "\n";
    if (::write(report_fd, line.data(), line.size()) < 0) ::_exit(5);
  }
}

// Each of 100 rounds kills the writer at a random point. Reopening must then need no repair and
// find no unreadable file. The count must equal the reported number, or one more when a put
// finished before its report, and the records must hold exactly indices 0 to count-1.
TEST(SwapStoreProcess, WriterKilledAtRandomPointsLeavesAReportedState) {
  TempDir dir;
  TestPlatformKey key;
  // The fixed seed makes the kill points repeat from run to run.
  std::mt19937 rng(777);
  uint32_t reported = 0;
  for (int round = 0; round < 100; ++round) {
    auto round_result =
        testing::run_and_kill([&](int fd) { writer(dir.path(), reported, fd); }, rng);
    ASSERT_TRUE(round_result.failure.empty()) << "round " << round << ": " << round_result.failure;
    // last is empty when the writer died before its first report, and the previous count is kept.
    if (round_result.last) reported = static_cast<uint32_t>(*round_result.last);

    auto opened = open_store(dir, key);
    ASSERT_TRUE(opened.has_value()) << "round " << round << ": " << opened.error();
    ASSERT_TRUE(opened->actions.empty()) << "round " << round << ": " << opened->actions[0].debug();
    auto listing = opened->store.list();
    ASSERT_TRUE(listing.has_value());
    ASSERT_TRUE(listing->unreadable.empty());
    const size_t count = listing->records.size();
    ASSERT_TRUE(count == reported || count == reported + 1)
        << "round " << round << ": " << count << " records, " << reported << " reported";
    std::vector<bool> seen(count, false);
    for (const auto& r : listing->records) {
      // Because the subtraction is unsigned, a stray height below 1000 wraps to a large value and
      // fails the bound below.
      const uint32_t i = r.s_height - 1000;
      ASSERT_LT(i, count);
      ASSERT_EQ(r.swap_session_id, nth(i));
      seen[i] = true;
    }
    ASSERT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<ptrdiff_t>(count));
    // The next writer resumes at the counted number, so a record that was written but never
    // reported is not put twice.
    reported = static_cast<uint32_t>(count);
  }
  EXPECT_GT(reported, 0u);
}

}  // namespace
}  // namespace quorvane::wallet::store::test
