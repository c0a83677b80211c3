// Pays regtest addresses any amount, from coinbases it mines to a key of its own (the test node
// runs no wallet). Each payment is confirmed before it is handed back.
//
// Nothing here uses GoogleTest, so benchmarks and tools can link it too.
#pragma once

#include <cstdint>
#include <string>

#include "support/regtest_node.h"

namespace quorvane::testing {

class RegtestPayer {
 public:
  explicit RegtestPayer(RegtestNode& node) : node_(node) {}

  // Pays `sats` to the P2TR `address` ("bcrt1p...") at output 0 of a transaction confirmed in a
  // new block; answers "<txid>:0". Throws std::runtime_error when the node refuses.
  std::string pay(const std::string& address, uint64_t sats);
  // A transaction that spends the input of the payment `txid` (one this payer made) back to the
  // payer alone, signed, as hex: mined in place of the payment, it double-spends it.
  std::string double_spend(const std::string& txid);

 private:
  RegtestNode& node_;
};

}  // namespace quorvane::testing
