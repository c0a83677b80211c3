// How a push is priced and paid: the rate each block asks (from the chain's heights alone, so
// every process reads the same), what coins of given values can pay one child, and a child paid
// from several reserve coins and then another free coin on the simulated chain.
#include <gtest/gtest.h>

#include "recovery_fixture.h"
#include "support/after_package_view.h"
#include "support/fake_chain.h"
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
// 124, pushed from 100, priced by the schedule alone (another's child pays for it: nothing of ours
// bounds the rise).
rb::PushSchedule completion_at(uint32_t tip, uint64_t start_rate = 2) {
  rb::PushSchedule s;
  s.start_rate = start_rate;
  s.parent_fee = 3'860;
  s.parent_vsize = 144;
  s.incremental_rate = 1;
  s.tip = tip;
  s.clock = {100, 124};
  s.paying = rb::Paying::Another;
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
      {"past the deadline, the schedule alone", with(130, 2, {100, 124}), 686},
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

// A push starts at what the block asks, before and past a deadline: with nothing paying for the
// completion yet it asks the estimate or floor, what the completion pays plus the increment, or
// what outbids a rival spend of its escrow, never the schedule's top at once. Over a child of
// ours it rises at most twice what that package pays each block, up to the top; within a
// schedule whose rise is slower, the schedule.
TEST(PushSchedule, APushStartsAtWhatTheBlockAsksAndRisesAtMostTwofoldEachBlock) {
  const uint64_t top = (200'000 + 3'860) / (144 + 153);
  const auto first = [](uint32_t tip, uint64_t start = 2, uint64_t rival = 0) {
    auto s = completion_at(tip, start);
    s.paying = rb::Paying::Nothing;
    s.rival_rate = rival;
    return s;
  };
  for (uint32_t tip : {100u, 110u, 118u, 124u, 130u, 200u}) {
    SCOPED_TRACE(tip);
    EXPECT_EQ(rb::push_rate(first(tip)), 27u);
    EXPECT_EQ(rb::push_rate(first(tip, 40)), 40u);
    EXPECT_EQ(rb::push_rate(first(tip, 2, 55)), 55u);
  }
  EXPECT_EQ(rb::push_rate(first(130, 900)), 900u);  // above the top: the block asks it
  // Back past the deadline: 27, then twice what our child's package pays each block, to the top.
  const auto ours = [](uint32_t tip, uint64_t paid) {
    auto s = completion_at(tip);
    s.paying = rb::Paying::Ours;
    s.paid_rate = paid;
    return s;
  };
  std::vector<uint64_t> rates{rb::push_rate(first(130))};
  for (uint32_t tip = 131; rates.back() < top; ++tip)
    rates.push_back(rb::push_rate(ours(tip, rates.back())));
  EXPECT_EQ(rates, (std::vector<uint64_t>{27, 54, 108, 216, 432, top}));
  // Within the schedule its own rise is slower than twofold: the schedule, as before.
  for (uint32_t tip = 101; tip <= 118; ++tip) {
    SCOPED_TRACE(tip);
    const uint64_t before = rb::push_rate(completion_at(tip - 1));
    EXPECT_EQ(rb::push_rate(ours(tip, before)), rb::push_rate(completion_at(tip)));
  }
}

// The most a push's child may pay is what its transaction brings back to us (output 0: the
// refund's or the completion's payment) less that output's dust; where only time is at stake (a
// refund) never more than 200,000, where a rival spend can take it first (a completion or a claim
// before the counterparty's refund) all of it.
TEST(PushSchedule, TheCeilingIsWhatTheTransactionBringsBackLessItsDust) {
  const Bytes p2tr = d::key_path_spk(d::kWalletKey);
  const Bytes p2wpkh = [] {
    Bytes s = {0x00, 0x14};
    s.resize(22, 0x33);
    return s;
  }();
  struct Case {
    const char* name;
    uint64_t value;
    Bytes spk;
    uint64_t want, contested;
  };
  const std::vector<Case> cases = {
      {"a tier of 20,000 sats", 20'000, p2tr, 19'670, 19'670},
      {"the baseline tier", 1'000'000, p2tr, 200'000, 999'670},
      {"a tier of 250,000 sats", 250'000, p2tr, 200'000, 249'670},
      {"just at 200,000 plus dust", 200'330, p2tr, 200'000, 200'000},
      {"one sat less", 200'329, p2tr, 199'999, 199'999},
      {"another output kind, its own dust", 20'000, p2wpkh, 19'706, 19'706},
      {"dust itself brings nothing back", 330, p2tr, 0, 0},
      {"below dust", 100, p2tr, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rb::push_ceiling(tx::TxOut{c.value, c.spk}), c.want);
    EXPECT_EQ(rb::push_ceiling(tx::TxOut{c.value, c.spk}, true), c.contested);
  }
}

// Under that lower ceiling the schedule rises the same way and reaches it where it reached
// today's: six blocks before the deadline, at the rate a one-coin child pays it.
TEST(PushSchedule, ALowerCeilingIsReachedWhereTodaysWas) {
  auto small = [](uint32_t tip) {
    auto s = completion_at(tip);
    s.ceiling = 19'670;
    return s;
  };
  const uint64_t top = (19'670 + 3'860) / (144 + 153);
  ASSERT_EQ(top, 79u);
  EXPECT_EQ(rb::push_rate(small(100)), 27u);
  uint64_t before = 27;
  for (uint32_t tip = 101; tip <= 118; ++tip) {
    SCOPED_TRACE(tip);
    const uint64_t rate = rb::push_rate(small(tip));
    EXPECT_GE(rate, before);
    EXPECT_LE(child_fee(small(tip), rate), 19'670u);
    before = rate;
  }
  for (uint32_t tip : {118u, 119u, 124u, 200u}) EXPECT_EQ(rb::push_rate(small(tip)), top);
  EXPECT_LT(rb::push_rate(small(117)), top);
  EXPECT_GT(child_fee(small(118), top) + 144 + 153, 19'670u);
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

std::string sid_text(uint8_t tag) {
  return wallet::store::hex32(sid(tag));
}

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
  // Held by another swap (the largest reserve coin).
  const OutPoint held[] = {outpoint(0xD3)};
  ASSERT_TRUE(w.engine->ledger().lease_coins(held, false, false, sid(2)));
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
  // The line names each coin the child spends and, since one is a coin an earlier swap paid us,
  // says that the child links them on the chain.
  const auto op_text = [](uint8_t t) { return outpoint(t).to_string(); };
  EXPECT_TRUE(any_line(out.lines, "; spends " + op_text(0xD0) + " (Reserve, 25000 sats), " +
                                      op_text(0xD1) + " (Reserve, 25000 sats), " + op_text(0xD2) +
                                      " (Swapped, 300000 sats); this child links them on the "
                                      "chain: our refund, our reserve and the coin an earlier "
                                      "swap paid us " +
                                      op_text(0xD2) +
                                      " now share one transaction, for anyone to see (its change "
                                      "is kept as OnboardingChange, spent after the reserve)"))
      << ::testing::PrintToString(out.lines);
  const auto& l = w.engine->ledger();
  for (uint8_t t : {0xD0, 0xD1, 0xD2}) EXPECT_EQ(l.find(outpoint(t))->state, CoinState::Spent);
  EXPECT_EQ(l.find(outpoint(0xD3))->state, CoinState::Leased);
  EXPECT_EQ(l.find(outpoint(0xD4))->state, CoinState::Unspent);
  EXPECT_EQ(l.find(outpoint(0xD5))->state, CoinState::Unspent);
  const auto* change = l.find({child.txid(), 0});
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->state, CoinState::PendingConfirm);
  EXPECT_EQ(change->value_sats, child.outputs[0].value);
  // Merged with a swapped coin, the change is no reserve: it is spent after the reserve coins.
  EXPECT_EQ(change->coin_class, CoinClass::OnboardingChange);

  // The node drops the child (and the refund with it): every coin it spent is free again, not
  // only the one its change names as parent, and the change leaves the ledger.
  c.evict(f.escrow_op);
  ASSERT_TRUE(w.engine->ledger().heal_pending_reserve_changes(c));
  for (uint8_t t : {0xD0, 0xD1, 0xD2})
    EXPECT_EQ(w.engine->ledger().find(outpoint(t))->state, CoinState::Unspent) << int(t);
  EXPECT_EQ(w.engine->ledger().find({child.txid(), 0}), nullptr);

  // Pushed again and mined: the change counts as onboarding change, after any reserve coin.
  c.advance(1);
  out.lines.clear();
  EXPECT_EQ(wallet::watch::watch_pass(guards, *w.engine, c, w.path(), opts, out.sink()), 1u);
  ASSERT_TRUE(any_line(out.lines, "silent refund CPFP executed: Submitted")) << out.lines.back();
  const auto again = tx::Transaction::decode(c.spending_tx({refund_id, 1}).value()).value();
  c.mine();
  ASSERT_TRUE(w.engine->ledger().heal_pending_reserve_changes(c));
  const auto* kept = w.engine->ledger().find({again.txid(), 0});
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->state, CoinState::Unspent);
  EXPECT_EQ(kept->coin_class, CoinClass::OnboardingChange);
}

// A child paid from reserve coins alone links nothing new: its line names its coin and its
// change stays a reserve.
TEST(PushSchedule, AReserveOnlyChildsChangeStaysAReserve) {
  SimChain c(999);
  const auto f = d::fund_escrow(c, 144);
  WalletDir w({coin(0xD0, CoinClass::Reserve, KeyPurpose::Reserve, 7, 25'000, &c)}, kSeed);
  put_along(w.store(), guarded_record(1, SwapPhase::AbortRefund, f.escrow_op, f.refund));
  auto guards = wallet::watch::arm_guards(*w.engine).value().guards;
  c.advance(144);
  c.set_congestion(d::kRefundFee + 3'000);
  wallet::watch::WatchOptions opts;
  opts.feerate_override = 30;
  Lines out;
  EXPECT_EQ(wallet::watch::watch_pass(guards, *w.engine, c, w.path(), opts, out.sink()), 1u);
  ASSERT_TRUE(any_line(out.lines, "silent refund CPFP executed: Submitted")) << out.lines.back();
  EXPECT_TRUE(out.lines.back().ends_with("; spends " + outpoint(0xD0).to_string() +
                                         " (Reserve, 25000 sats)"))
      << out.lines.back();
  const Txid refund_id = d::txid_of_raw(f.refund.signed_tx());
  const auto child = tx::Transaction::decode(c.spending_tx({refund_id, 1}).value()).value();
  EXPECT_EQ(w.engine->ledger().find({child.txid(), 0})->coin_class, CoinClass::Reserve);
}

// Once coins are leased for a child, every failure to send it hands them back: free again, or
// Spent where the chain shows another spend of them; never left leased. The line says what the
// node answered, once.
TEST(PushSchedule, EveryFailureAfterTheLeaseHandsItsCoinsBack) {
  SimChain sim(999);
  const auto f = d::fund_escrow(sim, 144);
  rb::StalledRefund g;
  g.swap_session_id = sid(1);
  g.refund_bytes = f.refund.signed_tx();
  g.refund_txid = d::txid_of_raw(f.refund.signed_tx());
  g.escrow_value = d::kEscrowValue;
  g.anchor_value = d::kAnchor;
  struct Case {
    const char* name;
    std::function<void(testing::FakeChain&)> script;
    CoinState first, second;
  };
  const Case cases[] = {
      {"package refused",
       [](testing::FakeChain& ch) {
         ch.fail_next_packages({Error::deadline("package: fee below the current relay threshold")});
       },
       CoinState::Unspent, CoinState::Unspent},
      {"node unreachable",
       [](testing::FakeChain& ch) {
         ch.fail_next_packages({Error::rpc("transport: connection refused")});
       },
       CoinState::Unspent, CoinState::Unspent},
      {"refused, one coin already spent in the mempool by another",
       [](testing::FakeChain& ch) {
         ch.fail_next_packages({Error::abort("package: conflict")});
         ch.set_spend(outpoint(0xD1), chain::SpendStatus::in_mempool(), outpoint(0x99).txid);
       },
       CoinState::Unspent, CoinState::Spent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two reserve coins: at 30 sat/vB the child needs both.
    WalletDir w({coin(0xD0, CoinClass::Reserve, KeyPurpose::Reserve, 7, 5'000, nullptr),
                 coin(0xD1, CoinClass::Reserve, KeyPurpose::Reserve, 8, 5'000, nullptr)},
                kSeed);
    testing::FakeChain ch;
    ch.set_tip(1200);
    c.script(ch);
    Lines out;
    ASSERT_TRUE(rb::bump_stalled_refund(g, *w.engine, ch, 30, true, out.sink()));
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_TRUE(out.lines[0].starts_with(sid_text(1) +
                                         ": ALARM — RefundStalledBelowFeeFloor: the push of our "
                                         "refund (child fee "))
        << out.lines[0];
    EXPECT_NE(out.lines[0].find(") failed: "), std::string::npos) << out.lines[0];
    const auto& l = w.engine->ledger();
    EXPECT_EQ(l.find(outpoint(0xD0))->state, c.first);
    EXPECT_EQ(l.find(outpoint(0xD1))->state, c.second);
    for (uint8_t t : {0xD0, 0xD1}) EXPECT_FALSE(l.find(outpoint(t))->lease_holder) << int(t);
    EXPECT_EQ(l.coins().size(), 2u);  // no change recorded
  }
}
// Another's child on our refund's anchor, as the node describes it.
class ForeignChildChain final : public testing::FakeChain {
 public:
  Txid child{};
  uint64_t fee = 0, vsize = 0;
  std::optional<chain::MempoolPackage> mempool_package(const Txid& txid) const override {
    if (txid != child) return std::nullopt;
    return chain::MempoolPackage{fee, vsize, fee, vsize, 1};
  }
};

// Another's child is a push already paying: one that costs more to replace than this block's
// push asks holds, said once; a cheap one is replaced, and "ours replaces it" is said only once
// the node took ours, never for a package it refused.
TEST(PushSchedule, AnothersChildIsReplacedOnlyWhenOurPushReachesItsCostAndTheNodeTakesOurs) {
  SimChain sim(999);
  const auto f = d::fund_escrow(sim, 144);
  rb::StalledRefund g;
  g.swap_session_id = sid(1);
  g.refund_bytes = f.refund.signed_tx();
  g.refund_txid = d::txid_of_raw(f.refund.signed_tx());
  g.escrow_value = d::kEscrowValue;
  g.anchor_value = d::kAnchor;
  const std::string theirs = tx::txid_hex(outpoint(0x77).txid);
  const auto passes = [&](uint64_t fee, uint64_t vsize, std::vector<Error> refusals, int n) {
    WalletDir w({coin(0xD0, CoinClass::Reserve, KeyPurpose::Reserve, 7, 500'000, nullptr)}, kSeed);
    ForeignChildChain ch;
    ch.set_tip(1200);
    ch.child = outpoint(0x77).txid;
    ch.fee = fee;
    ch.vsize = vsize;
    ch.set_spend({*g.refund_txid, 1}, chain::SpendStatus::in_mempool(), ch.child);
    ch.fail_next_packages(std::move(refusals));
    Lines out;
    for (int i = 0; i < n; ++i)
      EXPECT_TRUE(rb::bump_stalled_refund(g, *w.engine, ch, 30, true, out.sink()));
    return std::pair{out.lines, ch.packages().size()};
  };
  const auto count = [](const std::vector<std::string>& lines, const std::string& part) {
    return std::ranges::count_if(lines, [&](const auto& l) { return l.contains(part); });
  };
  // 150,000 sats on 988 vB: replacing it costs 150,154; at 30 sat/vB our push asks 5,560.
  {
    const auto [lines, sent] = passes(150'000, 988, {}, 3);
    EXPECT_EQ(sent, 0u);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], sid_text(1) + ": a child of another's (" + theirs +
                            ", 150000 sats) holds our refund's anchor and pays for it as a child "
                            "of ours would; it is replaced by ours only once this block's push "
                            "reaches the 150154 sats a replacement costs (feerate 30 sat/vB, "
                            "override)");
    EXPECT_EQ(count(lines, "ours replaces it"), 0);
  }
  // 1,000 sats: the push replaces it; the node refuses the first package and takes the second.
  {
    const auto [lines, sent] = passes(1'000, 200, {Error::abort("package: insufficient fee")}, 2);
    EXPECT_EQ(sent, 1u);
    EXPECT_EQ(count(lines, "ours replaces it"), 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(count(lines, "the push of our refund (child fee 5560 sats"), 1)
        << ::testing::PrintToString(lines);
    const auto said =
        std::ranges::find_if(lines, [](const auto& l) { return l.contains("ours replaces it"); });
    ASSERT_NE(said, lines.end());
    EXPECT_EQ(*said, sid_text(1) + ": a child of another's (" + theirs +
                         ", 1000 sats) holds our refund's anchor — ours replaces it");
    EXPECT_TRUE((said + 1)->contains("silent refund CPFP executed: Submitted")) << *(said + 1);
    EXPECT_TRUE((said + 1)->contains("child fee 5560 sats from 1 coin(s)")) << *(said + 1);
  }
  // A small child whose package pays more per vbyte than this block's push would, though the
  // push's fee is past its cost: a replacement must also raise the package's rate, so it holds
  // until the schedule reaches that fee, and says so (the ceiling is far off: nothing else
  // keeps ours back).
  {
    const auto [fee, vsize] =
        wallet::watchtower_driver::refund_parent_meta(g.refund_bytes, g.escrow_value).value();
    const uint64_t ours = 30 * (vsize + rb::child_vbytes(1)) - fee;
    const uint64_t small = ours - 200;
    const uint64_t need = (fee + small) * (vsize + rb::child_vbytes(1)) / (vsize + 60) + 1 - fee;
    ASSERT_LT(small + rb::child_vbytes(1) + 1, ours);
    const auto [lines, sent] = passes(small, 60, {}, 2);
    EXPECT_EQ(sent, 0u);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0],
              sid_text(1) + ": a child of another's (" + theirs + ", " + std::to_string(small) +
                  " sats) holds our refund's anchor and pays for it as a child of ours "
                  "would; it is replaced by ours only once this block's push reaches "
                  "the " +
                  std::to_string(need) + " sats a replacement costs (feerate 30 sat/vB, override)");
  }
}

// A chain that refuses the next package and runs `on_package` as it does.
class RefusingChain final : public testing::FakeChain {
 public:
  std::function<void()> on_package;
  Result<std::pair<Txid, Txid>> submit_package(std::span<const uint8_t> parent,
                                               std::span<const uint8_t> child) const override {
    if (on_package) on_package();
    return FakeChain::submit_package(parent, child);
  }
};

// The node refuses our child, and the ledger then refuses to free the coin leased for it (a
// directory planted at its temporary path as the package goes out): the error keeps both the
// ledger's failure and the node's refusal.
TEST(PushSchedule, ARefusedPushWhoseLeaseCannotBeReleasedKeepsTheRefusal) {
  SimChain sim(999);
  const auto f = d::fund_escrow(sim, 144);
  rb::StalledRefund g;
  g.swap_session_id = sid(1);
  g.refund_bytes = f.refund.signed_tx();
  g.refund_txid = d::txid_of_raw(f.refund.signed_tx());
  g.escrow_value = d::kEscrowValue;
  g.anchor_value = d::kAnchor;
  WalletDir w({coin(0xD0, CoinClass::Reserve, KeyPurpose::Reserve, 7, 25'000, nullptr)}, kSeed);
  RefusingChain ch;
  ch.set_tip(1200);
  ch.fail_next_packages({Error::deadline("package: fee below the current relay threshold")});
  const auto planted = w.path() / std::string(wallet::ledger::kLedgerTmpFile);
  ch.on_package = [&] { std::filesystem::create_directory(planted); };
  Lines out;
  const auto pushed = rb::bump_stalled_refund(g, *w.engine, ch, 30, true, out.sink());
  std::filesystem::remove(planted);
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error().message(),
            "ledger tmp create failed (the coin " + outpoint(0xD0).to_string() +
                " stays leased after the node refused the push of our refund: package: fee below "
                "the current relay threshold)");
}
// A child of ours that the node took while every ledger write was refused (a directory planted at
// the ledger's temporary path once the package went out), then mined with the refund: the watch
// pass that sees the refund confirmed registers the child with the refund, as `recover` does: its
// coin Spent, its change on our reserve key held.
TEST(PushSchedule, AChildTheLedgerCouldNotRecordIsRecordedWithTheExitItPushed) {
  SimChain c(999);
  const auto f = d::fund_escrow(c, 144);
  WalletDir w({coin(0xD0, CoinClass::Reserve, KeyPurpose::Reserve, 7, 25'000, &c)}, kSeed);
  put_along(w.store(), guarded_record(1, SwapPhase::AbortRefund, f.escrow_op, f.refund));
  auto guards = wallet::watch::arm_guards(*w.engine).value().guards;
  c.advance(144);
  c.set_congestion(d::kRefundFee + 3'000);
  testing::AfterPackageView failing(c);
  const auto planted = w.path() / std::string(wallet::ledger::kLedgerTmpFile);
  failing.after_package = [&] { std::filesystem::create_directory(planted); };
  wallet::watch::WatchOptions opts;
  opts.feerate_override = 30;
  Lines out;
  wallet::watch::watch_pass(guards, *w.engine, failing, w.path(), opts, out.sink());
  std::filesystem::remove(planted);
  EXPECT_TRUE(any_line(out.lines, "watch step failed")) << ::testing::PrintToString(out.lines);
  EXPECT_TRUE(any_line(out.lines, sid_text(1) + ": ALARM — the node took our refund's CPFP child "))
      << ::testing::PrintToString(out.lines);
  const Txid refund_id = d::txid_of_raw(f.refund.signed_tx());
  const auto child = tx::Transaction::decode(c.spending_tx({refund_id, 1}).value()).value();
  const auto& l = w.engine->ledger();
  ASSERT_EQ(l.find({child.txid(), 0}), nullptr);
  EXPECT_EQ(l.find(outpoint(0xD0))->state, CoinState::Leased);

  c.mine();
  out.lines.clear();
  wallet::watch::watch_pass(guards, *w.engine, c, w.path(), opts, out.sink());
  EXPECT_TRUE(any_line(out.lines, sid_text(1) + ": our child " + tx::txid_hex(child.txid()) +
                                      " on our exit's anchor was not in the ledger"))
      << ::testing::PrintToString(out.lines);
  EXPECT_TRUE(any_line(out.lines, "pre-armed refund CONFIRMED"))
      << ::testing::PrintToString(out.lines);
  ASSERT_TRUE(w.engine->ledger().heal_pending_reserve_changes(c));
  EXPECT_EQ(l.find(outpoint(0xD0))->state, CoinState::Spent);
  const auto* change = l.find({child.txid(), 0});
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->state, CoinState::Unspent);
  EXPECT_EQ(change->value_sats, child.outputs[0].value);
  EXPECT_EQ(change->coin_class, CoinClass::Reserve);
}
}  // namespace
}  // namespace quorvane::wallet_recovery_test::push_schedule_test
