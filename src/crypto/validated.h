// Curve values checked at the border. Whatever reaches the protocol from a peer, a stored record
// or the chain passes through one of these wrappers; each refuses malformed bytes with its own
// fixed Error::Validation text, so the rest of the code only sees well-formed values.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "crypto/point.h"
#include "crypto/scalar.h"
#include "error.h"

namespace quorvane::crypto {

// A compressed secp256k1 point (02/03 prefix, x on the curve). Infinity is never accepted.
// Refusal: "not a valid compressed secp256k1 point".
class ValidatedPoint {
 public:
  static Result<ValidatedPoint> from_bytes(std::span<const uint8_t> bytes33);
  std::array<uint8_t, 33> to_bytes() const { return p_.compressed(); }
  const Point& point() const { return p_; }
  bool operator==(const ValidatedPoint& o) const { return p_ == o.p_; }

 private:
  explicit ValidatedPoint(const Point& p) : p_(p) {}
  Point p_;
};

// A non-zero scalar, big-endian in [1, n-1]. Refusal: "scalar out of range [1, n-1]".
class ValidatedScalar {
 public:
  static Result<ValidatedScalar> from_bytes(std::span<const uint8_t> bytes32);
  const std::array<uint8_t, 32>& to_bytes() const { return s_.bytes(); }
  const Scalar& scalar() const { return s_; }

 private:
  explicit ValidatedScalar(const Scalar& s) : s_(s) {}
  Scalar s_;
};

// A MuSig2 partial signature: big-endian below n, zero accepted.
// Refusal: "partial signature scalar >= n".
class ValidatedPartial {
 public:
  static Result<ValidatedPartial> from_bytes(std::span<const uint8_t> bytes32);
  const std::array<uint8_t, 32>& to_bytes() const { return s_.bytes(); }
  const Scalar& scalar() const { return s_; }
  bool operator==(const ValidatedPartial& o) const { return s_ == o.s_; }

 private:
  explicit ValidatedPartial(const Scalar& s) : s_(s) {}
  Scalar s_;
};

// A BIP-340 signature: the first 32 bytes are the x coordinate of a curve point, the last 32 a
// scalar below n (zero accepted). Refusal: "malformed BIP340 signature".
class ValidatedFinalSig {
 public:
  static Result<ValidatedFinalSig> from_bytes(std::span<const uint8_t> bytes64);
  const std::array<uint8_t, 64>& to_bytes() const { return b_; }

 private:
  explicit ValidatedFinalSig(const std::array<uint8_t, 64>& b) : b_(b) {}
  std::array<uint8_t, 64> b_;
};

// A MuSig2 public nonce: two compressed points. Refusal: "malformed MuSig2 public nonce".
// Equal when both points are equal (used to refuse a nonce reflected back at us).
class ValidatedPubNonce {
 public:
  static Result<ValidatedPubNonce> from_bytes(std::span<const uint8_t> bytes66);
  std::array<uint8_t, 66> to_bytes() const;
  const Point& first() const { return r1_; }
  const Point& second() const { return r2_; }
  bool operator==(const ValidatedPubNonce& o) const { return r1_ == o.r1_ && r2_ == o.r2_; }

 private:
  ValidatedPubNonce(const Point& a, const Point& b) : r1_(a), r2_(b) {}
  Point r1_, r2_;
};

}  // namespace quorvane::crypto
