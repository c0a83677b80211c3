// Integers modulo the secp256k1 group order n, zero included.
//
// libsecp256k1's public API only knows non-zero secret keys, so this small type fills the gap:
// a 32-byte big-endian value in [0, n-1]. Arithmetic goes through libsecp256k1's constant-time
// seckey functions (tweak_add, tweak_mul, negate); only the zero cases, which carry no secret,
// branch. The bytes are wiped when a Scalar is destroyed, so it may hold secrets (nonces, keys).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace quorvane::crypto {

class Scalar {
 public:
  // Zero.
  Scalar() { bytes_.fill(0); }
  Scalar(const Scalar& o) = default;
  Scalar& operator=(const Scalar& o) = default;
  ~Scalar();

  static Scalar zero() { return Scalar(); }
  static Scalar one();
  // A big-endian value below n, or nothing when it is n or more.
  static std::optional<Scalar> from_bytes(std::span<const uint8_t, 32> be);
  // A big-endian value reduced modulo n (constant time; used for hash outputs and nonces).
  static Scalar from_bytes_reduced(std::span<const uint8_t, 32> be);

  const std::array<uint8_t, 32>& bytes() const { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }
  bool is_zero() const;

  Scalar operator+(const Scalar& o) const;
  Scalar operator-(const Scalar& o) const { return *this + (-o); }
  Scalar operator*(const Scalar& o) const;
  Scalar operator-() const;
  // Constant-time comparison.
  bool operator==(const Scalar& o) const;

 private:
  std::array<uint8_t, 32> bytes_;
};

// The group order n, big-endian.
extern const std::array<uint8_t, 32> kCurveOrder;

// True when the 32 big-endian bytes are below n (zero included).
bool below_curve_order(std::span<const uint8_t, 32> be);

}  // namespace quorvane::crypto
