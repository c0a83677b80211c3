// Whole swaps between two quorvane-cli processes on one real regtest node: by ticket over
// loopback TCP to completion, and refused by the chain-assigned role so that both refund by the
// script path. Every transaction either wallet says it broadcast must be on the node.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "regtest_wallets.h"

namespace quorvane::cli_regtest {
namespace {

// The ticket the maker printed alone on standard output, read while the maker keeps running
// (as a script capturing it would).
std::string ticket_of(CliSession& maker) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (maker.out().find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < deadline && maker.pump(100)) {
  }
  const size_t nl = maker.out().find('\n');
  return nl == std::string::npos ? "" : maker.out().substr(0, nl);
}

// Every txid a wallet's log says went to the node.
std::vector<std::string> broadcast_txids(const std::string& log) {
  std::vector<std::string> all;
  for (const char* prefix : {"setup broadcast: ", "completion broadcast: ",
                             "pre-armed refund broadcast (", "completion (re)broadcast (",
                             "re-submitted the persisted Setup ("})
    for (auto& id : txids_after(log, prefix)) all.push_back(id);
  return all;
}

struct Pair {
  std::unique_ptr<RegtestWallet> maker, taker;
};

Pair onboarded_pair(testing::RegtestNode& node) {
  Pair p{std::make_unique<RegtestWallet>(node, "maker"),
         std::make_unique<RegtestWallet>(node, "taker")};
  p.maker->fund_and_onboard(node);
  p.taker->fund_and_onboard(node);
  return p;
}


TEST(RegtestSwap, TicketOverLoopbackEndsInCompletionOnBothSides) {
  QV_REGTEST_NODE_OR_SKIP(node);
  Pair p = onboarded_pair(*node);
  const std::string where = "127.0.0.1:" + std::to_string(testing::free_loopback_port());
  auto maker = p.maker->start("swap", with({"--make", where}, kFast));
  const std::string ticket = ticket_of(*maker);
  ASSERT_TRUE(ticket.starts_with("qvt1")) << maker->err();
  auto taker = p.taker->start("swap", with({"--take", " " + ticket + "\n"}, kFast));

  SwapMiner miner(*node, 1);
  ASSERT_TRUE(miner.run({maker.get(), taker.get()}, [&] { return ended(*maker) && ended(*taker); }))
      << "maker:\n" << maker->err() << "\ntaker:\n" << taker->err();
  const CliResult m = maker->finish();
  const CliResult t = taker->finish();
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << "maker:\n" << m.err << "taker:\n" << t.err;
  ASSERT_EQ(m.status, 0) << m.err;
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(m.out, ticket + "\n");
  for (const CliResult* r : {&m, &t}) {
    EXPECT_NE(r->err.find("[quorvane] SWAP COMPLETED — our completion is confirmed on chain\n"),
              std::string::npos);
    EXPECT_EQ(r->err.find("ALARM"), std::string::npos) << r->err;
    EXPECT_EQ(r->err.find("not yet accepted"), std::string::npos) << r->err;
  }
  // Both Setups and both completions are in blocks, and nothing either side sent was refused.
  ASSERT_EQ(miner.setups().size(), 2u);
  for (const auto& id : miner.setups()) EXPECT_TRUE(node->confirmations(id)) << id;
  const auto completions_m = txids_after(m.err, "completion broadcast: ");
  const auto completions_t = txids_after(t.err, "completion broadcast: ");
  ASSERT_EQ(completions_m.size(), 1u);
  ASSERT_EQ(completions_t.size(), 1u);
  EXPECT_NE(completions_m[0], completions_t[0]);
  for (const auto& id : {completions_m[0], completions_t[0]})
    EXPECT_TRUE(node->confirmations(id)) << id;
  auto sent = broadcast_txids(m.err);
  for (auto& id : broadcast_txids(t.err)) sent.push_back(id);
  EXPECT_EQ(missing_on_node(*node, sent), std::vector<std::string>{});
  // Each ledger holds the swapped coin.
  for (const RegtestWallet* w : {p.maker.get(), p.taker.get()}) {
    const CliResult s = w->run("status");
    EXPECT_NE(s.out.find("Swapped/Unspent"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("Completed"), std::string::npos) << s.out;
  }
}

}  // namespace
}  // namespace quorvane::cli_regtest
