// The escrow's key path with a real 2-of-2 MuSig2 session: the context tweaked for the escrow
// signs the completion, and the aggregate signature verifies against the escrow's output key.
#include <gtest/gtest.h>

#include <secp256k1.h>

#include "crypto/musig2.h"
#include "crypto/secp.h"
#include "tx/sighash.h"
#include "tx_fixture.h"

namespace quorvane::tx {
namespace {

using namespace testfix;
namespace musig2 = crypto::musig2;

// Derives the 33-byte compressed public key for a fixture secret, the form MuSig2 aggregation
// takes. A failure to create the key is recorded as a test failure, but the function still
// returns.
musig2::PubKey compressed(uint8_t tag) {
  secp256k1_pubkey pk;
  auto s = secret(tag);
  EXPECT_TRUE(secp256k1_ec_pubkey_create(crypto::secp_context(), &pk, s.data()));
  musig2::PubKey out;
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(crypto::secp_context(), out.data(), &len, &pk,
                                SECP256K1_EC_COMPRESSED);
  return out;
}

TEST(MusigEscrow, TweakedContextSignsTheCompletion) {
  const uint8_t a = 0x71, b = 0x72;
  std::vector<musig2::PubKey> keys = {compressed(a), compressed(b)};
  // Sorting first makes the aggregate independent of the order in which the signers are listed.
  keys = musig2::key_sort(keys);
  auto ctx = musig2::KeyAggContext::aggregate(keys);
  ASSERT_TRUE(ctx);
  // The aggregate point, whether read through aggregate_key or plain, must reduce to the x-only
  // key that the context reports.
  EXPECT_EQ(xonly_from_point(ctx->aggregate_key()), ctx->xonly());
  EXPECT_EQ(*xonly_from_point(ctx->plain()), ctx->xonly());

  auto e = Escrow::create(ctx->xonly(), pub(kRefundTag), 144);
  ASSERT_TRUE(e);
  // Tweaking the context for this escrow must reach exactly its output key, which is the key the
  // aggregate signature is checked against below.
  auto tweaked = taproot_tweaked_keyagg(*ctx, *e);
  ASSERT_TRUE(tweaked) << tweaked.error();
  EXPECT_EQ(tweaked->xonly(), e->output_key);

  // Another escrow (other delay, so other merkle root) does not match this key.
  auto other = Escrow::create(ctx->xonly(), pub(kRefundTag), 145);
  auto tweaked_other = taproot_tweaked_keyagg(*ctx, *other);
  ASSERT_TRUE(tweaked_other);
  // A context already tweaked for the 145-block escrow cannot reach the 144-block escrow's key, so
  // the call refuses with a verification error.
  auto mismatch = taproot_tweaked_keyagg(*tweaked_other, *e);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(),
            Error::verification("taproot tweak mismatch: funded key != signed key"));

  auto comp = build_completion(*e, outpoint(0xee, 0), 100000, wallet_spk(kDestTag), 99000, 240);
  ASSERT_TRUE(comp);
  std::vector<musig2::SecretNonce> secnonces;
  std::vector<musig2::PubNonce> pubnonces;
  for (uint8_t tag : {a, b}) {
    std::array<uint8_t, 32> rand{};
    // Fixed, distinct randomness for each signer keeps the test reproducible. Each secret nonce is
    // moved into the vector and used once.
    rand.fill(static_cast<uint8_t>(tag + 1));
    musig2::NonceGenArgs args;
    args.pk = compressed(tag);
    auto n = musig2::nonce_gen(rand, args);
    ASSERT_TRUE(n);
    secnonces.push_back(std::move(n->first));
    pubnonces.push_back(n->second);
  }
  auto agg = musig2::nonce_agg(pubnonces);
  ASSERT_TRUE(agg);
  std::vector<musig2::PartialSig> psigs;
  int i = 0;
  for (uint8_t tag : {a, b}) {
    auto s = secret(tag);
    // The secret nonces are used in the same order as the public nonces were aggregated, and every
    // partial signature is made with the tweaked context.
    auto p = musig2::sign(secnonces[i++], s, *tweaked, *agg, comp->sighash, std::nullopt);
    ASSERT_TRUE(p);
    psigs.push_back(*p);
  }
  auto sig = musig2::partial_sig_agg(psigs, *tweaked, *agg, comp->sighash);
  ASSERT_TRUE(sig);
  // The aggregate of the two partial signatures is a plain BIP-340 signature under the escrow's
  // output key.
  EXPECT_TRUE(verify_taproot_key_spend(e->output_key, comp->sighash, *sig));
  // The completion's witness is that one signature.
  auto bytes = finalize_key_spend(comp->tx, *sig);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(Transaction::decode(*bytes)->inputs[0].witness[0], Bytes(sig->begin(), sig->end()));
}

}  // namespace
}  // namespace quorvane::tx
