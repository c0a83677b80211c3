/*
 * Decides from the files in the data directory whether an open yields a ready Wallet, a FirstRun
 * awaiting the user's confirmations, or a validation refusal that names the remedy. open_with_root
 * probes keystore.bin first and only then looks at ledger.bin and the engine's files, using the
 * predicates defined here to decide what counts as existing wallet data. FirstRun::complete checks
 * the echoed words and warning, creates the ledger, and only then passes the keystore and
 * configuration to open_engine, which builds the swap engine. The stream operators print only
 * which alternative or kind was produced, plus the error.
 */
#include "wallet/runtime.h"

#include <system_error>

#include "wallet/storage/ledger.h"

namespace quorvane::wallet::runtime {

namespace fs = std::filesystem;

namespace {

// The link itself is probed, so a dangling symlink still counts as present; any status error makes
// the answer false.
bool exists_entry(const fs::path& p) {
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  return !ec && fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// Every refusal in this file is a validation error whose text carries the remedy for the user.
Error refuse(std::string_view text) { return Error::validation(std::string(text)); }

}  // namespace

// The fixed names are checked first, and the directory is listed only when none of them exists.
bool engine_artifacts_exist(const fs::path& dir) {
  for (const char* name :
       {".store.lock", ".manifest.lock", "manifest.current", "manifest.floor", "hygiene.bin"})
    if (exists_entry(dir / name)) return true;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // Example: ENOENT gives false (nothing here yet), while EACCES gives true, so a keystore is
  // never created over a directory that cannot be inspected.
  if (ec) return ec != std::errc::no_such_file_or_directory;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return true;  // the listing broke off: assume data rather than create over it
    const std::string name = it->path().filename().string();
    // Only the endings are checked here, not the 64-hex prefix that backup name checks require, so
    // any name with these endings counts.
    if (name.ends_with(".swap") || name.ends_with(".possession") ||
        name.find(".swap.quarantine") != std::string::npos)
      return true;
  }
  return false;
}

// The choice turns on whether anything besides keystore.bin exists. If other data exists, the
// damaged keystore may be the only key to sealed stores, so the text warns against deleting it. If
// nothing else exists, the create was torn before any words were issued.
Error malformed_keystore_refusal(const fs::path& dir) {
  if (exists_entry(dir / "ledger.bin") || engine_artifacts_exist(dir))
    return refuse(
        "keystore.bin is damaged but wallet data exists — do NOT delete it; restore "
        "keystore.bin from a backup, or set data_dir to a fresh directory and run "
        "`quorvane-cli init --restore` there with the recovery words");
  return refuse(
      "torn keystore from an interrupted create — delete keystore.bin in the data dir to "
      "re-create (no mnemonic was ever issued for it)");
}

// This is broader than engine_artifacts_exist: the ledger's lock and its temporary file also
// count, so even an interrupted ledger write blocks keystore creation.
bool wallet_data_exists(const fs::path& dir) {
  return exists_entry(dir / "ledger.bin") || exists_entry(dir / ".ledger.lock") ||
         exists_entry(dir / "ledger.bin.tmp") || engine_artifacts_exist(dir);
}

Result<std::unique_ptr<Wallet>> Wallet::open_engine(keystore::SoftwareKeyStore keystore,
                                                    WalletConfig config,
                                                    const manifest::ManifestTrustRoot& root,
                                                    WriteMode mode) {
  // The engine receives the keystore by reference plus a separate heap clone as its owned key
  // source. The original is moved into the Wallet afterwards. If QV_TRY returns the engine's
  // error, the by-value keystore and configuration die with this frame.
  auto engine = QV_TRY(engine::SwapEngine::open(
      config.data_dir, keystore, std::make_unique<keystore::SoftwareKeyStore>(keystore.clone()),
      root, mode));
  return std::unique_ptr<Wallet>(
      new Wallet(std::move(engine), std::move(config), std::move(keystore)));
}

Result<Wallet::Opened> Wallet::open(WalletConfig config, std::span<const uint8_t> passphrase) {
  // This always uses the modeled trust root and the default Durable mode.
  return open_with_root(std::move(config), passphrase,
                        std::make_unique<manifest::ModeledTrustRoot>());
}

Result<Wallet::Opened> Wallet::open_with_root(WalletConfig config,
                                              std::span<const uint8_t> passphrase,
                                              std::unique_ptr<manifest::ManifestTrustRoot> root,
                                              WriteMode mode) {
  // Both input checks come before anything on disk is probed or created.
  if (!config.validate()) return fail(refuse("wallet config failed validation"));
  if (passphrase.empty()) return fail(refuse("empty wallet passphrase refused"));
  const fs::path dir = config.data_dir;
  switch (keystore::probe_keystore_file(dir)) {
    case keystore::KeystoreProbe::Absent: {
      // DryRun must not create a keystore, and without one there is nothing to open in memory.
      if (mode == WriteMode::DryRun)
        return fail(refuse("wallet onboarding is incomplete — run `quorvane-cli init` first"));
      // A fresh keystore here would derive a new seed that cannot unseal the stores already
      // present.
      if (wallet_data_exists(dir))
        return fail(refuse(
            "keystore missing but wallet data exists — restore keystore.bin from a backup, or "
            "run `quorvane-cli init --restore` with this wallet's recovery words; a fresh seed "
            "cannot read the existing sealed stores"));
      // The keystore is written before the user confirms anything. The words live only in the
      // returned FirstRun, and because it holds a mnemonic, complete will demand the echo.
      auto created =
          QV_TRY(keystore::SoftwareKeyStore::create_with_iters(dir, passphrase, 600000));
      return Opened{std::make_unique<FirstRun>(std::move(config), std::move(created.mnemonic),
                                               std::move(root), std::move(created.keystore))};
    }
    case keystore::KeystoreProbe::Malformed:
      return fail(malformed_keystore_refusal(dir));
    case keystore::KeystoreProbe::Present:
      break;
  }
  // Keystore errors, such as a wrong passphrase, come back unchanged before any ledger check.
  auto ks = QV_TRY(keystore::SoftwareKeyStore::open(dir, passphrase));
  // When the keystore is present but the ledger is absent, there are two cases. Without engine
  // files, setup was interrupted after keystore creation, so a FirstRun without words is returned
  // and no echo is demanded. With engine files, the ledger was lost and the open is refused.
  if (!exists_entry(dir / "ledger.bin")) {
    if (engine_artifacts_exist(dir))
      return fail(refuse(
          "ledger.bin missing but wallet data exists — an established wallet must not "
          "re-onboard; restore ledger.bin from backup"));
    return Opened{std::make_unique<FirstRun>(std::move(config), std::nullopt, std::move(root),
                                             std::move(ks))};
  }
  // open_engine only borrows the trust root, and the unique_ptr keeps it alive until this function
  // returns.
  auto wallet = QV_TRY(open_engine(std::move(ks), std::move(config), *root, mode));
  return Opened{std::move(wallet)};
}

std::expected<std::unique_ptr<Wallet>, FirstRunError> FirstRun::complete(
    std::unique_ptr<FirstRun> fr, std::string_view phase0_ack,
    std::optional<std::string_view> mnemonic_echo) {
  // Each refusal moves fr into the error so the caller can ask again without new words; after a
  // refusal nothing may touch fr.
  auto refused = [&](Error e) {
    return std::unexpected(FirstRunError{FirstRunError::Kind::Refused, std::move(e), std::move(fr)});
  };
  // The echo is required only when this open generated words. The comparison is byte-exact, so an
  // extra space or a change of case refuses.
  if (fr->mnemonic && (!mnemonic_echo || *mnemonic_echo != fr->mnemonic->view()))
    return refused(refuse("mnemonic backup must be confirmed by echoing the displayed words"));
  if (phase0_ack != kPhase0Warning)
    return refused(refuse("phase-0 acknowledgement must echo the exact warning copy"));
  {
    auto ledger = ledger::Ledger::create(fr->config.data_dir, fr->keystore);
    // A ledger failure is Refused rather than Fatal: no engine has been opened, and the FirstRun
    // is still whole for a retry.
    if (!ledger) return refused(std::move(ledger).error());
  }  // the engine opens the file again; its lock is released here
  // The root is moved out of fr first, because fr is destroyed below while open_engine must still
  // be given a live reference.
  std::unique_ptr<manifest::ManifestTrustRoot> root = std::move(fr->trust_root);
  auto wallet = Wallet::open_engine(std::move(fr->keystore), std::move(fr->config), *root);
  root.reset();
  fr.reset();  // wipes the words
  // A Fatal error carries no FirstRun, because its keystore and configuration were consumed by
  // open_engine. The ledger now exists, so the next open takes the engine path.
  if (!wallet)
    return std::unexpected(
        FirstRunError{FirstRunError::Kind::Fatal, std::move(wallet).error(), nullptr});
  return std::move(*wallet);
}

std::ostream& operator<<(std::ostream& os, const FirstRunError& e) {
  return os << (e.kind == FirstRunError::Kind::Refused ? "Refused(" : "Fatal(") << e.error << ")";
}

std::ostream& operator<<(std::ostream& os, const Wallet::Opened& o) {
  // Only the active alternative is named; neither the wallet's nor the first run's contents are
  // printed.
  return os << (std::holds_alternative<std::unique_ptr<Wallet>>(o) ? "OpenedWallet::Ready(..)"
                                                                   : "OpenedWallet::FirstRun(..)");
}

}  // namespace quorvane::wallet::runtime
