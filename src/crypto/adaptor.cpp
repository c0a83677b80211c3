/*
 * Handles the adaptor secret t and its point T, and the aggregate MuSig2 adaptor pre-signature
 * bound to T. from_parts and from_bytes both build the key context by aggregating keys in order
 * and then applying the optional Taproot tweak. from_bytes also requires the signature to verify
 * against its own T before returning. complete_with turns the pre-signature plus t into a BIP-340
 * signature. extract_secret goes the other way, recovering t from a published final signature, and
 * only accepts it if t·G reproduces T.
 */
#include "crypto/adaptor.h"

#include <algorithm>
#include <cstring>

#include "encoding/hex.h"
#include "platform/random.h"

namespace quorvane::crypto {

Result<AdaptorPoint> AdaptorPoint::from_bytes(std::span<const uint8_t> bytes33) {
  auto p = QV_TRY(ValidatedPoint::from_bytes(bytes33));
  return AdaptorPoint(p.point());
}

Result<std::pair<AdaptorSecret, AdaptorPoint>> AdaptorSecret::generate() {
  // A draw fails when it parses to no scalar or to zero; the buffer is wiped on every path,
  // including a random-source failure.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::array<uint8_t, 32> draw;
    auto st = platform::fill_random(draw);
    if (!st) {
      wipe(draw.data(), draw.size());
      return fail(st.error());
    }
    auto s = Scalar::from_bytes(draw);
    wipe(draw.data(), draw.size());
    if (s && !s->is_zero()) {
      AdaptorSecret t(*s);
      AdaptorPoint big_t = t.point();
      return std::pair<AdaptorSecret, AdaptorPoint>(std::move(t), big_t);
    }
  }
  return fail(Error::abort("OS randomness returned out-of-range scalars repeatedly"));
}

Result<AdaptorSecret> AdaptorSecret::from_bytes(std::span<const uint8_t> bytes32) {
  auto v = QV_TRY(ValidatedScalar::from_bytes(bytes32));
  return AdaptorSecret(v.scalar());
}

AdaptorPoint AdaptorSecret::point() const {
  // t is non-zero by construction, so t·G is finite.
  return AdaptorPoint(MaybePoint::base_mul(t_).point());
}

Result<CompletePreSig> CompletePreSig::from_parts(
    std::span<const musig2::PubKey> pubkeys, const std::optional<std::array<uint8_t, 32>>& tweak,
    const std::array<uint8_t, 32>& message, const AdaptorPoint& t_point,
    const musig2::AdaptorSig& sig) {
  auto ctx = musig2::KeyAggContext::aggregate(pubkeys);
  if (!ctx) return fail(Error::validation("key aggregation failed"));
  if (tweak) {
    ctx = ctx->with_taproot_tweak(*tweak);
    if (!ctx) return fail(Error::validation("taproot tweak"));
  }
  return CompletePreSig(std::move(*ctx), tweak, message, t_point, sig);
}

std::vector<uint8_t> CompletePreSig::to_bytes() const {
  std::vector<uint8_t> out;
  // 164 fixed bytes: version 1, R' 33, s' 32, message 32, T 33, flag 1, tweak 32. Each signer adds
  // 33, so two signers give 230, matching kSerializedSize.
  out.reserve(164 + 33 * ctx_.pubkeys().size());
  out.push_back(2);
  // R' uses the extended compressed form because R' may be the point at infinity.
  auto r = sig_.r_prime.compressed_ext();
  out.insert(out.end(), r.begin(), r.end());
  out.insert(out.end(), sig_.s_prime.bytes().begin(), sig_.s_prime.bytes().end());
  for (const auto& pk : ctx_.pubkeys()) out.insert(out.end(), pk.begin(), pk.end());
  out.insert(out.end(), message_.begin(), message_.end());
  auto t = t_point_.to_bytes();
  out.insert(out.end(), t.begin(), t.end());
  out.push_back(tweak_ ? 1 : 0);
  if (tweak_) {
    out.insert(out.end(), tweak_->begin(), tweak_->end());
  } else {
    // An absent tweak still takes 32 zero bytes, keeping the length fixed. from_bytes rejects any
    // non-zero byte there.
    out.insert(out.end(), 32, 0);
  }
  return out;
}

Result<CompletePreSig> CompletePreSig::from_bytes(std::span<const uint8_t> b) {
  if (b.size() != kSerializedSize)
    return fail(Error::validation("possession record: wrong length"));
  if (b[0] != 2) return fail(Error::validation("possession record: unknown version"));
  // Offsets follow to_bytes for two signers: R' 1..33, s' 34..65, keys 66..131, message 132..163,
  // T 164..196, flag 197, tweak 198..229.
  auto r_prime = MaybePoint::from_compressed_ext(b.subspan(1, 33));
  auto s_prime = Scalar::from_bytes(std::span<const uint8_t, 32>(b.data() + 34, 32));
  if (!r_prime || !s_prime)
    return fail(Error::validation("possession record: malformed adaptor signature"));
  auto k1 = QV_TRY(ValidatedPoint::from_bytes(b.subspan(66, 33)));
  auto k2 = QV_TRY(ValidatedPoint::from_bytes(b.subspan(99, 33)));
  std::array<uint8_t, 32> message;
  std::memcpy(message.data(), b.data() + 132, 32);
  auto t = QV_TRY(AdaptorPoint::from_bytes(b.subspan(164, 33)));
  const uint8_t flag = b[197];
  if (flag > 1) return fail(Error::validation("possession record: bad tweak flag"));
  std::optional<std::array<uint8_t, 32>> tweak;
  if (flag == 1) {
    tweak.emplace();
    std::memcpy(tweak->data(), b.data() + 198, 32);
  } else if (std::any_of(b.begin() + 198, b.end(), [](uint8_t x) { return x != 0; })) {
    // The writer zeroes an absent tweak; anything else would be a second form of one value.
    return fail(Error::validation("possession record: bad tweak flag"));
  }
  // Keys are aggregated in stored order; swapping them would give a different aggregate key and
  // the signature would fail to verify.
  const musig2::PubKey keys[2] = {k1.to_bytes(), k2.to_bytes()};
  auto ctx = musig2::KeyAggContext::aggregate(keys);
  if (!ctx) return fail(Error::validation("possession record: key aggregation failed"));
  if (tweak) {
    ctx = ctx->with_taproot_tweak(*tweak);
    if (!ctx) return fail(Error::validation("possession record: taproot tweak"));
  }
  CompletePreSig pre(std::move(*ctx), tweak, message, t, musig2::AdaptorSig{*r_prime, *s_prime});
  // A record is accepted only if its signature verifies against the T it carries, so a parsed
  // pre-signature always verifies.
  QV_CHECK(pre.verify_adaptor(t));
  return pre;
}

Status CompletePreSig::verify_adaptor(const AdaptorPoint& t) const {
  if (!(t == t_point_))
    return fail(Error::verification("pre-signature bound to a different adaptor point"));
  if (!musig2::adaptor_verify(sig_, t.point(), ctx_.xonly(), message_))
    return fail(Error::verification("complete pre-signature failed adaptor verification"));
  return {};
}

Result<std::array<uint8_t, 64>> CompletePreSig::complete_with(const AdaptorSecret& t) const {
  // t is checked against T before adapting, so a wrong secret fails here and never yields a
  // signature.
  if (!(t.point() == t_point_))
    return fail(Error::verification("adaptor secret does not match this pre-signature's T"));
  auto sig = musig2::adapt(sig_, t_point_.point(), t.scalar());
  if (!sig) return fail(Error::verification("adapting produced an invalid signature"));
  // The adapted signature is checked as a plain BIP-340 signature under the aggregate key before
  // it is handed out.
  if (!musig2::schnorr_verify(ctx_.xonly(), message_, *sig))
    return fail(Error::verification("completed signature failed BIP340 verification"));
  return *sig;
}

Result<AdaptorSecret> CompletePreSig::extract_secret(const ValidatedFinalSig& final_sig) const {
  auto t = musig2::extract(sig_, t_point_.point(), final_sig.to_bytes());
  if (!t) return fail(Error::verification("final signature unrelated to this pre-signature"));
  if (t->is_zero()) return fail(Error::verification("extracted adaptor secret is zero"));
  // from_bytes re-checks the range [1, n-1] for the extracted value.
  AdaptorSecret secret = QV_TRY(AdaptorSecret::from_bytes(t->bytes()));
  // A secret that extracted cleanly but does not reproduce T is treated as Abort rather than
  // Verification.
  if (!(secret.point() == t_point_))
    return fail(Error::abort("extracted secret does not open the published T; aborting"));
  return secret;
}

std::ostream& operator<<(std::ostream& os, const CompletePreSig& p) {
  // Prints only public fields; s' and the keys are left out.
  return os << "CompletePreSig { message: " << encoding::to_hex(p.message())
            << ", t_point: " << encoding::to_hex(p.t_point().to_bytes()) << ", .. }";
}

}  // namespace quorvane::crypto
