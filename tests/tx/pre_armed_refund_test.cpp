/*
 * Tests the pre-armed refund. Arming signs the escrow's script-path refund and fixes its maturity,
 * and from_signed_tx wraps bytes that are handed back. The fingerprint hashes the whole signed
 * transaction, and the watchtower handoff accepts only a receipt carrying that exact fingerprint.
 * A fake chain view then drives Watchtower::poll through tip heights and spend states, recording
 * every broadcast and every outpoint queried. Watchtower::arm takes the receipt, so a refund is
 * confirmed before the watchtower is armed and polled.
 */
#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "settlement/refund.h"
#include "tx/sighash.h"
#include "tx_fixture.h"

namespace quorvane::settlement::refund {
namespace {

using namespace tx::testfix;
using tx::Bytes;
using tx::OutPoint;

constexpr uint64_t kEscrowValue = 100000;

// A chain that answers the two reads the watchtower makes and records broadcasts.
class WatchChain : public chain::ChainView {
 public:
  // Height reported to poll; each step sets it.
  chain::Height tip = 0;
  // Returned by every spend_status call, whichever outpoint is asked about.
  chain::SpendStatus status = chain::SpendStatus::unspent();
  // When set, broadcast fails with this error and records nothing.
  std::optional<Error> broadcast_error;
  // mutable because the ChainView overrides are const. Holds each raw transaction broadcast.
  mutable std::vector<Bytes> broadcasts;
  // Every outpoint passed to spend_status, so the test can see which coin the watchtower checks.
  mutable std::vector<OutPoint> asked;

  chain::Height tip_height() const override { return tip; }
  // The reads the fake does not answer all return nothing.
  std::optional<chain::Height> funding_height(const OutPoint&) const override {
    return std::nullopt;
  }
  std::optional<chain::Amount> funding_amount(const OutPoint&) const override {
    return std::nullopt;
  }
  std::optional<chain::Script> funding_spk(const OutPoint&) const override { return std::nullopt; }
  chain::SpendStatus spend_status(const OutPoint& op) const override {
    asked.push_back(op);
    return status;
  }
  std::optional<tx::Txid> spend_txid(const OutPoint&) const override { return std::nullopt; }
  std::optional<std::array<uint8_t, 64>> spending_witness_sig(const OutPoint&) const override {
    return std::nullopt;
  }
  Result<tx::Txid> broadcast(std::span<const uint8_t> raw) const override {
    if (broadcast_error) return fail(*broadcast_error);
    broadcasts.emplace_back(raw.begin(), raw.end());
    // Returns a zero txid; the test checks the recorded bytes, not the id.
    return tx::Txid{};
  }
  Result<std::pair<tx::Txid, tx::Txid>> submit_package(std::span<const uint8_t>,
                                                       std::span<const uint8_t>) const override {
    return fail(Error::unimplemented("not in this fake"));
  }
};

// Arms a 99000 sat refund with a 240 sat anchor from a fixed escrow outpoint, leaving a fee of
// 100000 - 99000 - 240 = 760. refund_tag lets a case sign with the wrong secret.
Result<PreArmedRefund> arm(uint32_t csv, uint32_t height, uint8_t refund_tag = kRefundTag) {
  return PreArmedRefund::arm(escrow(csv), outpoint(0xee, 0), kEscrowValue, secret(refund_tag),
                             wallet_spk(kDestTag), 99000, 240, height);
}

TEST(PreArmedRefund, ArmSignsAValidScriptPathSpend) {
  tx::Escrow e = escrow(144);
  auto r = arm(144, 1000);
  ASSERT_TRUE(r) << r.error();
  // Maturity is the arming height plus the CSV: 1000 + 144 = 1144.
  EXPECT_EQ(r->maturity(), 1144u);
  auto tx = tx::Transaction::decode(r->signed_tx());
  ASSERT_TRUE(tx);
  // The input's sequence carries the CSV as its BIP-68 relative height.
  EXPECT_EQ(tx->inputs[0].sequence, 144u);
  // A script-path witness holds the signature, the leaf script and the control block.
  ASSERT_EQ(tx->inputs[0].witness.size(), 3u);
  // The signature verifies under the refund key for the leaf's script-path hash.
  const tx::TxOut prev{kEscrowValue, e.script_pubkey};
  tx::Transaction unsigned_tx = *tx;
  // The witness is cleared so script_spend_sighash sees the transaction as it stood before
  // signing.
  unsigned_tx.inputs[0].witness.clear();
  auto hash = tx::script_spend_sighash(unsigned_tx, 0, std::span(&prev, 1), e.refund_leaf_hash());
  ASSERT_TRUE(hash);
  EXPECT_TRUE(tx::bip340_verify(pub(kRefundTag), *hash,
                                std::span<const uint8_t, 64>(tx->inputs[0].witness[0])));
  // The fingerprint is SHA-256 over the full signed bytes, witness included.
  EXPECT_EQ(r->fingerprint(), crypto::sha256(r->signed_tx()));
  // Deterministic signing: arming twice gives the same bytes.
  EXPECT_EQ(arm(144, 1000)->signed_tx(), r->signed_tx());
}

TEST(PreArmedRefund, ArmRefusals) {
  struct Case {
    uint32_t csv, height;
    uint8_t refund_tag;
    std::optional<Error> error;
  };
  // (0xFFFFFFFF - 144) + 144 lands exactly on the largest height and is accepted, while one block
  // later overflows. A CSV of 65535 at the largest height overflows too. Signing with the wallet
  // secret instead of the refund secret fails the check against the leaf's key.
  const Case cases[] = {
      {144, 0xFFFFFFFFu - 144, kRefundTag, std::nullopt},  // maturity exactly 2^32 - 1
      {144, 0xFFFFFFFFu - 143, kRefundTag,
       Error::deadline("refund CSV maturity overflows the height field")},
      {65535, 0xFFFFFFFFu, kRefundTag,
       Error::deadline("refund CSV maturity overflows the height field")},
      {144, 1000, kWalletTag,
       Error::verification("refund key does not match the escrow's refund leaf")},
  };
  for (const auto& c : cases) {
    auto r = arm(c.csv, c.height, c.refund_tag);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->maturity(), 0xFFFFFFFFu);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    }
  }
  // build_refund's refusal passes through unchanged.
  auto fee = PreArmedRefund::arm(escrow(144), outpoint(0xee, 0), kEscrowValue, secret(kRefundTag),
                                 wallet_spk(kDestTag), kEscrowValue - 240, 240, 1000);
  // 99760 plus the 240 anchor spends all 100000, so the fee is zero and build_refund refuses.
  ASSERT_FALSE(fee);
  EXPECT_EQ(fee.error(), Error::validation("refund output + anchor must leave a positive fee"));
  std::array<uint8_t, 32> zero{};
  auto key = PreArmedRefund::arm(escrow(144), outpoint(0xee, 0), kEscrowValue, zero,
                                 wallet_spk(kDestTag), 99000, 240, 1000);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), Error::validation("invalid refund secret key"));
}

TEST(PreArmedRefund, FromSignedTxWrapsAnyNonEmptyBytes) {
  auto empty = PreArmedRefund::from_signed_tx({}, 10);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), Error::validation("refund tx must not be empty"));
  // No parsing is done: a single byte that is not a transaction is still wrapped, and the given
  // maturity is kept as is.
  auto junk = PreArmedRefund::from_signed_tx({0x01}, 10);
  ASSERT_TRUE(junk);
  EXPECT_EQ(junk->signed_tx(), Bytes{0x01});
  EXPECT_EQ(junk->maturity(), 10u);
}

TEST(PreArmedRefund, FingerprintCoversTheWitness) {
  auto r = arm(144, 1000);
  ASSERT_TRUE(r);
  // Same transaction, another signature: another fingerprint.
  auto tx = *tx::Transaction::decode(r->signed_tx());
  // Flipping one bit inside the signature changes the witness but not the txid, which leaves
  // witnesses out.
  tx.inputs[0].witness[0][5] ^= 1;
  auto other = PreArmedRefund::from_signed_tx(tx.encode(), r->maturity());
  ASSERT_TRUE(other);
  EXPECT_EQ(tx.txid(), tx::Transaction::decode(r->signed_tx())->txid());
  EXPECT_NE(other->fingerprint(), r->fingerprint());
}

TEST(WatchtowerReceipt, OnlyTheExactFingerprintIsAccepted) {
  auto r = arm(144, 1000);
  ASSERT_TRUE(r);
  Fingerprint fp = r->fingerprint();
  auto ok = confirm_watchtower_handoff(*r, fp);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->bytes, fp);
  EXPECT_TRUE(ok->matches(*r));
  EXPECT_TRUE(Watchtower::arm(*r, outpoint(0xee, 0), *ok));
  // A single-bit flip in the first, a middle or the last byte of the 32-byte fingerprint must each
  // be refused, both by the handoff and by Watchtower::arm.
  for (size_t i : {size_t{0}, size_t{17}, size_t{31}}) {
    Fingerprint bad = fp;
    bad[i] ^= 0x01;
    auto h = confirm_watchtower_handoff(*r, bad);
    ASSERT_FALSE(h);
    EXPECT_EQ(
        h.error(),
        Error::deadline("watchtower ack does not match the pre-armed refund; G2 not satisfied"));
    WatchtowerReceipt receipt{bad};
    EXPECT_FALSE(receipt.matches(*r));
    auto w = Watchtower::arm(*r, outpoint(0xee, 0), receipt);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), Error::deadline("watchtower receipt does not cover this refund"));
  }
}

TEST(Watchtower, BroadcastsOnlyAtMaturityWhileUnspent) {
  auto r = arm(144, 1000);
  ASSERT_TRUE(r);
  const OutPoint escrow_op = outpoint(0xee, 0);
  auto w = Watchtower::arm(*r, escrow_op, WatchtowerReceipt{r->fingerprint()});
  ASSERT_TRUE(w);
  WatchChain chain;

  struct Step {
    chain::Height tip;
    chain::SpendStatus status;
    bool broadcasts;
  };
  // Maturity is 1144. Below it nothing is sent, even when the coin is unspent. At or past it, a
  // spend in the mempool or a confirmed spend still suppresses the broadcast. Only a mature,
  // unspent escrow is broadcast, and it is broadcast again at 5000 after the 1144 broadcast, so
  // earlier polls do not stop a later one.
  const Step steps[] = {
      {1142, chain::SpendStatus::unspent(), false},
      {1143, chain::SpendStatus::unspent(), false},  // maturity - 1
      {1144, chain::SpendStatus::in_mempool(), false},
      {1200, chain::SpendStatus::confirmed(1150), false},
      {1144, chain::SpendStatus::unspent(), true},  // maturity
      {5000, chain::SpendStatus::unspent(), true},
  };
  for (const auto& s : steps) {
    chain.tip = s.tip;
    chain.status = s.status;
    // Cleared every step so the count reflects this poll alone.
    chain.broadcasts.clear();
    auto polled = w->poll(chain);
    ASSERT_TRUE(polled);
    EXPECT_EQ(*polled, s.broadcasts) << s.tip;
    EXPECT_EQ(chain.broadcasts.size(), s.broadcasts ? 1u : 0u);
    if (s.broadcasts) {
      EXPECT_EQ(chain.broadcasts[0], r->signed_tx());
    }
  }
  // The last spend_status query was about the escrow outpoint.
  EXPECT_EQ(chain.asked.back(), escrow_op);

  chain.tip = 2000;
  chain.status = chain::SpendStatus::unspent();
  // A rejected broadcast comes back as the poll's error, unchanged.
  chain.broadcast_error = Error::rpc("sendrawtransaction: non-BIP68-final");
  auto err = w->poll(chain);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), *chain.broadcast_error);
}

}  // namespace
}  // namespace quorvane::settlement::refund
