// The node's JSON-RPC replies as the chain view reads them. The input is a run of reply bodies
// separated by NUL bytes; the view's n-th request is answered by the n-th body (run through the
// transport's reply interpreter), and requests past the last body fail as a transport would.
// Every read the view offers runs once, then the shared decoders see each reply on its own.
#include <algorithm>

#include "chain/bitcoin_core_view.h"
#include "chain/json_read.h"
#include "chain/rpc_transport.h"
#include "fuzz_support.h"

using namespace quorvane;
using namespace quorvane::chain;

namespace {

class ReplayedNode final : public RpcTransport {
 public:
  explicit ReplayedNode(std::vector<std::string_view> bodies) : bodies_(std::move(bodies)) {}
  RpcResult<Json> call(std::string_view, const std::vector<Json>&) override {
    if (next_ >= bodies_.size()) {
      return std::unexpected(RpcClientError::transport("connection refused"));
    }
    return interpret_reply(200, bodies_[next_++]);
  }

 private:
  std::vector<std::string_view> bodies_;
  size_t next_ = 0;
};

// The outpoint every read asks about; seeds speak of the same one.
tx::OutPoint watched() {
  tx::OutPoint op;
  op.txid.fill(0x11);
  op.vout = 1;
  return op;
}

std::vector<uint8_t> small_tx(uint8_t tag) {
  tx::Transaction t;
  tx::TxIn in;
  in.prevout = watched();
  in.prevout.txid[0] = tag;
  t.inputs.push_back(in);
  t.outputs.push_back(tx::TxOut{1000, {0x51, 0x20}});
  return t.encode();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto bodies = fuzz::split(fuzz::text(data, size), '\0');
  {
    BitcoinCoreChainView view(std::make_unique<ReplayedNode>(bodies));
    const auto op = watched();
    (void)view.tip_height();
    (void)view.funding_height(op);
    (void)view.funding_amount(op);
    (void)view.estimated_feerate_sat_vb();
    (void)view.funding_spk(op);
    (void)view.spend_status(op);
    (void)view.spend_txid(op);
    (void)view.spending_witness_sig(op);
    // A second round reads through the caches the first one filled.
    (void)view.spend_status(op);
    (void)view.funding_height(op);
    const auto parent = small_tx(1);
    const auto child = small_tx(2);
    auto sent = view.broadcast(parent);
    if (sent) fuzz::accepted();
    if (sent) FUZZ_CHECK(*sent == tx::Transaction::decode(parent)->txid());
    (void)view.submit_package(parent, child);
    (void)view.node_online();
    (void)view.last_rpc_error();
  }
  const std::string txid_hex = detail::hash_hex(watched().txid);
  for (std::string_view body : bodies) {
    auto reply = interpret_reply(200, body);
    std::string lower = fuzz::ascii_lower(body);
    (void)classify_reject(lower);
    if (!reply) {
      if (reply.error().is_rpc()) {
        (void)map_send_error(watched().txid, reply.error().code, reply.error().message);
      }
      continue;
    }
    const Json& v = *reply;
    if (auto t = tx_from_hex(v)) {
      fuzz::accepted();
      // What the view accepts as a transaction is exactly the hex it was given.
      FUZZ_CHECK(v.is_string() && encoding::to_hex(t->encode()) == fuzz::ascii_lower(v.get<std::string>()));
    }
    if (auto h = parse_blockhash(v)) {
      FUZZ_CHECK(v.is_string() && detail::hash_hex(*h) == fuzz::ascii_lower(v.get<std::string>()));
    }
    (void)vin_spends(v, txid_hex, 1);
    (void)btc_per_kvb_to_sat_vb(&v);
    if (const Json* fee = detail::member(v, "feerate")) (void)btc_per_kvb_to_sat_vb(fee);
    (void)map_package_result(v);
  }
  return 0;
}
