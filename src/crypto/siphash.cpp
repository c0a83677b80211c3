/*
 * Computes SipHash-2-4 over byte strings and supplies one random key per process, which
 * ProcessKeyedHash uses for hash tables. siphash24 seeds four 64-bit words from the key. It
 * absorbs each little-endian 8-byte block with two rounds, then absorbs a last block of leftover
 * bytes plus the length, and finishes with four rounds. process_sip_key draws its key on first use
 * and returns that same key afterwards, so hashes agree within a process but differ between runs.
 */
#include "crypto/siphash.h"

#include <array>
#include <random>

#include "platform/random.h"

namespace quorvane::crypto {

namespace {

// b must lie in 1..63, because b == 0 would shift x right by 64, which is undefined. The rounds
// only pass 13, 16, 17, 21 and 32.
constexpr uint64_t rotl(uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

}  // namespace

uint64_t siphash24(const SipKey& key, std::span<const uint8_t> bytes) {
  SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
             key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  // The length rounded down to a multiple of 8. For example, 13 bytes give whole = 8, which is one
  // full block, with 5 bytes left for the last block.
  const size_t whole = bytes.size() / 8 * 8;
  for (size_t w = 0; w < whole; w += 8) {
    uint64_t m = 0;
    for (size_t i = 0; i < 8; ++i) m |= uint64_t{bytes[w + i]} << (8 * i);
    s.absorb(m);
  }
  // The last block: the bytes left over, and the message length in its top byte.
  uint64_t last = uint64_t{bytes.size() & 0xff} << 56;
  for (size_t i = whole; i < bytes.size(); ++i) last |= uint64_t{bytes[i]} << (8 * (i - whole));
  s.absorb(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

const SipKey& process_sip_key() {
  // A function-local static, so the lambda runs once, on the first call, and the language makes
  // concurrent first calls wait for it.
  static const SipKey key = [] {
    std::array<uint8_t, 16> bytes{};
    if (!platform::fill_random(bytes)) {
      std::random_device rd;
      for (auto& b : bytes) b = static_cast<uint8_t>(rd());
    }
    SipKey k;
    for (int i = 0; i < 8; ++i) {
      k.k0 |= uint64_t{bytes[i]} << (8 * i);
      k.k1 |= uint64_t{bytes[8 + i]} << (8 * i);
    }
    return k;
  }();
  return key;
}

size_t ProcessKeyedHash::operator()(std::string_view text) const {
  return static_cast<size_t>(
      siphash24(process_sip_key(), {reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
}

}  // namespace quorvane::crypto
