// Adaptor pre-signatures made by real two-party sessions: completion, extraction, refusals,
// and the 230-byte form with its reader's check order.
#include <gtest/gtest.h>

#include <sstream>

#include "crypto/adaptor.h"
#include "encoding/hex.h"
#include "signing/swap_fixture.h"
#include "tx/schnorr.h"
#include "tx/taproot.h"

namespace quorvane::signing::adaptor_test {
namespace {

using crypto::AdaptorPoint;
using crypto::AdaptorSecret;
using crypto::CompletePreSig;
using crypto::ValidatedFinalSig;
using fixture::random32;

// Checks the error kind and the exact message together; when the kind differs, the error's debug
// form is printed so the failing case is visible in the test log.
void expect_error(const Error& e, ErrorKind kind, const std::string& text) {
  EXPECT_EQ(e.kind(), kind) << e.debug();
  EXPECT_EQ(e.message(), text);
}

// Each of the 32 iterations runs a full two-party swap with fresh signers, secrets and messages,
// then checks completion, extraction, the refusals for mismatched inputs, and the byte round trip
// of the pre-signature.
TEST(AdaptorSessions, CompleteVerifyExtractOverManyRandomSessions) {
  int even = 0, odd = 0;
  for (int i = 0; i < 32; ++i) {
    SCOPED_TRACE("session " + std::to_string(i));
    auto a = fixture::random_signer();
    auto b = fixture::random_signer();
    // The second, independent adaptor pair is never used for a swap; it only feeds the refusal
    // checks further down.
    auto [t, big_t] = *AdaptorSecret::generate();
    auto [t2, big_t2] = *AdaptorSecret::generate();
    auto msg1 = random32(), msg2 = random32();
    // Half the runs tweak the aggregate key as a Taproot output with a script tree.
    std::optional<std::array<uint8_t, 32>> root;
    // Even iterations get a random merkle root and odd ones none, so 16 sessions are tweaked and
    // 16 are not.
    if (i % 2 == 0) root = random32();
    auto run = fixture::run_swap(a, b, big_t, msg1, msg2, root);
    ASSERT_TRUE(run.has_value());
    const CompletePreSig& pre = run->first;

    // The nonce that final_nonce derives from the stored R' and T is sorted by its y parity. The
    // loop ends by requiring both counters to be non-zero, so both parities must have occurred
    // among the 32 sessions.
    auto r = crypto::musig2::final_nonce(pre.signature().r_prime, big_t.point());
    (r.has_even_y() ? even : odd)++;

    ASSERT_TRUE(pre.verify_adaptor(big_t).has_value());
    auto sig = pre.complete_with(t);
    ASSERT_TRUE(sig.has_value()) << sig.error().debug();
    // The completed signature is an ordinary BIP-340 signature by the tweaked aggregate key.
    EXPECT_TRUE(crypto::musig2::schnorr_verify(run->ctx.xonly(), msg1, *sig));
    // The flipped bit moves with the iteration. For example, i = 9 flips bit 1 of byte 9, and the
    // signature must then fail for the changed message.
    auto flipped = msg1;
    flipped[i % 32] ^= static_cast<uint8_t>(1u << (i % 8));
    EXPECT_FALSE(crypto::musig2::schnorr_verify(run->ctx.xonly(), flipped, *sig));

    auto final_sig = *ValidatedFinalSig::from_bytes(*sig);
    // extract_secret recovers t from the pre-signature and the completed signature, and the test
    // requires the exact scalar that was generated.
    auto back = pre.extract_secret(final_sig);
    ASSERT_TRUE(back.has_value()) << back.error().debug();
    EXPECT_EQ(back->scalar(), t.scalar());

    // The second completion's pre-signature completes with the same t.
    auto sig2 = run->second.complete_with(t);
    ASSERT_TRUE(sig2.has_value());
    EXPECT_TRUE(crypto::musig2::schnorr_verify(run->ctx.xonly(), msg2, *sig2));

    // A wrong secret is refused as a Verification error instead of producing an invalid signature.
    expect_error(pre.complete_with(t2).error(), ErrorKind::Verification,
                 "adaptor secret does not match this pre-signature's T");
    expect_error(pre.verify_adaptor(big_t2).error(), ErrorKind::Verification,
                 "pre-signature bound to a different adaptor point");
    auto bytes = pre.to_bytes();
    // Offsets 132 to 163 hold the stored message, so this edit always lands in the message. The
    // tampered record must then fail adaptor verification when it is read.
    bytes[132 + (i % 32)] ^= static_cast<uint8_t>(1u << (i % 8));
    expect_error(CompletePreSig::from_bytes(bytes).error(), ErrorKind::Verification,
                 "complete pre-signature failed adaptor verification");
    // The other completion's final signature is unrelated to this pre-signature.
    expect_error(pre.extract_secret(*ValidatedFinalSig::from_bytes(*sig2)).error(),
                 ErrorKind::Verification, "final signature unrelated to this pre-signature");

    // Parsing the writer's own bytes must give back a pre-signature equal to the original.
    auto reread = CompletePreSig::from_bytes(pre.to_bytes());
    ASSERT_TRUE(reread.has_value()) << reread.error().debug();
    EXPECT_EQ(*reread, pre);
  }
  EXPECT_GT(even, 0);
  EXPECT_GT(odd, 0);
}

// The default member initializers draw new random signers, a new adaptor pair and new messages
// each time a PreFixture is built. tt.first is the secret and tt.second is the point T.
struct PreFixture {
  fixture::Signer a = fixture::random_signer();
  fixture::Signer b = fixture::random_signer();
  std::pair<AdaptorSecret, AdaptorPoint> tt = *AdaptorSecret::generate();
  std::array<uint8_t, 32> msg1 = random32(), msg2 = random32();
};

TEST(AdaptorSessions, ExtractRefusesZeroAndSecretsThatDoNotOpenT) {
  PreFixture f;
  auto run = fixture::run_swap(f.a, f.b, f.tt.second, f.msg1, f.msg2, random32());
  ASSERT_TRUE(run);
  const auto& pre = run->first;
  // The forged final signature takes the x bytes of the real final nonce, so only its s half
  // differs from what a real completion would produce.
  auto r = crypto::musig2::final_nonce(pre.signature().r_prime, f.tt.second.point());
  std::array<uint8_t, 64> forged;
  auto rx = r.x_bytes();
  std::copy(rx.begin(), rx.end(), forged.begin());
  // s = s' reveals t = 0 whichever the parity.
  std::copy(pre.signature().s_prime.bytes().begin(), pre.signature().s_prime.bytes().end(),
            forged.begin() + 32);
  // The zero check fires before the check that the secret opens T, so this case reports "zero" and
  // not a mismatch.
  expect_error(pre.extract_secret(*ValidatedFinalSig::from_bytes(forged)).error(),
               ErrorKind::Verification, "extracted adaptor secret is zero");
  // Same R, another s: a secret comes out, but it does not open T.
  forged[63] ^= 1;
  // Flipping the lowest bit of s gives a non-zero secret that does not open T. This case reports
  // Abort, while the zero case above reports Verification.
  expect_error(pre.extract_secret(*ValidatedFinalSig::from_bytes(forged)).error(), ErrorKind::Abort,
               "extracted secret does not open the published T; aborting");
}

// The layout is version (1 byte), R' (33), s' (32), two keys (33 each), message (32), T (33),
// tweak flag (1) and tweak (32): 1+33+32+33+33+32+33+1+32 = 230.
TEST(CompletePreSigForm, LayoutAndRoundTrip) {
  PreFixture f;
  auto root = random32();
  auto run = fixture::run_swap(f.a, f.b, f.tt.second, f.msg1, f.msg2, root);
  ASSERT_TRUE(run);
  auto bytes = run->first.to_bytes();
  ASSERT_EQ(bytes.size(), 230u);
  EXPECT_EQ(bytes[0], 2);
  // The keys come from the context in the order it stores them, and context_for sorts them by
  // bytes before aggregating.
  auto keys = run->ctx.pubkeys();
  EXPECT_TRUE(std::equal(keys[0].begin(), keys[0].end(), bytes.begin() + 66));
  EXPECT_TRUE(std::equal(keys[1].begin(), keys[1].end(), bytes.begin() + 99));
  EXPECT_TRUE(std::equal(f.msg1.begin(), f.msg1.end(), bytes.begin() + 132));
  auto tb = f.tt.second.to_bytes();
  EXPECT_TRUE(std::equal(tb.begin(), tb.end(), bytes.begin() + 164));
  EXPECT_EQ(bytes[197], 1);
  EXPECT_TRUE(std::equal(root.begin(), root.end(), bytes.begin() + 198));

  // Flipping any bit of the stored message breaks the adaptor verification.
  for (size_t bit = 0; bit < 256; ++bit) {
    auto m = bytes;
    // bit / 8 picks the byte and bit % 8 picks the bit; for example, bit 13 flips bit 5 of byte
    // 133. All 256 message bits are covered.
    m[132 + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    auto r = CompletePreSig::from_bytes(m);
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().message(), "complete pre-signature failed adaptor verification");
  }
}

// Several cases break two fields at once, and the expected error names the one checked first.
// Together they fix the reader's order: length, version, signature encoding, keys and T, tweak
// flag, and last the adaptor verification.
TEST(CompletePreSigForm, ReaderRefusalsInOrder) {
  PreFixture f;
  auto run = fixture::run_swap(f.a, f.b, f.tt.second, f.msg1, f.msg2, std::nullopt);
  ASSERT_TRUE(run);
  const auto good = run->first.to_bytes();
  // The run has no root, so the flag is 0 and the tweak bytes are all zero. The flag-0 cases
  // depend on this.
  ASSERT_EQ(good[197], 0);

  // Each case edits its own copy of the good bytes, so exactly the fields a case names are broken.
  auto with = [&](auto edit) {
    auto b = good;
    edit(b);
    return b;
  };
  // Writing the curve order over s' at offset 34 puts s' just outside the valid scalar range.
  auto n = crypto::kCurveOrder;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ErrorKind kind;
    const char* text;
  };
  std::vector<Case> cases = {
      {"229 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1), ErrorKind::Validation,
       "possession record: wrong length"},
      {"231 bytes", with([](auto& b) { b.push_back(0); }), ErrorKind::Validation,
       "possession record: wrong length"},
      {"version 1", with([](auto& b) { b[0] = 1; }), ErrorKind::Validation,
       "possession record: unknown version"},
      {"version 1 and a bad R'", with([](auto& b) {
         // The version is wrong and the R' prefix is invalid, yet the version error is expected,
         // so the version is read before the signature.
         b[0] = 1;
         b[1] = 0x05;
       }),
       ErrorKind::Validation, "possession record: unknown version"},
      {"R' prefix 04", with([](auto& b) { b[1] = 0x04; }), ErrorKind::Validation,
       "possession record: malformed adaptor signature"},
      {"s' = n", with([&](auto& b) { std::copy(n.begin(), n.end(), b.begin() + 34); }),
       ErrorKind::Validation, "possession record: malformed adaptor signature"},
      {"s' = n and a bad key", with([&](auto& b) {
         // s' is out of range and the first key's prefix is invalid, yet the signature error is
         // expected, so the signature is checked before the keys.
         std::copy(n.begin(), n.end(), b.begin() + 34);
         b[66] = 0x07;
       }),
       ErrorKind::Validation, "possession record: malformed adaptor signature"},
      {"first key", with([](auto& b) { b[66] = 0x04; }), ErrorKind::Validation,
       "not a valid compressed secp256k1 point"},
      {"second key", with([](auto& b) { std::fill(b.begin() + 99, b.begin() + 132, 0); }),
       ErrorKind::Validation, "not a valid compressed secp256k1 point"},
      {"T at infinity", with([](auto& b) { std::fill(b.begin() + 164, b.begin() + 197, 0); }),
       ErrorKind::Validation, "not a valid compressed secp256k1 point"},
      {"bad T and flag 2", with([](auto& b) {
         // T is invalid and the flag is 2, yet the point error is expected, so points are checked
         // before the tweak flag.
         b[164] = 0x09;
         b[197] = 2;
       }),
       ErrorKind::Validation, "not a valid compressed secp256k1 point"},
      {"tweak flag 2", with([](auto& b) { b[197] = 2; }), ErrorKind::Validation,
       "possession record: bad tweak flag"},
      // An absent tweak has one form: 32 zero bytes.
      {"flag 0 with a non-zero first tweak byte", with([](auto& b) { b[198] = 1; }),
       ErrorKind::Validation, "possession record: bad tweak flag"},
      {"flag 0 with a non-zero last tweak byte", with([](auto& b) { b[229] = 0x80; }),
       ErrorKind::Validation, "possession record: bad tweak flag"},
      {"tweak flag 1 on an untweaked signature", with([](auto& b) { b[197] = 1; }),
       ErrorKind::Verification, "complete pre-signature failed adaptor verification"},
      {"other T", with([&](auto& b) {
         // A fresh valid T passes every parsing check, so only the final adaptor verification can
         // reject it.
         auto other = AdaptorSecret::generate()->second.to_bytes();
         std::copy(other.begin(), other.end(), b.begin() + 164);
       }),
       ErrorKind::Verification, "complete pre-signature failed adaptor verification"},
      {"swapped key order",
       with([](auto& b) { std::swap_ranges(b.begin() + 66, b.begin() + 99, b.begin() + 99); }),
       ErrorKind::Verification, "complete pre-signature failed adaptor verification"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CompletePreSig::from_bytes(c.bytes);
    ASSERT_FALSE(r.has_value());
    expect_error(r.error(), c.kind, c.text);
  }

  // Flag 0 admits only the zeroed tweak the writer produces, so reading back gives the bytes.
  auto junk = with([](auto& b) { std::fill(b.begin() + 198, b.end(), 0xAB); });
  // With flag 0, a non-zero tweak is refused. The reader therefore accepts only the form the
  // writer produces, which is why the round trip below is byte-exact.
  auto refused = CompletePreSig::from_bytes(junk);
  ASSERT_FALSE(refused.has_value());
  expect_error(refused.error(), ErrorKind::Validation, "possession record: bad tweak flag");
  auto r = CompletePreSig::from_bytes(good);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(r->to_bytes(), good);
}

// Both the stream output of the pre-signature and that of the adaptor secret are checked: the
// first may show only the message and T, and the second must print nothing of the secret.
TEST(CompletePreSigForm, DebugShowsMessageAndPointOnly) {
  PreFixture f;
  auto run = fixture::run_swap(f.a, f.b, f.tt.second, f.msg1, f.msg2, std::nullopt);
  ASSERT_TRUE(run);
  std::ostringstream os;
  os << run->first;
  const std::string text = os.str();
  EXPECT_EQ(text, "CompletePreSig { message: " + encoding::to_hex(f.msg1) +
                      ", t_point: " + encoding::to_hex(f.tt.second.to_bytes()) + ", .. }");
  // The hex of s' must not appear anywhere in the debug text.
  EXPECT_EQ(text.find(encoding::to_hex(run->first.signature().s_prime.bytes())), std::string::npos);
  std::ostringstream secret;
  secret << f.tt.first;
  EXPECT_EQ(secret.str(), "<redacted>");
}

}  // namespace
}  // namespace quorvane::signing::adaptor_test

namespace quorvane::signing::adaptor_test {
namespace {

// The aggregate key's Taproot tweak must land on the output key the Bitcoin layer builds for
// the escrow, or a completion would spend nothing; and the completed signature must pass the
// Bitcoin layer's own BIP-340 check.
TEST(AdaptorSessions, TaprootTweakAgreesWithTheBitcoinLayer) {
  // Four iterations: i = 1 and 3 get a root, and i = 0 and 2 do not.
  for (int i = 0; i < 4; ++i) {
    auto a = fixture::random_signer();
    auto b = fixture::random_signer();
    auto internal = fixture::context_for(a, b, std::nullopt);
    std::optional<std::array<uint8_t, 32>> root;
    if (i % 2) root = random32();
    // Without a root, the context is still tweaked, with an empty span. It is compared with
    // taproot_output_key given no root, so the case without a script tree is covered too.
    auto tweaked = root ? internal.with_taproot_tweak(*root)
                        : internal.with_taproot_tweak(std::span<const uint8_t>());
    ASSERT_TRUE(tweaked.has_value());
    auto out = tx::taproot_output_key(internal.xonly(), root);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(tweaked->xonly(), out->key);
    // The Bitcoin layer's odd_y flag must be the opposite of the even-y test on the tweaked
    // aggregate key.
    EXPECT_EQ(!tweaked->aggregate_key().has_even_y(), out->odd_y);

    // The adaptor swap runs only on the tweaked iterations, because run_swap is given the root to
    // store.
    if (!root) continue;
    auto [t, big_t] = *AdaptorSecret::generate();
    auto msg1 = random32(), msg2 = random32();
    auto run = fixture::run_swap(a, b, big_t, msg1, msg2, root);
    ASSERT_TRUE(run);
    auto sig = run->first.complete_with(t);
    ASSERT_TRUE(sig);
    // The Bitcoin layer's BIP-340 check uses the output key it built itself, not the signing
    // context's key.
    EXPECT_TRUE(tx::bip340_verify(out->key, msg1, *sig));
  }
}

}  // namespace
}  // namespace quorvane::signing::adaptor_test
