// The one rule for Setups after a reorganisation, over a table of chain states: what may go out
// again and when our unit goes back to us, whoever re-sent, double-spent or refunded what.
#include <gtest/gtest.h>

#include <functional>

#include "recovery_fixture.h"
#include "support/fake_chain.h"
#include "wallet/recovery/recovery_driver.h"
#include "wallet/recovery/setup_return.h"
#include "wallet/swap/backstop_driver.h"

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
  Verdict want_owed;       // once the secret may be out (the node accepted our completion)
};

TEST(SetupReturn, WhatGoesOutAgainFollowsWhatTheChainShows) {
  const OutPoint elsewhere = outpoint(0xF0);
  const std::vector<Case> cases = {
      {"our escrow confirmed", [](Swap& s) { s.chain.confirm(s.our_escrow, 790); }, true,
       Verdict::Nothing, Verdict::Nothing, Verdict::Nothing},
      {"both out, their input there: theirs first", [](Swap&) {}, true, Verdict::SendTheirs,
       Verdict::SpendBack, Verdict::SendBoth},
      {"both out, their input double-spent in the mempool",
       [&](Swap& s) { s.chain.set_spend(s.their_unit, SpendStatus::in_mempool(), elsewhere.txid); },
       true, Verdict::SpendBack, Verdict::SpendBack, Verdict::SpendBack},
      {"both out, their input double-spent in a block",
       [&](Swap& s) {
         s.chain.set_spend(s.their_unit, SpendStatus::confirmed(795), elsewhere.txid);
       },
       true, Verdict::SpendBack, Verdict::SpendBack, Verdict::SpendBack},
      {"both out, their unit's transaction gone (an ancestor double-spent)",
       [](Swap& s) { s.chain.unconfirm(s.their_unit); }, true, Verdict::SpendBack,
       Verdict::SpendBack, Verdict::SpendBack},
      {"ours re-sent by the partner, their input double-spent in the mempool",
       [&](Swap& s) {
         s.ours_in_mempool();
         s.chain.set_spend(s.their_unit, SpendStatus::in_mempool(), elsewhere.txid);
       },
       true, Verdict::SpendBack, Verdict::SpendBack, Verdict::SpendBack},
      {"ours re-sent by the partner, theirs not held nor in sight",
       [](Swap& s) { s.ours_in_mempool(); }, false, Verdict::SpendBack, Verdict::SpendBack,
       Verdict::SpendBack},
      {"both out, theirs not held nor in sight", [](Swap&) {}, false, Verdict::Awaited,
       Verdict::SpendBack, Verdict::SpendBack},
      {"theirs waits in the mempool",
       [](Swap& s) {
         s.chain.set_funding_tx(s.their_escrow, s.theirs.encode());
         s.chain.set_spend(s.their_unit, SpendStatus::in_mempool(), s.theirs.txid());
       },
       true, Verdict::Wait, Verdict::SpendBack, Verdict::SendOurs},
      // Ours waiting in the mempool can be mined by anyone's child: theirs must stand beside it.
      {"both wait in the mempool",
       [](Swap& s) {
         s.ours_in_mempool();
         s.chain.set_funding_tx(s.their_escrow, s.theirs.encode());
         s.chain.set_spend(s.their_unit, SpendStatus::in_mempool(), s.theirs.txid());
       },
       true, Verdict::Wait, Verdict::SpendBack, Verdict::StandBeside},
      {"ours re-sent by the partner, their input there", [](Swap& s) { s.ours_in_mempool(); }, true,
       Verdict::SendTheirs, Verdict::SpendBack, Verdict::StandBeside},
      {"ours waits in the mempool beside their confirmed escrow, refund far",
       [](Swap& s) {
         s.ours_in_mempool();
         s.theirs_confirmed(790);
       },
       true, Verdict::SendOurs, Verdict::SendOurs, Verdict::SendOurs},
      {"their escrow confirmed, unspent, refund far", [](Swap& s) { s.theirs_confirmed(790); },
       true, Verdict::SendOurs, Verdict::SendOurs, Verdict::SendOurs},
      {"their escrow confirmed, refund within the completion's room",
       [](Swap& s) { s.theirs_confirmed(kTip + 24 - 216); }, true, Verdict::SpendBack,
       Verdict::SpendBack, Verdict::SpendBack},
      {"their escrow refunded",
       [](Swap& s) {
         s.theirs_confirmed(790);
         s.chain.set_spend(s.their_escrow, SpendStatus::confirmed(716), outpoint(0xD0).txid,
                           kTheirRefund);
       },
       true, Verdict::SpendBack, Verdict::SpendBack, Verdict::SpendBack},
      {"their escrow spent in the mempool by another than our completion",
       [](Swap& s) {
         s.theirs_confirmed(790);
         s.chain.set_spend(s.their_escrow, SpendStatus::in_mempool(), outpoint(0xD0).txid,
                           kTheirRefund);
       },
       true, Verdict::SpendBack, Verdict::SpendBack, Verdict::SpendBack},
      {"their escrow taken by our completion",
       [](Swap& s) {
         s.theirs_confirmed(790);
         s.chain.set_spend(s.their_escrow, SpendStatus::confirmed(791), outpoint(0xC0).txid,
                           kOurCompletion);
       },
       true, Verdict::SendOurs, Verdict::SendOurs, Verdict::SendOurs},
      {"our unit spent elsewhere",
       [&](Swap& s) { s.chain.set_spend(s.our_unit, SpendStatus::confirmed(795), elsewhere.txid); },
       true, Verdict::Unwound, Verdict::Unwound, Verdict::Unwound},
      {"our unit's transaction gone: theirs never goes out",
       [](Swap& s) { s.chain.unconfirm(s.our_unit); }, true, Verdict::OursLost, Verdict::OursLost,
       Verdict::OursLost},
  };
  enum class Stage { Before, Presigned, Owed };
  for (const auto& c : cases) {
    for (const Stage stage : {Stage::Before, Stage::Presigned, Stage::Owed}) {
      Swap s;
      // Owed: the node accepted our completion once, so the secret may be out.
      s.record.completion_accepted = stage == Stage::Owed;
      c.chain_state(s);
      const auto theirs = c.their_setup_held ? std::optional(s.theirs) : std::nullopt;
      const auto facts = read_facts(s.record, s.ours, theirs, s.chain, stage != Stage::Before);
      ASSERT_TRUE(facts.has_value()) << c.name << ": " << facts.error();
      const Verdict want = stage == Stage::Before      ? c.want
                           : stage == Stage::Presigned ? c.want_presigned
                                                       : c.want_owed;
      EXPECT_EQ(to_string(decide(*facts)), to_string(want))
          << c.name
          << (stage == Stage::Presigned ? " (pre-signatures exchanged)"
              : stage == Stage::Owed    ? " (the secret may be out)"
                                        : "");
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

// Once the secret may be out our escrow is owed, but only while theirs can still confirm: an
// input of their Setup spent by another transaction in a block (their unit spent back, their Setup
// double-spent) leaves our escrow alone, and our refund is due at maturity. A spend only in the
// mempool may be replaced; a reorganisation that brings the input back makes it owed again. Read
// from the chain at every call, for the holder whose completion the node accepted and for the
// learner holding its claim alike.
TEST(SetupReturn, OurEscrowIsOwedOnlyWhileTheirsCanStillConfirm) {
  using wallet::store::Role;
  const OutPoint elsewhere = outpoint(0xF0);
  struct Row {
    const char* name;
    std::function<void(Swap&)> chain_state;
    bool owed;
  };
  const std::vector<Row> rows = {
      {"their escrow out of the chain, their input there", [](Swap&) {}, true},
      {"their input spent in a block by another transaction",
       [&](Swap& s) {
         s.chain.set_spend(s.their_unit, SpendStatus::confirmed(795), elsewhere.txid);
       },
       false},
      {"their input spent only in the mempool",
       [&](Swap& s) { s.chain.set_spend(s.their_unit, SpendStatus::in_mempool(), elsewhere.txid); },
       true},
      {"their input spent in a block by a transaction the node cannot name",
       [](Swap& s) { s.chain.set_spend(s.their_unit, SpendStatus::confirmed(795)); }, true},
      {"their input spent in a block, their Setup not held",
       [&](Swap& s) {
         s.record.their_setup_tx.reset();
         s.chain.set_spend(s.their_unit, SpendStatus::confirmed(795), elsewhere.txid);
       },
       true},
      {"their Setup waits in the mempool",
       [](Swap& s) {
         s.chain.set_funding_tx(s.their_escrow, s.theirs.encode());
         s.chain.set_spend(s.their_unit, SpendStatus::in_mempool(), s.theirs.txid());
       },
       true},
      {"their escrow confirmed, unspent", [](Swap& s) { s.theirs_confirmed(790); }, true},
      {"their escrow taken by our completion",
       [](Swap& s) {
         s.theirs_confirmed(790);
         s.chain.set_spend(s.their_escrow, SpendStatus::confirmed(791), outpoint(0xC0).txid,
                           kOurCompletion);
       },
       true},
      {"their escrow refunded",
       [](Swap& s) {
         s.theirs_confirmed(790);
         s.chain.set_spend(s.their_escrow, SpendStatus::confirmed(796), outpoint(0xD0).txid,
                           kTheirRefund);
       },
       false},
      {"the node does not answer, their input spent in a block",
       [&](Swap& s) {
         s.chain.set_spend(s.their_unit, SpendStatus::confirmed(795), elsewhere.txid);
         s.chain.set_unreachable(true);
       },
       true},
  };
  for (const auto& row : rows) {
    for (const Role role : {Role::SH, Role::SL}) {
      Swap s;
      s.record.role = role;
      s.record.completion_accepted = role == Role::SH;
      s.record.their_setup_tx = s.theirs.encode();
      row.chain_state(s);
      EXPECT_EQ(wallet::backstop_driver::our_escrow_owed(s.record, s.chain), row.owed)
          << row.name << (role == Role::SH ? " (holder)" : " (learner)");
    }
  }

  // Nothing is remembered: the block with the spend leaves the chain and our escrow is owed again;
  // the spend confirms once more and it is not.
  Swap s;
  s.record.completion_accepted = true;
  s.record.their_setup_tx = s.theirs.encode();
  s.chain.set_spend(s.their_unit, SpendStatus::confirmed(795), elsewhere.txid);
  EXPECT_FALSE(wallet::backstop_driver::our_escrow_owed(s.record, s.chain));
  s.chain.set_spend(s.their_unit, SpendStatus::unspent());
  EXPECT_TRUE(wallet::backstop_driver::our_escrow_owed(s.record, s.chain));
  s.chain.set_spend(s.their_unit, SpendStatus::in_mempool(), elsewhere.txid);
  EXPECT_TRUE(wallet::backstop_driver::our_escrow_owed(s.record, s.chain));
  s.chain.set_spend(s.their_unit, SpendStatus::confirmed(801), elsewhere.txid);
  EXPECT_FALSE(wallet::backstop_driver::our_escrow_owed(s.record, s.chain));
}

// Recovery over the same states, our escrow confirmed alone and its refund matured: the holder
// whose completion the node accepted sends their Setup again, to go into the next block beside
// what took ours (pushed through its anchor, with our child as a package where it needs one),
// while it can enter the mempool or replace a double-spend of its input that waits there (our
// escrow still owed), and refunds once that input is spent in a block: their escrow can never
// confirm.
TEST(SetupReturn, AMaturedEscrowTheirsCanNeverJoinIsRefunded) {
  using wallet::orchestrator::AbortAction;
  using wallet::recovery_driver::RecoveryDriver;
  using wallet::recovery_driver::RecoveryTick;
  const OutPoint elsewhere = outpoint(0xF0);
  const Swap shape;
  struct Row {
    const char* name;
    std::function<void(Swap&)> chain_state;
    RecoveryTick want;
  };
  const std::vector<Row> rows = {
      {"their input there", [](Swap&) {},
       RecoveryTick{RecoveryTick::ResubmitSetup{{}, shape.theirs.encode(), kOurCompletion, true}}},
      {"their input spent only in the mempool",
       [&](Swap& s) { s.chain.set_spend(s.their_unit, SpendStatus::in_mempool(), elsewhere.txid); },
       RecoveryTick{RecoveryTick::ResubmitSetup{{}, shape.theirs.encode(), kOurCompletion, true}}},
      {"their input spent in a block",
       [&](Swap& s) {
         s.chain.set_spend(s.their_unit, SpendStatus::confirmed(795), elsewhere.txid);
       },
       RecoveryTick{RecoveryTick::Abort{AbortAction::RefundNow}}},
  };
  for (const auto& row : rows) {
    StoreDir dir;
    Swap s;
    s.record.completion_accepted = true;
    s.record.setup_tx = s.ours.encode();
    s.record.their_setup_tx = s.theirs.encode();
    s.chain.confirm(s.our_escrow, 700);
    s.chain.set_spend(s.our_unit, SpendStatus::confirmed(700), s.ours.txid());
    s.chain.set_tip(844);
    row.chain_state(s);
    put_along(*dir.store, s.record);
    const auto t = RecoveryDriver::reenter_one(*dir.store, s.record, s.chain);
    ASSERT_TRUE(t.has_value()) << row.name << ": " << t.error();
    EXPECT_EQ(*t, row.want) << row.name << ": " << t->debug();
  }
}

// Once the secret may be out, the recovery decision over the same states: while their Setup can
// still confirm ours goes out beside it (theirs first when it is out; ours not again while it waits
// in the mempool, where theirs must stand beside it) with our completion after them; our unit goes
// back only once an input of their Setup is spent by another transaction.
TEST(SetupReturn, OnceTheSecretIsOutOurUnitIsOwedWhileTheirSetupCanConfirm) {
  using wallet::recovery_driver::RecoveryDriver;
  using wallet::recovery_driver::RecoveryTick;
  const OutPoint elsewhere = outpoint(0xF0);
  const Swap shape;
  const auto theirs_in_mempool = [](Swap& s) {
    s.chain.set_funding_tx(s.their_escrow, s.theirs.encode());
    s.chain.set_spend(s.their_unit, SpendStatus::in_mempool(), s.theirs.txid());
  };
  struct Row {
    const char* name;
    std::function<void(Swap&)> chain_state;
    RecoveryTick want;
  };
  const std::vector<Row> rows = {
      {"both out, their input there", [](Swap&) {},
       RecoveryTick{RecoveryTick::ResubmitSetup{shape.ours.encode(), shape.theirs.encode(),
                                                kOurCompletion}}},
      {"theirs waits in the mempool, ours out", theirs_in_mempool,
       RecoveryTick{RecoveryTick::ResubmitSetup{shape.ours.encode(), {}, kOurCompletion}}},
      // Ours waiting in the mempool: theirs (sent when out) must stand beside it.
      {"both wait in the mempool",
       [&](Swap& s) {
         s.ours_in_mempool();
         theirs_in_mempool(s);
       },
       RecoveryTick{RecoveryTick::ResubmitSetup{{}, shape.theirs.encode(), kOurCompletion, true}}},
      {"ours waits in the mempool, theirs out, their input there",
       [](Swap& s) { s.ours_in_mempool(); },
       RecoveryTick{RecoveryTick::ResubmitSetup{{}, shape.theirs.encode(), kOurCompletion, true}}},
      {"their input double-spent in the mempool",
       [&](Swap& s) {
         s.ours_in_mempool();
         s.chain.set_spend(s.their_unit, SpendStatus::in_mempool(), elsewhere.txid);
       },
       RecoveryTick{RecoveryTick::UnitBack{shape.our_unit, false}}},
      {"their input double-spent in a block",
       [&](Swap& s) {
         s.chain.set_spend(s.their_unit, SpendStatus::confirmed(795), elsewhere.txid);
       },
       RecoveryTick{RecoveryTick::UnitBack{shape.our_unit, false}}},
  };
  for (const auto& row : rows) {
    StoreDir dir;
    Swap s;
    s.record.completion_accepted = true;
    s.record.setup_tx = s.ours.encode();
    s.record.their_setup_tx = s.theirs.encode();
    row.chain_state(s);
    put_along(*dir.store, s.record);
    const auto t = RecoveryDriver::setups_first(*dir.store, s.record, s.chain);
    ASSERT_TRUE(t.has_value()) << row.name << ": " << t.error();
    ASSERT_TRUE(t->has_value()) << row.name;
    EXPECT_EQ(**t, row.want) << row.name << ": " << (*t)->debug();
  }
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
