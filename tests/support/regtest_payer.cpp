/*
 * Pays a regtest address from a fixed payer key. `pay` mines a coinbase to the key, matures it,
 * spends it to the address with change back to the payer, confirms that spend and answers
 * "txid:0". `double_spend` builds a conflicting spend of the same coin back to the payer and
 * returns it as hex without sending it. Both rely on one lazily built key and on `signed_spend`,
 * which signs input 0 by the key path with nSequence 0xFFFFFFFD.
 */
#include "support/regtest_payer.h"

#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "crypto/point.h"
#include "crypto/scalar.h"
#include "encoding/hex.h"
#include "tx/address.h"
#include "tx/escrow.h"
#include "tx/sighash.h"
#include "tx/transaction.h"

namespace quorvane::testing {

namespace {

// Each payment pays this fee; `double_spend` pays twice as much, so its fee is above that of the
// payment it conflicts with.
constexpr uint64_t kFee = 2000;

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string("payer: ") + what + ": " + r.error().display());
  return std::move(*r);
}

struct PayerKey {
  std::array<uint8_t, 32> secret{};
  tx::Bytes spk;
  std::string address;

  PayerKey() {
    secret.fill(0x3C);
    const auto k = crypto::Scalar::from_bytes(secret);
    const tx::XOnly x = tx::xonly_from_point(crypto::MaybePoint::base_mul(*k).point());
    spk = must(tx::pre_encumbrance_spk(x), "spk");
    tx::XOnly output{};
    std::copy(spk.begin() + 2, spk.end(), output.begin());
    address = must(tx::p2tr_address("bcrt", output), "address");
  }
};

}  // namespace

namespace {

const PayerKey& payer_key() {
  // Built on first use and shared by every later call.
  static const PayerKey key;
  return key;
}

// The signed spend of our coin `from` worth `coin_sats`, paying `outputs`.
std::vector<uint8_t> signed_spend(const tx::OutPoint& from, uint64_t coin_sats,
                                  std::vector<tx::TxOut> outputs) {
  const PayerKey& key = payer_key();
  tx::Transaction t;
  t.version = 2;
  t.inputs.push_back({from, {}, 0xFFFFFFFD, {}});
  t.outputs = std::move(outputs);
  const std::vector<tx::TxOut> prevouts{{coin_sats, key.spk}};
  const auto sighash = must(tx::key_spend_sighash(t, 0, prevouts), "sighash");
  const auto sig = must(tx::sign_key_path_tweaked(key.secret, sighash), "sign");
  return must(tx::finalize_key_spend(t, sig), "finalize");
}

uint64_t btc_to_sats(const nlohmann::json& btc) {
  return static_cast<uint64_t>(std::llround(btc.get<double>() * 1e8));
}

}  // namespace

std::string RegtestPayer::pay(const std::string& address, uint64_t sats) {
  const PayerKey& key = payer_key();
  const auto to = must(tx::p2tr_address_key("bcrt", address), "address");
  // The script for a witness version 1 output: OP_1, a 32-byte push, then the key decoded from the
  // address.
  tx::Bytes to_spk{0x51, 0x20};
  to_spk.insert(to_spk.end(), to.begin(), to.end());

  // A coinbase of ours, matured.
  const std::string cb = node_.coinbase_txid(node_.mine_to(key.address, 1).at(0));
  node_.mine(100);
  const auto coin = node_.rpc("gettxout", {cb, 0});
  const auto coin_sats = btc_to_sats(coin["value"]);
  // The coin must cover the payment, the fee and a change output of at least 1,000 sats; otherwise
  // this throws.
  if (coin_sats < sats + kFee + 1000) throw std::runtime_error("payer: coinbase too small");

  const auto bytes = signed_spend({*tx::txid_from_hex(cb), 0}, coin_sats,
                                  {{sats, to_spk}, {coin_sats - sats - kFee, key.spk}});
  const std::string txid =
      node_.rpc("sendrawtransaction", {encoding::to_hex(bytes)}).get<std::string>();
  node_.mine(1);
  // The payment is always output 0, with change as output 1.
  return txid + ":0";
}

std::string RegtestPayer::double_spend(const std::string& txid) {
  const auto paid = node_.rpc("getrawtransaction", {txid, true});
  // Input 0 of the payment names the coinbase output it spent; the double spend reuses exactly
  // that outpoint.
  const auto& in = paid.at("vin").at(0);
  const std::string cb = in.at("txid").get<std::string>();
  const uint32_t vout = in.at("vout").get<uint32_t>();
  const auto coinbase = node_.rpc("getrawtransaction", {cb, true});
  const uint64_t coin_sats = btc_to_sats(coinbase.at("vout").at(vout).at("value"));
  // A single output back to the payer: with a coin of 5,000,000,000 sats it carries 4,999,996,000.
  const auto bytes = signed_spend({*tx::txid_from_hex(cb), vout}, coin_sats,
                                  {{coin_sats - 2 * kFee, payer_key().spk}});
  return encoding::to_hex(bytes);
}

}  // namespace quorvane::testing
