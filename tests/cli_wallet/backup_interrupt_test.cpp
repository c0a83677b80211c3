// `backup` stopped part-way, as a user stops it: the built program is interrupted (SIGINT,
// SIGTERM), killed outright (SIGKILL) or runs into a file-size limit while it writes a large
// bundle. No bundle, whole or partial, may then stand under the destination's name, and the
// next backup to that name must go through.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli_session.h"
#include "support/test_env.h"
#include "wallet/storage/backup.h"

namespace quorvane::cli_wallet_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr size_t kBigMember = 64u << 20;  // large enough that writing it takes a while
const std::string kHexName(64, 'a');

std::vector<uint8_t> read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// A stopped wallet whose durable files make a bundle of about 64 MiB (backup copies them byte
// for byte, so their contents need not be a real wallet's).
struct BigWallet {
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path out = tmp / "out";  // where the bundles go
  fs::path config = home / "quorvane.toml";
  BigWallet() {
    const fs::path data = home / "data";
    fs::create_directories(data);
    fs::create_directories(out);
    std::ofstream(config) << "network = \"regtest\"\ndata_dir = '" << data.string() << "'\n";
    std::ofstream(data / "keystore.bin") << std::string(131, 'k');
    std::ofstream(data / "ledger.bin") << "ledger";
    std::ofstream big(data / (kHexName + ".artifacts"), std::ios::binary);
    const std::string chunk(1 << 20, 'z');
    for (size_t i = 0; i < kBigMember / chunk.size(); ++i) big << chunk;
  }
  std::vector<std::string> backup_to(const std::string& name) const {
    return {"backup", (out / name).string(), "--config", config.string()};
  }
  // The entries of the bundle folder whose names begin with `name` (the bundle and anything
  // written for it), sorted.
  std::vector<std::string> traces_of(const std::string& name) const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(out))
      if (e.path().filename().string().starts_with(name))
        found.push_back(e.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }
};

// Starts a backup to `name` and sends `sig` once something for that name is being written (a
// file other than the finished bundle, or the bundle itself while still short). Answers the
// result, or nothing when the backup finished before it could be caught part-way.
std::optional<CliResult> interrupt_part_way(const BigWallet& w, const std::string& name, int sig) {
  CliSession s(w.backup_to(name), w.home);
  const fs::path bundle = w.out / name;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    bool writing = false;
    for (const auto& e : w.traces_of(name)) {
      std::error_code ec;
      const auto size = fs::file_size(w.out / e, ec);
      if (e != name || (!ec && size < kBigMember)) writing = true;
    }
    if (writing) break;
    if (!s.pump(0) || std::chrono::steady_clock::now() > limit) {
      s.finish();
      return std::nullopt;  // done (or stuck) before anything could be caught
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (sig == SIGKILL) {
    s.kill();
    return s.finish();
  }
  s.signal(sig);
  return s.finish();
}

// Ctrl-C or a termination while the bundle is being written: the process ends by that signal
// and leaves nothing for the bundle's name behind.
TEST(BackupInterrupted, ASignalPartWayLeavesNothingUnderTheName) {
  BigWallet w;
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::optional<CliResult> r;
    std::string name;
    for (int attempt = 0; attempt < 5 && !r; ++attempt) {
      name = "s" + std::to_string(sig) + "-" + std::to_string(attempt) + ".bundle";
      r = interrupt_part_way(w, name, sig);
      if (!r) fs::remove(w.out / name);
    }
    ASSERT_TRUE(r) << "never caught the backup part-way";
    EXPECT_EQ(r->status, 128 + sig) << r->err;
    EXPECT_EQ(w.traces_of(name), std::vector<std::string>{});
    // The same name is free for the next backup.
    const CliResult next = run_cli(w.backup_to(name), "", w.home);
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(w.traces_of(name), std::vector<std::string>{name});
  }
}

// A kill that no handler sees leaves the temporary beside the destination, never the
// destination: the next backup to that name is not refused, removes the leftover and writes a
// whole bundle.
TEST(BackupInterrupted, AKillLeavesNoBundleAndDoesNotBlockTheNext) {
  BigWallet w;
  std::optional<CliResult> r;
  std::string name;
  for (int attempt = 0; attempt < 5 && !r; ++attempt) {
    name = "k" + std::to_string(attempt) + ".bundle";
    r = interrupt_part_way(w, name, SIGKILL);
    if (!r) fs::remove(w.out / name);
  }
  ASSERT_TRUE(r) << "never caught the backup part-way";
  EXPECT_EQ(r->status, 128 + SIGKILL);
  const auto left = w.traces_of(name);
  EXPECT_FALSE(fs::exists(w.out / name));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(name + ".partial-")) << left[0];

  const CliResult next = run_cli(w.backup_to(name), "", w.home);
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(w.traces_of(name), std::vector<std::string>{name});
  const auto bytes = read_bytes(w.out / name);
  auto members = wallet::backup::parse_bundle(bytes);
  ASSERT_TRUE(members) << members.error();
  EXPECT_EQ(members->size(), 3u);
}

// A file-size limit below the bundle's size: the write fails, the program says why, and nothing
// is left under the name (without the guard the limit's signal kills the program mid-write).
TEST(BackupInterrupted, AFileSizeLimitIsAFailedWriteThatLeavesNothing) {
  BigWallet w;
  std::vector<std::string> args = {"-c", "ulimit -f 4096 && exec \"$0\" \"$@\"",
                                   cli_path().string()};
  const auto backup = w.backup_to("f.bundle");
  args.insert(args.end(), backup.begin(), backup.end());
  CliSession s(args, w.home, "/bin/sh");
  const CliResult r = s.finish();
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(
      r.err.ends_with("error: abort to refund: backup: bundle write/sync failed (write: "
                      "File too large (os error 27))\n"
                      "run `quorvane-cli help` for usage\n"))
      << r.err;
  EXPECT_EQ(w.traces_of("f.bundle"), std::vector<std::string>{});
  const CliResult next = run_cli(backup, "", w.home);
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(w.traces_of("f.bundle"), std::vector<std::string>{"f.bundle"});
}

}  // namespace
}  // namespace quorvane::cli_wallet_test
