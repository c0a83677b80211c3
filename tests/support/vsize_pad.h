// Pads a transaction to an exact virtual size, for tests of size boundaries (1000/1001,
// 10000/10001 vB). The padding is one extra witness element appended to input 0, so outputs,
// fee, txid and the first witness element stay as they were.
#pragma once

#include <cstdint>
#include <optional>

#include "tx/transaction.h"

namespace quorvane::testing {

// The transaction grown to exactly `target_vsize` vB, or nothing when it has no input or is
// already larger than the target (padding only grows).
std::optional<tx::Transaction> pad_to_vsize(tx::Transaction tx, uint64_t target_vsize);

}  // namespace quorvane::testing
