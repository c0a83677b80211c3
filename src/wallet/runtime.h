// Wallet open: the one door through which a command gets a usable wallet. From what lies in the
// data directory it decides between a fresh wallet (a keystore is created and a FirstRun
// answered), an interrupted setup (FirstRun without words), an established wallet (Ready) and a
// damaged one (a refusal that names the remedy). It never creates a keystore over existing
// wallet data and never opens a wallet whose keystore or ledger is missing while other wallet
// files exist: a fresh seed cannot open stores sealed under the old one, and a fresh ledger
// would re-onboard an established wallet.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>
#include <variant>

#include "crypto/secret.h"
#include "error.h"
#include "wallet/config/config.h"
#include "wallet/storage/keystore.h"
#include "wallet/storage/manifest.h"
#include "wallet/storage/write_mode.h"
#include "wallet/swap/swap_engine.h"

namespace quorvane::wallet::runtime {

using config::WalletConfig;

// The warning a new user must echo, byte for byte, before the wallet is created.
inline constexpr std::string_view kPhase0Warning =
    "Warning: Before you send Bitcoin to Quorvane, move it to a fresh address first. If it came "
    "from a KYC'd exchange or any service that knows your identity, send it to a brand-new "
    "self-custodied address you control before depositing here. Quorvane protects your history "
    "from the moment your Bitcoin arrives; it cannot erase provenance that already exists "
    "on-chain before you arrive. One clean transaction to a wallet you control, wait for "
    "confirmation, then deposit.";

// True when the data directory holds wallet data that forbids a fresh keystore: ".store.lock",
// ".manifest.lock", "manifest.current", "manifest.floor", "hygiene.bin", or an entry whose name
// ends in ".swap" or ".possession" or contains ".swap.quarantine". A directory that exists but
// cannot be listed counts as holding data.
bool engine_artifacts_exist(const std::filesystem::path& data_dir);

// True when the data directory holds wallet data of any kind that forbids creating a keystore
// there: ledger.bin, ".ledger.lock", "ledger.bin.tmp" or engine artifacts (above). A keystore
// missing from such a directory is damage to repair from a backup, not a wallet to create.
bool wallet_data_exists(const std::filesystem::path& data_dir);

// The refusal open_with_root gives for a keystore.bin that probes Malformed in `dir`: damaged
// beside wallet data (keep it, restore from backup) or torn by an interrupted create.
Error malformed_keystore_refusal(const std::filesystem::path& data_dir);

class FirstRun;

// The opened wallet, held for one command (or by the scheduler thread under serve).
class Wallet {
 public:
  // Opens the swap engine on the configuration's data directory with the keystore as platform
  // key provider and a heap copy of it as key source. Errors of the engine unchanged (the
  // configuration and keystore are dropped, the seed wiped). `mode` as SwapEngine::open.
  static Result<std::unique_ptr<Wallet>> open_engine(keystore::SoftwareKeyStore keystore,
                                                     WalletConfig config,
                                                     const manifest::ManifestTrustRoot& root,
                                                     WriteMode mode = WriteMode::Durable);

  using Opened = std::variant<std::unique_ptr<Wallet>, std::unique_ptr<FirstRun>>;

  // Validates the configuration ("wallet config failed validation"), refuses an empty
  // passphrase ("empty wallet passphrase refused"), then classifies keystore.bin and the rest
  // of the data directory (refusal texts in the implementation; all Error::Validation).
  // Creates a keystore only when none exists and no other wallet data does. Errors of the
  // keystore (a wrong passphrase) and of the engine come back unchanged.
  // Under WriteMode::DryRun nothing is created: a data directory without a keystore is refused
  // ("wallet onboarding is incomplete — run `quorvane-cli init` first"), and the engine keeps
  // every change in memory.
  static Result<Opened> open_with_root(WalletConfig config, std::span<const uint8_t> passphrase,
                                       std::unique_ptr<manifest::ManifestTrustRoot> root,
                                       WriteMode mode = WriteMode::Durable);
  // open_with_root with the modeled (test) trust root. Tests and tools only.
  static Result<Opened> open(WalletConfig config, std::span<const uint8_t> passphrase);

  engine::SwapEngine engine;
  WalletConfig config;
  keystore::SoftwareKeyStore keystore;

 private:
  Wallet(engine::SwapEngine e, WalletConfig c, keystore::SoftwareKeyStore k)
      : engine(std::move(e)), config(std::move(c)), keystore(std::move(k)) {}
};

struct FirstRunError;

// A wallet whose keystore exists but whose ledger does not yet. Dropping it wipes the seed and
// the mnemonic.
class FirstRun {
 public:
  FirstRun(WalletConfig c, std::optional<crypto::SecretBytes> words,
           std::unique_ptr<manifest::ManifestTrustRoot> root, keystore::SoftwareKeyStore k)
      : config(std::move(c)),
        mnemonic(std::move(words)),
        trust_root(std::move(root)),
        keystore(std::move(k)) {}

  // Finishes the wallet: the mnemonic echo (when this open created the words) and the Phase-0
  // acknowledgement must match byte for byte, else Refused and the first run is handed back.
  // Then the ledger is created (its failure: Refused) and the engine opened (its failure:
  // Fatal; the next open finds keystore and ledger and opens Ready).
  static std::expected<std::unique_ptr<Wallet>, FirstRunError> complete(
      std::unique_ptr<FirstRun> first_run, std::string_view phase0_ack,
      std::optional<std::string_view> mnemonic_echo);

  WalletConfig config;
  std::optional<crypto::SecretBytes> mnemonic;  // 24 words, single spaces
  std::unique_ptr<manifest::ManifestTrustRoot> trust_root;
  keystore::SoftwareKeyStore keystore;
};

struct FirstRunError {
  enum class Kind : uint8_t { Refused = 0, Fatal = 1 };
  Kind kind;
  Error error;
  std::unique_ptr<FirstRun> first_run;  // Refused only: handed back to ask again

  // The error; a handed-back first run is dropped.
  Error into_error() && { return std::move(error); }
};
std::ostream& operator<<(std::ostream& os, const FirstRunError& e);  // "Refused(..)" / "Fatal(..)"
std::ostream& operator<<(std::ostream& os, const Wallet::Opened& o);

}  // namespace quorvane::wallet::runtime
