// The per-swap application: begin, the terminal and errored phases, the abort path's record
// writes, the early record, and the crossing into settlement with its settling tick.
#include <gtest/gtest.h>

#include <filesystem>

#include "app_fixture.h"
#include "tx/escrow.h"
#include "wallet/swap/funding_driver.h"
#include "wallet/swap/orchestrator.h"

namespace quorvane::app_test {
namespace {

// Side 0's session secret is overwritten before begin, and begin refuses it with a validation
// error. Side 1 has its own context and begins normally: in Funding, no setup sent, the engine's
// params, and the fixture's deadline, which is the tip plus 144.
TEST(SwapApp, BeginRefusesASessionSecretThatIsNoKey) {
  TwoApps s;
  ASSERT_NO_FATAL_FAILURE(s.build());
  std::fill_n(s.n[0]->context.our_session_secret.data(), 32, 0);
  auto r = s.begin(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::validation("not a valid compressed secp256k1 point"));

  ASSERT_TRUE(s.begin(1));
  EXPECT_EQ(s.app(1).phase(), AppPhaseKind::Funding);
  EXPECT_FALSE(s.app(1).setup_sent());
  EXPECT_EQ(s.app(1).params(), s.engine(1).params());
  EXPECT_EQ(s.app(1).funding_driver()->deadline_height(), s.deadline);
}

TEST(SwapApp, ATerminalTickIsAnsweredAgainWithoutTouchingTheChain) {
  TwoApps s;
  ASSERT_NO_FATAL_FAILURE(s.build());
  ASSERT_NO_FATAL_FAILURE(s.begin_both());
  FakeChain chain;
  // A tip equal to the deadline already counts as passed.
  chain.set_tip(s.deadline);  // Block X passed with nothing confirmed
  // The first poll aborts and finishes the application. Nothing was locked, so no record is
  // written.
  auto t = s.app(0).poll(s.engine(0), chain);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(*t, AppTick::aborted(orchestrator::kDeadlinePassed));
  EXPECT_EQ(t->debug(), "Aborted(\"Block X funding deadline passed; abandon to refunds\")");
  EXPECT_EQ(s.app(0).phase(), AppPhaseKind::Finished);
  EXPECT_FALSE(s.record(0));  // nothing was locked: nothing written

  // Later polls must replay the same terminal tick without a single further chain call.
  const size_t calls = chain.total_calls();
  for (int i = 0; i < 3; ++i) {
    auto again = s.app(0).poll(s.engine(0), chain);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *t);
  }
  EXPECT_EQ(chain.total_calls(), calls);
  // Outside Funding the Setup hand-off changes nothing.
  ASSERT_TRUE(s.app(0).setup_broadcast(s.engine(0).store(), s.artifacts(0).setup_tx));
  EXPECT_FALSE(s.app(0).setup_sent());
  EXPECT_FALSE(s.record(0));
}

// The first Setup hand-off marks the setup as sent, locks the funding driver and stores the early
// record in Funding, with the escrows and pre-armed refund taken from the context. A second
// hand-off changes only the in-memory setup bytes.
TEST(SwapApp, SetupBroadcastWritesTheEarlyRecordOnceAndLocksTheDriver) {
  TwoApps s;
  ASSERT_NO_FATAL_FAILURE(s.build());
  ASSERT_NO_FATAL_FAILURE(s.begin_both());
  const auto& setup = s.artifacts(0).setup_tx;
  ASSERT_TRUE(s.app(0).setup_broadcast(s.engine(0).store(), setup));
  EXPECT_TRUE(s.app(0).setup_sent());
  EXPECT_TRUE(s.app(0).funding_driver()->locked());
  auto rec = s.record(0);
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, s.app(0).early_record(s.id()));
  EXPECT_EQ(rec->phase, SwapPhase::Funding);
  EXPECT_EQ(rec->role, store::Role::SH);  // placeholder until settlement derives the role
  EXPECT_EQ(rec->setup_tx, setup);
  EXPECT_EQ(rec->our_escrow, s.app(0).context().our_escrow);
  EXPECT_EQ(rec->their_escrow, s.app(0).context().their_escrow);
  EXPECT_EQ(rec->refund, s.app(0).context().pre_armed_refund);

  // A second hand-off keeps the new bytes in memory but leaves the stored record alone.
  const std::vector<uint8_t> other = {0x02, 0x00};
  ASSERT_TRUE(s.app(0).setup_broadcast(s.engine(0).store(), other));
  EXPECT_EQ(s.app(0).setup_tx(), other);
  // The stored record keeps the first Setup bytes.
  EXPECT_EQ(s.record(0)->setup_tx, setup);
}

// terminate_abort writes by what is at stake: nothing when nothing is locked, otherwise an
// AbortRefund record (created first when none exists), and never a record past Funding.
TEST(SwapApp, TerminateAbortWritesOnlyWhatTheRefundPathNeeds) {
  // prepare builds the state before terminate_abort runs. An empty phase_after means no record may
  // exist afterwards. setup_in_record says whether the stored record holds a setup tx.
  struct Case {
    const char* name;
    std::function<void(TwoApps&, int, FakeChain&)> prepare;
    AppTick::Kind kind;
    std::optional<SwapPhase> phase_after;
    bool setup_in_record;
  };
  const Case cases[] = {
      {"nothing locked", [](TwoApps&, int, FakeChain&) {}, AppTick::Kind::Aborted, std::nullopt,
       false},
      {"funding coin spent, no record",
       [](TwoApps& s, int i, FakeChain& c) {
         // A spent leased funding coin, even one only in the mempool, counts as something at
         // stake, so an AbortRefund record is created without a setup tx.
         c.set_spend(s.app(i).context().leased_coin, chain::SpendStatus::in_mempool());
       },
       AppTick::Kind::Refunding, SwapPhase::AbortRefund, false},
      {"our escrow confirmed, no record",
       [](TwoApps& s, int i, FakeChain& c) { c.confirm(s.app(i).context().our_escrow, 300); },
       AppTick::Kind::Refunding, SwapPhase::AbortRefund, false},
      {"setup sent, early record stored",
       [](TwoApps& s, int i, FakeChain&) {
         ASSERT_TRUE(s.app(i).setup_broadcast(s.engine(i).store(), s.artifacts(i).setup_tx));
       },
       AppTick::Kind::Refunding, SwapPhase::AbortRefund, true},
      {"setup sent, store refused the early record, nothing seen on chain",
       [](TwoApps& s, int i, FakeChain&) {
         // The directory at the temporary name makes the store refuse the early record, so the
         // hand-off fails. It is removed before terminate_abort. The tick is still Refunding, yet
         // no record exists afterwards.
         const auto tmp = s.w[i]->data_dir / (runner::hex32(s.id()) + ".swap.tmp");
         std::filesystem::create_directory(tmp);
         EXPECT_FALSE(s.app(i).setup_broadcast(s.engine(i).store(), s.artifacts(i).setup_tx));
         std::filesystem::remove(tmp);
       },
       AppTick::Kind::Refunding, std::nullopt, false},
      {"record already Signing",
       [](TwoApps& s, int i, FakeChain&) {
         ASSERT_TRUE(s.app(i).setup_broadcast(s.engine(i).store(), s.artifacts(i).setup_tx));
         // The record is advanced to Signing through the store. terminate_abort must leave it in
         // Signing.
         auto rec = *s.record(i);
         rec.phase = SwapPhase::Signing;
         rec.s_height = 300;
         rec.sweep_escrow_height = 300;
         auto put = s.engine(i).store().put(rec);
         ASSERT_TRUE(put) << put.error();
       },
       AppTick::Kind::Refunding, SwapPhase::Signing, true},
  };
  // Each negotiation gives two applications: one case per side.
  for (size_t k = 0; k < std::size(cases); k += 2) {
    TwoApps s;
    ASSERT_NO_FATAL_FAILURE(s.build());
    ASSERT_NO_FATAL_FAILURE(s.begin_both());
    for (int i = 0; i < 2 && k + i < std::size(cases); ++i) {
      const Case& c = cases[k + i];
      SCOPED_TRACE(c.name);
      FakeChain chain;
      chain.set_tip(300);
      ASSERT_NO_FATAL_FAILURE(c.prepare(s, i, chain));
      const AppTick t = s.app(i).terminate_abort(s.engine(i).store(), chain, "test reason");
      EXPECT_EQ(t.kind, c.kind);
      EXPECT_EQ(t.reason, "test reason");
      EXPECT_EQ(s.app(i).phase(), AppPhaseKind::Finished);
      auto rec = s.record(i);
      ASSERT_EQ(rec.has_value(), c.phase_after.has_value());
      if (!rec) continue;
      EXPECT_EQ(rec->phase, *c.phase_after);
      EXPECT_EQ(rec->setup_tx.has_value(), c.setup_in_record);
    }
  }
}

// A counterparty escrow that shares our funding txid passes the funding checks and both escrows
// confirm, but the crossing into settlement refuses it. The application becomes Errored and every
// later poll returns one fixed abort error. The record stays in Funding.
TEST(SwapApp, AFatalHandOffLeavesTheApplicationErrored) {
  TwoApps s;
  ASSERT_NO_FATAL_FAILURE(s.build());
  // A counterparty escrow that shares our funding txid passes every funding check but the
  // settlement's own, which runs only inside the hand-off.
  auto& ctx = s.n[0]->context;
  ctx.their_escrow = tx::OutPoint{ctx.our_escrow.txid, ctx.our_escrow.vout + 5};
  ASSERT_TRUE(s.begin(0));
  SwapApp& a = s.app(0);
  const uint64_t amount =
      orchestrator::FundingCoordinator::expected_escrow_amount(s.engine(0).params()).value();
  FakeChain chain;
  chain.set_tip(s.deadline - 10);
  chain.confirm(ctx.our_escrow, s.deadline - 12, amount);
  // The counterparty escrow is confirmed with the expected amount and the driver's first accepted
  // script, so funding looks complete.
  chain.confirm(a.context().their_escrow, s.deadline - 12, amount,
                a.funding_driver()->accepted_escrow_spks().front());
  // The hand-off stores the early record, and that is the record still in Funding at the end.
  ASSERT_TRUE(a.setup_broadcast(s.engine(0).store(), s.artifacts(0).setup_tx));

  auto t = a.poll(s.engine(0), chain);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), Error::validation("both escrows share a funding txid"));
  EXPECT_EQ(a.phase(), AppPhaseKind::Errored);
  for (int i = 0; i < 2; ++i) {
    auto again = a.poll(s.engine(0), chain);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), Error::abort("SwapApp errored crossing into settlement; re-open the "
                                          "engine and drive recover()"));
  }
  // The record stays where the last write left it, for recovery.
  EXPECT_EQ(s.record(0)->phase, SwapPhase::Funding);
}

// After funding, one joint poll crosses both sides. SH completes in that poll with no claim hold,
// and its record is Completed with the final signature and role SH. SL waits for the reveal in
// Released with role SL. Later, SL's own refund confirmed on its escrow ends the swap as Refunded.
TEST(SwapApp, BothSidesCrossIntoSettlementAndAnOwnRefundEndsTheWait) {
  TwoApps s;
  ASSERT_NO_FATAL_FAILURE(s.build());
  ASSERT_NO_FATAL_FAILURE(s.begin_both());
  ASSERT_NO_FATAL_FAILURE(s.fund_both());
  const int sh = s.sh, sl = 1 - s.sh;

  // Both sides are polled concurrently because the adaptor exchange needs both ends live.
  auto ticks = s.poll_both(s.chain);
  ASSERT_TRUE(ticks[sh]) << ticks[sh].error();
  ASSERT_TRUE(ticks[sl]) << ticks[sl].error();
  // SH completes within the same poll: the record holds the signature before any broadcast.
  EXPECT_EQ(ticks[sh]->kind, AppTick::Kind::Completed);
  EXPECT_FALSE(ticks[sh]->claim_hold);
  EXPECT_EQ(s.app(sh).phase(), AppPhaseKind::Finished);
  auto sh_rec = s.record(sh);
  EXPECT_EQ(sh_rec->phase, SwapPhase::Completed);
  EXPECT_EQ(*sh_rec->completion, std::vector<uint8_t>(ticks[sh]->our_final_sig.begin(),
                                                       ticks[sh]->our_final_sig.end()));
  EXPECT_EQ(sh_rec->role, store::Role::SH);
  // SL waits for the reveal.
  EXPECT_EQ(ticks[sl]->kind, AppTick::Kind::AwaitingReveal);
  EXPECT_EQ(s.app(sl).phase(), AppPhaseKind::Settling);
  EXPECT_EQ(s.record(sl)->phase, SwapPhase::Released);
  EXPECT_EQ(s.record(sl)->role, store::Role::SL);

  // Our pre-armed refund confirmed on our escrow while waiting: the swap ends as refunded.
  FakeChain view;
  view.set_tip(s.chain.tip_height() + 200);
  const auto& ctx = s.app(sl).context();
  const auto refund_txid = *s.app(sl).watchtower().refund_txid();
  // The spend is attributed to the txid of the watchtower's refund, which is the only spend that
  // ends the wait.
  view.set_spend(ctx.our_escrow, chain::SpendStatus::confirmed(view.tip_height()), refund_txid);
  auto t = s.app(sl).poll(s.engine(sl), view);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(*t, AppTick::refunding("pre-armed refund confirmed on chain; funds reclaimed"));
  EXPECT_EQ(s.record(sl)->phase, SwapPhase::Refunded);
  EXPECT_EQ(s.app(sl).phase(), AppPhaseKind::Finished);
}

// A confirmed spend of our escrow by a txid other than our refund does not end the wait. SL still
// awaits the reveal, and its record stays Released.
TEST(SwapApp, AnotherSpendOfOurEscrowKeepsTheSettlingSideWaiting) {
  TwoApps s;
  ASSERT_NO_FATAL_FAILURE(s.build());
  ASSERT_NO_FATAL_FAILURE(s.begin_both());
  ASSERT_NO_FATAL_FAILURE(s.fund_both());
  const int sl = 1 - s.sh;
  auto ticks = s.poll_both(s.chain);
  ASSERT_TRUE(ticks[sl]) << ticks[sl].error();
  FakeChain view;
  view.set_tip(s.chain.tip_height() + 1);
  tx::Txid other;
  other.fill(0x77);
  view.set_spend(s.app(sl).context().our_escrow, chain::SpendStatus::confirmed(view.tip_height()),
                 other);
  auto t = s.app(sl).poll(s.engine(sl), view);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->kind, AppTick::Kind::AwaitingReveal);
  EXPECT_EQ(s.record(sl)->phase, SwapPhase::Released);
}

// Debug text escapes quotes inside reasons. A Completed tick prints its 64-byte signature as 128
// hex digits and its claim hold with all three fields, where 100 + 6 = 106. Completed counts as
// terminal and Wait does not.
TEST(AppTick, DebugTexts) {
  EXPECT_EQ(AppTick::of(AppTick::Kind::AwaitingVerification).debug(), "AwaitingVerification");
  EXPECT_EQ(AppTick::refunding("a \"b\"").debug(), "Refunding(\"a \\\"b\\\"\")");
  std::array<uint8_t, 64> sig{};
  sig[0] = 0xab;
  const auto c = AppTick::completed(sig, claim_scheduler::ClaimHold{100, 6, 106});
  // 0xab in the first byte followed by 63 zero bytes prints as "ab" and then 126 zeros.
  EXPECT_EQ(c.debug(), "Completed { our_final_sig: ab" + std::string(126, '0') +
                           ", claim_hold: Some(ClaimHold { reveal_height: 100, delay_blocks: 6, "
                           "broadcast_at_height: 106 }) }");
  EXPECT_TRUE(c.terminal());
  EXPECT_FALSE(AppTick::of(AppTick::Kind::Wait).terminal());
}

}  // namespace
}  // namespace quorvane::app_test
