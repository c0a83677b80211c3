// Transaction ids and outpoints. A txid is held in the byte order it is hashed in (internal
// order) and shown reversed, as Bitcoin Core shows it.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::tx {

using Txid = std::array<uint8_t, 32>;

// Display hex (reversed byte order) of a txid, and its inverse.
std::string txid_hex(const Txid& txid);
std::optional<Txid> txid_from_hex(std::string_view display_hex);

struct OutPoint {
  Txid txid{};
  uint32_t vout = 0;

  auto operator<=>(const OutPoint&) const = default;
  bool operator==(const OutPoint&) const = default;
  // "txid:vout" with the txid in display hex.
  std::string to_string() const;
};

}  // namespace quorvane::tx
