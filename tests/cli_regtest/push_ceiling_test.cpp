// What a push may cost, on a real regtest node, under signed parameters whose unit is small: a
// tier of 20,000 sats (escrow 23,560) and reserve coins of 15,000, signed by the test operator and
// ingested by both wallets. The node relays at 50 sat/vB and up and its blocks take only 120 sat/vB
// and more; each live loop's refund is pushed and its rate rises each block. No child may pay more
// than the refund brings back (20,000 sats) less that output's dust: the schedule reaches that
// ceiling and holds there, and a miner that takes the package at that rate ends both swaps by their
// refunds. Past what the reserve coin carries, the child also spends the onboarding change, and
// says that it links the two on the chain.
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>

#include "regtest_wallets.h"
#include "wallet/storage/manifest.h"

namespace quorvane::cli_regtest::push_ceiling_test {
namespace {

namespace manifest = wallet::manifest;

constexpr uint64_t kSmallTier = 20'000;
constexpr uint64_t kSmallReserve = 15'000;
constexpr uint64_t kP2trDust = 330;

uint64_t sats(const nlohmann::json& btc) {
  return static_cast<uint64_t>(std::llround(btc.get<double>() * 1e8));
}

// What one refund's package paid at each height it was seen in the mempool: the package rate,
// the child's fee and the package's size.
struct Seen {
  uint64_t rate = 0;
  uint64_t child_fee = 0;
  uint64_t vsize = 0;
  // Whether one more sat/vB on the package would take the child past `ceiling`.
  bool at(uint64_t ceiling) const { return child_fee <= ceiling && child_fee + vsize > ceiling; }
};

TEST(RegtestPushCeiling, ASmallSwapsRefundPushNeverPaysMoreThanTheRefundBringsBack) {
  QV_REGTEST_NODE_OR_SKIP(node);
  if (manifest::PINNED_OPERATOR_XONLY != manifest::ModeledTrustRoot().operator_xonly())
    GTEST_SKIP() << "this build pins a non-test operator key";
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  for (const RegtestWallet* w : {&maker, &taker})
    ASSERT_NO_FATAL_FAILURE(take_small_manifest(*w, kSmallTier, kSmallReserve));
  maker.fund_and_onboard(*node);
  taker.fund_and_onboard(*node);
  // The onboarding change alone could pay any child, but a push of this swap may pay only
  // 19,670 sats.
  const CliResult status = maker.run("status");
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("escrow 23560 sats"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("reserve:  1 coin(s), 15000 sats: a push's child can pay 14670 sats "
                            "(1 coin(s))"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("; with the other free coins 19670 sats (1 coin(s))"),
            std::string::npos)
      << status.out;

  TicketSwap s = start_ticket_swap(maker, taker);
  SwapMiner miner(*node, 1);
  miner.before_role_block = [&] {
    s.maker->signal(SIGSTOP);
    s.taker->signal(SIGSTOP);
  };
  miner.after_role_block = [&] {
    std::string why;
    EXPECT_TRUE(node->restart({"-minrelaytxfee=0.0005", "-blockmintxfee=0.0012"}, &why)) << why;
    s.maker->signal(SIGCONT);
    s.taker->signal(SIGCONT);
    miner.blocks_per_round = 10;
  };
  constexpr uint32_t kGiveUpAfter = 36;  // blocks of pushing one refund (its window is 24)
  const uint64_t ceiling = kSmallTier - kP2trDust;
  std::map<std::string, std::map<uint32_t, Seen>> seen;  // by refund, then height
  std::set<std::string> taken;                           // refunds a miner took at the ceiling
  bool stuck = false;
  const auto done = [&] {
    bool pending = false;
    const std::string logs = s.maker->err() + s.taker->err();
    const auto refused = txids_after(logs, "the node refused our pre-armed refund ");
    for (const std::string& refund : std::set<std::string>(refused.begin(), refused.end())) {
      const auto entry = node->try_rpc("getmempoolentry", {refund});
      if (!entry || (*entry)["descendantcount"].get<int>() < 2) continue;
      pending = true;
      const uint64_t all = sats((*entry)["fees"]["descendant"]);
      const uint64_t own = sats((*entry)["fees"]["base"]);
      auto& by_height = seen[refund];
      const uint64_t size = (*entry)["descendantsize"].get<uint64_t>();
      by_height[node->height()] = {all / size, all - own, size};
      stuck |= node->height() >= by_height.begin()->first + kGiveUpAfter;
      // Held at the ceiling for two blocks: a miner takes the package at the rate it pays.
      uint32_t at_ceiling = 0;
      for (const auto& [h, x] : by_height) at_ceiling += x.at(ceiling);
      if (at_ceiling >= 2 && !taken.contains(refund)) {
        const auto children = node->rpc("getmempoolentry", {refund})["spentby"];
        if (children.size() != 1) continue;
        try {
          node->mine_with({node->rpc("getrawtransaction", {refund}).get<std::string>(),
                           node->rpc("getrawtransaction", {children[0]}).get<std::string>()});
          taken.insert(refund);
        } catch (const std::runtime_error&) {
          // Replaced meanwhile: the next check takes the new one.
        }
      }
    }
    miner.blocks_per_round = pending ? 1 : 10;
    miner.round = std::chrono::milliseconds(pending ? 3000 : 1000);
    if (stuck) {
      s.maker->kill();
      s.taker->kill();
      return true;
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
  for (const auto& [refund, by_height] : seen) {
    std::cerr << "[ push ] refund " << refund << ":";
    for (const auto& [height, x] : by_height)
      std::cerr << " " << height << ":" << x.rate << " sat/vB/" << x.child_fee;
    std::cerr << " (height:package rate/child fee)"
              << (taken.contains(refund) ? ", taken by a "
                                           "miner at the "
                                           "ceiling"
                                         : "")
              << "\n";
  }
  EXPECT_TRUE(finished);
  EXPECT_FALSE(stuck);
  ASSERT_EQ(seen.size(), 2u) << m.err << t.err;
  for (const auto& [refund, by_height] : seen) {
    const auto tx = node->rpc("getrawtransaction", {refund, true});
    ASSERT_EQ(sats(tx["vout"][0]["value"]), kSmallTier);
    // Pushed first at the floor, higher each block it stayed out, and never a child paying more
    // than the refund brings back less its dust (on the escrow of 23,560 it saves).
    EXPECT_GE(by_height.begin()->second.rate, 50u) << refund;
    uint64_t last = 0;
    for (const auto& [height, x] : by_height) {
      EXPECT_GE(x.rate, last) << refund << " at " << height;
      EXPECT_LE(x.child_fee, ceiling) << refund << " at " << height;
      last = x.rate;
    }
    EXPECT_GT(by_height.rbegin()->second.rate, by_height.begin()->second.rate) << refund;
    EXPECT_TRUE(by_height.rbegin()->second.at(ceiling)) << refund;
    EXPECT_TRUE(node->confirmations(refund).value_or(0) > 0) << refund;
  }
  for (const CliResult* r : {&m, &t}) {
    EXPECT_EQ(r->status, 0) << r->err;
    EXPECT_NE(r->err.find("refund path resolved — record terminal: Refunded\n"), std::string::npos)
        << r->err;
    EXPECT_NE(r->err.find("to the 19670-sat ceiling"), std::string::npos) << r->err;
    EXPECT_NE(r->err.find("replacing our child"), std::string::npos) << r->err;
    EXPECT_NE(r->err.find("; this child links them on the chain: our refund, our reserve and our "
                          "onboarding change "),
              std::string::npos)
        << r->err;
  }
}

}  // namespace
}  // namespace quorvane::cli_regtest::push_ceiling_test
