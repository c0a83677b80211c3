// A wallet on the simulated chain that owns one mature pre-encumbrance unit: a deposit is funded,
// registered and split into one unit; the split is broadcast and mined, confirmed in the ledger,
// and the chain tip and a fake clock are moved past the unit's onboarding delay. The swap engine
// is then opened over the data directory.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "chain/sim_chain.h"
#include "crypto/secret.h"
#include "error.h"
#include "wallet/storage/keys.h"
#include "wallet/storage/ledger.h"
#include "wallet/storage/manifest.h"
#include "wallet/swap/swap_engine.h"

namespace quorvane::testing {

// A platform key of one repeated byte.
class FixedPlatformKey final : public wallet::store::EnclaveKeyProvider {
 public:
  explicit FixedPlatformKey(uint8_t fill);
  const crypto::SecretArray<32>& platform_key() const override { return key_; }

 private:
  crypto::SecretArray<32> key_;
};

// A clock that reads what the test sets.
class FakeClock final : public wallet::ledger::WalletClock {
 public:
  explicit FakeClock(uint64_t now) : now_(now) {}
  uint64_t now_unix() const override { return now_; }
  void advance(uint64_t secs) { now_ += secs; }

 private:
  uint64_t now_;
};

// Modeled keys from a 32-byte master of one repeated byte.
std::unique_ptr<wallet::keys::KeySource> modeled_keys(uint8_t fill);

struct FundedWallet {
  std::filesystem::path data_dir;
  std::unique_ptr<FixedPlatformKey> platform;
  wallet::manifest::ModeledTrustRoot root;
  std::unique_ptr<wallet::engine::SwapEngine> engine;
  tx::OutPoint unit;  // the mature pre-encumbrance unit
};

// Builds a wallet in `data_dir` (created if needed) with one mature unit of the baseline params
// on `chain`, advancing `clock` past its onboarding delay. `seed` tells wallets apart (keys and
// platform key). The deposit's txid is derived from `seed` so two wallets never collide. With
// `with_reserve` the deposit also carries a CPFP reserve coin, which the split sets aside.
Result<FundedWallet> make_funded_wallet(const std::filesystem::path& data_dir,
                                        const chain::SimChain& chain, FakeClock& clock,
                                        uint8_t seed, bool with_reserve = false);

// Reopens the engine of a data directory made by make_funded_wallet (after the previous engine
// was dropped).
Result<std::unique_ptr<wallet::engine::SwapEngine>> reopen_engine(const FundedWallet& w,
                                                                  uint8_t seed);

}  // namespace quorvane::testing
