// Carrying out recovery decisions, the two watch loops after a terminal tick, and the start-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app_fixture.h"
#include "tx/escrow.h"
#include "wallet/recovery/recovery_apply.h"
#include "wallet/recovery/recovery_driver.h"
#include "wallet/swap/fee_refusal.h"
#include "wallet/swap/orchestrator.h"
#include "wallet/swap/watchtower_driver.h"

namespace quorvane::app_test {
namespace {

using orchestrator::AbortAction;
using recovery_driver::RecoveryTick;
using runner::StepOptions;

RecoveryTick abort_tick(AbortAction a) { return RecoveryTick{RecoveryTick::Abort{a}}; }

// Side 0 of a negotiated swap with its Setup out, recorded in Funding, then ended through the
// abort path: an AbortRefund record with the Setup, the refund and the sidecar in place.
struct RefundingSwap {
  TwoApps s;
  FakeChain chain;
  std::string sid;

  void build(uint64_t reserve = 0) {
    ASSERT_NO_FATAL_FAILURE(s.build(reserve));
    ASSERT_NO_FATAL_FAILURE(s.begin_both());
    ASSERT_TRUE(s.app(0).setup_broadcast(s.engine(0).store(), s.artifacts(0).setup_tx));
    chain.set_tip(1000);
    EXPECT_EQ(s.app(0).terminate_abort(s.engine(0).store(), chain, "test").kind,
              AppTick::Kind::Refunding);
    EXPECT_EQ(s.record(0)->phase, SwapPhase::AbortRefund);
    sid = runner::hex32(s.id());
  }
  const std::vector<uint8_t>& refund() { return s.app(0).context().pre_armed_refund.signed_tx(); }
  Status apply(const RecoveryTick& t, Lines& lines, StepOptions opt = {}) {
    return runner::apply_recovery_tick(s.ctx(0, chain, lines, opt), s.id(), t);
  }
};

TEST(ApplyRecoveryTick, RefundNowBroadcastsAndAnImmatureRefusalIsOnlyALine) {
  RefundingSwap r;
  ASSERT_NO_FATAL_FAILURE(r.build());
  Lines lines;
  // The node refuses the refund's relative timelock: retried next pass, not an error.
  r.chain.fail_next_broadcasts({Error::deadline("broadcast: non-BIP68-final")});
  ASSERT_TRUE(r.apply(abort_tick(AbortAction::RefundNow), lines));
  EXPECT_EQ(lines.all, std::vector<std::string>{
                           r.sid + ": refund not yet accepted (CSV immature at the node); "
                                   "retrying next pass"});
  // Accepted.
  lines.all.clear();
  ASSERT_TRUE(r.apply(abort_tick(AbortAction::RefundNow), lines));
  ASSERT_EQ(r.chain.broadcasts().size(), 1u);
  EXPECT_EQ(r.chain.broadcasts()[0], r.refund());
  EXPECT_EQ(lines.all, std::vector<std::string>{r.sid + ": pre-armed refund broadcast (" +
                                                tx::txid_hex(*runner::txid_of(r.refund())) +
                                                ")"});
  // Any other refusal is the pass's error.
  r.chain.fail_next_broadcasts({Error::rpc("transport: connection refused")});
  auto st = r.apply(abort_tick(AbortAction::RefundNow), lines);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), Error::rpc("transport: connection refused"));
  // A decision about a record that is gone.
  auto gone = runner::apply_recovery_tick(r.s.ctx(0, r.chain, lines), fill32(0x42),
                                          abort_tick(AbortAction::RefundNow));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), Error::ordering("refund decision on a vanished record"));
}

// Below the node's floor a refund never relays by itself: the refusal is one ALARM per swap and
// transaction with what the refund pays and the floor, and each pass pushes it with a CPFP child
// paid from the reserve at the floor.
TEST(ApplyRecoveryTick, ARefundRefusedForItsFeeIsOneAlarmAndIsPushedFromTheReserve) {
  RefundingSwap r;
  ASSERT_NO_FATAL_FAILURE(r.build(25'000));
  const auto& ctx = r.s.app(0).context();
  r.chain.confirm(ctx.our_escrow, 900, ctx.escrow_value);
  r.chain.set_fee_floor(50);
  const Error refused = Error::deadline(std::string(chain::kFeeBelowFloor));
  r.chain.fail_next_broadcasts({refused, refused});
  const auto [fee, vsize] = *watchtower_driver::refund_parent_meta(r.refund(), ctx.escrow_value);
  const std::string txid = tx::txid_hex(*runner::txid_of(r.refund()));

  Lines lines;
  ASSERT_TRUE(r.apply(abort_tick(AbortAction::RefundNow), lines));
  ASSERT_EQ(lines.all.size(), 2u);
  EXPECT_EQ(lines.all[0], r.sid + ": ALARM — the node refused our pre-armed refund " + txid +
                              " for its fee: it pays " + std::to_string(fee) + " sats for " +
                              std::to_string(vsize) + " vB (" + std::to_string(fee / vsize) +
                              " sat/vB), below the node's floor of 50 sat/vB; pushing it with a "
                              "CPFP child paid from a reserve coin (each pass until it relays)");
  EXPECT_TRUE(lines.all[1].starts_with(r.sid + ": silent refund CPFP executed: Submitted {"))
      << lines.all[1];
  EXPECT_NE(lines.all[1].find(" [feerate 50 sat/vB, node floor; child fee "), std::string::npos)
      << lines.all[1];
  ASSERT_EQ(r.chain.packages().size(), 1u);
  EXPECT_EQ(r.chain.packages()[0].first, r.refund());

  // Refused again on the next pass: the bump is tried again, the ALARM is not said again.
  lines.all.clear();
  ASSERT_TRUE(r.apply(abort_tick(AbortAction::RefundNow), lines));
  ASSERT_FALSE(lines.all.empty());
  for (const auto& line : lines.all)
    EXPECT_EQ(line.find("ALARM — the node refused"), std::string::npos);
}

TEST(ApplyRecoveryTick, ReportOnlyDecisionsPrintOneLineAndTouchNothing) {
  RefundingSwap r;
  ASSERT_NO_FATAL_FAILURE(r.build());
  const std::pair<RecoveryTick, std::string> cases[] = {
      {abort_tick(AbortAction::CompletionRacing),
       ": a counterparty completion is winning — not refunding"},
      {abort_tick(AbortAction::Wait), ": refund not yet actionable (immature, no completion)"},
      {abort_tick(AbortAction::CompletionWon),
       ": a completion confirmed against our escrow — swap resolved"},
      {RecoveryTick{RecoveryTick::FundingPhase{}}, ": funding-phase record, nothing locked yet"},
      {RecoveryTick{RecoveryTick::FundingPhase{AbortAction::Wait}},
       ": refund not yet actionable (immature, no completion)"},
      {RecoveryTick{RecoveryTick::ExtractedClaim{AbortAction::CompletionRacing, false, {}}},
       ": a counterparty completion is winning — not refunding"},
      {RecoveryTick{RecoveryTick::AwaitingAbortRewrite{}},
       ": ALARM — non-resumable Signing record still awaiting its abort rewrite; re-open the "
       "wallet to retry"},
  };
  const auto before = r.s.record(0);
  for (const auto& [tick, line] : cases) {
    SCOPED_TRACE(tick.debug());
    Lines lines;
    ASSERT_TRUE(r.apply(tick, lines));
    EXPECT_EQ(lines.all, std::vector<std::string>{r.sid + line});
  }
  EXPECT_EQ(r.chain.calls(FakeChain::kBroadcast), 0u);
  EXPECT_EQ(r.s.record(0), before);
}

TEST(ApplyRecoveryTick, DryRunPrintsEveryDecisionAndBroadcastsOrWritesNothing) {
  RefundingSwap r;
  ASSERT_NO_FATAL_FAILURE(r.build());
  StepOptions dry;
  dry.dry_run = true;
  std::array<uint8_t, 64> sig{};
  sig[0] = 1;
  const std::pair<RecoveryTick, std::string> cases[] = {
      {abort_tick(AbortAction::RefundNow), ": dry-run — would broadcast the pre-armed refund"},
      {abort_tick(AbortAction::RefundConfirmed),
       ": dry-run — refund confirmed; would advance the record"},
      {RecoveryTick{RecoveryTick::ResubmitSetup{r.s.artifacts(0).setup_tx}},
       ": dry-run — would re-submit the persisted Setup"},
      {RecoveryTick{RecoveryTick::Settled{}}, ": settled — nothing to drive"},
  };
  const auto before = r.s.record(0);
  for (const auto& [tick, line] : cases) {
    SCOPED_TRACE(tick.debug());
    Lines lines;
    ASSERT_TRUE(r.apply(tick, lines, dry));
    EXPECT_EQ(lines.all, std::vector<std::string>{r.sid + line});
  }
  // A completion is rebuilt (to name it) but not sent.
  Lines lines;
  ASSERT_TRUE(r.apply(RecoveryTick{RecoveryTick::Completion{sig, false}}, lines, dry));
  ASSERT_EQ(lines.all.size(), 1u);
  EXPECT_TRUE(lines.all[0].starts_with(r.sid + ": dry-run — would (re)broadcast our completion "));
  EXPECT_EQ(r.chain.calls(FakeChain::kBroadcast), 0u);
  EXPECT_EQ(r.s.record(0), before);
}

TEST(ApplyRecoveryTick, ResubmittedSetupAndAMissingSidecar) {
  RefundingSwap r;
  ASSERT_NO_FATAL_FAILURE(r.build());
  Lines lines;
  const auto& setup = r.s.artifacts(0).setup_tx;
  ASSERT_TRUE(r.apply(RecoveryTick{RecoveryTick::ResubmitSetup{setup}}, lines));
  EXPECT_EQ(lines.all, std::vector<std::string>{r.sid + ": re-submitted the persisted Setup (" +
                                                tx::txid_hex(*runner::txid_of(setup)) + ")"});
  EXPECT_EQ(r.chain.broadcasts(), std::vector<std::vector<uint8_t>>{setup});

  // Without the sidecar our completion cannot be rebuilt: an ALARM, nothing sent.
  std::filesystem::remove(runner::artifacts_path(r.s.w[0]->data_dir, r.s.id()));
  lines.all.clear();
  std::array<uint8_t, 64> sig{};
  ASSERT_TRUE(r.apply(RecoveryTick{RecoveryTick::Completion{sig, false}}, lines));
  EXPECT_EQ(lines.all,
            std::vector<std::string>{
                r.sid + ": ALARM — recovered a finalized completion signature but no " + r.sid +
                ".artifacts template sidecar exists in the data dir; the claim cannot be "
                "broadcast from here (restore the sidecar or finalize externally)"});
  lines.all.clear();
  ASSERT_TRUE(r.apply(RecoveryTick{RecoveryTick::Completion{sig, true}}, lines));
  EXPECT_EQ(lines.all,
            (std::vector<std::string>{
                r.sid + ": completion confirmed — record advanced to Completed",
                r.sid + ": no artifacts sidecar — received output NOT registered in the ledger "
                        "(recover it by SwapDestination key derivation)"}));
  EXPECT_EQ(r.chain.broadcasts().size(), 1u);
}

// After a Refunding tick: the watch waits for maturity, broadcasts the refund, and stops once the
// chain confirms it, with the record Refunded.
TEST(RefundBabysit, WaitsBroadcastsAndEndsRefunded) {
  RefundingSwap r;
  ASSERT_NO_FATAL_FAILURE(r.build());
  const auto& ctx = r.s.app(0).context();
  // The escrow confirmed after the refund was armed: the refund is due at its confirmation
  // height + CSV, later than the armed maturity, and nothing is broadcast before.
  const uint32_t armed = ctx.pre_armed_refund.maturity();
  const uint32_t csv = *ctx.pre_armed_refund.relative_delay();
  r.chain.confirm(ctx.our_escrow, armed - csv + 5);
  const uint32_t maturity = armed + 5;
  r.chain.set_tip(armed);
  Lines lines;
  auto step = [&] { return runner::refund_babysit_step(r.s.ctx(0, r.chain, lines), r.s.id()); };
  auto a = step();
  ASSERT_TRUE(a) << a.error();
  EXPECT_FALSE(*a);
  EXPECT_EQ(lines.all.back(), r.sid + ": refund not yet actionable (immature, no completion)");
  r.chain.set_tip(maturity - 1);
  ASSERT_TRUE(step());
  EXPECT_EQ(lines.all.back(), r.sid + ": refund not yet actionable (immature, no completion)");
  EXPECT_TRUE(r.chain.broadcasts().empty());
  EXPECT_EQ(r.s.record(0)->refund->maturity(), maturity);

  r.chain.set_tip(maturity);
  a = step();
  ASSERT_TRUE(a) << a.error();
  EXPECT_FALSE(*a);
  EXPECT_EQ(r.chain.broadcasts(), std::vector<std::vector<uint8_t>>{r.refund()});

  // Our refund waits in the mempool: the line says so (it is no longer immature).
  const auto refund_txid = *runner::txid_of(r.refund());
  r.chain.set_spend(ctx.our_escrow, chain::SpendStatus::in_mempool(), refund_txid);
  ASSERT_TRUE(step());
  EXPECT_EQ(lines.all.back(), r.sid + ": our pre-armed refund " + tx::txid_hex(refund_txid) +
                                  " is in the mempool; waiting for it to confirm");
  EXPECT_EQ(r.chain.broadcasts().size(), 1u);

  r.chain.set_spend(ctx.our_escrow, chain::SpendStatus::confirmed(maturity + 1), refund_txid);
  r.chain.set_tip(maturity + 1);
  lines.all.clear();
  a = step();
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, SwapPhase::Refunded);
  EXPECT_EQ(r.s.record(0)->phase, SwapPhase::Refunded);
  EXPECT_EQ(lines.all.front(), r.sid + ": refund confirmed on chain — record advanced to Refunded");
  // A terminal record answers at once, without the chain.
  const size_t calls = r.chain.total_calls();
  a = step();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, SwapPhase::Refunded);
  EXPECT_EQ(r.chain.total_calls(), calls);

  auto none = runner::refund_babysit_step(r.s.ctx(0, r.chain, lines), fill32(0x42));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), Error::ordering("refunding swap has no persisted record"));
  auto none2 = runner::completion_babysit_step(r.s.ctx(0, r.chain, lines), fill32(0x42));
  ASSERT_FALSE(none2);
  EXPECT_EQ(none2.error(), Error::ordering("completed swap has no persisted record"));
}

// A swap that reached Refunded outside the watch (the live step saw our refund confirm): the
// watch still puts the refund's output in the ledger, once.
TEST(RefundBabysit, ATerminalRecordStillGetsItsOutputRegistered) {
  RefundingSwap r;
  ASSERT_NO_FATAL_FAILURE(r.build());
  ASSERT_TRUE(runner::advance_to_refunded(r.s.engine(0).store(), r.s.id()));
  const auto refund_txid = *runner::txid_of(r.refund());
  r.chain.confirm({refund_txid, 0}, 990);
  Lines lines;
  auto step = [&](StepOptions opt = {}) {
    return runner::refund_babysit_step(r.s.ctx(0, r.chain, lines, opt), r.s.id());
  };
  StepOptions dry;
  dry.dry_run = true;
  auto a = step(dry);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, SwapPhase::Refunded);
  EXPECT_TRUE(lines.all.empty());
  EXPECT_EQ(r.s.engine(0).ledger().find({refund_txid, 0}), nullptr);

  a = step();
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, SwapPhase::Refunded);
  const auto* coin = r.s.engine(0).ledger().find({refund_txid, 0});
  ASSERT_NE(coin, nullptr);
  EXPECT_EQ(coin->coin_class, ledger::CoinClass::Swapped);
  EXPECT_EQ(coin->confirm_height, 990u);
  ASSERT_EQ(lines.all.size(), 2u);
  EXPECT_EQ(lines.all[0], r.sid + ": settled — nothing to drive");
  // Tracked now: the answer needs no chain.
  const size_t calls = r.chain.total_calls();
  lines.all.clear();
  a = step();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, SwapPhase::Refunded);
  EXPECT_TRUE(lines.all.empty());
  EXPECT_EQ(r.chain.total_calls(), calls);
}

// Both sides funded and polled until SH's swap says Completed: its signed completion, which
// nothing has broadcast yet.
void completed_by_sh(TwoApps& s, std::vector<uint8_t>& ours) {
  ASSERT_NO_FATAL_FAILURE(s.build());
  ASSERT_NO_FATAL_FAILURE(s.begin_both());
  ASSERT_NO_FATAL_FAILURE(s.fund_both());
  auto ticks = s.poll_both(s.chain);
  ASSERT_TRUE(ticks[s.sh]) << ticks[s.sh].error();
  ASSERT_EQ(ticks[s.sh]->kind, AppTick::Kind::Completed);
  auto signed_tx =
      tx::finalize_key_spend(s.artifacts(s.sh).sh_completion.tx, ticks[s.sh]->our_final_sig);
  ASSERT_TRUE(signed_tx);
  ours = std::move(*signed_tx);
}

// After our completion went out: re-broadcast while unconfirmed, done once it confirms, and the
// received output lands in the ledger.
TEST(CompletionBabysit, RebroadcastsUntilConfirmedThenRegistersTheOutput) {
  TwoApps s;
  std::vector<uint8_t> ours;
  ASSERT_NO_FATAL_FAILURE(completed_by_sh(s, ours));
  const int sh = s.sh;
  const std::string sid = runner::hex32(s.id());
  Lines lines;
  auto step = [&] { return runner::completion_babysit_step(s.ctx(sh, s.chain, lines), s.id()); };
  // Nothing broadcast yet (the step would have): the watch sends it.
  auto done = step();
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(*done);
  const auto txid = *runner::txid_of(ours);
  EXPECT_EQ(lines.all, std::vector<std::string>{sid + ": completion (re)broadcast (" +
                                                tx::txid_hex(txid) + ")"});
  const tx::OutPoint swept = s.artifacts(sh).sh_completion.tx.inputs[0].prevout;
  EXPECT_EQ(s.chain.spend_txid(swept), txid);

  s.chain.mine();
  lines.all.clear();
  done = step();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(*done);
  ASSERT_EQ(lines.all.size(), 2u);
  EXPECT_EQ(lines.all[0], sid + ": settled — nothing to drive");
  EXPECT_TRUE(lines.all[1].starts_with(sid + ": settlement output " + tx::txid_hex(txid) + ":0 "
                                             "registered ("))
      << lines.all[1];
  const auto* coin = s.engine(sh).ledger().find({txid, 0});
  ASSERT_NE(coin, nullptr);
  EXPECT_EQ(coin->coin_class, ledger::CoinClass::Swapped);
  EXPECT_EQ(coin->key_index, s.artifacts(sh).destination_key_index);
  // A later pass registers nothing twice and stays done.
  lines.all.clear();
  done = step();
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  EXPECT_EQ(lines.all, std::vector<std::string>{sid + ": settled — nothing to drive"});
}

// Our unit spent back (the record ended unwound: its exit is the unit's spend) while our
// completion, public since it went out, took their escrow after all: the coin it paid us is ours
// whatever end the record took. A settled pass registers it, once; so does any command's start.
TEST(SettledPass, OurCompletionThatTookTheirEscrowAfterOurSpendBackIsRegistered) {
  for (const bool settled_pass : {true, false}) {
    SCOPED_TRACE(settled_pass ? "a settled pass" : "a command's start");
    TwoApps s;
    std::vector<uint8_t> ours;
    ASSERT_NO_FATAL_FAILURE(completed_by_sh(s, ours));
    const int sh = s.sh;
    ASSERT_TRUE(s.chain.broadcast(ours));
    s.chain.mine();
    const auto txid = *runner::txid_of(ours);
    auto& store = s.engine(sh).store();
    auto r = s.record(sh);
    ASSERT_TRUE(r);
    const auto unit = store::setup_unit(*r);
    ASSERT_TRUE(unit);
    tx::Txid spend_back{};
    spend_back.fill(0x5B);
    r->phase = SwapPhase::AbortRefund;
    ASSERT_TRUE(store.put(*r));
    r->phase = SwapPhase::Refunded;
    r->settled_exit = store::SettledExit{*unit, spend_back, s.chain.tip_height(),
                                         s.chain.block_hash_at(s.chain.tip_height())};
    const auto put = store.put(*r);
    ASSERT_TRUE(put) << put.error();
    ASSERT_TRUE(store::ended_unwound(*r));
    const std::string sid = runner::hex32(s.id());
    Lines lines;
    if (settled_pass) {
      ASSERT_TRUE(runner::apply_recovery_tick(s.ctx(sh, s.chain, lines), s.id(),
                                              RecoveryTick{RecoveryTick::Settled{}}));
      ASSERT_EQ(lines.all.size(), 2u);
      EXPECT_EQ(lines.all[0], sid + ": settled — nothing to drive");
    } else {
      runner::register_exit_output(s.ctx(sh, s.chain, lines), s.id());
      ASSERT_EQ(lines.all.size(), 1u);
    }
    EXPECT_TRUE(lines.all.back().starts_with(sid + ": settlement output " + tx::txid_hex(txid) +
                                             ":0 registered ("))
        << lines.all.back();
    const auto* coin = s.engine(sh).ledger().find({txid, 0});
    ASSERT_NE(coin, nullptr);
    EXPECT_EQ(coin->coin_class, ledger::CoinClass::Swapped);
    // Registered once.
    lines.all.clear();
    ASSERT_TRUE(runner::apply_recovery_tick(s.ctx(sh, s.chain, lines), s.id(),
                                            RecoveryTick{RecoveryTick::Settled{}}));
    runner::register_exit_output(s.ctx(sh, s.chain, lines), s.id());
    EXPECT_EQ(lines.all, std::vector<std::string>{sid + ": settled — nothing to drive"});
  }
}

// A completion the node refuses for its fee is never bumped: the watch says so once, with the
// floor, and goes on sending it (it goes out if the floor falls) instead of failing each pass.
TEST(CompletionBabysit, ACompletionRefusedForItsFeeIsOneAlarmNotAFailureEachPass) {
  TwoApps s;
  std::vector<uint8_t> ours;
  ASSERT_NO_FATAL_FAILURE(completed_by_sh(s, ours));
  const int sh = s.sh;
  const std::string sid = runner::hex32(s.id());
  const std::string txid = tx::txid_hex(*runner::txid_of(ours));
  Lines lines;
  auto step = [&] { return runner::completion_babysit_step(s.ctx(sh, s.chain, lines), s.id()); };

  s.chain.set_congestion(1'000'000);
  for (int pass = 0; pass < 3; ++pass) {
    auto done = step();
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(*done);
  }
  ASSERT_EQ(lines.all.size(), 1u) << lines.all.back();
  EXPECT_TRUE(lines.all[0].starts_with(sid + ": ALARM — the node refused our completion " + txid +
                                       " for its fee: it pays "))
      << lines.all[0];
  EXPECT_TRUE(lines.all[0].ends_with(
      "; a completion is never bumped: it goes out once the node's floor falls to its fee, else "
      "the swap ends by its refund at maturity"))
      << lines.all[0];

  s.chain.set_congestion(0);
  lines.all.clear();
  ASSERT_TRUE(step());
  EXPECT_EQ(lines.all, std::vector<std::string>{sid + ": completion (re)broadcast (" + txid + ")"});
}

// Once the node accepted the holder's completion, the secret may be out: the record says so, and
// when the completion later leaves the mempool past the holder's deadline and the node refuses it
// for its fee, it is still the holder's only way back. It is sent again and pushed (here with no
// reserve coin to pay the child), and the holder's matured refund never goes out: its escrow is
// owed.
TEST(CompletionBabysit, AnAcceptedCompletionStaysTheHoldersOnlyWayBackPastItsDeadline) {
  TwoApps s;
  std::vector<uint8_t> ours;
  ASSERT_NO_FATAL_FAILURE(completed_by_sh(s, ours));
  const int sh = s.sh;
  const std::string sid = runner::hex32(s.id());
  const std::string txid = tx::txid_hex(*runner::txid_of(ours));
  Lines lines;
  auto step = [&] { return runner::completion_babysit_step(s.ctx(sh, s.chain, lines), s.id()); };
  ASSERT_TRUE(step());
  const auto record = [&] { return *s.engine(sh).store().get(s.id()).value(); };
  EXPECT_TRUE(record().completion_accepted);

  // The spike: the mempool forgets it, the floor rises, and every refund matures.
  const tx::OutPoint swept = s.artifacts(sh).sh_completion.tx.inputs[0].prevout;
  s.chain.evict(swept);
  s.chain.set_congestion(1'000'000);
  s.chain.advance(400);
  lines.all.clear();
  for (int pass = 0; pass < 2; ++pass) {
    auto done = step();
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(*done);
  }
  ASSERT_FALSE(lines.all.empty());
  EXPECT_TRUE(lines.all[0].starts_with(sid + ": ALARM — the node refused our completion " + txid +
                                       " for its fee: it pays "))
      << lines.all[0];
  EXPECT_TRUE(lines.all[0].ends_with(std::string(fee_refusal::kCompletionOwed))) << lines.all[0];
  for (const auto& line : lines.all) {
    EXPECT_EQ(line.find("a completion is never bumped"), std::string::npos) << line;
    EXPECT_EQ(line.find("refund broadcast"), std::string::npos) << line;
  }
  EXPECT_EQ(s.chain.spend_status(*record().our_escrow).tag, chain::SpendStatus::Tag::Unspent);
  EXPECT_EQ(record().phase, SwapPhase::Completed);
}

TEST(SwapAppStartup, ReconcilesThenScansEveryRecord) {
  RefundingSwap r;
  ASSERT_NO_FATAL_FAILURE(r.build());
  // Our unit's transaction is in a block.
  const auto unit = store::setup_unit(*r.s.record(0));
  ASSERT_TRUE(unit);
  r.chain.confirm(*unit, 900);
  auto report = SwapApp::startup(r.s.engine(0), r.chain);
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->reconcile) << report->reconcile.error();
  ASSERT_EQ(report->recovery.decisions.size(), 1u);
  EXPECT_EQ(report->recovery.decisions[0].first, r.s.id());
  // Our escrow is not confirmed and the Setup is stored: re-submit it.
  EXPECT_EQ(report->recovery.decisions[0].second,
            (RecoveryTick{RecoveryTick::ResubmitSetup{r.s.artifacts(0).setup_tx}}));
  EXPECT_TRUE(report->recovery.failures.empty());
  // Once our unit's transaction is in neither the chain nor the mempool, our Setup cannot go out.
  r.chain.unconfirm(*unit);
  report = SwapApp::startup(r.s.engine(0), r.chain);
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->recovery.decisions.size(), 1u);
  EXPECT_EQ(report->recovery.decisions[0].second, (RecoveryTick{RecoveryTick::SetupLost{*unit}}));
}

// A node that cannot be reached fails the reconcile, and nothing is decided from its silence:
// no record is re-entered, no lease released, nothing written.
TEST(SwapAppStartup, ASilentNodeFailsTheReconcileAndNothingIsReEntered) {
  RefundingSwap r;
  ASSERT_NO_FATAL_FAILURE(r.build());
  const auto coins = r.s.engine(0).ledger().coins();
  r.chain.set_unreachable(true);
  auto report = SwapApp::startup(r.s.engine(0), r.chain);
  ASSERT_TRUE(report) << report.error();
  ASSERT_FALSE(report->reconcile);
  EXPECT_EQ(report->reconcile.error(),
            Error::rpc("node did not answer (fake: transport: Couldn't connect to server)"));
  EXPECT_TRUE(report->node_silent);
  EXPECT_TRUE(report->recovery.decisions.empty());
  EXPECT_TRUE(report->unrecorded.empty());
  EXPECT_EQ(r.s.engine(0).ledger().coins(), coins);
  EXPECT_TRUE(r.chain.broadcasts().empty());

  // Back online: the same start-up reconciles and re-enters the record.
  r.chain.set_unreachable(false);
  report = SwapApp::startup(r.s.engine(0), r.chain);
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->reconcile) << report->reconcile.error();
  EXPECT_FALSE(report->node_silent);
  EXPECT_EQ(report->recovery.decisions.size(), 1u);
}

// A record re-entered while the node does not answer: no decision is taken from the silence
// (here it would re-submit a Setup that may well be in a block); the record is a failure of the
// scan, asked again next pass.
TEST(SwapAppStartup, ARecordReEnteredWithoutAnAnswerIsAFailureNotADecision) {
  RefundingSwap r;
  ASSERT_NO_FATAL_FAILURE(r.build());
  r.chain.set_unreachable(true);
  auto scan = recovery_driver::RecoveryDriver::reenter_all(r.s.engine(0).store(), r.chain);
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_TRUE(scan->decisions.empty());
  ASSERT_EQ(scan->failures.size(), 1u);
  EXPECT_EQ(scan->failures[0].first, r.s.id());
  EXPECT_EQ(scan->failures[0].second,
            Error::rpc("node did not answer (fake: transport: Couldn't connect to server)"));
}

// A swap whose process died between its Setup broadcast and the early record, and later one whose
// record was quarantined: the start-up finds the escrow on the chain and rebuilds the record from
// the sidecar, after which recovery drives it like any stored swap on which the partner can
// complete.
TEST(SwapAppStartup, ASwapKnownOnlyFromItsSidecarIsAdoptedOnceItsEscrowIsOnChain) {
  TwoApps s;
  ASSERT_NO_FATAL_FAILURE(s.build());
  ASSERT_NO_FATAL_FAILURE(s.begin_both());
  const auto& ctx = s.app(0).context();
  const auto setup_txid = *runner::txid_of(s.artifacts(0).setup_tx);
  const uint16_t delay = *ctx.pre_armed_refund.relative_delay();
  FakeChain chain;
  chain.set_tip(1000);
  using Kind = sidecar_adoption::Unrecorded::Kind;

  // Nothing on the chain yet but the Setup in the mempool: a dry run only reports.
  chain.set_spend(ctx.leased_coin, chain::SpendStatus::in_mempool(), setup_txid);
  auto report = SwapApp::startup(s.engine(0), chain, /*dry_run=*/true);
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->unrecorded.size(), 1u);
  EXPECT_EQ(report->unrecorded[0].id, s.id());
  EXPECT_EQ(report->unrecorded[0].kind, Kind::WouldAdopt);
  EXPECT_FALSE(s.record(0));

  report = SwapApp::startup(s.engine(0), chain);
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->unrecorded.size(), 1u);
  EXPECT_EQ(report->unrecorded[0].kind, Kind::Adopted);
  auto rec = s.record(0);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->phase, SwapPhase::Funding);
  EXPECT_EQ(rec->our_escrow, ctx.our_escrow);
  EXPECT_EQ(rec->their_escrow, ctx.their_escrow);
  ASSERT_TRUE(rec->refund);
  EXPECT_EQ(rec->refund->signed_tx(), ctx.pre_armed_refund.signed_tx());
  EXPECT_EQ(rec->refund->maturity(), 1000u + delay);
  EXPECT_EQ(rec->setup_tx, s.artifacts(0).setup_tx);
  EXPECT_TRUE(rec->rebuilt);
  // Rebuilt, nothing in the record shows that the partner cannot complete on our escrow: with
  // only our Setup in the mempool and nothing of theirs in sight, our unit goes back rather than
  // our Setup out again.
  ASSERT_EQ(report->recovery.decisions.size(), 1u);
  EXPECT_EQ(report->recovery.decisions[0].second,
            (RecoveryTick{RecoveryTick::UnitBack{ctx.leased_coin, true}}));
  EXPECT_EQ(s.engine(0).ledger().find(ctx.leased_coin)->state, ledger::CoinState::Leased);
  // Recorded now: the next start-up has nothing to adopt.
  report = SwapApp::startup(s.engine(0), chain);
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->unrecorded.empty());

  // The record turns unreadable and is quarantined at the next open; the escrow has confirmed.
  {
    std::ofstream(s.w[0]->data_dir / (runner::hex32(s.id()) + ".swap"), std::ios::trunc)
        << "not a sealed record";
  }
  s.w[0]->engine.reset();
  auto reopened = testing::reopen_engine(*s.w[0], 0x11);
  ASSERT_TRUE(reopened) << reopened.error();
  s.w[0]->engine = std::move(*reopened);
  ASSERT_EQ(s.engine(0).recovery_actions().size(), 1u);
  EXPECT_FALSE(s.record(0));
  chain.confirm(ctx.our_escrow, 990);
  chain.set_spend(ctx.leased_coin, chain::SpendStatus::confirmed(990), setup_txid);
  report = SwapApp::startup(s.engine(0), chain);
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->unrecorded.size(), 1u);
  EXPECT_EQ(report->unrecorded[0].kind, Kind::Adopted);
  rec = s.record(0);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->refund->maturity(), 990u + delay);
  ASSERT_EQ(report->recovery.decisions.size(), 1u);
  EXPECT_EQ(report->recovery.decisions[0].second,
            (RecoveryTick{RecoveryTick::FundingPhase{AbortAction::Wait}}));
  // The Setup took the unit, and the chain says so.
  EXPECT_EQ(s.engine(0).ledger().find(ctx.leased_coin)->state, ledger::CoinState::Spent);
}

}  // namespace
}  // namespace quorvane::app_test
