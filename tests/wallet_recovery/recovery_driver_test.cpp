// Re-entry of stored records on a scripted chain: the decision for each phase and what it writes
// forward, the errors of records that miss data, and the scan over the whole store.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "recovery_fixture.h"
#include "support/fake_chain.h"
#include "wallet/recovery/recovery_driver.h"

namespace quorvane::wallet_recovery_test::recovery_driver_test {
namespace {

using chain::SpendStatus;
using settlement::refund::PreArmedRefund;
using testing::FakeChain;
using wallet::orchestrator::AbortAction;
using wallet::recovery_driver::RecoveryDriver;
using wallet::recovery_driver::RecoveryTick;
using wallet::recovery_driver::Sig64;
using wallet::store::Role;
using P = SwapPhase;

constexpr uint32_t kMaturity = 844;
const OutPoint kOurs = outpoint(0xE1), kTheirs = outpoint(0xE2);
const Bytes kSetup = {0x03, 0x00, 0x00, 0x00, 0x5E};

Sig64 sig(uint8_t fill) {
  Sig64 s;
  s.fill(fill);
  return s;
}
const Sig64 kOurSig = sig(0xC0), kOtherSig = sig(0xD0);

Bytes refund_bytes() {
  return tx::Transaction(completion_template(kOurs, Bytes(34, 0x51), 1000)).encode();
}
Txid refund_id() {
  return tx::Transaction::decode(refund_bytes())->txid();
}
const Txid kForeign = outpoint(0xF0).txid;

// A record of `phase` with both escrows, the refund, our completion and the Setup.
SwapRecord full(uint8_t tag, P phase, Role role = Role::SH) {
  SwapRecord r = bare_record(tag, role);
  r.phase = phase;
  r.s_height = 700;
  r.our_escrow = kOurs;
  r.their_escrow = kTheirs;
  r.refund = PreArmedRefund::from_signed_tx(refund_bytes(), kMaturity).value();
  r.completion = Bytes(kOurSig.begin(), kOurSig.end());
  r.setup_tx = kSetup;
  if (role == Role::SL && phase == P::Signing) r.possession_path = "/nowhere.possession";
  return r;
}

RecoveryTick T(RecoveryTick::Value v) {
  return RecoveryTick{std::move(v)};
}
RecoveryTick abort_tick(AbortAction a) {
  return T(RecoveryTick::Abort{a});
}

void funded(FakeChain& c) {
  c.confirm(kOurs, 700);
  c.set_tip(800);
}
void refunded(FakeChain& c) {
  funded(c);
  c.set_tip(900);
  c.set_spend(kOurs, SpendStatus::confirmed(850), refund_id());
}

// Re-enters `r` (already in the store) once on `chain`, checks the tick against `want` and the
// phase stored after it against `stored_after`, and returns the record as stored; nothing when
// the re-entry failed.
std::optional<SwapRecord> reentered(StoreDir& s, const SwapRecord& r, FakeChain& chain,
                                    const RecoveryTick& want, P stored_after) {
  const auto t = RecoveryDriver::reenter_one(*s.store, r, chain);
  if (!t) {
    ADD_FAILURE() << t.error();
    return std::nullopt;
  }
  EXPECT_EQ(*t, want) << t->debug() << " vs " << want.debug();
  std::optional<SwapRecord> stored = s.get(r.swap_session_id);
  EXPECT_EQ(stored->phase, stored_after);
  return stored;
}

TEST(RecoveryDriver, ReentryByPhase) {
  struct Case {
    const char* name;
    SwapRecord record;
    std::function<void(FakeChain&)> chain;
    RecoveryTick want;
    P stored_after;
  };
  auto no_escrow = bare_record(1);
  auto no_setup = full(3, P::Funding);
  no_setup.setup_tx.reset();
  auto sl_abort = full(21, P::AbortRefund, Role::SL);
  const Case cases[] = {
      {"Funding, no escrow outpoint", no_escrow, [](FakeChain&) {}, T(RecoveryTick::FundingPhase{}),
       P::Funding},
      {"Funding, escrow unconfirmed, Setup stored", full(2, P::Funding), [](FakeChain&) {},
       T(RecoveryTick::ResubmitSetup{kSetup}), P::Funding},
      {"Funding, escrow unconfirmed, no Setup", no_setup, [](FakeChain&) {},
       T(RecoveryTick::FundingPhase{}), P::Funding},
      {"Funding, escrow confirmed, immature", full(4, P::Funding), funded,
       T(RecoveryTick::FundingPhase{AbortAction::Wait}), P::Funding},
      {"Funding, our refund confirmed", full(5, P::Funding), refunded,
       T(RecoveryTick::FundingPhase{AbortAction::RefundConfirmed}), P::Refunded},
      {"Signing", full(6, P::Signing), [](FakeChain&) {}, T(RecoveryTick::AwaitingAbortRewrite{}),
       P::Signing},
      {"Completing, swept escrow unspent", full(7, P::Completing), funded,
       T(RecoveryTick::Completion{kOurSig, false}), P::Completing},
      {"Completing, swept escrow confirmed, no signature readable", full(8, P::Completing),
       [](FakeChain& c) { c.set_spend(kTheirs, SpendStatus::confirmed(810), kForeign); },
       T(RecoveryTick::Completion{kOurSig, false}), P::Completing},
      {"Completing, our completion confirmed", full(9, P::Completing),
       [](FakeChain& c) { c.set_spend(kTheirs, SpendStatus::confirmed(810), kForeign, kOurSig); },
       T(RecoveryTick::Completion{kOurSig, true}), P::Completed},
      {"Completing, another signature took the swept escrow", full(10, P::Completing),
       [](FakeChain& c) {
         funded(c);
         c.set_spend(kTheirs, SpendStatus::confirmed(810), kForeign, kOtherSig);
       },
       abort_tick(AbortAction::Wait), P::AbortRefund},
      // Nothing of the swap can come back: it ends lost, never Completed.
      {"Completing SH, both escrows taken by others", full(11, P::Completing),
       [](FakeChain& c) {
         funded(c);
         c.set_spend(kTheirs, SpendStatus::confirmed(810), kForeign, kOtherSig);
         c.set_spend(kOurs, SpendStatus::confirmed(811), kForeign);
       },
       T(RecoveryTick::Lost{kOurs, kForeign, kTheirs, kForeign}), P::Refunded},
      {"Completed, swept escrow not yet confirmed", full(12, P::Completed),
       [](FakeChain& c) { c.set_spend(kTheirs, SpendStatus::in_mempool(), kForeign, kOurSig); },
       T(RecoveryTick::Completion{kOurSig, false}), P::Completed},
      {"Completed, our signature confirmed", full(13, P::Completed),
       [](FakeChain& c) { c.set_spend(kTheirs, SpendStatus::confirmed(810), kForeign, kOurSig); },
       T(RecoveryTick::Settled{}), P::Completed},
      {"Completed, confirmed spender unreadable", full(14, P::Completed),
       [](FakeChain& c) { c.set_spend(kTheirs, SpendStatus::confirmed(810), kForeign); },
       abort_tick(AbortAction::Wait), P::Completed},
      {"Completed SH, both escrows taken by others: it ends lost", full(15, P::Completed),
       [](FakeChain& c) {
         funded(c);
         c.set_spend(kTheirs, SpendStatus::confirmed(810), kForeign, kOtherSig);
         c.set_spend(kOurs, SpendStatus::confirmed(811), kForeign);
       },
       T(RecoveryTick::Lost{kOurs, kForeign, kTheirs, kForeign}), P::Refunded},
      {"Completed, another spend and our refund confirmed", full(16, P::Completed),
       [](FakeChain& c) {
         refunded(c);
         c.set_spend(kTheirs, SpendStatus::confirmed(810), kForeign, kOtherSig);
       },
       abort_tick(AbortAction::RefundConfirmed), P::Refunded},
      {"AbortRefund, escrow unconfirmed, Setup stored", full(17, P::AbortRefund), [](FakeChain&) {},
       T(RecoveryTick::ResubmitSetup{kSetup}), P::AbortRefund},
      {"AbortRefund, matured", full(18, P::AbortRefund),
       [](FakeChain& c) {
         funded(c);
         c.set_tip(kMaturity);
       },
       abort_tick(AbortAction::RefundNow), P::AbortRefund},
      {"AbortRefund, our refund confirmed", full(19, P::AbortRefund), refunded,
       abort_tick(AbortAction::RefundConfirmed), P::Refunded},
      {"AbortRefund SH, our completion swept theirs", full(20, P::AbortRefund),
       [](FakeChain& c) {
         funded(c);
         c.set_spend(kTheirs, SpendStatus::in_mempool(), kForeign, kOurSig);
       },
       abort_tick(AbortAction::CompletionWon), P::Completed},
      {"AbortRefund SL without possession, completion won: nothing written", sl_abort,
       [](FakeChain& c) {
         funded(c);
         c.set_spend(kOurs, SpendStatus::confirmed(811), kForeign, kOtherSig);
       },
       abort_tick(AbortAction::CompletionWon), P::AbortRefund},
      {"Refunded, our refund confirmed", full(22, P::Refunded), refunded,
       T(RecoveryTick::Settled{}), P::Refunded},
      // The record says AbortRefund again while the refund goes back in.
      {"Refunded, refund reorganised out", full(23, P::Refunded),
       [](FakeChain& c) {
         funded(c);
         c.set_tip(kMaturity + 10);
       },
       abort_tick(AbortAction::RefundNow), P::AbortRefund},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDir s;
    put_along(*s.store, c.record);
    FakeChain chain;
    c.chain(chain);
    const auto stored = reentered(s, c.record, chain, c.want, c.stored_after);
    ASSERT_TRUE(stored);
    // Only the phase may move, and a finished record may keep its buried exit (settled_exit_test).
    SwapRecord want = c.record;
    want.phase = c.stored_after;
    want.settled_exit = stored->settled_exit;
    EXPECT_EQ(*stored, want);
  }
}

// Our escrow is confirmed and their escrow is not: what their Setup can still do decides. Its input
// spent elsewhere in a block ends a swept swap as lost (said once, the later spend kept as its
// exit); in the mempool nothing goes out yet; their Setup goes out again only while it can.
TEST(RecoveryDriver, WhatTheirSetupCanStillDoDecidesWhileTheirEscrowIsOut) {
  const OutPoint their_unit = outpoint(0xA2);
  tx::Transaction theirs;
  theirs.inputs.push_back(tx::TxIn{their_unit, {}, 0xFFFFFFFD, {Bytes(64, 0x02)}});
  theirs.outputs.push_back({1'003'560, Bytes(34, 0x02)});
  const OutPoint their_escrow{theirs.txid(), 0};
  const Txid double_spend = outpoint(0xDD).txid;
  struct Case {
    const char* name;
    std::optional<bool> swept_block;  // the counterparty's completion took our escrow: in a block
                                      // / only in the mempool
    std::optional<bool> input_block;  // their input spent elsewhere: in a block / the mempool
    RecoveryTick want;
    P stored_after;
    // The record holds their Setup (a record rebuilt from its sidecar does not: the node has it).
    bool held = true;
  };
  const Case cases[] = {
      {"swept, their input spent elsewhere in a block", true, true,
       T(RecoveryTick::Lost{kOurs, kForeign, their_escrow, double_spend, their_unit}), P::Refunded},
      {"rebuilt without their Setup, swept, their input spent elsewhere in a block", true, true,
       T(RecoveryTick::Lost{kOurs, kForeign, their_escrow, double_spend, their_unit}), P::Refunded,
       false},
      {"swept, their input spent elsewhere in the mempool", true, false,
       T(RecoveryTick::CompletionBlocked{their_unit, double_spend}), P::Completing},
      {"not swept, their input spent elsewhere in the mempool", std::nullopt, false,
       abort_tick(AbortAction::Wait), P::Completing},
      // Blocked needs their completion's spend of our escrow in a block: until then nothing is
      // decided, and nothing is refunded beside it.
      {"swept only in the mempool, their input spent elsewhere in the mempool", false, false,
       abort_tick(AbortAction::CompletionRacing), P::Completing},
      {"swept, their input there", true, std::nullopt,
       T(RecoveryTick::ResubmitSetup{{}, theirs.encode()}), P::Completing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDir s;
    SwapRecord r = full(31, P::Completing);
    r.their_escrow = their_escrow;
    if (c.held) r.their_setup_tx = theirs.encode();
    put_along(*s.store, r);
    FakeChain chain;
    funded(chain);
    // The node still knows their Setup (a block held it once).
    if (!c.held) chain.set_funding_tx(their_escrow, theirs.encode());
    chain.confirm(their_unit, 600);
    if (c.swept_block)
      chain.set_spend(kOurs,
                      *c.swept_block ? SpendStatus::confirmed(790) : SpendStatus::in_mempool(),
                      kForeign, kOtherSig);
    if (c.input_block)
      chain.set_spend(their_unit,
                      *c.input_block ? SpendStatus::confirmed(795) : SpendStatus::in_mempool(),
                      double_spend);
    const auto got = reentered(s, r, chain, c.want, c.stored_after);
    ASSERT_TRUE(got);
    const SwapRecord& stored = *got;
    // Learned from the node where the record lacked it.
    EXPECT_EQ(stored.their_setup_tx, std::optional(theirs.encode()));
    if (c.stored_after == P::Refunded) {
      // The later of the two spends is kept, so that its block leaving the chain opens the swap.
      ASSERT_TRUE(stored.settled_exit.has_value());
      EXPECT_EQ(stored.settled_exit->escrow, their_unit);
      EXPECT_TRUE(wallet::store::ended_lost(stored));
      EXPECT_FALSE(wallet::store::ended_unwound(stored));
      // Once lost it is settled: nothing is asked again.
      EXPECT_EQ(RecoveryDriver::reenter_one(*s.store, stored, chain).value(),
                T(RecoveryTick::Settled{}));
    }
  }
}

// Our completion can never take their escrow (an input of their Setup spent elsewhere in a block),
// so our escrow was owed to nobody and our refund took it: the record ends Refunded, a Completed
// one too (it was written when our completion was signed), and is settled from then on.
TEST(RecoveryDriver, OurRefundConfirmedEndsARecordWhoseCompletionCanNeverTakeTheirEscrow) {
  const OutPoint their_unit = outpoint(0xA2);
  tx::Transaction theirs;
  theirs.inputs.push_back(tx::TxIn{their_unit, {}, 0xFFFFFFFD, {Bytes(64, 0x02)}});
  theirs.outputs.push_back({1'003'560, Bytes(34, 0x02)});
  const OutPoint their_escrow{theirs.txid(), 0};
  for (const P phase : {P::Completing, P::Completed}) {
    SCOPED_TRACE(std::string(wallet::store::to_string(phase)));
    StoreDir s;
    SwapRecord r = full(61, phase);
    r.their_escrow = their_escrow;
    r.their_setup_tx = theirs.encode();
    r.completion_accepted = true;
    put_along(*s.store, r);
    FakeChain chain;
    refunded(chain);
    chain.confirm(their_unit, 600);
    chain.set_spend(their_unit, SpendStatus::confirmed(795), outpoint(0xDD).txid);
    const auto got =
        reentered(s, r, chain, abort_tick(AbortAction::RefundConfirmed), P::Refunded);
    ASSERT_TRUE(got);
    EXPECT_EQ(RecoveryDriver::reenter_one(*s.store, *got, chain).value(),
              T(RecoveryTick::Settled{}));
  }
}

// The holder's completion goes out, first or again, only before S + delta_early - delta_buffer:
// past it the holder only refunds (the learner could no longer claim in time), unless the
// learner's claim already took its escrow and its completion is its only way back. The learner
// has no such deadline.
TEST(RecoveryDriver, TheHolderSendsItsCompletionOnlyBeforeItsDeadline) {
  const auto params = wallet::manifest::baseline_params();
  const uint32_t deadline = 700 + params.delta_early - params.delta_buffer;
  ASSERT_LT(deadline, kMaturity);
  struct Case {
    const char* name;
    Role role;
    uint32_t tip;
    enum { kNothing, kTaken, kRefunded } escrow;
    RecoveryTick want;
    P stored_after;
  };
  const Case cases[] = {
      {"a block before the deadline", Role::SH, deadline - 1, Case::kNothing,
       T(RecoveryTick::Completion{kOurSig, false}), P::Completing},
      {"at the deadline, our refund immature", Role::SH, deadline, Case::kNothing,
       abort_tick(AbortAction::Wait), P::Completing},
      {"past it, our refund mature", Role::SH, kMaturity, Case::kNothing,
       abort_tick(AbortAction::RefundNow), P::Completing},
      {"past it, our refund confirmed", Role::SH, 900, Case::kRefunded,
       abort_tick(AbortAction::RefundConfirmed), P::Refunded},
      {"past it, the learner's claim took our escrow", Role::SH, 900, Case::kTaken,
       T(RecoveryTick::Completion{kOurSig, false}), P::Completing},
      {"the learner, long after", Role::SL, 900, Case::kNothing,
       T(RecoveryTick::Completion{kOurSig, false}), P::Completing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDir s;
    SwapRecord r = full(51, P::Completing, c.role);
    if (c.role == Role::SL) r.possession_path = "/nowhere.possession";
    put_along(*s.store, r);
    FakeChain chain;
    funded(chain);
    chain.set_tip(c.tip);
    if (c.escrow == Case::kTaken) chain.set_spend(kOurs, SpendStatus::confirmed(850), kForeign);
    if (c.escrow == Case::kRefunded)
      chain.set_spend(kOurs, SpendStatus::confirmed(850), refund_id());
    const auto got = reentered(s, r, chain, c.want, c.stored_after);
    ASSERT_TRUE(got);
    const SwapRecord& stored = *got;
    if (c.stored_after == P::Refunded) {
      ASSERT_TRUE(stored.settled_exit.has_value());
      EXPECT_EQ(stored.settled_exit->escrow, kOurs);
    }
  }
}

// Once the secret may be out (the node accepted the holder's completion once; the learner made
// its claim from it), each side's escrow is owed to the other while its completion can still take
// the other's: it is never refunded, matured or not, and the holder's completion goes out past its
// deadline too. A completion the node never accepted revealed nothing: the holder then refunds as
// before. Each side refunds once the other's escrow went to the other's refund. The learner whose
// claim took the holder's escrow sends the holder's completion again while our escrow is in
// neither the chain nor the mempool.
TEST(RecoveryDriver, OnceTheSecretIsOutOurEscrowIsOwed) {
  const Sig64 kTheirSig = sig(0xB0);
  struct Case {
    const char* name;
    P phase;
    Role role;
    bool accepted;  // the holder's record says the node accepted its completion
    std::function<void(FakeChain&)> chain;
    RecoveryTick want;
    P stored_after;
    bool exit_kept = false;
  };
  const auto mature = [](FakeChain& c) {
    funded(c);
    c.set_tip(kMaturity);
  };
  const Case cases[] = {
      // The holder, past its deadline with its refund mature.
      {"holder, accepted once, its completion out of the chain", P::Completed, Role::SH, true,
       mature, T(RecoveryTick::Completion{kOurSig, false}), P::Completed},
      {"holder, never accepted: its refund", P::Completed, Role::SH, false, mature,
       abort_tick(AbortAction::RefundNow), P::Completed},
      {"holder, its completion seen in the mempool", P::Completing, Role::SH, false,
       [&](FakeChain& c) {
         mature(c);
         c.set_spend(kTheirs, SpendStatus::in_mempool(), kForeign, kOurSig);
       },
       T(RecoveryTick::Completion{kOurSig, false}), P::Completing},
      {"holder on the abort path, accepted once", P::AbortRefund, Role::SH, true, mature,
       abort_tick(AbortAction::Wait), P::AbortRefund},
      {"holder, the learner's refund took its escrow", P::AbortRefund, Role::SH, true,
       [&](FakeChain& c) {
         mature(c);
         c.set_spend(kTheirs, SpendStatus::confirmed(840), kForeign, kOtherSig);
       },
       abort_tick(AbortAction::RefundNow), P::AbortRefund},
      {"holder, the learner's escrow spent by a transaction the node cannot name", P::AbortRefund,
       Role::SH, true,
       [&](FakeChain& c) {
         mature(c);
         c.set_spend(kTheirs, SpendStatus::confirmed(840));
       },
       abort_tick(AbortAction::Wait), P::AbortRefund},
      // The learner holding its claim.
      {"learner on the abort path, the holder's escrow unspent", P::AbortRefund, Role::SL, false,
       mature, abort_tick(AbortAction::Wait), P::AbortRefund},
      {"learner, the holder's escrow in its refund's block", P::AbortRefund, Role::SL, false,
       [&](FakeChain& c) {
         mature(c);
         c.set_spend(kTheirs, SpendStatus::confirmed(840), kForeign, kOtherSig);
       },
       abort_tick(AbortAction::RefundNow), P::AbortRefund},
      {"learner, its claim mined, the holder's completion gone", P::Completed, Role::SL, false,
       [&](FakeChain& c) {
         mature(c);
         c.set_spend(kTheirs, SpendStatus::confirmed(810), kForeign, kOurSig);
       },
       T(RecoveryTick::TheirCompletion{kTheirSig}), P::Completed},
      {"learner, its claim just mined, the holder's completion gone", P::Completing, Role::SL,
       false,
       [&](FakeChain& c) {
         mature(c);
         c.set_spend(kTheirs, SpendStatus::confirmed(810), kForeign, kOurSig);
       },
       T(RecoveryTick::TheirCompletion{kTheirSig}), P::Completed},
      {"learner, its claim mined, the holder's completion in the mempool", P::Completed, Role::SL,
       false,
       [&](FakeChain& c) {
         mature(c);
         c.set_spend(kTheirs, SpendStatus::confirmed(810), kForeign, kOurSig);
         c.set_spend(kOurs, SpendStatus::in_mempool(), kForeign, kTheirSig);
       },
       T(RecoveryTick::Settled{}), P::Completed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDir s;
    SwapRecord r = full(61, c.phase, c.role);
    r.completion_accepted = c.accepted;
    if (c.role == Role::SL) {
      r.possession_path = "/nowhere.possession";
      r.their_completion = Bytes(kTheirSig.begin(), kTheirSig.end());
    }
    put_along(*s.store, r);
    FakeChain chain;
    c.chain(chain);
    const auto got = reentered(s, r, chain, c.want, c.stored_after);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->settled_exit.has_value(), c.exit_kept);
  }
}

TEST(RecoveryDriver, ThePartnerCanCompleteOnceThePreSignaturesAreExchanged) {
  StoreDir s;
  struct Case {
    const char* name;
    SwapRecord record;
    bool want;
  };
  SwapRecord sh_abort = full(41, P::AbortRefund);
  sh_abort.completion.reset();
  SwapRecord sh_funding = full(42, P::Funding);
  sh_funding.completion.reset();
  SwapRecord sl_with_possession = full(43, P::AbortRefund, Role::SL);
  sl_with_possession.completion.reset();
  sl_with_possession.possession_path = "/nowhere.possession";
  SwapRecord rebuilt = sh_funding;
  rebuilt.swap_session_id[0] = 47;
  rebuilt.rebuilt = true;
  const Case cases[] = {
      {"Funding, nothing signed", sh_funding, false},
      {"Funding rebuilt from its sidecar: nothing shows how far the exchange got", rebuilt, true},
      {"holder back on the abort path before its completion", sh_abort, false},
      {"holder with its completion signed", full(44, P::AbortRefund), true},
      {"learner that may have released", sl_with_possession, true},
      {"Released", full(45, P::Released, Role::SL), true},
      {"Completing", full(46, P::Completing), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RecoveryDriver::partner_can_complete(*s.store, c.record), c.want) << c.name;
}

TEST(RecoveryDriver, RecordsWithoutEscrowOrInSigningReadNoChain) {
  StoreDir s;
  for (const SwapRecord& r : {bare_record(1), full(2, P::Signing, Role::SL)}) {
    put_along(*s.store, r);
    FakeChain chain;
    ASSERT_TRUE(RecoveryDriver::reenter_one(*s.store, r, chain).has_value());
    EXPECT_EQ(chain.total_calls(), 0u);
  }
}

TEST(RecoveryDriver, CompletingBecomesCompletedThenSettles) {
  StoreDir s;
  const SwapRecord r = full(1, P::Completing);
  put_along(*s.store, r);
  FakeChain chain;
  chain.set_spend(kTheirs, SpendStatus::confirmed(810), kForeign, kOurSig);
  EXPECT_EQ(RecoveryDriver::reenter_one(*s.store, r, chain).value(),
            T(RecoveryTick::Completion{kOurSig, true}));
  const SwapRecord now = *s.get(r.swap_session_id);
  EXPECT_EQ(now.phase, P::Completed);
  EXPECT_EQ(RecoveryDriver::reenter_one(*s.store, now, chain).value(), T(RecoveryTick::Settled{}));
}

TEST(RecoveryDriver, TerminalWritesLeaveTerminalRecordsAlone) {
  StoreDir s;
  // A Refunded record whose refund is confirmed again: no write (a Refunded re-put would fail).
  const SwapRecord r = full(1, P::Refunded);
  put_along(*s.store, r);
  EXPECT_TRUE(RecoveryDriver::persist_abort_terminal(*s.store, r, AbortAction::RefundConfirmed)
                  .has_value());
  // Actions without a terminal write nothing, whatever the phase.
  const SwapRecord f = full(2, P::Funding);
  put_along(*s.store, f);
  for (auto a : {AbortAction::CompletionRacing, AbortAction::RefundNow, AbortAction::Wait}) {
    EXPECT_TRUE(RecoveryDriver::persist_abort_terminal(*s.store, f, a).has_value());
    EXPECT_EQ(s.get(f.swap_session_id)->phase, P::Funding);
  }
  // An SL's CompletionWon is no terminal of its own: its claim is still to be made.
  SwapRecord sl = full(3, P::AbortRefund, Role::SL);
  put_along(*s.store, sl);
  EXPECT_TRUE(
      RecoveryDriver::persist_abort_terminal(*s.store, sl, AbortAction::CompletionWon).has_value());
  EXPECT_EQ(s.get(sl.swap_session_id)->phase, P::AbortRefund);
  // A refused put is the error.
  SwapRecord ghost = full(4, P::Funding);  // never stored: put(AbortRefund) is refused
  EXPECT_FALSE(RecoveryDriver::persist_abort_terminal(*s.store, ghost, AbortAction::RefundConfirmed)
                   .has_value());
}

TEST(RecoveryDriver, MissingRecordDataIsAnErrorWithItsText) {
  StoreDir s;
  FakeChain chain;
  chain.set_spend(kTheirs, SpendStatus::confirmed(810), kForeign, kOtherSig);
  struct Case {
    const char* name;
    std::function<Result<RecoveryTick>(const SwapRecord&)> reenter;
    std::function<void(SwapRecord&)> edit;
    Error want;
  };
  auto& st = *s.store;
  auto completing = [&](const SwapRecord& r) {
    return RecoveryDriver::reenter_completing(st, r, chain);
  };
  auto completed = [&](const SwapRecord& r) {
    return RecoveryDriver::reenter_completed(st, r, chain);
  };
  auto released = [&](const SwapRecord& r) {
    return RecoveryDriver::reenter_released(st, r, chain);
  };
  auto refunded = [&](const SwapRecord& r) {
    return RecoveryDriver::reenter_refunded(st, r, chain);
  };
  const Case cases[] = {
      {"Completing without signature", completing, [](SwapRecord& r) { r.completion.reset(); },
       Error::abort("Completing record missing its completion signature")},
      {"Completing with 63 bytes", completing, [](SwapRecord& r) { r.completion->pop_back(); },
       Error::validation("persisted completion signature is not 64 bytes")},
      {"Completing without swept escrow", completing, [](SwapRecord& r) { r.their_escrow.reset(); },
       Error::ordering("Completing record without the swept escrow outpoint")},
      {"Completed without swept escrow", completed, [](SwapRecord& r) { r.their_escrow.reset(); },
       Error::ordering("Completed record without the swept escrow outpoint")},
      {"Released SH", released, [](SwapRecord& r) { r.role = Role::SH; },
       Error::ordering("Released record is not SecretLearner")},
      {"Released without possession", released, [](SwapRecord& r) { r.possession_path.reset(); },
       Error::ordering("Released record without a possession pointer")},
      {"Released without our escrow", released, [](SwapRecord& r) { r.our_escrow.reset(); },
       Error::ordering("Released record without our escrow outpoint")},
      {"Released whose possession record is gone", released, [](SwapRecord&) {},
       Error::abort("possession record unreadable")},
      {"Refunded without our escrow", refunded, [](SwapRecord& r) { r.our_escrow.reset(); },
       Error::ordering("Refunded record without our escrow outpoint")},
      {"Completed on the abort path without our escrow", completed,
       [](SwapRecord& r) { r.our_escrow.reset(); },
       Error::ordering("abort path without our escrow outpoint")},
      {"Completed on the abort path without a refund", completed,
       [](SwapRecord& r) { r.refund.reset(); },
       Error::deadline("abort path without a pre-armed refund (G2)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwapRecord r = full(9, P::Completing, Role::SL);
    r.possession_path = (s.dir.path() / "gone.possession").string();
    c.edit(r);
    auto t = c.reenter(r);
    ASSERT_FALSE(t.has_value()) << t->debug();
    EXPECT_EQ(t.error(), c.want);
  }
  SwapRecord r = full(9, P::AbortRefund, Role::SL);
  EXPECT_EQ(RecoveryDriver::restore_and_extract(st, r, kOtherSig, chain).error(),
            Error::ordering("restore-and-extract without a possession pointer"));
}

TEST(RecoveryDriver, ScanCollectsDecisionsFailuresAndUnreadableFiles) {
  StoreDir s;
  // Refunded with no escrow outpoint: aborted before anything was locked.
  SwapRecord broken = bare_record(1);
  broken.phase = P::Refunded;
  put_along(*s.store, broken);
  put_along(*s.store, full(2, P::AbortRefund));
  put_along(*s.store, bare_record(3));
  const auto garbage = s.dir.path() / (wallet::store::hex32(sid(4)) + ".swap");
  ASSERT_TRUE(platform::write_durable(garbage, Bytes{1, 2, 3}).has_value());
  FakeChain chain;
  auto scan = RecoveryDriver::reenter_all(*s.store, chain);
  ASSERT_TRUE(scan.has_value()) << scan.error();
  ASSERT_EQ(scan->failures.size(), 1u);
  EXPECT_EQ(scan->failures[0].first, sid(1));
  EXPECT_EQ(scan->failures[0].second,
            Error::ordering("Refunded record without our escrow outpoint"));
  ASSERT_EQ(scan->decisions.size(), 2u);
  std::map<SwapId, RecoveryTick> by_id(scan->decisions.begin(), scan->decisions.end());
  EXPECT_EQ(by_id.at(sid(2)), T(RecoveryTick::ResubmitSetup{kSetup}));
  EXPECT_EQ(by_id.at(sid(3)), T(RecoveryTick::FundingPhase{}));
  ASSERT_EQ(scan->unreadable.size(), 1u);
  EXPECT_EQ(scan->unreadable[0], garbage);
}

TEST(RecoveryDriver, TickDebugTexts) {
  EXPECT_EQ(T(RecoveryTick::Settled{}).debug(), "Settled");
  EXPECT_EQ(T(RecoveryTick::FundingPhase{}).debug(), "FundingPhase(None)");
  EXPECT_EQ(T(RecoveryTick::FundingPhase{AbortAction::RefundNow}).debug(),
            "FundingPhase(Some(RefundNow))");
  EXPECT_EQ(abort_tick(AbortAction::CompletionRacing).debug(), "Abort(CompletionRacing)");
  std::string ab;
  for (int i = 0; i < 64; ++i) ab += "ab";
  EXPECT_EQ(T(RecoveryTick::Completion{sig(0xAB), true}).debug(),
            "Completion { sig: " + ab + ", confirmed: true }");
  EXPECT_EQ(T(RecoveryTick::ExtractedClaim{AbortAction::Wait, false, sig(0xAB)}).debug(),
            "ExtractedClaim { action: Wait, extracted: false, claim_sig: " + ab + " }");
  EXPECT_EQ(T(RecoveryTick::ResubmitSetup{kSetup}).debug(), "ResubmitSetup { setup_tx: 5 bytes }");
  EXPECT_EQ(T(RecoveryTick::AwaitingAbortRewrite{}).tag(), 2);
  EXPECT_EQ(T(RecoveryTick::ResubmitSetup{}).tag(), 6);
}

}  // namespace
}  // namespace quorvane::wallet_recovery_test::recovery_driver_test
