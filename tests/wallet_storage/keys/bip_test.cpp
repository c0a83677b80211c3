// BIP-39 and BIP-32 against the published vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/bip32.h"
#include "crypto/bip39.h"
#include "crypto/hash.h"
#include "encoding/hex.h"
#include "support/test_env.h"

namespace {

using namespace quorvane;
namespace qt = quorvane::testing;
using crypto::bip32::kHardened;

// Appends the first four bytes of the double SHA-256 of the payload as a checksum, then rewrites
// the whole byte string in base 58, so extended keys can be compared with the vectors' xprv and
// xpub strings.
std::string base58check(std::span<const uint8_t> payload) {
  static constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::vector<uint8_t> data(payload.begin(), payload.end());
  const auto check = crypto::sha256d(data);
  data.insert(data.end(), check.begin(), check.begin() + 4);
  std::vector<uint8_t> digits;  // base 58, little-endian
  // Each byte is added as digits = digits * 256 + byte, carrying up through the little-endian
  // digits. For example, bytes 01 00 give digits [1], then 256 becomes [24, 4], since 4 * 58 + 24
  // = 256.
  for (uint8_t byte : data) {
    int carry = byte;
    for (auto& d : digits) {
      carry += d * 256;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    // A carry left over past the highest digit grows the number by new digits.
    while (carry) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out;
  // Leading zero bytes add nothing to the number, so each one is kept as a '1'. All-zero data
  // leaves digits empty and gives only '1's.
  for (uint8_t byte : data) {
    if (byte != 0) break;
    out.push_back('1');
  }
  // Digits are stored least significant first, so they are written out in reverse.
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

// Reads a path such as "m/0h/1" into indexes, skipping the leading "m". A trailing 'h' or '\'' ORs
// in kHardened. For "m/0h/1", the first part is "0h", giving kHardened | 0, then "1" gives 1. A
// bare "m" gives an empty vector, and a non-numeric part makes std::stoul throw.
std::vector<uint32_t> parse_path(const std::string& path) {
  std::vector<uint32_t> out;
  size_t pos = 1;  // after "m"
  while (pos < path.size()) {
    size_t next = path.find('/', pos + 1);
    std::string part =
        path.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    uint32_t flag = 0;
    if (!part.empty() && (part.back() == 'h' || part.back() == '\'')) {
      flag = kHardened;
      part.pop_back();
    }
    out.push_back(static_cast<uint32_t>(std::stoul(part)) | flag);
    // When no '/' remains, pos jumps to the end so the loop stops after the last part.
    pos = next == std::string::npos ? path.size() : next;
  }
  return out;
}

std::vector<uint8_t> unhex(const std::string& s) {
  return *encoding::from_hex(s);
}

// Sorted order plus no equal neighbours means the list has no duplicates at all.
TEST(Bip39, WordListIsTheSortedStandardList) {
  const auto& w = crypto::bip39::kEnglishWords;
  EXPECT_EQ(w.front(), "abandon");
  EXPECT_EQ(w.back(), "zoo");
  EXPECT_TRUE(std::is_sorted(w.begin(), w.end()));
  EXPECT_EQ(std::adjacent_find(w.begin(), w.end()), w.end());
}

// Each English vector is an array of entropy hex, mnemonic, seed hex and master xprv, checked in
// both directions and through BIP-32.
TEST(Bip39, EnglishVectorsWithTrezorPassphrase) {
  QV_SKIP_WITHOUT_VECTORS(dir);
  const auto j = nlohmann::json::parse(qt::read_text(dir / "bip39-vectors.json"));
  const auto& english = j.at("english");
  // Requiring at least 24 entries makes an empty or cut-down file fail rather than pass with no
  // checks.
  ASSERT_GE(english.size(), 24u);
  for (const auto& v : english) {
    const auto entropy = unhex(v[0].get<std::string>());
    const std::string words = v[1].get<std::string>();
    SCOPED_TRACE(words);

    auto encoded = crypto::bip39::entropy_to_mnemonic(entropy);
    ASSERT_TRUE(encoded) << encoded.error();
    EXPECT_EQ(encoded->view(), words);

    auto decoded = crypto::bip39::mnemonic_to_entropy(words);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(encoding::to_hex(decoded->span()), v[0].get<std::string>());

    const auto seed = crypto::bip39::mnemonic_to_seed(words, "TREZOR");
    EXPECT_EQ(encoding::to_hex(seed.span()), v[2].get<std::string>());

    // The vector's master key ties BIP-39 to BIP-32.
    auto master = crypto::bip32::master_from_seed(seed.span());
    ASSERT_TRUE(master);
    EXPECT_EQ(base58check(master->serialize(crypto::bip32::kVersionMainnetPrivate).span()),
              v[3].get<std::string>());
  }
}

TEST(Bip39, ParsingRefusalsAndWhitespace) {
  const std::string twelve =
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "about";
  // Cases with an empty error must decode. All others must fail with exactly that message.
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // The count message takes the number and "word" or "words" between this prefix and the allowed
  // list.
  const std::string count = "bip39: wrong word count — ";
  const std::string allowed = "; a mnemonic has 12, 15, 18, 21 or 24";
  const std::string checksum =
      " words are on the list, but they fail the mnemonic's checksum: one of them is wrong or two "
      "are out of order";
  // Each refusal names its cause: the first word off the list and where it stands (shown
  // escaped and cut to 32 bytes), the count, or the checksum.
  const std::vector<Case> cases = {
      {twelve, ""},
      {"  abandon\tabandon abandon\nabandon abandon abandon  abandon abandon abandon abandon "
       "abandon about\r\n",
       ""},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       count + "11 words" + allowed},
      {twelve + " abandon", count + "13 words" + allowed},
      {"", count + "0 words" + allowed},
      {"   ", count + "0 words" + allowed},
      {"about", count + "1 word" + allowed},
      {std::string(26 * 8, 'x'), "bip39: unknown word — word 1 of 1, \"" + std::string(32, 'x') +
                                     "…\", is not in the English word list"},
      {"Abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "about",
       "bip39: unknown word — word 1 of 12, \"Abandon\", is not in the English word list (the "
       "list is lower case: \"abandon\")"},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandonx",
       "bip39: unknown word — word 12 of 12, \"abandonx\", is not in the English word list"},
      // An unknown word is named before a wrong count, and a control byte never reaches the
      // console raw.
      {"abandon ab\x1b[2Jx\"\\ abandon",
       "bip39: unknown word — word 2 of 3, \"ab\\x1b[2Jx\\x22\\x5c\", "
       "is not in the English word list"},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon",
       "bip39: checksum mismatch — all 12" + checksum},
      {"zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo",
       "bip39: checksum mismatch — all 12" + checksum},
  };
  // 25 valid words is refused for its count, not misread.
  std::string many;
  // The trailing space after the last word is whitespace, so this counts as 25 words.
  for (int i = 0; i < 25; ++i) many += "zoo ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = crypto::bip39::mnemonic_to_entropy(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      // Both accepted spellings encode 16 zero bytes, which is 32 '0' hex digits. Canonicalizing
      // them must give the single-spaced, newline-free form.
      EXPECT_EQ(encoding::to_hex(r->span()), std::string(32, '0'));
      auto canon = crypto::bip39::canonical_mnemonic(c.text);
      ASSERT_TRUE(canon);
      EXPECT_EQ(canon->view(), twelve);
    } else {
      ASSERT_FALSE(r);
      // The whole Error is compared, so both its kind and its message must match.
      EXPECT_EQ(r.error(), Error::validation(c.error));
    }
  }
  EXPECT_EQ(crypto::bip39::mnemonic_to_entropy(many).error().message(),
            count + "25 words" + allowed);
}

TEST(Bip39, EntropyLengths) {
  // Only 16, 20, 24, 28 and 32 bytes are accepted, and each of these lengths is refused.
  for (size_t len : {0, 12, 15, 17, 36}) {
    std::vector<uint8_t> e(len, 1);
    EXPECT_FALSE(crypto::bip39::entropy_to_mnemonic(e)) << len;
  }
  for (size_t len : {16, 20, 24, 28, 32}) {
    std::vector<uint8_t> e(len, 0x5a);
    auto words = crypto::bip39::entropy_to_mnemonic(e);
    ASSERT_TRUE(words) << len;
    // Counting spaces plus one relies on the words being joined by single spaces.
    const size_t count = std::count(words->view().begin(), words->view().end(), ' ') + 1;
    // Each 4 bytes give 3 words, so 16 bytes give 12 and 32 bytes give 24.
    EXPECT_EQ(count, len * 3 / 4);
    auto back = crypto::bip39::mnemonic_to_entropy(words->view());
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::equal(back->span().begin(), back->span().end(), e.begin(), e.end()));
  }
}

// For each seed, every chain path is derived from the master, and the result is checked as both a
// private and a public serialization.
TEST(Bip32, PublishedVectors) {
  QV_SKIP_WITHOUT_VECTORS(dir);
  const auto j = nlohmann::json::parse(qt::read_text(dir / "bip32-vectors.json"));
  int hardened_only = 0;
  for (const auto& v : j.at("vectors")) {
    const auto seed = unhex(v.at("seed").get<std::string>());
    auto master = crypto::bip32::master_from_seed(seed);
    ASSERT_TRUE(master);
    for (const auto& chain : v.at("chains")) {
      const std::string path = chain.at("path").get<std::string>();
      SCOPED_TRACE(path);
      const auto steps = parse_path(path);
      // all_of is true on an empty path, so the bare "m" chain also counts as hardened-only.
      if (std::all_of(steps.begin(), steps.end(), [](uint32_t s) { return s >= kHardened; })) {
        ++hardened_only;
      }
      auto key = crypto::bip32::derive_path(*master, steps);
      ASSERT_TRUE(key) << key.error();
      EXPECT_EQ(base58check(key->serialize(crypto::bip32::kVersionMainnetPrivate).span()),
                chain.at("xprv").get<std::string>());
      // The public form is fallible and is checked before it is encoded.
      auto pub = key->serialize_public(crypto::bip32::kVersionMainnetPublic);
      ASSERT_TRUE(pub);
      EXPECT_EQ(base58check(*pub), chain.at("xpub").get<std::string>());
    }
  }
  // A fixed tally of hardened-only chains makes a vector file with chains missing fail here.
  EXPECT_EQ(hardened_only, 8);
}

TEST(Bip32, SeedLengthBounds) {
  // Seeds must be 16 to 64 bytes inclusive. This checks just under, just over and the upper edge.
  EXPECT_EQ(crypto::bip32::master_from_seed(std::vector<uint8_t>(15, 1)).error(),
            Error::validation("bip32: seed length must be 16-64 bytes"));
  EXPECT_FALSE(crypto::bip32::master_from_seed(std::vector<uint8_t>(65, 1)));
  EXPECT_TRUE(crypto::bip32::master_from_seed(std::vector<uint8_t>(64, 1)));
}

}  // namespace
