/*
 * Exercises the escrow output and the transactions built around it: the refund leaf and its
 * minimal CSV encoding, the taproot commitment to that single leaf and its control block, the
 * x-only key and key-path-only script helpers, and the setup, onboarding split and finalize
 * builders. Most tests walk a table of cases that pins each boundary and the exact error message.
 * The signing tests recompute the signature hash on their own and verify the witness against the
 * tweaked key. Keys, secrets, outpoints and wallet scripts come from the shared fixture tags.
 */
#include "tx/escrow.h"

#include <gtest/gtest.h>

#include "tx/sighash.h"
#include "tx_fixture.h"

namespace quorvane::tx {
namespace {

using namespace testfix;

TEST(Escrow, RefundLeafStartsWithTheMinimalCsvNumber) {
  struct Case {
    uint32_t csv;
    const char* prefix;
  };
  // The cases straddle each point where the minimal encoding grows: going from 16 to 17, from 127
  // to 128 and from 32767 to 32768 each adds a byte, as the lengths of the expected prefixes show.
  const Case cases[] = {{1, "51"},         {16, "60"},          {17, "0111"},       {127, "017f"},
                        {128, "028000"},   {144, "029000"},     {255, "02ff00"},    {256, "020001"},
                        {32767, "02ff7f"}, {32768, "03008000"}, {65535, "03ffff00"}};
  const XOnly refund = pub(kRefundTag);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.csv);
    auto e = Escrow::create(pub(kAggTag), refund, c.csv);
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->csv, c.csv);
    // Everything after the CSV push is fixed bytes around the refund key, so only the prefix
    // changes from case to case.
    std::string expected = std::string(c.prefix) + "b27520" + h(refund) + "ac";
    EXPECT_EQ(h(e->refund_leaf), expected);
  }
}

TEST(Escrow, CommitsToTheOneRefundLeaf) {
  Escrow e = escrow(144);
  // With a single leaf, the merkle root is simply that leaf's hash under the leaf version passed
  // here.
  EXPECT_EQ(e.merkle_root, tap_leaf_hash(e.refund_leaf, 0xc0));
  EXPECT_EQ(e.refund_leaf_hash(), e.merkle_root);
  auto out = taproot_output_key(pub(kAggTag), e.merkle_root);
  ASSERT_TRUE(out);
  EXPECT_EQ(e.output_key, out->key);
  EXPECT_EQ(e.script_pubkey, p2tr_script(out->key));
  EXPECT_EQ(e.spend_info.internal_key, pub(kAggTag));
  auto cb = e.refund_control_block();
  ASSERT_TRUE(cb);
  ASSERT_EQ(cb->size(), 33u);
  // The first byte of the control block holds the leaf version, with the output key's y parity in
  // the low bit. The 32-byte internal key follows, and there are no path hashes because the tree
  // has only one leaf.
  EXPECT_EQ((*cb)[0], 0xc0 | (out->odd_y ? 1 : 0));
  const XOnly internal = pub(kAggTag);
  EXPECT_EQ(Bytes(cb->begin() + 1, cb->end()), Bytes(internal.begin(), internal.end()));
  // The output key with the refund tree is not the key-path-only one.
  EXPECT_NE(e.script_pubkey, *pre_encumbrance_spk(pub(kAggTag)));

  // Spend information without the leaf cannot give a control block.
  Escrow broken = e;
  // Clearing the leaves of a copy keeps refund_leaf set, so the lookup fails on the tree and not
  // on a missing leaf.
  broken.spend_info.leaves.clear();
  auto r = broken.refund_control_block();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refund leaf not in tree");
}

TEST(Escrow, Refusals) {
  XOnly not_a_key{};  // x = 0 is not on the curve
  // The CSV check comes before any key is looked at.
  for (uint32_t csv : {65536u, 70000u, 0xFFFFFFFFu}) {
    // Both keys are invalid here, so the deadline error proves the CSV bound is checked first;
    // 65536 is the first value that does not fit in 16 bits.
    auto r = Escrow::create(not_a_key, not_a_key, csv);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::deadline("CSV exceeds the 16-bit BIP68 relative-height field"));
  }
  // Each pair makes exactly one key invalid, so either position alone must trigger the refusal.
  for (auto [internal, refund] :
       {std::pair{not_a_key, pub(kRefundTag)}, std::pair{pub(kAggTag), not_a_key}}) {
    auto r = Escrow::create(internal, refund, 144);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::validation("invalid x-only key bytes crossing to bitcoin"));
  }
}

TEST(Keys, XonlyFromPoint) {
  // Compressed generator point and its x-only form.
  const std::string gx = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
  for (const char* prefix : {"02", "03"}) {
    auto r = xonly_from_point(hex(prefix + gx));
    ASSERT_TRUE(r) << prefix;
    EXPECT_EQ(h(*r), gx);
  }
  // A bare 32-byte input with no prefix byte is accepted as the x-only key itself.
  EXPECT_EQ(h(*xonly_from_point(hex(gx))), gx);
  // Refused inputs: a 04 prefix, an x of zero with a valid prefix, 32 zero bytes with no prefix,
  // and a prefixed input one byte short of 33.
  for (const std::string& bad : {std::string("04") + gx, std::string("02") + std::string(64, '0'),
                                 std::string(64, '0'), std::string("02") + gx.substr(2)}) {
    auto r = xonly_from_point(hex(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid x-only key bytes crossing to bitcoin");
  }
}

TEST(Keys, PreEncumbranceScriptIsTheKeyPathOnlyOutput) {
  // BIP-341 wallet vector 0: internal key, no script tree.
  auto key = *encoding::from_hex_fixed<32>(
      "d6889cb081036e0faefa3a35157ad71086b123b2b144b649798b494c300a961d");
  auto spk = pre_encumbrance_spk(key);
  ASSERT_TRUE(spk);
  EXPECT_EQ(h(*spk), "512053a1f6e454df1aa2776a2814a721372d6258050de330b3c6d10ee8f4e0dda343");
  auto bad = pre_encumbrance_spk(XOnly{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), Error::validation("invalid pre-encumbrance key"));
}

TEST(Keys, KeyPathSignatureIsDeterministicAndVerifiesAgainstTheTweakedKey) {
  Hash32 hash{};
  hash.fill(0x5a);
  auto a = sign_key_path_tweaked(secret(kWalletTag), hash);
  auto b = sign_key_path_tweaked(secret(kWalletTag), hash);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  Bytes spk = wallet_spk(kWalletTag);
  XOnly output_key;
  // A P2TR script is two leading bytes followed by the 32-byte output key, so copying from offset
  // 2 yields the tweaked key.
  std::copy(spk.begin() + 2, spk.end(), output_key.begin());
  EXPECT_TRUE(verify_taproot_key_spend(output_key, hash, *a));
  // Not a signature by the untweaked key.
  EXPECT_FALSE(bip340_verify(pub(kWalletTag), hash, *a));

  std::array<uint8_t, 32> zero{};
  auto r = sign_key_path_tweaked(zero, hash);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::validation("invalid pre-encumbrance secret key"));
}

TEST(Setup, FeeBoundaries) {
  Escrow e = escrow(144);
  struct Case {
    uint64_t coin, escrow, anchor;
    bool ok;
  };
  // The fee is coin minus escrow minus anchor: 100240 - 100000 - 240 = 0 is refused and 100241
  // leaves 1. The last case leaves UINT64_MAX - (UINT64_MAX - 241) - 240 = 1 without overflowing
  // the escrow + anchor sum.
  const Case cases[] = {
      {100240, 100000, 240, false},               // no fee
      {100241, 100000, 240, true},                // 1 sat fee
      {100000, 100000, 240, false},               // negative fee
      {UINT64_MAX, UINT64_MAX, 1, false},         // sum overflows
      {UINT64_MAX, UINT64_MAX - 241, 240, true},  // large but sound
  };
  for (const auto& c : cases) {
    auto r = build_setup(outpoint(0xaa, 3), c.coin, c.escrow, c.anchor, e.script_pubkey,
                         secret(kWalletTag));
    EXPECT_EQ(r.has_value(), c.ok) << c.coin;
    if (!c.ok) {
      EXPECT_EQ(r.error(), Error::validation("setup: escrow + anchor must leave a positive fee"));
    }
  }
}

TEST(Setup, ShapeAndSignature) {
  Escrow e = escrow(144);
  const OutPoint coin = outpoint(0xaa, 3);
  const uint64_t coin_value = 101000, escrow_value = 100000, anchor = 240;
  auto setup =
      build_setup(coin, coin_value, escrow_value, anchor, e.script_pubkey, secret(kWalletTag));
  ASSERT_TRUE(setup) << setup.error();
  auto tx = Transaction::decode(setup->bytes);
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->version, 3u);
  EXPECT_EQ(tx->lock_time, 0u);
  ASSERT_EQ(tx->inputs.size(), 1u);
  EXPECT_EQ(tx->inputs[0].prevout, coin);
  // A sequence below 0xFFFFFFFE signals replaceability under BIP-125.
  EXPECT_EQ(tx->inputs[0].sequence, 0xFFFFFFFDu);
  EXPECT_TRUE(tx->inputs[0].script_sig.empty());
  ASSERT_EQ(tx->inputs[0].witness.size(), 1u);
  // The key-path witness is one 64-byte signature, which under BIP-341 means the default signature
  // hash type.
  EXPECT_EQ(tx->inputs[0].witness[0].size(), 64u);
  ASSERT_EQ(tx->outputs.size(), 2u);
  EXPECT_EQ(tx->outputs[0], (TxOut{escrow_value, e.script_pubkey}));
  EXPECT_EQ(tx->outputs[1], anchor_output(anchor));
  EXPECT_EQ(h(tx->outputs[1].script_pubkey), "51024e73");
  EXPECT_EQ(setup->txid, tx->txid());
  // The escrow is output 0 of the setup, so its outpoint is the setup's txid with index 0.
  EXPECT_EQ(setup->escrow_outpoint(), (OutPoint{tx->txid(), 0}));

  // The witness signs the BIP-341 key-path hash under the coin's tweaked key.
  const TxOut prev{coin_value, wallet_spk(kWalletTag)};
  // The hash is recomputed from the decoded transaction and the spent output, separately from
  // build_setup's own computation.
  auto hash = key_spend_sighash(*tx, 0, std::span(&prev, 1));
  ASSERT_TRUE(hash);
  XOnly coin_key;
  std::copy(prev.script_pubkey.begin() + 2, prev.script_pubkey.end(), coin_key.begin());
  EXPECT_TRUE(verify_taproot_key_spend(coin_key, *hash,
                                       std::span<const uint8_t, 64>(tx->inputs[0].witness[0])));
  // Deterministic: the same inputs give the same bytes.
  auto again =
      build_setup(coin, coin_value, escrow_value, anchor, e.script_pubkey, secret(kWalletTag));
  EXPECT_EQ(again->bytes, setup->bytes);

  std::array<uint8_t, 32> zero{};
  auto bad = build_setup(coin, coin_value, escrow_value, anchor, e.script_pubkey, zero);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), Error::validation("invalid pre-encumbrance secret key"));
}

TEST(Split, RefusalsInOrder) {
  const OutPoint dep = outpoint(0xbb, 0);
  const XOnly key = pub(kWalletTag);
  std::vector<TxOut> none;
  std::vector<TxOut> two = {{60000, wallet_spk(kDestTag)}, {39000, wallet_spk(kReserveTag)}};
  std::vector<TxOut> huge = {{UINT64_MAX, wallet_spk(kDestTag)}, {1, wallet_spk(kReserveTag)}};
  struct Case {
    const std::vector<TxOut>* outs;
    uint64_t deposit, fee;
    XOnly key;
    const char* error;
  };
  // The cases follow the order in which the checks fire. An empty output list is refused even with
  // a zero fee, and a zero fee is refused before any totals. An overflowing total is refused
  // before the deposit comparison. With outputs of 60000 and 39000, only a fee of 1000 balances a
  // 100000 deposit.
  const Case cases[] = {
      {&none, 100000, 0, key, "split: no outputs"},  // before the fee is looked at
      {&two, 100000, 0, key, "split: fee must be positive"},
      {&huge, 100000, 1, key, "split: output total overflows"},
      {&two, 100000, 999, key, "split: outputs + fee must equal the deposit exactly"},
      {&two, 100000, 1001, key, "split: outputs + fee must equal the deposit exactly"},
      {&two, UINT64_MAX, UINT64_MAX, key, "split: outputs + fee must equal the deposit exactly"},
      {&two, 100000, 1000, XOnly{}, "invalid pre-encumbrance key"},
      {&two, 100000, 1000, key, nullptr},
  };
  for (const auto& c : cases) {
    // The unsigned builder takes the public key, so every refusal can be reached without a secret.
    auto r = unsigned_onboarding_split(dep, c.deposit, c.key, *c.outs, c.fee);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error();
      // The split is version 2, while the setup is version 3.
      EXPECT_EQ(r->tx.version, 2u);
      EXPECT_EQ(r->tx.outputs, two);
      EXPECT_EQ(r->tx.inputs[0].sequence, 0xFFFFFFFDu);
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error(), Error::validation(c.error));
    }
  }
}

TEST(Split, SignedSplitVerifies) {
  const OutPoint dep = outpoint(0xbb, 0);
  std::vector<TxOut> outs = {{60000, wallet_spk(kDestTag)}, {39000, wallet_spk(kReserveTag)}};
  auto signed_split = build_onboarding_split(dep, 100000, secret(kWalletTag), outs, 1000);
  ASSERT_TRUE(signed_split) << signed_split.error();
  auto tx = Transaction::decode(signed_split->bytes);
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->txid(), signed_split->txid);
  // The signed split's witness must verify against the sighash that the unsigned builder reports
  // for the same inputs.
  auto unsigned_split = unsigned_onboarding_split(dep, 100000, pub(kWalletTag), outs, 1000);
  ASSERT_TRUE(unsigned_split);
  Bytes spk = wallet_spk(kWalletTag);
  XOnly out_key;
  std::copy(spk.begin() + 2, spk.end(), out_key.begin());
  EXPECT_TRUE(verify_taproot_key_spend(out_key, unsigned_split->sighash,
                                       std::span<const uint8_t, 64>(tx->inputs[0].witness[0])));
}

TEST(Finalize, RefusesATransactionWithoutInputs) {
  Sig64 sig{};
  // A default Transaction has no inputs, so there is no input to hold the witness.
  auto r = finalize_key_spend(Transaction{}, sig);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
}

}  // namespace
}  // namespace quorvane::tx
