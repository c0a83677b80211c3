// What ties a block's transactions to its hash: the 80-byte header that the hash is taken of, the
// merkle root of the transaction ids that the header holds, and the witness commitment by which
// the coinbase vouches for every transaction's witnesses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tx/outpoint.h"
#include "tx/transaction.h"

namespace quorvane::tx {

// The fields of a block header, hashes in internal byte order.
struct BlockHeader {
  int32_t version = 0;
  std::array<uint8_t, 32> prev{};  // all zero for the genesis block
  std::array<uint8_t, 32> merkle_root{};
  uint32_t time = 0;
  uint32_t bits = 0;
  uint32_t nonce = 0;
};

// The block's hash: double SHA-256 of the header's 80-byte serialization (internal byte order).
std::array<uint8_t, 32> block_hash(const BlockHeader& header);

// The merkle root of `ids` (in block order) as a block header holds it. None for an empty list,
// and none for a list whose tree pairs two equal hashes: such a list shares its root with a
// shorter one, so the root does not prove it (a block's transaction list is never like that).
std::optional<std::array<uint8_t, 32>> merkle_root(std::span<const Txid> ids);

// Whether `txs` (a block's transactions in order, its coinbase first) carry the witnesses the
// coinbase commits to: without a commitment output in the coinbase, none at all; with one, the
// witnesses whose merkle root, hashed with the coinbase's 32-byte witness, is the commitment (a
// block whose witnesses were stripped away fails it).
bool witnesses_committed(std::span<const Transaction> txs);

}  // namespace quorvane::tx
