// MuSig2 and adaptor costs, each set against a plain single-key BIP-340 signature measured in
// the same run: every benchmark reports `x_bip340_sign`, its time per operation divided by the
// time of one BIP-340 sign (libsecp256k1, no auxiliary randomness).
#include <benchmark/benchmark.h>

#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <cstring>
#include <optional>

#include <time.h>

#include "crypto/adaptor.h"
#include "crypto/musig2.h"
#include "crypto/secp.h"
#include "platform/random.h"

namespace {

using namespace quorvane::crypto;
namespace m2 = quorvane::crypto::musig2;
// Thread CPU time: the figures stay comparable on a machine shared with other work.
double cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // Seconds and nanoseconds are joined into one count of nanoseconds: 2 s and 500 ns give
  // 2,000,000,500.
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

std::array<uint8_t, 32> key_bytes(uint8_t v) {
  std::array<uint8_t, 32> b{};
  b.fill(v);
  return b;
}

// Everything a two-signer adaptor session produces, made once.
struct Session {
  // Fixed keys, root and message make the session identical on every run.
  std::array<uint8_t, 32> ska = key_bytes(0x11), skb = key_bytes(0x22);
  std::array<m2::PubKey, 2> keys;
  std::array<uint8_t, 32> root = key_bytes(0x33), msg = key_bytes(0x44);
  std::optional<m2::KeyAggContext> ctx;
  // Keeps signer A's secret nonce bytes so a benchmark can rebuild a fresh nonce for each signing.
  std::array<uint8_t, 97> secnonce_a;
  m2::PubNonce pubnonce_a, pubnonce_b;
  m2::AggNonce agg;
  std::optional<AdaptorSecret> t;
  std::optional<AdaptorPoint> big_t;
  m2::PartialSig psig_a, psig_b;
  std::optional<CompletePreSig> pre;
  std::array<uint8_t, 64> final_sig;

  // The steps run in dependency order. Keys feed aggregation, and the tweaked x-only key and the
  // message feed nonce generation. Both public nonces form the aggregate nonce. The adaptor point
  // then enters partial signing, aggregation, the presignature and its completion.
  Session() {
    keys[0] = MaybePoint::base_mul(*Scalar::from_bytes(ska)).point().compressed();
    keys[1] = MaybePoint::base_mul(*Scalar::from_bytes(skb)).point().compressed();
    // Both keys are aggregated and then tweaked with root, so ctx holds the tweaked key that every
    // later step uses.
    ctx = *m2::KeyAggContext::aggregate(keys)->with_taproot_tweak(root);
    auto xq = ctx->xonly();
    auto na = *m2::nonce_gen(key_bytes(1),
                             {std::span<const uint8_t, 32>(ska), keys[0], xq, msg, std::nullopt});
    auto nb = *m2::nonce_gen(key_bytes(2),
                             {std::span<const uint8_t, 32>(skb), keys[1], xq, msg, std::nullopt});
    // The bytes are copied before na.first is handed to signing below.
    std::memcpy(secnonce_a.data(), na.first.bytes().data(), 97);
    pubnonce_a = na.second;
    pubnonce_b = nb.second;
    std::array<m2::PubNonce, 2> pns = {pubnonce_a, pubnonce_b};
    agg = *m2::nonce_agg(pns);
    t.emplace(*AdaptorSecret::from_bytes(key_bytes(0x55)));
    big_t.emplace(t->point());
    psig_a = *m2::sign(na.first, ska, *ctx, agg, msg, big_t->point());
    psig_b = *m2::sign(nb.first, skb, *ctx, agg, msg, big_t->point());
    std::array<m2::PartialSig, 2> ps = {psig_a, psig_b};
    auto sig = *m2::partial_sig_agg_adaptor(ps, *ctx, agg, msg, big_t->point());
    pre.emplace(*CompletePreSig::from_parts(keys, root, msg, *big_t, sig));
    // Completing the presignature with the adaptor secret gives the final signature that
    // BM_AdaptorExtract parses.
    final_sig = *pre->complete_with(*t);
  }
};

const Session& session() {
  // A function-local static is built once, on first use, and shared by every benchmark, so session
  // setup never falls inside a timed loop.
  static const Session s;
  return s;
}

// Nanoseconds of one BIP-340 sign (libsecp256k1, no auxiliary randomness), measured afresh.
double bip340_sign_ns() {
  const double ns = [] {
    secp256k1_keypair kp;
    auto sk = key_bytes(0x66);
    // If key creation fails, the baseline is 1.0 ns, so the ratio then equals the raw nanoseconds
    // per operation.
    if (!secp256k1_keypair_create(secp_context(), &kp, sk.data())) return 1.0;
    std::array<uint8_t, 32> msg = key_bytes(0x77);
    std::array<uint8_t, 64> sig;
    constexpr int kRounds = 2000;
    // Fifty untimed warm-up signs come before the measured rounds.
    for (int i = 0; i < 50; ++i)
      (void)secp256k1_schnorrsig_sign32(secp_context(), sig.data(), msg.data(), &kp, nullptr);
    const double start = cpu_ns();
    for (int i = 0; i < kRounds; ++i) {
      // Changing the first message byte makes successive rounds sign different messages.
      msg[0] = static_cast<uint8_t>(i);
      (void)secp256k1_schnorrsig_sign32(secp_context(), sig.data(), msg.data(), &kp, nullptr);
      benchmark::DoNotOptimize(sig);
    }
    // Average CPU nanoseconds per sign: 40 ms over 2000 rounds gives 20,000 ns.
    return (cpu_ns() - start) / kRounds;
  }();
  return ns;
}

// Runs `op` under the benchmark loop, then times BIP-340 signs right after it, so that both
// figures share the machine's state, and attaches their ratio.
template <class Op>
void run_with_ratio(benchmark::State& state, Op op) {
  const double start = cpu_ns();
  for (auto _ : state) op();
  // Per-operation cost comes from thread CPU time around the whole loop, so it includes the loop's
  // own overhead.
  const double per_op = (cpu_ns() - start) / static_cast<double>(state.iterations());
  // The baseline is measured afresh after every benchmark, which adds 2050 signs to each run.
  const double base = bip340_sign_ns();
  // With 60,000 ns per operation over a 20,000 ns baseline, x_bip340_sign is 3.0 and
  // bip340_sign_us is 20.
  state.counters["x_bip340_sign"] = per_op / base;
  state.counters["bip340_sign_us"] = base / 1000.0;
}

void BM_Bip340Sign(benchmark::State& state) {
  secp256k1_keypair kp;
  auto sk = key_bytes(0x66);
  if (!secp256k1_keypair_create(secp_context(), &kp, sk.data())) state.SkipWithError("keypair");
  std::array<uint8_t, 32> msg = key_bytes(0x77);
  std::array<uint8_t, 64> sig;
  // The same sign is timed here as well, so this ratio compares the benchmark loop's figure with
  // the baseline's own measurement.
  run_with_ratio(state, [&] {
    (void)secp256k1_schnorrsig_sign32(secp_context(), sig.data(), msg.data(), &kp, nullptr);
    benchmark::DoNotOptimize(sig);
  });
}
BENCHMARK(BM_Bip340Sign);

void BM_KeyAggTwoKeys(benchmark::State& state) {
  const auto& s = session();
  run_with_ratio(state, [&] {
    // Aggregation without the tweak, so the gap to the next benchmark is the cost of the taproot
    // tweak.
    auto ctx = m2::KeyAggContext::aggregate(s.keys);
    benchmark::DoNotOptimize(ctx);
  });
}
BENCHMARK(BM_KeyAggTwoKeys);

void BM_KeyAggTwoKeysTaproot(benchmark::State& state) {
  const auto& s = session();
  run_with_ratio(state, [&] {
    auto ctx = m2::KeyAggContext::aggregate(s.keys)->with_taproot_tweak(s.root);
    benchmark::DoNotOptimize(ctx);
  });
}
BENCHMARK(BM_KeyAggTwoKeysTaproot);

void BM_NonceGen(benchmark::State& state) {
  const auto& s = session();
  const auto xq = s.ctx->xonly();
  std::array<uint8_t, 32> rand;
  run_with_ratio(state, [&] {
    (void)quorvane::platform::fill_random(rand);
    auto n = m2::nonce_gen(
        rand, {std::span<const uint8_t, 32>(s.ska), s.keys[0], xq, s.msg, std::nullopt});
    benchmark::DoNotOptimize(n);
  });
}
BENCHMARK(BM_NonceGen);

void BM_PartialSignAdaptor(benchmark::State& state) {
  const auto& s = session();
  run_with_ratio(state, [&] {
    // Each signing consumes its secret nonce; a copy of the same one is fine for timing.
    m2::SecretNonce sn(s.secnonce_a);
    auto p = m2::sign(sn, s.ska, *s.ctx, s.agg, s.msg, s.big_t->point());
    benchmark::DoNotOptimize(p);
  });
}
BENCHMARK(BM_PartialSignAdaptor);

void BM_PartialVerifyAdaptor(benchmark::State& state) {
  const auto& s = session();
  run_with_ratio(state, [&] {
    // Verifies signer B's partial signature against B's own public nonce and key, under the
    // adaptor point.
    auto ok = m2::partial_sig_verify_internal(s.psig_b, s.pubnonce_b, s.keys[1], *s.ctx, s.agg,
                                              s.msg, s.big_t->point());
    benchmark::DoNotOptimize(ok);
  });
}
BENCHMARK(BM_PartialVerifyAdaptor);

void BM_AdaptorVerify(benchmark::State& state) {
  const auto& s = session();
  run_with_ratio(state, [&] {
    auto ok = s.pre->verify_adaptor(*s.big_t);
    benchmark::DoNotOptimize(ok);
  });
}
BENCHMARK(BM_AdaptorVerify);

void BM_AdaptorComplete(benchmark::State& state) {
  const auto& s = session();
  run_with_ratio(state, [&] {
    auto sig = s.pre->complete_with(*s.t);
    benchmark::DoNotOptimize(sig);
  });
}
BENCHMARK(BM_AdaptorComplete);

void BM_AdaptorExtract(benchmark::State& state) {
  const auto& s = session();
  // The final signature is parsed once, outside the loop, so only extraction is timed.
  auto final_sig = *ValidatedFinalSig::from_bytes(s.final_sig);
  run_with_ratio(state, [&] {
    auto t = s.pre->extract_secret(final_sig);
    benchmark::DoNotOptimize(t);
  });
}
BENCHMARK(BM_AdaptorExtract);

void BM_PreSigFromBytes(benchmark::State& state) {
  const auto& s = session();
  // Serialized once; the loop times parsing and checking from bytes only.
  auto bytes = s.pre->to_bytes();
  run_with_ratio(state, [&] {
    auto p = CompletePreSig::from_bytes(bytes);
    benchmark::DoNotOptimize(p);
  });
}
BENCHMARK(BM_PreSigFromBytes);

}  // namespace
