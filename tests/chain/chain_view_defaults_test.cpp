// The ChainView operations with default bodies, on a view that keeps every default.
#include "chain/chain_view.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace quorvane::chain {
namespace {

// Answers from two maps and counts the reads the defaults make.
class CountingView : public ChainView {
 public:
  std::map<OutPoint, Height> heights;
  std::map<OutPoint, Amount> amounts;
  mutable int height_calls = 0;
  mutable int amount_calls = 0;

  Height tip_height() const override { return 100; }
  std::optional<Height> funding_height(const OutPoint& op) const override {
    ++height_calls;
    auto it = heights.find(op);
    if (it == heights.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Amount> funding_amount(const OutPoint& op) const override {
    ++amount_calls;
    auto it = amounts.find(op);
    if (it == amounts.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Script> funding_spk(const OutPoint&) const override { return std::nullopt; }
  std::map<OutPoint, SpendStatus> spends;
  std::set<OutPoint> silent;  // their spend reads go unanswered
  mutable uint64_t unanswered = 0;
  SpendStatus spend_status(const OutPoint& op) const override {
    if (silent.contains(op)) ++unanswered;
    auto it = spends.find(op);
    return it == spends.end() ? SpendStatus::unspent() : it->second;
  }
  uint64_t unanswered_requests() const override { return unanswered; }
  std::optional<Txid> spend_txid(const OutPoint&) const override { return std::nullopt; }
  std::optional<std::array<uint8_t, 64>> spending_witness_sig(const OutPoint&) const override {
    return std::nullopt;
  }
  Result<Txid> broadcast(std::span<const uint8_t>) const override {
    return fail(Error::rpc("not used"));
  }
  Result<std::pair<Txid, Txid>> submit_package(std::span<const uint8_t>,
                                               std::span<const uint8_t>) const override {
    return fail(Error::rpc("not used"));
  }
};

OutPoint op(uint8_t tag, uint32_t vout = 0) {
  OutPoint o;
  o.txid.fill(tag);
  o.vout = vout;
  return o;
}

TEST(ChainViewDefaults, VerifiedFundingReading) {
  CountingView v;
  v.heights[op(1)] = 500;
  v.amounts[op(1)] = 123456;
  v.heights[op(2)] = 600;  // confirmed, value unreadable
  v.amounts[op(3)] = 999;  // unconfirmed, value known
  const ChainView& view = v;

  // Unconfirmed: absent, and the amount is never asked for.
  EXPECT_EQ(view.verified_funding_reading(op(3)), std::nullopt);
  EXPECT_EQ(v.height_calls, 1);
  EXPECT_EQ(v.amount_calls, 0);

  EXPECT_EQ(view.verified_funding_reading(op(1)), (FundingReading{500, 123456}));
  EXPECT_EQ(view.verified_funding_reading(op(2)), (FundingReading{600, std::nullopt}));
  EXPECT_EQ(v.height_calls, 3);
  EXPECT_EQ(v.amount_calls, 2);
}

TEST(ChainViewDefaults, AuthoritativeHeightAndFeeEstimate) {
  CountingView v;
  v.heights[op(1, 0)] = 700;
  const ChainView& view = v;
  for (const OutPoint& o : {op(1, 0), op(1, 1), op(2)}) {
    EXPECT_EQ(view.authoritative_funding_height(o), v.funding_height(o));
  }
  EXPECT_EQ(view.authoritative_funding_height(op(1, 0)), 700u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(view.estimated_feerate_sat_vb(), std::nullopt);
  // A view that keeps no spenders and no blocks has none to show.
  EXPECT_EQ(view.spending_tx(op(1, 0)), std::nullopt);
  EXPECT_TRUE(view.block_outputs_paying(700, Script{0x51}).empty());
}

// Without a source that answers for many outputs at once, each is read alone, and a reading says
// whether its own read went unanswered.
TEST(ChainViewDefaults, SpendStatusesReadsEachOutputInTurn) {
  CountingView v;
  v.spends[op(1)] = SpendStatus::confirmed(90);
  v.spends[op(3)] = SpendStatus::in_mempool();
  v.silent.insert(op(2));
  const ChainView& view = v;
  const std::vector<OutPoint> ops = {op(1), op(2), op(3), op(2)};
  EXPECT_EQ(view.spend_statuses(ops), (std::vector<SpendReading>{
                                          {SpendStatus::confirmed(90), true},
                                          {SpendStatus::unspent(), false},
                                          {SpendStatus::in_mempool(), true},
                                          {SpendStatus::unspent(), false},
                                      }));
  EXPECT_TRUE(view.spend_statuses({}).empty());
}

TEST(ChainViewTypes, SpendStatusTagsAndEquality) {
  EXPECT_EQ(static_cast<uint32_t>(SpendStatus::unspent().tag), 0u);
  EXPECT_EQ(static_cast<uint32_t>(SpendStatus::in_mempool().tag), 1u);
  const SpendStatus c = SpendStatus::confirmed(812);
  EXPECT_EQ(static_cast<uint32_t>(c.tag), 2u);
  EXPECT_EQ(c.height, 812u);
  EXPECT_NE(c, SpendStatus::confirmed(813));
  // A mempool spender's height carries no meaning and does not affect equality.
  EXPECT_EQ((SpendStatus{SpendStatus::Tag::InMempool, 7}), SpendStatus::in_mempool());
  EXPECT_NE(SpendStatus::in_mempool(), SpendStatus::unspent());
}

}  // namespace
}  // namespace quorvane::chain
