// Signed parameter manifests: the operator-signed document that fixes every swap's parameters,
// the claim-delay policy, the funding jitter bound and the discovery quorum.
//
// Body, 105 bytes LE: format 3 | network 0 | version u32 | Params (68) | posture u8 |
// three (min u32, max u32) bands | cofunding_jitter_max u32 | quorum_q u16.
// Envelope, 169 bytes: body || BIP-340 signature over tagged_hash("morvel/manifest/v1", body).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "settlement/params.h"

namespace quorvane::wallet::manifest {

using settlement::params::Params;

inline constexpr size_t kBodySize = 105;
inline constexpr size_t kEnvelopeSize = 169;
inline constexpr uint8_t kFormat = 3;
inline constexpr std::string_view kManifestTag = "morvel/manifest/v1";

using XOnlyKey = std::array<uint8_t, 32>;
using ManifestId = std::array<uint8_t, 32>;

enum class ClaimDelayPosture : uint8_t { Minimal = 0, Moderate = 1, Aggressive = 2 };

// "Minimal", "Moderate", "Aggressive".
std::string_view posture_name(ClaimDelayPosture p);
std::ostream& operator<<(std::ostream& os, ClaimDelayPosture p);

// A claim-delay band in blocks.
struct DelayBand {
  uint32_t min = 0;
  uint32_t max = 0;
  bool operator==(const DelayBand&) const = default;
};

struct SignedManifest {
  uint32_t version = 0;
  Params params;
  ClaimDelayPosture posture = ClaimDelayPosture::Moderate;
  DelayBand minimal;
  DelayBand moderate;
  DelayBand aggressive;
  uint32_t cofunding_jitter_max = 0;
  uint16_t quorum_q = 0;

  // Runs the manifest checks (Params::validate, bands, jitter, quorum) and returns the value.
  static Result<SignedManifest> compose(uint32_t version, const Params& params,
                                        ClaimDelayPosture posture, DelayBand minimal,
                                        DelayBand moderate, DelayBand aggressive,
                                        uint32_t cofunding_jitter_max, uint16_t quorum_q);
  // Decodes exactly 105 bytes (anything else: "manifest: wrong body length") and runs every
  // check: format, network, posture byte, then those of compose.
  static Result<SignedManifest> from_body(std::span<const uint8_t> body);

  std::array<uint8_t, kBodySize> body_bytes() const;
  // tagged_digest(body_bytes()): the manifest id shown to users.
  ManifestId id() const;
  // The band of the active posture.
  DelayBand active_band() const;

  bool operator==(const SignedManifest&) const = default;
};

// SHA256(SHA256(tag) || SHA256(tag) || bytes) with tag "morvel/manifest/v1".
ManifestId tagged_digest(std::span<const uint8_t> bytes);

// The checks shared by compose, from_body and sign_manifest, first failure returned.
Status check_manifest(const SignedManifest& m);

// The compiled-in version-0 parameter set the store falls back to, and its Params (the
// configuration's compiled defaults carry the same values).
SignedManifest baseline_manifest();
Params baseline_params();

// The key manifests are verified against.
class ManifestTrustRoot {
 public:
  virtual ~ManifestTrustRoot() = default;
  virtual XOnlyKey operator_xonly() const = 0;
};

// Returns the 32 bytes it holds, unchecked (verification checks them).
class PinnedTrustRoot final : public ManifestTrustRoot {
 public:
  explicit PinnedTrustRoot(const XOnlyKey& key) : key_(key) {}
  XOnlyKey operator_xonly() const override { return key_; }

 private:
  XOnlyKey key_;
};

// The public modeled test operator: anyone can sign manifests for this key.
class ModeledTrustRoot final : public ManifestTrustRoot {
 public:
  XOnlyKey operator_xonly() const override;
  // The test secret itself, for tests and tools that must sign as the modeled operator.
  static std::array<uint8_t, 32> test_secret();
};

// Checks, body (105 bytes), BIP-340 signature without auxiliary randomness (deterministic).
// An unusable secret is Error::Validation "invalid operator secret key".
Result<std::array<uint8_t, kEnvelopeSize>> sign_manifest(const SignedManifest& m,
                                                         std::span<const uint8_t, 32> secret);

// Length 169 ("manifest: wrong envelope length"), from_body, the root's key must parse
// (Error::Verification "manifest: invalid trust-root key"), then the signature (Error::Verification
// "manifest: signature does not verify").
Result<SignedManifest> verify_manifest(std::span<const uint8_t> envelope,
                                       const ManifestTrustRoot& root);

// Length check and from_body, no signature check (for the manifest tool).
Result<SignedManifest> inspect_envelope(std::span<const uint8_t> envelope);

// The operator key pinned into this build (CMake setting QUORVANE_PINNED_OPERATOR_XONLY).
extern const XOnlyKey PINNED_OPERATOR_XONLY;

// Why a pinned key makes this build unshippable: "the pinned trust root is not a valid x-only
// key", "the pinned trust root is the PUBLIC modeled/test key", or nothing for a real key.
std::optional<std::string_view> pinned_key_problem(const XOnlyKey& pinned);

// The six-line warning banner for `reason` (each line ends with '\n'), as the wallet writes it
// to standard error at start-up; nothing when the key is fine.
std::string unshippable_banner(std::string_view reason);
std::optional<std::string> pinned_key_banner(const XOnlyKey& pinned);

}  // namespace quorvane::wallet::manifest
