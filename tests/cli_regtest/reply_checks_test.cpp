// Replies that are not what was asked, on a real regtest node behind a proxy that changes chosen
// replies of the node and passes the rest through:
// - a block whose transaction list is emptied, during one `recover` of the secret learner whose
//   escrow the holder's completion took: the pass is no answer, nothing of it is remembered, and
//   the learner's next honest passes find the completion and claim the holder's escrow;
// - an output reply that is an empty object, under a running `watch`: no pass takes it for an
//   answer, and no coin moves.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include "chain/json_read.h"
#include "chain/scan_memory.h"
#include "chain_moves.h"
#include "regtest_wallets.h"
#include "support/cli_wallet.h"
#include "support/rpc_count_proxy.h"

namespace quorvane::cli_regtest::reply_checks_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Change = testing::RpcCountProxy::ReplyChange;

void pump_for(CliSession& s, std::chrono::milliseconds d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until && s.pump(50)) {
  }
}

// The learner's escrow is taken by the holder's completion while both programs are down. One
// `recover` of the learner meets that completion's block with its transaction list emptied: the
// pass must not count as an answer (exit 2, nothing moved, the spend memory as it was), and the
// honest passes after it claim the holder's escrow. Before, the pass exited 0 and kept the
// learner's escrow as unspent up to the tip, so no later pass ever read that block again: the
// learner never claimed, and a holder that refunds at maturity kept both escrows.
TEST(RegtestReplyChecks, AnEmptiedBlockInOnePassNeverKeepsTheLearnerFromItsClaim) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  KilledAtCompletion k;
  ASSERT_NO_FATAL_FAILURE(kill_at_holders_completion(*node, maker, taker, k));
  const RegtestWallet& learner = k.maker_holds ? taker : maker;
  const std::string& sid = k.sid;
  const std::string& completion = k.completion;
  node->mine(1);
  const auto found = node->rpc("getrawtransaction", {completion, 1});
  ASSERT_TRUE(found.contains("blockhash")) << found.dump();
  const std::string block = found["blockhash"].get<std::string>();
  const std::string learner_status = learner.run("status").out;
  ASSERT_NE(learner_status.find(sid + "  Released"), std::string::npos) << learner_status;

  testing::RpcCountProxy proxy(node->rpc_url(), node->cookie_file());
  testing::write_cli_config(learner.config(), learner.data_dir(), "regtest", proxy.node_section());
  const fs::path memory = learner.data_dir() / chain::ScanMemory::kFileName;
  const std::string memory_before = file_bytes(memory);
  const auto files_before = ledger_and_records(learner.data_dir());

  // The one odd pass: every reply for that block comes without its transactions.
  proxy.set_reply_change(Change{
      .method = "getblock",
      .asked = [&](const std::vector<chain::Json>& p) { return !p.empty() && p[0] == block; },
      .change =
          [](chain::RpcTransport&, const std::vector<chain::Json>&, chain::Json b) {
            b["tx"] = chain::Json::array();
            return b;
          },
      .times = 1'000'000});
  const CliResult odd = learner.run("recover");
  const int changed = proxy.replies_changed();
  proxy.set_reply_change(std::nullopt);
  std::fprintf(stderr, "emptied block pass: exit %d, %d replies changed, %d requests (%s)\n",
               odd.status, changed, proxy.total(),
               testing::describe_counts(proxy.counts()).c_str());
  show("learner, emptied block", odd.err);
  EXPECT_GE(changed, 1);
  EXPECT_EQ(odd.status, 2) << odd.err;
  EXPECT_NE(odd.err.find("its transactions do not begin with a coinbase"), std::string::npos)
      << odd.err;
  EXPECT_EQ(odd.err.find("no longer counts"), std::string::npos) << odd.err;
  EXPECT_EQ(file_bytes(memory), memory_before) << "the spend memory changed";
  EXPECT_EQ(changed_files(files_before, ledger_and_records(learner.data_dir())),
            std::vector<std::string>{})
      << odd.err;

  // Honest passes, a block after each: the learner reads the holder's completion and claims.
  std::string logs;
  bool claimed = false;
  for (int round = 0; round < 40 && !claimed; ++round) {
    proxy.reset();
    const CliResult r = learner.run("recover");
    logs += r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    std::fprintf(stderr, "honest pass %d: exit %d, %d requests\n", round, r.status, proxy.total());
    claimed = learner.run("status").out.find(sid + "  Completed") != std::string::npos;
    node->mine(1);
  }
  show("learner, honest passes", logs);
  EXPECT_TRUE(claimed) << learner.run("status").out << logs;
  const auto back = coins_of(learner.run("status").out, {"Swapped/Unspent"});
  ASSERT_EQ(back.size(), 1u) << learner.run("status").out;
  EXPECT_GT(node->confirmations(back[0].second.substr(0, 64)).value_or(0), 0u);
  std::cerr << "[ value ] learner back " << back[0].first << " sats\n";
}

// A swap both sides left once their escrows confirmed: the maker's `watch` guards its escrow. For
// a few of its passes every output reply is an empty object: none of them is an answer, and no
// coin of the wallet moves (before, each such pass wrote the wallet's units, change and reserve
// off the chain, and the next honest pass brought them back).
TEST(RegtestReplyChecks, ARunningWatchTakesNoEmptyOutputReplyForAnAnswer) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  maker.fund_and_onboard(*node);
  taker.fund_and_onboard(*node);
  TicketSwap t = start_ticket_swap(maker, taker);
  SwapMiner miner(*node, 1);
  miner.after_role_block = [&] {
    t.maker->kill();
    t.taker->kill();
  };
  ASSERT_TRUE(
      miner.run({t.maker.get(), t.taker.get()}, [&] { return ended(*t.maker) && ended(*t.taker); }))
      << t.maker->err() << t.taker->err();

  testing::RpcCountProxy proxy(node->rpc_url(), node->cookie_file());
  testing::write_cli_config(maker.config(), maker.data_dir(), "regtest", proxy.node_section());
  const std::string held_before = held(maker.run("status").out);
  // Its first passes read every output reply as an empty object; then the node's own again.
  proxy.set_reply_change(Change{.method = "gettxout",
                                .asked = {},
                                .change = [](chain::RpcTransport&, const std::vector<chain::Json>&,
                                             chain::Json) { return chain::Json::object(); },
                                .times = 1'000'000});
  auto w = maker.start("watch", {"--poll-secs", "1"});
  EXPECT_NE(w->wait_err("its reply carries no output", 0, std::chrono::seconds(90)),
            std::string::npos)
      << w->err();
  pump_for(*w, std::chrono::seconds(3));
  const int changed = proxy.replies_changed();
  proxy.set_reply_change(std::nullopt);
  const size_t honest = w->err().size();
  ASSERT_NE(w->wait_err("  guarding ", 0, std::chrono::seconds(90)), std::string::npos) << w->err();
  pump_for(*w, std::chrono::seconds(3));
  w->kill();
  const std::string log = w->err();
  std::fprintf(stderr, "running watch: %d output replies emptied\n", changed);
  show("maker watch", log);
  EXPECT_GE(changed, 1);
  EXPECT_EQ(log.find("no longer counts"), std::string::npos) << log;
  EXPECT_NE(log.substr(0, honest).find("ALARM: node RPC unreachable ("), std::string::npos) << log;
  EXPECT_EQ(held(maker.run("status").out), held_before);
}

// An onboarded wallet whose node answers every output it names with more confirmations than its
// chain holds (the tip's height + 50), or at a best block it says it does not have: such a reply
// contradicts the chain it came with, and is no answer. `recover` and `watch --once` exit 2 with
// nothing moved and the node named, and `onboard` of a new deposit names the node rather than
// saying the deposit is not there; the next honest runs find every coin where it was. Before, the
// wallet read each such reply as "not found": both passes exited 0 with every coin "no longer
// counts" (put back by the next honest pass), and `onboard` said the deposit was not found.
TEST(RegtestReplyChecks, AnOutputReplyThatContradictsItsChainIsNoAnswer) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet w(*node, "wallet");
  w.fund_and_onboard(*node);
  const std::string deposit = w.fund(*node);
  testing::RpcCountProxy proxy(node->rpc_url(), node->cookie_file());
  testing::write_cli_config(w.config(), w.data_dir(), "regtest", proxy.node_section());
  const std::string held_before = held(w.run("status").out);
  const auto files_before = ledger_and_records(w.data_dir());
  size_t held_count = 0;
  for (size_t at = held_before.find("/Unspent"); at != std::string::npos;
       at = held_before.find("/Unspent", at + 1))
    ++held_count;

  struct Case {
    const char* what;
    std::function<chain::Json(chain::RpcTransport&, chain::Json)> change;
  };
  const Case cases[] = {
      {"confirmations above the tip's height + 1",
       [](chain::RpcTransport& n, chain::Json out) {
         const auto tip = n.call("getblockcount", {});
         out["confirmations"] = (tip ? tip->get<int64_t>() : 0) + 50;
         return out;
       }},
      {"a best block the node does not have",
       [](chain::RpcTransport&, chain::Json out) {
         out["bestblock"] = std::string(64, 'e');
         return out;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    proxy.set_reply_change(
        Change{.method = "gettxout",
               .asked = {},
               .change =
                   [&](chain::RpcTransport& n, const std::vector<chain::Json>&, chain::Json out) {
                     return out.is_null() ? out : c.change(n, std::move(out));
                   },
               .times = 1'000'000});
    for (const std::vector<std::string>& command : {std::vector<std::string>{"recover"},
                                                    {"watch", "--once"},
                                                    {"onboard", deposit, "--accept-phase0"}}) {
      SCOPED_TRACE(command[0]);
      proxy.reset();
      const CliResult r = w.run(command[0], std::vector(command.begin() + 1, command.end()));
      std::fprintf(stderr, "%s, %s: exit %d, %d replies changed\n", c.what, command[0].c_str(),
                   r.status, proxy.replies_changed());
      show(command[0].c_str(), r.err);
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_EQ(r.err.find("no longer counts"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("deposit not found"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("gettxout: the node did not answer: its reply "), std::string::npos)
          << r.err;
      EXPECT_EQ(changed_files(files_before, ledger_and_records(w.data_dir())),
                std::vector<std::string>{});
    }
    proxy.set_reply_change(std::nullopt);
  }
  // The node's own replies again: every coin is where it was, and the deposit onboards.
  for (const char* command : {"recover", "watch"}) {
    const CliResult r =
        command == std::string("watch") ? w.run("watch", {"--once"}) : w.run(command);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("no longer counts"), std::string::npos) << r.err;
  }
  EXPECT_EQ(held(w.run("status").out), held_before);
  std::fprintf(stderr, "coins held throughout: %zu\n", held_count);
  auto s = w.start("onboard", {deposit, "--accept-phase0", "--wait-secs", "120"});
  s->wait_err("split broadcast: ");
  node->mine(1);
  EXPECT_EQ(s->finish().status, 0);
}

}  // namespace
}  // namespace quorvane::cli_regtest::reply_checks_test
