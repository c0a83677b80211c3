/*
 * Builds and signs simple transactions for one fixed key on a regtest node. CoinKey derives a
 * key-path P2TR script and bcrt address from a secret filled with a single byte, and `sign`
 * returns the finalized transaction with input 0 signed. `fan_out` mines a coinbase to the key,
 * matures it, splits it into equal outputs plus change, and confirms the split in one block.
 */
#include "support/regtest_coins.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "crypto/point.h"
#include "crypto/scalar.h"
#include "encoding/hex.h"
#include "tx/address.h"
#include "tx/escrow.h"

namespace quorvane::testing {

namespace {
template <class T>
T coins_must(Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().display());
  return std::move(*r);
}
}  // namespace

CoinKey::CoinKey(uint8_t fill) {
  secret.fill(fill);
  const auto k = crypto::Scalar::from_bytes(secret);
  const auto p = crypto::MaybePoint::base_mul(*k);
  const tx::XOnly x = tx::xonly_from_point(p.point());
  spk = coins_must(tx::pre_encumbrance_spk(x), "spk");
  tx::XOnly output{};
  // Every byte of the script after its first two is copied into the 32-byte output key that the
  // address encodes.
  std::copy(spk.begin() + 2, spk.end(), output.begin());
  address = coins_must(tx::p2tr_address("bcrt", output), "address");
}

tx::Bytes CoinKey::sign(const tx::Transaction& t, const tx::TxOut& prev,
                        tx::Sig64* sig_out) const {
  const std::vector<tx::TxOut> prevouts{prev};
  const auto sighash = coins_must(tx::key_spend_sighash(t, 0, prevouts), "sighash");
  const auto sig = coins_must(tx::sign_key_path_tweaked(secret, sighash), "sign");
  if (sig_out) *sig_out = sig;
  return coins_must(tx::finalize_key_spend(t, sig), "finalize");
}

tx::Transaction spend_to(const tx::OutPoint& from, uint64_t sats, const tx::Bytes& to,
                         uint32_t sequence) {
  tx::Transaction t;
  t.version = 2;
  t.inputs.push_back({from, {}, sequence, {}});
  t.outputs.push_back({sats, to});
  return t;
}

std::string send_raw(RegtestNode& node, const tx::Bytes& bytes) {
  return node.rpc("sendrawtransaction", {encoding::to_hex(bytes)}).get<std::string>();
}

tx::Txid fan_out(RegtestNode& node, const CoinKey& key, int count, uint64_t sats) {
  const auto blocks = node.mine_to(key.address, 1);
  const std::string cb = node.coinbase_txid(blocks.at(0));
  // Another 100 blocks make the coinbase spendable, since a coinbase output needs 100
  // confirmations.
  node.mine(100);
  const auto coin = node.rpc("gettxout", {cb, 0});
  const uint64_t coin_sats = static_cast<uint64_t>(std::llround(coin["value"].get<double>() * 1e8));
  tx::Transaction fan;
  fan.version = 2;
  fan.inputs.push_back({{*tx::txid_from_hex(cb), 0}, {}, 0xFFFFFFFD, {}});
  for (int i = 0; i < count; ++i) fan.outputs.push_back({sats, key.spk});
  // Change is the coin minus count times sats minus a 20,000-sat fee. With a 50 BTC coin
  // (5,000,000,000 sats), count 10 and sats 100,000, it is 4,998,980,000.
  fan.outputs.push_back({coin_sats - static_cast<uint64_t>(count) * sats - 20'000, key.spk});
  const tx::Bytes bytes = key.sign(fan, {coin_sats, key.spk});
  send_raw(node, bytes);
  node.mine(1);
  return coins_must(tx::Transaction::decode(bytes), "fan-out").txid();
}

}  // namespace quorvane::testing
