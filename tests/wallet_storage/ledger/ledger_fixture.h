// Shared pieces of the ledger tests: a platform key, key sources (one that fails on demand), the
// baseline parameters, a scriptable chain view and a clock.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

#include "wallet/storage/manifest.h"
#include "chain/chain_view.h"
#include "crypto/storage.h"
#include "platform/fs.h"
#include "support/test_env.h"
#include "tx/escrow.h"
#include "wallet/storage/keys.h"
#include "wallet/storage/ledger.h"

namespace quorvane::wallet::ledger::test {

namespace fs = std::filesystem;
using testing::TempDir;

class TestPlatformKey final : public store::EnclaveKeyProvider {
 public:
  explicit TestPlatformKey(uint8_t fill = 0x42) {
    std::array<uint8_t, 32> k;
    k.fill(fill);
    key_ = crypto::SecretArray<32>(std::span<const uint8_t, 32>(k));
  }
  const crypto::SecretArray<32>& platform_key() const override { return key_; }

 private:
  crypto::SecretArray<32> key_;
};

inline keys::ModeledKeySource test_keys() {
  std::array<uint8_t, 32> master;
  master.fill(0x07);
  return keys::ModeledKeySource(std::span<const uint8_t, 32>(master));
}

// Derives like the modeled source but fails the n-th derivation (1-based) from now on, and
// refuses indices from 2^31 up like the real keystore.
class FlakyKeys final : public keys::KeySource {
 public:
  explicit FlakyKeys(int fail_at = 0) : inner_(test_keys()), fail_at_(fail_at) {}
  Result<keys::SecretKey> derive_seckey(keys::KeyPurpose p, uint32_t index) const override {
    ++calls_;
    if (fail_at_ > 0 && calls_ == fail_at_) return fail(Error::abort("test key source failure"));
    if (index >= 0x80000000u) {
      return fail(Error::validation("keystore: key index out of hardened range"));
    }
    return inner_.derive_seckey(p, index);
  }
  void fail_at(int n) {
    fail_at_ = n;
    calls_ = 0;
  }

 private:
  keys::ModeledKeySource inner_;
  int fail_at_;
  mutable int calls_ = 0;
};

// The compiled-in version-0 parameter set.
inline settlement::params::Params baseline_params() { return manifest::baseline_params(); }

class FixedClock final : public WalletClock {
 public:
  explicit FixedClock(uint64_t now) : now_(now) {}
  uint64_t now_unix() const override { return now_; }
  uint64_t now_;
};

inline OutPoint op(uint8_t tag, uint32_t vout = 0) {
  OutPoint o;
  o.txid.fill(tag);
  o.vout = vout;
  return o;
}

inline SwapId swap_id(uint8_t tag) {
  SwapId s;
  s.fill(tag);
  return s;
}

// A chain view answering from maps; everything it is not told is unspent / unconfirmed.
class FakeChain final : public chain::ChainView {
 public:
  std::map<OutPoint, chain::SpendStatus> spends;
  std::map<OutPoint, Txid> spenders;
  std::map<OutPoint, uint32_t> fundings;
  bool online = true;

  chain::Height tip = 0;
  chain::Height tip_height() const override { return tip; }
  std::optional<chain::Height> funding_height(const OutPoint& o) const override {
    auto it = fundings.find(o);
    if (it == fundings.end()) return std::nullopt;
    return it->second;
  }
  std::optional<chain::Amount> funding_amount(const OutPoint&) const override {
    return std::nullopt;
  }
  std::optional<chain::Script> funding_spk(const OutPoint&) const override { return std::nullopt; }
  // Outpoints whose spend_status read goes unanswered (an unreachable node reads "unspent").
  std::set<OutPoint> silent;
  mutable uint64_t unanswered = 0;

  chain::SpendStatus spend_status(const OutPoint& o) const override {
    if (silent.contains(o)) {
      ++unanswered;
      return chain::SpendStatus::unspent();
    }
    auto it = spends.find(o);
    return it == spends.end() ? chain::SpendStatus::unspent() : it->second;
  }
  // The outputs of each spend_statuses call, in order (each read as spend_status reads it).
  mutable std::vector<std::vector<OutPoint>> batches;
  std::vector<chain::SpendReading> spend_statuses(std::span<const OutPoint> ops) const override {
    batches.emplace_back(ops.begin(), ops.end());
    return ChainView::spend_statuses(ops);
  }
  std::optional<Txid> spend_txid(const OutPoint& o) const override {
    auto it = spenders.find(o);
    if (it == spenders.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::array<uint8_t, 64>> spending_witness_sig(const OutPoint&) const override {
    return std::nullopt;
  }
  Result<Txid> broadcast(std::span<const uint8_t>) const override {
    return fail(Error::rpc("not in this test"));
  }
  Result<std::pair<Txid, Txid>> submit_package(std::span<const uint8_t>,
                                               std::span<const uint8_t>) const override {
    return fail(Error::rpc("not in this test"));
  }
  // Outputs whose transaction the node holds, in a block or in its mempool (besides those of
  // `fundings`): funding_tx_bytes answers them.
  std::set<OutPoint> held;
  mutable int tx_reads = 0;  // funding_tx_bytes calls
  std::optional<std::vector<uint8_t>> funding_tx_bytes(const OutPoint& o) const override {
    ++tx_reads;
    if (!held.contains(o) && !fundings.contains(o)) return std::nullopt;
    return std::vector<uint8_t>{0x02};
  }
  // The spender of an output, as its bytes (spending_tx answers them while `spends` has it spent).
  std::map<OutPoint, std::vector<uint8_t>> spender_bytes;
  std::optional<std::vector<uint8_t>> spending_tx(const OutPoint& o) const override {
    auto it = spender_bytes.find(o);
    if (it == spender_bytes.end() || spend_status(o).tag == chain::SpendStatus::Tag::Unspent)
      return std::nullopt;
    return it->second;
  }
  bool node_online() const override { return online; }
  uint64_t unanswered_requests() const override { return unanswered; }
};

inline std::vector<uint8_t> file_bytes(const fs::path& p) {
  auto r = platform::read_file(p);
  return r.bytes;
}

// Seals `plaintext` as ledger.bin of `dir` under `key`.
inline void write_sealed_ledger(const fs::path& dir, const TestPlatformKey& key,
                                std::span<const uint8_t> plaintext) {
  auto blob = crypto::storage::seal(ledger_file_key(key.platform_key()), plaintext);
  ASSERT_TRUE(blob.has_value());
  ASSERT_TRUE(platform::write_durable(dir / "ledger.bin", *blob).has_value());
}

// The deposit scriptPubKey of (Deposit, index).
inline std::vector<uint8_t> deposit_spk(const keys::KeySource& keys, uint32_t index) {
  auto x = keys.derive_xonly(keys::KeyPurpose::Deposit, index);
  EXPECT_TRUE(x.has_value());
  auto spk = tx::pre_encumbrance_spk(*x);
  EXPECT_TRUE(spk.has_value());
  return *spk;
}

}  // namespace quorvane::wallet::ledger::test
