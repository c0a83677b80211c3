// A node that answers with errors where it should answer, on a real regtest node behind a proxy
// that turns chosen replies into JSON-RPC errors, and a node that cannot look transactions up:
// - an error reply is no answer, whatever the method: a pass that meets one moves no coin, re-opens
//   no settled swap, sends nothing and writes nothing, and says what the node answered; the next
//   clean pass finds everything where it was;
// - a node without a transaction index (a pruned one) is refused by name before anything is read,
//   and nothing in the wallet changes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "regtest_wallets.h"
#include "support/cli_wallet.h"
#include "support/finished_swaps.h"
#include "support/program_run.h"
#include "chain/scan_memory.h"
#include "support/rpc_count_proxy.h"

namespace quorvane::cli_regtest::node_faults_test {
namespace {

namespace fs = std::filesystem;
using testing::FinishedHome;
using testing::ProgramRun;

constexpr const char* kPass = "fault pass";

// The wallet's files, the spend lookups' memory aside (a cache of blocks the node really showed,
// which a pass keeps whatever else failed).
std::map<std::string, std::string> kept_files(const fs::path& dir) {
  auto files = wallet_files(dir);
  std::erase_if(files, [](const auto& f) {
    return fs::path(f.first).filename() == chain::ScanMemory::kFileName;
  });
  return files;
}

// A wallet with ten swaps settled deep (their exits kept by a first `recover`) and one onboarded
// deposit: units, change and reserve, all unspent on the node.
FinishedHome settled_and_onboarded(testing::RegtestNode& node, testing::RpcCountProxy& proxy,
                                   const std::string& name) {
  const testing::CoinKey key(0x5A);
  FinishedHome home =
      testing::make_finished_home(node, key, proxy.node_section(), 10, 0x5A, kPass, name);
  onboard_home(node, home, kPass);
  const ProgramRun first = run_home(home, kPass, {"recover"});
  EXPECT_EQ(first.status, 0) << first.err;
  return home;
}

TEST(RegtestNodeFaults, AnErrorReplyFromAnyMethodMovesNothing) {
  QV_REGTEST_NODE_OR_SKIP(node);
  testing::RpcCountProxy proxy(node->rpc_url(), node->cookie_file());
  FinishedHome home = settled_and_onboarded(*node, proxy, "error-replies");
  if (HasFatalFailure()) return;
  const ProgramRun status_before = run_home(home, kPass, {"status"});
  ASSERT_EQ(status_before.status, 0) << status_before.err;
  ASSERT_NE(status_before.out.find("PreEncumbrance/Unspent"), std::string::npos)
      << status_before.out;

  using Fault = testing::RpcCountProxy::ErrorFault;
  struct Case {
    const char* what;
    Fault fault;
  };
  const Case cases[] = {
      {"gettxout answers -1", {"gettxout", 1, -1, "proxy: injected error"}},
      {"getrawtransaction answers -1", {"getrawtransaction", 1, -1, "proxy: injected error"}},
      {"getblockheader answers -1", {"getblockheader", 1, -1, "proxy: injected error"}},
      {"getblockhash answers -1", {"getblockhash", 1, -1, "proxy: injected error"}},
      {"every fifth request answers -32603", {"", 5, -32603, "proxy: injected error"}},
  };
  const std::vector<std::vector<std::string>> commands = {{"recover"}, {"watch", "--once"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& command : commands) {
      SCOPED_TRACE(command[0]);
      const auto before = kept_files(home.data);
      proxy.reset();
      proxy.set_error_fault(c.fault);
      const ProgramRun r = run_home(home, kPass, command);
      proxy.set_error_fault(std::nullopt);
      std::fprintf(stderr, "%s, %s: exit %d, %d requests (%s)\n", c.what, command[0].c_str(),
                   r.status, proxy.total(), testing::describe_counts(proxy.counts()).c_str());
      // Nothing moved, re-opened, sent or written on an answer the node never gave.
      EXPECT_EQ(r.err.find("no longer counts"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("left the chain"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("ALARM —"), std::string::npos) << r.err;
      EXPECT_FALSE(proxy.counts().contains("sendrawtransaction"))
          << testing::describe_counts(proxy.counts());
      EXPECT_FALSE(proxy.counts().contains("submitpackage"))
          << testing::describe_counts(proxy.counts());
      EXPECT_EQ(changed_files(before, kept_files(home.data)), std::vector<std::string>{}) << r.err;
      // What the node answered is said.
      EXPECT_NE(r.err.find("node error " + std::to_string(c.fault.code) + ": proxy: injected"),
                std::string::npos)
          << r.err;
      if (command[0] == "recover") EXPECT_EQ(r.status, 2) << r.err;
    }
  }
  // The node answering again: every coin and every swap where it was.
  proxy.reset();
  const ProgramRun clean = run_home(home, kPass, {"recover"});
  std::fprintf(stderr, "no fault, recover: exit %d, %d requests (%s)\n", clean.status,
               proxy.total(), testing::describe_counts(proxy.counts()).c_str());
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.err.find("ALARM"), std::string::npos) << clean.err;
  EXPECT_EQ(clean.err.find("no longer counts"), std::string::npos) << clean.err;
  proxy.reset();
  const ProgramRun watched = run_home(home, kPass, {"watch", "--once"});
  std::fprintf(stderr, "no fault, watch: exit %d, %d requests (%s)\n", watched.status,
               proxy.total(), testing::describe_counts(proxy.counts()).c_str());
  const ProgramRun status_after = run_home(home, kPass, {"status"});
  EXPECT_EQ(held(status_after.out), held(status_before.out));
}

// A node started without its transaction index, its old blocks pruned: every node command refuses
// it by name and changes nothing, while `gettxout` shows every coin unspent.
TEST(RegtestNodeFaults, ANodeWithoutItsTransactionIndexIsRefusedByName) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet w(*node, "pruned");
  ASSERT_NO_FATAL_FAILURE(w.fund_and_onboard(*node));
  const CliResult first = w.run("recover");
  ASSERT_EQ(first.status, 0) << first.err;
  const CliResult status_before = w.run("status");
  ASSERT_EQ(status_before.status, 0) << status_before.err;

  std::string why;
  ASSERT_TRUE(node->restart({"-txindex=0", "-prune=1", "-fastprune=1"}, &why)) << why;
  // Enough blocks above the coins for the node to let their blocks go (it keeps the last 288),
  // then let them go: with small block files the old blocks sit in files of their own.
  node->mine(310);
  const auto pruned = node->rpc("pruneblockchain", {node->height() - 290});
  std::fprintf(stderr, "pruned up to block %s of %u\n", pruned.dump().c_str(), node->height());

  const auto before = kept_files(w.data_dir());
  const std::string named = "the node keeps no transaction index — refused";
  for (const auto& command : std::vector<std::vector<std::string>>{
           {"recover"}, {"watch", "--once"}, {"onboard", std::string(64, 'a') + ":0"}}) {
    SCOPED_TRACE(command[0]);
    const CliResult r = w.run(command[0], std::vector<std::string>(command.begin() + 1,
                                                                   command.end()));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("-txindex=1"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no longer counts"), std::string::npos) << r.err;
    EXPECT_EQ(changed_files(before, kept_files(w.data_dir())), std::vector<std::string>{}) << r.err;
  }
  const CliResult diag = w.run("diag");
  EXPECT_NE(diag.out.find(named), std::string::npos) << diag.out;
  // status lists what the wallet holds and says that the node was not asked, naming why.
  const CliResult status_after = w.run("status");
  EXPECT_EQ(held(status_after.out), held(status_before.out));
  EXPECT_NE(status_after.out.find("chain:    the node was not asked (" + named), std::string::npos)
      << status_after.out;
}

}  // namespace
}  // namespace quorvane::cli_regtest::node_faults_test
