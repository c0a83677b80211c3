/*
 * Builds, checks, serializes, signs and verifies the operator's parameter manifest. check_manifest
 * holds the shared rules: compose runs it on raw fields, from_body runs it after decoding the
 * fixed-size body, and sign_manifest runs it before signing. body_bytes and from_body must keep
 * the same field order, because both the id and the BIP-340 signature cover the tagged digest of
 * those 105 bytes. verify_manifest decodes the body first and then checks the signature against
 * the trust root's x-only key. pinned_key_problem and the banner helpers flag builds whose pinned
 * key is invalid or equals the modeled test key.
 */
#include "wallet/storage/manifest.h"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <algorithm>
#include <cstring>

#include "crypto/hash.h"
#include "crypto/secp.h"
#include "crypto/secret.h"
#include "encoding/bytes.h"
#include "saturating.h"

#ifndef QUORVANE_PINNED_OPERATOR_XONLY
#error "QUORVANE_PINNED_OPERATOR_XONLY must be set by the build"
#endif

namespace quorvane::wallet::manifest {
namespace {

// Position of the posture byte in the body: format 1 + network 1 + version 4 + Params 68 = 74.
// from_body reads it directly so that a bad posture is rejected before any decoding.
constexpr size_t kPostureOffset = 74;

// Checks one band against the claim window. When previous is given, the band's min and max must
// each be at least the previous band's, so {6,36} after {0,6} passes but {4,36} fails.
Status check_band(DelayBand band, uint64_t window, const DelayBand* previous) {
  if (band.max < band.min) return fail(Error::deadline("manifest: delay bound min exceeds max"));
  // A max equal to the window also fails, so a window of 0 rejects every band.
  if (band.max >= window) {
    return fail(Error::deadline(
        "manifest: delay bound must stay strictly inside the worst-case claim window"));
  }
  if (previous && (band.max < previous->max || band.min < previous->min)) {
    return fail(Error::deadline("manifest: posture bounds must be non-decreasing"));
  }
  return {};
}

consteval uint8_t hex_nibble(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  throw "QUORVANE_PINNED_OPERATOR_XONLY is not hex";  // consteval: a build error, never a throw
}

// Turns the build's 64-digit hex string into 32 key bytes, two digits per byte, with the first
// digit as the high nibble. Any other length stops the build.
consteval XOnlyKey parse_pinned(std::string_view hex) {
  if (hex.size() != 64) throw "QUORVANE_PINNED_OPERATOR_XONLY must be 64 hex digits";
  XOnlyKey out{};
  for (size_t i = 0; i < 32; ++i) {
    out[i] = static_cast<uint8_t>((hex_nibble(hex[2 * i]) << 4) | hex_nibble(hex[2 * i + 1]));
  }
  return out;
}

bool parse_xonly(const XOnlyKey& key, secp256k1_xonly_pubkey& out) {
  return secp256k1_xonly_pubkey_parse(crypto::secp_context(), &out, key.data()) == 1;
}

}  // namespace

// Initialized by the consteval parser at compile time, so a macro that is not exactly 64 hex
// digits fails the build rather than start-up.
const XOnlyKey PINNED_OPERATOR_XONLY = parse_pinned(QUORVANE_PINNED_OPERATOR_XONLY);

std::string_view posture_name(ClaimDelayPosture p) {
  switch (p) {
    case ClaimDelayPosture::Minimal:
      return "Minimal";
    case ClaimDelayPosture::Moderate:
      return "Moderate";
    case ClaimDelayPosture::Aggressive:
      return "Aggressive";
  }
  // Reached only for a byte outside the three enumerators, such as one cast in without the range
  // check that from_body makes.
  return "Unknown";
}

std::ostream& operator<<(std::ostream& os, ClaimDelayPosture p) {
  return os << posture_name(p);
}

Status check_manifest(const SignedManifest& m) {
  QV_CHECK(m.params.validate());
  const Params& p = m.params;
  // Worst-case claim window; 64-bit, so the sum cannot wrap.
  const uint64_t window = sat_sub(sat_sub(uint64_t{p.margin} + p.delta_buffer, p.cofunding_window),
                                  p.claim_confirm_allowance);
  // Each band is checked against the one before it, so the postures can only widen or move upward.
  // With baseline_params the window is 72 + 24 - 12 - 6 = 78 blocks, so the aggressive max of 72
  // passes.
  QV_CHECK(check_band(m.minimal, window, nullptr));
  QV_CHECK(check_band(m.moderate, window, &m.minimal));
  QV_CHECK(check_band(m.aggressive, window, &m.moderate));
  // Twice the jitter bound must fit in the co-funding window: with a window of 12, a jitter of 6
  // passes and 7 fails. Doubling in 64 bits keeps the product from wrapping.
  if (uint64_t{p.cofunding_window} < 2 * uint64_t{m.cofunding_jitter_max}) {
    return fail(
        Error::deadline("manifest: two-sided funding jitter exceeds the co-funding window"));
  }
  if (m.quorum_q == 0) return fail(Error::validation("manifest: quorum must be >= 1"));
  return {};
}

Result<SignedManifest> SignedManifest::compose(uint32_t version, const Params& params,
                                               ClaimDelayPosture posture, DelayBand minimal,
                                               DelayBand moderate, DelayBand aggressive,
                                               uint32_t cofunding_jitter_max, uint16_t quorum_q) {
  SignedManifest m{version, params, posture, minimal, moderate, aggressive, cofunding_jitter_max,
                   quorum_q};
  QV_CHECK(check_manifest(m));
  return m;
}

Result<SignedManifest> SignedManifest::from_body(std::span<const uint8_t> body) {
  if (body.size() != kBodySize) return fail(Error::validation("manifest: wrong body length"));
  if (body[0] != kFormat) return fail(Error::validation("manifest: unknown format"));
  if (body[1] != 0) return fail(Error::validation("manifest: wrong network"));
  if (body[kPostureOffset] > 2) return fail(Error::validation("manifest: unknown posture"));

  // The reader starts after the format and network bytes, and the reads below must follow
  // body_bytes field by field.
  encoding::Reader r(body.subspan(2));
  SignedManifest m;
  m.version = *r.u32le();
  const auto params_bytes = *r.bytes(Params::kSerializedSize);
  m.params = Params::deserialize(
      std::span<const uint8_t, Params::kSerializedSize>(params_bytes.data(), params_bytes.size()));
  // The cast stays in range because the posture byte was checked above.
  m.posture = static_cast<ClaimDelayPosture>(*r.u8());
  for (DelayBand* band : {&m.minimal, &m.moderate, &m.aggressive}) {
    band->min = *r.u32le();
    band->max = *r.u32le();
  }
  m.cofunding_jitter_max = *r.u32le();
  m.quorum_q = *r.u16le();
  // Decoding alone does not make a manifest acceptable; the same rules as compose run on the
  // decoded fields.
  QV_CHECK(check_manifest(m));
  return m;
}

// Writes the header's fixed layout. The id and the signature cover these bytes, so changing any
// field's order or width changes every manifest id.
std::array<uint8_t, kBodySize> SignedManifest::body_bytes() const {
  encoding::Writer w;
  w.u8(kFormat);
  w.u8(0);
  w.u32le(version);
  w.bytes(params.serialize());
  w.u8(static_cast<uint8_t>(posture));
  for (const DelayBand* band : {&minimal, &moderate, &aggressive}) {
    w.u32le(band->min);
    w.u32le(band->max);
  }
  w.u32le(cofunding_jitter_max);
  w.u16le(quorum_q);
  std::array<uint8_t, kBodySize> out{};
  std::copy_n(w.data().begin(), kBodySize, out.begin());
  return out;
}

// Recomputed from a fresh encoding on each call, so two manifests with equal fields have equal
// ids.
ManifestId SignedManifest::id() const {
  return tagged_digest(body_bytes());
}

// Moderate, and any posture value outside the enum, yields the moderate band.
DelayBand SignedManifest::active_band() const {
  switch (posture) {
    case ClaimDelayPosture::Minimal:
      return minimal;
    case ClaimDelayPosture::Aggressive:
      return aggressive;
    case ClaimDelayPosture::Moderate:
      break;
  }
  return moderate;
}

ManifestId tagged_digest(std::span<const uint8_t> bytes) {
  return crypto::tagged_hash(kManifestTag, bytes);
}

Params baseline_params() {
  Params p;
  p.tier_d_sats = 1'000'000;
  p.delta_fee_sats = 5'000;
  p.anchor_sats = 240;
  p.setup_fee_sats = 1'200;
  p.cpfp_reserve_sats = 25'000;
  p.delta_early = 144;
  p.margin = 72;
  p.delta_buffer = 24;
  p.claim_confirm_allowance = 6;
  p.cofunding_window = 12;
  p.onboarding_delay_hours_lo = 24;
  p.onboarding_delay_hours_hi = 72;
  return p;
}

// Version 0 with the Moderate posture, bands {0,6}, {6,36} and {12,72}, a jitter bound of 6 and a
// quorum of 3. With baseline_params these satisfy the band, jitter and quorum checks.
SignedManifest baseline_manifest() {
  return SignedManifest{
      0, baseline_params(), ClaimDelayPosture::Moderate, {0, 6}, {6, 36}, {12, 72}, 6, 3};
}

// Joins two 16-character ASCII strings into 32 bytes with no terminator, giving the same bytes on
// every call.
std::array<uint8_t, 32> ModeledTrustRoot::test_secret() {
  // Two public halves; the key is a published test key, never an operator's.
  static constexpr std::string_view kHi = "quorvane/modeled";
  static constexpr std::string_view kLo = "/test-operator/1";
  std::array<uint8_t, 32> out{};
  std::memcpy(out.data(), kHi.data(), 16);
  std::memcpy(out.data() + 16, kLo.data(), 16);
  return out;
}

// Derives the public key from test_secret on each call. If either libsecp256k1 step failed, the
// array would be returned exactly as it was initialized.
XOnlyKey ModeledTrustRoot::operator_xonly() const {
  const secp256k1_context* ctx = crypto::secp_context();
  const auto secret = test_secret();
  secp256k1_keypair kp;
  secp256k1_xonly_pubkey xpk;
  XOnlyKey out{};
  // Valid by construction (ASCII halves lie far below the group order).
  if (secp256k1_keypair_create(ctx, &kp, secret.data()) &&
      secp256k1_keypair_xonly_pub(ctx, &xpk, nullptr, &kp)) {
    secp256k1_xonly_pubkey_serialize(ctx, out.data(), &xpk);
  }
  return out;
}

Result<std::array<uint8_t, kEnvelopeSize>> sign_manifest(const SignedManifest& m,
                                                         std::span<const uint8_t, 32> secret) {
  // An invalid manifest is refused before the secret is used.
  QV_CHECK(check_manifest(m));
  const auto body = m.body_bytes();
  const secp256k1_context* ctx = crypto::secp_context();
  secp256k1_keypair kp;
  // Wipes the keypair on every return path, including both failure returns below.
  struct Wipe {
    secp256k1_keypair* kp;
    ~Wipe() { crypto::wipe(kp, sizeof *kp); }
  } wipe_kp{&kp};
  if (!secp256k1_keypair_create(ctx, &kp, secret.data())) {
    return fail(Error::validation("invalid operator secret key"));
  }
  const ManifestId digest = tagged_digest(body);
  std::array<uint8_t, kEnvelopeSize> env{};
  std::copy(body.begin(), body.end(), env.begin());
  // Writes the 64-byte signature straight into the envelope after the body: 105 + 64 = 169.
  if (!secp256k1_schnorrsig_sign32(ctx, env.data() + kBodySize, digest.data(), &kp, nullptr)) {
    return fail(Error::abort("BIP-340 signing failed"));
  }
  return env;
}

Result<SignedManifest> inspect_envelope(std::span<const uint8_t> envelope) {
  if (envelope.size() != kEnvelopeSize) {
    return fail(Error::validation("manifest: wrong envelope length"));
  }
  // Only the first 105 bytes are decoded; the signature bytes are ignored.
  return SignedManifest::from_body(envelope.first(kBodySize));
}

Result<SignedManifest> verify_manifest(std::span<const uint8_t> envelope,
                                       const ManifestTrustRoot& root) {
  // The body is decoded and checked before any key or signature work, so a malformed envelope
  // fails with from_body's error.
  SignedManifest m = QV_TRY(inspect_envelope(envelope));
  secp256k1_xonly_pubkey key;
  if (!parse_xonly(root.operator_xonly(), key)) {
    return fail(Error::verification("manifest: invalid trust-root key"));
  }
  // The digest is taken over the envelope's own body bytes, not over a re-encoding of m, so the
  // signature is checked against exactly what was received.
  const ManifestId digest = tagged_digest(envelope.first(kBodySize));
  if (!secp256k1_schnorrsig_verify(crypto::secp_context(), envelope.data() + kBodySize,
                                   digest.data(), digest.size(), &key)) {
    return fail(Error::verification("manifest: signature does not verify"));
  }
  return m;
}

std::optional<std::string_view> pinned_key_problem(const XOnlyKey& pinned) {
  secp256k1_xonly_pubkey key;
  // Validity is checked first, so an unparsable key reports that reason and skips the comparison
  // with the test key.
  if (!parse_xonly(pinned, key)) return "the pinned trust root is not a valid x-only key";
  if (pinned == ModeledTrustRoot().operator_xonly()) {
    return "the pinned trust root is the PUBLIC modeled/test key";
  }
  return std::nullopt;
}

std::string unshippable_banner(std::string_view reason) {
  const std::string bar(70, '!');
  std::string out;
  out += bar + "\n";
  out += "!!! UNSHIPPABLE BUILD: " + std::string(reason) + ".\n";
  out += "!!! Anyone can forge signed manifests for this wallet. DO NOT\n";
  out += "!!! DISTRIBUTE; rebuild with the real operator pubkey pinned in\n";
  out += "!!! PINNED_OPERATOR_XONLY (see scripts/build-release.sh).\n";
  out += bar + "\n";
  return out;
}

std::optional<std::string> pinned_key_banner(const XOnlyKey& pinned) {
  const auto reason = pinned_key_problem(pinned);
  if (!reason) return std::nullopt;
  return unshippable_banner(*reason);
}

}  // namespace quorvane::wallet::manifest
