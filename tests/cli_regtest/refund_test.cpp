// Swaps that end by refund on a real regtest node: refused by the chain-assigned role (both
// sides refund by the script path), a partner killed once both escrows confirmed (the survivor
// refunds on its own; the killed wallet's `recover` brings its refund home), and `watch` on a
// wallet restored from a backup firing the dead wallet's refund with a CPFP package.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "regtest_wallets.h"

namespace quorvane::cli_regtest::refund_test {
namespace {

// The refund a log says was registered after it confirmed: "<sid>: settlement output
// <txid>:<vout> registered".
std::vector<std::string> registered_outputs(const std::string& log) {
  return txids_after(log, ": settlement output ");
}

// A refund on the node: confirmed, spending its escrow by the script path (signature, leaf
// script, control block).
void expect_script_path_refund(testing::RegtestNode& node, const std::string& txid) {
  ASSERT_TRUE(node.confirmations(txid)) << txid;
  const auto tx = node.rpc("getrawtransaction", {txid, true});
  ASSERT_EQ(tx["vin"].size(), 1u);
  EXPECT_EQ(tx["vin"][0]["txinwitness"].size(), 3u) << tx.dump();
}

void expect_no_refusals(const std::string& log) {
  EXPECT_EQ(log.find("not yet accepted"), std::string::npos) << log;
  EXPECT_EQ(log.find("broadcast failed"), std::string::npos) << log;
}

TEST(RegtestRefund, RoleRefusedSwapRefundsBothSidesByScriptPath) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  maker.fund_and_onboard(*node);
  taker.fund_and_onboard(*node);
  TicketSwap s = start_ticket_swap(maker, taker);

  SwapMiner miner(*node, 0);
  miner.after_role_block = [&] { miner.blocks_per_round = 10; };
  ASSERT_TRUE(miner.run({s.maker.get(), s.taker.get()},
                        [&] { return ended(*s.maker) && ended(*s.taker); }))
      << s.maker->err() << s.taker->err();
  const CliResult m = s.maker->finish(), t = s.taker->finish();
  show("maker", m.err);
  show("taker", t.err);
  for (const CliResult* r : {&m, &t}) {
    ASSERT_EQ(r->status, 0) << r->err;
    EXPECT_NE(r->err.find("swap routed to the refund exit: "), std::string::npos);
    EXPECT_NE(r->err.find("refund path resolved — record terminal: Refunded\n"), std::string::npos);
    expect_no_refusals(r->err);
    const auto refunds = registered_outputs(r->err);
    ASSERT_EQ(refunds.size(), 1u) << r->err;
    expect_script_path_refund(*node, refunds[0]);
  }
  // Each unit went into its Setup, which the chain holds: the ledger says so without a
  // `recover` in between, and never offers the unit again.
  ASSERT_EQ(miner.setups().size(), 2u);
  for (const RegtestWallet* w : {&maker, &taker}) {
    const std::string status = w->run("status").out;
    int spent = 0;
    for (const auto& setup : miner.setups()) {
      const std::string state = coin_state(status, first_input(*node, setup));
      EXPECT_NE(state, "PreEncumbrance/Unspent") << status;
      spent += state == "PreEncumbrance/Spent";
    }
    EXPECT_EQ(spent, 1) << status;
  }
}

TEST(RegtestRefund, KilledPartnerSurvivorRefundsAndRecoverBringsTheKilledRefundHome) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  maker.fund_and_onboard(*node);
  taker.fund_and_onboard(*node);
  TicketSwap s = start_ticket_swap(maker, taker);

  // The taker stops before the block that confirms the last escrow and dies right after it.
  SwapMiner miner(*node, 1);
  miner.before_role_block = [&] {
    EXPECT_TRUE(record_written(*s.taker, taker)) << s.taker->err();
    s.taker->signal(SIGSTOP);
  };
  CliResult early;
  miner.after_role_block = [&] {
    s.taker->kill();
    early = taker.run("recover");  // right away: its refund is not due yet
    miner.blocks_per_round = 10;
  };
  ASSERT_TRUE(miner.run({s.maker.get(), s.taker.get()}, [&] { return ended(*s.maker); }))
      << s.maker->err() << s.taker->err();
  const CliResult m = s.maker->finish();
  show("maker", m.err);
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_NE(m.err.find("refund path resolved — record terminal: Refunded\n"), std::string::npos);
  expect_no_refusals(m.err);
  const auto survivor_refund = registered_outputs(m.err);
  ASSERT_EQ(survivor_refund.size(), 1u) << m.err;
  expect_script_path_refund(*node, survivor_refund[0]);

  // The killed wallet, run again as the chain advances: not yet due, then its refund goes out,
  // then it is confirmed and home in the ledger.
  ASSERT_EQ(early.status, 0) << early.err;
  EXPECT_NE(early.err.find("refund not yet actionable (immature, no completion)"),
            std::string::npos)
      << early.err;
  // Dry runs only report, until the refund is due.
  CliResult r;
  for (int i = 0; i < 30; ++i) {
    r = taker.run("recover", {"--dry-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    if (r.err.find(": dry-run — would broadcast the pre-armed refund") != std::string::npos) break;
    node->mine(10);
  }
  EXPECT_NE(r.err.find(": dry-run — would broadcast the pre-armed refund"), std::string::npos)
      << r.err;
  EXPECT_TRUE(node->rpc("getrawmempool").empty());
  std::string logs;
  for (int i = 0; i < 60 && r.err.find("record advanced to Refunded") == std::string::npos; ++i) {
    node->mine(10);
    r = taker.run("recover");
    ASSERT_EQ(r.status, 0) << r.err;
    logs += r.err;
  }
  show("taker recover", logs);
  EXPECT_NE(logs.find(": pre-armed refund broadcast ("), std::string::npos);
  expect_no_refusals(logs);
  const auto home = registered_outputs(logs);
  ASSERT_EQ(home.size(), 1u) << logs;
  expect_script_path_refund(*node, home[0]);
  const CliResult status = taker.run("status");
  EXPECT_NE(status.out.find(home[0]), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Refunded"), std::string::npos) << status.out;
}

TEST(RegtestRefund, WatchOnARestoredBackupFiresAndBumpsTheDeadWalletsRefund) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  RegtestWallet second_device(*node, "second", "", false);
  // The dead device's ledger never sees what its restored copy does with the keys they share
  // (the copy pays the refund's bump from the shared reserve); the copy's own ledger is checked.
  maker.ledger_may_disagree(
      "its restored copy on the second device bumped the refund from their shared reserve");
  maker.fund_and_onboard(*node);
  taker.fund_and_onboard(*node);
  TicketSwap s = start_ticket_swap(maker, taker);

  SwapMiner miner(*node, 1);
  miner.before_role_block = [&] {
    EXPECT_TRUE(record_written(*s.maker, maker)) << s.maker->err();
    s.maker->signal(SIGSTOP);
  };
  miner.after_role_block = [&] { s.maker->kill(); };
  ASSERT_TRUE(miner.run({s.maker.get(), s.taker.get()}, [&] { return miner.escrows_in(); }));

  // The dead wallet's files go to a second device, which keeps watch with reserve bumps.
  const auto bundle = second_device.home() / "bundle.qvb";
  CliResult r = maker.run("backup", {bundle.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  r = second_device.run("restore", {"--from", bundle.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Regtest has no fee estimate: the rate the bump aims at is given.
  auto watch = second_device.start("watch",
                                   {"--poll-secs", "1", "--assume-congested", "--feerate", "25"});
  watch->wait_err("watchtower armed: guarding 1 escrow(s)");

  // Once the refund fires it waits in the mempool until the tower has bumped it. Whether it waits
  // there is read from the node, right before each round: a round mined before the tower's line
  // reached this test took the refund unbumped, and the test then held its blocks for good.
  // The tower names the escrow it guards: "guarding <session> escrow <txid>:<vout> (<phase>)".
  const size_t named = watch->wait_err(" escrow ");
  ASSERT_NE(watch->wait_err(" (", named), std::string::npos) << watch->err();
  const std::string escrow = watch->err().substr(named, watch->err().find(' ', named) - named);
  const size_t colon = escrow.find(':');
  ASSERT_NE(colon, std::string::npos) << escrow;
  const nlohmann::json prevout = {
      {{"txid", escrow.substr(0, colon)}, {"vout", std::stoul(escrow.substr(colon + 1))}}};
  const auto refund_waits = [&] {
    const auto spent = node->rpc("gettxspendingprevout", {prevout});
    return spent.is_array() && !spent.empty() && spent[0].contains("spendingtxid");
  };
  miner.blocks_per_round = 10;
  miner.hold = [&] {
    return watch->err().find("silent refund CPFP executed") == std::string::npos &&
           (watch->err().find("dead-device refund FIRED") != std::string::npos || refund_waits());
  };
  ASSERT_TRUE(miner.run({s.taker.get(), watch.get()},
                        [&] { return ended(*s.taker) && ended(*watch); },
                        std::chrono::seconds(150)))
      << watch->err() << s.taker->err();
  const CliResult w = watch->finish(), t = s.taker->finish();
  show("watch", w.err);
  show("taker", t.err);
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_NE(w.err.find("blocks deep — watchtower standing down"),
            std::string::npos);
  expect_no_refusals(w.err);
  // The bump: a child paid from the reserve, submitted with the refund as a package.
  const auto children = txids_after(w.err, "child_txid: ");
  ASSERT_FALSE(children.empty()) << w.err;
  for (const auto& child : children) EXPECT_TRUE(node->confirmations(child)) << child;
  ASSERT_EQ(t.status, 0) << t.err;
  expect_no_refusals(t.err);
}

}  // namespace
}  // namespace quorvane::cli_regtest::refund_test
