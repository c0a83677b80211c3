// Bech32 and bech32m (BIP-173, BIP-350). The caller chooses the length cap (the BIP's 90-character
// limit applies to addresses, not to every use), so it is a parameter.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::encoding {

enum class Bech32Variant : uint8_t { Bech32, Bech32m };

struct Bech32Decoded {
  Bech32Variant variant;
  std::string hrp;            // lower case
  std::vector<uint8_t> data;  // 5-bit groups, checksum removed
};

// Encodes 5-bit groups under a lower-case hrp.
std::string bech32_encode(Bech32Variant variant, std::string_view hrp, std::span<const uint8_t> data5);
// Decodes and checks the checksum; refuses mixed case, characters outside the charset, an empty
// hrp, hrp characters outside 33..126, a missing separator, fewer than 6 checksum characters and
// texts longer than `max_len`.
std::optional<Bech32Decoded> bech32_decode(std::string_view text, size_t max_len = 90);

// Regroups bits (8 -> 5 with padding, 5 -> 8 strictly without non-zero padding).
std::optional<std::vector<uint8_t>> convert_bits(std::span<const uint8_t> in, int from_bits,
                                                 int to_bits, bool pad);

// Segwit addresses (BIP-173/350): version 0 uses bech32, 1..16 bech32m.
struct SegwitProgram {
  uint8_t version;
  std::vector<uint8_t> program;
};
std::optional<std::string> segwit_encode(std::string_view hrp, const SegwitProgram& prog);
// Decodes and checks: hrp matches `expected_hrp` (case-insensitive), version <= 16, program
// length 2..40, version 0 programs are 20 or 32 bytes, right checksum variant for the version.
std::optional<SegwitProgram> segwit_decode(std::string_view expected_hrp, std::string_view addr);

}  // namespace quorvane::encoding
