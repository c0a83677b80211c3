// Recovery over two real wallets: the SL learns t from SH's completion on its escrow and claims
// after a restart; a Released SL whose refund confirmed is written Refunded.
#include <gtest/gtest.h>

#include <utility>

#include "recovery_fixture.h"
#include "support/swap_harness.h"
#include "swap_pair.h"
#include "wallet/recovery/recovery_driver.h"
#include "wallet/swap/runner.h"

namespace quorvane::wallet_recovery_test {
namespace {

using wallet::orchestrator::AbortAction;
using wallet::recovery_driver::RecoveryDriver;
using wallet::recovery_driver::RecoveryTick;

TEST(RecoverySwap, SlExtractsTAndClaimsAfterARestart) {
  SwapPair p;
  ASSERT_NO_FATAL_FAILURE(p.build());
  const int sl = p.sl();
  EXPECT_EQ(p.record(sl).phase, SwapPhase::Released);

  // Before any reveal: nothing to extract, the refund is not yet actionable.
  auto early = RecoveryDriver::reenter_one(p.engine(sl).store(), p.record(sl), p.chain);
  ASSERT_TRUE(early) << early.error();
  EXPECT_EQ(*early, (RecoveryTick{RecoveryTick::ExtractedClaim{AbortAction::Wait, false, {}}}));

  const auto sh_sig = p.complete_sh();
  p.chain.mine();
  // The SL wallet restarts: only the store, the possession record and the chain are left.
  p.state[sl].reset();
  p.w[sl]->engine.reset();
  auto reopened = testing::reopen_engine(*p.w[sl], static_cast<uint8_t>(0x11 * (sl + 1)));
  ASSERT_TRUE(reopened) << reopened.error();
  p.w[sl]->engine = std::move(*reopened);

  auto t = RecoveryDriver::reenter_one(p.engine(sl).store(), p.record(sl), p.chain);
  ASSERT_TRUE(t) << t.error();
  const auto* claim = t->get<RecoveryTick::ExtractedClaim>();
  ASSERT_NE(claim, nullptr) << t->debug();
  EXPECT_TRUE(claim->extracted);
  EXPECT_EQ(claim->action, AbortAction::Wait);
  EXPECT_EQ(p.record(sl).phase, SwapPhase::Completing);
  EXPECT_EQ(*p.record(sl).completion, Bytes(claim->claim_sig.begin(), claim->claim_sig.end()));

  // The claim rebuilt from the sidecar is valid on chain.
  auto bytes = wallet::runner::recovered_completion_bytes(p.engine(sl).store(), p.data_dir(sl),
                                                          p.id(), claim->claim_sig);
  ASSERT_TRUE(bytes && *bytes) << (bytes ? "no sidecar" : bytes.error().display());
  auto sent = p.chain.broadcast(**bytes);
  ASSERT_TRUE(sent) << sent.error();
  // Unconfirmed: re-broadcast; confirmed: Completed, then settled.
  EXPECT_EQ(RecoveryDriver::reenter_one(p.engine(sl).store(), p.record(sl), p.chain).value(),
            (RecoveryTick{RecoveryTick::Completion{claim->claim_sig, false}}));
  p.chain.mine();
  EXPECT_EQ(RecoveryDriver::reenter_one(p.engine(sl).store(), p.record(sl), p.chain).value(),
            (RecoveryTick{RecoveryTick::Completion{claim->claim_sig, true}}));
  EXPECT_EQ(p.record(sl).phase, SwapPhase::Completed);
  EXPECT_EQ(RecoveryDriver::reenter_one(p.engine(sl).store(), p.record(sl), p.chain).value(),
            RecoveryTick{RecoveryTick::Settled{}});

  // SH's own record settles on its confirmed completion.
  EXPECT_EQ(p.record(p.sh).phase, SwapPhase::Completed);
  EXPECT_EQ(*p.record(p.sh).completion, Bytes(sh_sig.begin(), sh_sig.end()));
  auto scan = RecoveryDriver::reenter_all(p.engine(p.sh).store(), p.chain);
  ASSERT_TRUE(scan) << scan.error();
  ASSERT_EQ(scan->decisions.size(), 1u);
  EXPECT_EQ(scan->decisions[0].second, RecoveryTick{RecoveryTick::Settled{}});
}

// The built swap's SL record and its refund's two maturities: the armed one counts from the tip
// read at negotiation, before the Setup confirmed; the node takes the refund only from the
// escrow's confirmation height + CSV (`due`), and so does recovery.
struct SlRefund {
  int sl = 0;
  SwapRecord rec;
  uint32_t armed = 0;
  uint32_t due = 0;
};

void sl_refund(SwapPair& p, SlRefund& out) {
  ASSERT_NO_FATAL_FAILURE(p.build());
  out.sl = p.sl();
  out.rec = p.record(out.sl);
  ASSERT_TRUE(out.rec.refund);
  out.armed = out.rec.refund->maturity();
  out.due = *p.chain.funding_height(*out.rec.our_escrow) + *out.rec.refund->relative_delay();
  ASSERT_GT(out.due, out.armed);
}

TEST(RecoverySwap, ReleasedSlWhoseRefundConfirmedIsWrittenRefunded) {
  SwapPair p;
  SlRefund r;
  ASSERT_NO_FATAL_FAILURE(sl_refund(p, r));
  const auto& [sl, rec, armed, due] = r;
  p.chain.advance(armed - p.chain.tip_height());
  EXPECT_EQ(RecoveryDriver::reenter_one(p.engine(sl).store(), rec, p.chain).value(),
            (RecoveryTick{RecoveryTick::ExtractedClaim{AbortAction::Wait, false, {}}}));
  // The stored maturity follows the chain from then on.
  EXPECT_EQ(p.record(sl).refund->maturity(), due);
  p.chain.advance(due - 1 - p.chain.tip_height());
  EXPECT_EQ(RecoveryDriver::reenter_one(p.engine(sl).store(), rec, p.chain).value(),
            (RecoveryTick{RecoveryTick::ExtractedClaim{AbortAction::Wait, false, {}}}));
  EXPECT_FALSE(p.chain.broadcast(rec.refund->signed_tx()));  // the node agrees: one block early
  p.chain.advance(1);
  EXPECT_EQ(RecoveryDriver::reenter_one(p.engine(sl).store(), rec, p.chain).value(),
            (RecoveryTick{RecoveryTick::ExtractedClaim{AbortAction::RefundNow, false, {}}}));
  // Due means accepted at the first attempt.
  auto sent = p.chain.broadcast(rec.refund->signed_tx());
  ASSERT_TRUE(sent) << sent.error();
  p.chain.mine();
  // The refund's own signature is on the escrow's witness: it is no reveal, nothing is claimed.
  EXPECT_EQ(RecoveryDriver::reenter_one(p.engine(sl).store(), rec, p.chain).value(),
            (RecoveryTick{RecoveryTick::ExtractedClaim{AbortAction::RefundConfirmed, false, {}}}));
  EXPECT_EQ(p.record(sl).phase, SwapPhase::Refunded);
  EXPECT_EQ(RecoveryDriver::reenter_one(p.engine(sl).store(), p.record(sl), p.chain).value(),
            RecoveryTick{RecoveryTick::Settled{}});
}

// A block landing between the pass's first look at the tip (still below the armed maturity, so no
// correction is read) and its refund decision must not let the refund be offered against the
// armed maturity: the node would refuse it, the escrow confirmed later than the armed tip.
TEST(RecoverySwap, ABlockLandingMidPassDoesNotOfferTheRefundEarly) {
  SwapPair p;
  SlRefund r;
  ASSERT_NO_FATAL_FAILURE(sl_refund(p, r));
  const auto& [sl, rec, armed, due] = r;
  p.chain.advance(armed - 1 - p.chain.tip_height());
  testing::ChainLog log;
  testing::WalletView moving(p.chain, log);
  moving.after_tip_read = [&, landed = false](chain::Height) mutable {
    if (!std::exchange(landed, true)) p.chain.advance(1);
  };
  EXPECT_EQ(RecoveryDriver::reenter_one(p.engine(sl).store(), rec, moving).value(),
            (RecoveryTick{RecoveryTick::ExtractedClaim{AbortAction::Wait, false, {}}}));
  ASSERT_EQ(p.chain.tip_height(), armed);
  EXPECT_FALSE(p.chain.broadcast(rec.refund->signed_tx()));  // early, as the node says
  // The next pass reads the armed maturity as reached and corrects it from the chain.
  EXPECT_EQ(RecoveryDriver::reenter_one(p.engine(sl).store(), rec, p.chain).value(),
            (RecoveryTick{RecoveryTick::ExtractedClaim{AbortAction::Wait, false, {}}}));
  EXPECT_EQ(p.record(sl).refund->maturity(), due);
}

}  // namespace
}  // namespace quorvane::wallet_recovery_test
