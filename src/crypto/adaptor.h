// The adaptor secret t, its point T = t·G, and `CompletePreSig`: the aggregate MuSig2 adaptor
// pre-signature of one completion transaction. SH completes it with t; SL keeps it to read t
// back out of SH's published signature; the possession record stores its 230-byte form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <utility>
#include <vector>

#include "crypto/musig2.h"
#include "crypto/point.h"
#include "crypto/scalar.h"
#include "crypto/validated.h"
#include "error.h"

namespace quorvane::crypto {

// T, the point that every pre-signature of a swap is bound to; its 33-byte compressed form is
// the body of the message announcing it.
class AdaptorPoint {
 public:
  explicit AdaptorPoint(const Point& p) : p_(p) {}
  // As ValidatedPoint: "not a valid compressed secp256k1 point".
  static Result<AdaptorPoint> from_bytes(std::span<const uint8_t> bytes33);
  std::array<uint8_t, 33> to_bytes() const { return p_.compressed(); }
  const Point& point() const { return p_; }
  bool operator==(const AdaptorPoint& o) const { return p_ == o.p_; }

 private:
  Point p_;
};

// t, a non-zero scalar. Move-only; wiped on drop; prints as "<redacted>".
class AdaptorSecret {
 public:
  AdaptorSecret(AdaptorSecret&&) = default;
  AdaptorSecret& operator=(AdaptorSecret&&) = default;
  AdaptorSecret(const AdaptorSecret&) = delete;
  AdaptorSecret& operator=(const AdaptorSecret&) = delete;

  // Draws t from the OS random source: up to 8 draws, each buffer wiped after use, the first
  // in [1, n-1] accepted. Returns t and T. A failing source passes its Error::Abort through;
  // 8 refused draws are Error::Abort "OS randomness returned out-of-range scalars repeatedly".
  static Result<std::pair<AdaptorSecret, AdaptorPoint>> generate();
  // t from stored bytes; Error::Validation "scalar out of range [1, n-1]" unless in [1, n-1].
  static Result<AdaptorSecret> from_bytes(std::span<const uint8_t> bytes32);

  // T = t·G.
  AdaptorPoint point() const;
  const Scalar& scalar() const { return t_; }
  std::span<const uint8_t, 32> bytes() const { return t_.bytes(); }
  AdaptorSecret clone() const { return AdaptorSecret(t_); }

 private:
  explicit AdaptorSecret(const Scalar& t) : t_(t) {}
  Scalar t_;
};

inline std::ostream& operator<<(std::ostream& os, const AdaptorSecret&) {
  return os << "<redacted>";
}

// The aggregate adaptor pre-signature of one completion: signer keys in aggregation order, the
// optional Taproot merkle root the aggregate key was tweaked with, the 32-byte message, T, and
// the adaptor signature (R', s'), R' possibly infinite and s' possibly zero.
class CompletePreSig {
 public:
  static constexpr size_t kSerializedSize = 230;  // two signers

  // Builds the pre-signature and its key context (KeyAgg over `pubkeys`, then the Taproot
  // tweak when a merkle root is given). Does not verify the signature. Errors:
  // Validation "key aggregation failed" / "taproot tweak".
  static Result<CompletePreSig> from_parts(std::span<const musig2::PubKey> pubkeys,
                                           const std::optional<std::array<uint8_t, 32>>& tweak,
                                           const std::array<uint8_t, 32>& message,
                                           const AdaptorPoint& t_point,
                                           const musig2::AdaptorSig& sig);

  // Version-2 form: 164 + 33·n bytes (230 for two signers).
  std::vector<uint8_t> to_bytes() const;
  // Parses and verifies the version-2 form of two signers. Checks, in order: length, version,
  // adaptor signature encoding, the two keys and T, tweak flag (and zero tweak bytes when the
  // flag is 0: "possession record: bad tweak flag"), key aggregation, Taproot
  // tweak, then verify_adaptor. Errors are Validation ("possession record: ...", or the point
  // text) except the final verification, which passes through as Verification.
  static Result<CompletePreSig> from_bytes(std::span<const uint8_t> bytes);

  // Checks that the pre-signature is bound to `t` and verifies as a single-signer BIP-340
  // adaptor signature over the message against the aggregate (tweaked) x-only key.
  // Errors: Verification "pre-signature bound to a different adaptor point" /
  // "complete pre-signature failed adaptor verification".
  Status verify_adaptor(const AdaptorPoint& t) const;
  // The final 64-byte BIP-340 signature (x(R), s' ± t), verified before it is returned. Errors
  // (Verification): "adaptor secret does not match this pre-signature's T", "adapting produced
  // an invalid signature", "completed signature failed BIP340 verification".
  Result<std::array<uint8_t, 64>> complete_with(const AdaptorSecret& t) const;
  // Reads t back from a final signature made from this pre-signature. Errors: Verification
  // "final signature unrelated to this pre-signature" / "extracted adaptor secret is zero";
  // Abort "extracted secret does not open the published T; aborting".
  Result<AdaptorSecret> extract_secret(const ValidatedFinalSig& final_sig) const;

  const std::array<uint8_t, 32>& message() const { return message_; }
  const AdaptorPoint& t_point() const { return t_point_; }
  const musig2::KeyAggContext& key_context() const { return ctx_; }
  const std::optional<std::array<uint8_t, 32>>& tweak() const { return tweak_; }
  const musig2::AdaptorSig& signature() const { return sig_; }
  std::array<uint8_t, 32> aggregate_xonly() const { return ctx_.xonly(); }

  bool operator==(const CompletePreSig& o) const { return to_bytes() == o.to_bytes(); }

 private:
  CompletePreSig(musig2::KeyAggContext ctx, std::optional<std::array<uint8_t, 32>> tweak,
                 const std::array<uint8_t, 32>& message, const AdaptorPoint& t,
                 const musig2::AdaptorSig& sig)
      : ctx_(std::move(ctx)), tweak_(tweak), message_(message), t_point_(t), sig_(sig) {}
  musig2::KeyAggContext ctx_;
  std::optional<std::array<uint8_t, 32>> tweak_;
  std::array<uint8_t, 32> message_;
  AdaptorPoint t_point_;
  musig2::AdaptorSig sig_;
};

// Shows the message and T only: "CompletePreSig { message: <hex>, t_point: <hex>, .. }".
std::ostream& operator<<(std::ostream& os, const CompletePreSig& p);

}  // namespace quorvane::crypto
