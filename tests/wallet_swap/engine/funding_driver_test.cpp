// Funding decisions: the coordinator's rule order, the driver's clock and jitter, the pinned
// view and the hand-off into settlement.
#include <gtest/gtest.h>

#include "crypto/point.h"
#include "crypto/scalar.h"
#include "support/fake_chain.h"
#include "support/memory_transport.h"
#include "wallet/swap/funding_driver.h"
#include "wallet/storage/manifest.h"
#include "wallet/swap/orchestrator.h"

namespace quorvane {
namespace {

using namespace wallet;
using namespace wallet::orchestrator;
using funding_driver::FundingDriver;
using funding_driver::FundingTick;
using funding_driver::HandoffError;
using funding_driver::PinnedFundingView;
using testing::FakeChain;

// Only the txid is filled with the tag, so outpoints built from different tags differ and the same
// tag always gives an equal outpoint.
tx::OutPoint op(uint8_t tag) {
  tx::OutPoint o;
  o.txid.fill(tag);
  return o;
}

// Derives a real public point from a scalar whose 32 bytes all equal `fill`; both dereferences
// assume the fills used here give a valid scalar and point.
crypto::ValidatedPoint key(uint8_t fill) {
  std::array<uint8_t, 32> s;
  s.fill(fill);
  auto k = crypto::Scalar::from_bytes(s);
  return *crypto::ValidatedPoint::from_bytes(crypto::MaybePoint::base_mul(*k).point().compressed());
}

// A co-funding window of 12 blocks is the bound the window cases below measure against: 100 and
// 112 are 12 apart and pass, 100 and 113 are 13 apart and fail.
Params window_params() {
  Params p = manifest::baseline_params();
  p.cofunding_window = 12;
  return p;
}

TEST(FundingCoordinator, ExpectedEscrowAmount) {
  Params p = window_params();
  EXPECT_EQ(*FundingCoordinator::expected_escrow_amount(p),
            p.tier_d_sats + p.delta_fee_sats - p.anchor_sats - p.setup_fee_sats);
  // With the tier at the 64-bit maximum, adding the delta fee overflows before any subtraction,
  // which must be reported rather than wrapped.
  p.tier_d_sats = UINT64_MAX;
  EXPECT_EQ(FundingCoordinator::expected_escrow_amount(p).error().message(), "tier overflow");
  p = window_params();
  // A maximal setup fee makes the subtraction go below zero, the other way the amount can fail.
  p.setup_fee_sats = UINT64_MAX;
  EXPECT_EQ(FundingCoordinator::expected_escrow_amount(p).error().message(),
            "setup cost exceeds the funding unit");
}

TEST(FundingCoordinator, RuleTable) {
  const Params p = window_params();
  const uint64_t amt = *FundingCoordinator::expected_escrow_amount(p);
  const tx::OutPoint O = op(1), T = op(2);
  // One row per decision: the tip, our and their escrow heights (absent when unconfirmed), the
  // amount the chain reports for theirs, whether we fund second, whether we are locked, whether
  // the delay has run, and the deadline.
  struct Case {
    const char* name;
    uint32_t tip;
    std::optional<uint32_t> ours, theirs;
    std::optional<uint64_t> their_amount;
    bool second, locked, delay;
    uint32_t deadline;
    FundingAction want;
  };
  // The rows fix the rule order: both escrows confirmed beat a passed deadline; a wrong amount
  // abandons even before locking; a too-wide gap abandons even with the amount unverified; a
  // second funder at tip 111 can still land in block 112 (100 + 12), but at tip 112 it cannot.
  const std::vector<Case> cases = {
      {"deadline, one escrow", 200, 150, std::nullopt, std::nullopt, false, true, true, 200,
       Abandon{kDeadlinePassed}},
      {"deadline, both confirmed", 200, 150, 150, amt, false, true, true, 200,
       BothFunded{150, 150, 150}},
      {"amount + 1 while locked", 120, 100, 100, amt + 1, false, true, true, 300,
       Abandon{kNotExactAmount}},
      {"amount + 1 before locking", 120, std::nullopt, 100, amt + 1, true, false, false, 300,
       Abandon{kNotExactAmount}},
      {"no amount: wait", 101, std::nullopt, 100, std::nullopt, true, false, true, 300, Wait{}},
      {"window 100/112", 120, 100, 112, amt, false, true, true, 300, BothFunded{100, 112, 112}},
      {"window 112/100", 120, 112, 100, amt, true, true, true, 300, BothFunded{112, 100, 112}},
      {"window 100/113", 120, 100, 113, amt, false, true, true, 300, Abandon{kWindowExceeded}},
      {"window 100/113 unverified", 120, 100, 113, std::nullopt, false, true, true, 300,
       Abandon{kWindowExceeded}},
      {"locked, theirs missing", 120, 100, std::nullopt, std::nullopt, false, true, true, 300,
       Wait{}},
      {"locked, unverified", 120, 100, 105, std::nullopt, false, true, true, 300, Wait{}},
      {"delay running", 120, std::nullopt, std::nullopt, std::nullopt, false, false, false, 300,
       Wait{}},
      {"first funds", 120, std::nullopt, std::nullopt, std::nullopt, false, false, true, 300,
       FundNow{}},
      {"second, tip 111", 111, std::nullopt, 100, amt, true, false, true, 300, FundNow{}},
      {"second, tip 112", 112, std::nullopt, 100, amt, true, false, true, 300,
       Abandon{kWindowUnmeetable}},
      {"second, unverified", 111, std::nullopt, std::nullopt, std::nullopt, true, false, true,
       300, Wait{}},
  };
  // A fresh chain per row keeps one row's confirmations out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChain chain;
    chain.set_tip(c.tip);
    // Our escrow, when present, always carries the exact amount, so every amount rule in the table
    // is driven by the counterparty side.
    if (c.ours) chain.confirm(O, *c.ours, amt);
    // An absent amount models an escrow whose height is known but whose value is not yet verified.
    if (c.theirs) chain.confirm(T, *c.theirs, c.their_amount);
    auto a = FundingCoordinator::next_funding_action(p, chain, c.second, O, T, c.locked, c.delay,
                                                     c.deadline);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(*a, c.want);
  }
}

// The side whose serialized key compares higher funds second; the bytes are compared
// lexicographically, and identical keys are refused because no order exists between them.
TEST(FundingCoordinator, OrderByKey) {
  const auto a = key(1), b = key(2);
  const bool a_higher = a.to_bytes() > b.to_bytes();
  EXPECT_EQ(*FundingCoordinator::funding_order(a, b),
            a_higher ? FundingOrder::Second : FundingOrder::First);
  EXPECT_EQ(*FundingCoordinator::funding_order(b, a),
            a_higher ? FundingOrder::First : FundingOrder::Second);
  EXPECT_EQ(FundingCoordinator::funding_order(a, a).error().message(),
            "both parties presented the same session pubkey");
}

// A view whose funding height of one outpoint rises by one on every read.
class DriftingChain final : public FakeChain {
 public:
  // Each read of the drifting outpoint returns the current value and then advances it, so two
  // reads of the same outpoint never agree; `next` is mutable because this override is const.
  std::optional<chain::Height> funding_height(const chain::OutPoint& o) const override {
    if (o == drifting) {
      const chain::Height h = next;
      next += step;
      return h;
    }
    return FakeChain::funding_height(o);
  }
  chain::OutPoint drifting;
  mutable chain::Height next = 100;
  chain::Height step = 1;
};

// The pinned view keeps the first answer per outpoint: 100 is pinned, so the live chain's next
// read gives 101.
TEST(PinnedFundingView, PinsFirstReadingsAndForwardsTheRest) {
  DriftingChain live;
  live.drifting = op(7);
  live.set_tip(150);
  live.set_fee_rate(9);
  PinnedFundingView pinned(live);
  EXPECT_EQ(pinned.funding_height(op(7)), 100u);
  EXPECT_EQ(pinned.funding_height(op(7)), 100u);
  EXPECT_EQ(live.funding_height(op(7)), 101u);  // the live answer moved on
  // An absent height is pinned too, and readings are pinned on their own map.
  EXPECT_EQ(pinned.funding_height(op(8)), std::nullopt);
  // Confirming after the first read does not change the pinned absent height.
  live.confirm(op(8), 120, 5);
  EXPECT_EQ(pinned.funding_height(op(8)), std::nullopt);
  // The verified reading is pinned separately, and the later unconfirm on the live chain does not
  // reach it.
  EXPECT_EQ(pinned.verified_funding_reading(op(8)), (chain::FundingReading{120, 5}));
  live.unconfirm(op(8));
  EXPECT_EQ(pinned.verified_funding_reading(op(8)), (chain::FundingReading{120, 5}));
  // The authoritative height is read live each time, so after the unconfirm it is absent.
  EXPECT_EQ(pinned.authoritative_funding_height(op(8)), std::nullopt);  // live, never pinned
  EXPECT_EQ(pinned.tip_height(), 150u);
  // The live chain has a fee rate of 9, but the pinned view reports none.
  EXPECT_EQ(pinned.estimated_feerate_sat_vb(), std::nullopt);
}

// Builds a baseline manifest with the 12-block window and a cap on the jitter a driver may take.
manifest::SignedManifest manifest_with_jitter(uint32_t max) {
  auto m = manifest::baseline_manifest();
  m.params.cofunding_window = 12;
  m.cofunding_jitter_max = max;
  return m;
}

// Identical session keys are refused before anything else is built.
TEST(FundingDriver, BeginOrdersCapsJitterAndAcceptsBothDelays) {
  const auto a = key(1), b = key(2);
  EXPECT_EQ(FundingDriver::begin(manifest_with_jitter(6), a, a, op(1), op(2), 300, 0)
                .error()
                .message(),
            "both parties presented the same session pubkey");
  // The requested jitter of 100 is capped to the manifest maximum of 6, and two escrow scripts are
  // accepted, one for each delay.
  auto d = FundingDriver::begin(manifest_with_jitter(6), a, b, op(1), op(2), 300, 100);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->jitter(), 6u);
  EXPECT_EQ(d->accepted_escrow_spks().size(), 2u);
  auto m = manifest_with_jitter(6);
  // Pushing delta_early to the top of the 32-bit range with a margin of 1 makes the derived
  // delta_late too large for the CSV height field, so begin fails.
  m.params.delta_early = 0xFFFFFFFF;
  m.params.margin = 1;
  EXPECT_EQ(FundingDriver::begin(m, a, b, op(1), op(2), 300, 0).error().message(),
            "delta_late exceeds the CSV height field");
}

TEST(FundingDriver, SecondWaitsForTheCounterpartyThenItsJitter) {
  auto a = key(1), b = key(2);
  // Swapping guarantees `a` sorts higher, making this driver the second funder.
  if (a.to_bytes() < b.to_bytes()) std::swap(a, b);  // a sorts higher: Second
  const auto m = manifest_with_jitter(6);
  // A requested jitter of 3 (under the cap of 6) means the second funder broadcasts 3 blocks after
  // the clock starts: 100 + 3 = 103.
  auto d = FundingDriver::begin(m, a, b, op(1), op(2), 300, 3);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->order(), FundingOrder::Second);
  const uint64_t amt = *FundingCoordinator::expected_escrow_amount(m.params);
  FakeChain chain;
  // At tip 98 nothing is confirmed, so the driver waits and no clock has started.
  chain.set_tip(98);
  EXPECT_EQ(d->tick(chain, 500)->kind, FundingTick::Kind::Wait);
  EXPECT_FALSE(d->funding_clock_start());
  // The counterparty escrow uses the second accepted script, showing either delay's script is
  // accepted.
  chain.confirm(op(2), 100, amt, d->accepted_escrow_spks()[1]);
  for (uint32_t tip : {100u, 101u, 102u}) {
    chain.set_tip(tip);
    EXPECT_EQ(d->tick(chain, 500)->kind, FundingTick::Kind::Wait) << tip;
  }
  EXPECT_EQ(d->funding_clock_start(), 100u);
  chain.set_tip(103);
  EXPECT_EQ(d->tick(chain, 500)->kind, FundingTick::Kind::BroadcastSetup);
  // A reorganisation that lowers the tip moves the clock start down.
  chain.set_tip(99);
  (void)d->tick(chain, 500);
  EXPECT_EQ(d->funding_clock_start(), 99u);
}

// A counterparty escrow paying a script outside the accepted pair ends the swap, and the verdict
// is kept.
TEST(FundingDriver, WrongCounterpartyScriptIsLatched) {
  auto a = key(1), b = key(2);
  if (a.to_bytes() < b.to_bytes()) std::swap(a, b);
  const auto m = manifest_with_jitter(0);
  auto d = FundingDriver::begin(m, a, b, op(1), op(2), 300, 0);
  ASSERT_TRUE(d);
  FakeChain chain;
  chain.set_tip(101);
  // A 34-byte script that is neither accepted script, with the exact amount, so only the script is
  // wrong.
  chain.confirm(op(2), 100, *FundingCoordinator::expected_escrow_amount(m.params),
                std::vector<uint8_t>(34, 0x51));
  EXPECT_EQ(*d->tick(chain, 500),
            (FundingTick{FundingTick::Kind::Terminate, funding_driver::kNotAgreedEscrow}));
  // Re-confirming with a different amount and no script would otherwise give a different answer,
  // so the repeated text proves the first verdict stuck.
  chain.confirm(op(2), 100, 1);  // whatever the chain says now, the latch holds
  EXPECT_EQ(d->tick(chain, 500)->text, funding_driver::kNotAgreedEscrow);
}

TEST(FundingDriver, HandoffSeesOnePinnedHeightAndFundsSettlement) {
  auto a = key(1), b = key(2);
  const auto m = manifest_with_jitter(0);
  auto d = FundingDriver::begin(m, a, b, op(1), op(2), 300, 0);
  ASSERT_TRUE(d);
  const uint64_t amt = *FundingCoordinator::expected_escrow_amount(m.params);
  // The drifting chain makes every height read of our escrow differ, so the test can tell which
  // read the handoff used.
  DriftingChain chain;
  chain.set_tip(115);
  // Their escrow is at 110, the reference for the window check in the second half.
  chain.confirm(op(2), 110, amt, d->accepted_escrow_spks()[0]);
  auto [t, other] = testing::memory_transport_pair();
  settlement::state_machine::SessionId sid{};
  settlement::state_machine::Funding funding(
      settlement::state_machine::PeerSession(std::move(t), sid), m.params);

  // Not locked: no go-signal; the funding state is untouched and still usable.
  chain.confirm(op(1), 110, amt);
  // Without `set_locked` the driver has no go-signal and refuses; the funding object is borrowed,
  // not consumed, so it can be handed off again below.
  auto refused = d->handoff(funding, chain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HandoffError::Kind::Refused);
  EXPECT_EQ(refused.error().error.message(),
            "funding handoff without a coordinator go-signal; re-drive tick()");
  // A refused handoff does not abandon the swap.
  EXPECT_FALSE(d->abandon_reason());

  // Locked; our escrow's height jumps by 20 on every live read (the authoritative read sees
  // 100, the pinned read 120). Unpinned, await_funded would read 140, outside the window of
  // 110; pinned, it sees the coordinator's 120.
  d->set_locked();
  // Reads of our escrow now give 100, 120, 140 in turn: 120 is 10 blocks from their 110 and inside
  // the window of 12, while 140 would be 30 away.
  chain.drifting = op(1);
  chain.next = 100;
  chain.step = 20;
  auto f = d->handoff(funding, chain);
  ASSERT_TRUE(f) << f.error();
  // The baseline is the pinned 120, and the sweep height is their escrow's 110.
  EXPECT_EQ(f->baseline_height(), 120u);
  EXPECT_EQ(f->sweep_escrow_height(), 110u);
}

}  // namespace
}  // namespace quorvane
