// What counts as the node's answer, on a real regtest node behind a proxy that can make it answer
// as a node still loading its blocks (error -28 to every request), answer the chain question
// without naming a chain, go away, and come back naming another chain:
// - a node that answers only with errors, or names no chain, has not answered: every command
//   behaves as it does with the node down, and no settled swap is re-opened or alarmed from a tip
//   the wallet never read;
// - the long-running loops ask the node which chain it follows whenever it comes back, before
//   anything else, and send nothing more to a node of another chain.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "regtest_wallets.h"
#include "support/cli_wallet.h"
#include "support/rpc_count_proxy.h"
#include "wallet/recovery/recovery_driver.h"

namespace quorvane::cli_regtest::node_answer_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Pumps the sessions for `d`.
void pump_for(const std::vector<CliSession*>& sessions, std::chrono::milliseconds d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until)
    for (auto* s : sessions) s->pump(50);
}

// Two onboarded wallets whose ticket swap ran to its end on both sides, buried past the
// settled-exit depth, and the maker's `recover` has kept the block that settled it.
void settled_maker(testing::RegtestNode& node, std::unique_ptr<RegtestWallet>& maker,
                   std::unique_ptr<RegtestWallet>& taker) {
  maker = std::make_unique<RegtestWallet>(node, "maker");
  taker = std::make_unique<RegtestWallet>(node, "taker");
  maker->fund_and_onboard(node);
  taker->fund_and_onboard(node);
  TicketSwap t = start_ticket_swap(*maker, *taker);
  SwapMiner miner(node, 1);
  ASSERT_TRUE(
      miner.run({t.maker.get(), t.taker.get()}, [&] { return ended(*t.maker) && ended(*t.taker); }))
      << t.maker->err() << t.taker->err();
  ASSERT_EQ(t.maker->finish().status, 0);
  ASSERT_EQ(t.taker->finish().status, 0);
  node.mine(wallet::recovery_driver::kSettledExitDepth + 1);
  const CliResult r = maker->run("recover");
  ASSERT_EQ(r.status, 0) << r.err;
}

// The commands that read the chain for a wallet with a settled swap, each as a user starts it;
// `serve` goes on, so it is read for a few ticks and stopped.
std::vector<std::vector<std::string>> commands() {
  const std::string port = std::to_string(testing::free_loopback_port());
  return {{"recover"},
          {"recover", "--dry-run"},
          {"watch", "--once"},
          {"swap", "--make", "127.0.0.1:" + port, "--accept-timeout-secs", "5", "--poll-secs", "1"},
          {"serve", "--port", "0", "--poll-secs", "1"}};
}

struct Outcome {
  int status = 0;  // -1: still running when stopped (serve)
  std::string err;
};

Outcome run_command(const RegtestWallet& w, const std::vector<std::string>& command) {
  auto s = w.start(command[0], std::vector<std::string>(command.begin() + 1, command.end()));
  if (command[0] == "serve") {
    s->wait_err("serving http://127.0.0.1:", 0, std::chrono::seconds(60));
    pump_for({s.get()}, std::chrono::seconds(4));
    s->kill();
    return {-1, s->err()};
  }
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  while (s->pump(100)) {
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "still running after 90 s:\n" << s->err();
      s->kill();
      break;
    }
  }
  const CliResult r = s->finish();
  return {r.status, r.err};
}

std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += w + " ";
  return s;
}

TEST(RegtestNodeAnswer, ANodeThatAnswersOnlyWithErrorsOrNamesNoChainHasNotAnswered) {
  QV_REGTEST_NODE_OR_SKIP(node);
  std::unique_ptr<RegtestWallet> maker, taker;
  ASSERT_NO_FATAL_FAILURE(settled_maker(*node, maker, taker));
  testing::RpcCountProxy proxy(node->rpc_url(), node->cookie_file());
  testing::write_cli_config(maker->config(), maker->data_dir(), "regtest", proxy.node_section());

  struct Fault {
    const char* what;
    std::function<void(bool)> set;
  };
  const Fault faults[] = {
      {"node down", [&](bool on) { proxy.set_offline(on); }},
      {"loading (-28 to every request)", [&](bool on) { proxy.set_warming_up(on); }},
      {"no chain in its answer", [&](bool on) { proxy.omit_chain(on); }},
  };
  // What each command does with the node down is what it must do with the others.
  std::map<std::string, int> down_status;
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.what);
    fault.set(true);
    for (const auto& command : commands()) {
      const std::string shown = joined(command);
      SCOPED_TRACE(shown);
      const auto before = wallet_files(maker->data_dir());
      const Outcome r = run_command(*maker, command);
      const std::string key = command[0] + (command.size() > 1 ? command[1] : "");
      if (!down_status.contains(key)) down_status[key] = r.status;
      EXPECT_EQ(r.status, down_status[key]) << r.err;
      if (command[0] == "recover") {
        EXPECT_EQ(r.status, 2) << r.err;
      }
      EXPECT_EQ(r.err.find("waiting for the node to catch up"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("recovery scan driven"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("swap ticket"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("node RPC recovered"), std::string::npos) << r.err;
      EXPECT_TRUE(wallet_files(maker->data_dir()) == before) << "the data directory changed";
    }
    fault.set(false);
  }
  // The same wallet through the same proxy, the node answering: recovery runs and finds the
  // swap settled where it was.
  const CliResult r = maker->run("recover");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("recovery scan driven"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("ALARM"), std::string::npos) << r.err;
}

// The node goes away for a few seconds and comes back naming another chain, then its own again,
// under a `serve` and under a `watch` guarding an escrow: after the outage the first request is
// the chain question, the node of the other chain is asked that question and nothing else (no
// read, no broadcast), and once it names the wallet's chain again the loops go on.
TEST(RegtestNodeAnswer, TheLoopsAskTheChainAgainWhenTheNodeComesBack) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  maker.fund_and_onboard(*node);
  taker.fund_and_onboard(*node);
  // A swap both sides leave once their escrows are confirmed: the maker's escrow waits for its
  // refund, which `watch` guards.
  TicketSwap t = start_ticket_swap(maker, taker);
  SwapMiner miner(*node, 1);
  miner.after_role_block = [&] {
    t.maker->kill();
    t.taker->kill();
  };
  ASSERT_TRUE(miner.run({t.maker.get(), t.taker.get()},
                        [&] { return ended(*t.maker) && ended(*t.taker); }))
      << t.maker->err() << t.taker->err();
  const std::string sid = session_of(t.maker->err());
  ASSERT_EQ(sid.size(), 64u) << t.maker->err();

  testing::RpcCountProxy proxy(node->rpc_url(), node->cookie_file());
  testing::write_cli_config(maker.config(), maker.data_dir(), "regtest", proxy.node_section());
  struct Loop {
    const char* name;
    std::vector<std::string> args;
    const char* running;  // a line that says the loop is under way
  };
  const Loop loops[] = {
      {"watch", {"--poll-secs", "1"}, "  guarding "},
      {"serve", {"--port", "0", "--poll-secs", "1"}, "serving http://127.0.0.1:"},
  };
  const std::string refusal =
      "node follows the \"main\" chain, but this wallet runs on regtest — refused; point [node] at "
      "a regtest node";
  for (const auto& loop : loops) {
    SCOPED_TRACE(loop.name);
    auto s = maker.start(loop.name, loop.args);
    ASSERT_NE(s->wait_err(loop.running, 0, std::chrono::seconds(90)), std::string::npos);
    pump_for({s.get()}, std::chrono::seconds(2));

    proxy.set_offline(true);
    const size_t gone = s->wait_err("ALARM: node RPC unreachable (", 0, std::chrono::seconds(60));
    ASSERT_NE(gone, std::string::npos);
    pump_for({s.get()}, std::chrono::seconds(4));

    // Back, naming another chain.
    proxy.reset();
    proxy.claim_chain("main");
    proxy.set_offline(false);
    pump_for({s.get()}, std::chrono::seconds(5));
    std::fprintf(stderr, "%s, node back naming main, first 5 s: %s\n", loop.name,
                 testing::describe_counts(proxy.counts()).c_str());
    const size_t refused = s->wait_err(refusal, gone, std::chrono::seconds(60));
    ASSERT_NE(refused, std::string::npos);
    pump_for({s.get()}, std::chrono::seconds(4));
    const auto on_main = proxy.counts();
    std::fprintf(stderr, "%s, node back naming main, until 4 s after the refusal: %s\n",
                 loop.name, testing::describe_counts(on_main).c_str());
    EXPECT_GE(on_main.count("getblockchaininfo"), 1u);
    EXPECT_EQ(on_main.size(), 1u) << testing::describe_counts(on_main);
    EXPECT_EQ(s->err().find("node RPC recovered", gone), std::string::npos) << s->err();
    EXPECT_FALSE(ended(*s)) << s->err();

    // Its own chain again: asked first, then used.
    proxy.reset();
    proxy.claim_chain("");
    const size_t recovered =
        s->wait_err("node RPC recovered — tracking tip ", refused, std::chrono::seconds(60));
    ASSERT_NE(recovered, std::string::npos);
    pump_for({s.get()}, std::chrono::seconds(2));
    const auto back = proxy.forwarded();
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(back.front(), "getblockchaininfo");
    EXPECT_GT(back.size(), 1u);
    std::fprintf(stderr, "%s, node back on regtest for ~2 s: %s\n", loop.name,
                 testing::describe_counts(proxy.counts()).c_str());

    // A restart seen only as a node still loading: asked again too.
    proxy.set_warming_up(true);
    // (the alarm, not another line of the pass that names the error: the pass must have ended;
    // and from the recovery on, since a pass names a refusal in its ledger line before the pass's
    // alarm does, so an alarm naming the refusal can stand after the refusal's first mention)
    const size_t loading =
        s->wait_err("ALARM: node RPC unreachable (", recovered, std::chrono::seconds(60));
    ASSERT_NE(loading, std::string::npos);
    proxy.reset();
    proxy.set_warming_up(false);
    ASSERT_NE(s->wait_err("node RPC recovered — tracking tip ", loading, std::chrono::seconds(60)),
              std::string::npos);
    ASSERT_FALSE(proxy.forwarded().empty()) << s->err();
    EXPECT_EQ(proxy.forwarded().front(), "getblockchaininfo") << s->err();
    s->kill();
  }
}

}  // namespace
}  // namespace quorvane::cli_regtest::node_answer_test
