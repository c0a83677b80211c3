// Small readers for the node's JSON answers, shared by the chain view's source files.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "chain/rpc_transport.h"
#include "encoding/hex.h"

namespace quorvane::chain::detail {

// The member `key` of an object, or nullptr (also when `v` is not an object).
inline const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A JSON integer that fits a signed 64-bit value (floats, even integral ones, do not count).
inline std::optional<int64_t> as_i64(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  return v.get<int64_t>();
}

// A JSON integer in [0, 2^32 - 1].
inline std::optional<uint32_t> as_u32(const Json& v) {
  auto i = as_i64(v);
  if (!i || *i < 0 || *i > static_cast<int64_t>(UINT32_MAX)) return std::nullopt;
  return static_cast<uint32_t>(*i);
}

// A BTC amount of a node answer (a JSON number from 0 to 21,000,000) in sats.
inline std::optional<uint64_t> btc_to_sats(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  const double x = v->get<double>();
  if (!(x >= 0.0 && x <= 21'000'000.0)) return std::nullopt;
  return static_cast<uint64_t>(std::llround(x * 100'000'000.0));
}

// A 32-byte hash as the node writes it: display order, lower-case hex.
inline std::string hash_hex(const std::array<uint8_t, 32>& h) {
  return encoding::to_hex_reversed(h);
}

}  // namespace quorvane::chain::detail
