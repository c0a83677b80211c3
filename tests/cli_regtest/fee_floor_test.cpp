// A node whose relay floor stands above what the swap's pre-signed transactions pay, on a real
// regtest node restarted with -minrelaytxfee=0.0005 (50 sat/vB; regtest has no fee estimate). Once
// both escrows confirmed: the completion is refused and said so, both refunds are pushed through
// the reserve at the floor, and each side ends saying it refunded. Before the Setups: each Setup is
// refused, said so, and its unit is free again. Every refusal for the fee is one ALARM line per
// swap and transaction naming what it pays and the node's floor.
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>

#include "regtest_wallets.h"

namespace quorvane::cli_regtest::fee_floor_test {
namespace {

const std::vector<std::string> kHighFloor = {"-minrelaytxfee=0.0005"};
constexpr const char* kFloorText = ", below the node's floor of 50 sat/vB; ";

// The fee refusals a log reports, by "<what> <txid>", with how often each was said.
std::map<std::string, int> fee_alarms(const std::string& log) {
  const std::string head = ": ALARM — the node refused our ", tail = " for its fee: ";
  std::map<std::string, int> said;
  for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    const size_t from = at + head.size(), to = log.find(tail, from);
    if (to == std::string::npos || log.find('\n', from) < to) continue;
    ++said[log.substr(from, to - from)];
  }
  return said;
}

uint64_t sats(const nlohmann::json& btc) {
  return static_cast<uint64_t>(std::llround(btc.get<double>() * 1e8));
}

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Both wallets onboarded and swapping by ticket; the block that confirms the last escrow lands
// with both processes stopped, the node comes back with the high floor, and they go on.
struct FloorRaisedSwap {
  CliResult maker, taker;
};

FloorRaisedSwap swap_with_floor_raised(testing::RegtestNode& node, const RegtestWallet& maker,
                                       const RegtestWallet& taker,
                                       const std::vector<std::string>& extra) {
  TicketSwap s = start_ticket_swap(maker, taker, with(kFast, extra));
  SwapMiner miner(node, 1);
  miner.before_role_block = [&] {
    s.maker->signal(SIGSTOP);
    s.taker->signal(SIGSTOP);
  };
  miner.after_role_block = [&] {
    std::string why;
    EXPECT_TRUE(node.restart(kHighFloor, &why)) << why;
    s.maker->signal(SIGCONT);
    s.taker->signal(SIGCONT);
    miner.blocks_per_round = 10;
  };
  const bool done = miner.run(
      {s.maker.get(), s.taker.get()}, [&] { return ended(*s.maker) && ended(*s.taker); },
      std::chrono::seconds(420));
  EXPECT_TRUE(done) << "maker:\n" << s.maker->err() << "\ntaker:\n" << s.taker->err();
  if (!done) {  // a run that never ends is stopped, so the test can say so
    s.maker->kill();
    s.taker->kill();
  }
  FloorRaisedSwap out{s.maker->finish(), s.taker->finish()};
  show("maker", out.maker.err);
  show("taker", out.taker.err);
  return out;
}

// One side's end after the floor rose: its own refund confirmed, pushed by a CPFP child paid
// from its reserve, and an exit that says refund.
void expect_refunded_through_the_reserve(testing::RegtestNode& node, const CliResult& r) {
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("SWAP COMPLETED"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("refund path resolved — record terminal: Refunded\n"), std::string::npos)
      << r.err;
  const auto alarms = fee_alarms(r.err);
  for (const auto& [what, n] : alarms) EXPECT_EQ(n, 1) << what << " said " << n << " times";
  bool refund_alarm = false;
  for (const auto& [what, n] : alarms) refund_alarm |= what.starts_with("pre-armed refund ");
  EXPECT_TRUE(refund_alarm) << r.err;
  EXPECT_NE(r.err.find(kFloorText), std::string::npos) << r.err;
  const auto children = txids_after(r.err, "child_txid: ");
  ASSERT_FALSE(children.empty()) << r.err;
  EXPECT_TRUE(node.confirmations(children.back())) << children.back();
  const auto refunds = txids_after(r.err, ": settlement output ");
  ASSERT_EQ(refunds.size(), 1u) << r.err;
  ASSERT_TRUE(node.confirmations(refunds[0]));
  // What went in and what came back, for the record of real-node runs.
  const auto refund = node.rpc("getrawtransaction", {refunds[0], true});
  const auto child = node.rpc("getrawtransaction", {children.back(), true});
  const auto setup = node.rpc("getrawtransaction", {refund["vin"][0]["txid"], true});
  const auto value_of = [&](const nlohmann::json& in) {
    const auto tx = node.rpc("getrawtransaction", {in["txid"], true});
    return sats(tx["vout"][in["vout"].get<int>()]["value"]);
  };
  const uint64_t unit = value_of(setup["vin"][0]);
  const uint64_t escrow = value_of(refund["vin"][0]);
  const uint64_t back = sats(refund["vout"][0]["value"]);
  const uint64_t child_fee =
      value_of(child["vin"][0]) + value_of(child["vin"][1]) - sats(child["vout"][0]["value"]);
  std::cerr << "unit " << unit << " sats -> escrow " << escrow << " -> refund output " << back
            << " (refund " << refund["vsize"] << " vB, pays " << escrow - back - 240 << "); child "
            << child["vsize"] << " vB paid " << child_fee << " sats from the reserve\n";
}

TEST(RegtestFeeFloor, AFloorAboveTheSwapsFeesEndsInBothRefundsPushedFromTheReserve) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  maker.fund_and_onboard(*node);
  taker.fund_and_onboard(*node);

  // No --feerate: the floor raises the 2 sat/vB fallback.
  const auto [m, t] = swap_with_floor_raised(*node, maker, taker, {});
  expect_refunded_through_the_reserve(*node, m);
  expect_refunded_through_the_reserve(*node, t);
  for (const CliResult* r : {&m, &t})
    EXPECT_NE(r->err.find("sat/vB, node floor]"), std::string::npos) << r->err;
  // The side that holds the secret sent its completion and was told why it went nowhere; the
  // other never saw a reveal and sent no claim.
  const std::string completion = "refused our completion ";
  EXPECT_EQ(count_of(m.err + t.err, completion), 1u) << m.err << t.err;
  EXPECT_NE((m.err + t.err).find("a completion is never bumped"), std::string::npos);
}

TEST(RegtestFeeFloor, ARefundAtAGivenFeerateEndsTheSwapAsARefundNotACompletion) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  maker.fund_and_onboard(*node);
  taker.fund_and_onboard(*node);

  const auto [m, t] = swap_with_floor_raised(*node, maker, taker, {"--feerate", "60"});
  // The side whose completion the node refused watched it until the swap settled by refund: its
  // end line and its exit say refund, as the other side's do.
  for (const CliResult* r : {&m, &t}) {
    ASSERT_EQ(r->status, 0) << r->err;
    EXPECT_EQ(r->err.find("SWAP COMPLETED"), std::string::npos) << r->err;
    EXPECT_NE(r->err.find("refund path resolved — record terminal: Refunded\n"), std::string::npos)
        << r->err;
  }
  EXPECT_EQ(
      count_of(m.err + t.err, "our completion did not confirm — the swap ended by its refund"), 1u);
}

TEST(RegtestFeeFloor, ASetupTheNodeRefusesForItsFeeFreesItsUnitAndIsNoSwapOnTheWire) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  maker.fund_and_onboard(*node);
  taker.fund_and_onboard(*node);
  std::string why;
  ASSERT_TRUE(node->restart(kHighFloor, &why)) << why;

  // The side that funds first is refused at once; the other waits for that escrow until its
  // funding deadline passes, and then abandons the swap with nothing locked.
  TicketSwap s = start_ticket_swap(maker, taker);
  const auto until = [&](const std::function<bool()>& done, int secs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      s.maker->pump(25);
      s.taker->pump(25);
    }
    return done();
  };
  ASSERT_TRUE(until([&] { return ended(*s.maker) || ended(*s.taker); }, 120))
      << s.maker->err() << s.taker->err();
  node->mine(150);
  ASSERT_TRUE(until([&] { return ended(*s.maker) && ended(*s.taker); }, 120))
      << s.maker->err() << s.taker->err();
  const CliResult m = s.maker->finish(), t = s.taker->finish();
  show("maker", m.err);
  show("taker", t.err);
  EXPECT_TRUE(node->rpc("getrawmempool").empty());

  // The side that funds first ends at once, with the refusal as its error.
  const bool maker_first = m.status == 2;
  const CliResult& refused = maker_first ? m : t;
  const CliResult& waited = maker_first ? t : m;
  EXPECT_EQ(refused.status, 2) << refused.err;
  const auto alarms = fee_alarms(refused.err);
  EXPECT_EQ(alarms.size(), 1u) << refused.err;
  if (!alarms.empty()) EXPECT_TRUE(alarms.begin()->first.starts_with("Setup ")) << refused.err;
  EXPECT_NE(refused.err.find(kFloorText), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("nothing was locked: the swap ends here and its unit is free again"),
            std::string::npos);
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_NE(waited.err.find("swap aborted cleanly, nothing was locked: "), std::string::npos)
      << waited.err;

  // Each unit is free for the next swap, and nothing calls either swap one that may be on the
  // wire.
  for (const RegtestWallet* w : {&maker, &taker}) {
    const CliResult status = w->run("status");
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out.find("Leased"), std::string::npos) << status.out;
    EXPECT_EQ(status.out.find("may be on the wire"), std::string::npos) << status.out;
    const CliResult recover = w->run("recover");
    ASSERT_EQ(recover.status, 0) << recover.err;
    EXPECT_EQ(recover.err.find("ALARM"), std::string::npos) << recover.err;
  }
}

}  // namespace
}  // namespace quorvane::cli_regtest::fee_floor_test
