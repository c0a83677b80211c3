/*
 * Pins the grammar of parse_decimal. It accepts only ASCII digits, with at most one leading plus
 * and any number of leading zeros, up to the target type's maximum. An empty optional comes back
 * for every other form: no digits, a minus or doubled plus, white space, separators, hex or
 * exponent forms, non-ASCII digits, an embedded NUL, and any value past the type's maximum.
 */
#include "encoding/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace quorvane::encoding {
namespace {

TEST(Decimal, AcceptsDigitsWithOneOptionalPlus) {
  EXPECT_EQ(parse_decimal<uint16_t>("0"), 0);
  EXPECT_EQ(parse_decimal<uint16_t>("+8080"), 8080);
  EXPECT_EQ(parse_decimal<uint16_t>("000443"), 443);
  EXPECT_EQ(parse_decimal<uint32_t>("4294967295"), UINT32_MAX);
  EXPECT_EQ(parse_decimal<uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_decimal<uint8_t>("255"), 255);
}

TEST(Decimal, RefusesAnythingElseAndOverflow) {
  for (const char* bad : {"", "+", "++1", "-1", "-0", " 1", "1 ", "1_000", "0x10", "1e3", "١"}) {
    EXPECT_FALSE(parse_decimal<uint16_t>(bad).has_value()) << bad;
    EXPECT_FALSE(parse_decimal<uint64_t>(bad).has_value()) << bad;
  }
  EXPECT_FALSE(parse_decimal<uint16_t>("65536").has_value());
  EXPECT_FALSE(parse_decimal<uint16_t>("655350").has_value());
  EXPECT_FALSE(parse_decimal<uint32_t>("4294967296").has_value());
  EXPECT_FALSE(parse_decimal<uint64_t>("18446744073709551616").has_value());
  // A value far beyond 64 bits must be refused, not wrapped into range.
  EXPECT_FALSE(parse_decimal<uint64_t>("99999999999999999999999").has_value());
  EXPECT_FALSE(parse_decimal<uint8_t>("256").has_value());
  // The NUL sits inside the view, so a parser that stopped at the first NUL would wrongly accept
  // "1".
  EXPECT_FALSE(parse_decimal<uint16_t>(std::string_view("1\0", 2)).has_value());
}

}  // namespace
}  // namespace quorvane::encoding
