/*
 * Exercises the escrow spending builders end to end. build_refund and build_completion turn an
 * escrow outpoint into an unsigned version-3 transaction, with a destination output and an anchor,
 * plus the hash to sign. The tests sign that hash with fixture keys, pass the signature to the
 * matching finalize call, and decode the result to inspect the witness. build_cpfp_bump builds a
 * child that spends the parent's anchor together with a reserve coin; it is checked for its
 * refusals, its shape, its hash and its final size.
 */
#include "tx/spend.h"

#include <gtest/gtest.h>

#include "tx/sighash.h"
#include "tx_fixture.h"
#include "wallet/recovery/refund_bump.h"

namespace quorvane::tx {
namespace {

using namespace testfix;

// Fee cases are measured against this escrow value: refund plus anchor must leave at least one
// satoshi.
constexpr uint64_t kEscrowValue = 100000;
constexpr uint64_t kAnchor = 240;

// Takes the 32 key bytes after the two-byte prefix of a pay-to-taproot script, so the caller must
// pass a 34-byte script.
XOnly key_of(const Bytes& p2tr) {
  XOnly k;
  std::copy(p2tr.begin() + 2, p2tr.end(), k.begin());
  return k;
}

TEST(Refund, FeeBoundaries) {
  Escrow e = escrow(144);
  struct Case {
    uint64_t refund, anchor;
    const char* error;
  };
  // 100000 - 240 leaves a zero fee and is refused, while one satoshi less leaves a 1 sat fee and
  // passes. A UINT64_MAX refund plus a 1 sat anchor overflows a 64-bit sum, and it must still be
  // refused with the fee error.
  const Case cases[] = {
      {kEscrowValue - kAnchor, kAnchor, "refund output + anchor must leave a positive fee"},
      {kEscrowValue - kAnchor - 1, kAnchor, nullptr},  // 1 sat fee
      {kEscrowValue, kAnchor, "refund output + anchor must leave a positive fee"},
      {UINT64_MAX, 1, "refund output + anchor must leave a positive fee"},
  };
  for (const auto& c : cases) {
    auto r =
        build_refund(e, outpoint(0xee, 0), kEscrowValue, wallet_spk(kDestTag), c.refund, c.anchor);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Error::validation(c.error));
    } else {
      ASSERT_TRUE(r) << r.error();
    }
    // The completion builder keeps the same fee rule, so each case is replayed against it and
    // checked for its own message.
    auto comp = build_completion(e, outpoint(0xee, 0), kEscrowValue, wallet_spk(kDestTag), c.refund,
                                 c.anchor);
    if (c.error) {
      ASSERT_FALSE(comp);
      EXPECT_EQ(comp.error(),
                Error::validation("completion output + anchor must leave a positive fee"));
    } else {
      ASSERT_TRUE(comp) << comp.error();
    }
  }
}

TEST(Refund, SequenceIsTheCsvAndTheWitnessSpendsTheLeaf) {
  // Runs the CSV from 1 up to the 16-bit maximum; each value must appear unchanged as input 0's
  // sequence.
  for (uint32_t csv : {1u, 16u, 144u, 65535u}) {
    SCOPED_TRACE(csv);
    Escrow e = escrow(csv);
    const OutPoint op = outpoint(0xee, 0);
    auto refund = build_refund(e, op, kEscrowValue, wallet_spk(kDestTag), 99000, kAnchor);
    ASSERT_TRUE(refund);
    const auto& tx = refund->tx;
    EXPECT_EQ(tx.version, 3u);
    EXPECT_EQ(tx.lock_time, 0u);
    ASSERT_EQ(tx.inputs.size(), 1u);
    EXPECT_EQ(tx.inputs[0].prevout, op);
    EXPECT_EQ(tx.inputs[0].sequence, csv);
    ASSERT_EQ(tx.outputs.size(), 2u);
    EXPECT_EQ(tx.outputs[0], (TxOut{99000, wallet_spk(kDestTag)}));
    EXPECT_EQ(tx.outputs[1], anchor_output(kAnchor));

    // The hash is the script-path hash of the refund leaf; the refund key's signature verifies.
    const TxOut prev{kEscrowValue, e.script_pubkey};
    EXPECT_EQ(refund->sighash,
              *script_spend_sighash(tx, 0, std::span(&prev, 1), e.refund_leaf_hash()));
    // A key-path hash over the same transaction must differ, which shows the builder produced the
    // script-path kind.
    EXPECT_NE(refund->sighash, *key_spend_sighash(tx, 0, std::span(&prev, 1)));
    auto sig = sign_schnorr_single(secret(kRefundTag), refund->sighash);
    ASSERT_TRUE(sig);
    EXPECT_EQ(*sig, *sign_schnorr_single(secret(kRefundTag), refund->sighash)) << "deterministic";
    EXPECT_TRUE(bip340_verify(pub(kRefundTag), refund->sighash, *sig));

    // The witness read back is the signature, the refund leaf script and its control block, in
    // that order. Adding it leaves the txid unchanged.
    auto bytes = finalize_refund(tx, e, *sig);
    ASSERT_TRUE(bytes) << bytes.error();
    auto back = Transaction::decode(*bytes);
    ASSERT_TRUE(back);
    const auto& w = back->inputs[0].witness;
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], Bytes(sig->begin(), sig->end()));
    EXPECT_EQ(w[1], e.refund_leaf);
    EXPECT_EQ(w[2], *e.refund_control_block());
    EXPECT_EQ(back->txid(), tx.txid());
  }
  // 0x90 is 144, confirming the fixture stores the CSV exactly as given.
  EXPECT_EQ(escrow(144).csv, 0x90);
}

TEST(Refund, SignSchnorrSingleRefusesAnInvalidKey) {
  std::array<uint8_t, 32> zero{};
  auto r = sign_schnorr_single(zero, Hash32{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::validation("invalid refund secret key"));
}

TEST(Completion, KeyPathSpendVerifiesAgainstTheEscrowOutputKey) {
  Escrow e = escrow(144);
  const OutPoint op = outpoint(0xee, 0);
  auto comp = build_completion(e, op, kEscrowValue, wallet_spk(kDestTag), 99000, kAnchor);
  ASSERT_TRUE(comp);
  EXPECT_EQ(comp->tx.version, 3u);
  // Unlike the refund, the completion carries no CSV; its sequence is the fixed value 0xFFFFFFFD.
  EXPECT_EQ(comp->tx.inputs[0].sequence, 0xFFFFFFFDu);
  EXPECT_EQ(comp->tx.outputs[1], anchor_output(kAnchor));
  const TxOut prev{kEscrowValue, e.script_pubkey};
  EXPECT_EQ(comp->sighash, *key_spend_sighash(comp->tx, 0, std::span(&prev, 1)));

  // The aggregate key's secret is known here: tweaked for the escrow's tree it signs for Q.
  auto tweaked = taproot_tweak_secret(secret(kAggTag), e.merkle_root);
  ASSERT_TRUE(tweaked);
  auto sig = bip340_sign(*tweaked, comp->sighash);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(verify_taproot_key_spend(e.output_key, comp->sighash, *sig));
  // finalize_key_spend writes a lone 64-byte signature, which is the default-hash-type form.
  auto bytes = finalize_key_spend(comp->tx, *sig);
  ASSERT_TRUE(bytes);
  auto back = Transaction::decode(*bytes);
  ASSERT_EQ(back->inputs[0].witness.size(), 1u);
  EXPECT_EQ(back->inputs[0].witness[0].size(), 64u) << "no sighash-type byte";

  // A key-path-only tweak of the same key does not sign for the escrow.
  auto wrong = sign_key_path_tweaked(secret(kAggTag), comp->sighash);
  auto r = verify_taproot_key_spend(e.output_key, comp->sighash, *wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::verification("taproot key-spend signature does not verify"));
  // A bad output key is reported with its own message, separate from a signature that fails to
  // verify.
  r = verify_taproot_key_spend(XOnly{}, comp->sighash, *sig);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::verification("invalid output key"));
}

TEST(Bump, RefusalsInOrder) {
  const XOnly reserve_key = pub(kReserveTag);
  const Bytes change = wallet_spk(kDestTag);
  struct Case {
    uint32_t anchor_vout;
    uint64_t anchor, reserve, fee;
    XOnly key;
    const char* error;
  };
  // The first two rows also carry a zero fee or a wrong anchor index, and both still report the
  // anchor-position error, so that check comes first. The anchor must be vout 1, the last of the
  // parent's two outputs. With reserve 500 the inputs total 740: a fee of 741 exceeds them, and
  // 740 leaves empty change. With reserve 1000, a fee of 910 leaves exactly 330 and passes, while
  // 911 leaves 329 and is refused as dust.
  const Case cases[] = {
      {0, kAnchor, 10000, 0, reserve_key, "cpfp: parent anchor must be the last (anchor) output"},
      {2, kAnchor, 10000, 1000, reserve_key,
       "cpfp: parent anchor must be the last (anchor) output"},
      {1, kAnchor, 10000, 0, reserve_key, "bump fee must be positive"},
      {1, kAnchor, 300000, 200001, reserve_key, "bump fee exceeds the absurd-fee ceiling"},
      {1, kAnchor, 300000, 200000, reserve_key, nullptr},
      {1, 1, UINT64_MAX, 1000, reserve_key, "cpfp: input total overflow"},
      {1, kAnchor, 500, 741, reserve_key, "bump fee exceeds the reserve amount"},
      {1, kAnchor, 500, 740, reserve_key, "bump would leave a dust/empty change output"},
      {1, kAnchor, 1000, 911, reserve_key, "bump would leave a dust/empty change output"},
      {1, kAnchor, 1000, 910, reserve_key, nullptr},  // change exactly 330
      {1, kAnchor, 1000, 910, XOnly{}, "invalid pre-encumbrance key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fee);
    auto r = build_cpfp_bump(outpoint(0xcc, c.anchor_vout), c.anchor, outpoint(0xdd, 2), c.reserve,
                             c.key, c.fee, change);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Error::validation(c.error));
    } else {
      ASSERT_TRUE(r) << r.error();
      // The change collects both inputs: reserve plus anchor minus fee.
      EXPECT_EQ(r->tx.outputs[0].value, c.reserve + c.anchor - c.fee);
    }
  }
}

TEST(Bump, ShapeHashAndFinalize) {
  const OutPoint anchor = outpoint(0xcc, 1), reserve = outpoint(0xdd, 2);
  auto bump = build_cpfp_bump(anchor, kAnchor, reserve, 20000, pub(kReserveTag), 5000,
                              wallet_spk(kDestTag));
  ASSERT_TRUE(bump);
  const auto& tx = bump->tx;
  EXPECT_EQ(tx.version, 3u);
  ASSERT_EQ(tx.inputs.size(), 2u);
  EXPECT_EQ(tx.inputs[0].prevout, anchor);
  EXPECT_EQ(tx.inputs[1].prevout, reserve);
  EXPECT_EQ(tx.inputs[0].sequence, 0xFFFFFFFDu);
  EXPECT_EQ(tx.inputs[1].sequence, 0xFFFFFFFDu);
  ASSERT_EQ(tx.outputs.size(), 1u);
  EXPECT_EQ(tx.outputs[0], (TxOut{20000 + kAnchor - 5000, wallet_spk(kDestTag)}));

  // The hash of input 1 covers both previous outputs in input order.
  const TxOut prevouts[2] = {anchor_output(kAnchor), TxOut{20000, wallet_spk(kReserveTag)}};
  EXPECT_EQ(bump->sighash, *key_spend_sighash(tx, 1, prevouts));
  auto sig = sign_key_path_tweaked(secret(kReserveTag), bump->sighash);
  ASSERT_TRUE(sig);
  // The reserve coin's output key, taken from its wallet script, is the key that a tweak with no
  // script root yields.
  EXPECT_TRUE(verify_taproot_key_spend(key_of(wallet_spk(kReserveTag)), bump->sighash, *sig));

  auto bytes = finalize_cpfp_bump(tx, *sig);
  ASSERT_TRUE(bytes);
  auto back = Transaction::decode(*bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->inputs[0].witness.empty());
  ASSERT_EQ(back->inputs[1].witness.size(), 1u);
  EXPECT_EQ(back->inputs[1].witness[0], Bytes(sig->begin(), sig->end()));
  // The size a push prices a one-coin child at: any less and a package aimed at the node's floor
  // falls below it.
  EXPECT_EQ(back->vsize(), wallet::refund_bump::child_vbytes(1));

  // Without the reserve input there is no input 1 to hold the signature, so finalize must refuse.
  Transaction one_input = tx;
  one_input.inputs.pop_back();
  EXPECT_FALSE(finalize_cpfp_bump(one_input, *sig));
}

}  // namespace
}  // namespace quorvane::tx
