// The per-tick decorator over the counting fake chain: what reaches the inner view, when.
#include "chain/tick_cached_view.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/fake_chain.h"

namespace quorvane::chain {
namespace {

using testing::FakeChain;

// The fake chain with a node that can go away: while offline every answer is the fake's, but
// node_online says the node did not answer it. While `contradicts`, a spend read counts as one
// the node left unanswered though the node stays online (its answers contradicted each other).
class FlakyChain : public FakeChain {
 public:
  std::atomic<bool> online{true};
  std::atomic<bool> contradicts{false};
  mutable std::atomic<uint64_t> contradictions{0};
  bool node_online() const override { return online; }
  uint64_t unanswered_requests() const override {
    return FakeChain::unanswered_requests() + contradictions;
  }
  SpendStatus spend_status(const OutPoint& op) const override {
    if (contradicts) ++contradictions;
    return FakeChain::spend_status(op);
  }
};

OutPoint outpoint(uint8_t tag, uint32_t vout = 0) {
  OutPoint op;
  op.txid.fill(tag);
  op.vout = vout;
  return op;
}

const OutPoint kConfirmed = outpoint(1);
const OutPoint kPending = outpoint(2);
const OutPoint kSpentInBlock = outpoint(3);
const OutPoint kSpentInMempool = outpoint(4);

struct Fixture {
  FlakyChain fake;
  TickCachedView view{fake};
  Fixture() {
    fake.set_tip(200);
    fake.set_fee_rate(7);
    fake.confirm(kConfirmed, 150, 50'000, Script{0x51, 0x20});
    fake.set_spend(kSpentInBlock, SpendStatus::confirmed(190), Txid{0x33});
    std::array<uint8_t, 64> sig{};
    sig.fill(0x44);
    fake.set_spend(kSpentInMempool, SpendStatus::in_mempool(), Txid{0x44}, sig);
  }
  // One tick's worth of reads, each asked twice the way the run loop's steps repeat them.
  void read_everything() const {
    for (int i = 0; i < 2; ++i) {
      view.tip_height();
      view.estimated_feerate_sat_vb();
      for (const auto& op : {kConfirmed, kPending, kSpentInBlock, kSpentInMempool}) {
        view.funding_height(op);
        view.funding_amount(op);
        view.funding_spk(op);
        view.verified_funding_reading(op);
        view.spend_status(op);
        view.spend_txid(op);
        view.spending_witness_sig(op);
      }
    }
  }
};

TEST(TickCachedView, EachReadReachesTheNodeOncePerTick) {
  Fixture f;
  f.view.begin_tick();
  f.read_everything();
  EXPECT_EQ(f.fake.calls(FakeChain::kTip), 1u);
  EXPECT_EQ(f.fake.calls(FakeChain::kFeeRate), 1u);
  for (auto op : {FakeChain::kFundingSpk, FakeChain::kVerifiedReading, FakeChain::kSpendTxid,
                  FakeChain::kWitnessSig}) {
    EXPECT_EQ(f.fake.calls(op), 4u) << op;
  }
  // funding_height and spend_status are also asked to decide whether a value or a spender may
  // be kept, still once per outpoint. The fake's own default verified reading adds one height
  // read per outpoint and one amount read for the confirmed one.
  EXPECT_EQ(f.fake.calls(FakeChain::kFundingAmount), 4u + 1);
  EXPECT_EQ(f.fake.calls(FakeChain::kFundingHeight), 4u + 4);
  EXPECT_EQ(f.fake.calls(FakeChain::kSpendStatus), 4u);
  // The answers are the inner view's.
  EXPECT_EQ(f.view.funding_height(kConfirmed), std::optional<Height>(150));
  EXPECT_EQ(f.view.funding_amount(kConfirmed), std::optional<Amount>(50'000));
  EXPECT_EQ(f.view.spend_status(kSpentInMempool), SpendStatus::in_mempool());
  EXPECT_EQ(f.view.estimated_feerate_sat_vb(), std::optional<FeeRate>(7));
}

TEST(TickCachedView, BlockStableAnswersOutliveTheTickUntilTheTipMoves) {
  Fixture f;
  f.view.begin_tick();
  f.read_everything();
  const size_t height_calls = f.fake.calls(FakeChain::kFundingHeight);
  const size_t amount_calls = f.fake.calls(FakeChain::kFundingAmount);
  const size_t spk_calls = f.fake.calls(FakeChain::kFundingSpk);
  const size_t reading_calls = f.fake.calls(FakeChain::kVerifiedReading);
  const size_t status_calls = f.fake.calls(FakeChain::kSpendStatus);
  const size_t txid_calls = f.fake.calls(FakeChain::kSpendTxid);

  // Same tip: the confirmed output and the confirmed spend are not asked again; the pending
  // output, the mempool spend and the fee estimate are.
  f.view.begin_tick();
  f.read_everything();
  EXPECT_EQ(f.fake.calls(FakeChain::kTip), 2u);
  EXPECT_EQ(f.fake.calls(FakeChain::kFeeRate), 2u);
  // Re-read: kPending, kSpentInBlock, kSpentInMempool (not funded) — kConfirmed is kept (the
  // height reads double through the fake's default verified reading).
  EXPECT_EQ(f.fake.calls(FakeChain::kFundingHeight), height_calls + 3 + 3);
  EXPECT_EQ(f.fake.calls(FakeChain::kFundingAmount), amount_calls + 3);
  EXPECT_EQ(f.fake.calls(FakeChain::kFundingSpk), spk_calls + 3);
  EXPECT_EQ(f.fake.calls(FakeChain::kVerifiedReading), reading_calls + 3);
  // Re-read: every spend status but the confirmed one.
  EXPECT_EQ(f.fake.calls(FakeChain::kSpendStatus), status_calls + 3);
  EXPECT_EQ(f.fake.calls(FakeChain::kSpendTxid), txid_calls + 3);

  // A mempool spend that changes between ticks is seen on the next tick.
  f.fake.set_spend(kPending, SpendStatus::in_mempool(), Txid{0x55});
  f.view.begin_tick();
  EXPECT_EQ(f.view.spend_status(kPending), SpendStatus::in_mempool());
  EXPECT_EQ(f.view.spend_txid(kPending), std::optional<Txid>(Txid{0x55}));

  // A new block drops everything: a confirmation that went away is seen.
  f.fake.unconfirm(kConfirmed);
  f.view.begin_tick();
  EXPECT_EQ(f.view.funding_height(kConfirmed), std::optional<Height>(150));  // same tip: kept
  f.fake.set_tip(201);
  f.view.begin_tick();
  EXPECT_EQ(f.view.funding_height(kConfirmed), std::nullopt);
  EXPECT_EQ(f.view.funding_amount(kConfirmed), std::nullopt);
}

// A block of more work at the tip's own height (a competing block, as testnet4 sees them) takes
// back what the block it replaced confirmed: the kept answers follow the tip's hash, not only its
// height.
TEST(TickCachedView, ACompetingBlockAtTheSameHeightDropsTheKeptAnswers) {
  Fixture f;
  f.view.begin_tick();
  f.read_everything();
  EXPECT_EQ(f.view.funding_height(kConfirmed), std::optional<Height>(150));
  EXPECT_EQ(f.view.spend_status(kSpentInBlock), SpendStatus::confirmed(190));
  // The tip's block is replaced by another at height 200, and with it the blocks that confirmed
  // the output and the spend.
  f.fake.unconfirm(kConfirmed);
  f.fake.set_spend(kSpentInBlock, SpendStatus::unspent());
  f.fake.reorganise_from(150);
  f.view.begin_tick();
  EXPECT_EQ(f.view.tip_height(), 200u);
  EXPECT_EQ(f.view.funding_height(kConfirmed), std::nullopt);
  EXPECT_EQ(f.view.funding_amount(kConfirmed), std::nullopt);
  EXPECT_EQ(f.view.spend_status(kSpentInBlock), SpendStatus::unspent());
  EXPECT_EQ(f.fake.calls(FakeChain::kTip), 2u);
}

// A reading of many outputs shares the tick's answers both ways, and keeps a confirmed spend
// until the tip moves, as single reads do.
TEST(TickCachedView, ManyOutputsReadTogetherShareTheTicksAnswers) {
  Fixture f;
  f.view.begin_tick();
  EXPECT_EQ(f.view.spend_status(kPending), SpendStatus::unspent());
  const std::vector<OutPoint> ops = {kPending, kSpentInBlock, kSpentInMempool};
  EXPECT_EQ(f.view.spend_statuses(ops), (std::vector<SpendReading>{
                                            {SpendStatus::unspent(), true},
                                            {SpendStatus::confirmed(190), true},
                                            {SpendStatus::in_mempool(), true},
                                        }));
  EXPECT_EQ(f.fake.calls(FakeChain::kSpendStatus), 3u);  // kPending was this tick's already
  for (const auto& op : ops) f.view.spend_status(op);
  EXPECT_EQ(f.fake.calls(FakeChain::kSpendStatus), 3u);
  // The next tick at the same tip reads all but the confirmed spend again.
  f.view.begin_tick();
  f.view.spend_statuses(ops);
  EXPECT_EQ(f.fake.calls(FakeChain::kSpendStatus), 5u);
  // An answer given while the node was unreachable is not kept (and a tip it could not give
  // drops the kept confirmed spend too): every output is read again.
  f.view.begin_tick();
  f.fake.online = false;
  f.view.spend_statuses(ops);
  f.fake.online = true;
  f.view.spend_statuses(ops);
  EXPECT_EQ(f.fake.calls(FakeChain::kSpendStatus), 11u);
}

TEST(TickCachedView, AuthoritativeHeightAlwaysReachesTheNode) {
  Fixture f;
  f.view.begin_tick();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.view.authoritative_funding_height(kConfirmed), 150u);
  f.fake.set_authoritative(kConfirmed, 149);
  EXPECT_EQ(f.view.authoritative_funding_height(kConfirmed), std::optional<Height>(149));
  EXPECT_EQ(f.fake.calls(FakeChain::kAuthoritativeHeight), 4u);
}

TEST(TickCachedView, RelaysPassThroughAndDropTheTicksAnswers) {
  Fixture f;
  f.view.begin_tick();
  EXPECT_EQ(f.view.spend_status(kPending), SpendStatus::unspent());
  f.fake.set_spend(kPending, SpendStatus::in_mempool(), Txid{0x55});
  const std::vector<uint8_t> raw{1, 2, 3};
  ASSERT_TRUE(f.view.broadcast(raw));
  EXPECT_EQ(f.view.spend_status(kPending), SpendStatus::in_mempool());
  f.fake.fail_next_packages({Error::rpc("refused")});
  EXPECT_FALSE(f.view.submit_package(raw, raw));
  EXPECT_EQ(f.fake.broadcasts().size(), 1u);
  EXPECT_EQ(f.fake.calls(FakeChain::kSubmitPackage), 1u);
  EXPECT_EQ(f.fake.calls(FakeChain::kSpendStatus), 2u);
}

TEST(TickCachedView, NodeOnlineStaysTheNodes) {
  Fixture f;
  f.view.begin_tick();
  // An answer given while the node was unreachable is not kept: asked again, even in the tick.
  f.fake.online = false;
  EXPECT_EQ(f.view.spend_status(kPending), SpendStatus::unspent());
  EXPECT_FALSE(f.view.node_online());
  f.fake.online = true;
  EXPECT_EQ(f.view.spend_status(kPending), SpendStatus::unspent());
  EXPECT_TRUE(f.view.node_online());
  EXPECT_EQ(f.fake.calls(FakeChain::kSpendStatus), 2u);

  // A node that goes down after an answer was kept: the kept answer is served, and node_online
  // still says the node is gone, so "unspent and online" is not concluded.
  f.fake.online = false;
  f.view.estimated_feerate_sat_vb();  // a real query that the node fails
  EXPECT_EQ(f.view.spend_status(kPending), SpendStatus::unspent());
  EXPECT_FALSE(f.view.node_online());

  // A tip read while the node is down cannot tell whether a block came: kept confirmed answers
  // are dropped.
  f.view.begin_tick();
  f.fake.online = true;
  EXPECT_EQ(f.view.funding_height(kConfirmed), std::optional<Height>(150));
  const size_t before = f.fake.calls(FakeChain::kFundingHeight);
  f.fake.online = false;
  f.view.begin_tick();
  f.view.funding_height(kConfirmed);
  EXPECT_EQ(f.fake.calls(FakeChain::kFundingHeight), before + 1);
}

// A reading the node left a request of unanswered, though it stayed online (its answers
// contradicted each other), is no answer: not kept, not even for the tick.
TEST(TickCachedView, AnAnswerOfAReadingLeftUnansweredIsNotKept) {
  Fixture f;
  f.view.begin_tick();
  f.fake.contradicts = true;
  EXPECT_EQ(f.view.spend_status(kPending), SpendStatus::unspent());
  EXPECT_TRUE(f.view.node_online());
  f.fake.contradicts = false;
  EXPECT_EQ(f.view.spend_status(kPending), SpendStatus::unspent());
  EXPECT_EQ(f.view.spend_status(kPending), SpendStatus::unspent());
  EXPECT_EQ(f.fake.calls(FakeChain::kSpendStatus), 2u);
}

}  // namespace
}  // namespace quorvane::chain
