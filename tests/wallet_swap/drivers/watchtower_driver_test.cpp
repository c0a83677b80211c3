// The watchtower driver on the simulated chain (maturity, mempool, congestion) and on the
// scriptable fake chain (node failures, CSV read-out), plus the refund read-outs.
#include <gtest/gtest.h>

#include "drivers_fixture.h"
#include "support/fake_chain.h"
#include "wallet/swap/watchtower_driver.h"

namespace quorvane::wallet_drivers_test {
namespace {

using testing::FakeChain;
using wallet::watchtower_driver::refund_congestion_auto;
using wallet::watchtower_driver::refund_parent_meta;
using wallet::watchtower_driver::WatchtowerDriver;
using wallet::watchtower_driver::WatchtowerTick;

WatchtowerDriver arm(const FundedEscrow& f) {
  auto d = WatchtowerDriver::arm(f.refund, f.escrow_op, receipt_for(f.refund));
  EXPECT_TRUE(d.has_value());
  return std::move(d).value();
}

// A refund-shaped transaction with a chosen nSequence on input 0 (signature bytes are filler).
Bytes refund_with_sequence(uint32_t sequence, uint64_t refund_value = kTier) {
  tx::Transaction t;
  t.version = 3;
  t.inputs.push_back(tx::TxIn{op(0xE0), {}, sequence, {Bytes(64, 0x01)}});
  t.outputs.push_back(tx::TxOut{refund_value, key_path_spk(kWalletKey)});
  t.outputs.push_back(tx::anchor_output(kAnchor));
  return t.encode();
}

TEST(WatchtowerDriver, ArmReadsTheCsvDelayOnlyForABlockBasedLock) {
  struct Case {
    uint32_t sequence;
    std::optional<uint32_t> csv;
  };
  for (const Case& c : {Case{0x00000090, 144}, Case{0x00400090, std::nullopt},
                        Case{0x80000090, std::nullopt}, Case{0x0001FFFF, 0xFFFF}}) {
    SCOPED_TRACE(c.sequence);
    auto bytes = refund_with_sequence(c.sequence);
    auto r = PreArmedRefund::from_signed_tx(bytes, 1200).value();
    auto d = WatchtowerDriver::arm(r, op(0xE0), receipt_for(r));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->csv_delay(), c.csv);
    EXPECT_EQ(d->refund_txid(), txid_of_raw(bytes));
    EXPECT_EQ(d->maturity_height(), 1200u);
    EXPECT_EQ(d->escrow(), op(0xE0));
  }
  // Bytes that are no transaction: nothing read, the stored maturity rules.
  auto junk = PreArmedRefund::from_signed_tx(Bytes{1, 2, 3}, 7).value();
  auto d = WatchtowerDriver::arm(junk, op(0xE0), receipt_for(junk)).value();
  EXPECT_FALSE(d.csv_delay().has_value());
  EXPECT_FALSE(d.refund_txid().has_value());
  // A receipt for other bytes is refused.
  auto bad = WatchtowerDriver::arm(junk, op(0xE0), WatchtowerReceipt{});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), Error::deadline("watchtower receipt does not cover this refund"));
}

TEST(WatchtowerDriver, FiresExactlyAtMaturityThenTracksTheRefundToItsBlock) {
  SimChain c(999);
  const FundedEscrow f = fund_escrow(c, 144);
  ASSERT_EQ(f.funded_at, 1000u);
  const WatchtowerDriver d = arm(f);

  c.advance(143);  // tip 1143
  ASSERT_EQ(c.tip_height(), 1143u);
  EXPECT_EQ(d.tick(c, true), WatchtowerTick::Waiting);
  EXPECT_EQ(c.spend_status(f.escrow_op), SpendStatus::unspent());

  c.advance(1);  // tip 1144 = 1000 + 144
  EXPECT_EQ(d.tick(c, true), WatchtowerTick::RefundFired);
  EXPECT_EQ(c.spend_txid(f.escrow_op), txid_of_raw(f.refund.signed_tx()));

  // Our own refund in the mempool: pending only when the caller looks there.
  EXPECT_EQ(d.tick(c, false), WatchtowerTick::Waiting);
  EXPECT_EQ(d.tick(c, true), WatchtowerTick::RefundPending);

  c.mine();
  EXPECT_EQ(d.tick(c, true), WatchtowerTick::EscrowResolved);
  EXPECT_EQ(d.tick(c, false), WatchtowerTick::EscrowResolved);
}

TEST(WatchtowerDriver, MaturityFollowsTheEscrowAfterAReorg) {
  // The stored maturity says 1144, but the escrow re-confirmed later: the CSV counts from there.
  SimChain c(999);
  const FundedEscrow f = fund_escrow(c, 144);
  const WatchtowerDriver d = arm(f);
  c.advance(200);
  c.reconfirm_funding_at(f.escrow_op, 1100);
  EXPECT_EQ(d.tick(c, true), WatchtowerTick::Waiting);  // tip 1200 < 1244
  c.unconfirm_funding(f.escrow_op);
  EXPECT_EQ(d.tick(c, true), WatchtowerTick::Waiting);  // escrow not confirmed at all
  c.reconfirm_funding_at(f.escrow_op, 1100);
  c.advance(43);
  EXPECT_EQ(d.tick(c, true), WatchtowerTick::Waiting);
  c.advance(1);
  EXPECT_EQ(d.tick(c, true), WatchtowerTick::RefundFired);
}

TEST(WatchtowerDriver, APolicyRefusalIsPendingAndAnUnreachableNodeIsWaiting) {
  SimChain c(999);
  const FundedEscrow f = fund_escrow(c, 144);
  const WatchtowerDriver d = arm(f);
  c.advance(144);
  // Congestion above the refund's own fee: the node refuses it by policy.
  c.set_congestion(kRefundFee + 1000);
  EXPECT_EQ(d.tick(c, true), WatchtowerTick::RefundPending);
  EXPECT_EQ(c.spend_status(f.escrow_op), SpendStatus::unspent());

  // The same refund against a node that answers with an Rpc error or a classified refusal.
  FakeChain fake;
  fake.confirm(f.escrow_op, 1000);
  fake.set_tip(1144);
  fake.fail_next_broadcasts({Error::rpc("transport: connection refused"),
                             Error::deadline("broadcast: fee below the current relay threshold"),
                             Error::abort("broadcast: output already in mempool")});
  EXPECT_EQ(d.tick(fake, true), WatchtowerTick::Waiting);
  EXPECT_EQ(d.tick(fake, true), WatchtowerTick::RefundPending);
  EXPECT_EQ(d.tick(fake, true), WatchtowerTick::RefundPending);
  EXPECT_EQ(d.tick(fake, true), WatchtowerTick::RefundFired);

  // A foreign spender in the mempool is not ours to bump.
  fake.set_spend(f.escrow_op, SpendStatus::in_mempool(), op(0x77).txid);
  EXPECT_EQ(d.tick(fake, true), WatchtowerTick::Waiting);
}

TEST(WatchtowerDriver, StoredMaturityRulesWhenTheDelayIsTimeBased) {
  const Bytes bytes = refund_with_sequence(0x00400090);
  auto r = PreArmedRefund::from_signed_tx(bytes, 1300).value();
  const auto d = WatchtowerDriver::arm(r, op(0xE0), receipt_for(r)).value();
  FakeChain fake;
  fake.confirm(op(0xE0), 1000);
  fake.set_tip(1299);
  EXPECT_EQ(d.tick(fake, true), WatchtowerTick::Waiting);
  EXPECT_EQ(fake.calls(FakeChain::kBroadcast), 0u);
  fake.set_tip(1300);
  EXPECT_EQ(d.tick(fake, true), WatchtowerTick::RefundFired);
  ASSERT_EQ(fake.broadcasts().size(), 1u);
  EXPECT_EQ(fake.broadcasts()[0], bytes);
}

TEST(WatchtowerDriver, RefundParentMeta) {
  SimChain c(999);
  const FundedEscrow f = fund_escrow(c, 144);
  const auto& bytes = f.refund.signed_tx();
  auto meta = refund_parent_meta(bytes, kEscrowValue);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->first, kRefundFee);
  EXPECT_EQ(meta->second, tx::Transaction::decode(bytes)->vsize());

  EXPECT_EQ(refund_parent_meta(bytes, kTier + kAnchor - 1).error(),
            Error::validation("refund outputs exceed the escrow amount"));
  EXPECT_EQ(refund_parent_meta(bytes, kTier + kAnchor)->first, 0u);
  EXPECT_EQ(refund_parent_meta(Bytes{0, 1}, kEscrowValue).error(),
            Error::validation("pre-armed refund bytes do not decode"));
  // Output values that overflow when summed are refused, not wrapped.
  tx::Transaction t = tx::Transaction::decode(bytes).value();
  t.outputs[0].value = UINT64_MAX;
  EXPECT_EQ(refund_parent_meta(t.encode(), UINT64_MAX).error(),
            Error::validation("refund outputs exceed the escrow amount"));
}

TEST(WatchtowerDriver, CongestionAutoDetectsAnUnderpayingRefundUntilItsAnchorIsClaimed) {
  SimChain c(999);
  const FundedEscrow f = fund_escrow(c, 144);
  const auto& bytes = f.refund.signed_tx();
  const uint64_t vsize = tx::Transaction::decode(bytes)->vsize();
  const uint64_t paid_rate = kRefundFee / vsize;  // the refund pays a bit more than this

  // Not yet in the mempool.
  EXPECT_FALSE(refund_congestion_auto(c, 1000, bytes, kEscrowValue));
  c.advance(144);
  ASSERT_TRUE(c.broadcast(bytes).has_value());
  EXPECT_FALSE(refund_congestion_auto(c, paid_rate, bytes, kEscrowValue));  // pays enough
  EXPECT_TRUE(refund_congestion_auto(c, paid_rate + 1, bytes, kEscrowValue));
  EXPECT_TRUE(refund_congestion_auto(c, UINT64_MAX, bytes, kEscrowValue));  // saturating product
  EXPECT_FALSE(refund_congestion_auto(c, paid_rate + 1, Bytes{9}, kEscrowValue));

  // A child claims the anchor: no longer a candidate.
  const OutPoint reserve = op(0xD0);
  ASSERT_TRUE(c.fund_with_spk(reserve, 900, 25'000, key_path_spk(0x24)).has_value());
  const Txid refund_id = txid_of_raw(bytes);
  auto child = tx::build_cpfp_bump(OutPoint{refund_id, tx::kAnchorVout}, kAnchor, reserve, 25'000,
                                   xonly(0x24), 2'000, key_path_spk(0x24))
                   .value();
  auto sig = tx::sign_key_path_tweaked(secret(0x24), child.sighash).value();
  ASSERT_TRUE(c.broadcast(tx::finalize_cpfp_bump(child.tx, sig).value()).has_value());
  EXPECT_FALSE(refund_congestion_auto(c, paid_rate + 1, bytes, kEscrowValue));
}

}  // namespace
}  // namespace quorvane::wallet_drivers_test
