// A node whose relay floor stands above what the swap's pre-signed transactions pay, on a real
// regtest node restarted with -minrelaytxfee=0.0005 (50 sat/vB; regtest has no fee estimate). Once
// both escrows confirmed: the completion is refused and said so, both refunds are pushed through
// the reserve at the floor, and each side ends saying it refunded. Before the Setups: each Setup is
// refused, said so, and its unit is free again. Every refusal for the fee is one ALARM line per
// swap and transaction naming what it pays and the node's floor.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>

#include "regtest_wallets.h"
#include "wallet/storage/manifest.h"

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

// Holds the blocks after the escrows are in until the holder has tried its completion (the node
// refused or took it), for at most two minutes: its deadline comes 120 blocks on, a dozen rounds
// of ten, and on a loaded machine the adaptor exchange alone can take longer than that.
std::function<bool()> until_the_completion_is_tried(SwapMiner& miner, TicketSwap& s) {
  return [&miner, &s, since = std::optional<std::chrono::steady_clock::time_point>()]() mutable {
    if (!miner.escrows_in()) return false;
    if (!since) since = std::chrono::steady_clock::now();
    const std::string logs = s.maker->err() + s.taker->err();
    const bool tried = logs.find("refused our completion ") != std::string::npos ||
                       logs.find("completion broadcast: ") != std::string::npos;
    return !tried && std::chrono::steady_clock::now() < *since + std::chrono::minutes(2);
  };
}

// Both wallets onboarded and swapping by ticket; the block that confirms the last escrow lands
// with both processes stopped, the node comes back with the high floor, and they go on.
struct FloorRaisedSwap {
  CliResult maker, taker;
};

// `each` runs at every check of the run (with the miner, to change its pace) and may end it.
FloorRaisedSwap swap_with_floor_raised(
    testing::RegtestNode& node, const RegtestWallet& maker, const RegtestWallet& taker,
    const std::vector<std::string>& extra, const std::vector<std::string>& node_args = kHighFloor,
    const std::function<bool(SwapMiner&, TicketSwap&)>& each = {}) {
  TicketSwap s = start_ticket_swap(maker, taker, with(kFast, extra));
  SwapMiner miner(node, 1);
  miner.hold = until_the_completion_is_tried(miner, s);
  miner.before_role_block = [&] {
    s.maker->signal(SIGSTOP);
    s.taker->signal(SIGSTOP);
  };
  miner.after_role_block = [&] {
    std::string why;
    EXPECT_TRUE(node.restart(node_args, &why)) << why;
    s.maker->signal(SIGCONT);
    s.taker->signal(SIGCONT);
    miner.blocks_per_round = 10;
  };
  const bool done = miner.run(
      {s.maker.get(), s.taker.get()},
      [&] { return (each && each(miner, s)) || (ended(*s.maker) && ended(*s.taker)); },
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
  uint64_t child_in = 0;
  for (const auto& in : child["vin"]) child_in += value_of(in);
  const uint64_t child_fee = child_in - sats(child["vout"][0]["value"]);
  std::cerr << "unit " << unit << " sats -> escrow " << escrow << " -> refund output " << back
            << " (refund " << refund["vsize"] << " vB, pays " << escrow - back - 240 << "); child "
            << child["vsize"] << " vB paid " << child_fee << " sats from "
            << child["vin"].size() - 1 << " coin(s)\n";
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

// The node relays at 50 sat/vB and up, but its blocks take only 120 sat/vB and more: each live
// loop's refund, pushed first at the floor, is pushed again each block it stays out, its own
// child replaced by a higher one, until a block takes it. The package rate each refund pays is
// read from the node at each block.
TEST(RegtestFeeFloor, ALiveLoopsRefundPushRisesEachBlockUntilABlockTakesIt) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  maker.fund_and_onboard(*node);
  taker.fund_and_onboard(*node);
  constexpr uint32_t kGiveUpAfter = 14;  // blocks of pushing one refund (it rises to 120 in ~7)
  // Per refund: the package rate it paid at each height (the last seen before the next block).
  std::map<std::string, std::map<uint32_t, uint64_t>> rates;
  const auto each = [&](SwapMiner& miner, TicketSwap& s) {
    bool pending = false, stuck = false;
    for (const auto& [what, n] : fee_alarms(s.maker->err() + s.taker->err())) {
      if (!what.starts_with("pre-armed refund ")) continue;
      const std::string refund = what.substr(what.rfind(' ') + 1);
      const auto entry = node->try_rpc("getmempoolentry", {refund});
      if (!entry || (*entry)["descendantcount"].get<int>() < 2) continue;
      pending = true;
      const auto fees = sats((*entry)["fees"]["descendant"]);
      auto& seen = rates[refund];
      seen[node->height()] = fees / (*entry)["descendantsize"].get<uint64_t>();
      stuck |= node->height() >= seen.begin()->first + kGiveUpAfter;
    }
    // While a pushed refund waits, one block a round, a few passes of each loop apart; ten a
    // round otherwise (the holder's refund matures well after the learner's).
    miner.blocks_per_round = pending ? 1 : 10;
    miner.round = std::chrono::milliseconds(pending ? 3000 : 1000);
    if (!stuck) return false;
    s.maker->kill();
    s.taker->kill();
    return true;
  };
  const auto [m, t] = swap_with_floor_raised(
      *node, maker, taker, {}, {"-minrelaytxfee=0.0005", "-blockmintxfee=0.0012"}, each);
  for (const auto& [refund, by_height] : rates) {
    std::cerr << "[ rates ] refund " << refund << ":";
    for (const auto& [height, rate] : by_height) std::cerr << " " << height << ":" << rate;
    std::cerr << " sat/vB\n";
  }
  ASSERT_EQ(rates.size(), 2u) << m.err << t.err;
  for (const auto& [refund, by_height] : rates) {
    // Pushed first at the floor, then higher each time it rose, never lower.
    EXPECT_GE(by_height.begin()->second, 50u) << refund;
    uint64_t last = 0;
    for (const auto& [height, rate] : by_height) {
      EXPECT_GE(rate, last) << refund << " at " << height;
      last = rate;
    }
    EXPECT_GT(by_height.rbegin()->second, by_height.begin()->second) << refund;
    EXPECT_TRUE(node->confirmations(refund).value_or(0) > 0) << refund;
  }
  for (const CliResult* r : {&m, &t}) {
    EXPECT_NE(r->err.find("replacing our child"), std::string::npos) << r->err;
    EXPECT_EQ(r->err.find("cannot be made"), std::string::npos) << r->err;
  }
  expect_refunded_through_the_reserve(*node, m);
  expect_refunded_through_the_reserve(*node, t);
  // Where each side's last child was mined (a block takes it only at 120 sat/vB and more).
  for (const CliResult* r : {&m, &t}) {
    const auto children = txids_after(r->err, "child_txid: ");
    ASSERT_FALSE(children.empty());
    const auto child = node->rpc("getrawtransaction", {children.back(), true});
    std::cerr << "[ rates ] mined child " << children.back() << " at height "
              << node->rpc("getblock", {child["blockhash"]})["height"] << "\n";
  }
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

// A node whose floor is above what a Setup pays (no live estimate): no swap begins, before any
// peer is met or any unit leased, and the refusal says why.
TEST(RegtestFeeFloor, NoSwapBeginsWhileItsSetupWouldPayLessThanTheNodesFloor) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker");
  maker.fund_and_onboard(*node);
  std::string why;
  ASSERT_TRUE(node->restart(kHighFloor, &why)) << why;

  const std::string where = "127.0.0.1:" + std::to_string(testing::free_loopback_port());
  const CliResult r =
      maker.run("swap", with({"--make", where, "--accept-timeout-secs", "5"}, kFast));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("swap refused: the node's fee floor of 50 sat/vB is above what a Setup "
                       "pays ("),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("swap ticket"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("listening on"), std::string::npos) << r.err;
  const CliResult status = maker.run("status");
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out.find("Leased"), std::string::npos) << status.out;
  EXPECT_TRUE(node->rpc("getrawmempool").empty());
}

// The holder's completion is refused at a floor of 150 sat/vB; a refund's CPFP child there is
// larger than any reserve coin, so it also spends the wallet's onboarding change. The floor falls
// only past the holder's deadline: the holder must not send its completion then (the learner
// could no longer claim in time), and only refunds; both sides end by their refunds, each
// refund's output in its ledger.
TEST(RegtestFeeFloor, AHolderPastItsDeadlineOnlyRefundsWhenTheFloorFalls) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  maker.fund_and_onboard(*node);
  taker.fund_and_onboard(*node);
  const auto params = wallet::manifest::baseline_params();
  TicketSwap s = start_ticket_swap(maker, taker);
  SwapMiner miner(*node, 1);
  miner.hold = until_the_completion_is_tried(miner, s);
  uint32_t role_height = 0;
  miner.before_role_block = [&] {
    s.maker->signal(SIGSTOP);
    s.taker->signal(SIGSTOP);
  };
  miner.after_role_block = [&] {
    role_height = node->height();
    std::string why;
    EXPECT_TRUE(node->restart({"-minrelaytxfee=0.0015"}, &why)) << why;
    s.maker->signal(SIGCONT);
    s.taker->signal(SIGCONT);
    miner.blocks_per_round = 10;
  };
  // Past the deadline S + delta_early - delta_buffer, and past the learner's refund maturity.
  const auto deadline = [&] { return role_height + params.delta_early - params.delta_buffer; };
  bool lowered = false;
  CliSession* holder = nullptr;
  const auto done = [&] {
    if (!lowered && role_height > 0 && node->height() >= deadline() + 45) {
      lowered = true;
      const bool maker_holds = s.maker->err().find("refused our completion") != std::string::npos;
      holder = maker_holds ? s.maker.get() : s.taker.get();
      CliSession* learner = maker_holds ? s.taker.get() : s.maker.get();
      EXPECT_NE(holder->err().find("refused our completion"), std::string::npos);
      // The holder alone sees the floor fall first: it must not send its completion now.
      learner->signal(SIGSTOP);
      std::string why;
      EXPECT_TRUE(node->restart({}, &why)) << why;
      for (int i = 0; i < 40; ++i) holder->pump(100);
      learner->signal(SIGCONT);
    }
    return ended(*s.maker) && ended(*s.taker);
  };
  const bool finished =
      miner.run({s.maker.get(), s.taker.get()}, done, std::chrono::seconds(600));
  if (!finished) {
    s.maker->kill();
    s.taker->kill();
  }
  const CliResult m = s.maker->finish(), t = s.taker->finish();
  show("maker", m.err);
  show("taker", t.err);
  ASSERT_TRUE(lowered);
  EXPECT_TRUE(finished);
  const CliResult& h = holder == s.maker.get() ? m : t;
  const CliResult& l = holder == s.maker.get() ? t : m;
  // The holder never sent its completion once the floor let it relay.
  EXPECT_EQ(h.err.find("completion (re)broadcast"), std::string::npos) << h.err;
  for (const CliResult* r : {&h, &l}) {
    EXPECT_EQ(r->status, 0) << r->err;
    EXPECT_EQ(r->err.find("SWAP COMPLETED"), std::string::npos) << r->err;
    EXPECT_EQ(r->err.find("SWAP LOST"), std::string::npos) << r->err;
    EXPECT_NE(r->err.find("record terminal: Refunded"), std::string::npos) << r->err;
    EXPECT_EQ(r->err.find("onboard a deposit to add one"), std::string::npos) << r->err;
  }
  // The learner's refund matured under the high floor: its CPFP child, larger than any reserve
  // coin, is paid from the reserve coin and the onboarding change.
  EXPECT_NE(l.err.find("silent refund CPFP executed: Submitted"), std::string::npos) << l.err;
  EXPECT_NE(l.err.find(" from 2 coin(s), package 150 sat/vB"), std::string::npos) << l.err;
  // Its line names both coins and says that the child links the onboarding change to the refund
  // and the reserve on the chain.
  EXPECT_NE(l.err.find(" (Reserve, 25000 sats), "), std::string::npos) << l.err;
  EXPECT_NE(l.err.find(" (OnboardingChange, "), std::string::npos) << l.err;
  EXPECT_NE(l.err.find("; this child links them on the chain: our refund, our reserve and our "
                       "onboarding change "),
            std::string::npos)
      << l.err;
  // Each side's refund output is in its own ledger.
  for (const RegtestWallet* w : {&maker, &taker}) {
    const auto refunds = txids_after(w == &maker ? m.err : t.err, ": settlement output ");
    ASSERT_EQ(refunds.size(), 1u) << (w == &maker ? m.err : t.err);
    EXPECT_NE(w->run("status").out.find(refunds[0] + ":0"), std::string::npos);
  }
  std::cerr << "[ deadline ] holder's deadline at height " << deadline()
            << "; the floor fell at " << deadline() + 45 << "\n";
}

// The sats a log says came home: the sum of its "settlement output ... (<n> sats)" lines.
uint64_t sats_back(const std::string& log) {
  uint64_t sum = 0;
  const std::string head = ": settlement output ";
  for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    const size_t open = log.find(" registered (", at), eol = log.find('\n', at);
    if (open == std::string::npos || open > eol) continue;
    sum += std::stoull(log.substr(open + 13));
  }
  return sum;
}

// The holder's completion is accepted and the learner learns the secret from it; then the node's
// floor rises to 30 sat/vB with its mempool gone, and falls again past the learner's refund
// maturity. The holder's completion is its only way back: it is sent again and pushed through the
// reserve, and neither side refunds an escrow it owes. Both swaps complete.
TEST(RegtestFeeFloor, ARevealedCompletionASpikeDroppedIsPushedAndNoOwedEscrowIsRefunded) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  maker.fund_and_onboard(*node);
  taker.fund_and_onboard(*node);
  const auto params = wallet::manifest::baseline_params();
  TicketSwap s = start_ticket_swap(maker, taker);
  SwapMiner miner(*node, 1);
  uint32_t role_height = 0;
  bool spiked = false, lowered = false;
  CliSession* holder = nullptr;
  miner.after_role_block = [&] { role_height = node->height(); };
  // No block between the role block and the spike: the holder's completion is only accepted.
  miner.hold = [&] { return role_height > 0 && !spiked; };
  const std::string accepted = "completion broadcast: ", learned = "claim-delay posture hold";
  const auto sent = [&](CliSession& c) { return c.err().find(accepted) != std::string::npos; };
  const auto done = [&] {
    // The holder's completion goes out first: the learner claims only once it saw it.
    if (!holder && role_height > 0 && sent(*s.maker) != sent(*s.taker))
      holder = sent(*s.maker) ? s.maker.get() : s.taker.get();
    if (!spiked && holder) {
      CliSession* learner = holder == s.maker.get() ? s.taker.get() : s.maker.get();
      // It learned the secret: its claim is held for its delay, or went out at once.
      if (learner->err().find(learned) != std::string::npos || sent(*learner)) {
        spiked = true;
        s.maker->signal(SIGSTOP);
        s.taker->signal(SIGSTOP);
        std::string why;
        EXPECT_TRUE(node->restart({"-minrelaytxfee=0.0003"}, &why)) << why;
        s.maker->signal(SIGCONT);
        s.taker->signal(SIGCONT);
        miner.blocks_per_round = 5;
      }
    }
    // The floor falls once the learner's refund has matured.
    if (spiked && !lowered && node->height() >= role_height + params.delta_early + 6) {
      lowered = true;
      std::string why;
      EXPECT_TRUE(node->restart({}, &why)) << why;
    }
    return ended(*s.maker) && ended(*s.taker);
  };
  const bool finished = miner.run({s.maker.get(), s.taker.get()}, done, std::chrono::seconds(600));
  if (!finished) {
    s.maker->kill();
    s.taker->kill();
  }
  const CliResult m = s.maker->finish(), t = s.taker->finish();
  show("maker", m.err);
  show("taker", t.err);
  ASSERT_TRUE(spiked);
  EXPECT_TRUE(finished);
  const CliResult& h = holder == s.maker.get() ? m : t;
  const CliResult& l = holder == s.maker.get() ? t : m;
  std::cerr << "[ sats ] holder: in 1005000, back " << sats_back(h.err)
            << "; learner: in 1005000, back " << sats_back(l.err) << "\n";
  // The holder's completion went out again past the spike and was pushed through its reserve.
  EXPECT_NE(h.err.find("completion CPFP executed: Submitted"), std::string::npos) << h.err;
  EXPECT_EQ(h.err.find("a completion is never bumped"), std::string::npos) << h.err;
  for (const CliResult* r : {&h, &l}) {
    EXPECT_EQ(r->status, 0) << r->err;
    EXPECT_NE(r->err.find("SWAP COMPLETED"), std::string::npos) << r->err;
    EXPECT_EQ(r->err.find("SWAP LOST"), std::string::npos) << r->err;
    // Neither side sent its refund: each escrow was owed.
    EXPECT_EQ(r->err.find("FiredRefund"), std::string::npos) << r->err;
    EXPECT_EQ(r->err.find("pre-armed refund broadcast"), std::string::npos) << r->err;
    EXPECT_EQ(r->err.find("record terminal: Refunded"), std::string::npos) << r->err;
    EXPECT_EQ(sats_back(r->err), 1'000'000u) << r->err;
  }
  std::cerr << "[ spike ] role block at " << role_height << "; the floor fell at "
            << role_height + params.delta_early + 6 << "\n";
}

}  // namespace
}  // namespace quorvane::cli_regtest::fee_floor_test
