// A finished swap costs nothing at start: once the spend that finished it is buried deep enough,
// recovery keeps it in the record, and every later start-up (a new process, with nothing cached)
// settles the record without asking the chain anything.
#include <gtest/gtest.h>

#include "recovery_fixture.h"
#include "support/fake_chain.h"
#include "wallet/recovery/recovery_apply.h"
#include "wallet/recovery/recovery_driver.h"

namespace quorvane::wallet_recovery_test {
namespace {

using chain::SpendStatus;
using settlement::refund::PreArmedRefund;
using testing::FakeChain;
using wallet::recovery_driver::kSettledExitDepth;
using wallet::recovery_driver::RecoveryDriver;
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
std::vector<RecoveryTick> start_up(WalletDir& w, const FakeChain& chain) {
  Lines out;
  const StepContext ctx{*w.engine, chain, out.sink(), w.path(), {}};
  auto scan = RecoveryDriver::reenter_all(w.store(), chain);
  EXPECT_TRUE(scan.has_value()) << scan.error();
  EXPECT_TRUE(scan->failures.empty());
  std::vector<RecoveryTick> ticks;
  for (const auto& [id, tick] : scan->decisions) {
    EXPECT_TRUE(wallet::runner::apply_recovery_tick(ctx, id, tick).has_value());
    ticks.push_back(tick);
  }
  return ticks;
}

TEST(SettledExit, AFinishedSwapCostsNoChainRequestOnceItsExitIsBuried) {
  const std::vector<RecoveryTick> settled(2, RecoveryTick{RecoveryTick::Settled{}});
  WalletDir w;
  finished_swaps(w);

  // Not deep enough yet: settled, nothing kept, so the next start asks the chain again.
  {
    FakeChain chain;
    exits_on_chain(chain, kCompletedAt + kSettledExitDepth - 2);
    EXPECT_EQ(start_up(w, chain), settled);
    EXPECT_FALSE(w.get(sid(1))->settled_exit);
    EXPECT_FALSE(w.get(sid(2))->settled_exit);
    EXPECT_GT(chain.total_calls(), 0u);
  }
  // Buried: each record keeps the spend that finished it; the received outputs are home.
  {
    FakeChain chain;
    exits_on_chain(chain, kRefundedAt + kSettledExitDepth - 1);
    EXPECT_EQ(start_up(w, chain), settled);
    EXPECT_EQ(w.get(sid(1))->settled_exit,
              (SettledExit{kSwept, outpoint(0xC1).txid, kCompletedAt}));
    EXPECT_EQ(w.get(sid(2))->settled_exit,
              (SettledExit{kOursRefunded, refund_tx().txid(), kRefundedAt}));
    EXPECT_EQ(w.get(sid(1))->phase, SwapPhase::Completed);
    EXPECT_EQ(w.get(sid(2))->phase, SwapPhase::Refunded);
    EXPECT_EQ(w.engine->ledger().coins().size(), 2u);
  }
  // Every later start, in a new process: no request at all (this chain knows nothing).
  for (int run = 0; run < 2; ++run) {
    w.reopen();
    FakeChain chain;
    EXPECT_EQ(start_up(w, chain), settled);
    EXPECT_EQ(chain.total_calls(), 0u);
    EXPECT_EQ(w.engine->ledger().coins().size(), 2u);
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
  EXPECT_EQ(w.get(sid(3))->settled_exit, (SettledExit{ours[0], refund_of(0).txid(), kExitAt}));
  EXPECT_EQ(w.get(sid(4))->settled_exit,
            (SettledExit{outpoint(0xD4), outpoint(0xC4).txid, kExitAt}));
  w.reopen();
  FakeChain empty;
  EXPECT_EQ(start_up(w, empty),
            std::vector<RecoveryTick>(2, RecoveryTick{RecoveryTick::Settled{}}));
  EXPECT_EQ(empty.total_calls(), 0u);
}

}  // namespace
}  // namespace quorvane::wallet_recovery_test
