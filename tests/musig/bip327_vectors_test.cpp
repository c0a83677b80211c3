// BIP-327 reference vectors (key_sort, key_agg, tweak, nonce_gen, nonce_agg, sign_verify,
// sig_agg), error cases included, run against our MuSig2 layer with no adaptor point.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>

#include "crypto/musig2.h"
#include "encoding/hex.h"
#include "support/test_env.h"

namespace quorvane::crypto::musig2 {
namespace {

using nlohmann::json;

// Decodes one JSON hex string. A bad string records a test failure and yields an empty vector, so
// the case can still run to its own checks.
std::vector<uint8_t> hx(const json& j) {
  auto v = encoding::from_hex(j.get<std::string>());
  EXPECT_TRUE(v.has_value());
  return v.value_or(std::vector<uint8_t>{});
}
// Fixed-size form of hx. On a length mismatch the test fails and the array stays all zero rather
// than partly filled, so later comparisons fail plainly.
template <size_t N>
std::array<uint8_t, N> hxa(const json& j) {
  auto v = hx(j);
  std::array<uint8_t, N> out{};
  EXPECT_EQ(v.size(), N);
  if (v.size() == N) std::memcpy(out.data(), v.data(), N);
  return out;
}
// Vectors sometimes hold deliberately malformed keys and nonces of the usual length.
template <size_t N>
std::vector<std::array<uint8_t, N>> pick(const json& all, const json& indices) {
  // Each JSON index selects one entry of the shared table, in the listed order. For example,
  // indices [2, 0] over three entries give entry 2 and then entry 0, and a repeated index yields
  // that entry twice.
  std::vector<std::array<uint8_t, N>> out;
  for (const auto& i : indices) out.push_back(hxa<N>(all[i.get<size_t>()]));
  return out;
}
// indices and xonly are walked together by position, so the i-th tweak takes its x-only flag from
// xonly[i], and both arrays must have the same length.
std::vector<Tweak> pick_tweaks(const json& all, const json& indices, const json& xonly) {
  std::vector<Tweak> out;
  for (size_t i = 0; i < indices.size(); ++i)
    out.push_back(Tweak{hxa<32>(all[indices[i].get<size_t>()]), xonly[i].get<bool>()});
  return out;
}
// Uppercases the to_hex output so it can be compared as a string with the vectors' expected
// fields.
std::string upper_hex(std::span<const uint8_t> b) {
  std::string s = encoding::to_hex(b);
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
// Vector files are read from a bip327 subdirectory of the vectors directory, and malformed JSON
// makes json::parse throw, which fails the test.
json load(const std::filesystem::path& dir, const std::string& name) {
  return json::parse(testing::read_text(dir / "bip327" / name));
}

// The expected failure of a vector against what we returned.
void expect_failure(const json& err, const Failure& f, const std::string& comment) {
  // The vector's comment labels every assertion below, so a failing case can be found in the file.
  SCOPED_TRACE(comment);
  // Only two error types are told apart here. Anything other than invalid_contribution is checked
  // as a value error whose message must match the vector's text exactly.
  if (err["type"] == "invalid_contribution") {
    ASSERT_EQ(f.kind, Failure::Kind::InvalidContribution) << f.message;
    // A null signer means the failure is not tied to one participant, so our failure must carry no
    // signer index either.
    if (err["signer"].is_null()) {
      EXPECT_FALSE(f.signer.has_value());
    } else {
      ASSERT_TRUE(f.signer.has_value());
      EXPECT_EQ(*f.signer, err["signer"].get<size_t>());
    }
    const std::string c = err["contrib"];
    // Any contrib label other than the first three is mapped to Psig, so an unexpected label is
    // checked as a partial-signature fault.
    Contrib want = c == "pubkey"     ? Contrib::Pubkey
                   : c == "pubnonce" ? Contrib::Pubnonce
                   : c == "aggnonce" ? Contrib::Aggnonce
                                     : Contrib::Psig;
    EXPECT_EQ(f.contrib, want);
  } else {
    ASSERT_EQ(f.kind, Failure::Kind::Value);
    EXPECT_EQ(f.message, err["message"].get<std::string>());
  }
}

TEST(Bip327Vectors, KeySort) {
  QV_SKIP_WITHOUT_VECTORS(dir);
  auto v = load(dir, "key_sort_vectors.json");
  std::vector<PubKey> in, want;
  for (const auto& k : v["pubkeys"]) in.push_back(hxa<33>(k));
  for (const auto& k : v["sorted_pubkeys"]) want.push_back(hxa<33>(k));
  // Vector equality checks both the count and the order, so key_sort must return every input key
  // in the expected sequence.
  EXPECT_EQ(key_sort(in), want);
}

TEST(Bip327Vectors, KeyAgg) {
  QV_SKIP_WITHOUT_VECTORS(dir);
  auto v = load(dir, "key_agg_vectors.json");
  for (const auto& c : v["valid_test_cases"]) {
    auto keys = pick<33>(v["pubkeys"], c["key_indices"]);
    // Valid cases aggregate without tweaks, and only the x-only aggregate key is compared.
    auto ctx = KeyAggContext::aggregate(keys);
    ASSERT_TRUE(ctx.has_value());
    EXPECT_EQ(upper_hex(ctx->xonly()), c["expected"].get<std::string>());
  }
  for (const auto& c : v["error_test_cases"]) {
    auto keys = pick<33>(v["pubkeys"], c["key_indices"]);
    // Error cases go through key_agg_and_tweak, so a fault in either the keys or the tweaks
    // surfaces as one Failure that expect_failure can check.
    auto tweaks = pick_tweaks(v["tweaks"], c["tweak_indices"], c["is_xonly"]);
    auto ctx = key_agg_and_tweak(keys, tweaks);
    ASSERT_FALSE(ctx.has_value()) << c["comment"];
    expect_failure(c["error"], ctx.error(), c["comment"]);
  }
}

TEST(Bip327Vectors, NonceGen) {
  QV_SKIP_WITHOUT_VECTORS(dir);
  auto v = load(dir, "nonce_gen_vectors.json");
  for (const auto& c : v["test_cases"]) {
    auto rand = hxa<32>(c["rand_"]);
    // sk is declared outside the branch because args.sk is only a span over it and must stay valid
    // until nonce_gen returns.
    std::array<uint8_t, 32> sk{};
    std::vector<uint8_t> aggpk, msg, extra;
    NonceGenArgs args{};
    args.pk = hxa<33>(c["pk"]);
    // A null field means the input is absent, which differs from an empty byte string. Each
    // optional is therefore set only when its field is present.
    if (!c["sk"].is_null()) {
      sk = hxa<32>(c["sk"]);
      args.sk = std::span<const uint8_t, 32>(sk);
    }
    // The chained assignment stores the bytes in aggpk first, so args.aggpk views storage that
    // outlives the call, and the same holds for msg and extra below.
    if (!c["aggpk"].is_null()) args.aggpk = aggpk = hx(c["aggpk"]);
    if (!c["msg"].is_null()) args.msg = msg = hx(c["msg"]);
    if (!c["extra_in"].is_null()) args.extra_in = extra = hx(c["extra_in"]);
    auto r = nonce_gen(rand, args);
    ASSERT_TRUE(r.has_value());
    // first is the secret nonce and second the public nonce, each compared in full against the
    // vector.
    EXPECT_EQ(upper_hex(r->first.bytes()), c["expected_secnonce"].get<std::string>());
    EXPECT_EQ(upper_hex(r->second), c["expected_pubnonce"].get<std::string>());
  }
}

TEST(Bip327Vectors, NonceAgg) {
  QV_SKIP_WITHOUT_VECTORS(dir);
  auto v = load(dir, "nonce_agg_vectors.json");
  for (const auto& c : v["valid_test_cases"]) {
    // Valid cases must aggregate, and their result is compared byte for byte as upper-case hex.
    auto agg = nonce_agg(pick<66>(v["pnonces"], c["pnonce_indices"]));
    ASSERT_TRUE(agg.has_value());
    EXPECT_EQ(upper_hex(*agg), c["expected"].get<std::string>());
  }
  for (const auto& c : v["error_test_cases"]) {
    // Error cases must be refused, and expect_failure checks the blamed signer and the
    // contribution kind named in the vector.
    auto agg = nonce_agg(pick<66>(v["pnonces"], c["pnonce_indices"]));
    ASSERT_FALSE(agg.has_value());
    expect_failure(c["error"], agg.error(), c["comment"]);
  }
}

TEST(Bip327Vectors, SignVerify) {
  QV_SKIP_WITHOUT_VECTORS(dir);
  auto v = load(dir, "sign_verify_vectors.json");
  auto sk = hxa<32>(v["sk"]);
  std::vector<std::vector<uint8_t>> msgs;
  for (const auto& m : v["msgs"]) msgs.push_back(hx(m));

  for (const auto& c : v["valid_test_cases"]) {
    // The whole case is traced as JSON, since these valid cases are not labelled by a comment
    // field here.
    SCOPED_TRACE(c.dump());
    auto keys = pick<33>(v["pubkeys"], c["key_indices"]);
    auto nonces = pick<66>(v["pnonces"], c["nonce_indices"]);
    auto aggnonce = hxa<66>(v["aggnonces"][c["aggnonce_index"].get<size_t>()]);
    const auto& msg = msgs[c["msg_index"].get<size_t>()];
    const size_t signer = c["signer_index"];
    // The vectors' aggregate nonce is the aggregate of the listed nonces.
    auto agg = nonce_agg(nonces);
    ASSERT_TRUE(agg.has_value());
    EXPECT_EQ(*agg, aggnonce);

    auto ctx = KeyAggContext::aggregate(keys);
    ASSERT_TRUE(ctx.has_value());
    // Every valid case signs with secnonces[0], and a fresh SecretNonce is built per case because
    // a signing call consumes it, as the second sign shows.
    SecretNonce secnonce(hxa<97>(v["secnonces"][0]));
    auto psig = sign(secnonce, sk, *ctx, aggnonce, msg, std::nullopt);
    ASSERT_TRUE(psig.has_value()) << psig.error().message;
    EXPECT_EQ(upper_hex(*psig), c["expected"].get<std::string>());
    // The same secret nonce never signs twice.
    auto again = sign(secnonce, sk, *ctx, aggnonce, msg, std::nullopt);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message, "first secnonce value is out of range.");

    // Verification takes the individual public nonces and keys with no tweaks, and checks the
    // partial signature of the signer at the vector's index.
    auto ok = partial_sig_verify(*psig, nonces, keys, {}, msg, signer);
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(*ok);
  }

  for (const auto& c : v["sign_error_test_cases"]) {
    auto keys = pick<33>(v["pubkeys"], c["key_indices"]);
    auto aggnonce = hxa<66>(v["aggnonces"][c["aggnonce_index"].get<size_t>()]);
    const auto& msg = msgs[c["msg_index"].get<size_t>()];
    SecretNonce secnonce(hxa<97>(v["secnonces"][c["secnonce_index"].get<size_t>()]));
    auto ctx = KeyAggContext::aggregate(keys);
    // A key aggregation failure is wrapped into the same result type, so one error check covers
    // both the aggregation step and the signing step.
    MResult<PartialSig> r = ctx ? sign(secnonce, sk, *ctx, aggnonce, msg, std::nullopt)
                                : MResult<PartialSig>(std::unexpected(ctx.error()));
    ASSERT_FALSE(r.has_value()) << c["comment"];
    expect_failure(c["error"], r.error(), c["comment"]);
  }

  for (const auto& c : v["verify_fail_test_cases"]) {
    auto keys = pick<33>(v["pubkeys"], c["key_indices"]);
    auto nonces = pick<66>(v["pnonces"], c["nonce_indices"]);
    // Verify-fail cases must yield a well-formed false, whereas the verify-error cases below must
    // yield an error naming the bad contribution.
    auto ok = partial_sig_verify(hxa<32>(c["sig"]), nonces, keys, {},
                                 msgs[c["msg_index"].get<size_t>()], c["signer_index"]);
    ASSERT_TRUE(ok.has_value()) << c["comment"];
    EXPECT_FALSE(*ok) << c["comment"];
  }

  for (const auto& c : v["verify_error_test_cases"]) {
    auto keys = pick<33>(v["pubkeys"], c["key_indices"]);
    auto nonces = pick<66>(v["pnonces"], c["nonce_indices"]);
    auto ok = partial_sig_verify(hxa<32>(c["sig"]), nonces, keys, {},
                                 msgs[c["msg_index"].get<size_t>()], c["signer_index"]);
    ASSERT_FALSE(ok.has_value()) << c["comment"];
    expect_failure(c["error"], ok.error(), c["comment"]);
  }
}

TEST(Bip327Vectors, Tweak) {
  QV_SKIP_WITHOUT_VECTORS(dir);
  auto v = load(dir, "tweak_vectors.json");
  auto sk = hxa<32>(v["sk"]);
  auto msg = hx(v["msg"]);
  auto aggnonce = hxa<66>(v["aggnonce"]);
  for (const auto& c : v["valid_test_cases"]) {
    SCOPED_TRACE(c["comment"].get<std::string>());
    auto keys = pick<33>(v["pubkeys"], c["key_indices"]);
    auto nonces = pick<66>(v["pnonces"], c["nonce_indices"]);
    auto tweaks = pick_tweaks(v["tweaks"], c["tweak_indices"], c["is_xonly"]);
    // The same tweak list is later passed to partial_sig_verify, which must rebuild the same
    // tweaked aggregate key for the check to pass.
    auto ctx = key_agg_and_tweak(keys, tweaks);
    ASSERT_TRUE(ctx.has_value());
    // The one shared secnonce is rebuilt for each case, since signing consumes it.
    SecretNonce secnonce(hxa<97>(v["secnonce"]));
    auto psig = sign(secnonce, sk, *ctx, aggnonce, msg, std::nullopt);
    ASSERT_TRUE(psig.has_value()) << psig.error().message;
    EXPECT_EQ(upper_hex(*psig), c["expected"].get<std::string>());
    auto ok = partial_sig_verify(*psig, nonces, keys, tweaks, msg, c["signer_index"]);
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(*ok);
  }
  for (const auto& c : v["error_test_cases"]) {
    auto keys = pick<33>(v["pubkeys"], c["key_indices"]);
    auto tweaks = pick_tweaks(v["tweaks"], c["tweak_indices"], c["is_xonly"]);
    auto ctx = key_agg_and_tweak(keys, tweaks);
    ASSERT_FALSE(ctx.has_value());
    expect_failure(c["error"], ctx.error(), c["comment"]);
  }
}

TEST(Bip327Vectors, SigAgg) {
  QV_SKIP_WITHOUT_VECTORS(dir);
  auto v = load(dir, "sig_agg_vectors.json");
  auto msg = hx(v["msg"]);
  for (const auto& c : v["valid_test_cases"]) {
    auto keys = pick<33>(v["pubkeys"], c["key_indices"]);
    auto tweaks = pick_tweaks(v["tweaks"], c["tweak_indices"], c["is_xonly"]);
    auto psigs = pick<32>(v["psigs"], c["psig_indices"]);
    // Each case gives its own aggregate nonce, and it is first checked against nonce_agg of the
    // listed public nonces so the two inputs agree.
    auto aggnonce = hxa<66>(c["aggnonce"]);
    auto agg = nonce_agg(pick<66>(v["pnonces"], c["nonce_indices"]));
    ASSERT_TRUE(agg.has_value());
    EXPECT_EQ(*agg, aggnonce);
    auto ctx = key_agg_and_tweak(keys, tweaks);
    ASSERT_TRUE(ctx.has_value());
    // The aggregate must also pass BIP-340 verification under the tweaked x-only key, which ties
    // partial_sig_agg to the plain verifier.
    auto sig = partial_sig_agg(psigs, *ctx, aggnonce, msg);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(upper_hex(*sig), c["expected"].get<std::string>());
    EXPECT_TRUE(schnorr_verify(ctx->xonly(), msg, *sig));
  }
  for (const auto& c : v["error_test_cases"]) {
    auto keys = pick<33>(v["pubkeys"], c["key_indices"]);
    auto tweaks = pick_tweaks(v["tweaks"], c["tweak_indices"], c["is_xonly"]);
    auto ctx = key_agg_and_tweak(keys, tweaks);
    // Key aggregation must succeed here, so every expected error comes from partial_sig_agg
    // itself.
    ASSERT_TRUE(ctx.has_value());
    auto sig =
        partial_sig_agg(pick<32>(v["psigs"], c["psig_indices"]), *ctx, hxa<66>(c["aggnonce"]), msg);
    ASSERT_FALSE(sig.has_value());
    expect_failure(c["error"], sig.error(), c["comment"]);
  }
}

}  // namespace
}  // namespace quorvane::crypto::musig2
