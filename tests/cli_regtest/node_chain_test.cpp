// A wallet pointed at a node of another chain, on a real regtest node: a testnet4 wallet on the
// regtest node, and a regtest wallet on that node seen through a proxy that makes it name another
// chain (the one thing a regtest node cannot be made to say). Every command that talks to the
// node asks it once which chain it follows and refuses, naming both chains, before the wallet
// opens: the data directory is left exactly as it was and nothing reaches the node.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "encoding/bech32.h"
#include "encoding/hex.h"
#include "regtest_wallets.h"
#include "support/cli_wallet.h"
#include "support/rpc_count_proxy.h"

namespace quorvane::cli_regtest::node_chain_test {
namespace {

namespace fs = std::filesystem;

// Every file under `dir` with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[fs::relative(e.path(), dir).string()] = bytes.str();
  }
  return files;
}

// The commands that talk to the node, each as a user would start it.
std::vector<std::vector<std::string>> node_commands(const std::string& deposit) {
  const std::string port = std::to_string(testing::free_loopback_port());
  return {{"onboard", deposit, "--accept-phase0", "--wait-secs", "0"},
          {"recover"},
          {"recover", "--dry-run"},
          {"watch", "--once"},
          {"swap", "--make", "127.0.0.1:" + port, "--accept-timeout-secs", "5"},
          {"serve", "--port", port},
          {"discover", "take", "--wait-secs", "5"}};
}

// The command run to its end, or stopped after a minute (a command that believed the node would
// go on serving or listening).
CliResult run_bounded(const RegtestWallet& w, const std::vector<std::string>& command) {
  auto s = w.start(command[0], std::vector<std::string>(command.begin() + 1, command.end()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (s->pump(100)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "still running after a minute:\n" << s->err();
      s->kill();
      break;
    }
  }
  return s->finish();
}

std::string refusal(const std::string& node_chain, const std::string& wallet_chain) {
  return "error: node follows the \"" + node_chain + "\" chain, but this wallet runs on " +
         wallet_chain + " — refused; point [node] at a " + wallet_chain + " node\n";
}

// Runs each node command and expects it refused with `expected`, the data directory untouched.
void expect_refused_everywhere(const RegtestWallet& w, const std::string& deposit,
                               const std::string& expected,
                               testing::RpcCountProxy* proxy = nullptr) {
  for (const auto& command : node_commands(deposit)) {
    std::string shown;
    for (const auto& word : command) shown += word + " ";
    SCOPED_TRACE(shown);
    const auto before = snapshot(w.data_dir());
    if (proxy) proxy->reset();
    const CliResult r = run_bounded(w, command);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(snapshot(w.data_dir()) == before) << "the data directory changed";
    // Asked once which chain it follows, and nothing else.
    if (proxy) {
      EXPECT_EQ(proxy->counts(), (std::map<std::string, int>{{"getblockchaininfo", 1}}));
    }
  }
}

TEST(RegtestNodeChain, ATestnetWalletOnTheRegtestNodeIsRefusedAndNothingChanges) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet w(*node, "testnet4-wallet");
  testing::write_cli_config(w.config(), w.data_dir(), "testnet", node->node_section());

  // A regtest coin paying the wallet's own deposit key: what `onboard` took before it asked.
  const CliResult a = w.run("address");
  ASSERT_EQ(a.status, 0) << a.err;
  const size_t at = a.out.find("): tb1p");
  ASSERT_NE(at, std::string::npos) << a.out;
  const std::string address = a.out.substr(at + 3, a.out.find('\n', at) - at - 3);
  const auto program = encoding::segwit_decode("tb", address);
  ASSERT_TRUE(program) << address;
  const std::string descriptor = node->rpc(
      "getdescriptorinfo", {"raw(5120" + encoding::to_hex(program->program) + ")"})["descriptor"];
  const auto blocks = node->rpc("generatetodescriptor", {1, descriptor});
  const std::string deposit = node->coinbase_txid(blocks[0].get<std::string>()) + ":0";
  node->mine(100);
  const uint32_t tip = node->height();

  expect_refused_everywhere(w, deposit, refusal("regtest", "testnet4"));
  EXPECT_EQ(node->height(), tip);
  EXPECT_TRUE(node->rpc("getrawmempool").empty());
  // The report changes nothing either: it names the refusal and shows no tip of that chain.
  const CliResult diag = w.run("diag");
  ASSERT_EQ(diag.status, 0) << diag.err;
  EXPECT_NE(diag.out.find("node chain:   REFUSED — node follows the \"regtest\" chain"),
            std::string::npos)
      << diag.out;
  EXPECT_EQ(diag.out.find("tip height:"), std::string::npos) << diag.out;
}

TEST(RegtestNodeChain, ARegtestWalletOnANodeOfAnotherChainIsRefusedAfterOneQuestion) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet w(*node, "regtest-wallet");
  w.fund_and_onboard(*node);
  const std::string deposit = w.fund(*node);
  testing::RpcCountProxy proxy(node->rpc_url(), node->cookie_file());
  testing::write_cli_config(w.config(), w.data_dir(), "regtest", proxy.node_section());

  for (const std::string chain : {"testnet4", "main", "signet", "test"}) {
    SCOPED_TRACE(chain);
    proxy.claim_chain(chain);
    expect_refused_everywhere(w, deposit, refusal(chain, "regtest"), &proxy);
  }
  // The same node under its own name is this wallet's: the deposit onboards, and the node was
  // asked its chain once in the whole command.
  proxy.claim_chain("");
  proxy.reset();
  auto s = w.start("onboard", {deposit, "--accept-phase0", "--wait-secs", "120"});
  s->wait_err("split broadcast: ");
  node->mine(1);
  const CliResult r = s->finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(proxy.counts().at("getblockchaininfo"), 1);
  EXPECT_GT(proxy.total(), 1);
}

}  // namespace
}  // namespace quorvane::cli_regtest::node_chain_test
