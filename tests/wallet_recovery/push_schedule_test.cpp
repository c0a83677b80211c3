// How a push is priced and paid: the rate each block asks (from the chain's heights alone, so
// every process reads the same), what coins of given values can pay one child, and a child paid
// from several reserve coins and then another free coin on the simulated chain.
#include <gtest/gtest.h>

#include "recovery_fixture.h"
#include "wallet/recovery/refund_bump.h"
#include "wallet/recovery/watch.h"
#include "wallet/swap/watchtower_driver.h"
#include "wallet_swap/drivers/drivers_fixture.h"

namespace quorvane::wallet_recovery_test::push_schedule_test {
namespace {

namespace rb = wallet::refund_bump;
namespace d = wallet_drivers_test;
using chain::SimChain;
using wallet::ledger::CoinClass;
using wallet::ledger::CoinRecord;
using wallet::ledger::CoinState;
using KeyPurpose = wallet::keys::KeyPurpose;

// A completion of 144 vB paying 3,860 sats (26.8 sat/vB) whose counterparty's refund matures at
// 124, pushed from 100.
rb::PushSchedule completion_at(uint32_t tip, uint64_t start_rate = 2) {
  rb::PushSchedule s;
  s.start_rate = start_rate;
  s.parent_fee = 3'860;
  s.parent_vsize = 144;
  s.incremental_rate = 1;
  s.tip = tip;
  s.clock = {100, 124};
  return s;
}

uint64_t child_fee(const rb::PushSchedule& s, uint64_t rate, size_t coins = 1) {
  const uint64_t target = rate * (s.parent_vsize + rb::child_vbytes(coins));
  return target > s.parent_fee ? target - s.parent_fee : 0;
}

TEST(PushSchedule, ChildSizeGrowsByOneKeyPathInputPerCoin) {
  EXPECT_EQ(rb::child_vbytes(1), 153u);  // the one-coin child's measured size
  EXPECT_EQ(rb::child_vbytes(2), 210u);
  EXPECT_EQ(rb::child_vbytes(3), 268u);
  EXPECT_LE(rb::child_vbytes(rb::kMaxChildCoins), 1'000u);  // a version-3 child's limit
}

// From the first block of the window the rate never falls below what the parent pays plus the
// incremental rate, whatever the estimate says; it rises every block, reaches the rate at which a
// one-coin child pays the ceiling six blocks before the deadline, and never passes it.
TEST(PushSchedule, RisesEveryBlockFromWhatTheParentPaysToTheCeilingBeforeTheDeadline) {
  const uint64_t top = (200'000 + 3'860) / (144 + 153);
  ASSERT_EQ(top, 686u);
  EXPECT_EQ(rb::push_rate(completion_at(90)), 27u);   // before the window: its start
  EXPECT_EQ(rb::push_rate(completion_at(100)), 27u);  // 26 paid + 1 incremental, not 2
  EXPECT_GT(child_fee(completion_at(100), 27), 0u);   // a child to pay, never "fee 0"
  uint64_t before = rb::push_rate(completion_at(100));
  for (uint32_t tip = 101; tip <= 118; ++tip) {
    SCOPED_TRACE(tip);
    const uint64_t rate = rb::push_rate(completion_at(tip));
    EXPECT_GT(rate, before);
    EXPECT_LE(child_fee(completion_at(tip), rate), 200'000u);
    before = rate;
  }
  for (uint32_t tip : {118u, 119u, 124u, 200u}) EXPECT_EQ(rb::push_rate(completion_at(tip)), top);
  EXPECT_GE(child_fee(completion_at(118), top), 200'000u - (144 + 153));
}

TEST(PushSchedule, StartsAtTheEstimateOrFloorAndStaysWithinTheCeiling) {
  struct Case {
    const char* name;
    rb::PushSchedule s;
    uint64_t want;
  };
  auto with = [](uint32_t tip, uint64_t start, rb::PushClock clock, uint64_t incremental = 1) {
    auto s = completion_at(tip, start);
    s.clock = clock;
    s.incremental_rate = incremental;
    return s;
  };
  const std::vector<Case> cases = {
      {"an estimate above the parent's rate is the start", with(100, 40, {100, 124}), 40},
      {"a larger incremental rate raises the start", with(100, 2, {100, 124}, 5), 31},
      {"a start above the top stays (the child then pays the ceiling)", with(100, 900, {100, 124}),
       900},
      {"a window of two blocks: no margin, the top at the deadline", with(102, 2, {100, 102}), 686},
      {"one block into a window of two", with(101, 2, {100, 102}), 136},
      {"a deadline already passed when first pushed", with(130, 2, {100, 124}), 686},
      {"start and deadline the same block", with(100, 2, {100, 100}), 686},
      {"a deadline before its start reads as the start", with(100, 2, {100, 90}), 686},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rb::push_rate(c.s), c.want);
  }
  // The same heights give the same rate in any process: nothing but the inputs is read.
  EXPECT_EQ(rb::push_rate(completion_at(110)), rb::push_rate(completion_at(110)));
}

TEST(PushSchedule, WhatCoinsCanPayOneChild) {
  struct Case {
    const char* name;
    std::vector<uint64_t> values;
    rb::ChildCapacity want;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {0, 0}},
      {"a crumb of a reserve", {860}, {1, 530}},
      {"another crumb", {2'520}, {1, 2'190}},
      {"two reserve coins, largest first", {25'000, 25'000}, {2, 49'670}},
      {"nine coins reach the ceiling", std::vector<uint64_t>(20, 25'000), {9, 200'000}},
      {"one large coin alone pays the ceiling", {560'000'000, 25'000}, {1, 200'000}},
      {"never more than twelve coins", std::vector<uint64_t>(13, 1'000), {12, 11'670}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rb::child_capacity(c.values), c.want);
  }
}

constexpr uint8_t kSeed = 7;

// A coin of this wallet's keys, funded (confirmed) on `chain` when given.
CoinRecord coin(uint8_t tag, CoinClass cls, KeyPurpose purpose, uint32_t index, uint64_t value,
                SimChain* chain) {
  CoinRecord c;
  c.txid = outpoint(tag).txid;
  c.value_sats = value;
  c.coin_class = cls;
  c.state = CoinState::Unspent;
  c.purpose = purpose;
  c.key_index = index;
  c.confirm_height = 900;
  if (chain) {
    auto keys = testing::modeled_keys(kSeed);
    auto spk = tx::pre_encumbrance_spk(keys->derive_xonly(purpose, index).value());
    EXPECT_TRUE(chain->fund_with_spk(c.outpoint(), 900, value, spk.value()).has_value());
  }
  return c;
}

// A refund whose push asks more than one reserve coin holds takes every free reserve coin, then
// the wallet's other free confirmed coin; never a coin a swap holds, an unconfirmed one or a
// unit. The child pays the package rate asked, and the ledger follows: every coin spent, one
// change pending.
TEST(PushSchedule, AChildIsPaidFromReserveCoinsThenOtherFreeCoins) {
  SimChain c(999);
  const auto f = d::fund_escrow(c, 144);
  std::vector<CoinRecord> coins = {
      coin(0xD0, CoinClass::Reserve, KeyPurpose::Reserve, 7, 25'000, &c),
      coin(0xD1, CoinClass::Reserve, KeyPurpose::Reserve, 8, 25'000, &c),
      coin(0xD2, CoinClass::Swapped, KeyPurpose::SwapDestination, 9, 300'000, &c),
      coin(0xD3, CoinClass::Reserve, KeyPurpose::Reserve, 10, 400'000, &c),
      coin(0xD4, CoinClass::OnboardingChange, KeyPurpose::OnboardingChange, 11, 350'000,
           nullptr),  // unconfirmed
      coin(0xD5, CoinClass::PreEncumbrance, KeyPurpose::PreEncumbrance, 12, 1'000'000, &c),
  };
  WalletDir w(coins, kSeed);
  put_along(w.store(), guarded_record(1, SwapPhase::AbortRefund, f.escrow_op, f.refund));
  // Held by a swap (the largest reserve coin).
  const OutPoint held[] = {outpoint(0xD3)};
  ASSERT_TRUE(w.engine->ledger().lease_coins(held, false, false, sid(1)));
  auto guards = wallet::watch::arm_guards(*w.engine).value().guards;
  c.advance(144);
  c.set_congestion(d::kRefundFee + 3'000);
  const auto [fee, vsize] =
      wallet::watchtower_driver::refund_parent_meta(f.refund.signed_tx(), d::kEscrowValue).value();
  wallet::watch::WatchOptions opts;
  opts.feerate_override = 200;  // the child needs more than both reserve coins hold
  Lines out;
  EXPECT_EQ(wallet::watch::watch_pass(guards, *w.engine, c, w.path(), opts, out.sink()), 1u);
  ASSERT_TRUE(any_line(out.lines, "silent refund CPFP executed: Submitted")) << out.lines.back();
  const Txid refund_id = d::txid_of_raw(f.refund.signed_tx());
  const auto child = tx::Transaction::decode(c.spending_tx({refund_id, 1}).value()).value();
  ASSERT_EQ(child.inputs.size(), 4u) << ::testing::PrintToString(out.lines);  // anchor, 3 coins
  EXPECT_EQ(child.inputs[1].prevout, outpoint(0xD0));
  EXPECT_EQ(child.inputs[2].prevout, outpoint(0xD1));
  EXPECT_EQ(child.inputs[3].prevout, outpoint(0xD2));
  const uint64_t paid = 25'000 + 25'000 + 300'000 + d::kAnchor - child.outputs[0].value;
  EXPECT_EQ(paid, 200 * (vsize + rb::child_vbytes(3)) - fee);
  EXPECT_TRUE(any_line(out.lines, "child fee " + std::to_string(paid) + " sats from 3 coin(s)"));
  const auto& l = w.engine->ledger();
  for (uint8_t t : {0xD0, 0xD1, 0xD2}) EXPECT_EQ(l.find(outpoint(t))->state, CoinState::Spent);
  EXPECT_EQ(l.find(outpoint(0xD3))->state, CoinState::Leased);
  EXPECT_EQ(l.find(outpoint(0xD4))->state, CoinState::Unspent);
  EXPECT_EQ(l.find(outpoint(0xD5))->state, CoinState::Unspent);
  const auto* change = l.find({child.txid(), 0});
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->state, CoinState::PendingConfirm);
  EXPECT_EQ(change->value_sats, child.outputs[0].value);

  // The node drops the child (and the refund with it): every coin it spent is free again, not
  // only the one its change names as parent, and the change leaves the ledger.
  c.evict(f.escrow_op);
  ASSERT_TRUE(w.engine->ledger().heal_pending_reserve_changes(c));
  for (uint8_t t : {0xD0, 0xD1, 0xD2})
    EXPECT_EQ(w.engine->ledger().find(outpoint(t))->state, CoinState::Unspent) << int(t);
  EXPECT_EQ(w.engine->ledger().find({child.txid(), 0}), nullptr);
}

}  // namespace
}  // namespace quorvane::wallet_recovery_test::push_schedule_test
