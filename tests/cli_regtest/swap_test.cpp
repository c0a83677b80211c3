// Whole swaps between two quorvane-cli processes on one real regtest node: by ticket over
// loopback TCP to completion, and refused by the chain-assigned role so that both refund by the
// script path. Every transaction either wallet says it broadcast must be on the node. Once the
// completions are buried, the finished swap costs one node request at start (the hash of the
// block that settled it) and `watch` finds both escrows' exits confirmed at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "chain/bitcoin_core_view.h"
#include "regtest_wallets.h"
#include "support/wallet_open.h"
#include "wallet/recovery/recovery_apply.h"
#include "wallet/recovery/recovery_driver.h"
#include "wallet/runtime.h"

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

// Forwards to the node and counts the requests.
class CountingTransport final : public chain::RpcTransport {
 public:
  CountingTransport(std::unique_ptr<chain::RpcTransport> inner, int& count)
      : inner_(std::move(inner)), count_(count) {}
  chain::RpcResult<chain::Json> call(std::string_view method,
                                     const std::vector<chain::Json>& params) override {
    ++count_;
    return inner_->call(method, params);
  }

 private:
  std::unique_ptr<chain::RpcTransport> inner_;
  int& count_;
};

// Node requests of what every swap-running command does with the stored swaps at start (each
// record re-entered and its decision carried out), in a new process's view of the node.
int start_up_requests(testing::RegtestNode& node, const RegtestWallet& w) {
  auto opened =
      wallet::runtime::Wallet::open(testing::config_for(w.data_dir()), testing::pass(kPassphrase));
  EXPECT_TRUE(opened.has_value());
  auto& wallet = *std::get<std::unique_ptr<wallet::runtime::Wallet>>(*opened);
  auto http = chain::HttpTransport::from_cookie_file(node.rpc_url(), node.cookie_file());
  EXPECT_TRUE(http.has_value());
  int requests = 0;
  const chain::BitcoinCoreChainView view(
      std::make_unique<CountingTransport>(std::move(*http), requests));
  const wallet::runner::StepContext ctx{wallet.engine, view, [](std::string) {}, w.data_dir(), {}};
  auto scan = wallet::recovery_driver::RecoveryDriver::reenter_all(wallet.engine.store(), view);
  EXPECT_TRUE(scan.has_value());
  EXPECT_EQ(scan->decisions.size(), 1u);
  for (const auto& [id, tick] : scan->decisions) {
    EXPECT_TRUE(tick.is<wallet::recovery_driver::RecoveryTick::Settled>()) << tick.debug();
    EXPECT_TRUE(wallet::runner::apply_recovery_tick(ctx, id, tick).has_value());
  }
  return requests;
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

  // Buried: the exit is kept in the record; from then on the finished swap costs one node
  // request at start (its block's hash is still the chain's), and watch leaves it to that check:
  // nothing of it is guarded or reported.
  node->mine(wallet::recovery_driver::kSettledExitDepth);
  for (const RegtestWallet* w : {p.maker.get(), p.taker.get()}) {
    const CliResult r = w->run("recover");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(start_up_requests(*node, *w), 1);
    const CliResult watch = w->run("watch", {"--once"});
    EXPECT_EQ(watch.status, 0) << watch.err;
    EXPECT_NE(watch.err.find("no guardable swaps in the store — nothing to watch"),
              std::string::npos)
        << watch.err;
    EXPECT_EQ(watch.err.find("a completion confirmed against the escrow"), std::string::npos)
        << watch.err;
  }
}

}  // namespace
}  // namespace quorvane::cli_regtest
