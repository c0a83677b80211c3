// The one rule for Setups after a reorganisation, over a table of chain states: what may go out
// again and when our unit goes back to us, whoever re-sent, double-spent or refunded what.
#include <gtest/gtest.h>

#include <functional>

#include "recovery_fixture.h"
#include "support/fake_chain.h"
#include "wallet/recovery/setup_return.h"

namespace quorvane::wallet_recovery_test::setup_return_test {
namespace {

using chain::MempoolPackage;
using chain::SpendStatus;
using testing::FakeChain;
using namespace wallet::setup_return;

constexpr uint32_t kTip = 800;

tx::Transaction setup_spending(const OutPoint& unit, uint8_t tag) {
  tx::Transaction t;
  tx::TxIn in;
  in.prevout = unit;
  in.witness = {Bytes(64, tag)};
  t.inputs.push_back(in);
  t.outputs.push_back({1'003'560, Bytes(34, tag)});
  return t;
}

// Our refund waits delta_early blocks, so theirs waits delta_early + margin (216).
Bytes refund_tx(const OutPoint& escrow) {
  tx::Transaction t = completion_template(escrow, Bytes(34, 0x51), 1000);
  t.inputs[0].sequence = wallet::manifest::baseline_params().delta_early;
  return t.encode();
}

const std::array<uint8_t, 64> kOurCompletion = [] {
  std::array<uint8_t, 64> s;
  s.fill(0xC0);
  return s;
}();
const std::array<uint8_t, 64> kTheirRefund = [] {
  std::array<uint8_t, 64> s;
  s.fill(0xD0);
  return s;
}();

struct Swap {
  OutPoint our_unit = outpoint(0xA1), their_unit = outpoint(0xA2);
  tx::Transaction ours = setup_spending(our_unit, 0x01), theirs = setup_spending(their_unit, 0x02);
  OutPoint our_escrow{ours.txid(), 0}, their_escrow{theirs.txid(), 0};
  SwapRecord record;
  FakeChain chain;
  Swap() {
    record = bare_record(1);
    record.phase = SwapPhase::Completing;
    record.s_height = 700;
    record.our_escrow = our_escrow;
    record.their_escrow = their_escrow;
    record.refund =
        settlement::refund::PreArmedRefund::from_signed_tx(refund_tx(our_escrow), 844).value();
    record.completion = Bytes(kOurCompletion.begin(), kOurCompletion.end());
    chain.set_tip(kTip);
    // Both units are confirmed outputs; both Setups are out (a reorganisation took them).
    chain.confirm(our_unit, 600);
    chain.confirm(their_unit, 600);
  }
  void ours_in_mempool() {
    chain.set_funding_tx(our_escrow, ours.encode());
    chain.set_spend(our_unit, SpendStatus::in_mempool(), ours.txid());
  }
  void theirs_confirmed(uint32_t at) {
    chain.confirm(their_escrow, at);
    chain.set_spend(their_unit, SpendStatus::confirmed(at), theirs.txid());
  }
};

struct Case {
  const char* name;
  std::function<void(Swap&)> chain_state;
  bool their_setup_held;
  Verdict want;            // before the pre-signatures are exchanged
  Verdict want_presigned;  // once the counterparty can complete on our escrow
};

TEST(SetupReturn, WhatGoesOutAgainFollowsWhatTheChainShows) {
  const OutPoint elsewhere = outpoint(0xF0);
  const std::vector<Case> cases = {
      {"our escrow confirmed", [](Swap& s) { s.chain.confirm(s.our_escrow, 790); }, true,
       Verdict::Nothing, Verdict::Nothing},
      {"both out, their input there: theirs first", [](Swap&) {}, true, Verdict::SendTheirs,
       Verdict::SpendBack},
      {"both out, their input double-spent in the mempool",
       [&](Swap& s) { s.chain.set_spend(s.their_unit, SpendStatus::in_mempool(), elsewhere.txid); },
       true, Verdict::SpendBack, Verdict::SpendBack},
      {"both out, their input double-spent in a block",
       [&](Swap& s) {
         s.chain.set_spend(s.their_unit, SpendStatus::confirmed(795), elsewhere.txid);
       },
       true, Verdict::SpendBack, Verdict::SpendBack},
      {"both out, their unit's transaction gone (an ancestor double-spent)",
       [](Swap& s) { s.chain.unconfirm(s.their_unit); }, true, Verdict::SpendBack,
       Verdict::SpendBack},
      {"ours re-sent by the partner, their input double-spent in the mempool",
       [&](Swap& s) {
         s.ours_in_mempool();
         s.chain.set_spend(s.their_unit, SpendStatus::in_mempool(), elsewhere.txid);
       },
       true, Verdict::SpendBack, Verdict::SpendBack},
      {"ours re-sent by the partner, theirs not held nor in sight",
       [](Swap& s) { s.ours_in_mempool(); }, false, Verdict::SpendBack, Verdict::SpendBack},
      {"both out, theirs not held nor in sight", [](Swap&) {}, false, Verdict::Awaited,
       Verdict::SpendBack},
      {"theirs waits in the mempool",
       [](Swap& s) {
         s.chain.set_funding_tx(s.their_escrow, s.theirs.encode());
         s.chain.set_spend(s.their_unit, SpendStatus::in_mempool(), s.theirs.txid());
       },
       true, Verdict::Wait, Verdict::SpendBack},
      {"both wait in the mempool",
       [](Swap& s) {
         s.ours_in_mempool();
         s.chain.set_funding_tx(s.their_escrow, s.theirs.encode());
         s.chain.set_spend(s.their_unit, SpendStatus::in_mempool(), s.theirs.txid());
       },
       true, Verdict::Wait, Verdict::SpendBack},
      {"ours waits in the mempool beside their confirmed escrow, refund far",
       [](Swap& s) {
         s.ours_in_mempool();
         s.theirs_confirmed(790);
       },
       true, Verdict::SendOurs, Verdict::SendOurs},
      {"their escrow confirmed, unspent, refund far", [](Swap& s) { s.theirs_confirmed(790); },
       true, Verdict::SendOurs, Verdict::SendOurs},
      {"their escrow confirmed, refund within the completion's room",
       [](Swap& s) { s.theirs_confirmed(kTip + 24 - 216); }, true, Verdict::SpendBack,
       Verdict::SpendBack},
      {"their escrow refunded",
       [](Swap& s) {
         s.theirs_confirmed(790);
         s.chain.set_spend(s.their_escrow, SpendStatus::confirmed(716), outpoint(0xD0).txid,
                           kTheirRefund);
       },
       true, Verdict::SpendBack, Verdict::SpendBack},
      {"their escrow spent in the mempool by another than our completion",
       [](Swap& s) {
         s.theirs_confirmed(790);
         s.chain.set_spend(s.their_escrow, SpendStatus::in_mempool(), outpoint(0xD0).txid,
                           kTheirRefund);
       },
       true, Verdict::SpendBack, Verdict::SpendBack},
      {"their escrow taken by our completion",
       [](Swap& s) {
         s.theirs_confirmed(790);
         s.chain.set_spend(s.their_escrow, SpendStatus::confirmed(791), outpoint(0xC0).txid,
                           kOurCompletion);
       },
       true, Verdict::SendOurs, Verdict::SendOurs},
      {"our unit spent elsewhere",
       [&](Swap& s) { s.chain.set_spend(s.our_unit, SpendStatus::confirmed(795), elsewhere.txid); },
       true, Verdict::Unwound, Verdict::Unwound},
      {"our unit's transaction gone: theirs never goes out",
       [](Swap& s) { s.chain.unconfirm(s.our_unit); }, true, Verdict::OursLost, Verdict::OursLost},
  };
  for (const auto& c : cases) {
    for (const bool presigned : {false, true}) {
      Swap s;
      c.chain_state(s);
      const auto theirs = c.their_setup_held ? std::optional(s.theirs) : std::nullopt;
      const auto facts = read_facts(s.record, s.ours, theirs, s.chain, presigned);
      ASSERT_TRUE(facts.has_value()) << c.name << ": " << facts.error();
      EXPECT_EQ(to_string(decide(*facts)), to_string(presigned ? c.want_presigned : c.want))
          << c.name << (presigned ? " (pre-signatures exchanged)" : "");
    }
  }
}

TEST(SetupReturn, AnUnansweredReadDecidesNothing) {
  Swap s;
  s.chain.set_unreachable(true);
  const auto facts = read_facts(s.record, s.ours, s.theirs, s.chain, true);
  ASSERT_FALSE(facts.has_value());
  EXPECT_NE(facts.error().display().find("node did not answer"), std::string::npos)
      << facts.error();
}

// Up to the unit less the dust floor of its output, never less: any lower bound is a price a
// partner can pay to take the unit (a child just above it on our Setup nets the partner the rest).
TEST(SetupReturn, TheSpendBackOutbidsWhatItEvictsUpToTheUnitLessDust) {
  constexpr uint64_t kUnit = 1'005'000, kVsize = 111, kSetupFee = 1'200, kDust = 330;
  struct FeeCase {
    const char* name;
    uint64_t rate;
    std::optional<MempoolPackage> package;
    std::optional<uint64_t> want;  // none: refused at the bound
  };
  const std::vector<FeeCase> cases = {
      {"not in the mempool: above our Setup's fee", 1, std::nullopt, kSetupFee + 2 * kVsize},
      {"not in the mempool: the rate wins", 50, std::nullopt, 50 * kVsize},
      {"our Setup and the partner's completion under it", 1,
       MempoolPackage{kSetupFee, 150, 4'520, 400, 1}, 4'520 + kVsize + 1},
      {"a higher incremental rate", 1, MempoolPackage{kSetupFee, 150, 4'520, 400, 3},
       4'520 + 3 * kVsize + 1},
      {"the rate wins over the package", 100, MempoolPackage{kSetupFee, 150, 4'520, 400, 1},
       100 * kVsize},
      // Children a partner hangs on our Setup to have it mined: 30 % and 60 % of the unit.
      {"a child of 30 % of the unit on our Setup", 1,
       MempoolPackage{kSetupFee, 150, kSetupFee + 301'500, 300, 1},
       kSetupFee + 301'500 + kVsize + 1},
      {"a child of 60 % of the unit on our Setup", 1,
       MempoolPackage{kSetupFee, 150, kSetupFee + 603'000, 300, 1},
       kSetupFee + 603'000 + kVsize + 1},
      {"exactly the unit less dust", 1,
       MempoolPackage{kSetupFee, 150, kUnit - kDust - kVsize - 1, 300, 1}, kUnit - kDust},
      {"one sat past the unit less dust", 1,
       MempoolPackage{kSetupFee, 150, kUnit - kDust - kVsize, 300, 1}, std::nullopt},
      {"a rate that would take the whole unit", 10'000, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto fee = spend_back_fee(kUnit, kVsize, c.rate, kSetupFee, c.package, kDust);
    if (c.want) {
      ASSERT_TRUE(fee.has_value()) << c.name << ": " << fee.error();
      EXPECT_EQ(*fee, *c.want) << c.name;
    } else {
      ASSERT_FALSE(fee.has_value()) << c.name;
      EXPECT_NE(fee.error().display().find("more than its bound of 1004670 sats"),
                std::string::npos)
          << fee.error();
    }
  }
}

}  // namespace
}  // namespace quorvane::wallet_recovery_test::setup_return_test
