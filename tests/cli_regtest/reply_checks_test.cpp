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

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The wallet's files without the spend lookups' memory, which a test looks at by itself.
std::map<std::string, std::string> ledger_and_records(const fs::path& dir) {
  auto files = wallet_files(dir);
  std::erase_if(files, [](const auto& f) {
    return fs::path(f.first).filename() == chain::ScanMemory::kFileName;
  });
  return files;
}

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

}  // namespace
}  // namespace quorvane::cli_regtest::reply_checks_test
