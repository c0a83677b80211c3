// A node outage in the middle of a live swap on a real regtest node: the maker reaches its node
// through a proxy that stops answering for a while. Its log says once that the node went silent
// and once that it is back (as `watch` does), shows the backstop's state only when it changes,
// says a step that fails each pass during the outage once, and the swap still completes.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

#include "regtest_wallets.h"
#include "support/cli_wallet.h"
#include "support/rpc_count_proxy.h"
#include "tx/outpoint.h"
#include "tx/transaction.h"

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
  // A second outage while the maker babysits its completion: the steps that fail each pass for it
  // say so once, and once when they get through again. No block is mined while the maker's
  // completion (it spends the taker's escrow) waits in the mempool until that outage is over, so
  // the maker cannot read it confirmed and end before the outage: each of its ticks during the
  // outage fails. Should the completion be in a block all the same when the outage would begin (a
  // block mined in the moment between the hold's look at the mempool and the block), the swap may
  // end before a tick meets the outage: then there is no second outage, and none is counted.
  std::optional<tx::OutPoint> taker_escrow;
  const auto completion_waits = [&] {
    if (!taker_escrow) {
      const auto setups = txids_after(t->err(), "setup broadcast: ");
      if (setups.empty()) return false;
      const auto setup = node->rpc("getrawtransaction", {setups[0], true});
      uint32_t vout = 0;
      double most = -1;
      for (const auto& out : setup.at("vout"))
        if (out.at("value").get<double>() > most) {
          most = out.at("value").get<double>();
          vout = out.at("n").get<uint32_t>();
        }
      taker_escrow = tx::OutPoint{*tx::txid_from_hex(setups[0]), vout};
    }
    const nlohmann::json prevout = {{"txid", tx::txid_hex(taker_escrow->txid)},
                                    {"vout", taker_escrow->vout}};
    const auto spending = node->rpc("gettxspendingprevout", {nlohmann::json::array({prevout})});
    return spending.at(0).contains("spendingtxid");
  };
  bool babysit_outage = false, babysit_seen = false;
  miner.hold = [&] { return miner.escrows_in() && !babysit_seen && completion_waits(); };
  const std::string babysit = " is on the wire; babysitting until it CONFIRMS";
  const auto done = [&] {
    if (const size_t at = m->err().find(babysit); !babysit_seen && at != std::string::npos) {
      babysit_seen = true;
      // No block comes while this runs: the miner waits for it.
      const std::string completion = m->err().substr(at - 64, 64);
      babysit_outage = node->confirmations(completion).value_or(0) == 0;
      std::cerr << "[ outage ] the maker's completion " << completion
                << (babysit_outage ? " waits in the mempool: the second outage begins"
                                   : " was already mined: no second outage")
                << "\n";
      if (babysit_outage) {
        proxy.set_offline(true);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
        while (std::chrono::steady_clock::now() < until) {
          m->pump(50);
          t->pump(50);
        }
        proxy.set_offline(false);
        for (int i = 0; i < 40; ++i) m->pump(50);
      }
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
  // Each outage is said back once.
  EXPECT_EQ(count_of(r.err, "node RPC recovered — tracking tip "), babysit_outage ? 2u : 1u)
      << r.err;
  // The second came back before the swap ended.
  EXPECT_LT(r.err.rfind("node RPC recovered — tracking tip "), r.err.find("SWAP COMPLETED"))
      << r.err;
  // Every tick passes the backstop, but its state is shown only when it changes.
  const size_t states = count_of(r.err, "] backstop: ");
  EXPECT_GE(states, 1u) << r.err;
  EXPECT_LE(states, 4u) << r.err;
}

}  // namespace
}  // namespace quorvane::cli_regtest::outage_test
