// Across processes: a writer killed at arbitrary points, and the single-instance lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "ledger_fixture.h"
#include "support/kill_loop.h"
#include "support/self_child.h"

namespace quorvane::wallet::ledger::test {
namespace {

// The first variable selects the child's mode and is empty in a normal run, which makes
// LedgerChild.Run skip; the second carries the ledger directory to the child.
constexpr const char* kModeVar = "QV_LEDGER_CHILD";
constexpr const char* kDirVar = "QV_LEDGER_CHILD_DIR";

// The coin the writer adds as its i-th change.
OutPoint nth(uint32_t i) {
  OutPoint o;
  // Bytes 0 to 3 of the txid hold i little-endian, so i = 258 gives 02 01 00 00 and distinct
  // counts give distinct outpoints; byte 31 is always 0x5A.
  for (int b = 0; b < 4; ++b) o.txid[b] = static_cast<uint8_t>(i >> (8 * b));
  o.txid[31] = 0x5A;
  return o;
}

// Keeps adding coins and reports each count after its write returned, until killed.
[[noreturn]] void writer(const fs::path& dir, int report_fd) {
  // Each failure ends with its own exit status (3 open, 4 record, 5 report), and _exit skips
  // static destructors and atexit handlers.
  TestPlatformKey key;
  auto l = Ledger::open(dir, key);
  if (!l) ::_exit(3);
  if (::write(report_fd, "R\n", 2) < 0) ::_exit(5);
  // Starting at the stored coin count keeps coin k equal to nth(k) across rounds, so each writer
  // continues where the killed one stopped.
  for (uint32_t i = static_cast<uint32_t>(l->coins().size());; ++i) {
    if (!l->record_swapped_output(nth(i), 1000 + i, i, i, false)) ::_exit(4);
    // Written only after the record call returned, so a kill between the two leaves one coin more
    // than the last report.
    std::string line = std::to_string(i + 1) + "\n";
    if (::write(report_fd, line.data(), line.size()) < 0) ::_exit(5);
  }
}

TEST(LedgerProcess, WriterKilledAtRandomPointsLeavesAReportedState) {
  TempDir dir;
  TestPlatformKey key;
  ASSERT_TRUE(Ledger::create(dir.path(), key).has_value());
  std::mt19937 rng(12345);
  uint32_t reported = 0;
  for (int round = 0; round < 100; ++round) {
    auto round_result = testing::run_and_kill([&](int fd) { writer(dir.path(), fd); }, rng);
    ASSERT_TRUE(round_result.failure.empty()) << "round " << round << ": " << round_result.failure;
    if (round_result.last) reported = static_cast<uint32_t>(*round_result.last);

    auto l = Ledger::open(dir.path(), key);
    ASSERT_TRUE(l.has_value()) << "round " << round << ": " << l.error();
    const auto& coins = l->coins();
    // Example: reported 7 means seven writes returned; an eighth in flight may have landed before
    // the kill, so 7 or 8 coins pass and nothing else.
    ASSERT_TRUE(coins.size() == reported || coins.size() == reported + 1)
        << "round " << round << ": " << coins.size() << " coins, " << reported << " reported";
    for (uint32_t i = 0; i < coins.size(); ++i) {
      ASSERT_EQ(coins[i].outpoint(), nth(i));
      ASSERT_EQ(coins[i].value_sats, 1000 + i);
    }
    EXPECT_EQ(l->next_key_index(), coins.size());
    // The stored count, not the report, is the next round's base, since a coin that landed
    // unreported is part of the ledger.
    reported = static_cast<uint32_t>(coins.size());
  }
  EXPECT_GT(reported, 0u);
}

// ---- Single instance -------------------------------------------------------------------------

// Child mode: "try" opens the ledger once and prints the result; "hold" opens it, prints "held"
// and keeps it until its input closes.
TEST(LedgerChild, Run) {
  const std::string mode = testing::child_mode(kModeVar);
  if (mode.empty()) GTEST_SKIP() << "runs only as a child process";
  const fs::path dir = testing::child_mode(kDirVar);
  TestPlatformKey key;
  auto l = Ledger::open(dir, key);
  if (mode == "try") {
    // The @@ prefix lets answer() pick this line out of gtest's own output; fflush is needed
    // because std::_Exit does not flush stdio.
    std::printf("@@%s\n", l ? "ok" : l.error().display().c_str());
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (!l) {
    std::printf("@@%s\n", l.error().display().c_str());
    std::fflush(stdout);
    std::_Exit(1);
  }
  std::printf("@@held\n");
  std::fflush(stdout);
  char c;
  // l stays alive, and so the ledger stays held, until read reports end of input or an error.
  while (::read(0, &c, 1) > 0) {
  }
  std::_Exit(0);
}

testing::ChildProcess child(const std::string& mode, const fs::path& dir) {
  ::setenv(kDirVar, dir.c_str(), 1);
  auto c = testing::ChildProcess::self("LedgerChild.Run", kModeVar, mode);
  ::unsetenv(kDirVar);
  return c;
}

// The child's answer line (gtest prints its own lines around it).
std::string answer(testing::ChildProcess& c) {
  // Skips lines until one starts with @@ and returns it without the prefix; an empty line also
  // ends the search and comes back empty.
  for (;;) {
    std::string l = c.line();
    if (l.empty() || l.starts_with("@@")) return l.empty() ? l : l.substr(2);
  }
}

const char* kHeldText = "abort to refund: another process holds this ledger (single-instance)";

TEST(LedgerProcess, SecondProcessIsRefusedWhileTheFirstHoldsTheLedger) {
  TempDir dir;
  TestPlatformKey key;
  {
    auto l = Ledger::create(dir.path(), key);
    ASSERT_TRUE(l.has_value());
    auto other = child("try", dir.path());
    ASSERT_TRUE(other.started());
    EXPECT_EQ(answer(other), kHeldText);
    EXPECT_EQ(other.finish(), 0);
  }
  auto other = child("try", dir.path());
  EXPECT_EQ(answer(other), "ok");
  EXPECT_EQ(other.finish(), 0);
  // The lock file outlives the release, so whether the ledger is held depends on the lock, not on
  // the file existing.
  EXPECT_TRUE(fs::exists(dir / ".ledger.lock"));

  // The other way round: a holder that dies (SIGKILL) frees the ledger.
  auto holder = child("hold", dir.path());
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(answer(holder), "held");
  auto refused = Ledger::open(dir.path(), key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), kHeldText);
  holder.kill();
  EXPECT_TRUE(Ledger::open(dir.path(), key).has_value());
  EXPECT_TRUE(fs::exists(dir / ".ledger.lock"));
}

TEST(LedgerProcess, AChildOfTheHolderDoesNotInheritTheLock) {
  TempDir dir;
  TestPlatformKey key;
  auto l = Ledger::create(dir.path(), key);
  ASSERT_TRUE(l.has_value());
  testing::ChildProcess bystander({"cat"});  // started while we hold the ledger
  ASSERT_TRUE(bystander.started());
  // Replacing the Ledger with an error destroys it, which drops the lock while the bystander still
  // runs.
  l = std::unexpected(Error::abort("drop"));
  ASSERT_TRUE(bystander.running());
  auto other = child("try", dir.path());
  EXPECT_EQ(answer(other), "ok");
  EXPECT_EQ(other.finish(), 0);
  EXPECT_TRUE(Ledger::open(dir.path(), key).has_value());
  EXPECT_TRUE(bystander.running());
  EXPECT_EQ(bystander.finish(), 0);
}

}  // namespace
}  // namespace quorvane::wallet::ledger::test
