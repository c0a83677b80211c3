/*
 * Converts between BIP-39 entropy and English mnemonic sentences, and derives the seed. parse is
 * the shared core: it splits the text on ASCII whitespace and finds each word by binary search in
 * the sorted list. It then checks the word count, packs the 11-bit indices into a bit buffer and
 * compares the trailing checksum bits with SHA-256 of the entropy. mnemonic_to_entropy and
 * canonical_mnemonic both run parse and return different parts of its result, while
 * entropy_to_mnemonic runs the same packing in reverse. Intermediate hashes and indices are wiped,
 * and bit buffers sit in Secret holders.
 */
#include "crypto/bip39.h"

#include <algorithm>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "crypto/hash.h"

namespace quorvane::crypto::bip39 {
namespace {

// The six characters that std::isspace accepts in the C locale, tested directly so the split never
// depends on the current locale.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Writes `value`'s low `nbits` bits at bit offset `pos` (big-endian bit order) into `buf`.
void put_bits(std::span<uint8_t> buf, size_t pos, uint32_t value, unsigned nbits) {
  // Bit i of the field lands at absolute bit pos + i, where bit 0 is the most significant bit of
  // byte 0. The value is ORed in, so bits are only ever set and the target bits must start clear.
  // Example: value 5 (binary 101), nbits 3, pos 6 sets mask 0x02 in byte 0 and mask 0x80 in byte
  // 1.
  for (unsigned i = 0; i < nbits; ++i) {
    const uint32_t bit = (value >> (nbits - 1 - i)) & 1u;
    const size_t p = pos + i;
    buf[p / 8] = static_cast<uint8_t>(buf[p / 8] | (bit << (7 - p % 8)));
  }
}

// Reads the same layout back: bits pos to pos + nbits - 1 become the value, first bit most
// significant, so nbits must not exceed 32.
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
  // Index of each word in kEnglishWords, at most 24 of them.
  std::vector<uint16_t> indices;
  Parsed() = default;
  Parsed(Parsed&&) = default;
  ~Parsed() {
    if (!indices.empty()) wipe(indices.data(), indices.size() * sizeof(uint16_t));
  }
};

// A word the list does not hold, as the refusal shows it: at most 32 bytes, anything but printable
// ASCII as \xNN, so a stray control character cannot reach the console raw.
std::string shown_word(std::string_view word) {
  // Example: "Ab\t" is shown as Ab\x09. A quote or backslash is escaped too, so the quotes around
  // the word in the message stay unambiguous.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t k = 0; k < word.size() && k < 32; ++k) {
    const auto c = static_cast<uint8_t>(word[k]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  // Past 32 bytes only the first 32 are shown, followed by an ellipsis.
  if (word.size() > 32) out += "…";
  return out;
}

bool on_list(std::string_view word) {
  // Binary search relies on the list being sorted in byte order, which is the order
  // std::string_view comparison uses.
  auto it = std::lower_bound(kEnglishWords.begin(), kEnglishWords.end(), word);
  return it != kEnglishWords.end() && *it == word;
}

Error unknown_word(std::string_view word, size_t position, size_t count) {
  std::string msg = "bip39: unknown word — word " + std::to_string(position) + " of " +
                    std::to_string(count) + ", \"" + shown_word(word) +
                    "\", is not in the English word list";
  // The list is all lower case; a capital is the likeliest slip.
  std::string lower(word);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The hint is added only when lowering changed the word and the lowered form is on the list.
  if (lower != word && on_list(lower)) msg += " (the list is lower case: \"" + lower + "\")";
  OPENSSL_cleanse(lower.data(), lower.size());
  return Error::validation(std::move(msg));
}

Result<Parsed> parse(std::string_view text) {
  // The words first, so that a refusal can say which word and how many there are.
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size()) break;
    size_t j = i;
    while (j < text.size() && !is_space(text[j])) ++j;
    words.push_back(text.substr(i, j - i));
    i = j;
  }
  const size_t n = words.size();
  Parsed out;
  // Reserving exactly the most indices ever pushed keeps the vector from reallocating, so no
  // earlier copy of the indices is left in freed memory outside the wipe in ~Parsed.
  out.indices.reserve(std::min<size_t>(n, 24));
  // Every word is looked up before the count is checked, so a 30-word text with a typo reports the
  // unknown word, not the count. Only the first 24 indices are kept, since longer texts are
  // refused next.
  for (size_t k = 0; k < n; ++k) {
    auto it = std::lower_bound(kEnglishWords.begin(), kEnglishWords.end(), words[k]);
    if (it == kEnglishWords.end() || *it != words[k]) return fail(unknown_word(words[k], k + 1, n));
    if (k < 24) out.indices.push_back(static_cast<uint16_t>(it - kEnglishWords.begin()));
  }
  if (n < 12 || n > 24 || n % 3 != 0) {
    return fail(Error::validation("bip39: wrong word count — " + std::to_string(n) +
                                  (n == 1 ? " word" : " words") +
                                  "; a mnemonic has 12, 15, 18, 21 or 24"));
  }

  // Each word carries 11 bits, with one checksum bit per 32 bits of entropy. 12 words give 132
  // bits, 4 checksum bits and 16 entropy bytes; 24 words give 264 bits, 8 checksum bits and 32
  // bytes.
  const size_t total_bits = n * 11;
  const size_t cs_bits = total_bits / 33;
  const size_t ent_bytes = (total_bits - cs_bits) / 8;
  // 17 bytes for 12 words: the checksum occupies the top 4 bits of the last byte.
  SecretBytes bits((total_bits + 7) / 8);
  for (size_t k = 0; k < n; ++k) put_bits(bits.span(), k * 11, out.indices[k], 11);

  SecretBytes entropy(bits.span().first(ent_bytes));
  const uint32_t got = get_bits(bits.span(), ent_bytes * 8, static_cast<unsigned>(cs_bits));
  Hash32 h = sha256(entropy.span());
  // The checksum is the top cs_bits bits of the first hash byte: with 4 bits, h[0] = 0xA7 gives
  // 0xA.
  const uint32_t want = static_cast<uint32_t>(h[0] >> (8 - cs_bits));
  wipe(h.data(), h.size());
  if (got != want) {
    return fail(Error::validation(
        "bip39: checksum mismatch — all " + std::to_string(n) +
        " words are on the list, but they fail the mnemonic's checksum: one of them is wrong or "
        "two are out of order"));
  }
  out.entropy = std::move(entropy);
  return out;
}

}  // namespace

Result<SecretBytes> entropy_to_mnemonic(std::span<const uint8_t> entropy) {
  const size_t len = entropy.size();
  if (len < 16 || len > 32 || len % 4 != 0) {
    return fail(Error::validation("bip39: entropy length must be 16-32 bytes in steps of 4"));
  }
  // 16 bytes give 4 checksum bits and (128 + 4) / 11 = 12 words; 32 bytes give 8 checksum bits and
  // 24 words.
  const size_t cs_bits = len * 8 / 32;
  const size_t words = (len * 8 + cs_bits) / 11;
  // The extra byte holds the whole first hash byte, but only its top cs_bits bits are read,
  // because the last word ends at bit len * 8 + cs_bits.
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
  // Rebuilding from the indices drops the input's spacing: leading, trailing and repeated
  // whitespace vanish, and the words are joined by single spaces.
  for (size_t k = 0; k < p.indices.size(); ++k) {
    if (k > 0) out.push_back(' ');
    const std::string_view w = kEnglishWords[p.indices[k]];
    out.append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(w.data()), w.size()));
  }
  return out;
}

SecretArray<64> mnemonic_to_seed(std::string_view mnemonic, std::string_view passphrase) {
  // The salt is the ASCII text "mnemonic" followed by the passphrase bytes, so an empty passphrase
  // leaves just "mnemonic". It is a SecretBytes because it holds the passphrase.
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
