// The claim scheduler: the posture delay draw, the hold arithmetic, the broadcast decisions on a
// scripted chain, and a real claim completed from SH's revealed signature.
#include <gtest/gtest.h>

#include <set>

#include "platform/random.h"
#include "settlement_core/settle_fixture.h"
#include "support/fake_chain.h"
#include "wallet/swap/claim_scheduler.h"

namespace quorvane::wallet_drivers_test {
namespace {

using chain::SpendStatus;
using testing::FakeChain;
using wallet::claim_scheduler::ClaimDecision;
using wallet::claim_scheduler::ClaimHold;
using wallet::claim_scheduler::ClaimScheduler;
using wallet::claim_scheduler::DelayBand;
using wallet::claim_scheduler::sh_broadcast_decision;
using wallet::claim_scheduler::ShBroadcastDecision;

// Builds an outpoint whose txid bytes all equal `tag`, with the index left at its default, so
// different tags give different txids.
tx::OutPoint op(uint8_t tag) {
  tx::OutPoint o;
  o.txid.fill(tag);
  return o;
}

// Counts draws; fails them when asked, to prove that a path draws nothing.
struct RandomSpy {
  // Installs a test random source that counts every call, failing ones included. The lambda
  // captures `this`, so the spy must outlive every draw made while it is installed.
  explicit RandomSpy(bool failing) {
    platform::set_random_source_for_tests([this, failing](std::span<uint8_t> out) -> Status {
      ++draws;
      if (failing) return fail(Error::abort("OS random source failed"));
      // Fills each byte from a counter that keeps advancing across calls, so repeated draws get
      // different bytes without using the OS source.
      for (auto& b : out) b = static_cast<uint8_t>(next++ * 37 + 11);
      return {};
    });
  }
  // Installs an empty source on destruction, so the lambda holding `this` is not left behind after
  // the spy is gone.
  ~RandomSpy() { platform::set_random_source_for_tests({}); }
  int draws = 0;
  uint8_t next = 0;
};

TEST(ClaimScheduler, PostureDelayStaysInsideBandAndCeilingOverManyDraws) {
  struct Case {
    DelayBand band;
    uint64_t ceiling;
    uint32_t lo, hi;
  };
  // Each case's lo..hi is the band clamped by the ceiling: {3,10} with ceiling 5 gives 3..5,
  // {6,36} with ceiling 20 gives 6..20, and {0,6} with ceiling 1000 is unclamped at 0..6.
  for (const Case& c : {Case{{3, 10}, 5, 3, 5}, Case{{0, 6}, 1000, 0, 6}, Case{{6, 36}, 20, 6, 20},
                        Case{{12, 72}, UINT64_MAX, 12, 72}}) {
    SCOPED_TRACE(::testing::Message() << c.band.min << ".." << c.band.max << " c=" << c.ceiling);
    std::set<uint32_t> seen;
    // 3000 draws per case make it overwhelmingly likely that every value of a small range, and
    // both ends of a large one, turns up.
    for (int i = 0; i < 3000; ++i) {
      auto d = ClaimScheduler::sample_posture_delay(c.band, c.ceiling);
      ASSERT_TRUE(d.has_value());
      ASSERT_GE(*d, c.lo);
      ASSERT_LE(*d, c.hi);
      seen.insert(*d);
    }
    // Every value of a small range shows up; both ends always.
    EXPECT_TRUE(seen.count(c.lo) && seen.count(c.hi));
    // Only ranges of at most 21 values are checked for full coverage; {12,72} spans 61 values and
    // is checked at its ends alone.
    if (c.hi - c.lo <= 20) {
      EXPECT_EQ(seen.size(), c.hi - c.lo + 1);
    }
  }
  // The full 32-bit band does not overflow its span.
  auto d = ClaimScheduler::sample_posture_delay({0, UINT32_MAX}, UINT64_MAX);
  EXPECT_TRUE(d.has_value());
}

// Whenever the clamped top min(max, ceiling) is at or below min, the answer is that top: {3,10}
// with ceiling 2 gives 2, {10,3} with ceiling 50 gives 3, and {3,10} with ceiling 3 gives 3.
TEST(ClaimScheduler, DegenerateBandsAnswerWithoutDrawing) {
  // Every draw fails here, so a successful answer together with a zero draw count shows that no
  // randomness was used.
  RandomSpy spy(/*failing=*/true);
  struct Case {
    DelayBand band;
    uint64_t ceiling;
    uint32_t delay;
  };
  for (const Case& c : {Case{{3, 10}, 2, 2}, Case{{3, 10}, 0, 0}, Case{{6, 6}, 20, 6},
                        Case{{0, 0}, 50, 0}, Case{{10, 3}, 50, 3}, Case{{3, 10}, 3, 3}}) {
    auto d = ClaimScheduler::sample_posture_delay(c.band, c.ceiling);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(*d, c.delay);
  }
  EXPECT_EQ(spy.draws, 0);
  // A real range draws, and the source's failure is returned.
  auto d = ClaimScheduler::sample_posture_delay({3, 10}, 5);
  EXPECT_EQ(spy.draws, 1);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), Error::abort("OS random source failed"));
}

TEST(ClaimScheduler, HoldSaturatesAtTheTopOfTheHeightRange) {
  // 4294967290 + 10 would exceed 32 bits, so `broadcast_at_height` stops at 4294967295 rather than
  // wrapping. Below the top it is a plain sum, as in 100 + 6 = 106.
  EXPECT_EQ(ClaimHold::starting(4294967290u, 10), (ClaimHold{4294967290u, 10, 4294967295u}));
  EXPECT_EQ(ClaimHold::starting(4294967295u, 4294967295u).broadcast_at_height, 4294967295u);
  EXPECT_EQ(ClaimHold::starting(100, 6), (ClaimHold{100, 6, 106}));
}

TEST(ClaimScheduler, NextBroadcastDecisions) {
  const tx::OutPoint escrow = op(0xE1);
  const tx::Txid ours = op(0x0A).txid, foreign = op(0x0F).txid;
  // Reveal at 100 with a delay of 5 gives a broadcast height of 105, the threshold the unspent
  // rows straddle with tips 104 and 105.
  const ClaimHold hold = ClaimHold::starting(100, 5);
  struct Case {
    const char* name;
    SpendStatus status;
    std::optional<tx::Txid> spender;
    std::optional<tx::Txid> our_id;
    uint32_t tip;
    ClaimDecision want;
  };
  // An unnamed spender is judged by whether our id exists. In the mempool that gives Hold with our
  // id and Broadcast without one; once confirmed it gives OursConfirmed with our id and RaceLost
  // without one. A named foreign spender in the mempool is answered with Broadcast even at tip
  // 101, before the hold ends.
  const Case cases[] = {
      {"unspent, one below", SpendStatus::unspent(), {}, ours, 104, ClaimDecision::Hold},
      {"unspent, at height", SpendStatus::unspent(), {}, ours, 105, ClaimDecision::Broadcast},
      {"unspent, no id yet", SpendStatus::unspent(), {}, {}, 106, ClaimDecision::Broadcast},
      {"ours in mempool", SpendStatus::in_mempool(), ours, ours, 200, ClaimDecision::Hold},
      {"ours confirmed", SpendStatus::confirmed(150), ours, ours, 200,
       ClaimDecision::OursConfirmed},
      {"foreign in mempool", SpendStatus::in_mempool(), foreign, ours, 101,
       ClaimDecision::Broadcast},
      {"foreign in mempool, no id",
       SpendStatus::in_mempool(),
       foreign,
       {},
       101,
       ClaimDecision::Broadcast},
      {"foreign confirmed", SpendStatus::confirmed(150), foreign, ours, 101,
       ClaimDecision::RaceLost},
      {"unnamed mempool spender, ours sent",
       SpendStatus::in_mempool(),
       {},
       ours,
       101,
       ClaimDecision::Hold},
      {"unnamed mempool spender, none sent",
       SpendStatus::in_mempool(),
       {},
       {},
       101,
       ClaimDecision::Broadcast},
      {"unnamed confirmed spender, ours sent",
       SpendStatus::confirmed(150),
       {},
       ours,
       101,
       ClaimDecision::OursConfirmed},
      {"unnamed confirmed spender, none sent",
       SpendStatus::confirmed(150),
       {},
       {},
       101,
       ClaimDecision::RaceLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChain chain;
    chain.set_tip(c.tip);
    // The unspent rows record no spend, so they rely on the fake chain reporting an unrecorded
    // outpoint as unspent.
    if (c.status.tag != SpendStatus::Tag::Unspent) chain.set_spend(escrow, c.status, c.spender);
    EXPECT_EQ(ClaimScheduler::next_broadcast(chain, escrow, hold, c.our_id), c.want);
  }
}

TEST(ClaimScheduler, ObserveRevealAsksForTheWitnessOnlyOnceSpent) {
  FakeChain chain;
  const tx::OutPoint escrow = op(0xE2);
  std::array<uint8_t, 64> sig;
  sig.fill(0x5A);
  EXPECT_FALSE(ClaimScheduler::observe_reveal(chain, escrow).has_value());
  // A zero witness-signature call count shows that an unspent escrow is answered from its spend
  // status alone.
  EXPECT_EQ(chain.calls(FakeChain::kWitnessSig), 0u);
  chain.set_spend(escrow, SpendStatus::in_mempool(), op(1).txid, sig);
  EXPECT_EQ(ClaimScheduler::observe_reveal(chain, escrow), sig);
  // A confirmed spend whose witness gives no signature still yields nothing, so being spent alone
  // is not enough.
  chain.set_spend(escrow, SpendStatus::confirmed(7), op(1).txid, std::nullopt);
  EXPECT_FALSE(ClaimScheduler::observe_reveal(chain, escrow).has_value());
}

// Both parties through the real adaptor exchange, once for the whole suite.
class ClaimFromReveal : public ::testing::Test {
 protected:
  // Runs the real exchange once for the whole suite and keeps both parties on the heap for every
  // test in it.
  static void SetUpTestSuite() {
    swap_ = settlement::state_machine::fx::make_swap(1000, 1002).release();
    auto out = settlement::state_machine::fx::run_exchange(*swap_);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(out.result[i]->has_value()) << out.result[i]->error();
      // Each party's result is moved into slot i; sh() and sl() later pick a slot by the swap's
      // role index.
      poss_[i] = new settlement::state_machine::Possessing(std::move(*out.result[i]).value());
    }
  }
  static void TearDownTestSuite() {
    // Deletes and nulls each slot. Deleting a null pointer does nothing, so a setup that stopped
    // early still tears down.
    for (auto*& p : poss_) delete p, p = nullptr;
    delete swap_;
    swap_ = nullptr;
  }
  static settlement::state_machine::Possessing& sh() { return *poss_[swap_->sh()]; }
  static settlement::state_machine::Possessing& sl() { return *poss_[swap_->sl()]; }

  static inline settlement::state_machine::fx::Swap* swap_ = nullptr;
  static inline settlement::state_machine::Possessing* poss_[2] = {nullptr, nullptr};
};

TEST_F(ClaimFromReveal, CompletesTheClaimAndHoldsWithinTheCeiling) {
  const auto& p = swap_->params;
  const uint32_t tip = 1010;
  const auto receipt = sh().pre_armed_refund().fingerprint();
  const auto sh_final = sh().broadcast_completion(tip, receipt).value();

  // Sweep height 1002 (the SH party's escrow when the fixture's roles put it there, else 1000).
  const uint64_t ceiling = sl().claim_delay_ceiling(tip);
  // A ceiling above 20 keeps the band's floor of 6 reachable, so real draws happen, and leaves
  // room for the late-tip case below.
  ASSERT_GT(ceiling, 20u);
  // The delay is random, so the claim is scheduled 20 times to exercise several draws.
  for (int i = 0; i < 20; ++i) {
    auto got = ClaimScheduler::schedule_claim({6, 36}, sl(), sh_final, tip);
    ASSERT_TRUE(got.has_value()) << got.error();
    const auto& [claim, hold] = *got;
    EXPECT_EQ(hold.reveal_height, tip);
    EXPECT_GE(hold.delay_blocks, 6u);
    EXPECT_LE(hold.delay_blocks, std::min<uint64_t>(36, ceiling));
    EXPECT_EQ(hold.broadcast_at_height, tip + hold.delay_blocks);
    // The claim is a valid key-path signature of the SL completion for the SH party's escrow.
    const auto& sh_escrow = *swap_->party(settlement::state_machine::Role::SH).escrow;
    EXPECT_TRUE(
        tx::verify_taproot_key_spend(sh_escrow.output_key, swap_->sl_completion.sighash, claim));
  }
  // Near the late refund the ceiling wins over the band.
  const uint32_t late_tip = static_cast<uint32_t>(tip + ceiling - 2);
  auto late = ClaimScheduler::schedule_claim({6, 36}, sl(), sh_final, late_tip).value();
  EXPECT_EQ(late.second.delay_blocks, 2u);
  (void)p;
}

TEST_F(ClaimFromReveal, Refusals) {
  std::array<uint8_t, 64> junk;
  junk.fill(0xFF);  // r >= p: no BIP-340 signature
  auto bad = ClaimScheduler::schedule_claim({0, 6}, sl(), junk, 1010);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), Error::validation("malformed BIP340 signature"));

  const auto sh_final = sh().broadcast_completion(1010, sh().pre_armed_refund().fingerprint());
  ASSERT_TRUE(sh_final.has_value());
  // Even with a valid revealed signature, passing the SH party as the claimer is refused.
  auto wrong_side = ClaimScheduler::schedule_claim({0, 6}, sh(), *sh_final, 1010);
  ASSERT_FALSE(wrong_side.has_value());
  EXPECT_EQ(wrong_side.error(), Error::ordering("only SL claims after reveal"));
}

TEST_F(ClaimFromReveal, ShBroadcastDecision) {
  // S = 1002, delta_early 144, delta_buffer 12: deadline 1134.
  const auto& p = swap_->params;
  // The deadline comes from the fixture's params, so it follows them; only the 1002 is fixed.
  const uint32_t deadline = 1002 + p.delta_early - p.delta_buffer;
  // 1124 + 10 = 1134, exactly the deadline, is still in time, and the boolean alone chooses
  // between Broadcast and Wait.
  EXPECT_EQ(sh_broadcast_decision(sh(), deadline - 10, 10, true), ShBroadcastDecision::Broadcast);
  EXPECT_EQ(sh_broadcast_decision(sh(), deadline - 10, 10, false), ShBroadcastDecision::Wait);
  // 1125 + 10 = 1135 is past the deadline, so the answer is the refund even with the flag set.
  EXPECT_EQ(sh_broadcast_decision(sh(), deadline - 9, 10, true),
            ShBroadcastDecision::FallBackToRefund);
  // A tip at the top of the height range with nothing added is past any deadline.
  EXPECT_EQ(sh_broadcast_decision(sh(), UINT32_MAX, 0, true),
            ShBroadcastDecision::FallBackToRefund);
  EXPECT_EQ(sh_broadcast_decision(sl(), 1010, 0, true).error(),
            Error::ordering("only SH has a completion-broadcast deadline"));
}

}  // namespace
}  // namespace quorvane::wallet_drivers_test
