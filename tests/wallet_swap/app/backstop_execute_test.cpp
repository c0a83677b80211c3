// backstop_execute: its decisions, the consent gate for a completion, and its pushes made by the
// one push every command makes (a refund on the wallet's own decision, a completion only with the
// user's consent), a parent already in a block left alone, and a push whose ledger write fails
// after the node took the package.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "wallet/recovery/refund_bump.h"
#include "wallet/swap/backstop_driver.h"
#include "wallet/swap/watchtower_driver.h"

namespace quorvane::app_test {
namespace {

using app::BackstopRun;
using app::BumpParent;
using backstop_driver::BackstopTick;
using backstop_driver::BumpOutcome;
using backstop_driver::BumpTarget;
using Kind = BackstopTick::Kind;

constexpr uint64_t kReserve = 300'000;

const uint64_t kChild = wallet::refund_bump::child_vbytes(1);

// Our Setup out, the record in Funding, nothing confirmed: under fee pressure the decision is
// AbortBeforeLock without a coin to push from, NeedsConsent for a completion with one. Only the
// user's consent with the user's own parent pushes it; garbage is refused before any coin moves.
TEST(BackstopExecute, ACompletionIsPushedOnlyWithConsentAndTheCallersParent) {
  TwoApps s;
  ASSERT_NO_FATAL_FAILURE(s.build(kReserve));
  ASSERT_NO_FATAL_FAILURE(s.begin_both());
  SwapApp& a = s.app(0);
  ASSERT_TRUE(a.setup_broadcast(s.engine(0).store(), s.artifacts(0).setup_tx));
  FakeChain chain;
  chain.set_tip(300);
  const BumpParent garbage{{0x01, 0x02, 0x03}, 3'320, 143};
  Lines lines;
  struct Case {
    const char* name;
    std::optional<BumpParent> parent;
    bool consent;
    std::optional<BackstopTick> decided;  // none: the push went on (and met the garbage parent)
  };
  const Case cases[] = {
      {"congested, no parent: nothing to push before the lock", std::nullopt, true,
       BackstopTick::of(Kind::AbortBeforeLock)},
      {"a parent without consent", garbage, false,
       BackstopTick::needs_consent(BumpTarget::Completion)},
      {"consent and a parent that does not decode", garbage, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run =
        a.backstop_execute(s.engine(0), chain, 1, !c.parent, c.parent, c.consent, lines.sink());
    if (c.decided) {
      ASSERT_TRUE(run) << run.error();
      EXPECT_EQ(run->kind, BackstopRun::Kind::Decided);
      EXPECT_EQ(run->tick, *c.decided);
    } else {
      ASSERT_FALSE(run);
      EXPECT_EQ(run.error(), Error::validation("backstop_execute: parent tx bytes do not decode"));
    }
  }
  EXPECT_TRUE(chain.packages().empty());
  EXPECT_TRUE(lines.all.empty());
  EXPECT_EQ(s.engine(0).ledger().find(TwoApps::reserve_outpoint(0))->state,
            ledger::CoinState::Unspent);

  // With consent, our completion is pushed as every transaction is: from the reserve, linked to
  // it (acknowledged), at no less than what it pays plus the incremental rate.
  const auto& completion = s.artifacts(0).sh_completion.tx;
  uint64_t paid_out = 0;
  for (const auto& o : completion.outputs) paid_out += o.value;
  const uint64_t fee = a.context().escrow_value - paid_out;
  const BumpParent ours{completion.encode(), fee, completion.vsize()};
  auto run = a.backstop_execute(s.engine(0), chain, 30, false, ours, true, lines.sink());
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->kind, BackstopRun::Kind::Bumped);
  EXPECT_EQ(run->tick, BackstopTick::needs_consent(BumpTarget::Completion));
  ASSERT_EQ(run->outcome.kind, BumpOutcome::Kind::Submitted) << ::testing::PrintToString(lines.all);
  EXPECT_TRUE(run->outcome.deposit_linked);
  EXPECT_EQ(run->outcome.reserve_outpoint, TwoApps::reserve_outpoint(0));
  ASSERT_EQ(chain.packages().size(), 1u);
  EXPECT_EQ(chain.packages()[0].first, ours.tx);
  ASSERT_EQ(lines.all.size(), 1u);
  EXPECT_TRUE(lines.all[0].starts_with(runner::hex32(s.id()) +
                                       ": completion CPFP executed: Submitted { child_txid: "))
      << lines.all[0];
  const uint64_t rate = std::max<uint64_t>(30, fee / completion.vsize() + 1);
  const uint64_t child = rate * (completion.vsize() + kChild) - fee;
  EXPECT_NE(lines.all[0].find("; child fee " + std::to_string(child) +
                              " sats from 1 coin(s), package " + std::to_string(rate) + " sat/vB"),
            std::string::npos)
      << lines.all[0];
  EXPECT_EQ(s.engine(0).ledger().find(TwoApps::reserve_outpoint(0))->state,
            ledger::CoinState::Spent);
}

// A node that takes packages and then, when told to, has the ledger refuse the push's record (the
// change outpoint already tracked): the node holds the child all the same.
class AcceptThenClash final : public FakeChain {
 public:
  ledger::Ledger* clash = nullptr;
  Result<std::pair<tx::Txid, tx::Txid>> submit_package(
      std::span<const uint8_t> parent, std::span<const uint8_t> child) const override {
    auto ids = FakeChain::submit_package(parent, child);
    if (ids && clash) (void)clash->record_swapped_output({ids->second, 0}, 1'000, 5'000, 1, false);
    return ids;
  }
};

// Our escrow confirmed and matured; the node refuses our refund by policy, so it is pending.
struct PendingRefund {
  TwoApps s;
  AcceptThenClash chain;
  uint32_t funded_at = 0;

  void build(uint64_t reserve) {
    ASSERT_NO_FATAL_FAILURE(s.build(reserve));
    ASSERT_NO_FATAL_FAILURE(s.begin_both());
    const auto& ctx = s.app(0).context();
    ASSERT_TRUE(s.app(0).setup_broadcast(s.engine(0).store(), s.artifacts(0).setup_tx));
    funded_at = 1000;
    chain.confirm(ctx.our_escrow, funded_at, ctx.escrow_value);
    chain.set_tip(funded_at + 400);  // past any refund delay
  }
  void refuse_refund(size_t times) {
    chain.fail_next_broadcasts(std::vector<Error>(
        times, Error::deadline("broadcast: fee below the current relay threshold")));
  }
};

// The pending refund is pushed from a reserve on the wallet's own decision, by the push every
// command makes: asked for 1 sat/vB, it starts at what the refund pays plus the incremental rate,
// never a child fee of 0.
TEST(BackstopExecute, APendingRefundIsPushedFromAReserveNeverAtAFeeOfZero) {
  PendingRefund p;
  ASSERT_NO_FATAL_FAILURE(p.build(kReserve));
  auto& s = p.s;
  const auto meta = s.app(0).refund_parent().value();
  ASSERT_LE(1 * (meta.vsize + kChild), meta.fee);  // 1 sat/vB alone would ask no child at all
  p.refuse_refund(2);                              // once for each of its two decisions
  Lines lines;
  auto run =
      s.app(0).backstop_execute(s.engine(0), p.chain, 1, false, std::nullopt, false, lines.sink());
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->kind, BackstopRun::Kind::Bumped);
  EXPECT_EQ(run->tick, BackstopTick::bump(BumpTarget::Refund));
  ASSERT_EQ(run->outcome.kind, BumpOutcome::Kind::Submitted) << ::testing::PrintToString(lines.all);
  EXPECT_FALSE(run->outcome.deposit_linked);
  ASSERT_EQ(p.chain.packages().size(), 1u);
  EXPECT_EQ(p.chain.packages()[0].first, s.app(0).context().pre_armed_refund.signed_tx());
  const uint64_t rate = meta.fee / meta.vsize + 1;
  const uint64_t child = rate * (meta.vsize + kChild) - meta.fee;
  EXPECT_EQ(run->outcome.change_amount_sats, kReserve + s.engine(0).params().anchor_sats - child);
  ASSERT_EQ(lines.all.size(), 1u);
  EXPECT_NE(lines.all[0].find("child fee " + std::to_string(child) +
                              " sats from 1 coin(s), package " + std::to_string(rate) + " sat/vB"),
            std::string::npos)
      << lines.all[0];
}

// The live loop's backstop step pushes the refund the same way, and says the refusal first.
TEST(BackstopExecute, TheBackstopStepPushesAPendingRefundFromAReserve) {
  PendingRefund p;
  ASSERT_NO_FATAL_FAILURE(p.build(kReserve));
  auto& s = p.s;
  const auto meta = s.app(0).refund_parent().value();
  // At 30 sat/vB the backstop step pays a child from the reserve, by the push every process
  // makes (the same rate at the same tip).
  p.refuse_refund(2);
  Lines lines;
  runner::StepOptions opt;
  opt.feerate_override = 30;
  ASSERT_TRUE(runner::backstop_step(s.ctx(0, p.chain, lines, opt), s.app(0)));
  ASSERT_EQ(p.chain.packages().size(), 1u);
  EXPECT_EQ(p.chain.packages()[0].first, s.app(0).context().pre_armed_refund.signed_tx());
  const auto* reserve = s.engine(0).ledger().find(TwoApps::reserve_outpoint(0));
  EXPECT_EQ(reserve->state, ledger::CoinState::Spent);
  const ledger::CoinRecord* change = nullptr;
  for (const auto& c : s.engine(0).ledger().coins())
    if (c.parent == TwoApps::reserve_outpoint(0)) change = &c;
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->state, ledger::CoinState::PendingConfirm);
  EXPECT_EQ(change->coin_class, ledger::CoinClass::Reserve);
  const uint64_t budget = 30 * (meta.vsize + kChild) - meta.fee;
  EXPECT_EQ(change->value_sats, kReserve + s.engine(0).params().anchor_sats - budget);
  // The refusal for the fee is said first, then the push, then the backstop's decision.
  ASSERT_EQ(lines.all.size(), 3u);
  EXPECT_TRUE(lines.all[0].starts_with(runner::hex32(s.id()) +
                                       ": ALARM — the node refused our pre-armed refund "))
      << lines.all[0];
  EXPECT_TRUE(
      lines.all[0].ends_with("; the backstop pushes it with a CPFP child paid from the reserve "
                             "(then other free coins), its rate rising each block until it is "
                             "mined"))
      << lines.all[0];
  EXPECT_TRUE(lines.all[1].starts_with(runner::hex32(s.id()) +
                                       ": silent refund CPFP executed: Submitted { child_txid: "))
      << lines.all[1];
  EXPECT_NE(lines.all[1].find("[feerate 30 sat/vB, override; child fee " + std::to_string(budget) +
                              " sats from 1 coin(s), package 30 sat/vB at block "),
            std::string::npos)
      << lines.all[1];
  EXPECT_TRUE(lines.all[1].ends_with("; spends " + TwoApps::reserve_outpoint(0).to_string() +
                                     " (Reserve, " + std::to_string(kReserve) + " sats)"))
      << lines.all[1];
  EXPECT_EQ(lines.all[2], "backstop: Bump { target: Refund } [feerate 30 sat/vB, override]");
}

TEST(BackstopExecute, WithoutACoinToPushFromThePendingRefundKeepsWaiting) {
  PendingRefund p;
  ASSERT_NO_FATAL_FAILURE(p.build(0));
  ASSERT_TRUE(p.s.engine(0).ledger().bump_candidates(true).empty());
  p.refuse_refund(2);
  Lines lines;
  auto run = p.s.app(0).backstop_execute(p.s.engine(0), p.chain, 30, false, std::nullopt, false,
                                         lines.sink());
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->kind, BackstopRun::Kind::Decided);
  EXPECT_EQ(run->tick, BackstopTick::of(Kind::KeepWaiting));
  EXPECT_TRUE(p.chain.packages().empty());
}

// A consented completion already in a block (its input spent there by itself) is not pushed:
// nothing leased, nothing sent.
TEST(BackstopExecute, AParentAlreadyInABlockIsNotPushed) {
  TwoApps s;
  ASSERT_NO_FATAL_FAILURE(s.build(kReserve));
  ASSERT_NO_FATAL_FAILURE(s.begin_both());
  ASSERT_TRUE(s.app(0).setup_broadcast(s.engine(0).store(), s.artifacts(0).setup_tx));
  FakeChain chain;
  chain.set_tip(300);
  const auto& completion = s.artifacts(0).sh_completion.tx;
  chain.set_spend(completion.inputs[0].prevout, chain::SpendStatus::confirmed(290),
                  completion.txid());
  Lines lines;
  auto run = s.app(0).backstop_execute(s.engine(0), chain, 30, false,
                                       BumpParent{completion.encode(), 3'320, completion.vsize()},
                                       true, lines.sink());
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->kind, BackstopRun::Kind::Bumped);
  EXPECT_EQ(run->outcome, BumpOutcome::no_bump());
  EXPECT_TRUE(chain.packages().empty());
  EXPECT_TRUE(lines.all.empty());
  EXPECT_EQ(s.engine(0).ledger().find(TwoApps::reserve_outpoint(0))->state,
            ledger::CoinState::Unspent);
}

// The node took the package but the ledger cannot record it: the error is returned and the coins
// the child spent are Spent on disk, never left Leased for a later reconcile to hand out again.
TEST(BackstopExecute, APushTheNodeTookButTheLedgerCouldNotRecordNeverLeavesItsCoinLeased) {
  PendingRefund p;
  ASSERT_NO_FATAL_FAILURE(p.build(kReserve));
  auto& e = p.s.engine(0);
  p.chain.clash = &e.ledger();
  p.refuse_refund(2);
  Lines lines;
  auto out = p.s.app(0).backstop_execute(e, p.chain, 30, false, std::nullopt, false, lines.sink());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), Error::validation("ledger: change outpoint already tracked"));
  ASSERT_EQ(p.chain.packages().size(), 1u);
  // Spent on disk too, so no later lease reconcile can hand it out again.
  const auto seed = static_cast<uint8_t>(0x11);
  p.s.w[0]->engine.reset();
  auto reopened = testing::reopen_engine(*p.s.w[0], seed);
  ASSERT_TRUE(reopened) << reopened.error();
  const auto* reserve = (*reopened)->ledger().find(TwoApps::reserve_outpoint(0));
  ASSERT_NE(reserve, nullptr);
  EXPECT_EQ(reserve->state, ledger::CoinState::Spent);
  EXPECT_FALSE(reserve->lease_holder);
  EXPECT_FALSE((*reopened)->ledger().has_leasable_reserve(1));
}

}  // namespace
}  // namespace quorvane::app_test
