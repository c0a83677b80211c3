/*
 * Checks hex text conversion. to_hex writes lower case, and to_hex_reversed writes the bytes last
 * first. from_hex accepts either case, but only an even count of hex digits with nothing around
 * them. from_hex_fixed<N> also needs exactly 2N digits.
 */
#include "encoding/hex.h"

#include <gtest/gtest.h>

namespace quorvane::encoding {
namespace {

TEST(Hex, RoundTripsLowerCaseAndReversed) {
  std::vector<uint8_t> b{0x00, 0x01, 0xab, 0xff};
  EXPECT_EQ(to_hex(b), "0001abff");
  EXPECT_EQ(to_hex_reversed(b), "ffab0100");
  EXPECT_EQ(to_hex(std::vector<uint8_t>{}), "");
  EXPECT_EQ(from_hex("0001abff"), b);
  EXPECT_EQ(from_hex("0001ABFF"), b);
  EXPECT_EQ(from_hex(""), std::vector<uint8_t>{});
}

TEST(Hex, RefusesMalformedText) {
  for (const char* bad : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "+1", "\xff\xff", "-0"}) {
    EXPECT_FALSE(from_hex(bad).has_value()) << bad;
  }
  EXPECT_FALSE(from_hex(std::string_view("0\0", 2)).has_value());
}

TEST(Hex, FixedLengthIsExact) {
  EXPECT_EQ((from_hex_fixed<2>("beef")), (std::array<uint8_t, 2>{0xbe, 0xef}));
  EXPECT_FALSE(from_hex_fixed<2>("be").has_value());
  EXPECT_FALSE(from_hex_fixed<2>("beef00").has_value());
}

}  // namespace
}  // namespace quorvane::encoding
