// Signed manifests: body layout, checks, signing, verification, trust roots and the banner.
#include <gtest/gtest.h>

#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "crypto/secp.h"
#include "encoding/hex.h"
#include "wallet/storage/manifest.h"

namespace {

using namespace quorvane;
using namespace quorvane::wallet::manifest;

// Computed independently (Python struct + hashlib) from the baseline table.
constexpr std::string_view kBaselineBody =
    "03000000000040420f00000000008813000000000000f000000000000000b004000000000000a86100000000"
    "0000900000004800000018000000060000000c000000180000004800000001000000000600000006000000240"
    "000000c00000048000000060000000300";
// Expected id() of the baseline manifest. BaselineBodyAndId checks it against this text and
// against tagged_digest over the body bytes, so any change to the body layout changes this value
// as well.
constexpr std::string_view kBaselineId =
    "cf3b429cd8b40e04db4c0c8cac8d3d3c7e4fdb3ea6f8bd170af09eec47ddb7a7";
// x-only key of the modeled test secret, computed with a standalone libsecp256k1 program.
constexpr std::string_view kModeledXOnly =
    "ce675626dba00b797a02dbee14ea55f0d3dd7c5236306935660f0c87e560d411";

// Builds a 32-byte secret with every byte equal to fill. Fill 0x22 gives the second operator key
// used by the signing and banner tests.
std::array<uint8_t, 32> secret_of(uint8_t fill) {
  std::array<uint8_t, 32> s{};
  s.fill(fill);
  return s;
}

// Composes with first argument 5, the baseline params and Minimal posture, and varies only the
// three bands, the jitter and the quorum. The defaults 6 and 3 are the values the accepted cases
// in ComposeChecksInOrder use.
Result<SignedManifest> with_bands(DelayBand a, DelayBand b, DelayBand c, uint32_t jitter = 6,
                                  uint16_t quorum = 3) {
  const auto base = baseline_manifest();
  return SignedManifest::compose(5, base.params, ClaimDelayPosture::Minimal, a, b, c, jitter,
                                 quorum);
}

// Derives the x-only public key straight through libsecp256k1 rather than through the manifest
// code. Expected keys therefore come from an independent path. A failed step is recorded as a test
// failure, but the function still returns out.
XOnlyKey xonly_of(const std::array<uint8_t, 32>& secret) {
  secp256k1_keypair kp;
  secp256k1_xonly_pubkey xpk;
  XOnlyKey out{};
  EXPECT_TRUE(secp256k1_keypair_create(crypto::secp_context(), &kp, secret.data()));
  EXPECT_TRUE(secp256k1_keypair_xonly_pub(crypto::secp_context(), &xpk, nullptr, &kp));
  secp256k1_xonly_pubkey_serialize(crypto::secp_context(), out.data(), &xpk);
  return out;
}

// Signs arbitrary body bytes, for envelopes that sign_manifest would never produce.
std::array<uint8_t, kEnvelopeSize> sign_raw(std::span<const uint8_t, kBodySize> body) {
  // The envelope is the body followed by the Schnorr signature at offset kBodySize. Because this
  // path skips check_manifest, a malformed body still carries a good signature, so a refusal comes
  // from decoding and not from the signature check.
  std::array<uint8_t, kEnvelopeSize> env{};
  std::copy(body.begin(), body.end(), env.begin());
  const auto secret = ModeledTrustRoot::test_secret();
  secp256k1_keypair kp;
  EXPECT_TRUE(secp256k1_keypair_create(crypto::secp_context(), &kp, secret.data()));
  // This is the same tagged digest that id() returns, so the signature commits to exactly the body
  // bytes.
  const auto digest = tagged_digest(body);
  // With null auxiliary randomness, the signature depends only on the key and the digest.
  EXPECT_TRUE(secp256k1_schnorrsig_sign32(crypto::secp_context(), env.data() + kBodySize,
                                          digest.data(), &kp, nullptr));
  return env;
}

// Pins the wire form. The body hex and the id must match values computed outside this code.
// Decoding the body and encoding it again must give back identical bytes and an equal manifest.
TEST(Manifest, BaselineBodyAndId) {
  const auto m = baseline_manifest();
  EXPECT_TRUE(check_manifest(m));
  const auto body = m.body_bytes();
  EXPECT_EQ(encoding::to_hex(body), kBaselineBody);
  EXPECT_EQ(encoding::to_hex(m.id()), kBaselineId);
  // id() is the digest of the serialized body alone, not of the signed envelope.
  EXPECT_EQ(m.id(), tagged_digest(body));
  auto decoded = SignedManifest::from_body(body);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, m);
  EXPECT_EQ(decoded->body_bytes(), body);
  EXPECT_EQ(m.params, baseline_params());
  EXPECT_EQ(m.active_band(), (DelayBand{6, 36}));
}

// Several cases break more than one rule at once, so they fix which message wins. Min above max
// beats ordering, the claim-window check beats ordering, and jitter beats quorum.
TEST(Manifest, ComposeChecksInOrder) {
  const std::string min_max = "manifest: delay bound min exceeds max";
  const std::string inside =
      "manifest: delay bound must stay strictly inside the worst-case claim window";
  const std::string order = "manifest: posture bounds must be non-decreasing";
  const std::string jitter = "manifest: two-sided funding jitter exceeds the co-funding window";
  struct Case {
    DelayBand a, b, c;
    uint32_t jitter;
    uint16_t quorum;
    std::optional<Error> error;
  };
  // Baseline W = 72 + 24 - 12 - 6 = 78.
  const std::vector<Case> cases = {
      {{0, 6}, {6, 36}, {12, 72}, 6, 3, std::nullopt},
      {{5, 5}, {6, 6}, {77, 77}, 6, 1, std::nullopt},              // min = max, max = W - 1
      {{0, 6}, {6, 36}, {12, 78}, 6, 3, Error::deadline(inside)},  // max = W
      {{0, 78}, {0, 5}, {0, 1}, 6, 3, Error::deadline(inside)},
      {{2, 6}, {1, 36}, {12, 72}, 6, 3, Error::deadline(order)},   // moderate min below
      {{0, 6}, {0, 5}, {12, 72}, 6, 3, Error::deadline(order)},    // moderate max below
      {{0, 6}, {6, 5}, {12, 72}, 6, 3, Error::deadline(min_max)},  // before any ordering
      {{0, 6}, {6, 36}, {5, 72}, 6, 3, Error::deadline(order)},    // aggressive min below
      {{0, 6}, {6, 36}, {12, 35}, 6, 3, Error::deadline(order)},
      {{7, 6}, {6, 36}, {12, 72}, 6, 3, Error::deadline(min_max)},
      {{0, 6}, {6, 36}, {12, 72}, 7, 3, Error::deadline(jitter)},
      {{0, 6}, {6, 36}, {12, 72}, 0x80000000u, 3, Error::deadline(jitter)},  // 2x does not wrap
      {{0, 6}, {6, 36}, {12, 72}, 6, 0, Error::validation("manifest: quorum must be >= 1")},
      {{0, 6}, {6, 36}, {12, 72}, 7, 0, Error::deadline(jitter)},  // jitter before quorum
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto r = with_bands(c.a, c.b, c.c, c.jitter, c.quorum);
    // gtest evaluates the streamed message only when the expectation fails, so r.error() is never
    // read on a successful result.
    if (!c.error) {
      EXPECT_TRUE(r) << i << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error(), *c.error) << i;
    }
  }
  // Params are checked first and their error comes back unchanged.
  auto params = baseline_params();
  // Margin 0 is a value that validate() rejects. The kind check confirms the error surfaces as a
  // Deadline error and not as a manifest validation error.
  params.margin = 0;
  auto r = SignedManifest::compose(1, params, ClaimDelayPosture::Moderate, {0, 6}, {6, 36},
                                   {12, 72}, 6, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), params.validate().error());
  EXPECT_EQ(r.error().kind(), ErrorKind::Deadline);
}

TEST(Manifest, SigningIsDeterministicAndVerifies) {
  auto m = with_bands({0, 6}, {6, 36}, {12, 72});
  ASSERT_TRUE(m);
  const auto secret = ModeledTrustRoot::test_secret();
  auto env1 = sign_manifest(*m, secret);
  auto env2 = sign_manifest(*m, secret);
  ASSERT_TRUE(env1 && env2);
  // Two signatures over the same manifest with the same key must be byte-identical.
  EXPECT_EQ(*env1, *env2);
  // The envelope begins with the unchanged body bytes.
  EXPECT_TRUE(std::equal(env1->begin(), env1->begin() + kBodySize, m->body_bytes().begin()));

  auto verified = verify_manifest(*env1, ModeledTrustRoot());
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(*verified, *m);
  // inspect_envelope takes no trust root, yet it decodes the same manifest.
  EXPECT_EQ(*inspect_envelope(*env1), *m);

  // Another operator's key does not verify it.
  const auto other = secret_of(0x22);
  const XOnlyKey other_x = xonly_of(other);
  // A well-formed signature under a different pinned key is a verification error. It is distinct
  // from the validation errors used for format problems.
  EXPECT_EQ(verify_manifest(*env1, PinnedTrustRoot(other_x)).error(),
            Error::verification("manifest: signature does not verify"));
  auto env3 = sign_manifest(*m, other);
  ASSERT_TRUE(env3);
  EXPECT_TRUE(verify_manifest(*env3, PinnedTrustRoot(other_x)));

  // Keys that are not points.
  XOnlyKey not_a_point{};
  not_a_point.fill(0xFF);
  // A key that does not parse gets its own message, separate from a signature mismatch, although
  // both are verification errors.
  EXPECT_EQ(verify_manifest(*env1, PinnedTrustRoot(not_a_point)).error(),
            Error::verification("manifest: invalid trust-root key"));
  EXPECT_EQ(verify_manifest(*env1, PinnedTrustRoot(XOnlyKey{})).error(),
            Error::verification("manifest: invalid trust-root key"));

  // Unusable secrets: zero and the group order.
  const auto order = *encoding::from_hex_fixed<32>(
      "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  // Secrets outside 1..n-1 cannot form a keypair, so signing returns a validation error instead of
  // an envelope.
  EXPECT_EQ(sign_manifest(*m, secret_of(0)).error(),
            Error::validation("invalid operator secret key"));
  EXPECT_EQ(sign_manifest(*m, order).error(), Error::validation("invalid operator secret key"));
  // Signing checks the manifest first.
  auto bad = *m;
  // This copy is edited directly and never passes through compose, so only sign_manifest's own
  // check can catch quorum 0.
  bad.quorum_q = 0;
  EXPECT_EQ(sign_manifest(bad, secret).error(), Error::validation("manifest: quorum must be >= 1"));
}

TEST(Manifest, EnvelopeFormatRefusals) {
  const auto base = baseline_manifest();
  const auto env = *sign_manifest(base, ModeledTrustRoot::test_secret());
  const ModeledTrustRoot root;
  // resize truncates or zero-pads the valid envelope, so the only fault in each case is its
  // length.
  for (size_t len : {0u, 105u, 168u, 170u}) {
    std::vector<uint8_t> e(env.begin(), env.end());
    e.resize(len, 0);
    EXPECT_EQ(verify_manifest(e, root).error(),
              Error::validation("manifest: wrong envelope length"))
        << len;
    EXPECT_EQ(inspect_envelope(e).error(), Error::validation("manifest: wrong envelope length"));
  }
  struct Case {
    size_t offset;
    uint8_t value;
    const char* error;
  };
  // Offsets 0, 1 and 74 hold the format, network and posture bytes. Each altered body is
  // re-signed, so the refusal comes from decoding it.
  for (const Case& c :
       {Case{0, 2, "manifest: unknown format"}, Case{1, 1, "manifest: wrong network"},
        Case{74, 3, "manifest: unknown posture"}}) {
    auto body = base.body_bytes();
    body[c.offset] = c.value;
    const auto signed_env = sign_raw(body);  // a valid signature over the odd body
    EXPECT_EQ(verify_manifest(signed_env, root).error(), Error::validation(c.error));
    EXPECT_EQ(inspect_envelope(signed_env).error(), Error::validation(c.error));
  }
  // Every posture byte decodes to its value.
  for (uint8_t p : {0, 1, 2}) {
    auto body = base.body_bytes();
    body[74] = p;
    auto m = verify_manifest(sign_raw(body), root);
    ASSERT_TRUE(m);
    EXPECT_EQ(static_cast<uint8_t>(m->posture), p);
  }
}

// Every single-bit flip across the whole envelope must be refused. A flip in the body may fail
// either as a format error or as a bad signature, so only flips in the signature bytes have their
// message pinned.
TEST(Manifest, AnyFlippedBitIsRefused) {
  const auto env = *sign_manifest(baseline_manifest(), ModeledTrustRoot::test_secret());
  const ModeledTrustRoot root;
  for (size_t byte = 0; byte < kEnvelopeSize; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      auto e = env;
      e[byte] ^= static_cast<uint8_t>(1 << bit);
      auto r = verify_manifest(e, root);
      ASSERT_FALSE(r) << byte << "/" << bit;
      if (byte >= kBodySize) {
        EXPECT_EQ(r.error(), Error::verification("manifest: signature does not verify"));
      }
    }
  }
}

TEST(Manifest, TrustRootsAndBanner) {
  // The modeled root must expose the key computed outside this code.
  EXPECT_EQ(encoding::to_hex(ModeledTrustRoot().operator_xonly()), kModeledXOnly);
  // This build pins the modeled key unless configured otherwise.
  EXPECT_EQ(encoding::to_hex(PINNED_OPERATOR_XONLY), QUORVANE_PINNED_OPERATOR_XONLY);
  EXPECT_EQ(PinnedTrustRoot(PINNED_OPERATOR_XONLY).operator_xonly(), PINNED_OPERATOR_XONLY);

  const auto modeled = ModeledTrustRoot().operator_xonly();
  // pinned_key_problem names the two unusable pins, the public modeled key and a value that is not
  // a valid x-only key. An ordinary valid key produces no banner.
  EXPECT_EQ(pinned_key_problem(modeled), "the pinned trust root is the PUBLIC modeled/test key");
  XOnlyKey invalid{};
  invalid.fill(0xFF);
  EXPECT_EQ(pinned_key_problem(invalid), "the pinned trust root is not a valid x-only key");
  EXPECT_FALSE(pinned_key_banner(xonly_of(secret_of(0x22))));

  // The banner is framed by two lines of 70 '!' and repeats pinned_key_problem's wording for the
  // modeled key.
  const std::string bar(70, '!');
  EXPECT_EQ(*pinned_key_banner(modeled),
            bar + "\n" +
                "!!! UNSHIPPABLE BUILD: the pinned trust root is the PUBLIC modeled/test key.\n"
                "!!! Anyone can forge signed manifests for this wallet. DO NOT\n"
                "!!! DISTRIBUTE; rebuild with the real operator pubkey pinned in\n"
                "!!! PINNED_OPERATOR_XONLY (see scripts/build-release.sh).\n" +
                bar + "\n");
}

TEST(Manifest, PostureText) {
  // The names must match the enum spellings exactly.
  EXPECT_EQ(posture_name(ClaimDelayPosture::Minimal), "Minimal");
  EXPECT_EQ(posture_name(ClaimDelayPosture::Moderate), "Moderate");
  EXPECT_EQ(posture_name(ClaimDelayPosture::Aggressive), "Aggressive");
}

}  // namespace
