/*
 * Implements MuSig2 multi-signatures as in BIP-327, on top of the Point and Scalar types and
 * BIP-340 tagged hashes. KeyAggContext::aggregate builds the aggregate key Q from compressed keys,
 * and the tweak methods return copies carrying the accumulated sign (gacc) and tweak (tacc). Each
 * signer runs nonce_gen, nonce_agg sums the public nonces, and session_values derives the nonce
 * coefficient b, the nonce R and the challenge e. The signer, the partial-signature verifiers and
 * the aggregators all recompute these from the same inputs. Adaptor variants add a point T to the
 * nonce, and adapt and extract move between adaptor and final signatures using T's scalar.
 */
#include "crypto/musig2.h"

#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <algorithm>
#include <cstring>

#include "crypto/hash.h"
#include "crypto/secp.h"

namespace quorvane::crypto::musig2 {

// Failures that blame an input carry the signer index when known and the kind of contribution; all
// of them share one message text.
Failure Failure::invalid(std::optional<size_t> signer, Contrib c) {
  return Failure{Kind::InvalidContribution, signer, c, "invalid contribution"};
}
Failure Failure::value(std::string m) {
  return Failure{Kind::Value, std::nullopt, Contrib::None, std::move(m)};
}

namespace {

std::unexpected<Failure> bad(Failure f) {
  return std::unexpected<Failure>(std::move(f));
}

// The 32-byte tagged hash is reduced modulo the group order. The hash bytes are wiped because
// their inputs may include secrets.
Scalar hash_scalar(std::string_view tag, std::initializer_list<std::span<const uint8_t>> parts) {
  auto h = tagged_hash(tag, parts);
  Scalar s = Scalar::from_bytes_reduced(h);
  wipe(h.data(), h.size());
  return s;
}

// g = 1 when Q has even y, n - 1 otherwise: applied as a conditional negation.
Scalar signed_by_parity(const Scalar& v, const Point& q) {
  return q.has_even_y() ? v : -v;
}

}  // namespace

// Sorts byte-wise by the 33-byte encodings. Duplicates are kept, so the output has as many keys as
// the input.
std::vector<PubKey> key_sort(std::span<const PubKey> pubkeys) {
  std::vector<PubKey> out(pubkeys.begin(), pubkeys.end());
  std::sort(out.begin(), out.end());
  return out;
}

MResult<KeyAggContext> KeyAggContext::aggregate(std::span<const PubKey> pubkeys) {
  if (pubkeys.empty()) return bad(Failure::value("The list of public keys must not be empty."));
  std::vector<Point> points;
  points.reserve(pubkeys.size());
  // All keys are parsed before any hashing, so the reported index is the first key that fails to
  // decode.
  for (size_t i = 0; i < pubkeys.size(); ++i) {
    auto p = Point::from_compressed(pubkeys[i]);
    if (!p) return bad(Failure::invalid(i, Contrib::Pubkey));
    points.push_back(*p);
  }
  std::vector<uint8_t> cat;
  cat.reserve(33 * pubkeys.size());
  // The list hash covers the keys in the given order, so the same keys in another order give
  // different coefficients and a different Q; key_sort provides a fixed order.
  for (const auto& pk : pubkeys) cat.insert(cat.end(), pk.begin(), pk.end());
  const std::array<uint8_t, 32> list_hash = tagged_hash("KeyAgg list", cat);
  PubKey second{};
  // second is the first key that differs from pubkeys[0]; coefficient gives it 1 instead of a
  // hash.
  for (const auto& pk : pubkeys)
    if (pk != pubkeys[0]) {
      second = pk;
      break;
    }

  KeyAggContext ctx(std::vector<PubKey>(pubkeys.begin(), pubkeys.end()), points[0]);
  ctx.second_ = second;
  ctx.list_hash_ = list_hash;
  MaybePoint q;
  for (size_t i = 0; i < points.size(); ++i) {
    // Dereferencing is sound because every pubkeys[i] is in the context's list, so coefficient
    // cannot return nullopt here.
    Scalar a = *ctx.coefficient(pubkeys[i]);
    // The second distinct key has coefficient 1: skip its multiplication.
    q = q + (a == Scalar::one() ? MaybePoint(points[i]) : MaybePoint(points[i]) * a);
  }
  // Q is the sum of a_i * P_i; keys that cancel out to infinity are refused.
  if (q.is_infinity()) return bad(Failure::value("The aggregate public key cannot be infinity."));
  ctx.q_ = q.point();
  return ctx;
}

std::optional<Scalar> KeyAggContext::coefficient(const PubKey& pk) const {
  // Membership is checked by a linear search of the stored list. A key not in it has no
  // coefficient, which callers turn into an error.
  if (std::find(pubkeys_.begin(), pubkeys_.end(), pk) == pubkeys_.end()) return std::nullopt;
  if (pk == second_) return Scalar::one();
  return hash_scalar("KeyAgg coefficient", {list_hash_, pk});
}

MResult<KeyAggContext> KeyAggContext::with_tweak(std::span<const uint8_t, 32> tweak,
                                                 bool is_xonly) const {
  auto t = Scalar::from_bytes(tweak);
  // The tweak bytes must already encode a value below n; they are not reduced.
  if (!t) return bad(Failure::value("The tweak must be less than n."));
  // An x-only tweak applies to the even-y form of Q: if y is odd, Q is negated first and the sign
  // is folded into gacc and the earlier tacc. Example: gacc 1, tacc t0, odd Q and x-only tweak t
  // give gacc -1 and tacc t - t0.
  bool negate = is_xonly && !q_.has_even_y();
  MaybePoint gq = negate ? MaybePoint(q_.negated()) : MaybePoint(q_);
  MaybePoint q2 = gq + MaybePoint::base_mul(*t);
  if (q2.is_infinity()) return bad(Failure::value("The result of tweaking cannot be infinity."));
  // The tweaked context is a copy; *this is left unchanged.
  KeyAggContext out = *this;
  out.q_ = q2.point();
  out.gacc_ = negate ? -gacc_ : gacc_;
  out.tacc_ = *t + (negate ? -tacc_ : tacc_);
  return out;
}

MResult<KeyAggContext> KeyAggContext::with_taproot_tweak(
    std::span<const uint8_t> merkle_root) const {
  auto x = xonly();
  // TapTweak hashes the x-only aggregate key followed by merkle_root, so an empty root hashes the
  // key alone. The result is always applied as an x-only tweak.
  auto t = tagged_hash("TapTweak", {x, merkle_root});
  return with_tweak(t, true);
}

MResult<KeyAggContext> key_agg_and_tweak(std::span<const PubKey> pubkeys,
                                         std::span<const Tweak> tweaks) {
  auto ctx = KeyAggContext::aggregate(pubkeys);
  if (!ctx) return ctx;
  // Tweaks apply in order, each to the previous result, and the first failure is returned
  // unchanged.
  for (const auto& tw : tweaks) {
    ctx = ctx->with_tweak(tw.value, tw.is_xonly);
    if (!ctx) return ctx;
  }
  return ctx;
}

MResult<std::pair<SecretNonce, PubNonce>> nonce_gen(std::span<const uint8_t, 32> rand_prime,
                                                    const NonceGenArgs& args) {
  // rand starts as rand_prime. Given a secret key, it becomes sk XOR TaggedHash("MuSig/aux",
  // rand_prime), so the key is mixed in without appearing directly in the nonce hash.
  SecretArray<32> rand(rand_prime);
  if (args.sk) {
    auto aux = tagged_hash("MuSig/aux", rand_prime);
    for (size_t i = 0; i < 32; ++i) rand.data()[i] = static_cast<uint8_t>((*args.sk)[i] ^ aux[i]);
    wipe(aux.data(), aux.size());
  }
  std::span<const uint8_t> aggpk = args.aggpk ? *args.aggpk : std::span<const uint8_t>();
  std::span<const uint8_t> extra = args.extra_in ? *args.extra_in : std::span<const uint8_t>();
  std::vector<uint8_t> m_prefixed;
  // An absent message encodes as the single byte 0. A present one encodes as 1, then its length as
  // 8 big-endian bytes, then the message: a 32-byte message becomes 01, 00 00 00 00 00 00 00 20
  // and the 32 bytes.
  if (!args.msg) {
    m_prefixed.push_back(0);
  } else {
    m_prefixed.push_back(1);
    uint64_t len = args.msg->size();
    for (int i = 7; i >= 0; --i) m_prefixed.push_back(static_cast<uint8_t>(len >> (8 * i)));
    m_prefixed.insert(m_prefixed.end(), args.msg->begin(), args.msg->end());
  }
  // pk and aggpk are each prefixed by a one-byte length, and extra_in by a four-byte big-endian
  // length; a 33-byte pk is prefixed 0x21.
  const uint8_t pk_len = static_cast<uint8_t>(args.pk.size());
  const uint8_t aggpk_len = static_cast<uint8_t>(aggpk.size());
  const uint32_t extra_len = static_cast<uint32_t>(extra.size());
  const uint8_t extra_len_be[4] = {
      static_cast<uint8_t>(extra_len >> 24), static_cast<uint8_t>(extra_len >> 16),
      static_cast<uint8_t>(extra_len >> 8), static_cast<uint8_t>(extra_len)};
  Scalar k[2];
  // The two nonces differ only in the final input byte i, 0 then 1, appended to otherwise
  // identical hash input.
  for (uint8_t i = 0; i < 2; ++i) {
    k[i] = hash_scalar("MuSig/nonce", {rand.span(),
                                       {&pk_len, 1},
                                       args.pk,
                                       {&aggpk_len, 1},
                                       aggpk,
                                       m_prefixed,
                                       extra_len_be,
                                       extra,
                                       {&i, 1}});
    // A zero scalar would give an R at infinity, so it is refused rather than retried.
    if (k[i].is_zero()) return bad(Failure::value("nonce derivation produced zero"));
  }
  // Secret nonce layout: k1 (32 bytes), k2 (32 bytes), pk (33 bytes), 97 in all. sign reads it
  // back at these offsets and checks the key at offset 64.
  std::array<uint8_t, 97> sec;
  std::memcpy(sec.data(), k[0].data(), 32);
  std::memcpy(sec.data() + 32, k[1].data(), 32);
  std::memcpy(sec.data() + 64, args.pk.data(), 33);
  SecretNonce secnonce(sec);
  wipe(sec.data(), sec.size());
  // Public nonce: R1 = k1*G and R2 = k2*G, compressed, 66 bytes.
  PubNonce pub;
  auto r1 = MaybePoint::base_mul(k[0]).compressed_ext();
  auto r2 = MaybePoint::base_mul(k[1]).compressed_ext();
  std::memcpy(pub.data(), r1.data(), 33);
  std::memcpy(pub.data() + 33, r2.data(), 33);
  return std::pair<SecretNonce, PubNonce>(std::move(secnonce), pub);
}

MResult<AggNonce> nonce_agg(std::span<const PubNonce> pubnonces) {
  MaybePoint r[2];
  // Sums every signer's R1 into r[0] and R2 into r[1]; the first half that fails to decode names
  // its signer.
  for (size_t i = 0; i < pubnonces.size(); ++i) {
    for (size_t j = 0; j < 2; ++j) {
      auto p = Point::from_compressed(std::span<const uint8_t>(pubnonces[i]).subspan(33 * j, 33));
      if (!p) return bad(Failure::invalid(i, Contrib::Pubnonce));
      r[j] = r[j] + MaybePoint(*p);
    }
  }
  AggNonce out;
  // compressed_ext is the encoding that session_values reads back with from_compressed_ext.
  auto c1 = r[0].compressed_ext();
  auto c2 = r[1].compressed_ext();
  std::memcpy(out.data(), c1.data(), 33);
  std::memcpy(out.data() + 33, c2.data(), 33);
  return out;
}

// With an adaptor T, the final nonce is R' + T. A result at infinity is replaced by the generator
// G, so the returned R is always a real point.
Point final_nonce(const MaybePoint& r_prime, const std::optional<Point>& adaptor) {
  MaybePoint r = adaptor ? r_prime + MaybePoint(*adaptor) : r_prime;
  return r.is_infinity() ? Point::generator() : r.point();
}

MResult<SessionValues> session_values(const KeyAggContext& ctx, const AggNonce& aggnonce,
                                      std::span<const uint8_t> msg,
                                      const std::optional<Point>& adaptor) {
  auto qx = ctx.xonly();
  // b binds the aggregate nonce, the x-only Q and the message, so changing any of them changes
  // every signer's effective nonce.
  Scalar b = hash_scalar("MuSig/noncecoef", {aggnonce, qx, msg});
  auto r1 = MaybePoint::from_compressed_ext(std::span<const uint8_t>(aggnonce).subspan(0, 33));
  auto r2 = MaybePoint::from_compressed_ext(std::span<const uint8_t>(aggnonce).subspan(33, 33));
  if (!r1 || !r2) return bad(Failure::invalid(std::nullopt, Contrib::Aggnonce));
  // R' = R1 + b*R2.
  MaybePoint r_prime = *r1 + *r2 * b;
  Point r = final_nonce(r_prime, adaptor);
  auto rx = r.x_bytes();
  // The BIP-340 challenge over R's x, Q's x and the message, so the aggregated signature checks as
  // an ordinary BIP-340 signature.
  Scalar e = hash_scalar("BIP0340/challenge", {rx, qx, msg});
  return SessionValues{b, r_prime, r, e};
}

namespace {
// The verification equation s·G == ±Re' + (e·a·g·gacc)·P, Re' = R1* + b·R2* being the signer's
// effective nonce before the parity of R is applied.
MResult<bool> verify_equation(std::span<const uint8_t, 32> psig, const MaybePoint& re_prime,
                              const Point& p, const PubKey& pk, const KeyAggContext& ctx,
                              const SessionValues& sv) {
  // An out-of-range s gives false, an ordinary failed check; a key missing from the list is an
  // error instead.
  auto s = Scalar::from_bytes(psig);
  if (!s) return false;
  auto a = ctx.coefficient(pk);
  if (!a)
    return bad(Failure::value("The signer's pubkey must be included in the list of pubkeys."));
  // The nonce takes R's parity, matching the signer's negated k1 and k2 when R has odd y.
  MaybePoint re = sv.r.has_even_y() ? re_prime : -re_prime;
  // g*gacc combines Q's parity with the accumulated tweak sign; sign applies the same factor to
  // the secret key.
  Scalar gp = signed_by_parity(ctx.gacc(), ctx.aggregate_key());
  MaybePoint rhs = re + MaybePoint(p) * (sv.e * *a * gp);
  return MaybePoint::base_mul(*s) == rhs;
}

// PartialSigVerifyInternal once the session values are known.
MResult<bool> verify_with_values(std::span<const uint8_t, 32> psig, const PubNonce& pubnonce,
                                 const PubKey& pk, const KeyAggContext& ctx,
                                 const SessionValues& sv) {
  // A psig at or above the group order fails the check without blaming a contribution.
  if (!below_curve_order(psig)) return false;
  auto rs1 = Point::from_compressed(std::span<const uint8_t>(pubnonce).subspan(0, 33));
  auto rs2 = Point::from_compressed(std::span<const uint8_t>(pubnonce).subspan(33, 33));
  // A nonce or key that fails to decode is an InvalidContribution with no signer index.
  if (!rs1 || !rs2) return bad(Failure::invalid(std::nullopt, Contrib::Pubnonce));
  auto p = Point::from_compressed(pk);
  if (!p) return bad(Failure::invalid(std::nullopt, Contrib::Pubkey));
  return verify_equation(psig, MaybePoint(*rs1) + MaybePoint(*rs2) * sv.b, *p, pk, ctx, sv);
}
}  // namespace

MResult<PartialSig> sign(SecretNonce& secnonce, std::span<const uint8_t, 32> sk,
                         const KeyAggContext& ctx, const AggNonce& aggnonce,
                         std::span<const uint8_t> msg, const std::optional<Point>& adaptor) {
  // Session values come first: an invalid aggnonce fails here, before the secret nonce is wiped.
  auto sv = session_values(ctx, aggnonce, msg, adaptor);
  if (!sv) return bad(sv.error());
  auto sn = secnonce.mutable_bytes();
  auto k1p = Scalar::from_bytes(std::span<const uint8_t, 32>(sn.data(), 32));
  auto k2p = Scalar::from_bytes(std::span<const uint8_t, 32>(sn.data() + 32, 32));
  // A secret nonce signs once: wipe it before anything else can fail.
  wipe(sn.data(), 64);
  // From here only the parsed copies k1p and k2p carry the nonce; values that are zero or out of
  // range are refused.
  if (!k1p || k1p->is_zero()) return bad(Failure::value("first secnonce value is out of range."));
  if (!k2p || k2p->is_zero()) return bad(Failure::value("second secnonce value is out of range."));
  const bool r_even = sv->r.has_even_y();
  // If R has odd y, the signer uses -k1 and -k2 so its nonce share matches the even-y R that
  // BIP-340 signs with.
  Scalar k1 = r_even ? *k1p : -*k1p;
  Scalar k2 = r_even ? *k2p : -*k2p;
  auto dp = Scalar::from_bytes(sk);
  if (!dp || dp->is_zero()) return bad(Failure::value("secret key value is out of range."));
  MaybePoint p = MaybePoint::base_mul(*dp);
  PubKey pk = p.point().compressed();
  // The key derived from sk must equal the 33 bytes nonce_gen stored at offset 64, which the wipe
  // above leaves in place.
  if (!std::equal(pk.begin(), pk.end(), sn.data() + 64))
    return bad(Failure::value("Public key does not match nonce_gen argument"));
  auto a = ctx.coefficient(pk);
  if (!a)
    return bad(Failure::value("The signer's pubkey must be included in the list of pubkeys."));
  // d = g * gacc * sk, so the key's sign follows Q's parity and every negation from x-only tweaks.
  Scalar d = signed_by_parity(ctx.gacc() * *dp, ctx.aggregate_key());
  // s = k1 + b*k2 + e*a*d, modulo n.
  Scalar s = k1 + sv->b * k2 + sv->e * *a * d;
  PartialSig psig = s.bytes();
  // Never hand out a partial signature that would not verify (a fault here could leak the key).
  // Our effective nonce R1* + b·R2* is (k1' + b·k2')·G: one constant-time multiplication.
  auto ok =
      verify_equation(psig, MaybePoint::base_mul(*k1p + sv->b * *k2p), p.point(), pk, ctx, *sv);
  if (!ok || !*ok) return bad(Failure::value("partial signature failed its own verification"));
  return psig;
}

MResult<bool> partial_sig_verify_internal(std::span<const uint8_t, 32> psig,
                                          const PubNonce& pubnonce, const PubKey& pk,
                                          const KeyAggContext& ctx, const AggNonce& aggnonce,
                                          std::span<const uint8_t> msg,
                                          const std::optional<Point>& adaptor) {
  auto sv = session_values(ctx, aggnonce, msg, adaptor);
  if (!sv) return bad(sv.error());
  return verify_with_values(psig, pubnonce, pk, ctx, *sv);
}

MResult<bool> partial_sig_verify(std::span<const uint8_t, 32> psig,
                                 std::span<const PubNonce> pubnonces,
                                 std::span<const PubKey> pubkeys, std::span<const Tweak> tweaks,
                                 std::span<const uint8_t> msg, size_t i) {
  // i must index both lists, since the signer's nonce and key are taken at the same position.
  if (i >= pubnonces.size() || i >= pubkeys.size())
    return bad(Failure::value("signer index out of range"));
  // The aggregate nonce and key context are rebuilt from all inputs, the same way the signers
  // built them; this path uses no adaptor.
  auto aggnonce = nonce_agg(pubnonces);
  if (!aggnonce) return bad(aggnonce.error());
  auto ctx = key_agg_and_tweak(pubkeys, tweaks);
  if (!ctx) return bad(ctx.error());
  return partial_sig_verify_internal(psig, pubnonces[i], pubkeys[i], *ctx, *aggnonce, msg,
                                     std::nullopt);
}

namespace {
MResult<std::pair<Scalar, Point>> aggregate_s(std::span<const PartialSig> psigs,
                                              const KeyAggContext& ctx, const SessionValues& sv) {
  Scalar s;
  for (size_t i = 0; i < psigs.size(); ++i) {
    // Each partial signature must be below n, and the first one that is not is blamed by its
    // index.
    auto si = Scalar::from_bytes(psigs[i]);
    if (!si) return bad(Failure::invalid(i, Contrib::Psig));
    s = s + *si;
  }
  // e*g*tacc adds the tweaks' share once, since no partial signature includes it.
  s = s + sv.e * signed_by_parity(ctx.tacc(), ctx.aggregate_key());
  return std::pair<Scalar, Point>(s, sv.r);
}
}  // namespace

MResult<AdaptorSig> partial_sig_agg_adaptor(std::span<const PartialSig> psigs,
                                            const KeyAggContext& ctx, const AggNonce& aggnonce,
                                            std::span<const uint8_t> msg, const Point& adaptor) {
  auto sv = session_values(ctx, aggnonce, msg, adaptor);
  if (!sv) return bad(sv.error());
  auto agg = aggregate_s(psigs, ctx, *sv);
  if (!agg) return bad(agg.error());
  // Returns R' before the adaptor is added, together with s', which becomes a valid signature only
  // after adapt applies T's scalar.
  return AdaptorSig{sv->r_prime, agg->first};
}

MResult<std::array<uint8_t, 64>> partial_sig_agg(std::span<const PartialSig> psigs,
                                                 const KeyAggContext& ctx, const AggNonce& aggnonce,
                                                 std::span<const uint8_t> msg) {
  auto sv = session_values(ctx, aggnonce, msg, std::nullopt);
  if (!sv) return bad(sv.error());
  auto agg = aggregate_s(psigs, ctx, *sv);
  if (!agg) return bad(agg.error());
  std::array<uint8_t, 64> out;
  // The 64-byte BIP-340 signature: R's x, then s.
  auto rx = sv->r.x_bytes();
  std::memcpy(out.data(), rx.data(), 32);
  std::memcpy(out.data() + 32, agg->first.data(), 32);
  return out;
}

bool adaptor_verify(const AdaptorSig& sig, const Point& adaptor,
                    std::span<const uint8_t, 32> xonly_key, std::span<const uint8_t> msg) {
  // lift_x picks the point with even y, as for BIP-340 x-only keys.
  auto q = Point::lift_x(xonly_key);
  if (!q) return false;
  Point r = final_nonce(sig.r_prime, adaptor);
  auto rx = r.x_bytes();
  Scalar e = hash_scalar("BIP0340/challenge", {rx, xonly_key, msg});
  // Checks s'*G == ±R' + e*Q, with the sign taken from the final R's parity.
  MaybePoint rhs = (r.has_even_y() ? sig.r_prime : -sig.r_prime) + MaybePoint(*q) * e;
  return MaybePoint::base_mul(sig.s_prime) == rhs;
}

std::optional<std::array<uint8_t, 64>> adapt(const AdaptorSig& sig, const Point& adaptor,
                                             const Scalar& t) {
  MaybePoint sum = sig.r_prime + MaybePoint(adaptor);
  // If R' + T is at infinity, no signature is returned.
  if (sum.is_infinity()) return std::nullopt;
  const Point& r = sum.point();
  // s = s' + t when R has even y and s' - t when it is odd, mirroring the parity negation of the
  // nonce.
  Scalar s = r.has_even_y() ? sig.s_prime + t : sig.s_prime - t;
  std::array<uint8_t, 64> out;
  auto rx = r.x_bytes();
  std::memcpy(out.data(), rx.data(), 32);
  std::memcpy(out.data() + 32, s.data(), 32);
  return out;
}

std::optional<Scalar> extract(const AdaptorSig& sig, const Point& adaptor,
                              std::span<const uint8_t, 64> final_sig) {
  Point r = final_nonce(sig.r_prime, adaptor);
  auto rx = r.x_bytes();
  // The final signature must use the same R: its first 32 bytes must equal R's x.
  if (!std::equal(rx.begin(), rx.end(), final_sig.begin())) return std::nullopt;
  auto s = Scalar::from_bytes(std::span<const uint8_t, 32>(final_sig.data() + 32, 32));
  if (!s) return std::nullopt;
  // Inverts adapt: t = s - s' when R has even y, and s' - s when it is odd.
  return r.has_even_y() ? *s - sig.s_prime : sig.s_prime - *s;
}

bool schnorr_verify(std::span<const uint8_t, 32> xonly_key, std::span<const uint8_t> msg,
                    std::span<const uint8_t, 64> sig) {
  secp256k1_xonly_pubkey key;
  // A key that does not parse gives false. libsecp256k1 verifies the message at whatever length it
  // is given.
  if (!secp256k1_xonly_pubkey_parse(secp_context(), &key, xonly_key.data())) return false;
  return secp256k1_schnorrsig_verify(secp_context(), sig.data(), msg.data(), msg.size(), &key) == 1;
}

}  // namespace quorvane::crypto::musig2
