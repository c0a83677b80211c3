/*
 * Tests the Bech32 and Bech32m text codec and the segwit address layer built on it. It uses
 * BIP-350 vectors read from a JSON file when the vector directory is present, along with hand-made
 * cases. Decoding returns the human-readable part, the 5-bit data values and the checksum variant
 * that matched. Re-encoding is compared with the lowercased input. `segwit_decode` takes the
 * expected human-readable part and returns the witness version and program. Further cases cover
 * the caller-set length cap, the 8-to-5 bit regrouping and the program size limits.
 */
#include "encoding/bech32.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "encoding/hex.h"
#include "support/test_env.h"

namespace quorvane::encoding {
namespace {

std::string lower(std::string s) {
  // Passing through `unsigned char` keeps `std::tolower` defined for bytes above 127.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

nlohmann::json load_vectors(const std::filesystem::path& dir) {
  return nlohmann::json::parse(testing::read_text(dir / "bip350-vectors.json"));
}

TEST(Bech32m, Bip350ChecksumVectors) {
  // Skips the test when the vector directory is absent, and otherwise binds its path to `dir`.
  QV_SKIP_WITHOUT_VECTORS(dir);
  auto v = load_vectors(dir);
  ASSERT_FALSE(v["valid_bech32m"].empty());
  for (const auto& item : v["valid_bech32m"]) {
    std::string text = item.get<std::string>();
    auto dec = bech32_decode(text);
    ASSERT_TRUE(dec.has_value()) << text;
    EXPECT_EQ(dec->variant, Bech32Variant::Bech32m) << text;
    EXPECT_EQ(bech32_encode(Bech32Variant::Bech32m, dec->hrp, dec->data), lower(text));
  }
  ASSERT_FALSE(v["invalid_bech32m"].empty());
  for (const auto& item : v["invalid_bech32m"]) {
    std::string text = item["string"].get<std::string>();
    EXPECT_FALSE(bech32_decode(text).has_value()) << item["reason"] << ": " << text;
  }
}

TEST(Bech32m, Bip350SegwitAddresses) {
  QV_SKIP_WITHOUT_VECTORS(dir);
  auto v = load_vectors(dir);
  ASSERT_FALSE(v["valid_segwit_addresses"].empty());
  for (const auto& item : v["valid_segwit_addresses"]) {
    std::string addr = item["address"].get<std::string>();
    // The human-readable part is everything before the last '1', since it may itself contain a
    // '1'. For example, "bc1q..." gives "bc".
    std::string hrp = lower(addr.substr(0, addr.rfind('1')));
    auto prog = segwit_decode(hrp, addr);
    ASSERT_TRUE(prog.has_value()) << addr;
    // Rebuilds the scriptPubKey: version 0 becomes byte 0, and versions 1 to 16 become 0x50 + v
    // (version 1 gives 0x51). A byte with the program length follows.
    std::vector<uint8_t> spk{static_cast<uint8_t>(prog->version ? 0x50 + prog->version : 0),
                             static_cast<uint8_t>(prog->program.size())};
    spk.insert(spk.end(), prog->program.begin(), prog->program.end());
    EXPECT_EQ(to_hex(spk), item["scriptPubKey"].get<std::string>()) << addr;
    EXPECT_EQ(segwit_encode(hrp, *prog), lower(addr));
    // The expected hrp is matched case-insensitively; another network's hrp is refused.
    EXPECT_TRUE(segwit_decode(hrp == "bc" ? "BC" : "TB", addr).has_value()) << addr;
    EXPECT_FALSE(segwit_decode(hrp == "bc" ? "tb" : "bc", addr).has_value()) << addr;
  }
  ASSERT_FALSE(v["invalid_segwit_addresses"].empty());
  for (const auto& item : v["invalid_segwit_addresses"]) {
    std::string addr = item["address"].get<std::string>();
    // Each invalid address must be refused under all three human-readable parts.
    for (const char* hrp : {"bc", "tb", "bcrt"}) {
      EXPECT_FALSE(segwit_decode(hrp, addr).has_value()) << item["reason"] << ": " << addr;
    }
  }
}

TEST(Bech32, Bip173ChecksumsDecodeAsBech32) {
  for (const char* text :
       {"A12UEL5L", "a12uel5l", "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw", "?1ezyfcl"}) {
    auto dec = bech32_decode(text);
    ASSERT_TRUE(dec.has_value()) << text;
    EXPECT_EQ(dec->variant, Bech32Variant::Bech32);
    EXPECT_EQ(bech32_encode(Bech32Variant::Bech32, dec->hrp, dec->data), lower(text));
  }
  // Mixed case is refused even when the checksum would match.
  EXPECT_FALSE(bech32_decode("A12uEL5L").has_value());
}

TEST(Bech32m, LengthCapIsTheCallers) {
  std::vector<uint8_t> data(200, 7);
  std::string text = bech32_encode(Bech32Variant::Bech32m, "qvt", data);
  // The length is 3 characters of human-readable part, 1 separator, one character per 5-bit value,
  // and 6 checksum characters, 210 in all.
  ASSERT_EQ(text.size(), 3u + 1 + 200 + 6);
  EXPECT_FALSE(bech32_decode(text).has_value());  // over the address limit of 90
  // The second argument is the maximum length, and 209 is one short of this text.
  EXPECT_FALSE(bech32_decode(text, text.size() - 1).has_value());
  auto dec = bech32_decode(text, text.size());
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(dec->hrp, "qvt");
  EXPECT_EQ(dec->data, data);
  // A single changed character breaks the checksum.
  text[10] = text[10] == 'q' ? 'p' : 'q';
  EXPECT_FALSE(bech32_decode(text, 1000).has_value());
}

TEST(Bech32, ConvertBitsIsStrictWithoutPadding) {
  std::vector<uint8_t> bytes{0xff, 0x00, 0xa5};
  // 24 bits make four full 5-bit groups and 4 leftover bits, padded with one zero bit into a fifth
  // group.
  auto five = convert_bits(bytes, 8, 5, true);
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(five->size(), 5u);  // 24 bits -> 4 whole groups and one padded
  EXPECT_EQ(convert_bits(*five, 5, 8, false), bytes);

  auto dirty = *five;
  // The last group carries 4 data bits and one padding bit in its low position, which this sets.
  dirty.back() |= 1;  // a set padding bit
  EXPECT_FALSE(convert_bits(dirty, 5, 8, false).has_value());
  auto extra = *five;
  extra.push_back(0);  // a whole spare group of zero bits
  // 30 bits decode to 3 bytes with 6 bits left over, which is more padding than a strict decode
  // accepts.
  EXPECT_FALSE(convert_bits(extra, 5, 8, false).has_value());
  // 32 does not fit in 5 bits.
  EXPECT_FALSE(convert_bits(std::vector<uint8_t>{32}, 5, 8, true).has_value());  // not 5-bit
  // A group width of 0 is refused.
  EXPECT_FALSE(convert_bits(bytes, 0, 5, true).has_value());
}

TEST(Bech32m, SegwitEncodeRefusesInvalidPrograms) {
  std::vector<uint8_t> p20(20, 1), p32(32, 2), p1(1, 3), p41(41, 4), p25(25, 5);
  EXPECT_TRUE(segwit_encode("tb", {0, p20}).has_value());
  EXPECT_TRUE(segwit_encode("bcrt", {1, p32}).has_value());
  EXPECT_TRUE(segwit_encode("tb", {16, p25}).has_value());
  // Version 0 accepts only 20- or 32-byte programs. Other versions accept 2 to 40 bytes, and 17 is
  // above the highest version.
  EXPECT_FALSE(segwit_encode("tb", {0, p25}).has_value());
  EXPECT_FALSE(segwit_encode("tb", {1, p1}).has_value());
  EXPECT_FALSE(segwit_encode("tb", {1, p41}).has_value());
  EXPECT_FALSE(segwit_encode("tb", {17, p32}).has_value());
  auto addr = segwit_encode("tb", {1, p32});
  ASSERT_TRUE(addr.has_value());
  // Version 1 shows up as the data character 'p' straight after "tb1".
  EXPECT_EQ(addr->substr(0, 4), "tb1p");
}

}  // namespace
}  // namespace quorvane::encoding
