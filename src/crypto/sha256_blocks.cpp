/*
 * Runs SHA-256 one 64-byte block at a time from a caller-held chaining state, choosing between two
 * block functions at run time. On x86-64 CPUs with the SHA extensions, the state is moved into a
 * two-register layout, the blocks are compressed, and the state is moved back. Two messages can be
 * interleaved, and a schedule computed beforehand can replace in-block message expansion. Every
 * other case goes to OpenSSL's `SHA256_Transform` or to plain C rounds. `resolve` decides which
 * path a requested `Engine` takes, and `pad` and `digest` finish a message.
 */
#include "crypto/sha256_blocks.h"

#include <cstring>

// OpenSSL 3 keeps the block-level SHA-256 calls only as deprecated API, yet they are the one way
// to run its tuned block function from a state of our own.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
// The extension code is built with per-function target attributes, so the rest of the file keeps
// the baseline instruction set. That code may run only after `cpu_has_sha_extensions` says yes.
#define QV_HAVE_SHA_NI 1
#define QV_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))
#else
// Builds for other architectures always take the OpenSSL and plain-C paths.
#define QV_HAVE_SHA_NI 0
#endif

namespace quorvane::crypto::sha256_blocks {

namespace {

// These are the per-round constants added to the schedule words. `alignas(16)` is needed because
// `ni_block` reads them with the aligned load `_mm_load_si128`.
alignas(16) constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr State kInit = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline uint32_t rotr(uint32_t x, int n) {
  // Callers pass only n from 2 to 25, where both shifts are defined.
  return (x >> n) | (x << (32 - n));
}
inline uint32_t load_be32(const uint8_t* p) {
  // The first byte becomes the most significant.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// OpenSSL's block function from our state: SHA256_Transform runs the CPU-specific code OpenSSL
// picked for this machine and keeps no buffered bytes, so `h` is the whole state.
void portable_compress(State& state, const uint8_t* blocks, size_t nblocks) {
  SHA256_CTX ctx;
  // The context is zeroed so that its length and buffer fields have a known value. Only its `h`
  // words carry state in and out.
  std::memset(&ctx, 0, sizeof ctx);
  std::memcpy(ctx.h, state.data(), sizeof ctx.h);
  for (size_t i = 0; i < nblocks; ++i) SHA256_Transform(&ctx, blocks + 64 * i);
  std::memcpy(state.data(), ctx.h, sizeof ctx.h);
}

// The rounds alone over a ready schedule, in plain C (used only where the SHA extensions are
// missing; OpenSSL has no entry point that takes a schedule).
void portable_rounds(State& state, const Schedule& wk) {
  // `wk[t]` already includes the round constant, so each round adds a single value. That value
  // comes from `schedule`.
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int t = 0; t < 64; ++t) {
    const uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    const uint32_t ch = (e & f) ^ (~e & g);
    const uint32_t t1 = h + s1 + ch + wk[t];
    const uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + s0 + maj;
  }
  // The working variables are added back into the incoming state to finish the block.
  state[0] += a, state[1] += b, state[2] += c, state[3] += d;
  state[4] += e, state[5] += f, state[6] += g, state[7] += h;
}

#if QV_HAVE_SHA_NI

// The extensions keep the state as two registers, ABEF and CDGH (A in the highest lane).
struct NiState {
  __m128i abef, cdgh;
};

QV_SHA_TARGET inline NiState ni_load(const State& s) {
  // Lanes are listed from high to low in the names. Loading `s[0..3]` puts a in lane 0, which
  // reads as dcba.
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&s[0]));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&s[4]));
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  // The word pairs are regrouped from dcba/hgfe into abef and cdgh, the layout the round
  // instruction expects.
  return {_mm_alignr_epi8(cdab, efgh, 8), _mm_blend_epi16(efgh, cdab, 0xF0)};
}

QV_SHA_TARGET inline void ni_store(State& s, const NiState& n) {
  // This is the inverse of `ni_load`: it takes abef/cdgh back to the state's word order.
  __m128i feba = _mm_shuffle_epi32(n.abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(n.cdgh, 0xB1);
  __m128i dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  __m128i hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&s[0]), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&s[4]), hgfe);
}

QV_SHA_TARGET inline __m128i ni_load_words(const uint8_t* p) {
  // The mask reverses the bytes within each 32-bit lane, turning four big-endian message words
  // into native integers.
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), bswap);
}

// Four rounds with the four words W+K in `wk`.
QV_SHA_TARGET inline void ni_rounds4(NiState& s, __m128i wk) {
  s.cdgh = _mm_sha256rnds2_epu32(s.cdgh, s.abef, wk);
  // Each `sha256rnds2` runs two rounds using the low two words of its third operand. The shuffle
  // moves words 2 and 3 down for the second pair.
  s.abef = _mm_sha256rnds2_epu32(s.abef, s.cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

// One block for each of L messages; the L round chains are independent, so the CPU overlaps
// them where a round instruction's latency exceeds its throughput.
template <int L>
QV_SHA_TARGET inline void ni_block(NiState* st, const uint8_t* const* data) {
  // `save` keeps the incoming states for the addition at the end. `m` is a ring of four vectors
  // that holds the last 16 schedule words of each message.
  NiState save[L];
  __m128i m[L][4];
  for (int l = 0; l < L; ++l) save[l] = st[l];
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) {
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(&kK[4 * g]));
#pragma GCC unroll 2
    for (int l = 0; l < L; ++l) {
      if (g < 4) {
        // The first four groups load message words straight from the block.
        m[l][g] = ni_load_words(data[l] + 16 * g);
      } else {
        // Later groups expand the next four words from the ring and overwrite its oldest slot. For
        // example, with g = 4, slot 0 holds words 0 to 3 and becomes words 16 to 19.
        __m128i x = _mm_sha256msg1_epu32(m[l][g & 3], m[l][(g + 1) & 3]);
        x = _mm_add_epi32(x, _mm_alignr_epi8(m[l][(g + 3) & 3], m[l][(g + 2) & 3], 4));
        m[l][g & 3] = _mm_sha256msg2_epu32(x, m[l][(g + 3) & 3]);
      }
      ni_rounds4(st[l], _mm_add_epi32(m[l][g & 3], k));
    }
  }
  for (int l = 0; l < L; ++l) {
    st[l].abef = _mm_add_epi32(st[l].abef, save[l].abef);
    st[l].cdgh = _mm_add_epi32(st[l].cdgh, save[l].cdgh);
  }
}

template <int L>
QV_SHA_TARGET inline void ni_block_scheduled(NiState* st, const Schedule& wk) {
  NiState save[L];
  for (int l = 0; l < L; ++l) save[l] = st[l];
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) {
    // The load is unaligned because a `Schedule` carries no alignment guarantee. The words already
    // include K, so there is no expansion and no constant load.
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&wk[4 * g]));
#pragma GCC unroll 2
    // Both states take the same words, since they hash the same fixed block from different
    // chaining values.
    for (int l = 0; l < L; ++l) ni_rounds4(st[l], w);
  }
  for (int l = 0; l < L; ++l) {
    st[l].abef = _mm_add_epi32(st[l].abef, save[l].abef);
    st[l].cdgh = _mm_add_epi32(st[l].cdgh, save[l].cdgh);
  }
}

QV_SHA_TARGET void ni_compress(State& state, const uint8_t* blocks, size_t nblocks) {
  // The layout is converted once before the loop and once after, not once per block.
  NiState s = ni_load(state);
  for (size_t i = 0; i < nblocks; ++i) {
    const uint8_t* p = blocks + 64 * i;
    ni_block<1>(&s, &p);
  }
  ni_store(state, s);
}

QV_SHA_TARGET void ni_compress2(State& a, const uint8_t* pa, State& b, const uint8_t* pb,
                                size_t nblocks) {
  // Both inputs must have `nblocks` blocks. Block i of each message runs in the same `ni_block`
  // call.
  NiState s[2] = {ni_load(a), ni_load(b)};
  for (size_t i = 0; i < nblocks; ++i) {
    const uint8_t* p[2] = {pa + 64 * i, pb + 64 * i};
    ni_block<2>(s, p);
  }
  ni_store(a, s[0]);
  ni_store(b, s[1]);
}

QV_SHA_TARGET void ni_compress_scheduled(State& state, std::span<const Schedule> schedules) {
  NiState s = ni_load(state);
  for (const auto& wk : schedules) ni_block_scheduled<1>(&s, wk);
  ni_store(state, s);
}

QV_SHA_TARGET void ni_compress2_scheduled(State& a, State& b, std::span<const Schedule> schedules) {
  NiState s[2] = {ni_load(a), ni_load(b)};
  for (const auto& wk : schedules) ni_block_scheduled<2>(s, wk);
  ni_store(a, s[0]);
  ni_store(b, s[1]);
}

#endif  // QV_HAVE_SHA_NI

bool use_ni(Engine engine) {
  // `Portable` always gives false. `Best` gives true only on a CPU with the extensions.
  return resolve(engine) == Engine::Best;
}

}  // namespace

State initial_state() {
  return kInit;
}

bool cpu_has_sha_extensions() {
#if QV_HAVE_SHA_NI
  // Asked of CPUID directly: clang does not know "sha" as a __builtin_cpu_supports feature.
  static const bool has = [] {
    // A leaf that CPUID does not support makes `__get_cpuid` fail, and the whole check then
    // reports false.
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool sse41 = (c & bit_SSE4_1) != 0, ssse3 = (c & bit_SSSE3) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    // All three features are required, because the target attribute enables SHA together with
    // SSE4.1 and SSSE3.
    return sse41 && ssse3 && (b & bit_SHA) != 0;
  }();
  return has;
#else
  return false;
#endif
}

Engine resolve(Engine wanted) {
  // For example, `Best` on a CPU without SHA resolves to `Portable`, and `Portable` always stays
  // `Portable`.
  return wanted == Engine::Best && cpu_has_sha_extensions() ? Engine::Best : Engine::Portable;
}

void compress(State& state, const uint8_t* blocks, size_t nblocks, Engine engine) {
#if QV_HAVE_SHA_NI
  if (use_ni(engine)) return ni_compress(state, blocks, nblocks);
#endif
  (void)engine;
  portable_compress(state, blocks, nblocks);
}

void compress2(State& a, const uint8_t* blocks_a, State& b, const uint8_t* blocks_b, size_t nblocks,
               Engine engine) {
#if QV_HAVE_SHA_NI
  if (use_ni(engine)) return ni_compress2(a, blocks_a, b, blocks_b, nblocks);
#endif
  (void)engine;
  // Without the extensions, the two messages are simply hashed one after the other.
  portable_compress(a, blocks_a, nblocks);
  portable_compress(b, blocks_b, nblocks);
}

Schedule schedule(const uint8_t* block) {
  uint32_t w[64];
  // The first 16 words are the block itself, read big-endian. The loop below expands them to 64.
  for (int t = 0; t < 16; ++t) w[t] = load_be32(block + 4 * t);
  for (int t = 16; t < 64; ++t) {
    const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  Schedule out;
  // Adding K here lets both round loops consume one value per round. The schedule depends only on
  // the block, not on the state, so it can be reused.
  for (int t = 0; t < 64; ++t) out[t] = w[t] + kK[t];
  return out;
}

void compress_scheduled(State& state, std::span<const Schedule> schedules, Engine engine) {
#if QV_HAVE_SHA_NI
  if (use_ni(engine)) return ni_compress_scheduled(state, schedules);
#endif
  (void)engine;
  for (const auto& wk : schedules) portable_rounds(state, wk);
}

void compress2_scheduled(State& a, State& b, std::span<const Schedule> schedules, Engine engine) {
#if QV_HAVE_SHA_NI
  if (use_ni(engine)) return ni_compress2_scheduled(a, b, schedules);
#endif
  (void)engine;
  // Each schedule is applied to both states before moving on. Every block is shared by both
  // messages.
  for (const auto& wk : schedules) {
    portable_rounds(a, wk);
    portable_rounds(b, wk);
  }
}

std::array<uint8_t, 32> digest(const State& state) {
  std::array<uint8_t, 32> out;
  for (int i = 0; i < 8; ++i) {
    // Each word is written big-endian. For example, 0x01020304 becomes bytes 01 02 03 04.
    out[4 * i] = static_cast<uint8_t>(state[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(state[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(state[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(state[i]);
  }
  return out;
}

std::vector<uint8_t> pad(std::span<const uint8_t> tail, uint64_t total_len) {
  std::vector<uint8_t> out(tail.begin(), tail.end());
  out.push_back(0x80);
  while (out.size() % 64 != 56) out.push_back(0);
  const uint64_t bits = total_len * 8;
  // The bit length of the whole message, including the prefix already compressed, is appended as a
  // 64-bit big-endian value.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  return out;
}

}  // namespace quorvane::crypto::sha256_blocks
