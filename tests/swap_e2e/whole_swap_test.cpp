// Whole swaps between two wallets on their own threads over loopback TCP, on one simulated
// chain: the completion path when the chain agrees with the key order, and both refunds when it
// does not.
#include <gtest/gtest.h>

#include "swap_e2e/e2e.h"

namespace quorvane::e2e {
namespace {

std::string dump(const Party& p) {
  std::string s = std::string("end ") + to_string(p.end) + " error '" + p.error + "'\n";
  for (const auto& l : p.lines) s += "  " + l + "\n";
  return s;
}

TEST(WholeSwap, CompletesWhenTheChainAgreesWithTheKeyOrder) {
  World w;
  ASSERT_TRUE(w.build());
  w.start_live();
  const bool ok = w.mine_live(1);
  w.join();
  ASSERT_TRUE(ok) << dump(w.party[0]) << dump(w.party[1]);
  for (auto& p : w.party) {
    ASSERT_EQ(p.end, LiveEnd::Completed) << dump(p);
    auto rec = p.record();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->phase, SwapPhase::Completed);
    expect_value_kept(w, p, true);
  }
  // Two Setups and two completions, all key-path; nothing went out by script path.
  auto rep = testing::verify_chain_signatures(w.log, w.chain);
  EXPECT_TRUE(rep.failures.empty()) << rep.failures.front();
  EXPECT_EQ(rep.key_path, 4u);
  EXPECT_EQ(rep.script_path, 0u);
}

TEST(WholeSwap, BothRefundWhenTheChainRefusesTheKeyOrder) {
  World w;
  ASSERT_TRUE(w.build());
  w.start_live();
  const bool ok = w.mine_live(0);
  w.join();
  ASSERT_TRUE(ok) << dump(w.party[0]) << dump(w.party[1]);
  for (auto& p : w.party) {
    ASSERT_EQ(p.end, LiveEnd::Refunded) << dump(p);
    auto rec = p.record();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->phase, SwapPhase::Refunded);
    // Each refund matured at its own delay and paid the wallet's own destination.
    EXPECT_GE(w.chain.spend_status(p.our_escrow).height, rec->refund->maturity());
    expect_value_kept(w, p, true);
  }
  // Two Setups by key path, two refunds by their timelocked leaf.
  auto rep = testing::verify_chain_signatures(w.log, w.chain);
  EXPECT_TRUE(rep.failures.empty()) << rep.failures.front();
  EXPECT_EQ(rep.key_path, 2u);
  EXPECT_EQ(rep.script_path, 2u);
}

}  // namespace
}  // namespace quorvane::e2e
