// The live swap step: the early record after the Setup broadcast, dry-run, the claim-delay hold
// and the lost claim race, the completion broadcast, and the backstop pass's lines.
#include <gtest/gtest.h>

#include <filesystem>

#include "app_fixture.h"
#include "tx/escrow.h"

namespace quorvane::app_test {
namespace {

using runner::StepFlags;
using runner::StepOptions;
using runner::StepOutcome;

// Both sides negotiated and begun; `f` funds first; `chain` is a fake chain well before Block X.
class SwapStep : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(s.build());
    ASSERT_NO_FATAL_FAILURE(s.begin_both());
    f = s.first();
    chain.set_tip(s.deadline - 100);
  }
  TwoApps s;
  int f = 0;
  FakeChain chain;
};

constexpr std::string_view kSetupAlarm =
    "ALARM: our Setup is on the wire but the early Funding record could not be persisted; "
    "retrying every step — do NOT kill this process until it heals (the refund guard is "
    "otherwise in-memory only; the signed refund also sits in the .artifacts sidecar)";

TEST_F(SwapStep, EarlyRecordRefusedAfterTheSetupBroadcastIsRetriedUntilTheStoreHeals) {
  // A directory where the store writes its temporary file: every put fails.
  const auto tmp = s.w[f]->data_dir / (runner::hex32(s.id()) + ".swap.tmp");
  ASSERT_TRUE(std::filesystem::create_directory(tmp));

  Lines lines;
  StepFlags flags;
  auto r = runner::swap_step(s.ctx(f, chain, lines), s.app(f), s.artifacts(f), flags);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kind, StepOutcome::Kind::Tick);
  EXPECT_EQ(r->tick, AppTick::Kind::BroadcastSetup);
  ASSERT_EQ(chain.broadcasts().size(), 1u);
  EXPECT_EQ(chain.broadcasts()[0], s.artifacts(f).setup_tx);
  EXPECT_TRUE(flags.setup_on_wire);
  EXPECT_TRUE(flags.early_record_pending);
  ASSERT_EQ(lines.all.size(), 2u);
  EXPECT_EQ(lines.all[0],
            "setup broadcast: " + tx::txid_hex(*runner::txid_of(s.artifacts(f).setup_tx)));
  EXPECT_EQ(lines.all[1], kSetupAlarm);
  EXPECT_EQ(lines.all[1].size(), 250u);  // bytes: the em dash takes three
  EXPECT_FALSE(s.record(f));

  // Each later step tries once more and says so, until the store takes the record.
  for (int i = 0; i < 2; ++i) {
    lines.all.clear();
    r = runner::swap_step(s.ctx(f, chain, lines), s.app(f), s.artifacts(f), flags);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->tick, AppTick::Kind::Wait);  // locked: waiting for the confirmations
    ASSERT_EQ(lines.all.size(), 1u);
    EXPECT_TRUE(lines.all[0].starts_with("ALARM: early Funding record STILL not persisted ("));
    EXPECT_TRUE(lines.all[0].ends_with(
        "); the funded escrow is guarded only by this live process until the store heals"));
    EXPECT_TRUE(flags.early_record_pending);
  }
  std::filesystem::remove(tmp);
  lines.all.clear();
  r = runner::swap_step(s.ctx(f, chain, lines), s.app(f), s.artifacts(f), flags);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(lines.all, std::vector<std::string>{"early Funding record persisted (store healed)"});
  EXPECT_FALSE(flags.early_record_pending);
  auto rec = s.record(f);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->phase, SwapPhase::Funding);
  EXPECT_EQ(rec->setup_tx, s.artifacts(f).setup_tx);
  EXPECT_EQ(chain.broadcasts().size(), 1u);  // the Setup went out once
}

// The swap ended before the store healed: the Setup hand-off is then a no-op, which must not be
// reported as the record having been written.
TEST_F(SwapStep, NoHealedLineWithoutARecord) {
  const auto tmp = s.w[f]->data_dir / (runner::hex32(s.id()) + ".swap.tmp");
  ASSERT_TRUE(std::filesystem::create_directory(tmp));
  Lines lines;
  StepFlags flags;
  ASSERT_TRUE(runner::swap_step(s.ctx(f, chain, lines), s.app(f), s.artifacts(f), flags));
  ASSERT_TRUE(flags.early_record_pending);
  chain.set_tip(s.deadline);  // Block X: the swap ends while the store still refuses
  auto r = runner::swap_step(s.ctx(f, chain, lines), s.app(f), s.artifacts(f), flags);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kind, StepOutcome::Kind::Refunding);
  std::filesystem::remove(tmp);
  lines.all.clear();
  r = runner::swap_step(s.ctx(f, chain, lines), s.app(f), s.artifacts(f), flags);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(lines.all.size(), 1u);
  EXPECT_TRUE(lines.all[0].starts_with("ALARM: early Funding record STILL not persisted ("));
  EXPECT_TRUE(flags.early_record_pending);
}

// A Setup broadcast that got no answer may have reached the node: the swap is recorded as after
// a broadcast and the error goes to the caller with the escrow marked exposed (the escrow guard).
TEST_F(SwapStep, ASetupBroadcastWithoutAnAnswerCountsAsOnTheWire) {
  Lines lines;
  StepFlags flags;
  chain.lose_next_broadcast_reply();
  auto lost = runner::swap_step(s.ctx(f, chain, lines), s.app(f), s.artifacts(f), flags);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), Error::rpc("sendrawtransaction: transport: Empty reply from server"));
  EXPECT_EQ(chain.broadcasts(), std::vector<std::vector<uint8_t>>{s.artifacts(f).setup_tx});
  EXPECT_TRUE(flags.setup_on_wire);
  EXPECT_FALSE(flags.early_record_pending);
  ASSERT_EQ(lines.all.size(), 1u);
  EXPECT_EQ(lines.all[0],
            "ALARM: no answer from the node to our Setup broadcast (chain rpc: sendrawtransaction: "
            "transport: Empty reply from server); it may be on the wire — recording the swap and "
            "guarding its escrow");
  const auto rec = s.record(f);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->phase, SwapPhase::Funding);
  EXPECT_EQ(rec->setup_tx, s.artifacts(f).setup_tx);
  EXPECT_EQ(rec->our_escrow, s.app(f).context().our_escrow);
  EXPECT_TRUE(s.app(f).setup_sent());
}

// A refusal the node gave leaves nothing on the wire and nothing recorded.
TEST_F(SwapStep, ASetupBroadcastTheNodeRefusedIsNotOnTheWire) {
  Lines lines;
  StepFlags flags;
  chain.fail_next_broadcasts(
      {Error(ErrorKind::Abort, "broadcast: inputs missing or already spent")});
  auto refused = runner::swap_step(s.ctx(f, chain, lines), s.app(f), s.artifacts(f), flags);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "broadcast: inputs missing or already spent");
  EXPECT_FALSE(flags.setup_on_wire);
  EXPECT_FALSE(s.record(f));
  EXPECT_TRUE(lines.all.empty());
}

TEST_F(SwapStep, DryRunSetupBroadcastsAndWritesNothing) {
  Lines lines;
  StepFlags flags;
  StepOptions dry;
  dry.dry_run = true;
  for (int i = 0; i < 2; ++i) {
    auto r = runner::swap_step(s.ctx(f, chain, lines, dry), s.app(f), s.artifacts(f), flags);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->tick, AppTick::Kind::BroadcastSetup);
  }
  EXPECT_EQ(lines.all, std::vector<std::string>(2, "dry-run: would broadcast our Setup"));
  EXPECT_EQ(chain.calls(FakeChain::kBroadcast), 0u);
  EXPECT_FALSE(flags.setup_on_wire);
  EXPECT_FALSE(s.app(f).setup_sent());
  EXPECT_FALSE(s.record(f));
}

// Two wallets settle through the step: SH broadcasts its completion at once; SL learns t from
// it, holds its claim for the sampled delay, and broadcasts at the hold's height.
TEST_F(SwapStep, HeldClaimIsAnnouncedOnceAndBroadcastAtItsHeight) {
  const int sh = s.sh, sl = 1 - s.sh;
  // A band that always holds (12 to 72 blocks).
  s.engine(sl).claim_posture_override = manifest::ClaimDelayPosture::Aggressive;
  Lines lines[2];
  ASSERT_NO_FATAL_FAILURE(s.fund_both(&lines[0]));

  // Cross into settlement (both at once), then step each side alone.
  auto ticks = s.poll_both(s.chain);
  ASSERT_TRUE(ticks[sh]) << ticks[sh].error();
  ASSERT_TRUE(ticks[sl]) << ticks[sl].error();
  StepFlags flags[2];
  lines[sl].all.clear();
  auto waiting =
      runner::swap_step(s.ctx(sl, s.chain, lines[sl]), s.app(sl), s.artifacts(sl), flags[sl]);
  ASSERT_TRUE(waiting) << waiting.error();
  EXPECT_EQ(waiting->kind, StepOutcome::Kind::Tick);
  EXPECT_EQ(waiting->tick, AppTick::Kind::AwaitingReveal);
  auto sh_out =
      runner::swap_step(s.ctx(sh, s.chain, lines[sh]), s.app(sh), s.artifacts(sh), flags[sh]);
  ASSERT_TRUE(sh_out) << sh_out.error();
  ASSERT_EQ(sh_out->kind, StepOutcome::Kind::CompletionBroadcast);
  EXPECT_EQ(lines[sh].all.back(), "completion broadcast: " + tx::txid_hex(sh_out->txid));
  EXPECT_EQ(s.chain.spend_txid(s.artifacts(sh).sh_completion.tx.inputs[0].prevout),
            sh_out->txid);

  // The reveal is in the mempool: SL completes its claim and holds it.
  lines[sl].all.clear();
  auto held =
      runner::swap_step(s.ctx(sl, s.chain, lines[sl]), s.app(sl), s.artifacts(sl), flags[sl]);
  ASSERT_TRUE(held) << held.error();
  ASSERT_EQ(held->kind, StepOutcome::Kind::Holding);
  const AppTick* done = s.app(sl).finished_tick();
  ASSERT_TRUE(done && done->claim_hold);
  const auto hold = *done->claim_hold;
  EXPECT_EQ(held->broadcast_at_height, hold.broadcast_at_height);
  EXPECT_EQ(hold.reveal_height, s.chain.tip_height());
  EXPECT_GE(hold.delay_blocks, 12u);
  EXPECT_EQ(s.record(sl)->phase, SwapPhase::Completed);
  ASSERT_EQ(lines[sl].all.size(), 1u);
  EXPECT_EQ(lines[sl].all[0],
            "claim-delay posture hold: reveal at height " + std::to_string(hold.reveal_height) +
                ", sampled delay " + std::to_string(hold.delay_blocks) +
                " blocks, broadcasting at height " + std::to_string(hold.broadcast_at_height) +
                " (the runtime ceiling clamp already bounded this delay)");
  EXPECT_TRUE(flags[sl].hold_announced);

  // Still holding one block short: the same answer, no new line.
  s.chain.advance(hold.broadcast_at_height - 1 - s.chain.tip_height());
  for (int i = 0; i < 2; ++i) {
    auto again =
        runner::swap_step(s.ctx(sl, s.chain, lines[sl]), s.app(sl), s.artifacts(sl), flags[sl]);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *held);
  }
  EXPECT_EQ(lines[sl].all.size(), 1u);

  // Dry-run says what it would do and sends nothing.
  StepOptions dry;
  dry.dry_run = true;
  lines[sl].all.clear();
  auto would =
      runner::swap_step(s.ctx(sl, s.chain, lines[sl], dry), s.app(sl), s.artifacts(sl), flags[sl]);
  ASSERT_TRUE(would) << would.error();
  EXPECT_EQ(would->kind, StepOutcome::Kind::CompletionBroadcast);
  ASSERT_EQ(lines[sl].all.size(), 2u);
  EXPECT_EQ(lines[sl].all[0], "dry-run: would hold the claim until height " +
                                  std::to_string(hold.broadcast_at_height));
  EXPECT_EQ(lines[sl].all[1], "dry-run: would broadcast our completion " + tx::txid_hex(would->txid));
  const tx::OutPoint swept = s.artifacts(sl).sl_completion.tx.inputs[0].prevout;
  EXPECT_EQ(s.chain.spend_status(swept), chain::SpendStatus::unspent());

  // At the hold's height the claim goes out.
  s.chain.advance(1);
  lines[sl].all.clear();
  auto sent =
      runner::swap_step(s.ctx(sl, s.chain, lines[sl]), s.app(sl), s.artifacts(sl), flags[sl]);
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(sent->kind, StepOutcome::Kind::CompletionBroadcast);
  EXPECT_EQ(sent->txid, would->txid);
  EXPECT_EQ(lines[sl].all, std::vector<std::string>{"completion broadcast: " +
                                                    tx::txid_hex(sent->txid)});
  EXPECT_EQ(s.chain.spend_txid(swept), sent->txid);
}

// The held claim against a chain the test scripts: a foreign spend racing in the mempool ends
// the hold early; one confirmed loses the race.
TEST_F(SwapStep, ForeignSpendsOfTheSweptEscrowDuringTheHold) {
  const int sh = s.sh, sl = 1 - s.sh;
  s.engine(sl).claim_posture_override = manifest::ClaimDelayPosture::Aggressive;
  ASSERT_NO_FATAL_FAILURE(s.fund_both());
  auto ticks = s.poll_both(s.chain);
  ASSERT_TRUE(ticks[sh] && ticks[sl]);
  auto sh_tx = tx::finalize_key_spend(s.artifacts(sh).sh_completion.tx, ticks[sh]->our_final_sig);
  ASSERT_TRUE(sh_tx);
  ASSERT_TRUE(s.chain.broadcast(*sh_tx));
  StepFlags flags;
  Lines lines;
  auto held = runner::swap_step(s.ctx(sl, s.chain, lines), s.app(sl), s.artifacts(sl), flags);
  ASSERT_TRUE(held) << held.error();
  ASSERT_EQ(held->kind, StepOutcome::Kind::Holding);
  const uint32_t target = held->broadcast_at_height;

  // From here on the application answers its stored tick; only the step reads the chain.
  const tx::OutPoint swept = s.artifacts(sl).sl_completion.tx.inputs[0].prevout;
  tx::Txid foreign;
  foreign.fill(0x66);
  {
    FakeChain view;
    view.set_tip(target - 3);
    view.set_spend(swept, chain::SpendStatus::in_mempool(), foreign);
    lines.all.clear();
    auto r = runner::swap_step(s.ctx(sl, view, lines), s.app(sl), s.artifacts(sl), flags);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->kind, StepOutcome::Kind::CompletionBroadcast);
    ASSERT_EQ(lines.all.size(), 2u);
    EXPECT_EQ(lines.all[0], "a foreign spend is racing the swept escrow before the posture "
                            "hold's target height " +
                                std::to_string(target) + "; abandoning the hold to fight by fee");
    EXPECT_EQ(lines.all[1], "completion broadcast: " + tx::txid_hex(r->txid));
    EXPECT_EQ(view.broadcasts().size(), 1u);
  }
  {
    FakeChain view;
    view.set_tip(target - 3);
    view.set_spend(swept, chain::SpendStatus::confirmed(target - 3), foreign);
    view.fail_next_broadcasts({Error::rpc("should not be asked")});
    lines.all.clear();
    auto r = runner::swap_step(s.ctx(sl, view, lines), s.app(sl), s.artifacts(sl), flags);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              Error::abort("claim race lost: a foreign spend confirmed the escrow we sweep"));
    EXPECT_EQ(lines.all, std::vector<std::string>{
                             "ALARM: a foreign spend CONFIRMED the escrow we sweep while holding "
                             "the SL claim — the claim race is LOST (never a success)"});
    EXPECT_EQ(view.calls(FakeChain::kBroadcast), 0u);
  }
  {
    // A node that refuses the claim: an ALARM line, not an error; the babysit re-drives it.
    FakeChain view;
    view.set_tip(target);
    view.fail_next_broadcasts({Error::rpc("transport: connection refused")});
    lines.all.clear();
    auto r = runner::swap_step(s.ctx(sl, view, lines), s.app(sl), s.artifacts(sl), flags);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->kind, StepOutcome::Kind::CompletionBroadcast);
    EXPECT_EQ(lines.all,
              std::vector<std::string>{
                  "ALARM: completion broadcast failed (" +
                  Error::rpc("transport: connection refused").display() +
                  "); the completion babysit will re-drive it — do not stop before it confirms"});
  }
}

TEST_F(SwapStep, TerminalRefundAndAbortAreHandedToTheCaller) {
  chain.set_tip(s.deadline);
  StepFlags flags;
  Lines lines;
  auto r = runner::swap_step(s.ctx(0, chain, lines), s.app(0), s.artifacts(0), flags);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kind, StepOutcome::Kind::Aborted);
  EXPECT_EQ(r->reason, orchestrator::kDeadlinePassed);
  // The other side had its Setup out: it must watch its refund.
  ASSERT_TRUE(s.app(1).setup_broadcast(s.engine(1).store(), s.artifacts(1).setup_tx));
  r = runner::swap_step(s.ctx(1, chain, lines), s.app(1), s.artifacts(1), flags);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kind, StepOutcome::Kind::Refunding);
  EXPECT_EQ(r->reason, orchestrator::kDeadlinePassed);
  EXPECT_EQ(s.record(1)->phase, SwapPhase::AbortRefund);
  EXPECT_TRUE(lines.all.empty());
}

using BackstopStep = SwapStep;

TEST_F(BackstopStep, LinesNameTheDecisionAndWhereTheFeeRateCameFrom) {
  chain.set_tip(300);
  Lines lines;
  StepOptions opt;
  ASSERT_TRUE(runner::backstop_step(s.ctx(0, chain, lines, opt), s.app(0)));
  chain.set_fee_rate(7);
  ASSERT_TRUE(runner::backstop_step(s.ctx(0, chain, lines, opt), s.app(0)));
  opt.feerate_override = 11;
  ASSERT_TRUE(runner::backstop_step(s.ctx(0, chain, lines, opt), s.app(0)));
  opt.dry_run = true;
  const size_t calls = chain.total_calls();
  ASSERT_TRUE(runner::backstop_step(s.ctx(0, chain, lines, opt), s.app(0)));
  EXPECT_EQ(chain.total_calls(), calls);
  EXPECT_EQ(lines.all, (std::vector<std::string>{
                           "backstop: Idle [feerate 2 sat/vB, fallback]",
                           "backstop: Idle [feerate 7 sat/vB, estimate]",
                           "backstop: Idle [feerate 11 sat/vB, override]",
                           "dry-run: backstop pass skipped (a tick can fire the dead-device refund)",
                       }));
}

}  // namespace
}  // namespace quorvane::app_test
