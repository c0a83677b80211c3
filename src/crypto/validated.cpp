/*
 * Parses raw bytes into the checked curve types. Each from_bytes checks the length where it can
 * and hands the bytes to Point or Scalar parsing. It then either wraps the result through the
 * type's private constructor or returns that type's fixed Error::Validation text, so outside code
 * can only build these values from bytes through here.
 */
#include "crypto/validated.h"

#include <cstring>

namespace quorvane::crypto {

Result<ValidatedPoint> ValidatedPoint::from_bytes(std::span<const uint8_t> bytes33) {
  auto p = Point::from_compressed(bytes33);
  if (!p) return fail(Error::validation("not a valid compressed secp256k1 point"));
  return ValidatedPoint(*p);
}

Result<ValidatedScalar> ValidatedScalar::from_bytes(std::span<const uint8_t> bytes32) {
  // A wrong length gets the same range message as an out-of-range value, so this type has one
  // refusal text.
  if (bytes32.size() != 32) return fail(Error::validation("scalar out of range [1, n-1]"));
  auto s = Scalar::from_bytes(std::span<const uint8_t, 32>(bytes32.data(), 32));
  // The is_zero test is the only difference from ValidatedPartial::from_bytes, which accepts zero.
  if (!s || s->is_zero()) return fail(Error::validation("scalar out of range [1, n-1]"));
  return ValidatedScalar(*s);
}

Result<ValidatedPartial> ValidatedPartial::from_bytes(std::span<const uint8_t> bytes32) {
  if (bytes32.size() != 32) return fail(Error::validation("partial signature scalar >= n"));
  auto s = Scalar::from_bytes(std::span<const uint8_t, 32>(bytes32.data(), 32));
  if (!s) return fail(Error::validation("partial signature scalar >= n"));
  return ValidatedPartial(*s);
}

Result<ValidatedFinalSig> ValidatedFinalSig::from_bytes(std::span<const uint8_t> bytes64) {
  if (bytes64.size() != 64) return fail(Error::validation("malformed BIP340 signature"));
  // The first half must be the x coordinate of a curve point and the second half must be below n.
  // The bytes are then copied, so the object does not depend on the caller's buffer.
  if (!Point::lift_x(std::span<const uint8_t, 32>(bytes64.data(), 32)) ||
      !below_curve_order(std::span<const uint8_t, 32>(bytes64.data() + 32, 32)))
    return fail(Error::validation("malformed BIP340 signature"));
  std::array<uint8_t, 64> b;
  std::memcpy(b.data(), bytes64.data(), 64);
  return ValidatedFinalSig(b);
}

Result<ValidatedPubNonce> ValidatedPubNonce::from_bytes(std::span<const uint8_t> bytes66) {
  if (bytes66.size() != 66) return fail(Error::validation("malformed MuSig2 public nonce"));
  // The nonce is two 33-byte compressed points back to back, and both must parse. to_bytes writes
  // them in the same order, so parsing its output gives an equal nonce.
  auto a = Point::from_compressed(bytes66.subspan(0, 33));
  auto b = Point::from_compressed(bytes66.subspan(33, 33));
  if (!a || !b) return fail(Error::validation("malformed MuSig2 public nonce"));
  return ValidatedPubNonce(*a, *b);
}

std::array<uint8_t, 66> ValidatedPubNonce::to_bytes() const {
  std::array<uint8_t, 66> out;
  auto a = r1_.compressed();
  auto b = r2_.compressed();
  std::memcpy(out.data(), a.data(), 33);
  std::memcpy(out.data() + 33, b.data(), 33);
  return out;
}

}  // namespace quorvane::crypto
