#include "crypto/scalar.h"

#include <secp256k1.h>

#include "crypto/secp.h"
#include "crypto/secret.h"

namespace quorvane::crypto {

const std::array<uint8_t, 32> kCurveOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

namespace {

// x - n over four 64-bit limbs; returns the borrow (1 when x < n).
uint64_t sub_order(std::span<const uint8_t, 32> x, std::array<uint8_t, 32>& out) {
  uint64_t borrow = 0;
  for (int limb = 3; limb >= 0; --limb) {
    uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) {
      a = (a << 8) | x[limb * 8 + i];
      b = (b << 8) | kCurveOrder[limb * 8 + i];
    }
    unsigned __int128 d = static_cast<unsigned __int128>(a) - b - borrow;
    uint64_t r = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
    for (int i = 7; i >= 0; --i) {
      out[limb * 8 + i] = static_cast<uint8_t>(r);
      r >>= 8;
    }
  }
  return borrow;
}

}  // namespace

Scalar::~Scalar() {
  wipe(bytes_.data(), bytes_.size());
}

Scalar Scalar::one() {
  Scalar s;
  s.bytes_[31] = 1;
  return s;
}

bool below_curve_order(std::span<const uint8_t, 32> be) {
  std::array<uint8_t, 32> scratch;
  bool below = sub_order(be, scratch) == 1;
  wipe(scratch.data(), scratch.size());
  return below;
}

std::optional<Scalar> Scalar::from_bytes(std::span<const uint8_t, 32> be) {
  if (!below_curve_order(be)) return std::nullopt;
  Scalar s;
  std::copy(be.begin(), be.end(), s.bytes_.begin());
  return s;
}

Scalar Scalar::from_bytes_reduced(std::span<const uint8_t, 32> be) {
  // A 256-bit value is below 2n, so one conditional subtraction reduces it. The choice is made
  // with a mask rather than a branch because the input may be secret (nonce derivation).
  std::array<uint8_t, 32> diff;
  uint64_t borrow = sub_order(be, diff);
  uint8_t keep = static_cast<uint8_t>(0 - borrow);  // 0xFF when be < n
  Scalar s;
  for (size_t i = 0; i < 32; ++i)
    s.bytes_[i] = static_cast<uint8_t>((be[i] & keep) | (diff[i] & static_cast<uint8_t>(~keep)));
  wipe(diff.data(), diff.size());
  return s;
}

bool Scalar::is_zero() const {
  uint8_t acc = 0;
  for (uint8_t b : bytes_) acc |= b;
  return acc == 0;
}

bool Scalar::operator==(const Scalar& o) const {
  uint8_t acc = 0;
  for (size_t i = 0; i < 32; ++i) acc |= static_cast<uint8_t>(bytes_[i] ^ o.bytes_[i]);
  return acc == 0;
}

Scalar Scalar::operator+(const Scalar& o) const {
  if (is_zero()) return o;
  if (o.is_zero()) return *this;
  Scalar r = *this;
  // Fails only when the sum is zero (o is the negation of this).
  if (!secp256k1_ec_seckey_tweak_add(secp_context(), r.bytes_.data(), o.bytes_.data()))
    return Scalar();
  return r;
}

Scalar Scalar::operator*(const Scalar& o) const {
  if (is_zero() || o.is_zero()) return Scalar();
  Scalar r = *this;
  // Both factors are valid non-zero keys, so the product is too.
  if (!secp256k1_ec_seckey_tweak_mul(secp_context(), r.bytes_.data(), o.bytes_.data()))
    return Scalar();
  return r;
}

Scalar Scalar::operator-() const {
  if (is_zero()) return Scalar();
  Scalar r = *this;
  if (!secp256k1_ec_seckey_negate(secp_context(), r.bytes_.data())) return Scalar();
  return r;
}

}  // namespace quorvane::crypto
