// Node requests of one lookup of an output spent in the mempool, against the size of the mempool:
// a confirmed output whose spender waits among 100 or 10,000 mempool transactions (last in the
// node's listing), looked up by a fresh view, counted at the view's transport. The node is
// in-process and answers the few methods the lookup uses.
//
// - named: the node names the spender ("gettxspendingprevout"). Target: flat in the mempool size.
// - scanned: a node without that method (older than Bitcoin Core 24), whose mempool is read one
//   transaction at a time, as every lookup once did.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "chain/bitcoin_core_view.h"
#include "encoding/hex.h"
#include "tx/transaction.h"

namespace {

using namespace quorvane;
using chain::Json;

tx::Transaction spending(const tx::OutPoint& prevout, uint8_t tag) {
  tx::Transaction t;
  t.version = 2;
  tx::TxIn in;
  in.prevout = prevout;
  in.witness = {std::vector<uint8_t>(64, tag)};
  t.inputs.push_back(in);
  tx::TxOut out;
  out.value = 9'000;
  out.script_pubkey = std::vector<uint8_t>(34, tag);
  out.script_pubkey[0] = 0x51;
  out.script_pubkey[1] = 0x20;
  t.outputs.push_back(out);
  return t;
}

// A node whose mempool holds `size` transactions, the last of which spends `watched`.
class MempoolNode final : public chain::RpcTransport {
 public:
  MempoolNode(size_t size, bool names_spenders, const tx::OutPoint& watched)
      : names_(names_spenders), watched_(watched) {
    for (size_t i = 0; i < size; ++i) {
      tx::OutPoint other;
      other.txid.fill(static_cast<uint8_t>(i));
      other.txid[0] = static_cast<uint8_t>(i >> 8);
      other.txid[1] = 0xEE;
      const tx::Transaction t = spending(i + 1 == size ? watched : other, 0x40);
      pool_.push_back(t);
      ids_.push_back(tx::txid_hex(t.txid()));
    }
  }
  uint64_t requests = 0;

  chain::RpcResult<Json> call(std::string_view method, const std::vector<Json>& params) override {
    ++requests;
    if (method == "gettxout") {
      // Spent in the mempool, confirmed and unspent in the UTXO set.
      if (params.at(2).get<bool>()) return Json(nullptr);
      return Json{{"bestblock", std::string(64, '1')}, {"confirmations", 10}, {"value", 0.0001}};
    }
    if (method == "gettxspendingprevout") {
      if (!names_) return std::unexpected(chain::RpcClientError::rpc(-32601, "Method not found"));
      return Json::array({Json{{"txid", tx::txid_hex(watched_.txid)},
                               {"vout", watched_.vout},
                               {"spendingtxid", ids_.back()}}});
    }
    if (method == "getrawmempool") return Json(ids_);
    if (method == "getrawtransaction") {
      const auto at = std::find(ids_.begin(), ids_.end(), params.at(0).get<std::string>());
      if (at == ids_.end())
        return std::unexpected(chain::RpcClientError::rpc(-5, "No such mempool transaction"));
      const tx::Transaction& t = pool_[static_cast<size_t>(at - ids_.begin())];
      const std::string hex = encoding::to_hex(t.encode());
      if (params.at(1).get<int>() == 0) return Json(hex);
      Json vin = Json::array();
      for (const auto& in : t.inputs)
        vin.push_back(Json{{"txid", tx::txid_hex(in.prevout.txid)}, {"vout", in.prevout.vout}});
      return Json{{"txid", *at}, {"vin", vin}, {"hex", hex}};
    }
    return std::unexpected(chain::RpcClientError::rpc(-32601, "Method not found"));
  }

 private:
  bool names_;
  tx::OutPoint watched_;
  std::vector<tx::Transaction> pool_;
  std::vector<std::string> ids_;
};

void lookup(benchmark::State& state, bool names_spenders) {
  tx::OutPoint watched;
  watched.txid.fill(0xA5);
  watched.vout = 1;
  const size_t size = static_cast<size_t>(state.range(0));
  uint64_t requests = 0, lookups = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto node = std::make_unique<MempoolNode>(size, names_spenders, watched);
    MempoolNode* counted = node.get();
    const chain::BitcoinCoreChainView view(std::move(node));
    state.ResumeTiming();
    const chain::SpendStatus s = view.spend_status(watched);
    if (s.tag != chain::SpendStatus::Tag::InMempool) state.SkipWithError("spender not found");
    requests += counted->requests;
    ++lookups;
  }
  state.counters["node_requests"] = static_cast<double>(requests) / static_cast<double>(lookups);
  state.counters["mempool"] = static_cast<double>(size);
}

void BM_MempoolSpenderNamed(benchmark::State& state) { lookup(state, true); }
void BM_MempoolSpenderScanned(benchmark::State& state) { lookup(state, false); }

BENCHMARK(BM_MempoolSpenderNamed)->Arg(100)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MempoolSpenderScanned)->Arg(100)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace
