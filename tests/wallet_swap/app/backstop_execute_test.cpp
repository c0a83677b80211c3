// backstop_execute: the child-fee budget gate, the consent gate for a completion, the refund bump
// paid from a reserve through the engine's forwarder, and a bump whose ledger write fails after
// the node took the package.
#include <gtest/gtest.h>

#include "app_fixture.h"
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

constexpr uint64_t kChild = backstop_driver::kCpfpChildVbytes;

// A caller parent whose fee and virtual size make the budget at 1 sat/vB exactly `budget`
// (1 x (vsize + child vsize) - fee).
BumpParent parent_for_budget(uint64_t budget, std::vector<uint8_t> bytes) {
  if (budget >= kChild) return BumpParent{std::move(bytes), 0, budget - kChild};
  return BumpParent{std::move(bytes), kChild - budget, 0};
}

// Our Setup out, the record in Funding, nothing confirmed: under fee pressure without a reserve
// the decision is AbortBeforeLock, with one NeedsConsent for a completion.
TEST(BackstopExecute, OnlyABudgetFromOneTo200000SatsGoesOn) {
  TwoApps s;
  ASSERT_NO_FATAL_FAILURE(s.build(kReserve));
  ASSERT_NO_FATAL_FAILURE(s.begin_both());
  SwapApp& a = s.app(0);
  ASSERT_TRUE(a.setup_broadcast(s.engine(0).store(), s.artifacts(0).setup_tx));
  FakeChain chain;
  chain.set_tip(300);
  const std::vector<uint8_t> garbage = {0x01, 0x02, 0x03};

  struct Case {
    uint64_t budget;
    bool consent;
    std::optional<BackstopTick> decided;  // none: the bump went on (and met the garbage parent)
  };
  const Case cases[] = {
      {0, true, BackstopTick::of(Kind::AbortBeforeLock)},
      {1, true, std::nullopt},
      {200'000, true, std::nullopt},
      {200'001, true, BackstopTick::of(Kind::AbortBeforeLock)},
      {200'000, false, BackstopTick::needs_consent(BumpTarget::Completion)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    auto run = a.backstop_execute(s.engine(0), chain, 1, false,
                                  parent_for_budget(c.budget, garbage), c.consent);
    if (c.decided) {
      ASSERT_TRUE(run) << run.error();
      EXPECT_EQ(run->kind, BackstopRun::Kind::Decided);
      EXPECT_EQ(run->tick, *c.decided);
    } else {
      ASSERT_FALSE(run);
      EXPECT_EQ(run.error(), Error::validation("backstop_execute: parent tx bytes do not decode"));
    }
  }
  // Without a caller parent there is nothing to bump before the lock.
  auto run = a.backstop_execute(s.engine(0), chain, 1, true, std::nullopt, true);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->tick, BackstopTick::of(Kind::AbortBeforeLock));
  EXPECT_TRUE(chain.packages().empty());
  // The reserve was never touched.
  EXPECT_EQ(s.engine(0).ledger().find(TwoApps::reserve_outpoint(0))->state,
            ledger::CoinState::Unspent);
}

// Our escrow confirmed and matured; the node refuses our refund by policy, so it is pending.
struct PendingRefund {
  TwoApps s;
  FakeChain chain;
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
  // A bump of our refund at `feerate`, its change on a freshly issued reserve key.
  backstop_driver::BumpRequest refund_request(uint64_t feerate) {
    auto& e = s.engine(0);
    const auto meta = s.app(0).refund_parent().value();
    backstop_driver::BumpRequest q;
    q.swap_session_id = s.id();
    q.parent_tx = meta.tx;
    q.parent_txid = *runner::txid_of(meta.tx);
    q.anchor_value = e.params().anchor_sats;
    q.parent_fee = meta.fee;
    q.parent_vsize = meta.vsize;
    q.feerate = feerate;
    q.change_key_index = e.issue_reserve_key().value().first;
    return q;
  }
  void refuse_refund(size_t times) {
    chain.fail_next_broadcasts(std::vector<Error>(
        times, Error::deadline("broadcast: fee below the current relay threshold")));
  }
};

TEST(BackstopExecute, APendingRefundIsBumpedFromAReserveAtAUsefulFeeRateOnly) {
  PendingRefund p;
  ASSERT_NO_FATAL_FAILURE(p.build(kReserve));
  auto& s = p.s;
  const auto meta = s.app(0).refund_parent().value();
  // At 1 sat/vB the refund already pays more than a child would add: the first decision stands.
  ASSERT_LE(1 * (meta.vsize + kChild), meta.fee);
  p.refuse_refund(1);
  auto run = s.app(0).backstop_execute(s.engine(0), p.chain, 1, false, std::nullopt, false);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->kind, BackstopRun::Kind::Decided);
  EXPECT_EQ(run->tick, BackstopTick::of(Kind::KeepWaiting));
  EXPECT_TRUE(p.chain.packages().empty());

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
  EXPECT_EQ(lines.all[2], "backstop: Bump { target: Refund } [feerate 30 sat/vB, override]");
}

TEST(BackstopExecute, WithoutAReserveThePendingRefundKeepsWaiting) {
  PendingRefund p;
  ASSERT_NO_FATAL_FAILURE(p.build(0));
  p.refuse_refund(2);
  auto run = p.s.app(0).backstop_execute(p.s.engine(0), p.chain, 30, false, std::nullopt, false);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->kind, BackstopRun::Kind::Decided);
  EXPECT_EQ(run->tick, BackstopTick::of(Kind::KeepWaiting));
  EXPECT_TRUE(p.chain.packages().empty());
}

TEST(EngineForwarder, ExecuteCpfpBumpRunsTheBumpWithTheEnginesLedgerAndKeys) {
  PendingRefund p;
  ASSERT_NO_FATAL_FAILURE(p.build(kReserve));
  auto& e = p.s.engine(0);
  const auto q = p.refund_request(30);
  // The parent already in a block: nothing leased, nothing sent.
  p.chain.set_spend(p.s.app(0).context().our_escrow, chain::SpendStatus::confirmed(1300),
                    q.parent_txid);
  auto none = e.execute_cpfp_bump(p.chain, q);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, BumpOutcome::no_bump());
  p.chain.set_spend(p.s.app(0).context().our_escrow, chain::SpendStatus::in_mempool(),
                    q.parent_txid);
  auto out = e.execute_cpfp_bump(p.chain, q);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->kind, BumpOutcome::Kind::Submitted);
  EXPECT_EQ(out->reserve_outpoint, TwoApps::reserve_outpoint(0));
  EXPECT_EQ(e.ledger().find(out->change_outpoint)->key_index, q.change_key_index);
}

// A chain whose package acceptance is followed by a ledger that refuses the bump's record (the
// change outpoint is already tracked): the node holds the child all the same.
class AcceptThenClash final : public FakeChain {
 public:
  explicit AcceptThenClash(ledger::Ledger& l) : ledger_(l) {}
  Result<std::pair<tx::Txid, tx::Txid>> submit_package(std::span<const uint8_t> parent,
                                               std::span<const uint8_t> child) const override {
    auto ids = FakeChain::submit_package(parent, child);
    if (ids) (void)ledger_.record_swapped_output({ids->second, 0}, 1'000, 5'000, 1, false);
    return ids;
  }

 private:
  ledger::Ledger& ledger_;
};

TEST(RunCpfpBump, AReserveSpentByAnAcceptedPackageNeverStaysLeased) {
  PendingRefund p;
  ASSERT_NO_FATAL_FAILURE(p.build(kReserve));
  auto& e = p.s.engine(0);
  AcceptThenClash chain(e.ledger());
  chain.set_tip(p.chain.tip_height());
  const auto q = p.refund_request(30);
  auto out = e.execute_cpfp_bump(chain, q);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), Error::validation("ledger: change outpoint already tracked"));
  ASSERT_EQ(chain.packages().size(), 1u);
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
