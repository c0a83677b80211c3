// Lower-case hex. Decoding is strict: even length, only [0-9a-fA-F].
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::encoding {

std::string to_hex(std::span<const uint8_t> bytes);

// Value of one hex digit of either case, or -1 for any other character.
int hex_digit_value(char c);
// Hex of the bytes in reverse order (Bitcoin txids are shown this way).
std::string to_hex_reversed(std::span<const uint8_t> bytes);

// A 32-byte id (swap session id, key) as 64 lower-case hex digits, byte 0 first. The one helper
// every file name and progress line uses for such ids.
std::string hex32(std::span<const uint8_t, 32> bytes);

std::optional<std::vector<uint8_t>> from_hex(std::string_view text);
// Exactly N bytes (2N digits).
template <size_t N>
std::optional<std::array<uint8_t, N>> from_hex_fixed(std::string_view text) {
  auto v = from_hex(text);
  if (!v || v->size() != N) return std::nullopt;
  std::array<uint8_t, N> out;
  std::copy(v->begin(), v->end(), out.begin());
  return out;
}

}  // namespace quorvane::encoding
