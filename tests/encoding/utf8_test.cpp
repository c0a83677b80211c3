// Text from outside shown on a console line: control characters and broken UTF-8 escaped, the
// rest kept; and cutting UTF-8 text at a character boundary.
#include <gtest/gtest.h>

#include <string>

#include "encoding/utf8.h"

namespace quorvane::encoding {
namespace {

TEST(Utf8EscapeControls, ControlsAndBrokenBytesAreEscapedTheRestIsKept) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text: 1 sat", "plain text: 1 sat"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"\x1b[2J\x1b[31mx", "\\x1b[2J\\x1b[31mx"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      // C1 controls, CSI (U+009B) among them; U+00A0 and later are printable.
      {"\xc2\x9b"
       "31m\xc2\x85\xc2\x80",
       "\\u009b31m\\u0085\\u0080"},
      {"\xc2\xa0\xc3\xa9 — \xe2\x80\xa6 \xf0\x9f\x94\x91",
       "\xc2\xa0\xc3\xa9 — \xe2\x80\xa6 \xf0\x9f\x94\x91"},
      // Broken UTF-8: a lone continuation byte, a cut sequence, an overlong form, a lone lead.
      {"x\x80y", "x\\x80y"},
      {"\xe2\x80", "\\xe2\\x80"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\x9b", "\\x9b"},
      // Backslashes are kept: escaping twice changes nothing.
      {"\\n is not a line break", "\\n is not a line break"},
  };
  for (const auto& c : cases) {
    const std::string once = escape_controls(c.in);
    EXPECT_EQ(once, c.want) << c.want;
    EXPECT_EQ(escape_controls(once), once) << c.want;
    EXPECT_TRUE(is_valid_utf8(once)) << c.want;
  }
  // Nothing a forged line needs survives: no line break, no escape byte.
  const std::string forged =
      escape_controls("x\n[quorvane] SWAP COMPLETED — completion confirmed on chain\r\ny:1");
  EXPECT_EQ(forged.find('\n'), std::string::npos);
  EXPECT_EQ(forged.find('\r'), std::string::npos);
}

TEST(Utf8Prefix, CutsOnACharacterBoundary) {
  const std::string text = "ab\xc3\xa9\xe2\x80\xa6";  // a b é …
  struct Case {
    size_t max;
    std::string want;
  } cases[] = {
      {0, ""},           {2, "ab"},         {3, "ab"}, {4, "ab\xc3\xa9"},
      {5, "ab\xc3\xa9"}, {6, "ab\xc3\xa9"}, {7, text}, {100, text},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix(text, c.max), c.want) << c.max;
}

}  // namespace
}  // namespace quorvane::encoding
