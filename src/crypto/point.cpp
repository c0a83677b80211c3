/*
 * Wraps libsecp256k1's public-key type as `Point`, a finite curve point, and adds `MaybePoint`,
 * which is either such a point or infinity. Each operation handles the infinity and zero-scalar
 * cases itself before calling the library, because the library cannot return infinity. The library
 * calls that would produce infinity fail, and those failures are turned into infinity here. Every
 * call goes through the shared context from `secp_context()`.
 */
#include "crypto/point.h"

#include <secp256k1_extrakeys.h>

#include <cstring>
#include <vector>

#include "crypto/secp.h"

namespace quorvane::crypto {

std::optional<Point> Point::from_compressed(std::span<const uint8_t> bytes33) {
  // The library also parses 65-byte and hybrid forms; only the 33-byte compressed form is ours.
  if (bytes33.size() != 33 || (bytes33[0] != 0x02 && bytes33[0] != 0x03)) return std::nullopt;
  secp256k1_pubkey k;
  // Parsing also checks that x is on the curve. The size and prefix test above has already turned
  // away uncompressed and hybrid encodings.
  if (!secp256k1_ec_pubkey_parse(secp_context(), &k, bytes33.data(), 33)) return std::nullopt;
  return Point(k);
}

std::optional<Point> Point::lift_x(std::span<const uint8_t, 32> x) {
  std::array<uint8_t, 33> c;
  // The 0x02 prefix asks for the even-y point, so the result always has even y. An x that is off
  // the curve, or not below p, makes the parse fail, and nothing is returned.
  c[0] = 0x02;
  std::memcpy(c.data() + 1, x.data(), 32);
  return from_compressed(c);
}

const Point& Point::generator() {
  // The point is parsed once, on the first call. Every later call returns this same object.
  static const Point g = [] {
    static constexpr std::array<uint8_t, 33> kG = {
        0x02, 0x79, 0xBE, 0x66, 0x7E, 0xF9, 0xDC, 0xBB, 0xAC, 0x55, 0xA0,
        0x62, 0x95, 0xCE, 0x87, 0x0B, 0x07, 0x02, 0x9B, 0xFC, 0xDB, 0x2D,
        0xCE, 0x28, 0xD9, 0x59, 0xF2, 0x81, 0x5B, 0x16, 0xF8, 0x17, 0x98};
    return *from_compressed(kG);
  }();
  return g;
}

std::array<uint8_t, 33> Point::compressed() const {
  std::array<uint8_t, 33> out;
  // `len` is both input and output. It gives the buffer size, and the compressed form fills all 33
  // bytes.
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(secp_context(), out.data(), &len, &key_, SECP256K1_EC_COMPRESSED);
  return out;
}

std::array<uint8_t, 32> Point::x_bytes() const {
  auto c = compressed();
  std::array<uint8_t, 32> x;
  std::memcpy(x.data(), c.data() + 1, 32);
  return x;
}

bool Point::has_even_y() const {
  // A compressed prefix of 0x02 means even y, and 0x03 means odd y.
  return compressed()[0] == 0x02;
}

Point Point::negated() const {
  secp256k1_pubkey k = key_;
  if (!secp256k1_ec_pubkey_negate(secp_context(), &k)) {
    // Documented to always succeed.
  }
  return Point(k);
}

MaybePoint MaybePoint::base_mul(const Scalar& k) {
  // Zero is handled here because `secp256k1_ec_pubkey_create` rejects a zero secret key.
  if (k.is_zero()) return MaybePoint();
  secp256k1_pubkey out;
  if (!secp256k1_ec_pubkey_create(secp_context(), &out, k.data())) return MaybePoint();
  return MaybePoint(Point(out));
}

std::optional<MaybePoint> MaybePoint::from_compressed_ext(std::span<const uint8_t> bytes33) {
  if (bytes33.size() != 33) return std::nullopt;
  bool all_zero = true;
  // Every byte is examined, with no early exit.
  for (uint8_t b : bytes33) all_zero = all_zero && b == 0;
  // Thirty-three zero bytes are infinity. They must be caught before parsing, which would reject
  // them.
  if (all_zero) return MaybePoint();
  auto p = Point::from_compressed(bytes33);
  if (!p) return std::nullopt;
  return MaybePoint(*p);
}

MaybePoint MaybePoint::operator+(const MaybePoint& o) const {
  if (is_infinity()) return o;
  if (o.is_infinity()) return *this;
  const secp256k1_pubkey* ins[2] = {&p_->key_, &o.p_->key_};
  secp256k1_pubkey out;
  // With two valid inputs the only failure is a sum at infinity (P + (-P)).
  if (!secp256k1_ec_pubkey_combine(secp_context(), &out, ins, 2)) return MaybePoint();
  return MaybePoint(Point(out));
}

MaybePoint MaybePoint::operator-() const {
  if (is_infinity()) return *this;
  return MaybePoint(p_->negated());
}

MaybePoint MaybePoint::operator*(const Scalar& k) const {
  // Zero is caught first because `tweak_mul` rejects a zero tweak.
  if (is_infinity() || k.is_zero()) return MaybePoint();
  secp256k1_pubkey out = p_->key_;
  if (!secp256k1_ec_pubkey_tweak_mul(secp_context(), &out, k.data())) return MaybePoint();
  return MaybePoint(Point(out));
}

std::array<uint8_t, 33> MaybePoint::compressed_ext() const {
  if (is_infinity()) {
    std::array<uint8_t, 33> z{};
    return z;
  }
  return p_->compressed();
}

bool MaybePoint::operator==(const MaybePoint& o) const {
  // Equality compares encodings. Infinity's all-zero encoding never equals a finite point's
  // encoding, whose first byte is 0x02 or 0x03.
  return compressed_ext() == o.compressed_ext();
}

MaybePoint sum_points(std::span<const MaybePoint> points) {
  MaybePoint acc;
  // The sum starts at infinity, so points that cancel drop out. For example, {P, -P, Q} goes to
  // infinity and then to Q.
  for (const auto& p : points) acc = acc + p;
  return acc;
}

}  // namespace quorvane::crypto
