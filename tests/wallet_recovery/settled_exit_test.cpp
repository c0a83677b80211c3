// A finished swap costs one request at start, shared by all of them: once the spend that finished
// it is confirmed, recovery keeps it in the record with its block, and every later
// start-up (a new process, with nothing cached) settles the record after asking the chain for the
// hash of the block at the highest kept height. A reorganisation that takes such a block out of
// the chain opens every swap settled at or above it again.
#include <gtest/gtest.h>

#include "recovery_fixture.h"
#include "support/fake_chain.h"
#include "wallet/recovery/recovery_apply.h"
#include "wallet/recovery/recovery_driver.h"

namespace quorvane::wallet_recovery_test::settled_exit_test {
namespace {

using chain::SpendStatus;
using settlement::refund::PreArmedRefund;
using testing::FakeChain;
using wallet::recovery_driver::kSettledExitDepth;
using wallet::recovery_driver::RecoveryDriver;
using wallet::orchestrator::AbortAction;
using wallet::recovery_driver::RecoveryTick;
using wallet::runner::StepContext;
using wallet::store::SettledExit;

// Our swap destination: the wallet's own key, as every sidecar this wallet writes names it.
constexpr uint32_t kDestIndex = 31;
const Bytes kDest =
    wallet::runner::derived_spk(*testing::modeled_keys(7),
                                wallet::keys::KeyPurpose::SwapDestination, kDestIndex)
        .value();
const OutPoint kSwept = outpoint(0xE2);  // the escrow our completion sweeps (guarded_record's)
const OutPoint kOursCompleted = outpoint(0xA1), kOursRefunded = outpoint(0xA2);
constexpr uint32_t kCompletedAt = 810, kRefundedAt = 850;

tx::Transaction refund_tx() {
  return completion_template(kOursRefunded, kDest, 800'000);
}

// Swap 1 finished by our completion, swap 2 by our refund; each with the sidecar that names our
// destination.
void finished_swaps(WalletDir& w) {
  const auto refund = PreArmedRefund::from_signed_tx(Bytes(64, 1), 844).value();
  put_along(w.store(), guarded_record(1, SwapPhase::Completed, kOursCompleted, refund));
  SwapRecord refunded =
      guarded_record(2, SwapPhase::Refunded, kOursRefunded,
                     PreArmedRefund::from_signed_tx(refund_tx().encode(), 844).value());
  refunded.completion.reset();
  put_along(w.store(), refunded);
  for (uint8_t tag : {1, 2}) {
    wallet::runner::SwapArtifacts a;
    a.session_id = sid(tag);
    a.sh_completion.tx = completion_template(kSwept, kDest, 900'000);
    a.sl_completion.tx = a.sh_completion.tx;
    a.destination_spk = kDest;
    a.destination_key_index = kDestIndex;
    ASSERT_TRUE(wallet::runner::persist_artifacts(w.path(), a).has_value());
  }
}

// The chain where both exits confirmed and the tip stands at `tip`.
void exits_on_chain(FakeChain& chain, uint32_t tip) {
  chain.set_tip(tip);
  chain.confirm(kOursCompleted, 800);
  chain.set_spend(kSwept, SpendStatus::confirmed(kCompletedAt), outpoint(0xC1).txid,
                  std::array<uint8_t, 64>{[] {
                    std::array<uint8_t, 64> s;
                    s.fill(0xC0);  // guarded_record's completion signature
                    return s;
                  }()});
  chain.set_spend(kOursRefunded, SpendStatus::confirmed(kRefundedAt), refund_tx().txid());
}

// What a swap-running command does with the stored swaps at start: re-enter all, carry out each
// decision. Answers the decisions.
std::vector<RecoveryTick> start_up(
    WalletDir& w, const FakeChain& chain,
    std::vector<wallet::recovery_driver::ReopenedExit>* reopened = nullptr) {
  Lines out;
  const StepContext ctx{*w.engine, chain, out.sink(), w.path(), {}};
  auto scan = RecoveryDriver::reenter_all(w.store(), chain);
  EXPECT_TRUE(scan.has_value()) << scan.error();
  EXPECT_TRUE(scan->failures.empty());
  if (reopened) *reopened = scan->reopened;
  std::vector<RecoveryTick> ticks;
  for (const auto& [id, tick] : scan->decisions) {
    EXPECT_TRUE(wallet::runner::apply_recovery_tick(ctx, id, tick).has_value());
    ticks.push_back(tick);
  }
  return ticks;
}

TEST(SettledExit, AFinishedSwapCostsOneSharedChainRequestOnceItsExitIsKept) {
  const std::vector<RecoveryTick> settled(2, RecoveryTick{RecoveryTick::Settled{}});
  WalletDir w;
  finished_swaps(w);

  // Confirmed: each record keeps the spend that finished it with its block; the received
  // outputs are home.
  const uint32_t tip = kRefundedAt + kSettledExitDepth - 1;
  {
    FakeChain chain;
    exits_on_chain(chain, tip);
    EXPECT_EQ(start_up(w, chain), settled);
    EXPECT_EQ(w.get(sid(1))->settled_exit, (SettledExit{kSwept, outpoint(0xC1).txid, kCompletedAt,
                                                        chain.block_hash_at(kCompletedAt)}));
    EXPECT_EQ(w.get(sid(2))->settled_exit,
              (SettledExit{kOursRefunded, refund_tx().txid(), kRefundedAt,
                           chain.block_hash_at(kRefundedAt)}));
    EXPECT_EQ(w.get(sid(1))->phase, SwapPhase::Completed);
    EXPECT_EQ(w.get(sid(2))->phase, SwapPhase::Refunded);
    EXPECT_EQ(w.engine->ledger().coins().size(), 2u);
  }
  // Every later start, in a new process: one request, the hash of the block at the highest kept
  // height (this chain knows nothing else).
  for (int run = 0; run < 2; ++run) {
    w.reopen();
    FakeChain chain;
    chain.set_tip(tip);
    EXPECT_EQ(start_up(w, chain), settled);
    EXPECT_EQ(chain.calls(FakeChain::kBlockHash), 1u);
    EXPECT_EQ(chain.total_calls(), 1u);
    EXPECT_EQ(w.engine->ledger().coins().size(), 2u);
  }

  // A reorganisation below the refund's block but above the completion's: the refunded swap is
  // open again (its refund left the chain), the completed one stays settled. The walk asks one
  // hash per kept height down to the first block still there.
  {
    w.reopen();
    FakeChain chain;
    chain.set_tip(tip);
    chain.reorganise_from(kRefundedAt - 1);
    chain.confirm(kOursRefunded, 800);
    chain.set_spend(kOursRefunded, SpendStatus::unspent());
    std::vector<wallet::recovery_driver::ReopenedExit> reopened;
    const auto ticks = start_up(w, chain, &reopened);
    EXPECT_EQ(reopened,
              (std::vector<wallet::recovery_driver::ReopenedExit>{{sid(2), kRefundedAt, false}}));
    EXPECT_EQ(chain.calls(FakeChain::kBlockHash), 2u);
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_EQ(ticks[0], RecoveryTick{RecoveryTick::Settled{}});
    EXPECT_FALSE(ticks[1].is<RecoveryTick::Settled>()) << ticks[1].debug();
    EXPECT_TRUE(w.get(sid(1))->settled_exit);
    EXPECT_FALSE(w.get(sid(2))->settled_exit);
    // Its record no longer says Refunded: the refund goes back in along the abort path.
    EXPECT_EQ(w.get(sid(2))->phase, SwapPhase::AbortRefund);
  }
  // Deeper, below the completion's block too: the completed swap is open again and says
  // Completing. Its holder is long past its deadline and its escrow is still there: it only
  // refunds (its completion goes out no more, first or again).
  {
    w.reopen();
    FakeChain chain;
    chain.set_tip(tip);
    chain.reorganise_from(kCompletedAt - 1);
    chain.confirm(kOursCompleted, 800);
    std::vector<wallet::recovery_driver::ReopenedExit> reopened;
    const auto ticks = start_up(w, chain, &reopened);
    EXPECT_EQ(reopened,
              (std::vector<wallet::recovery_driver::ReopenedExit>{{sid(1), kCompletedAt, false}}));
    EXPECT_EQ(w.get(sid(1))->phase, SwapPhase::Completing);
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_EQ(ticks[0], RecoveryTick{RecoveryTick::Abort{AbortAction::RefundNow}})
        << ticks[0].debug();
  }
}

// Kept exits the chain cannot vouch for now are neither settled nor re-opened: a silent node, or
// one that does not know their block yet (its tip below it). One whose tip is below their block
// but which knows it outside its best chain (a shorter branch) re-opens them. An exit an earlier
// build kept without its block is opened again without asking anything.
TEST(SettledExit, ExitsTheNodeCannotVouchForAreNeitherSettledNorReopened) {
  WalletDir w;
  finished_swaps(w);
  {
    FakeChain chain;
    exits_on_chain(chain, kRefundedAt + kSettledExitDepth);
    start_up(w, chain);
    ASSERT_TRUE(w.get(sid(1))->settled_exit && w.get(sid(2))->settled_exit);
  }
  const auto scan_with = [&](FakeChain& chain) {
    w.reopen();
    std::vector<SwapRecord> records = w.store().list()->records;
    return RecoveryDriver::check_settled_exits(w.store(), records, chain);
  };
  {
    FakeChain silent;
    silent.set_tip(kRefundedAt + kSettledExitDepth);
    silent.set_unreachable(true);
    const auto check = scan_with(silent);
    EXPECT_TRUE(check.reopened.empty());
    ASSERT_EQ(check.unproven.size(), 2u);
    EXPECT_NE(check.unproven[0].second.display().find("node did not answer"), std::string::npos);
  }
  {
    FakeChain behind;
    behind.set_tip(kCompletedAt + 1);
    const auto check = scan_with(behind);
    EXPECT_TRUE(check.reopened.empty());
    // The refund's block is above the node's tip; the completion's is below it and still there.
    ASSERT_EQ(check.unproven.size(), 1u);
    EXPECT_EQ(check.unproven[0].first, sid(2));
    EXPECT_NE(check.unproven[0].second.display().find(
                  "the node does not know the block that settled this swap (height " +
                  std::to_string(kRefundedAt) + ") yet: its tip " +
                  std::to_string(kCompletedAt + 1) + " is behind it"),
              std::string::npos)
        << check.unproven[0].second.display();
    EXPECT_TRUE(w.get(sid(1))->settled_exit && w.get(sid(2))->settled_exit);
  }
  {
    // An earlier build's exit: no block to check, so the swap is re-checked in full.
    SwapRecord legacy = *w.get(sid(1));
    legacy.settled_exit->block_hash.reset();
    FakeChain chain;
    chain.set_tip(kRefundedAt + kSettledExitDepth);
    std::vector<SwapRecord> records{legacy};
    const auto check = RecoveryDriver::check_settled_exits(w.store(), records, chain);
    EXPECT_EQ(check.reopened,
              (std::vector<wallet::recovery_driver::ReopenedExit>{{sid(1), kCompletedAt, true}}));
    EXPECT_EQ(chain.total_calls(), 0u);
    EXPECT_FALSE(records[0].settled_exit);
    EXPECT_FALSE(w.get(sid(1))->settled_exit);
  }
  {
    // A shorter branch whose tip stands below both blocks, which the node still knows outside
    // its best chain: a reorganisation whatever the heights, both re-opened at once.
    WalletDir fresh;
    finished_swaps(fresh);
    FakeChain once;
    exits_on_chain(once, kRefundedAt + kSettledExitDepth);
    start_up(fresh, once);
    ASSERT_TRUE(fresh.get(sid(1))->settled_exit && fresh.get(sid(2))->settled_exit);
    FakeChain shorter;
    shorter.set_tip(kRefundedAt + kSettledExitDepth);
    shorter.reorganise_from(kCompletedAt - 1);
    shorter.set_tip(kCompletedAt - 2);
    fresh.reopen();
    std::vector<SwapRecord> records = fresh.store().list()->records;
    const auto check = RecoveryDriver::check_settled_exits(fresh.store(), records, shorter);
    EXPECT_TRUE(check.unproven.empty()) << check.unproven[0].second.display();
    EXPECT_EQ(check.reopened, (std::vector<wallet::recovery_driver::ReopenedExit>{
                                  {sid(2), kRefundedAt, false}, {sid(1), kCompletedAt, false}}));
    EXPECT_FALSE(fresh.get(sid(1))->settled_exit || fresh.get(sid(2))->settled_exit);
    EXPECT_EQ(fresh.get(sid(1))->phase, SwapPhase::Completing);
  }
}

// A record whose refund maturity the chain corrected (its escrow confirmed later than the tip the
// refund was armed at) still keeps its exit once finished: the store takes no other change to a
// finished record, so the correction must not ride along with the exit.
TEST(SettledExit, AFinishedSwapKeepsItsExitWhateverItsRefundMaturityHistory) {
  constexpr uint16_t kCsv = 144;
  constexpr uint32_t kArmed = 800, kEscrowAt = 700, kExitAt = 860;  // kEscrowAt + kCsv > kArmed
  const OutPoint ours[] = {outpoint(0xB3), outpoint(0xB4)};
  const auto refund_of = [&](int i) {
    tx::Transaction t = completion_template(ours[i], kDest, 800'000);
    t.inputs[0].sequence = kCsv;
    return t;
  };
  WalletDir w;
  // Swap 3 finished by our refund, swap 4 by our completion; both re-entered past the maturity.
  for (int i = 0; i < 2; ++i) {
    const uint8_t tag = static_cast<uint8_t>(3 + i);
    SwapRecord r =
        guarded_record(tag, i == 0 ? SwapPhase::Refunded : SwapPhase::Completed, ours[i],
                       PreArmedRefund::from_signed_tx(refund_of(i).encode(), kArmed).value());
    if (i == 0) r.completion.reset();
    r.their_escrow = outpoint(static_cast<uint8_t>(0xD3 + i));
    put_along(w.store(), r);
    wallet::runner::SwapArtifacts a;
    a.session_id = sid(tag);
    a.sh_completion.tx = completion_template(*r.their_escrow, kDest, 900'000);
    a.sl_completion.tx = a.sh_completion.tx;
    a.destination_spk = kDest;
    a.destination_key_index = kDestIndex;
    ASSERT_TRUE(wallet::runner::persist_artifacts(w.path(), a).has_value());
  }
  {
    FakeChain chain;
    chain.set_tip(kExitAt + kSettledExitDepth);
    chain.confirm(ours[0], kEscrowAt);
    chain.confirm(ours[1], kEscrowAt);
    chain.set_spend(ours[0], SpendStatus::confirmed(kExitAt), refund_of(0).txid());
    std::array<uint8_t, 64> sig;
    sig.fill(0xC0);  // guarded_record's completion signature
    chain.set_spend(outpoint(0xD4), SpendStatus::confirmed(kExitAt), outpoint(0xC4).txid, sig);
    EXPECT_EQ(start_up(w, chain),
              std::vector<RecoveryTick>(2, RecoveryTick{RecoveryTick::Settled{}}));
  }
  FakeChain same;
  same.set_tip(kExitAt + kSettledExitDepth);
  EXPECT_EQ(w.get(sid(3))->settled_exit,
            (SettledExit{ours[0], refund_of(0).txid(), kExitAt, same.block_hash_at(kExitAt)}));
  EXPECT_EQ(w.get(sid(4))->settled_exit, (SettledExit{outpoint(0xD4), outpoint(0xC4).txid, kExitAt,
                                                      same.block_hash_at(kExitAt)}));
  w.reopen();
  FakeChain later;
  later.set_tip(kExitAt + kSettledExitDepth);
  EXPECT_EQ(start_up(w, later),
            std::vector<RecoveryTick>(2, RecoveryTick{RecoveryTick::Settled{}}));
  EXPECT_EQ(later.total_calls(), 1u);
}

}  // namespace
}  // namespace quorvane::wallet_recovery_test::settled_exit_test
