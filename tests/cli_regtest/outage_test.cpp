// A node outage in the middle of a live swap on a real regtest node: the maker reaches its node
// through a proxy that stops answering for a while. Its log says once that the node went silent
// and once that it is back (as `watch` does), shows the backstop's state only when it changes,
// says a step that fails each pass during the outage once, and the swap still completes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "regtest_wallets.h"
#include "support/cli_wallet.h"
#include "support/rpc_count_proxy.h"

namespace quorvane::cli_regtest::outage_test {
namespace {

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(RegtestOutage, ALiveSwapReportsTheNodeGoingAndComingOnceAndTheBackstopOnChange) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  maker.fund_and_onboard(*node);
  taker.fund_and_onboard(*node);
  testing::RpcCountProxy proxy(node->rpc_url(), node->cookie_file());
  testing::write_cli_config(maker.config(), maker.data_dir(), "regtest", proxy.node_section());

  auto [m, t] = start_ticket_swap(maker, taker);
  ASSERT_NE(m->err().find("swap ticket (send this whole line to your taker): "), std::string::npos)
      << m->err();
  // Once both Setups are on the wire, the node goes silent for a few ticks, then comes back.
  SwapMiner miner(*node, 1);
  miner.before_role_block = [&] {
    proxy.set_offline(true);
    const size_t alarm = m->wait_err("ALARM: node RPC unreachable (", 0, std::chrono::seconds(30));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (alarm != std::string::npos && std::chrono::steady_clock::now() < until) {
      m->pump(50);
      t->pump(50);
    }
    proxy.set_offline(false);
  };
  // A second outage while the maker babysits its completion (no block comes meanwhile): the
  // steps that fail each pass for it say so once, and once when they get through again.
  bool babysit_outage = false;
  const auto done = [&] {
    if (!babysit_outage && m->err().find("babysitting until it CONFIRMS") != std::string::npos) {
      babysit_outage = true;
      proxy.set_offline(true);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
      while (std::chrono::steady_clock::now() < until) {
        m->pump(50);
        t->pump(50);
      }
      proxy.set_offline(false);
      for (int i = 0; i < 40; ++i) m->pump(50);
    }
    return ended(*m) && ended(*t);
  };
  ASSERT_TRUE(miner.run({m.get(), t.get()}, done)) << m->err() << t->err();
  const CliResult r = m->finish();
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(t->finish().status, 0);
  EXPECT_NE(r.err.find("SWAP COMPLETED — our completion is confirmed on chain"), std::string::npos);
  EXPECT_EQ(count_of(r.err, "ALARM: node RPC unreachable ("), babysit_outage ? 2u : 1u) << r.err;
  EXPECT_LE(count_of(r.err, "completion babysit failed"), 1u) << r.err;
  EXPECT_LE(count_of(r.err, "ledger: coins not checked"), 1u) << r.err;
  std::cerr << "[ value ] babysit outage: " << babysit_outage << "; \"completion babysit failed\" "
            << count_of(r.err, "completion babysit failed") << ", \"coins not checked\" "
            << count_of(r.err, "ledger: coins not checked") << "\n";
  EXPECT_NE(r.err.find("); the swap is BLIND until the node returns — it cannot observe spends or "
                       "broadcast\n"),
            std::string::npos)
      << r.err;
  // Each outage is said back once, but for one the swap outlived: the second outage can begin in
  // the middle of the tick that reads our completion confirmed, and the swap then ends during it.
  const size_t last_alarm = r.err.rfind("ALARM: node RPC unreachable (");
  const size_t last_back = r.err.rfind("node RPC recovered — tracking tip ");
  const bool ended_in_outage = last_back == std::string::npos || last_alarm > last_back;
  EXPECT_EQ(count_of(r.err, "node RPC recovered — tracking tip "),
            (babysit_outage ? 2u : 1u) - (ended_in_outage ? 1u : 0u))
      << r.err;
  if (ended_in_outage)
    EXPECT_NE(r.err.find("SWAP COMPLETED", last_alarm), std::string::npos) << r.err;
  // Every tick passes the backstop, but its state is shown only when it changes.
  const size_t states = count_of(r.err, "] backstop: ");
  EXPECT_GE(states, 1u) << r.err;
  EXPECT_LE(states, 4u) << r.err;
}

}  // namespace
}  // namespace quorvane::cli_regtest::outage_test
