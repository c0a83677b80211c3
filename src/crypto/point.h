// Points of secp256k1 over libsecp256k1's public API, and the point at infinity.
//
// libsecp256k1 cannot represent infinity (a sum that cancels simply fails), yet MuSig2 needs it:
// an aggregate nonce half may be infinite, and so may a signer's effective nonce. `Point` is a
// finite point; `MaybePoint` is a `Point` or infinity, with the group law defined on both.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <secp256k1.h>

#include "crypto/scalar.h"

namespace quorvane::crypto {

class Point {
 public:
  // Parses a 33-byte compressed encoding (02/03 prefix, x on the curve); nothing otherwise.
  static std::optional<Point> from_compressed(std::span<const uint8_t> bytes33);
  // The point with even y whose x coordinate is these 32 bytes (BIP-340 lift_x); nothing when
  // x is not a coordinate of a curve point (including x >= p).
  static std::optional<Point> lift_x(std::span<const uint8_t, 32> x);
  // The generator G.
  static const Point& generator();

  std::array<uint8_t, 33> compressed() const;
  std::array<uint8_t, 32> x_bytes() const;
  bool has_even_y() const;
  Point negated() const;
  // libsecp256k1's representation, for calls into the library (x-only keys, verification).
  const secp256k1_pubkey& raw() const { return key_; }

  bool operator==(const Point& o) const { return compressed() == o.compressed(); }

 private:
  explicit Point(const secp256k1_pubkey& k) : key_(k) {}
  friend class MaybePoint;
  secp256k1_pubkey key_;
};

class MaybePoint {
 public:
  // Infinity.
  MaybePoint() = default;
  MaybePoint(const Point& p) : p_(p) {}  // NOLINT: a finite point is a MaybePoint
  static MaybePoint infinity() { return MaybePoint(); }

  // k·G. Uses libsecp256k1's constant-time key generation, so k may be secret. Zero gives
  // infinity.
  static MaybePoint base_mul(const Scalar& k);
  // 33 zero bytes are infinity; otherwise as Point::from_compressed.
  static std::optional<MaybePoint> from_compressed_ext(std::span<const uint8_t> bytes33);

  bool is_infinity() const { return !p_.has_value(); }
  const Point& point() const { return *p_; }  // only when finite
  const std::optional<Point>& get() const { return p_; }

  MaybePoint operator+(const MaybePoint& o) const;
  MaybePoint operator-() const;
  // k·P for a public k (libsecp256k1's tweak_mul); zero or infinity gives infinity.
  MaybePoint operator*(const Scalar& k) const;
  // The compressed encoding, 33 zero bytes for infinity.
  std::array<uint8_t, 33> compressed_ext() const;

  bool operator==(const MaybePoint& o) const;

 private:
  std::optional<Point> p_;
};

// The sum of several points (infinity when empty or when they cancel).
MaybePoint sum_points(std::span<const MaybePoint> points);

}  // namespace quorvane::crypto
