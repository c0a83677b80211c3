// A Bitcoin Core view over a scripted node, with small builders for the node's JSON answers.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "chain/bitcoin_core_view.h"
#include "encoding/hex.h"
#include "support/scripted_rpc.h"
#include "tx/transaction.h"

namespace quorvane::chain::test {

using testing::ScriptedRpc;
using Call = ScriptedRpc::Call;

inline std::string hx(const std::array<uint8_t, 32>& h) {
  return encoding::to_hex_reversed(h);
}
inline std::string hx_tx(const tx::Transaction& t) {
  return hx(t.txid());
}

// A distinct block hash per height (and per branch, for reorganised blocks).
inline BlockHash block_hash(uint32_t height, uint8_t branch = 0) {
  BlockHash h{};
  h.fill(0xB0 + branch);
  h[0] = static_cast<uint8_t>(height);
  h[1] = static_cast<uint8_t>(height >> 8);
  return h;
}

inline tx::Transaction make_tx(
    std::vector<OutPoint> prevouts, std::vector<uint64_t> values,
    std::optional<std::vector<std::vector<uint8_t>>> witness0 = std::nullopt) {
  tx::Transaction t;
  t.version = 3;
  for (const auto& p : prevouts) {
    tx::TxIn in;
    in.prevout = p;
    in.witness = {std::vector<uint8_t>(64, 0x5A)};
    t.inputs.push_back(in);
  }
  if (!t.inputs.empty() && witness0) t.inputs[0].witness = *witness0;
  uint8_t tag = 0;
  for (uint64_t v : values) {
    tx::TxOut o;
    o.value = v;
    o.script_pubkey = {0x51, 0x20};
    o.script_pubkey.resize(34, static_cast<uint8_t>(0x10 + tag++));
    t.outputs.push_back(o);
  }
  return t;
}

// getrawtransaction's verbose form, the fields the view reads.
inline Json verbose(const tx::Transaction& t, std::optional<BlockHash> block = std::nullopt,
                    bool with_hex = true) {
  Json j = {{"txid", hx_tx(t)}, {"hash", hx(t.wtxid())}};
  if (with_hex) j["hex"] = encoding::to_hex(t.encode());
  Json vin = Json::array();
  for (const auto& in : t.inputs)
    vin.push_back({{"txid", tx::txid_hex(in.prevout.txid)}, {"vout", in.prevout.vout}});
  j["vin"] = vin;
  Json vout = Json::array();
  for (size_t i = 0; i < t.outputs.size(); ++i)
    vout.push_back({{"value", t.outputs[i].value / 1e8}, {"n", i}});
  j["vout"] = vout;
  if (block) j["blockhash"] = hx(*block);
  return j;
}

// getblockheader's verbose form of the block `hash` (by default the block of branch 0 at
// `height`), the fields the view reads.
inline Json header(uint32_t height, int64_t confirmations,
                   std::optional<BlockHash> hash = std::nullopt) {
  return {{"hash", hx(hash.value_or(block_hash(height)))},
          {"height", height},
          {"confirmations", confirmations}};
}

// getblock's verbose form (verbosity 2) of the block `hash` at `height` whose parent is `parent`:
// its coinbase, then `txs`.
inline Json block_json(const BlockHash& hash, uint32_t height, const BlockHash& parent,
                       std::vector<Json> txs) {
  Json all = Json::array();
  all.push_back({{"txid", hx(block_hash(height, 0xC0))},
                 {"vin", Json::array({Json{{"coinbase", "51"}, {"sequence", 0xFFFFFFFF}}})},
                 {"vout", Json::array()}});
  for (auto& t : txs) all.push_back(std::move(t));
  return {{"hash", hx(hash)}, {"height", height}, {"previousblockhash", hx(parent)}, {"tx", all}};
}
// The block of branch `branch` at `height`, its parent the block below it on the same branch.
inline Json block_json(uint32_t height, std::vector<Json> txs, uint8_t branch = 0) {
  return block_json(block_hash(height, branch), height, block_hash(height - 1, branch),
                    std::move(txs));
}

// Output `vout` of `t`, unspent, as gettxout reports it at the best block `best`.
inline Json utxo_json(const BlockHash& best, int64_t confirmations, const tx::Transaction& t,
                      uint32_t vout) {
  const tx::TxOut& o = t.outputs.at(vout);
  return {{"bestblock", hx(best)},
          {"confirmations", confirmations},
          {"value", static_cast<double>(o.value) / 1e8},
          {"scriptPubKey", {{"hex", encoding::to_hex(o.script_pubkey)}}}};
}

class ViewTest : public ::testing::Test {
 protected:
  ScriptedRpc rpc;
  BitcoinCoreChainView view{rpc.handle()};

  static RpcResult<Json> not_found() {
    return ScriptedRpc::node_error(-5, "No such mempool or blockchain transaction");
  }
  static RpcResult<Json> no_block() { return ScriptedRpc::node_error(-5, "Block not found"); }

  // A header; a block in the best chain (confirmations above 0) is also the one the node names
  // at its height.
  void on_header(const BlockHash& h, uint32_t height, int64_t confirmations) {
    rpc.on("getblockheader", {hx(h)}, header(height, confirmations, h));
    if (confirmations > 0) rpc.on("getblockhash", {height}, hx(h));
  }
  void on_txout(const OutPoint& op, bool mempool, RpcResult<Json> a) {
    rpc.on("gettxout", {tx::txid_hex(op.txid), op.vout, mempool}, std::move(a));
  }
  static Json utxo(const BlockHash& best, int64_t confirmations, const tx::Transaction& t,
                   uint32_t vout) {
    return utxo_json(best, confirmations, t, vout);
  }
  // Scripts a funding tx confirmed at `height` as seen through gettxout (tip `tip`).
  void script_confirmed_unspent(const tx::Transaction& f, uint32_t vout, uint32_t height,
                                uint32_t tip) {
    OutPoint op{f.txid(), vout};
    on_txout(op, false, utxo(block_hash(tip), tip - height + 1, f, vout));
    on_header(block_hash(tip), tip, 1);
    // The funding block is known by the hash its header gives from the start.
    if (height != tip) on_header(block_hash(height), height, tip - height + 1);
    // The best block's height is checked against the tip.
    rpc.on("getblockcount", Json::array(), tip);
    rpc.on("getblockhash", {height}, hx(block_hash(height)));
    rpc.on("getrawtransaction", {hx_tx(f), 1, hx(block_hash(height))},
           verbose(f, block_hash(height)));
  }
  // The hash a reader sees for the block scripted under `stand_in` (see ScriptedRpc::real_hash).
  BlockHash real(const BlockHash& stand_in) const { return rpc.real_hash(stand_in); }
  std::vector<Call> take_calls() {
    auto c = rpc.calls();
    rpc.clear_calls();
    return c;
  }
};

}  // namespace quorvane::chain::test
