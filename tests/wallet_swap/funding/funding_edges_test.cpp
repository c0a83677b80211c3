// The funding driver's paths beyond the main rule table: First's own delay, an unreadable amount,
// the verification stall, the deadline once locked, and every way a hand-off is refused.
#include <gtest/gtest.h>

#include <sstream>

#include "crypto/point.h"
#include "crypto/scalar.h"
#include "support/fake_chain.h"
#include "support/memory_transport.h"
#include "wallet/swap/funding_driver.h"
#include "wallet/storage/manifest.h"
#include "wallet/swap/orchestrator.h"

namespace quorvane::wallet::funding_driver {
namespace {

using orchestrator::FundingCoordinator;
using orchestrator::FundingOrder;
using settlement::state_machine::Funding;
using settlement::state_machine::PeerSession;
using settlement::state_machine::SessionId;
using testing::FakeChain;
using Kind = FundingTick::Kind;

Params params12() {
  Params p = manifest::baseline_params();
  p.cofunding_window = 12;
  return p;
}

manifest::SignedManifest manifest_with(uint32_t jitter_max) {
  manifest::SignedManifest m;
  m.params = params12();
  m.cofunding_jitter_max = jitter_max;
  return m;
}

uint64_t expected() { return FundingCoordinator::expected_escrow_amount(params12()).value(); }

crypto::ValidatedPoint key_from(uint8_t seed) {
  std::array<uint8_t, 32> b{};
  b[31] = seed;
  auto s = crypto::Scalar::from_bytes(b);
  return *crypto::ValidatedPoint::from_bytes(
      crypto::MaybePoint::base_mul(*s).point().compressed());
}

// (lower, higher): the lower key funds First.
std::pair<crypto::ValidatedPoint, crypto::ValidatedPoint> ordered_keys() {
  auto a = key_from(3), b = key_from(5);
  if (a.to_bytes() < b.to_bytes()) return {a, b};
  return {b, a};
}

tx::OutPoint op(uint8_t tag, uint32_t vout = 0) {
  tx::OutPoint o;
  o.txid.fill(tag);
  o.vout = vout;
  return o;
}
const tx::OutPoint kOurs = op(0xA1);
const tx::OutPoint kTheirs = op(0xB2);
constexpr uint32_t kDeadline = 244;
constexpr uint32_t kMaturity = 1000;

FundingDriver first_driver(uint32_t jitter_max, uint32_t jitter,
                           const tx::OutPoint& theirs = kTheirs) {
  auto [lo, hi] = ordered_keys();
  auto d = FundingDriver::begin(manifest_with(jitter_max), lo, hi, kOurs, theirs, kDeadline, jitter);
  EXPECT_TRUE(d.has_value());
  EXPECT_EQ(d->order(), FundingOrder::First);
  return std::move(*d);
}

Funding fresh_funding() {
  return Funding(PeerSession(testing::memory_transport_pair().first, SessionId{}), params12());
}

TEST(FundingDriverTiming, FirstFundsOnceItsOwnDelayHasRun) {
  FakeChain chain;
  chain.set_tip(100);
  // No delay asked for: First funds on its first tick, whatever the counterparty shows.
  auto now = first_driver(6, 0);
  EXPECT_EQ(now.tick(chain, kMaturity)->kind, Kind::BroadcastSetup);

  // Asked for 100, capped at 2 by the manifest.
  auto d = first_driver(2, 100);
  EXPECT_EQ(d.jitter(), 2u);
  EXPECT_EQ(d.tick(chain, kMaturity)->kind, Kind::Wait);
  EXPECT_EQ(d.funding_clock_start(), 100u);
  chain.set_tip(101);
  EXPECT_EQ(d.tick(chain, kMaturity)->kind, Kind::Wait);
  chain.set_tip(99);  // reorganisation: the delay now runs from 99
  EXPECT_EQ(d.tick(chain, kMaturity)->kind, Kind::Wait);
  EXPECT_EQ(d.funding_clock_start(), 99u);
  chain.set_tip(100);
  EXPECT_EQ(d.tick(chain, kMaturity)->kind, Kind::Wait);
  chain.set_tip(101);
  EXPECT_EQ(d.tick(chain, kMaturity)->kind, Kind::BroadcastSetup);
}

TEST(FundingDriverTiming, SecondDoesNotCountAnEscrowWithoutAReadableAmount) {
  auto [lo, hi] = ordered_keys();
  auto d = FundingDriver::begin(manifest_with(6), hi, lo, kOurs, kTheirs, kDeadline, 0).value();
  ASSERT_EQ(d.order(), FundingOrder::Second);
  FakeChain chain;
  chain.set_tip(101);
  chain.confirm(kTheirs, 100, std::nullopt, d.accepted_escrow_spks()[0]);
  EXPECT_EQ(d.tick(chain, kMaturity)->kind, Kind::Wait);
  EXPECT_FALSE(d.funding_clock_start().has_value());
  EXPECT_FALSE(d.abandon_reason().has_value());  // no amount is no refusal
  chain.confirm(kTheirs, 100, expected(), d.accepted_escrow_spks()[0]);
  EXPECT_EQ(d.tick(chain, kMaturity)->kind, Kind::BroadcastSetup);
  // One satoshi more than the exact amount is refused, and the refusal is latched.
  auto d2 = FundingDriver::begin(manifest_with(6), hi, lo, kOurs, kTheirs, kDeadline, 0).value();
  chain.confirm(kTheirs, 100, expected() + 1, d.accepted_escrow_spks()[0]);
  EXPECT_EQ(d2.tick(chain, kMaturity)->text, orchestrator::kNotExactAmount);
  EXPECT_EQ(d2.abandon_reason(), orchestrator::kNotExactAmount);
}

TEST(FundingDriverTiming, LockedStallDeadlineAndHandoffReadiness) {
  auto d = first_driver(6, 0);
  d.set_locked();
  FakeChain chain;
  chain.set_tip(110);
  chain.confirm(kOurs, 100, expected());
  chain.confirm(kTheirs, 104, expected());  // its script cannot be read
  EXPECT_EQ(d.tick(chain, 120)->kind, Kind::AwaitingVerification);
  chain.set_tip(120);  // the wait reached the refund maturity: end the swap, but do not latch
  auto t = d.tick(chain, 120).value();
  EXPECT_EQ(t.kind, Kind::Terminate);
  EXPECT_EQ(t.text, kVerificationStall);
  EXPECT_FALSE(d.abandon_reason().has_value());
  chain.confirm(kTheirs, 104, expected(), d.accepted_escrow_spks()[1]);  // the delta_late escrow
  EXPECT_EQ(d.tick(chain, 120)->kind, Kind::Handoff);
  chain.set_tip(kDeadline);  // both confirmed: the deadline does not bite
  EXPECT_EQ(d.tick(chain, kMaturity)->kind, Kind::Handoff);
  chain.unconfirm(kTheirs);  // a reorganisation took their escrow out at the deadline
  EXPECT_EQ(d.tick(chain, kMaturity)->text, orchestrator::kDeadlinePassed);
  EXPECT_EQ(d.abandon_reason(), orchestrator::kDeadlinePassed);
}

TEST(FundingHandoff, RefusalsKeepOrSpendTheFundingStateAsTheyShould) {
  FakeChain chain;
  chain.set_tip(114);
  chain.confirm(kOurs, 100, expected());
  chain.confirm(kTheirs, 104, expected());
  Funding funding = fresh_funding();

  // Script unreadable: a retryable refusal; nothing latched.
  auto d = first_driver(6, 0);
  d.set_locked();
  auto r = d.handoff(funding, chain);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HandoffError::Kind::Refused);
  EXPECT_EQ(r.error().error.kind(), ErrorKind::Deadline);
  EXPECT_EQ(r.error().error.message(), "counterparty escrow identity unverifiable; re-drive tick()");
  EXPECT_FALSE(d.abandon_reason().has_value());
  std::ostringstream text;
  text << r.error();
  EXPECT_EQ(text.str(), "Refused(" + r.error().error.debug() + ")");

  // A script that is not the agreed escrow: Abort, latched for every later tick and hand-off,
  // even once the chain shows the right script.
  chain.confirm(kTheirs, 104, expected(), tx::Bytes(34, 0x51));
  r = d.handoff(funding, chain);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error.kind(), ErrorKind::Abort);
  EXPECT_EQ(r.error().error.message(), kNotAgreedEscrow);
  chain.confirm(kTheirs, 104, expected(), d.accepted_escrow_spks()[0]);
  EXPECT_EQ(d.handoff(funding, chain).error().error.message(), kNotAgreedEscrow);
  EXPECT_EQ(d.tick(chain, kMaturity)->text, kNotAgreedEscrow);

  // A coordinator abandon inside the hand-off is latched and carried as Abort.
  auto d2 = first_driver(6, 0);
  d2.set_locked();
  chain.confirm(kTheirs, 113, expected(), d2.accepted_escrow_spks()[0]);
  r = d2.handoff(funding, chain);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HandoffError::Kind::Refused);
  EXPECT_EQ(r.error().error.kind(), ErrorKind::Abort);
  EXPECT_EQ(r.error().error.message(), orchestrator::kWindowExceeded);
  EXPECT_EQ(d2.abandon_reason(), orchestrator::kWindowExceeded);

  // The settlement's own check fails (both escrows in one transaction): Fatal, and the funding
  // state is spent.
  const tx::OutPoint same_tx = op(0xA1, 1);
  auto d3 = first_driver(6, 0, same_tx);
  d3.set_locked();
  chain.confirm(same_tx, 104, expected(), d3.accepted_escrow_spks()[0]);
  r = d3.handoff(funding, chain);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HandoffError::Kind::Fatal);
  EXPECT_EQ(r.error().error.message(), "both escrows share a funding txid");
}

}  // namespace
}  // namespace quorvane::wallet::funding_driver
