/*
 * Checks the script-building helpers against fixed hex: minimal script-number encodings and the
 * integer pushes built from them, shortest-form data pushes, and the pay-to-taproot output script
 * together with its recognizer.
 */
#include "tx/script.h"

#include <gtest/gtest.h>

#include "encoding/hex.h"

namespace quorvane::tx {
namespace {

std::string h(const Bytes& b) {
  return encoding::to_hex(b);
}

TEST(Script, ScriptNumbersAndMinimalIntegerPushes) {
  struct Case {
    int64_t n;
    const char* num;   // script_num
    const char* push;  // push_int
  };
  // Each value sits where the encoding changes. 127 fits one byte, but 128 has its high bit set,
  // so script_num appends a 00 sign byte (8000), while -128 sets that sign bit instead (8080).
  // Values 1..16 and -1 push as one opcode with no length byte, and 0 is the empty number.
  const Case cases[] = {
      {0, "", "00"},
      {-1, "81", "4f"},
      {1, "01", "51"},
      {16, "10", "60"},
      {17, "11", "0111"},
      {127, "7f", "017f"},
      {128, "8000", "028000"},
      {-128, "8080", "028080"},
      {255, "ff00", "02ff00"},
      {256, "0001", "020001"},
      {-255, "ff80", "02ff80"},
      {32767, "ff7f", "02ff7f"},
      {65535, "ffff00", "03ffff00"},
      {2147483647, "ffffff7f", "04ffffff7f"},
      {-2147483648LL, "0000008080", "050000008080"},
      {INT64_MIN, "000000000000008080", "09000000000000008080"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h(script_num(c.n)), c.num) << c.n;
    Bytes s;
    push_int(s, c.n);
    EXPECT_EQ(h(s), c.push) << c.n;
  }
}

TEST(Script, PushDataUsesTheShortestForm) {
  struct Case {
    size_t len;
    uint8_t fill;
    const char* prefix;
  };
  // Lengths straddle each push form. Up to 75 the length byte is the opcode itself. 76..255 use 4c
  // plus one length byte, 256..65535 use 4d plus two little-endian bytes, and anything longer uses
  // 4e plus four.
  const Case cases[] = {
      {0, 0, "00"},
      {1, 0x05, "55"},
      {1, 0x81, "4f"},
      {1, 0x00, "01"},
      {1, 0x11, "01"},
      {75, 0xaa, "4b"},
      {76, 0xaa, "4c4c"},
      {255, 0xaa, "4cff"},
      {256, 0xaa, "4d0001"},
      {65535, 0xaa, "4dffff"},
      {65536, 0xaa, "4e00000100"},
  };
  for (const auto& c : cases) {
    Bytes data(c.len, c.fill);
    Bytes s;
    push_data(s, data);
    std::string expected = c.prefix;
    // Small-number opcodes carry the value themselves.
    bool opcode_only =
        c.len == 0 || (c.len == 1 && ((c.fill >= 1 && c.fill <= 16) || c.fill == 0x81));
    if (!opcode_only) expected += h(data);
    EXPECT_EQ(h(s), expected) << c.len;
  }
}

TEST(Script, PayToTaprootAndAnchor) {
  XOnly k;
  k.fill(0x42);
  Bytes spk = p2tr_script(k);
  EXPECT_EQ(h(spk), "5120" + h(Bytes(k.begin(), k.end())));
  EXPECT_TRUE(is_p2tr(spk));
  // The script now has 33 bytes instead of 34, so is_p2tr must reject it on length alone.
  spk.pop_back();
  EXPECT_FALSE(is_p2tr(spk));
  EXPECT_FALSE(is_p2tr(Bytes(kPayToAnchorScript.begin(), kPayToAnchorScript.end())));
  EXPECT_EQ(h(Bytes(kPayToAnchorScript.begin(), kPayToAnchorScript.end())), "51024e73");
}

}  // namespace
}  // namespace quorvane::tx
