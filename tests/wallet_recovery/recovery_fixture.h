// Shared pieces of the recovery and watch tests: an opened wallet (engine over a ledger that
// holds chosen coins), records written through the store, and sidecars.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/storage.h"
#include "platform/fs.h"
#include "support/test_env.h"
#include "support/wallet_fixture.h"
#include "tx/transaction.h"
#include "wallet/storage/ledger.h"
#include "wallet/storage/manifest.h"
#include "wallet/swap/runner.h"
#include "wallet/storage/store.h"
#include "wallet/swap/swap_engine.h"

namespace quorvane::wallet_recovery_test {

using Bytes = std::vector<uint8_t>;
using tx::OutPoint;
using tx::Txid;
using wallet::store::SwapId;
using wallet::store::SwapPhase;
using wallet::store::SwapRecord;
using wallet::store::SwapStore;

inline SwapId sid(uint8_t tag) {
  SwapId s;
  s.fill(tag);
  return s;
}

inline OutPoint outpoint(uint8_t tag, uint32_t vout = 0) {
  OutPoint o;
  o.txid.fill(tag);
  o.vout = vout;
  return o;
}

// Collects progress lines.
struct Lines {
  std::vector<std::string> lines;
  wallet::runner::ProgressSink sink() {
    return [this](std::string l) { lines.push_back(std::move(l)); };
  }
};

// Whether one of `lines` contains `part`.
inline bool any_line(const std::vector<std::string>& lines, std::string_view part) {
  return std::ranges::any_of(lines, [&](const auto& l) { return l.find(part) != l.npos; });
}

// A wallet data directory whose ledger holds `coins`, with the engine opened over it.
struct WalletDir {
  explicit WalletDir(std::vector<wallet::ledger::CoinRecord> coins = {}, uint8_t seed = 7)
      : key(0x42), seed(seed) {
    wallet::ledger::LedgerContents contents;
    contents.next_key_index = 20;
    contents.coins = std::move(coins);
    auto plain = wallet::ledger::serialize_ledger(contents);
    auto blob =
        crypto::storage::seal(wallet::ledger::ledger_file_key(key.platform_key()), plain).value();
    EXPECT_TRUE(platform::write_durable(dir.path() / "ledger.bin", blob).has_value());
    open();
  }
  void open() {
    auto e = wallet::engine::SwapEngine::open(dir.path(), key, testing::modeled_keys(seed), root);
    EXPECT_TRUE(e.has_value()) << e.error();
    engine = std::make_unique<wallet::engine::SwapEngine>(std::move(*e));
  }
  void reopen() {
    engine.reset();
    open();
  }
  SwapStore& store() { return engine->store(); }
  std::optional<SwapRecord> get(const SwapId& id) { return store().get(id).value(); }
  const std::filesystem::path& path() const { return dir.path(); }

  testing::TempDir dir;
  testing::FixedPlatformKey key;
  wallet::manifest::ModeledTrustRoot root;
  uint8_t seed;
  std::unique_ptr<wallet::engine::SwapEngine> engine;
};

// A fresh Funding record with nothing optional.
inline SwapRecord bare_record(uint8_t tag, wallet::store::Role role = wallet::store::Role::SH) {
  SwapRecord r;
  r.swap_session_id = sid(tag);
  r.role = role;
  r.phase = SwapPhase::Funding;
  r.params = wallet::manifest::baseline_params();
  return r;
}

// Our record of `phase` over our escrow and its pre-armed refund, with a completion signature.
inline SwapRecord guarded_record(uint8_t tag, SwapPhase phase, const OutPoint& escrow,
                                 const settlement::refund::PreArmedRefund& refund) {
  SwapRecord r = bare_record(tag, wallet::store::Role::SH);
  r.phase = phase;
  r.s_height = 700;
  r.our_escrow = escrow;
  r.their_escrow = outpoint(0xE2);
  r.refund = refund;
  r.completion = Bytes(64, 0xC0);
  return r;
}

// Writes `r` through the store along the phase table: Funding first, then each phase on the way
// to r.phase (Signing before the signing phases, AbortRefund before Refunded).
inline void put_along(SwapStore& store, SwapRecord r) {
  using P = SwapPhase;
  std::vector<P> path;
  switch (r.phase) {
    case P::Funding:
      path = {P::Funding};
      break;
    case P::Signing:
      path = {P::Funding, P::Signing};
      break;
    case P::Released:
      path = {P::Funding, P::Signing, P::Released};
      break;
    case P::Completing:
      path = {P::Funding, P::Signing, P::Completing};
      break;
    case P::Completed:
      path = {P::Funding, P::Signing, P::Completing, P::Completed};
      break;
    case P::AbortRefund:
      path = {P::Funding, P::AbortRefund};
      break;
    case P::Refunded:
      path = {P::Funding, P::AbortRefund, P::Refunded};
      break;
  }
  for (P p : path) {
    SwapRecord step = r;
    step.phase = p;
    // The signing phases need the baseline S.
    if ((p == P::Signing || p == P::Released || p == P::Completing) && step.s_height == 0)
      step.s_height = r.s_height;
    auto put = store.put(step);
    ASSERT_TRUE(put.has_value()) << "put " << wallet::store::to_string(p) << ": " << put.error();
  }
}

// An unsigned completion template spending `escrow` and paying `spk`.
inline tx::Transaction completion_template(const OutPoint& escrow, const Bytes& spk,
                                           uint64_t value) {
  tx::Transaction t;
  t.version = 3;
  tx::TxIn in;
  in.prevout = escrow;
  in.sequence = 0xFFFFFFFD;
  t.inputs.push_back(in);
  t.outputs.push_back({value, spk});
  t.outputs.push_back({240, {0x51, 0x02, 0x4e, 0x73}});
  return t;
}

}  // namespace quorvane::wallet_recovery_test

namespace quorvane::wallet_recovery_test {

// A swap-record store alone, in its own directory.
struct StoreDir {
  StoreDir() : key(0x42) { reopen(); }
  void reopen() {
    store.reset();
    auto opened = SwapStore::open(dir.path(), key);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    store.emplace(std::move(opened->store));
  }
  std::optional<SwapRecord> get(const SwapId& id) { return store->get(id).value(); }

  testing::TempDir dir;
  testing::FixedPlatformKey key;
  std::optional<SwapStore> store;
};

}  // namespace quorvane::wallet_recovery_test
