/*
 * Converts txids between internal byte order and reversed display hex, and prints an outpoint as
 * txid:vout from that hex.
 */
#include "tx/outpoint.h"

#include <algorithm>

#include "encoding/hex.h"

namespace quorvane::tx {

std::string txid_hex(const Txid& txid) { return encoding::to_hex_reversed(txid); }

std::optional<Txid> txid_from_hex(std::string_view display_hex) {
  auto bytes = encoding::from_hex_fixed<32>(display_hex);
  if (!bytes) return std::nullopt;
  // The hex was parsed in display order, so reversing it gives the internal order.
  std::reverse(bytes->begin(), bytes->end());
  return *bytes;
}

std::string OutPoint::to_string() const { return txid_hex(txid) + ":" + std::to_string(vout); }

}  // namespace quorvane::tx
