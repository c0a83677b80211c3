// Whole swaps between two wallets on their own threads over loopback TCP, on one simulated
// chain: the completion path when the chain agrees with the key order, and both refunds when it
// does not.
#include <gtest/gtest.h>

#include "swap_e2e/e2e.h"


namespace quorvane::e2e {
namespace {

// A later start-up of a settled wallet finds nothing to do: it may only keep a finished record's
// exit once it is buried (the miner keeps mining meanwhile), and never changes a kept one.
void expect_restart_is_idle(World& w, Party& p) {
  SCOPED_TRACE("restart of party " + std::to_string(p.index));
  const auto coins = p.engine().ledger().coins();
  for (int restart = 0; restart < 2; ++restart) {
    auto before = p.engine().store().list();
    ASSERT_TRUE(before);
    ASSERT_TRUE(w.recover(p)) << dump(p);
    EXPECT_EQ(p.engine().ledger().coins(), coins);
    auto after = p.engine().store().list();
    ASSERT_TRUE(after);
    ASSERT_EQ(after->records.size(), before->records.size());
    for (size_t i = 0; i < after->records.size(); ++i) {
      auto kept = before->records[i];
      if (!kept.settled_exit) kept.settled_exit = after->records[i].settled_exit;
      EXPECT_TRUE(after->records[i].to_bytes() == kept.to_bytes());
    }
  }
}

TEST(WholeSwap, CompletesWhenTheChainAgreesWithTheKeyOrder) {
  World w;
  ASSERT_TRUE(w.build());
  w.start_live();
  const bool ok = w.mine_live(1);
  w.join();
  ASSERT_TRUE(ok) << dump(w.party[0]) << dump(w.party[1]);
  for (auto& p : w.party) {
    ASSERT_EQ(p.end.load(), LiveEnd::Completed) << dump(p);
    auto rec = p.record();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->phase, SwapPhase::Completed);
    expect_value_kept(w, p, true);
  }
  for (auto& p : w.party) expect_restart_is_idle(w, p);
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
    ASSERT_EQ(p.end.load(), LiveEnd::Refunded) << dump(p);
    auto rec = p.record();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->phase, SwapPhase::Refunded);
    // Each refund matured at its own delay and paid the wallet's own destination.
    EXPECT_GE(w.chain.spend_status(p.our_escrow).height, rec->refund->maturity());
    expect_value_kept(w, p, true);
  }
  for (auto& p : w.party) expect_restart_is_idle(w, p);
  // Two Setups by key path, two refunds by their timelocked leaf.
  auto rep = testing::verify_chain_signatures(w.log, w.chain);
  EXPECT_TRUE(rep.failures.empty()) << rep.failures.front();
  EXPECT_EQ(rep.key_path, 2u);
  EXPECT_EQ(rep.script_path, 2u);
}

}  // namespace
}  // namespace quorvane::e2e
