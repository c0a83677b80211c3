// Coins of one key on a real regtest node, for tests and benchmarks that need outputs funded and
// spent at chosen heights without running a swap: a key-path P2TR key, spends it signs, and a
// mature coinbase fanned out into equal outputs. Failures throw std::runtime_error.
//
// Nothing here uses GoogleTest, so benchmarks can link it too.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "support/regtest_node.h"
#include "tx/sighash.h"
#include "tx/transaction.h"

namespace quorvane::testing {

// One key that owns every output made here: its key-path P2TR script and address.
struct CoinKey {
  std::array<uint8_t, 32> secret{};
  tx::Bytes spk;
  std::string address;

  explicit CoinKey(uint8_t fill = 0x42);
  // `t` with input 0 (spending `prev`) signed by the key path; the signature is handed back.
  tx::Bytes sign(const tx::Transaction& t, const tx::TxOut& prev,
                 tx::Sig64* sig_out = nullptr) const;
};

// A version-2 transaction spending `from` (nSequence `sequence`) into one output of `sats` to
// `to`.
tx::Transaction spend_to(const tx::OutPoint& from, uint64_t sats, const tx::Bytes& to,
                         uint32_t sequence = 0xFFFFFFFD);

// sendrawtransaction: the node's txid.
std::string send_raw(RegtestNode& node, const tx::Bytes& bytes);

// A coinbase of `key`, matured, fanned out into `count` outputs of `sats` each to the key (and a
// change output after them), confirmed in one block: the fan-out's txid.
tx::Txid fan_out(RegtestNode& node, const CoinKey& key, int count, uint64_t sats);

}  // namespace quorvane::testing
