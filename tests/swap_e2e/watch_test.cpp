// The standalone watch guards stored swaps with no peer: two wallets fund their escrows and both
// die once the escrows confirm; each is reopened in watch mode, which fires its pre-armed refund
// at maturity (bumping it by CPFP from a reserve coin when the mempool is congested) and stands
// down once the refund confirms.
#include <gtest/gtest.h>

#include "swap_e2e/e2e.h"
#include "wallet/recovery/watch.h"

namespace quorvane::e2e {
namespace {

using wallet::watch::WatchOptions;

bool has_line(const Party& p, std::string_view text) {
  for (const auto& l : p.lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// What the front end's watch command runs: open, reconcile with the chain, arm the guards once,
// then one pass per poll until no guard is left.
void run_watch(World& world, Party& p, const WatchOptions& options, std::atomic<bool>& ok) {
  auto sink = p.sink();
  auto engine = testing::reopen_engine(p.w, p.seed);
  if (!engine) {
    p.error = "reopen: " + engine.error().message();
    world.gate.leave(p.gate_id);
    return;
  }
  p.w.engine = std::move(*engine);
  if (auto r = p.engine().reconcile_with_chain(*p.view); !r) sink("reconcile: " + r.error().message());
  auto armed = wallet::watch::arm_guards(p.engine());
  if (!armed || armed->guards.size() != 1) {
    p.error = armed ? "expected one guard" : armed.error().message();
    world.gate.leave(p.gate_id);
    return;
  }
  auto guards = std::move(armed->guards);
  const bool done = lockstep(world, p, [&] {
    wallet::watch::watch_pass(guards, p.engine(), *p.view, p.w.data_dir, options, sink);
    return guards.empty();
  });
  ok = done;
  world.gate.leave(p.gate_id);
}

// Both wallets fund, then die as soon as both escrows are confirmed; each keeps a Funding record
// of a locked escrow and no peer.
void fund_then_die(World& w) {
  for (auto& p : w.party) {
    p.down_before_step = [&w](Party& q) {
      return q.negotiated && w.chain.funding_height(q.our_escrow) &&
             w.chain.funding_height(q.their_escrow);
    };
  }
  w.start_live();
  ASSERT_TRUE(w.mine_live(1)) << dump(w.party[0]) << dump(w.party[1]);
  w.join();
  for (auto& p : w.party) {
    ASSERT_EQ(p.end.load(), LiveEnd::Down) << dump(p);
    ASSERT_EQ(p.phase_when_down, SwapPhase::Funding);
    p.view->refuse = nullptr;
  }
}

bool watch_both(World& w, const WatchOptions& options) {
  std::atomic<bool> ok[2] = {false, false};
  std::thread th[2];
  for (int i = 0; i < 2; ++i) {
    w.party[i].gate_id = w.next_gate_id++;
    w.gate.join(w.party[i].gate_id);
    th[i] = std::thread([&, i] { run_watch(w, w.party[i], options, ok[i]); });
  }
  const bool mined = w.miner.run_until([&] { return w.gate.live() == 0; }, 800);
  for (auto& t : th) t.join();
  return mined && ok[0] && ok[1];
}

TEST(StandaloneWatch, FiresEachRefundAtMaturityAndStandsDown) {
  World w;
  ASSERT_TRUE(w.build());
  ASSERT_NO_FATAL_FAILURE(fund_then_die(w));
  ASSERT_TRUE(watch_both(w, WatchOptions{})) << dump(w.party[0]) << dump(w.party[1]);
  for (auto& p : w.party) {
    EXPECT_TRUE(has_line(p, "dead-device refund FIRED — the pre-armed refund is on the wire")) << dump(p);
    EXPECT_TRUE(has_line(p, "pre-armed refund CONFIRMED — escrow reclaimed")) << dump(p);
    EXPECT_TRUE(has_line(p, "guard resolved — own pre-armed refund confirmed")) << dump(p);
    // Never before its relative timelock: the refund confirmed at or after its maturity.
    auto rec = p.record();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->phase, SwapPhase::Refunded);
    EXPECT_GE(w.chain.spend_status(p.our_escrow).height, rec->refund->maturity());
    expect_value_kept(w, p, true);
  }
  auto rep = testing::verify_chain_signatures(w.log, w.chain);
  EXPECT_TRUE(rep.failures.empty()) << rep.failures.front();
  EXPECT_EQ(rep.key_path, 2u);     // the two Setups
  EXPECT_EQ(rep.script_path, 2u);  // the two refunds
}

TEST(StandaloneWatch, BumpsAStalledRefundFromAReserveCoin) {
  World w;
  ASSERT_TRUE(w.build(0x51, /*with_reserve=*/true));
  ASSERT_NO_FATAL_FAILURE(fund_then_die(w));
  // The mempool now wants more than a refund pays on its own; the node estimates 30 sat/vB.
  const auto& params = w.party[0].w.engine ? w.party[0].engine().params()
                                            : wallet::manifest::baseline_params();
  const uint64_t refund_fee = params.delta_fee_sats - params.setup_fee_sats - 2 * params.anchor_sats;
  w.chain.set_congestion(refund_fee + 1000);
  for (auto& p : w.party) p.view->feerate = 30;
  ASSERT_TRUE(watch_both(w, WatchOptions{})) << dump(w.party[0]) << dump(w.party[1]);
  for (auto& p : w.party) {
    EXPECT_TRUE(has_line(p, "silent refund CPFP executed")) << dump(p);
    EXPECT_TRUE(has_line(p, "guard resolved — own pre-armed refund confirmed")) << dump(p);
    auto rec = p.record();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->phase, SwapPhase::Refunded);
    expect_value_kept(w, p, true);
  }
  // Setups and the reserve inputs of the two children by key path; the refunds by script path;
  // the anchors carry no signature.
  auto rep = testing::verify_chain_signatures(w.log, w.chain);
  EXPECT_TRUE(rep.failures.empty()) << rep.failures.front();
  EXPECT_EQ(rep.key_path, 4u);
  EXPECT_EQ(rep.script_path, 2u);
  EXPECT_EQ(rep.unsigned_inputs, 2u);
}

}  // namespace
}  // namespace quorvane::e2e
