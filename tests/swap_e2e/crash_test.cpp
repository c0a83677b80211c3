// A wallet crashes with its swap record in each durable phase: the process is dropped with the
// record as the crash left it on disk, the data directory is opened again, and start-up plus
// recovery (while the chain moves on) carry the swap to a terminal. The other wallet carries on
// alone. Both keep their value.
#include <gtest/gtest.h>

#include "swap_e2e/e2e.h"

namespace quorvane::e2e::crash_test {
namespace {

enum class Who { High, Low };

struct CrashCase {
  const char* name;
  SwapPhase phase;  // the record on disk when the wallet went down
  Who who;
  int role_bit;
  std::function<void(World&, Party&)> arm;
  LiveEnd survivor_end;
  bool completes;  // the swap settles (both Completed) rather than refunds
};

// Down after the first step that leaves the record in `phase`.
std::function<bool(Party&, const StepOutcome&)> down_in(SwapPhase phase) {
  return [phase](Party& p, const StepOutcome&) {
    auto r = p.record();
    return r && r->phase == phase;
  };
}

std::vector<CrashCase> cases() {
  return {
      {"Funding", SwapPhase::Funding, Who::High, 1,
       [](World&, Party& p) { p.down_after_step = down_in(SwapPhase::Funding); },
       LiveEnd::Refunded, false},
      {"FundingSetupLostFromTheMempool", SwapPhase::Funding, Who::Low, 1,
       [](World& w, Party& p) {
         // The first funder dies right after its Setup went out, and the node forgets the
         // Setup: recovery re-submits it from the record.
         p.down_after_step = [&w](Party& q, const StepOutcome& o) {
           if (o.kind != StepOutcome::Kind::Tick ||
               o.tick != wallet::app::AppTick::Kind::BroadcastSetup)
             return false;
           w.chain.evict(q.leased_coin);
           return true;
         };
       },
       LiveEnd::Refunded, false},
      {"Signing", SwapPhase::Signing, Who::High, 1,
       [](World& w, Party& p) {
         // Inside the exchange, right after our nonce commitment went out: the disk holds the
         // Signing record. The image is what a kill at that instant leaves behind.
         p.link->cut_after_sends = 3;
         die_on_cut(w, p);
       },
       LiveEnd::Refunded, false},
      {"SigningAfterTheEnablingPartial", SwapPhase::Signing, Who::High, 1,
       [](World& w, Party& p) {
         // SH dies the instant SL's enabling partial arrives: it could have completed, but its
         // disk says Signing. SL waits for a reveal that never comes; its live backstop fires
         // its refund at maturity.
         p.link->cut_after_recvs = 5;
         die_on_cut(w, p);
       },
       LiveEnd::Refunded, false},
      {"Released", SwapPhase::Released, Who::Low, 1,
       [](World& w, Party& p) {
         // Killed right after releasing the enabling partial (hello, offer, nonce commitment,
         // nonces, enabling partial): the disk holds Released.
         p.link->cut_after_sends = 5;
         die_on_cut(w, p);
       },
       LiveEnd::Completed, true},
      {"Completing", SwapPhase::Completing, Who::Low, 1,
       [](World& w, Party& p) {
         p.link->cut_after_sends = 5;
         die_on_cut(w, p);
         // The first recovery extracts the claim (record Completing) and goes down before its
         // broadcast.
         p.down_before_apply = [](const wallet::recovery_driver::RecoveryTick& t) {
           auto* c = t.get<wallet::recovery_driver::RecoveryTick::ExtractedClaim>();
           return c && c->extracted;
         };
       },
       LiveEnd::Completed, true},
      {"Completed", SwapPhase::Completed, Who::High, 1,
       [](World&, Party& p) {
         // The record says Completed; the process dies as it hands the completion to the node.
         p.view->refuse = [&p](const tx::Transaction& t) {
           if (t.inputs.empty() || t.inputs[0].prevout != p.their_escrow) return false;
           p.want_down = true;
           return true;
         };
       },
       LiveEnd::Completed, true},
      {"CompletedClaimNotYetBroadcast", SwapPhase::Completed, Who::Low, 1,
       [](World&, Party& p) {
         // SL learned t and recorded its claim; it dies handing the claim to the node.
         p.view->refuse = [&p](const tx::Transaction& t) {
           if (t.inputs.empty() || t.inputs[0].prevout != p.their_escrow) return false;
           p.want_down = true;
           return true;
         };
       },
       LiveEnd::Completed, true},
      {"AbortRefund", SwapPhase::AbortRefund, Who::Low, 0,
       [](World&, Party& p) { p.down_after_step = down_in(SwapPhase::AbortRefund); },
       LiveEnd::Refunded, false},
  };
}

class CrashAndReopen : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashAndReopen, RecoveryDrivesTheSwapToATerminal) {
  const CrashCase& c = GetParam();
  World w;
  ASSERT_TRUE(w.build());
  const int crash_index = w.holds_t(0) == (c.who == Who::High) ? 0 : 1;
  Party& crashed = w.party[crash_index];
  Party& other = w.party[1 - crash_index];
  c.arm(w, crashed);

  w.start_live();
  ASSERT_TRUE(w.mine_until(c.role_bit, [&] {
    return crashed.end == LiveEnd::Down || w.gate.live() == 0;
  })) << dump(crashed) << dump(other);
  ASSERT_EQ(crashed.end.load(), LiveEnd::Down) << dump(crashed);

  if (c.phase == SwapPhase::Signing) {
    // Reopened from what the kill left: the store's open turns the live Signing record into
    // AbortRefund, and recovery refunds it.
    ASSERT_TRUE(crashed.crash_image);
    ASSERT_TRUE(w.recover(crashed)) << dump(crashed);
    const auto& actions = crashed.engine().recovery_actions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].kind, wallet::store::RecoveryAction::Kind::AbortedLiveSigning);
  } else if (c.phase == SwapPhase::Completing) {
    ASSERT_TRUE(crashed.crash_image);
    EXPECT_FALSE(w.recover(crashed)) << dump(crashed);  // down again, mid-recovery
    EXPECT_EQ(crashed.phase_when_down, SwapPhase::Completing) << dump(crashed);
    ASSERT_TRUE(w.recover(crashed)) << dump(crashed);
  } else {
    if (!crashed.crash_image) EXPECT_EQ(crashed.phase_when_down, c.phase) << dump(crashed);
    ASSERT_TRUE(w.recover(crashed)) << dump(crashed);
    if (std::string(c.name) == "FundingSetupLostFromTheMempool") {
      bool resubmitted = false;
      for (const auto& l : crashed.lines)
        resubmitted |= l.find("re-submitted the persisted Setup") != std::string::npos;
      EXPECT_TRUE(resubmitted) << dump(crashed);
    }
  }
  w.join();
  EXPECT_EQ(other.end.load(), c.survivor_end) << dump(other);

  for (Party* p : {&crashed, &other}) {
    auto r = p->record();
    ASSERT_TRUE(r) << dump(*p);
    EXPECT_EQ(r->phase, c.completes ? SwapPhase::Completed : SwapPhase::Refunded) << dump(*p);
    expect_value_kept(w, *p, true);
  }
  auto rep = testing::verify_chain_signatures(w.log, w.chain);
  EXPECT_TRUE(rep.failures.empty()) << rep.failures.front();
  EXPECT_EQ(rep.key_path, c.completes ? 4u : 2u);
  EXPECT_EQ(rep.script_path, c.completes ? 0u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Phases, CrashAndReopen, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane::e2e::crash_test

namespace quorvane::e2e::crash_test {
namespace {

// Both wallets are killed at the worst instant for the SH: SL has released its enabling partial
// and SH has it, but neither has done anything with it. Restarted together, neither can settle:
// the SH's store turns its Signing record into AbortRefund, and the SL sees no reveal; both refund.
TEST(BothCrash, KilledAroundTheEnablingPartialBothRefund) {
  World w;
  ASSERT_TRUE(w.build());
  Party& high = w.party[w.holds_t(0) ? 0 : 1];
  Party& low = w.party[w.holds_t(0) ? 1 : 0];
  high.link->cut_after_recvs = 5;
  die_on_cut(w, high);
  low.link->cut_after_sends = 5;
  die_on_cut(w, low);
  w.start_live();
  ASSERT_TRUE(w.mine_live(1)) << dump(high) << dump(low);
  w.join();
  ASSERT_EQ(high.end.load(), LiveEnd::Down) << dump(high);
  ASSERT_EQ(low.end.load(), LiveEnd::Down) << dump(low);
  ASSERT_TRUE(w.recover_all({&high, &low})) << dump(high) << dump(low);
  for (Party* p : {&high, &low}) {
    auto r = p->record();
    ASSERT_TRUE(r) << dump(*p);
    EXPECT_EQ(r->phase, SwapPhase::Refunded) << dump(*p);
    expect_value_kept(w, *p, true);
  }
  auto rep = testing::verify_chain_signatures(w.log, w.chain);
  EXPECT_TRUE(rep.failures.empty()) << rep.failures.front();
  EXPECT_EQ(rep.script_path, 2u);
}

}  // namespace
}  // namespace quorvane::e2e::crash_test
