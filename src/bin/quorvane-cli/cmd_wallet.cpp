// The commands that bring a data directory into being or move it: `init` (configuration
// template, keystore, recovery words, Phase-0 acknowledgement, ledger; or a seed restored from
// its words), `backup` (a bundle of the durable files) and `restore` (a bundle unpacked into a
// fresh data directory, then opened to prove it).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <openssl/crypto.h>

#include "commands.h"
#include "crypto/storage.h"
#include "platform/fs.h"
#include "wallet/config/config.h"
#include "wallet/runtime.h"
#include "wallet/storage/backup.h"
#include "wallet/storage/keystore.h"
#include "wallet/storage/ledger.h"

namespace quorvane_cli {

namespace fs = std::filesystem;
using quorvane::crypto::SecretBytes;
using quorvane::wallet::config::WalletConfig;
using quorvane::wallet::runtime::FirstRun;
using quorvane::wallet::runtime::FirstRunError;
using quorvane::wallet::runtime::Wallet;

namespace {

constexpr int kConfirmAttempts = 3;

bool something_at(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  // A path we cannot even look at is not "nothing": never write over what we cannot see.
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return st.type() != fs::file_type::not_found;
}

// The words go out through write(2), never a stream buffer: no copy stays in this process.
void show_mnemonic(const SecretBytes& words) {
  SecretBytes block(std::string_view("\n=== RECOVERY MNEMONIC (write it down now) ===\n"));
  block.append(words.span());
  const std::string_view tail = "\n=============================================\n";
  block.append(std::span(reinterpret_cast<const uint8_t*>(tail.data()), tail.size()));
  write_stderr(block.view());
}

// Writes the configuration template at `path` (nothing exists there yet).
Done write_config_template(const Flags& flags, const fs::path& path) {
  const std::string network = flags.value("network").value_or("regtest");
  if (network != "regtest" && network != "testnet")
    return usage_fail("--network: unknown network `" + network +
                      "` (accepted: `regtest`, or `testnet` for testnet4)");
  std::string data_dir;
  if (auto given = flags.value("data-dir")) {
    data_dir = *given;
  } else {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return usage_fail(UsageError::io(quorvane::platform::errno_text(ec.value())));
    data_dir = (cwd / "quorvane-data").string();
  }
  // The template quotes the path in single quotes, where nothing can be escaped; a line break
  // would end the value and turn the rest of the path into configuration lines of its own.
  if (data_dir.find('\'') != std::string::npos)
    return usage_fail("--data-dir must not contain a single-quote character");
  if (data_dir.find_first_of("\r\n") != std::string::npos)
    return usage_fail("--data-dir must not contain a line break");
  // This wallet runs on testnet4, whose node listens on 48332 (18332 is the retired testnet3).
  const uint16_t rpc_port = network == "testnet" ? 48332 : 18443;

  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    if (auto made = quorvane::platform::ensure_dir(parent, 0755); !made)
      return usage_fail(UsageError::io(made.error().message()));
  }
  const std::string text = quorvane::wallet::config::config_template(network, data_dir, rpc_port);
  // Exclusive create: a file that appeared since we looked is never overwritten.
  const auto created = quorvane::platform::create_exclusive(
      path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0600);
  switch (created.outcome) {
    case quorvane::platform::CreateOutcome::Created:
      break;
    case quorvane::platform::CreateOutcome::AlreadyExists:
      return usage_fail(UsageError::io(quorvane::platform::errno_text(EEXIST)));
    case quorvane::platform::CreateOutcome::Failed:
      return usage_fail(UsageError::io(created.detail));
  }
  log("wrote config template " + path.string());
  return {};
}

Res<WalletConfig> load_config_at(const fs::path& path) {
  return QV_USAGE_TRY(WalletConfig::load(path));
}

// Where this `init` found keystore.bin, for the truth of its messages.
enum class KeystoreOrigin { Existed, Restored, Created };

// The refusal after the last confirmation attempt. It must say what is on disk: a keystore
// this run created has shown its words for the last time, so without a written copy the only
// safe way on is a fresh data directory.
std::string refused_three_times(KeystoreOrigin origin, const fs::path& dir) {
  const std::string d = dir.string();
  switch (origin) {
    case KeystoreOrigin::Created:
      return "onboarding refused three times; keystore.bin was created in " + d +
             " and the next `init` resumes WITHOUT showing its words again — if you did not "
             "write them down, re-run `init` with a fresh data dir; otherwise re-run `init` to "
             "resume";
    case KeystoreOrigin::Restored:
      return "onboarding refused three times; keystore.bin was restored from your mnemonic "
             "into " +
             d + " — re-run `init` (without --restore) to resume";
    case KeystoreOrigin::Existed:
      break;
  }
  return "onboarding refused three times; the existing keystore.bin in " + d +
         " was kept and no ledger was created — re-run `init` to resume";
}

// Logged before `init` gives up mid-setup on a keystore it has just created and whose words it
// has shown: the words will not be shown again.
void note_fresh_keystore_left(const fs::path& dir) {
  log("NOTE: keystore.bin was created in " + dir.string() +
      "; the next `init` resumes without showing the words again — if you did not write them "
      "down, use a fresh data dir instead");
}

// Finishes a first run: shows the new keystore's words (or notes that a resumed run cannot),
// takes their retyped echo and the Phase-0 acknowledgement, and creates the ledger. A refused
// round is asked again, up to three rounds in all.
Res<std::unique_ptr<Wallet>> complete_first_run(const Flags& flags,
                                                std::unique_ptr<FirstRun> first_run,
                                                KeystoreOrigin origin, const fs::path& dir,
                                                const std::optional<std::string>& given_ack) {
  const bool words_shown = first_run->mnemonic.has_value();
  auto give_up = [&](UsageError e) -> Res<std::unique_ptr<Wallet>> {
    if (words_shown) note_fresh_keystore_left(dir);
    return usage_fail(std::move(e));
  };
  for (int attempt = 1; attempt <= kConfirmAttempts; ++attempt) {
    std::optional<SecretBytes> echo;
    if (!first_run->mnemonic) {
      log("resuming an interrupted first run — the mnemonic was shown by the original");
      log("attempt and cannot be re-derived; if it was never backed up, start a fresh");
      log("data dir instead of continuing.");
    } else {
      show_mnemonic(*first_run->mnemonic);
      if (flags.has_switch("skip-backup-verification")) {
        log("WARNING: --skip-backup-verification waives the retype check; if you did");
        log("         not back up the words above, this wallet is unrecoverable.");
        echo = first_run->mnemonic->clone();
      } else {
        auto typed = prompt_line("Retype the 24 words to confirm your backup: ");
        if (!typed) return give_up(std::move(typed).error());
        echo = std::move(*typed);
      }
    }
    auto ack = given_ack ? Res<std::string>(*given_ack) : phase0_gate(flags);
    if (!ack) return give_up(std::move(ack).error());

    std::optional<std::string_view> echo_view;
    if (echo) echo_view = echo->view();
    auto done = FirstRun::complete(std::move(first_run), *ack, echo_view);
    if (done) return std::move(*done);
    FirstRunError err = std::move(done).error();
    if (err.kind == FirstRunError::Kind::Fatal)
      return usage_fail("onboarding failed past the point of no return (" + err.error.display() +
                        "); the ledger exists — the next `init`/open resumes as an established "
                        "wallet");
    log("onboarding refused (" + err.error.display() + ") — attempt " + std::to_string(attempt) +
        "/3");
    first_run = std::move(err.first_run);
    if (!first_run) break;  // nothing handed back: nothing left to ask again
  }
  return usage_fail(refused_three_times(origin, dir));
}

// What `init --restore` settled before anything was written: the seed of the typed words and,
// when keystore.bin is not there yet, the Phase-0 acknowledgement that the new wallet needs.
struct RestorePlan {
  std::optional<quorvane::wallet::keystore::Seed> seed_to_write;  // absent: the keystore holds it
  std::optional<std::string> ack;
};

// Checks every input of `init --restore` against the data directory, writing nothing: the
// typed words, and then either the keystore already there (it must open with this passphrase
// and hold the seed of these very words, which makes the re-run that the rewind warning asks
// for work) or, for a new keystore, the wallet data it must fit (a ledger sealed under another
// seed is refused) and the Phase-0 warning.
// Why new words cannot go into `dir`, which has no keystore.bin: wallet files without the
// ledger.bin that would tell whose they are (a ledger beside the words is checked by opening
// it). The wallet open would refuse them only after the keystore was written.
std::optional<std::string> leftover_files_refusal(const fs::path& dir) {
  namespace runtime = quorvane::wallet::runtime;
  if (something_at(dir / quorvane::wallet::ledger::kLedgerFile) ||
      !runtime::wallet_data_exists(dir))
    return std::nullopt;
  const std::vector<std::string_view> lock_names = {quorvane::wallet::ledger::kLedgerLockFile,
                                                    ".store.lock", ".manifest.lock"};
  std::vector<std::string> names;
  bool records = false, only_locks = true;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    names.push_back(name);
    if (std::ranges::find(lock_names, name) == lock_names.end()) only_locks = false;
    if (name.ends_with(".swap") || name.ends_with(".possession") ||
        name.find(".swap.quarantine") != std::string::npos)
      records = true;
  }
  std::sort(names.begin(), names.end());
  std::string listed;
  for (const auto& n : names) listed += (listed.empty() ? "" : ", ") + n;
  const std::string head = "keystore restore: " + dir.string();
  if (only_locks && !names.empty() && !ec)
    return head + " holds only lock files (" + listed +
           "), what deleting its files leaves — nothing was written; remove them, or set "
           "data_dir to a fresh directory, and run `init --restore` again";
  return head + (records ? " holds swap records" : " holds wallet files (" + listed + ")") +
         " but no ledger.bin — nothing was written; set data_dir to a fresh directory and "
         "restore there: a backup with `quorvane-cli restore --from <bundle>`, or these words "
         "with `init --restore` (this directory stays as it is)";
}

Res<RestorePlan> plan_restore(const Flags& flags, const fs::path& dir,
                              std::span<const uint8_t> passphrase) {
  namespace keystore = quorvane::wallet::keystore;
  const keystore::KeystoreProbe probe = keystore::probe_keystore_file(dir);
  if (probe == keystore::KeystoreProbe::Malformed)
    return usage_fail(quorvane::wallet::runtime::malformed_keystore_refusal(dir));
  if (probe == keystore::KeystoreProbe::Absent)
    if (auto leftover = leftover_files_refusal(dir))
      return usage_fail(quorvane::Error::validation(*leftover));
  const SecretBytes words = QV_USAGE_TRY(prompt_line("BIP39 mnemonic (24 words, single line): "));
  keystore::Seed seed = QV_USAGE_TRY(keystore::seed_of_mnemonic(words.view()));
  const auto typed = keystore::SoftwareKeyStore::from_seed(seed.span());

  RestorePlan plan;
  if (probe == keystore::KeystoreProbe::Present) {
    const auto held = QV_USAGE_TRY(keystore::SoftwareKeyStore::open(dir, passphrase));
    if (CRYPTO_memcmp(held.platform_key().data(), typed.platform_key().data(),
                      typed.platform_key().size()) != 0)
      return usage_fail(quorvane::Error::validation(
          "keystore already exists — refusing to overwrite (the keystore.bin in " + dir.string() +
          " holds another seed than these words; restore them into a fresh data dir)"));
    log("keystore.bin in " + dir.string() + " already holds the seed of these words — using it");
    return plan;
  }
  // Words restored beside an existing ledger must open it: a keystore of other words would be
  // one that no passphrase can turn back into this wallet, and that nothing may replace. (The
  // sealed file is read directly: opening the ledger would take, and so create, its lock file.)
  namespace ledger = quorvane::wallet::ledger;
  const auto sealed = quorvane::platform::read_file(dir / ledger::kLedgerFile);
  std::string unfit;
  if (sealed.outcome == quorvane::platform::ReadOutcome::Unreadable)
    unfit = "its ledger.bin is unreadable: " + sealed.detail;
  else if (sealed.outcome == quorvane::platform::ReadOutcome::Ok &&
           !quorvane::crypto::storage::open(ledger::ledger_file_key(typed.platform_key()),
                                            sealed.bytes))
    unfit = "its ledger.bin is sealed under another seed";
  if (!unfit.empty())
    return usage_fail(quorvane::Error::validation(
        "keystore restore: these words do not open the wallet data in " + dir.string() + " (" +
        unfit + ") — nothing was written"));
  plan.ack = QV_USAGE_TRY(phase0_gate(flags));
  plan.seed_to_write = std::move(seed);
  return plan;
}

// Raises the ledger's next key index to at least `floor` (persisted) and says so.
Done raise_key_floor(Wallet& wallet, uint32_t floor) {
  QV_USAGE_CHECK(wallet.engine.ledger().raise_key_index_floor(floor));
  log("key-index floor raised to " + std::to_string(floor) +
      " — issuance resumes past every index this wallet ever used");
  return {};
}

}  // namespace

Done cmd_init(const Flags& flags) {
  const fs::path config_path = flags.config_path();
  if (!something_at(config_path)) {
    if (auto written = write_config_template(flags, config_path); !written) return written;
  }
  WalletConfig config = QV_USAGE_TRY(load_config_at(config_path));

  const bool restore = flags.has_switch("restore");
  const auto rescan = QV_USAGE_TRY(flags.num_opt<uint32_t>("rescan"));
  if (rescan && !restore)
    return usage_fail("--rescan applies to `init --restore` (or to `restore --from`)");

  SecretBytes passphrase = QV_USAGE_TRY(read_passphrase(flags, true));
  // The wallet open refuses it too, but only after a restore would have written keystore.bin
  // under it: a keystore that no passphrase opens and that nothing may replace.
  if (passphrase.empty())
    return usage_fail(quorvane::Error::validation("empty wallet passphrase refused"));

  const fs::path data_dir = config.data_dir;

  // Every input is checked before the first byte is written: a refused `init` leaves the data
  // directory as it found it.
  RestorePlan plan;
  if (restore) plan = QV_USAGE_TRY(plan_restore(flags, data_dir, passphrase.span()));
  if (plan.seed_to_write) {
    // seal_new wipes the seed; the wallet open reads the file again.
    (void)QV_USAGE_TRY(quorvane::wallet::keystore::SoftwareKeyStore::seal_new(
        data_dir, passphrase.span(), quorvane::wallet::keystore::kWriteIterations,
        plan.seed_to_write->span()));
    log("keystore restored from mnemonic");
    log("NOTE: the mnemonic recovers the SEED only. If you have a `backup` bundle,");
    log("      use `quorvane-cli restore --from <bundle>` instead — it brings back the");
    log("      coin ledger, swap records, and key index too.");
  }

  auto opened = Wallet::open_with_root(std::move(config), passphrase.span(), pinned_root());
  passphrase.clear();
  auto outcome = QV_USAGE_TRY(std::move(opened));

  if (auto* ready = std::get_if<std::unique_ptr<Wallet>>(&outcome)) {
    log("wallet already initialized");
    log_manifest_alarm(**ready);
    // Re-running `init --restore` with the same words and --rescan is what the rewind warning
    // below asks for: on the wallet those words made, it raises the floor.
    if (restore && rescan) QV_USAGE_CHECK(raise_key_floor(**ready, *rescan));
    print_status(**ready);
    return {};
  }
  // Only a keystore that this open created carries its words; one without words was restored
  // just now or left by an interrupted first run (the resume path).
  auto& first_run = std::get<std::unique_ptr<FirstRun>>(outcome);
  const KeystoreOrigin origin = restore               ? KeystoreOrigin::Restored
                                : first_run->mnemonic ? KeystoreOrigin::Created
                                                      : KeystoreOrigin::Existed;
  std::unique_ptr<Wallet> wallet =
      QV_USAGE_TRY(complete_first_run(flags, std::move(first_run), origin, data_dir, plan.ack));
  log("wallet created");

  if (restore) {
    if (rescan) {
      QV_USAGE_CHECK(raise_key_floor(*wallet, *rescan));
    } else {
      log("WARNING: a mnemonic-only restore rewinds key issuance to index 0. If this");
      log("         wallet EVER issued an address, new addresses will REUSE on-chain");
      log("         indices — re-run with --rescan <floor> (any generous over-estimate");
      log("         of addresses ever issued is safe; gaps are never a problem).");
    }
  }
  print_status(*wallet);
  log("next: edit quorvane.toml's [node] section if you haven't, then");
  log("      `quorvane-cli address` to get a deposit address");
  log("      (full walkthrough: `quorvane-cli quickstart`)");
  return {};
}

Done cmd_backup(const Flags& flags) {
  if (flags.positionals.size() != 1)
    return usage_fail("backup takes exactly one argument: the bundle file to write");
  const fs::path bundle = flags.positionals.front();
  const WalletConfig config = QV_USAGE_TRY(load_config(flags));
  const auto summary =
      QV_USAGE_TRY(quorvane::wallet::backup::backup_data_dir(config.data_dir, bundle));
  for (const auto& m : summary.members)
    log("  bundled " + m.name + " (" + std::to_string(m.size) + " bytes)");
  log("backup written: " + bundle.string() + " (" + std::to_string(summary.members.size()) +
      " files, " + std::to_string(summary.total_bytes()) + " bytes)");
  log("NOTE: sealed files stay encrypted in the bundle; the swap-template sidecars");
  log("      and manifest ride public-by-design. The bundle alone cannot move funds,");
  log("      but it reveals swap METADATA — treat it as restore-only material.");
  return {};
}

Done cmd_restore(const Flags& flags) {
  const auto from = flags.value("from");
  if (!from)
    return usage_fail(
        "restore needs --from <bundle> (use `init --restore` for the mnemonic-only path)");
  if (!flags.positionals.empty())
    return usage_fail("restore takes no positional arguments (did you mean --from <bundle>?)");
  const auto rescan = QV_USAGE_TRY(flags.num_opt<uint32_t>("rescan"));
  WalletConfig config = QV_USAGE_TRY(load_config(flags));
  const fs::path data_dir = config.data_dir;

  const auto summary = QV_USAGE_TRY(quorvane::wallet::backup::restore_data_dir(*from, data_dir));
  log("restored " + std::to_string(summary.members.size()) + " files (" +
      std::to_string(summary.total_bytes()) + " bytes) into " + data_dir.string());

  SecretBytes passphrase = QV_USAGE_TRY(read_passphrase(flags, false));
  auto opened = Wallet::open_with_root(std::move(config), passphrase.span(), pinned_root());
  passphrase.clear();
  if (!opened)
    return usage_fail("the files were restored, but the wallet did not open (" +
                      opened.error().display() +
                      ") — check the passphrase; the restored dir was left in place");
  auto* ready = std::get_if<std::unique_ptr<Wallet>>(&*opened);
  if (!ready)
    return usage_fail(
        "restore: the restored dir routed to first-run — the bundle was not an established "
        "wallet");
  Wallet& wallet = **ready;

  log_manifest_alarm(wallet);
  for (const auto& action : wallet.engine.recovery_actions())
    log("ALARM (store open): " + action.debug());
  if (rescan) {
    QV_USAGE_CHECK(raise_key_floor(wallet, *rescan));
  } else {
    log("NOTE: if this bundle is OLDER than the last address this wallet issued, key");
    log("      issuance has rewound — re-run `restore` guidance: raise the floor with");
    log("      --rescan <floor> (a generous over-estimate is safe; gaps never hurt).");
  }
  print_status(wallet);
  log("restore complete — run `quorvane-cli recover` to re-enter any in-flight swap");
  return {};
}

}  // namespace quorvane_cli
