// BIP-341 signature hashes (segwit version 1), key path and script path, for every hash type.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "error.h"
#include "tx/schnorr.h"
#include "tx/transaction.h"

namespace quorvane::tx {

inline constexpr uint8_t SIGHASH_DEFAULT = 0x00;
inline constexpr uint8_t SIGHASH_ALL = 0x01;
inline constexpr uint8_t SIGHASH_NONE = 0x02;
inline constexpr uint8_t SIGHASH_SINGLE = 0x03;
inline constexpr uint8_t SIGHASH_ANYONECANPAY = 0x80;

// What a script-path spend adds to the message: the leaf hash, key version 0 and the position
// of the last executed OP_CODESEPARATOR (0xFFFFFFFF when none).
struct ScriptPathInfo {
  Hash32 leaf_hash{};
  uint32_t codesep_pos = 0xFFFFFFFF;
};

// The BIP-341 signature message (epoch byte 00 first) for input `input_index` of `tx`.
// `prevouts` are the outputs spent by every input, in input order (all are needed unless the
// hash type has ANYONECANPAY, but we ask for all always). `annex` includes its 0x50 prefix.
// Refusals, Error::Validation: "sighash: input index out of range", "sighash: previous outputs do
// not match the inputs", "sighash: invalid hash type", "sighash: SIGHASH_SINGLE without a
// matching output", "sighash: annex must start with 0x50".
Result<Bytes> taproot_sigmsg(const Transaction& tx, size_t input_index,
                             std::span<const TxOut> prevouts, uint8_t hash_type,
                             const std::optional<ScriptPathInfo>& script_path = std::nullopt,
                             const std::optional<Bytes>& annex = std::nullopt);

// TapSighash tagged hash of taproot_sigmsg: the 32 bytes a BIP-340 signature signs. The same
// refusals.
Result<Hash32> taproot_sighash(const Transaction& tx, size_t input_index,
                               std::span<const TxOut> prevouts, uint8_t hash_type,
                               const std::optional<ScriptPathInfo>& script_path = std::nullopt,
                               const std::optional<Bytes>& annex = std::nullopt);

// Shorthands for the wallet's own case, hash type SIGHASH_DEFAULT and no annex.
Result<Hash32> key_spend_sighash(const Transaction& tx, size_t input_index,
                                 std::span<const TxOut> prevouts);
Result<Hash32> script_spend_sighash(const Transaction& tx, size_t input_index,
                                    std::span<const TxOut> prevouts, const Hash32& leaf_hash);

}  // namespace quorvane::tx
