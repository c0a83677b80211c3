// A node far behind the wallet, on real regtest nodes: a wallet with finished swaps (their exits
// kept) and an onboarded deposit is pointed at a second node whose tip stands below blocks the
// wallet has already seen: a fresh node holding only its genesis block, and a node that got the
// first node's blocks only up to below the deposit's split (neither is downloading: the first
// reports initial block download on a chain of the genesis block alone, the second not at all).
// Such a node has not caught up with the wallet: no coin, lease, record or memory of the wallet
// moves, every command says so the same way (exit 2 where a pass could not run, `status` names it,
// the loops wait), and back on its own node everything is where it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "regtest_wallets.h"
#include "support/cli_wallet.h"
#include "support/finished_swaps.h"
#include "support/program_run.h"

namespace quorvane::cli_regtest::node_behind_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::FinishedHome;
using testing::ProgramRun;

constexpr const char* kPass = "behind pass";
constexpr const char* kBehind = "the node has not caught up with this wallet";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

size_t lines_with(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The last line of `text` (cut short), to show what a command ended with.
std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const size_t at = t.rfind('\n');
  return t.substr(at == std::string::npos ? 0 : at + 1, 300);
}

// A running command of the home's wallet, until it has said `said` (at most 90 s) and for a few
// seconds (a few passes) more, then stopped: what it wrote.
std::string run_until(const FinishedHome& home, const std::vector<std::string>& args,
                      const std::string& said) {
  std::vector<std::string> argv{args[0], "--config", home.config.string(), "--passphrase-stdin"};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  CliSession s(argv, home.dir, testing::built_program("quorvane-cli"));
  s.send(std::string(kPass) + "\n");
  const auto limit = Clock::now() + std::chrono::seconds(90);
  while (Clock::now() < limit && s.err().find(said) == std::string::npos && s.pump(100)) {
  }
  const auto more = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < more && s.pump(100)) {
  }
  s.kill();
  return s.err();
}

TEST(RegtestNodeBehind, ANodeBelowWhatTheWalletHasSeenMovesNothing) {
  QV_REGTEST_NODE_OR_SKIP(node);
  const testing::CoinKey key(0x6B);
  FinishedHome home =
      testing::make_finished_home(*node, key, node->node_section(), 3, 0x6B, kPass, "behind");
  onboard_home(*node, home, kPass);
  if (HasFatalFailure()) return;
  const ProgramRun first = run_home(home, kPass, {"recover"});
  ASSERT_EQ(first.status, 0) << first.err;
  const ProgramRun status_before = run_home(home, kPass, {"status"});
  ASSERT_EQ(status_before.status, 0) << status_before.err;
  const uint32_t tip = node->height();

  // The second nodes: one fresh, one fed the first one's blocks up to below the deposit's split
  // (mined 440 blocks below the tip).
  std::string why;
  auto fresh = testing::RegtestNode::start(&why);
  ASSERT_TRUE(fresh) << why;
  auto partway = testing::RegtestNode::start(&why);
  ASSERT_TRUE(partway) << why;
  const uint32_t fed = tip - 445;
  for (uint32_t h = 1; h <= fed; ++h) {
    const auto hash = node->rpc("getblockhash", {h});
    partway->rpc("submitblock", {node->rpc("getblock", {hash, 0})});
  }
  ASSERT_EQ(partway->height(), fed);

  // Each node is shown the wallet as it stands now.
  const fs::path kept = home.dir / "data-before";
  fs::copy(home.data, kept, fs::copy_options::recursive);
  const auto restore = [&] {
    fs::remove_all(home.data);
    fs::copy(kept, home.data, fs::copy_options::recursive);
  };
  const std::string config = read_file(home.config);
  const auto at = config.find(node->node_section());
  ASSERT_NE(at, std::string::npos) << config;
  const auto before = wallet_files(home.data);
  struct Shape {
    const char* what;
    testing::RegtestNode* node;
  };
  for (const Shape& shape :
       {Shape{"a fresh node", fresh.get()}, Shape{"a node partway", partway.get()}}) {
    SCOPED_TRACE(shape.what);
    restore();
    const auto info = shape.node->rpc("getblockchaininfo");
    std::fprintf(stderr,
                 "%s: blocks %s, headers %s, initial block download %s; the wallet's node "
                 "at %u\n",
                 shape.what, info["blocks"].dump().c_str(), info["headers"].dump().c_str(),
                 info["initialblockdownload"].dump().c_str(), tip);
    std::string pointed = config;
    pointed.replace(at, node->node_section().size(), shape.node->node_section());
    write_file(home.config, pointed);

    for (const auto& command : std::vector<std::vector<std::string>>{
             {"recover"}, {"recover", "--dry-run"}, {"watch", "--once"}}) {
      SCOPED_TRACE(command[0] + (command.size() > 1 ? " " + command[1] : ""));
      const ProgramRun r = run_home(home, kPass, command);
      std::fprintf(stderr,
                   "%s, %s%s: exit %d, %zu coin(s) said to no longer count, %zu file(s) "
                   "changed; %s\n",
                   shape.what, command[0].c_str(),
                   command.size() > 1 ? (" " + command[1]).c_str() : "", r.status,
                   lines_with(r.err, "no longer counts"),
                   changed_files(before, wallet_files(home.data)).size(), last_line(r.err).c_str());
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_NE(r.err.find(kBehind), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("no longer counts"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("left the chain"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("nothing to watch"), std::string::npos) << r.err;
      EXPECT_EQ(changed_files(before, wallet_files(home.data)), std::vector<std::string>{})
          << r.err;
    }
    // `status` reads nothing from it and lists what the wallet holds as its last pass left it.
    const ProgramRun status = run_home(home, kPass, {"status"});
    const size_t chain_at = std::min(status.out.find("chain:"), status.out.size());
    std::fprintf(stderr, "%s, status: exit %d; %s\n", shape.what, status.status,
                 status.out.substr(chain_at, status.out.find('\n', chain_at) - chain_at).c_str());
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("chain:    the node was not asked ("), std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find(kBehind), std::string::npos) << status.out;
    EXPECT_EQ(held(status.out), held(status_before.out)) << status.out;
    // The loops wait, reading nothing of the chain.
    for (const auto& loop : std::vector<std::vector<std::string>>{
             {"watch", "--poll-secs", "1"}, {"serve", "--port", "0", "--poll-secs", "1"}}) {
      SCOPED_TRACE(loop[0]);
      const std::string err = run_until(home, loop, kBehind);
      std::fprintf(stderr,
                   "%s, running %s: %zu coin(s) said to no longer count, %zu file(s) "
                   "changed; %s\n",
                   shape.what, loop[0].c_str(), lines_with(err, "no longer counts"),
                   changed_files(before, wallet_files(home.data)).size(), last_line(err).c_str());
      EXPECT_NE(err.find(kBehind), std::string::npos) << err;
      EXPECT_EQ(err.find("no longer counts"), std::string::npos) << err;
      EXPECT_EQ(err.find("standing down"), std::string::npos) << err;
      EXPECT_EQ(err.find("nothing to watch"), std::string::npos) << err;
    }
    EXPECT_EQ(changed_files(before, wallet_files(home.data)), std::vector<std::string>{});
  }

  // Back on its own node: everything where it was.
  write_file(home.config, config);
  const ProgramRun back = run_home(home, kPass, {"recover"});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.err.find("ALARM"), std::string::npos) << back.err;
  EXPECT_EQ(back.err.find("no longer counts"), std::string::npos) << back.err;
  const ProgramRun status_after = run_home(home, kPass, {"status"});
  EXPECT_EQ(held(status_after.out), held(status_before.out)) << status_after.out;
}

}  // namespace
}  // namespace quorvane::cli_regtest::node_behind_test
