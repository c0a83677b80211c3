// Unsigned decimal numbers as every command-line flag and the loopback API read them.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>

namespace quorvane::encoding {

// An optional single leading "+" and one or more ASCII digits, fitting T. Anything else (empty,
// "-", spaces, other characters, overflow) is nothing.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  static_assert(std::is_unsigned_v<T>);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    if (value > (static_cast<T>(-1) - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace quorvane::encoding
