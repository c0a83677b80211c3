// Standard base64 (RFC 4648 section 4) with padding. Decoding is canonical-only: it refuses
// whitespace, characters outside the alphabet, missing or extra padding, and non-zero bits in the
// final partial group, so every accepted text has exactly one byte string and vice versa.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::encoding {

std::string base64_encode(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace quorvane::encoding
