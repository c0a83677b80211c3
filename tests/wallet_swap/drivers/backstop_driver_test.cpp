// The backstop's decisions on the simulated chain and on a scripted one: the watchtower's answer
// first, then the record's class under fee pressure. The bumps it decides on are made by the one
// push every command makes (tests/wallet_recovery/push_schedule_test.cpp).
#include <gtest/gtest.h>

#include "drivers_fixture.h"
#include "support/fake_chain.h"
#include "wallet/storage/manifest.h"
#include "wallet/storage/store.h"
#include "wallet/swap/backstop_driver.h"

namespace quorvane::wallet_drivers_test {
namespace {

using testing::FakeChain;
using wallet::backstop_driver::BackstopDriver;
using wallet::backstop_driver::BackstopTick;
using wallet::backstop_driver::BumpTarget;
using wallet::store::Role;
using wallet::store::SwapPhase;
using wallet::store::SwapRecord;
using wallet::watchtower_driver::WatchtowerDriver;
using Kind = BackstopTick::Kind;

// One fixed session id shared by every record built below; these tests compare the backstop's
// decisions, never the id itself.
const std::array<uint8_t, 32> kSwapId = [] {
  std::array<uint8_t, 32> s;
  s.fill(0x5E);
  return s;
}();

// Builds a bare record with baseline params; escrows and refund stay unset, so each test adds only
// the outpoints and refund its case needs.
SwapRecord record(SwapPhase phase, Role role) {
  SwapRecord r;
  r.swap_session_id = kSwapId;
  r.role = role;
  r.phase = phase;
  r.params = wallet::manifest::baseline_params();
  return r;
}

// The third tick argument is fee pressure and the fourth is the reserve, as the classification
// table's no_reserve column shows; here a due refund under congestion becomes a bump only when
// both are true.
TEST(Backstop, CongestedRefundIsABumpCandidateOnlyWithAReserve) {
  SimChain c(999);
  const FundedEscrow f = fund_escrow(c, 144);
  const auto driver = WatchtowerDriver::arm(f.refund, f.escrow_op, receipt_for(f.refund)).value();
  SwapRecord rec = record(SwapPhase::AbortRefund, Role::SH);
  rec.our_escrow = f.escrow_op;
  rec.refund = f.refund;

  // One block short of the 144 the escrow was funded with, the refund is not yet due, so even
  // pressure plus reserve leaves the backstop Idle.
  c.advance(143);
  EXPECT_EQ(BackstopDriver::tick(driver, rec, c, true, true), BackstopTick::of(Kind::Idle));
  c.advance(1);
  // Congestion set 3,000 above kRefundFee, so the refund's own fee is too low for the chain to
  // admit it.
  c.set_congestion(kRefundFee + 3'000);
  // The refund alone is refused by policy: a bump candidate.
  auto t = BackstopDriver::tick(driver, rec, c, true, true);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, BackstopTick::bump(BumpTarget::Refund));
  EXPECT_EQ(t->debug(), "Bump { target: Refund }");
  // Same chain with no reserve: nothing can pay for a bump, so the answer drops to KeepWaiting
  // rather than a bump.
  EXPECT_EQ(BackstopDriver::tick(driver, rec, c, true, false), BackstopTick::of(Kind::KeepWaiting));
}

// A watchtower armed on a junk refund over an unconfirmed escrow has nothing to say, so each case
// is decided only by the record's phase, role and the spend states of the two escrows.
TEST(Backstop, RecordClassificationUnderFeePressure) {
  // The watchtower sees nothing to do (escrow unconfirmed), so the record decides.
  auto junk = PreArmedRefund::from_signed_tx(Bytes{1}, 5).value();
  const auto driver = WatchtowerDriver::arm(junk, op(0xE0), receipt_for(junk)).value();
  const OutPoint ours = op(0xE0), theirs = op(0xE1);
  const Txid foreign = op(0x0F).txid;
  struct Case {
    const char* name;
    SwapPhase phase;
    Role role;
    std::optional<SpendStatus> our_spend;
    std::optional<SpendStatus> their_spend;
    Kind no_reserve;  // with pressure, without a reserve
  };
  const Case cases[] = {
      {"funding", SwapPhase::Funding, Role::SH, {}, {}, Kind::AbortBeforeLock},
      {"released SL, ours spent by a stranger",
       SwapPhase::Released,
       Role::SL,
       SpendStatus::in_mempool(),
       {},
       Kind::KeepFighting},
      {"released SL, ours unspent", SwapPhase::Released, Role::SL, {}, {}, Kind::Idle},
      {"released SH", SwapPhase::Released, Role::SH, SpendStatus::in_mempool(), {}, Kind::Idle},
      {"completing, theirs confirmed",
       SwapPhase::Completing,
       Role::SL,
       {},
       SpendStatus::confirmed(5),
       Kind::Idle},
      {"completing SL", SwapPhase::Completing, Role::SL, {}, {}, Kind::KeepFighting},
      {"completing SH, theirs in mempool",
       SwapPhase::Completing,
       Role::SH,
       {},
       SpendStatus::in_mempool(),
       Kind::KeepFighting},
      {"completing SH, theirs unspent",
       SwapPhase::Completing,
       Role::SH,
       {},
       {},
       Kind::FallbackToRefund},
      {"completed, theirs confirmed",
       SwapPhase::Completed,
       Role::SH,
       {},
       SpendStatus::confirmed(5),
       Kind::Idle},
      {"completed, not yet confirmed",
       SwapPhase::Completed,
       Role::SH,
       {},
       SpendStatus::in_mempool(),
       Kind::KeepFighting},
      {"signing", SwapPhase::Signing, Role::SH, {}, {}, Kind::Idle},
      {"abort refund", SwapPhase::AbortRefund, Role::SH, {}, {}, Kind::Idle},
      {"refunded", SwapPhase::Refunded, Role::SH, {}, {}, Kind::Idle},
  };
  // A fresh FakeChain at tip 100 for each case keeps spends from leaking between cases; an empty
  // optional leaves that escrow unspent.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeChain ch;
    ch.set_tip(100);
    if (k.our_spend) ch.set_spend(ours, *k.our_spend, foreign);
    if (k.their_spend) ch.set_spend(theirs, *k.their_spend, foreign);
    SwapRecord r = record(k.phase, k.role);
    r.our_escrow = ours;
    r.their_escrow = theirs;
    r.refund = junk;
    // Only pressure without a reserve yields the table's decision; the next two checks show that
    // without pressure every case is Idle, with or without a reserve.
    EXPECT_EQ(BackstopDriver::tick(driver, r, ch, true, false), BackstopTick::of(k.no_reserve));
    EXPECT_EQ(BackstopDriver::tick(driver, r, ch, false, false), BackstopTick::of(Kind::Idle));
    EXPECT_EQ(BackstopDriver::tick(driver, r, ch, false, true), BackstopTick::of(Kind::Idle));
    // With pressure and a reserve, each case that is not Idle becomes a request for consent to
    // bump the completion instead of acting on its own.
    const auto with_reserve = BackstopDriver::tick(driver, r, ch, true, true).value();
    if (k.no_reserve == Kind::Idle) {
      EXPECT_EQ(with_reserve, BackstopTick::of(Kind::Idle));
    } else {
      EXPECT_EQ(with_reserve, BackstopTick::needs_consent(BumpTarget::Completion));
      EXPECT_EQ(with_reserve.debug(), "NeedsConsent { target: Completion }");
    }
  }
}

// At 144 blocks our own refund spends our escrow; the backstop must recognise that spender as
// ours, and only a refund whose txid can be derived lets it do so.
TEST(Backstop, ReleasedSlWhoseEscrowOurOwnRefundSpentIsIdle) {
  SimChain c(999);
  const FundedEscrow f = fund_escrow(c, 144);
  const auto driver = WatchtowerDriver::arm(f.refund, f.escrow_op, receipt_for(f.refund)).value();
  SwapRecord r = record(SwapPhase::Released, Role::SL);
  r.our_escrow = f.escrow_op;
  r.refund = f.refund;
  c.advance(144);
  ASSERT_TRUE(c.broadcast(f.refund.signed_tx()).has_value());
  // Without pressure the watchtower does not look in the mempool; the spender is our refund.
  EXPECT_EQ(BackstopDriver::tick(driver, r, c, false, false), BackstopTick::of(Kind::Idle));
  // Under pressure the mempool spender is matched to our refund's txid, so the released SL keeps
  // waiting rather than fighting it.
  EXPECT_EQ(BackstopDriver::tick(driver, r, c, true, false), BackstopTick::of(Kind::KeepWaiting));
  // A record whose refund bytes cannot be named counts the spender as foreign.
  r.refund = PreArmedRefund::from_signed_tx(Bytes{1}, 5).value();
  // One-byte refund bytes yield no txid, so the same spender can no longer be called ours and the
  // tick turns to KeepFighting.
  EXPECT_EQ(wallet::backstop_driver::our_refund_txid(r), std::nullopt);
  const auto junk_driver =
      WatchtowerDriver::arm(*r.refund, f.escrow_op, receipt_for(*r.refund)).value();
  EXPECT_EQ(BackstopDriver::tick(junk_driver, r, c, true, false),
            BackstopTick::of(Kind::KeepFighting));
}

// The refund-only tick ignores any record and answers from the watchtower and the chain alone.
TEST(Backstop, RefundOnlyTick) {
  SimChain c(999);
  const FundedEscrow f = fund_escrow(c, 144);
  const auto driver = WatchtowerDriver::arm(f.refund, f.escrow_op, receipt_for(f.refund)).value();
  EXPECT_EQ(BackstopDriver::tick_refund_only(driver, c, true, true), BackstopTick::of(Kind::Idle));
  c.advance(144);
  // The first due tick fires the refund; since the driver is const, the different answer on the
  // identical repeat call comes from the chain, which now holds that refund.
  EXPECT_EQ(BackstopDriver::tick_refund_only(driver, c, true, true),
            BackstopTick::of(Kind::FiredRefund));
  EXPECT_EQ(BackstopDriver::tick_refund_only(driver, c, true, true),
            BackstopTick::bump(BumpTarget::Refund));
  // Without pressure the fired refund just waits, and with pressure but no reserve this tick
  // reports Idle, unlike the full tick's KeepWaiting.
  EXPECT_EQ(BackstopDriver::tick_refund_only(driver, c, false, true),
            BackstopTick::of(Kind::KeepWaiting));
  EXPECT_EQ(BackstopDriver::tick_refund_only(driver, c, true, false), BackstopTick::of(Kind::Idle));
}

}  // namespace
}  // namespace quorvane::wallet_drivers_test
