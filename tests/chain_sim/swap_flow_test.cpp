// The swap's own transactions (setup, refund, completion, CPFP bump) on the simulated chain, in
// the order and shape the swap engine and its drivers use them.
#include <gtest/gtest.h>

#include "chain/sim_chain.h"
#include "sim_fixture.h"
#include "tx/escrow.h"
#include "tx/schnorr.h"
#include "tx/spend.h"

namespace quorvane::chain_sim_test {
namespace {

using chain::Height;
using chain::SimChain;
using chain::SpendStatus;

// Amounts of a typical parameter set: settlement fee = 5000 - 1200 - 2 * 240 = 3320.
constexpr uint64_t kTier = 1'000'000;
constexpr uint64_t kDeltaFee = 5'000;
constexpr uint64_t kAnchor = 240;
constexpr uint64_t kSetupFee = 1'200;
constexpr uint64_t kReserve = 25'000;
constexpr uint64_t kCoinValue = kTier + kDeltaFee;
// The setup transaction keeps kSetupFee and pays one kAnchor output, so the escrow holds 1,005,000
// - 240 - 1,200 = 1,003,560.
constexpr uint64_t kEscrowValue = kCoinValue - (kAnchor + kSetupFee);
// This equals what the escrow has left after a kTier payout and one kAnchor output: 1,003,560 -
// 1,000,000 - 240 = 3,320, the fee the refund and the completion each pay.
constexpr uint64_t kSettlementFee = kDeltaFee - kSetupFee - 2 * kAnchor;

// A secret key of one repeated byte, so each role's key follows from its fill tag alone.
std::array<uint8_t, 32> secret(uint8_t fill) {
  std::array<uint8_t, 32> s;
  s.fill(fill);
  return s;
}

// The test records a failure if derivation fails, but the value is still dereferenced and
// returned.
tx::XOnly xonly(uint8_t fill) {
  auto k = tx::xonly_public_key(secret(fill));
  EXPECT_TRUE(k.has_value());
  return *k;
}

// The key-path output script for a key, used for the wallet coin, the refund and completion
// payouts, and the reserve and its change.
Bytes key_path_spk(uint8_t fill) {
  auto spk = tx::pre_encumbrance_spk(xonly(fill));
  EXPECT_TRUE(spk.has_value());
  return *spk;
}

// Distinct tags give each role its own key, so a payout reaching the wrong script shows up in the
// spk checks.
constexpr uint8_t kWalletKey = 0x21, kRefundKey = 0x22, kAggregateKey = 0x23, kReserveKey = 0x24,
                  kDestKey = 0x25;
constexpr Height kStart = 200;

// One side's escrow, funded by its setup transaction on the chain.
struct Funded {
  tx::Escrow escrow;
  tx::SetupTx setup;
  OutPoint escrow_op;
  // Tip height after the block that confirmed the setup; the refund's relative lock counts from
  // here.
  Height funded_at = 0;
};

// Funds a wallet coin 50 blocks below kStart, signs the setup with the wallet secret, broadcasts
// it and mines one block. It checks that the confirmed escrow reports funded_at, kEscrowValue and
// the escrow's script.
Funded fund_escrow(const SimChain& c, uint32_t csv) {
  const OutPoint coin = op(0xC0);
  EXPECT_TRUE(c.fund_with_spk(coin, kStart - 50, kCoinValue, key_path_spk(kWalletKey)));
  auto escrow = tx::Escrow::create(xonly(kAggregateKey), xonly(kRefundKey), csv);
  EXPECT_TRUE(escrow.has_value());
  auto setup = tx::build_setup(coin, kCoinValue, kEscrowValue, kAnchor, escrow->script_pubkey,
                               secret(kWalletKey));
  EXPECT_TRUE(setup.has_value());

  EXPECT_EQ(c.broadcast(setup->bytes), setup->txid);
  // Before mining, the wallet coin already reads as spent in the mempool.
  EXPECT_EQ(c.spend_status(coin), SpendStatus::in_mempool());
  c.mine();
  Funded f{*escrow, *setup, setup->escrow_outpoint(), c.tip_height()};
  EXPECT_EQ(c.verified_funding_reading(f.escrow_op),
            (chain::FundingReading{f.funded_at, kEscrowValue}));
  EXPECT_EQ(c.funding_spk(f.escrow_op), escrow->script_pubkey);
  return f;
}

// Builds a refund paying kTier to the wallet key and signs its sighash with the refund key alone.
Bytes signed_refund(const Funded& f) {
  auto refund = tx::build_refund(f.escrow, f.escrow_op, kEscrowValue, key_path_spk(kWalletKey),
                                 kTier, kAnchor);
  EXPECT_TRUE(refund.has_value());
  auto sig = tx::sign_schnorr_single(secret(kRefundKey), refund->sighash);
  EXPECT_TRUE(sig.has_value());
  auto bytes = tx::finalize_refund(refund->tx, f.escrow, *sig);
  EXPECT_TRUE(bytes.has_value());
  return *bytes;
}

// Decodes the raw bytes to get the txid, so results can be compared with what broadcast returns.
Txid txid_of_raw(const Bytes& raw) {
  auto t = Transaction::decode(raw);
  EXPECT_TRUE(t.has_value());
  return t->txid();
}

TEST(SwapFlow, SetupThenRefundExactlyAtMaturity) {
  // Two CSV values, so the boundary check does not hold for only one delay.
  for (uint32_t csv : {144u, 216u}) {
    SCOPED_TRACE(csv);
    SimChain c(kStart);
    const Funded f = fund_escrow(c, csv);
    const Bytes refund = signed_refund(f);

    // The watchtower rebroadcasts every tick; the chain refuses until funding height + CSV.
    c.advance(csv - 1);
    EXPECT_EQ(error_of(c.broadcast(refund)),
              Error::deadline("broadcast: relative timelock not matured"));
    c.advance(1);
    ASSERT_EQ(c.tip_height(), f.funded_at + csv);
    EXPECT_EQ(c.broadcast(refund), txid_of_raw(refund));
    EXPECT_EQ(c.spend_status(f.escrow_op), SpendStatus::in_mempool());
    c.mine();
    // The refund confirms in the block mined next, one past the maturity height.
    EXPECT_EQ(c.spend_status(f.escrow_op), SpendStatus::confirmed(f.funded_at + csv + 1));
    const OutPoint refunded{txid_of_raw(refund), 0};
    EXPECT_EQ(c.funding_amount(refunded), kTier);
    // Rebroadcasting a refund that has already confirmed returns its txid, not an error.
    EXPECT_EQ(c.broadcast(refund), txid_of_raw(refund));  // idempotent once confirmed
  }
}

TEST(SwapFlow, CompletionRevealsItsSignatureAndBlocksTheRefund) {
  SimChain c(kStart);
  const Funded f = fund_escrow(c, 144);
  auto completion = tx::build_completion(f.escrow, f.escrow_op, kEscrowValue,
                                         key_path_spk(kDestKey), kTier, kAnchor);
  ASSERT_TRUE(completion.has_value());
  // The simulated chain checks no signatures; any 64 bytes stand for the aggregate signature.
  auto sig = tx::sign_schnorr_single(secret(kAggregateKey), completion->sighash);
  ASSERT_TRUE(sig.has_value());
  auto bytes = tx::finalize_key_spend(completion->tx, *sig);
  ASSERT_TRUE(bytes.has_value());

  // No lock: accepted right after the escrow confirms.
  const Txid id = completion->tx.txid();
  EXPECT_EQ(c.broadcast(*bytes), id);
  EXPECT_EQ(c.spend_txid(f.escrow_op), id);
  EXPECT_EQ(c.spend_status(f.escrow_op), SpendStatus::in_mempool());
  // The completion's signature can be read from its unconfirmed spend of the escrow.
  EXPECT_EQ(c.spending_witness_sig(f.escrow_op), *sig);

  // At maturity the refund pays the same settlement fee, so it cannot displace the completion.
  const Bytes refund = signed_refund(f);
  c.advance(144);
  // Equal fees: the refund does not outbid the completion already in the mempool, so it is
  // aborted.
  EXPECT_EQ(error_of(c.broadcast(refund)),
            Error::abort("broadcast: output already in mempool (fee too low to replace)"));
  c.mine();
  EXPECT_EQ(c.spend_status(f.escrow_op), SpendStatus::confirmed(c.tip_height()));
  // Once the completion confirms, the refund fails with a different abort, spent rather than in
  // mempool.
  EXPECT_EQ(error_of(c.broadcast(refund)),
            Error::abort("broadcast: output already spent (confirmed)"));
  EXPECT_EQ(c.funding_spk(OutPoint{id, 0}), key_path_spk(kDestKey));
}

TEST(SwapFlow, StuckRefundIsCarriedByACpfpPackage) {
  SimChain c(kStart);
  const Funded f = fund_escrow(c, 144);
  const OutPoint reserve = op(0xD0);
  ASSERT_TRUE(c.fund_with_spk(reserve, kStart - 10, kReserve, key_path_spk(kReserveKey)));
  const Bytes refund = signed_refund(f);
  const Txid refund_id = txid_of_raw(refund);
  c.advance(144);

  // Congestion above the refund's own fee: alone it stays out.
  c.set_congestion(kSettlementFee + 1000);
  EXPECT_EQ(error_of(c.broadcast(refund)),
            Error::deadline("broadcast: fee below the current relay threshold"));

  // The child spends the refund's anchor and the reserve coin; fee is the child's own fee, paid
  // from those two inputs.
  auto make_bump = [&](uint64_t fee) {
    auto child = tx::build_cpfp_bump(OutPoint{refund_id, tx::kAnchorVout}, kAnchor, reserve,
                                     kReserve, xonly(kReserveKey), fee, key_path_spk(kReserveKey));
    EXPECT_TRUE(child.has_value());
    auto sig = tx::sign_key_path_tweaked(secret(kReserveKey), child->sighash);
    EXPECT_TRUE(sig.has_value());
    auto bytes = tx::finalize_cpfp_bump(child->tx, *sig);
    EXPECT_TRUE(bytes.has_value());
    return *bytes;
  };

  // Together the two must reach the floor.
  EXPECT_EQ(error_of(c.submit_package(refund, make_bump(999))),
            Error::deadline("package: fee below the current relay threshold"));
  // A refused package leaves the escrow unspent; the refund is not kept on its own.
  EXPECT_EQ(c.spend_status(f.escrow_op), SpendStatus::unspent());

  // 3,320 + 1,000 = 4,320 reaches the threshold exactly.
  const Bytes bump = make_bump(1000);
  auto ids = c.submit_package(refund, bump);
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(ids->first, refund_id);
  EXPECT_EQ(ids->second, txid_of_raw(bump));
  EXPECT_EQ(c.spend_txid(f.escrow_op), refund_id);
  EXPECT_EQ(c.spend_txid(reserve), ids->second);
  // The child also spends the refund's anchor output, which ties the two into one package.
  EXPECT_EQ(c.spend_txid(OutPoint{refund_id, tx::kAnchorVout}), ids->second);

  c.mine();
  EXPECT_EQ(c.spend_status(f.escrow_op), SpendStatus::confirmed(c.tip_height()));
  // The child's change is 25,000 + 240 - 1,000 = 24,240.
  EXPECT_EQ(c.funding_amount(OutPoint{ids->second, 0}), kReserve + kAnchor - 1000);
}

}  // namespace
}  // namespace quorvane::chain_sim_test
