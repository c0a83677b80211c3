// The five validated wrappers' refusal tables, the adaptor secret's draw, and adaptor signing
// when the aggregate nonce R' is the point at infinity.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/adaptor.h"
#include "crypto/musig2.h"
#include "crypto/secp.h"
#include "crypto/validated.h"
#include "encoding/hex.h"
#include "platform/random.h"

namespace quorvane::crypto {
namespace {

// The hex is decoded and dereferenced unchecked, so every literal passed in must be even-length
// hex.
std::vector<uint8_t> hx(const std::string& s) {
  return *encoding::from_hex(s);
}

// With the 02 prefix, this is the point the adaptor-draw test expects for the secret 1.
const std::string kGx = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// x = 5 is not the x coordinate of a curve point; p itself is out of the field.
const std::string kNotOnCurve = "0000000000000000000000000000000000000000000000000000000000000005";
const std::string kFieldP = "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f";
const std::string kN = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
const std::string kNMinus1 = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
// 64 zero hex digits form the 32-byte zero value. kOne has the same width and ends in 1.
const std::string kZero32(64, '0');
const std::string kOne = std::string(62, '0') + "01";

// Both the error kind and the exact message are checked, so any change to the message text fails
// these tests.
void expect_validation(const Error& e, const std::string& text) {
  EXPECT_EQ(e.kind(), ErrorKind::Validation);
  EXPECT_EQ(e.message(), text);
}

TEST(ValidatedValues, Points) {
  // Every refusal shares one message, whether the prefix, curve membership, field range or length
  // (32 or 34 bytes) is wrong.
  const std::string bad = "not a valid compressed secp256k1 point";
  for (const std::string& in : {"04" + kGx, "00" + kGx, "02" + kNotOnCurve, "02" + kFieldP,
                                std::string(66, '0'), "02" + kGx.substr(2), "02" + kGx + "00"}) {
    SCOPED_TRACE(in);
    auto r = ValidatedPoint::from_bytes(hx(in));
    ASSERT_FALSE(r.has_value());
    expect_validation(r.error(), bad);
  }
  // Both parity prefixes for one x are accepted, and each round-trips unchanged.
  for (const std::string& in : {"02" + kGx, "03" + kGx}) {
    auto r = ValidatedPoint::from_bytes(hx(in));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(encoding::to_hex(r->to_bytes()), in);
  }
}

TEST(ValidatedValues, ScalarsAndPartials) {
  // Zero, n, all ones and a 31-byte input are all refused with the same range message.
  for (const std::string& in : {kZero32, kN, std::string(64, 'f'), kOne.substr(2)}) {
    SCOPED_TRACE(in);
    expect_validation(ValidatedScalar::from_bytes(hx(in)).error(), "scalar out of range [1, n-1]");
  }
  for (const std::string& in : {kOne, kNMinus1})
    EXPECT_EQ(encoding::to_hex(ValidatedScalar::from_bytes(hx(in))->to_bytes()), in);

  // Partial signatures allow zero but not n or above. A 33-byte zero input gets the same message,
  // so the wrong length is not reported separately.
  for (const std::string& in : {kN, std::string(64, 'f'), kZero32 + "00"}) {
    SCOPED_TRACE(in);
    expect_validation(ValidatedPartial::from_bytes(hx(in)).error(),
                      "partial signature scalar >= n");
  }
  // Zero and n - 1 bound the accepted range, and both round-trip unchanged.
  for (const std::string& in : {kZero32, kNMinus1})
    EXPECT_EQ(encoding::to_hex(ValidatedPartial::from_bytes(hx(in))->to_bytes()), in);
}

TEST(ValidatedValues, FinalSignatures) {
  const std::string bad = "malformed BIP340 signature";
  // Refused cases are an s equal to n, an R x not on the curve, an R x equal to p, and a 63-byte
  // input.
  for (const std::string& in :
       {kGx + kN, kNotOnCurve + kOne, kFieldP + kOne, kGx + kOne.substr(2)}) {
    SCOPED_TRACE(in);
    expect_validation(ValidatedFinalSig::from_bytes(hx(in)).error(), bad);
  }
  // s may be zero or n - 1 when R is a valid x coordinate.
  for (const std::string& in : {kGx + kZero32, kGx + kNMinus1})
    EXPECT_EQ(encoding::to_hex(ValidatedFinalSig::from_bytes(hx(in))->to_bytes()), in);
}

TEST(ValidatedValues, PubNonces) {
  // A second accepted compressed point, used as the second half of the nonces below.
  const std::string g2 = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
  const std::string bad = "malformed MuSig2 public nonce";
  // A nonce is two 33-byte points. Refused cases are an 04 prefix, a second point off the curve,
  // an all-zero second point, and lengths of 33 and 67 bytes.
  for (const std::string& in :
       {"04" + kGx + g2, "02" + kGx + "02" + kNotOnCurve, "02" + kGx + std::string(66, '0'),
        "02" + kGx, "02" + kGx + g2 + "00"}) {
    SCOPED_TRACE(in);
    expect_validation(ValidatedPubNonce::from_bytes(hx(in)).error(), bad);
  }
  auto a = ValidatedPubNonce::from_bytes(hx("02" + kGx + g2));
  auto b = ValidatedPubNonce::from_bytes(hx("02" + kGx + g2));
  auto c = ValidatedPubNonce::from_bytes(hx("03" + kGx + g2));
  auto d = ValidatedPubNonce::from_bytes(hx(g2 + "02" + kGx));
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(encoding::to_hex(a->to_bytes()), "02" + kGx + g2);
  // Equality compares both halves in order, so a different parity prefix or swapped halves make
  // the nonces unequal.
  EXPECT_TRUE(*a == *b);
  EXPECT_FALSE(*a == *c);
  EXPECT_FALSE(*a == *d);
}

// Feeds fill_random from a fixed list of draws.
class ScriptedRandom {
 public:
  // Installs a source that copies the next scripted draw into each request and returns an abort
  // once the list is used up. The lambda captures this, so the object must outlive every draw made
  // while it is installed.
  explicit ScriptedRandom(std::vector<std::string> draws) : draws_(std::move(draws)) {
    platform::set_random_source_for_tests([this](std::span<uint8_t> out) -> Status {
      if (next_ >= draws_.size()) return fail(Error::abort("OS random source failed"));
      auto b = hx(draws_[next_++]);
      std::memcpy(out.data(), b.data(), out.size());
      return {};
    });
  }
  // Destruction installs an empty source, which detaches the lambda that refers to this object.
  ~ScriptedRandom() { platform::set_random_source_for_tests({}); }
  size_t used() const { return next_; }

 private:
  std::vector<std::string> draws_;
  size_t next_ = 0;
};

TEST(AdaptorSecretDraw, RetriesOutOfRangeDrawsUpToEight) {
  (void)secp_context();  // the context takes its blinding seed before the source is scripted
  {
    // Seven out-of-range draws are followed by kOne. generate accepts the eighth draw, so the
    // secret is 1 and its point is 02 followed by kGx.
    ScriptedRandom r({kZero32, kN, kZero32, kN, kZero32, kN, kZero32, kOne});
    auto g = AdaptorSecret::generate();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(encoding::to_hex(g->first.bytes()), kOne);
    EXPECT_EQ(encoding::to_hex(g->second.to_bytes()), "02" + kGx);
    EXPECT_EQ(r.used(), 8u);
  }
  {
    // Nine draws are scripted but only eight are consumed, so generate stops after eight
    // out-of-range values with an abort.
    ScriptedRandom r(std::vector<std::string>(9, kN));
    auto g = AdaptorSecret::generate();
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().kind(), ErrorKind::Abort);
    EXPECT_EQ(g.error().message(), "OS randomness returned out-of-range scalars repeatedly");
    EXPECT_EQ(r.used(), 8u);
  }
  {
    // With no draws at all, the source's own failure is passed up unchanged rather than being
    // replaced by the out-of-range message.
    ScriptedRandom r({});
    auto g = AdaptorSecret::generate();
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error(), Error::abort("OS random source failed"));
  }
}

// R' at infinity: the two signers' nonces cancel, so R = T. Signing, verification, completion
// and extraction must all still hold, and the stored form carries R' as 33 zero bytes.
TEST(AdaptorMath, AggregateNonceAtInfinity) {
  std::array<uint8_t, 32> ska{}, skb{};
  ska[31] = 11;
  skb[31] = 29;
  auto pka = MaybePoint::base_mul(*Scalar::from_bytes(ska)).point().compressed();
  auto pkb = MaybePoint::base_mul(*Scalar::from_bytes(skb)).point().compressed();
  std::array<musig2::PubKey, 2> keys = {pka, pkb};
  auto ctx = musig2::KeyAggContext::aggregate(keys);
  ASSERT_TRUE(ctx);
  std::array<uint8_t, 32> msg{};
  msg[0] = 0x42;
  std::array<uint8_t, 32> rand{};
  rand[5] = 7;
  auto na = musig2::nonce_gen(
      rand, {std::span<const uint8_t, 32>(ska), pka, std::nullopt, msg, std::nullopt});
  ASSERT_TRUE(na);
  // Signer b's secret nonce is the negation of a's.
  std::array<uint8_t, 97> sb;
  // k1 and k2 are the first two 32-byte scalars of a's secret nonce, which matches the 97-byte
  // layout built for b below.
  auto ka1 = *Scalar::from_bytes(std::span<const uint8_t, 32>(na->first.bytes().data(), 32));
  auto ka2 = *Scalar::from_bytes(std::span<const uint8_t, 32>(na->first.bytes().data() + 32, 32));
  std::memcpy(sb.data(), (-ka1).data(), 32);
  std::memcpy(sb.data() + 32, (-ka2).data(), 32);
  // The last 33 bytes carry b's public key, the same layout as a's secret nonce.
  std::memcpy(sb.data() + 64, pkb.data(), 33);
  musig2::SecretNonce secb(sb);
  musig2::PubNonce pnb;
  // b's public nonce is -k1·G and -k2·G, so each pairwise sum with a's nonce points is infinity.
  auto r1 = MaybePoint::base_mul(-ka1).compressed_ext(),
       r2 = MaybePoint::base_mul(-ka2).compressed_ext();
  std::memcpy(pnb.data(), r1.data(), 33);
  std::memcpy(pnb.data() + 33, r2.data(), 33);
  std::array<musig2::PubNonce, 2> pns = {na->second, pnb};
  auto agg = musig2::nonce_agg(pns);
  ASSERT_TRUE(agg);
  // A default AggNonce compares equal, so both halves of the aggregate use the all-zero infinity
  // encoding.
  EXPECT_EQ(*agg, musig2::AggNonce{});

  // The adaptor secret is t = 3, and its point T is passed to both signers and to aggregation.
  std::array<uint8_t, 32> tb{};
  tb[31] = 3;
  auto t = *AdaptorSecret::from_bytes(tb);
  auto big_t = t.point();
  auto psa = musig2::sign(na->first, ska, *ctx, *agg, msg, big_t.point());
  auto psb = musig2::sign(secb, skb, *ctx, *agg, msg, big_t.point());
  ASSERT_TRUE(psa && psb);
  std::array<musig2::PartialSig, 2> psigs = {*psa, *psb};
  auto sig = musig2::partial_sig_agg_adaptor(psigs, *ctx, *agg, msg, big_t.point());
  ASSERT_TRUE(sig);
  // r_prime is the aggregate nonce before T is added, and here it is infinity.
  EXPECT_TRUE(sig->r_prime.is_infinity());
  auto pre = CompletePreSig::from_parts(keys, std::nullopt, msg, big_t, *sig);
  ASSERT_TRUE(pre);
  ASSERT_TRUE(pre->verify_adaptor(big_t).has_value());
  auto bytes = pre->to_bytes();
  // Bytes 1 through 33 of the stored form hold R' and must all be zero, while byte 0 is not
  // checked.
  EXPECT_TRUE(std::all_of(bytes.begin() + 1, bytes.begin() + 34, [](uint8_t v) { return v == 0; }));
  auto reread = CompletePreSig::from_bytes(bytes);
  ASSERT_TRUE(reread.has_value()) << reread.error().debug();
  // Completing from the re-read bytes shows that the zero encoding of R' survives the round trip.
  auto final_sig = reread->complete_with(t);
  ASSERT_TRUE(final_sig.has_value()) << final_sig.error().debug();
  EXPECT_TRUE(musig2::schnorr_verify(ctx->xonly(), msg, *final_sig));
  // Extraction from the finished signature must recover t = 3.
  auto back = reread->extract_secret(*ValidatedFinalSig::from_bytes(*final_sig));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->scalar(), t.scalar());
}

}  // namespace
}  // namespace quorvane::crypto
