// Configuration path and load, console reads, the Phase-0 gate and opening a ready wallet.
#include <algorithm>
#include <cstdio>
#include <utility>
#include <variant>

#include "cli.h"
#include "wallet/storage/keystore.h"
#include "wallet/storage/manifest_store.h"

namespace quorvane_cli {

namespace config = quorvane::wallet::config;
namespace manifest = quorvane::wallet::manifest;
namespace passphrase = quorvane::crypto::passphrase;
namespace runtime = quorvane::wallet::runtime;
using quorvane::crypto::SecretBytes;

namespace {

// Shared by both refusals in open_ready: the one for a data directory with no keystore and no
// wallet data, and the one for an open whose outcome holds no Wallet.
constexpr std::string_view kOnboardingIncomplete =
    "wallet onboarding is incomplete — run `quorvane-cli init` first";

// Returns the view without its leading and trailing ASCII whitespace, and an empty view when the
// input is empty or all blank; for example " ACCEPT\r\n" becomes "ACCEPT".
std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const size_t first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  // A non-blank byte exists here, so find_last_not_of cannot return npos; the length is last -
  // first + 1, so in " ab " first=1 and last=2 give "ab".
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

// Resolves the path from the --config value. Only a legacy choice logs a deprecation notice, and
// at most once per process.
std::filesystem::path Flags::config_path() const {
  const config::ConfigPathChoice choice = config::resolve_config_path(value("config"));
  // `init` asks for the path and then loads it: warn once per process, not once per call.
  static bool warned = false;
  // std::exchange sets warned to true and returns its previous value, so only the first legacy
  // call in the process reaches the log.
  if (choice.legacy && !std::exchange(warned, true))
    log("DEPRECATED: no ./quorvane.toml found — using legacy ./tamsel.toml; rename it to "
        "quorvane.toml when convenient");
  return choice.path;
}

// Reads the file chosen by config_path; a load failure goes back to the caller through
// QV_USAGE_TRY.
Res<config::WalletConfig> load_config(const Flags& flags) {
  return QV_USAGE_TRY(config::WalletConfig::load(flags.config_path()));
}

Res<SecretBytes> prompt_line(std::string_view prompt) {
  return QV_USAGE_TRY(passphrase::prompt_line(prompt));
}

// The passphrase is confirmed only on an interactive prompt that asked for it; with
// --passphrase-stdin a single line is read. Empty passphrases are let through here, unlike the
// operator-key reader in quorvane-manifest.
Res<SecretBytes> read_passphrase(const Flags& flags, bool confirm) {
  const bool from_stdin = flags.has_switch("passphrase-stdin");
  return QV_USAGE_TRY(
      passphrase::read_passphrase({.prompt = "Wallet passphrase (echoed — pre-alpha): ",
                                   .from_stdin = from_stdin,
                                   .confirm = confirm && !from_stdin,
                                   .refuse_empty = false}));
}

// The warning block always goes to stderr first. With --accept-phase0 no prompt follows; otherwise
// the typed line, once trimmed, must be exactly "ACCEPT" (case matters). On acceptance the warning
// text itself is returned.
Res<std::string> phase0_gate(const Flags& flags) {
  std::string block = "\n=== PHASE-0 WARNING ===\n";
  block += runtime::kPhase0Warning;
  block += "\n=======================\n";
  (void)std::fwrite(block.data(), 1, block.size(), stderr);
  (void)std::fflush(stderr);
  if (flags.has_switch("accept-phase0")) {
    log("phase-0 warning acknowledged via --accept-phase0");
    return std::string(runtime::kPhase0Warning);
  }
  // The answer is read as SecretBytes, the same type prompt_line gives for passphrases, and only
  // its trimmed view is compared.
  const SecretBytes answer = QV_USAGE_TRY(prompt_line("Type ACCEPT to acknowledge: "));
  if (trim(answer.view()) != "ACCEPT") return usage_fail("phase-0 warning not acknowledged");
  return std::string(runtime::kPhase0Warning);
}

// Builds a new trust root from the compiled operator x-only key on each call; open_ready hands it
// to the wallet open.
std::unique_ptr<manifest::PinnedTrustRoot> pinned_root() {
  return std::make_unique<manifest::PinnedTrustRoot>(manifest::PINNED_OPERATOR_XONLY);
}

// Only the three quarantine or transient report alternatives are logged; any other alternative of
// the report logs nothing.
void log_manifest_alarm(const runtime::Wallet& wallet) {
  const manifest::ManifestOpenReport& report = wallet.engine.manifest_report();
  const std::string shown = manifest::debug_string(report);
  if (std::holds_alternative<manifest::ProvisionalFallback>(report)) {
    log("ALARM (manifest open): " + shown +
        " — the stored manifest failed verification and was quarantined; running the compiled "
        "baseline. Re-ingest the current signed manifest (`manifest ingest <file>`)");
  } else if (std::holds_alternative<manifest::RollbackDetected>(report)) {
    log("ALARM (manifest open): " + shown +
        " — a validly-signed but OLD manifest file was restored over a newer one (rollback) and "
        "quarantined; running the compiled baseline. Re-ingest the current signed manifest");
  } else if (std::holds_alternative<manifest::ProvisionalTransient>(report)) {
    log("ALARM (manifest open): " + shown +
        " — the stored manifest could not be read this session (transient I/O); running the "
        "compiled baseline FOR THIS SESSION only");
  }
}

// Recognises a store's lock refusal only when the error kind is Abort and the message has the
// exact head and tail, then pulls out the store name between them. For example, "another process
// holds this keystore (single-instance)" gives what = "keystore". Any other error gives nullopt,
// and the caller passes it on unchanged.
std::optional<std::string> held_by_another_process(const quorvane::Error& error,
                                                   const std::filesystem::path& data_dir) {
  // The stores' own lock refusals: "another process holds this <store> (single-instance)".
  constexpr std::string_view kHead = "another process holds this ";
  constexpr std::string_view kTail = " (single-instance)";
  const std::string& text = error.message();
  if (error.kind() != quorvane::ErrorKind::Abort || !text.starts_with(kHead) ||
      !text.ends_with(kTail))
    return std::nullopt;
  const std::string what = text.substr(kHead.size(), text.size() - kHead.size() - kTail.size());
  // Nothing is aborted and no swap is touched: the wallet is busy in another process.
  return "the wallet in " + data_dir.string() + " is open in another quorvane-cli process (a " +
         "running `watch`, `serve` or `swap` holds its " + what +
         ") — one process per data directory: stop that process (or let it end) and run this "
         "command again; a running `serve` shows the wallet's status at its /status page";
}

// The order matters: config, then the onboarding probe, then the passphrase, the open, the lock
// check, the outcome check and the manifest alarm. Each refusal returns before any later step
// runs.
Res<std::unique_ptr<runtime::Wallet>> open_ready(const Flags& flags,
                                                 quorvane::wallet::WriteMode mode) {
  config::WalletConfig cfg = QV_USAGE_TRY(load_config(flags));
  // Only `init` and `restore` may create a keystore: the wallet open would make a fresh seed on
  // an empty data directory, whose words nobody would ever see. Refuse before the passphrase is
  // asked, and leave the directory untouched. A keystore missing beside other wallet data is
  // damage, not a new wallet: the open refuses that itself, naming the repair.
  if (quorvane::wallet::keystore::probe_keystore_file(cfg.data_dir) ==
          quorvane::wallet::keystore::KeystoreProbe::Absent &&
      !runtime::wallet_data_exists(cfg.data_dir))
    return usage_fail(std::string(kOnboardingIncomplete));
  // false means no confirmation prompt, since this opens an existing wallet.
  SecretBytes pass = QV_USAGE_TRY(read_passphrase(flags, false));
  // Copied here because cfg is moved into the open on the next line, and the lock message still
  // needs the directory.
  const std::filesystem::path data_dir = cfg.data_dir;
  auto opened = runtime::Wallet::open_with_root(std::move(cfg), pass.span(), pinned_root(), mode);
  // Cleared right after the open returns, whether it succeeded or not.
  pass.clear();
  if (!opened) {
    // Only lock refusals are reworded here; any other open error is returned by the QV_USAGE_TRY
    // below.
    if (auto held = held_by_another_process(opened.error(), data_dir)) return usage_fail(*held);
  }
  auto outcome = QV_USAGE_TRY(std::move(opened));
  // The outcome is a variant. Any alternative other than a Wallet pointer is treated as onboarding
  // not done, and the held alternative is replaced before the refusal returns.
  if (!std::holds_alternative<std::unique_ptr<runtime::Wallet>>(outcome)) {
    outcome.emplace<std::unique_ptr<runtime::Wallet>>();  // releases the first run now
    return usage_fail(std::string(kOnboardingIncomplete));
  }
  auto wallet = std::move(std::get<std::unique_ptr<runtime::Wallet>>(outcome));
  log_manifest_alarm(*wallet);
  return wallet;
}

// Refuses when the config has no [node] section. NodeStart::WaitForIt becomes the boolean passed
// to chain_view. The view is then told to require the chain named for the configured network and a
// transaction index.
Res<std::unique_ptr<quorvane::chain::BitcoinCoreChainView>> chain_view(
    const config::WalletConfig& cfg, NodeStart start) {
  if (!cfg.node)
    return usage_fail("this command needs a node: add a [node] section to quorvane.toml");
  auto view = QV_USAGE_TRY(cfg.node->chain_view(start == NodeStart::WaitForIt));
  view->require_chain(std::string(config::node_chain_name(cfg.network)));
  view->require_tx_index();
  return view;
}

// Only a ChainCheck of kind Other refuses, with the check's own detail; every other kind passes.
Done refuse_other_chain(const quorvane::chain::BitcoinCoreChainView& view) {
  const quorvane::chain::ChainCheck check = view.check_chain();
  if (check.kind == quorvane::chain::ChainCheck::Kind::Other) return usage_fail(check.detail);
  return {};
}

Res<std::unique_ptr<quorvane::chain::BitcoinCoreChainView>> node_view(const Flags& flags,
                                                                       NodeStart start) {
  const config::WalletConfig cfg = QV_USAGE_TRY(load_config(flags));
  auto view = QV_USAGE_TRY(chain_view(cfg, start));
  // The chain is checked before scan memory is attached, so a node on another chain never reaches
  // the scan file.
  QV_USAGE_CHECK(refuse_other_chain(*view));
  // Spend lookups go on from where the earlier passes and runs of this wallet stopped; a dry run
  // reads that memory but leaves the data directory as it was.
  view->remember_scans(std::make_unique<quorvane::chain::ScanMemory>(
      cfg.data_dir / quorvane::chain::ScanMemory::kFileName, !flags.has_switch("dry-run")));
  return view;
}

// Sums up how far the wallet has already seen the chain. The height is the largest coin confirm
// height or settled-exit height. blocks keeps (height, hash) for each settled exit whose hash is
// known. For example, coins at 100 and 120 plus an exit at 130 with a hash give height 130 and one
// block. If the store listing fails, only the coin heights count.
quorvane::chain::WalletSeen wallet_seen(const runtime::Wallet& wallet) {
  quorvane::chain::WalletSeen seen;
  for (const auto& c : wallet.engine.ledger().coins())
    seen.height = std::max(seen.height, c.confirm_height);
  if (const auto listing = wallet.engine.store().list())
    for (const auto& r : listing->records) {
      if (!r.settled_exit) continue;
      seen.height = std::max(seen.height, r.settled_exit->height);
      if (r.settled_exit->block_hash)
        seen.blocks.push_back({r.settled_exit->height, *r.settled_exit->block_hash});
    }
  return seen;
}

// Passes the wallet's summary from wallet_seen to the view's own catch-up requirement.
void require_caught_up(quorvane::chain::BitcoinCoreChainView& view, const runtime::Wallet& wallet) {
  view.require_caught_up(wallet_seen(wallet));
}

// Appends the node's unanswered-request message only when the chain's unanswered count has moved
// since the caller sampled unanswered_before; otherwise the text comes back unchanged.
std::string with_node_cause(std::string text, const quorvane::chain::ChainView& chain,
                            uint64_t unanswered_before) {
  if (chain.unanswered_requests() == unanswered_before) return text;
  return text + "; " + quorvane::chain::node_unanswered(chain).message();
}

}  // namespace quorvane_cli
