#include "crypto/bip39.h"

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/hash.h"

namespace quorvane::crypto::bip39 {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Writes `value`'s low `nbits` bits at bit offset `pos` (big-endian bit order) into `buf`.
void put_bits(std::span<uint8_t> buf, size_t pos, uint32_t value, unsigned nbits) {
  for (unsigned i = 0; i < nbits; ++i) {
    const uint32_t bit = (value >> (nbits - 1 - i)) & 1u;
    const size_t p = pos + i;
    buf[p / 8] = static_cast<uint8_t>(buf[p / 8] | (bit << (7 - p % 8)));
  }
}

uint32_t get_bits(std::span<const uint8_t> buf, size_t pos, unsigned nbits) {
  uint32_t v = 0;
  for (unsigned i = 0; i < nbits; ++i) {
    const size_t p = pos + i;
    v = (v << 1) | ((buf[p / 8] >> (7 - p % 8)) & 1u);
  }
  return v;
}

// Splits into word views and looks each up; the indices are secret, so they live in a buffer
// that is wiped on return.
struct Parsed {
  SecretBytes entropy;
  std::vector<uint16_t> indices;
  Parsed() = default;
  Parsed(Parsed&&) = default;
  ~Parsed() {
    if (!indices.empty()) wipe(indices.data(), indices.size() * sizeof(uint16_t));
  }
};

Result<Parsed> parse(std::string_view text) {
  Parsed out;
  out.indices.reserve(24);
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size()) break;
    size_t j = i;
    while (j < text.size() && !is_space(text[j])) ++j;
    const std::string_view word = text.substr(i, j - i);
    i = j;
    if (out.indices.size() >= 24) return fail(Error::validation("bip39: wrong word count"));
    auto it = std::lower_bound(kEnglishWords.begin(), kEnglishWords.end(), word);
    if (it == kEnglishWords.end() || *it != word) {
      return fail(Error::validation("bip39: unknown word"));
    }
    out.indices.push_back(static_cast<uint16_t>(it - kEnglishWords.begin()));
  }
  const size_t n = out.indices.size();
  if (n < 12 || n > 24 || n % 3 != 0) return fail(Error::validation("bip39: wrong word count"));

  const size_t total_bits = n * 11;
  const size_t cs_bits = total_bits / 33;
  const size_t ent_bytes = (total_bits - cs_bits) / 8;
  SecretBytes bits((total_bits + 7) / 8);
  for (size_t k = 0; k < n; ++k) put_bits(bits.span(), k * 11, out.indices[k], 11);

  SecretBytes entropy(bits.span().first(ent_bytes));
  const uint32_t got = get_bits(bits.span(), ent_bytes * 8, static_cast<unsigned>(cs_bits));
  Hash32 h = sha256(entropy.span());
  const uint32_t want = static_cast<uint32_t>(h[0] >> (8 - cs_bits));
  wipe(h.data(), h.size());
  if (got != want) return fail(Error::validation("bip39: checksum mismatch"));
  out.entropy = std::move(entropy);
  return out;
}

}  // namespace

Result<SecretBytes> entropy_to_mnemonic(std::span<const uint8_t> entropy) {
  const size_t len = entropy.size();
  if (len < 16 || len > 32 || len % 4 != 0) {
    return fail(Error::validation("bip39: entropy length must be 16-32 bytes in steps of 4"));
  }
  const size_t cs_bits = len * 8 / 32;
  const size_t words = (len * 8 + cs_bits) / 11;
  SecretBytes bits(len + 1);
  std::copy(entropy.begin(), entropy.end(), bits.data());
  Hash32 h = sha256(entropy);
  bits.data()[len] = h[0];
  wipe(h.data(), h.size());

  SecretBytes out;
  for (size_t k = 0; k < words; ++k) {
    uint32_t idx = get_bits(bits.span(), k * 11, 11);
    if (k > 0) out.push_back(' ');
    const std::string_view w = kEnglishWords[idx];
    out.append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(w.data()), w.size()));
    idx = 0;
  }
  return out;
}

Result<SecretBytes> mnemonic_to_entropy(std::string_view mnemonic) {
  Parsed p = QV_TRY(parse(mnemonic));
  return std::move(p.entropy);
}

Result<SecretBytes> canonical_mnemonic(std::string_view mnemonic) {
  Parsed p = QV_TRY(parse(mnemonic));
  SecretBytes out;
  for (size_t k = 0; k < p.indices.size(); ++k) {
    if (k > 0) out.push_back(' ');
    const std::string_view w = kEnglishWords[p.indices[k]];
    out.append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(w.data()), w.size()));
  }
  return out;
}

SecretArray<64> mnemonic_to_seed(std::string_view mnemonic, std::string_view passphrase) {
  SecretBytes salt(std::string_view("mnemonic"));
  salt.append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(passphrase.data()),
                                       passphrase.size()));
  SecretArray<64> seed;
  pbkdf2_sha512(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(mnemonic.data()), mnemonic.size()),
      salt.span(), 2048, seed.span());
  return seed;
}

}  // namespace quorvane::crypto::bip39
