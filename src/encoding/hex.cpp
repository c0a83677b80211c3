/*
 * Converts between bytes and hex text. Encoding always writes lower-case digits with the high
 * nibble first. Decoding takes either case but refuses the whole text on an odd length or any
 * non-hex character, and empty text gives an empty vector.
 */
#include "encoding/hex.h"

namespace quorvane::encoding {

namespace {
constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string to_hex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string to_hex_reversed(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Reverses the byte order but not the digits within a byte, so {0x01, 0xab} gives "ab01". The
  // i-- > 0 test also stops at once for an empty span.
  for (size_t i = bytes.size(); i-- > 0;) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit_value(text[i]);
    int lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::string hex32(std::span<const uint8_t, 32> bytes) {
  return to_hex(bytes);
}

}  // namespace quorvane::encoding
