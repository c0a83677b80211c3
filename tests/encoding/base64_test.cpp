#include "encoding/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::encoding {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, coded] : cases) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), coded) << plain;
    EXPECT_EQ(base64_decode(coded), bytes_of(plain)) << coded;
  }
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
  std::vector<uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(255 - i));
  for (size_t n = 0; n <= all.size(); ++n) {
    std::span<const uint8_t> part(all.data(), n);
    auto text = base64_encode(part);
    ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
    auto back = base64_decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(*back, std::vector<uint8_t>(part.begin(), part.end()));
  }
  // The characters past Z..z..9 in the alphabet.
  EXPECT_EQ(base64_encode(std::vector<uint8_t>{0xfb, 0xff}), "+/8=");
}

TEST(Base64, RefusesNonCanonicalText) {
  const char* bad[] = {
      "Zg",            // missing padding
      "Zg=",           // half the padding
      "Zm9",           // missing padding
      "Zg===",         // extra padding
      "Zm9v====",      // a whole group of padding
      "====",          // padding only
      "A===",          // one character cannot hold a byte
      "=Zg=",          // padding at the front
      "Zg==Zg==",      // padding inside the text
      "Zm=v",          // padding inside a group
      "Zh==",          // non-zero bits after the last byte
      "Zm9=",          // non-zero bits after the last two bytes
      " Zg==",         // whitespace
      "Zg== ",         //
      "Zm9v\n",        //
      "Zm9v\r\nZm9v",  //
      "Zm 9",          //
      "Zm-v",          // URL-safe alphabet
      "Zm_v",          //
      "Zm9v!!!!",      // outside the alphabet
      "\xc3\xa9Zm9",   // non-ASCII
  };
  for (const char* text : bad) EXPECT_FALSE(base64_decode(text).has_value()) << text;
  EXPECT_FALSE(base64_decode(std::string_view("Zm9\0", 4)).has_value());
}

}  // namespace
}  // namespace quorvane::encoding
