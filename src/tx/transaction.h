// Bitcoin transactions: the consensus serialization with BIP-144 witnesses, strict decoding,
// txid/wtxid, weight and virtual size. Also the CompactSize integers the serialization uses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "encoding/bytes.h"
#include "error.h"
#include "tx/outpoint.h"

namespace quorvane::tx {

using Bytes = std::vector<uint8_t>;

// ---- CompactSize ------------------------------------------------------------------------------

// Largest count or length a decoder accepts (Bitcoin Core's MAX_SIZE); larger values can only be
// garbage or an attempt to make us allocate.
inline constexpr uint64_t kMaxCompactSize = 0x02000000;

// Number of bytes the CompactSize form of `n` takes (1, 3, 5 or 9).
size_t compact_size_len(uint64_t n);
// Appends the shortest CompactSize form of `n`.
void write_compact_size(encoding::Writer& w, uint64_t n);
// Reads one CompactSize. Refuses (nothing) on truncation, on a non-shortest form, and on values
// above kMaxCompactSize.
std::optional<uint64_t> read_compact_size(encoding::Reader& r);

// ---- Transactions -----------------------------------------------------------------------------

struct TxIn {
  OutPoint prevout;
  Bytes script_sig;
  uint32_t sequence = 0xFFFFFFFF;
  // Witness stack items, bottom first. Empty for inputs without a witness.
  std::vector<Bytes> witness;

  bool operator==(const TxIn&) const = default;
};

struct TxOut {
  uint64_t value = 0;
  Bytes script_pubkey;

  bool operator==(const TxOut&) const = default;
};

struct Transaction {
  uint32_t version = 2;
  std::vector<TxIn> inputs;
  std::vector<TxOut> outputs;
  uint32_t lock_time = 0;

  bool operator==(const Transaction&) const = default;

  // True when any input carries a non-empty witness stack.
  bool has_witness() const;

  // The consensus serialization: the BIP-144 form (marker 00, flag 01, witnesses) when any input
  // has a witness, the legacy form otherwise.
  Bytes encode() const;
  // The legacy serialization without marker, flag and witnesses (what the txid hashes).
  Bytes encode_without_witness() const;

  // Strict decoder, following Bitcoin Core's rules: canonical CompactSizes, a witness flag of
  // exactly 01 that must be followed by at least one non-empty witness, and every byte of the
  // input consumed. Refusals are Error::Validation with a "transaction: " text.
  static Result<Transaction> decode(std::span<const uint8_t> bytes);

  // Double SHA-256 of the witness-less form (internal byte order).
  Txid txid() const;
  // Double SHA-256 of the full form; equals txid() for a transaction without witnesses.
  Txid wtxid() const;
  // BIP-141 weight: 3 x stripped size + total size.
  uint64_t weight() const;
  // Virtual size: weight / 4 rounded up.
  uint64_t vsize() const;
};

}  // namespace quorvane::tx
