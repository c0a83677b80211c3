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

std::string RegtestPayer::pay(const std::string& address, uint64_t sats) {
  static const PayerKey key;
  const auto to = must(tx::p2tr_address_key("bcrt", address), "address");
  tx::Bytes to_spk{0x51, 0x20};
  to_spk.insert(to_spk.end(), to.begin(), to.end());

  // A coinbase of ours, matured.
  const std::string cb = node_.coinbase_txid(node_.mine_to(key.address, 1).at(0));
  node_.mine(100);
  const auto coin = node_.rpc("gettxout", {cb, 0});
  const auto coin_sats = static_cast<uint64_t>(std::llround(coin["value"].get<double>() * 1e8));
  if (coin_sats < sats + kFee + 1000) throw std::runtime_error("payer: coinbase too small");

  tx::Transaction t;
  t.version = 2;
  t.inputs.push_back({{*tx::txid_from_hex(cb), 0}, {}, 0xFFFFFFFD, {}});
  t.outputs.push_back({sats, to_spk});
  t.outputs.push_back({coin_sats - sats - kFee, key.spk});
  const std::vector<tx::TxOut> prevouts{{coin_sats, key.spk}};
  const auto sighash = must(tx::key_spend_sighash(t, 0, prevouts), "sighash");
  const auto sig = must(tx::sign_key_path_tweaked(key.secret, sighash), "sign");
  const auto bytes = must(tx::finalize_key_spend(t, sig), "finalize");
  const std::string txid =
      node_.rpc("sendrawtransaction", {encoding::to_hex(bytes)}).get<std::string>();
  node_.mine(1);
  return txid + ":0";
}

}  // namespace quorvane::testing
