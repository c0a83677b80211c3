// Keys and escrows shared by the tx tests. The "aggregate" internal key is a plain key whose
// secret the test knows, so completions can be signed without a MuSig2 session.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "encoding/hex.h"
#include "tx/escrow.h"
#include "tx/spend.h"

namespace quorvane::tx::testfix {

inline std::array<uint8_t, 32> secret(uint8_t tag) {
  std::array<uint8_t, 32> s{};
  s.fill(tag);
  s[0] = 0x01;  // well below the group order
  return s;
}

inline XOnly pub(uint8_t tag) {
  return *xonly_public_key(secret(tag));
}

inline Bytes hex(std::string_view s) {
  return *encoding::from_hex(s);
}
inline std::string h(std::span<const uint8_t> b) {
  return encoding::to_hex(b);
}

inline OutPoint outpoint(uint8_t tag, uint32_t vout) {
  OutPoint op;
  op.txid.fill(tag);
  op.vout = vout;
  return op;
}

// Secrets by role.
inline constexpr uint8_t kAggTag = 0x11;      // internal (aggregate) key
inline constexpr uint8_t kRefundTag = 0x22;   // refund key
inline constexpr uint8_t kWalletTag = 0x33;   // pre-encumbrance coin
inline constexpr uint8_t kReserveTag = 0x44;  // reserve coin
inline constexpr uint8_t kDestTag = 0x55;     // destination / change keys

inline Escrow escrow(uint32_t csv) {
  return *Escrow::create(pub(kAggTag), pub(kRefundTag), csv);
}

// The scriptPubKey of a key-path-only wallet output for a tag.
inline Bytes wallet_spk(uint8_t tag) {
  return *pre_encumbrance_spk(pub(tag));
}

}  // namespace quorvane::tx::testfix
