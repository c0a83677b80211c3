// `init`, `backup` and `restore` run as a user runs them: the built program, a console dialogue
// on its standard streams, temporary directories. Each new or opened keystore costs 600000
// PBKDF2 rounds, so the cases are grouped around as few wallets as possible.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_session.h"
#include "crypto/bip39.h"
#include "platform/lock.h"
#include "support/cli_wallet.h"
#include "support/test_env.h"
#include "wallet/storage/keystore.h"

namespace quorvane::cli_wallet_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kHint = "run `quorvane-cli help` for usage\n";
const std::string kBlockHead = "\n=== RECOVERY MNEMONIC (write it down now) ===\n";
const std::string kBlockFoot = "\n" + std::string(45, '=') + "\n";
const std::string kRetype = "Retype the 24 words to confirm your backup: ";
const std::string kAcceptPrompt = "Type ACCEPT to acknowledge: ";
const std::string kCafeComposed = "caf\xc3\xa9";     // U+00E9
const std::string kCafeDecomposed = "cafe\xcc\x81";  // e + U+0301

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string error_text(const std::string& message) {
  return "error: " + message + "\n" + kHint;
}

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

bool dir_is_empty(const fs::path& p) {
  return fs::is_empty(p);
}

// The configuration template as a user finds it after `init`, written out line by line.
std::string expected_template(const std::string& network, const std::string& data_dir,
                              const std::string& port) {
  const std::vector<std::string> lines = {
      "# quorvane.toml — Quorvane pre-alpha wallet (REGTEST/TESTNET only).",
      "# Strings are quoted; single quotes are literal (Windows paths need no escaping).",
      "# Unknown keys are load errors. Env overrides: QUORVANE_* (see wallet::config).",
      "network = \"" + network + "\"",
      "data_dir = '" + data_dir + "'",
      "",
      "# Uncomment and fill to connect a local bitcoind (required by",
      "# onboard/swap/recover). Prefer QUORVANE_RPC_PASSWORD or cookie auth over",
      "# writing a password here.",
      "#[node]",
      "#rpc_url = \"http://127.0.0.1:" + port + "\"",
      "#rpc_user = \"user\"",
      "#rpc_password = \"wolk\"",
      "#rpc_cookie_file = 'C:\\path\\to\\.cookie'",
      "",
      "# Peer defaults for `swap` (flags --listen/--connect override).",
      "#[peer]",
      "#listen = \"127.0.0.1:9735\"",
      "#connect = \"127.0.0.1:9735\"",
      "",
      "# Tor, for onion swaps (`swap --make-onion`) and discovery. The ports",
      "# deliberately avoid 9050/9051 so a system Tor is never co-opted.",
      "# bridges (`;`-separated) + pt_dir are for networks that block Tor.",
      "#[tor]",
      "#mode = \"external\"",
      "#exe_path = 'C:\\path\\to\\tor.exe'",
      "#socks_port = \"19050\"",
      "#control_port = \"19051\"",
      "#bridges = \"obfs4 1.2.3.4:443 FINGERPRINT cert=... iat-mode=0\"",
      "#pt_dir = 'C:\\path\\to\\pluggable_transports'",
      "",
      "# Discovery relays (`;`-separated, ws:// only — the Tor circuit is the",
      "# confidentiality). TESTNET ONLY and Tor-mandatory. The two below are",
      "# the CURATED list: the only free ws:// onion relays measured alive.",
      "# That is one SHORT of the signed quorum_q, so discovery refuses to",
      "# start until you add a third — which makes your list CUSTOM, a trade",
      "# `discover doctor` explains. The README's section \"Discovery\" says",
      "# what a custom list costs and how quorum and the curated list work.",
      "#[discovery]",
  };
  std::string t;
  for (const auto& l : lines) t += l + "\n";
  return t;
}

// The template's last line: two ws:// v3 onion relays.
void expect_relays_line(const std::string& line) {
  const std::string head = "#relays = \"", sep = ".onion;ws://";
  ASSERT_TRUE(line.starts_with(head + "ws://")) << line;
  ASSERT_TRUE(line.ends_with(".onion\"")) << line;
  const std::string inner = line.substr(head.size() + 5, line.size() - head.size() - 5 - 7);
  const size_t cut = inner.find(sep);
  ASSERT_NE(cut, std::string::npos) << line;
  for (const std::string& host : {inner.substr(0, cut), inner.substr(cut + sep.size())}) {
    EXPECT_EQ(host.size(), 56u) << host;
    EXPECT_TRUE(std::all_of(host.begin(), host.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
    })) << host;
  }
}

void expect_template(const fs::path& file, const std::string& network, const std::string& dir,
                     const std::string& port) {
  const std::string text = read_file(file);
  const std::string head = expected_template(network, dir, port);
  ASSERT_TRUE(text.starts_with(head)) << text;
  const std::string last = text.substr(head.size());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 40);
  ASSERT_TRUE(last.ends_with("\n"));
  expect_relays_line(last.substr(0, last.size() - 1));
}

// The words of the mnemonic block that starts at or after `from` in `err`.
std::string words_after(const std::string& err, size_t from) {
  const size_t head = err.find(kBlockHead, from);
  if (head == std::string::npos) return {};
  const size_t start = head + kBlockHead.size();
  const size_t foot = err.find(kBlockFoot, start);
  if (foot == std::string::npos) return {};
  return err.substr(start, foot - start);
}

// Replaces the one line of the status report that names the data directory.
std::string without_data_dir_line(const std::string& report) {
  std::istringstream in(report);
  std::string line, out;
  while (std::getline(in, line))
    out += (line.starts_with("data dir: ") ? std::string("data dir: <dir>") : line) + "\n";
  return out;
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A new wallet from an empty directory with no flags but --passphrase-stdin: the template, the
// words, a typed confirmation that succeeds on the third try, the status report; then a second
// `init` with the passphrase typed another way finds the established wallet.
TEST(CliWallet, InitCreatesTheWalletOnce) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  fs::create_directories(home);
  // The template names the working directory as the program sees it (symbolic links resolved).
  const fs::path data_dir = fs::canonical(home) / "quorvane-data";

  // ---- first init: echo refused twice (double space, trailing blank), then accepted ----
  CliResult first;
  std::string words;
  {
    CliSession s({"init", "--passphrase-stdin"}, home);
    s.send(kCafeComposed + "\n");
    size_t at = s.wait_err(kRetype);
    ASSERT_NE(at, std::string::npos);
    words = words_after(s.err(), 0);
    ASSERT_TRUE(crypto::bip39::mnemonic_to_entropy(words)) << words;
    EXPECT_EQ(std::count(words.begin(), words.end(), ' '), 23) << words;

    std::string doubled = words;
    doubled.insert(doubled.find(' '), " ");
    s.send(doubled + "\n");
    at = s.wait_err(kAcceptPrompt, at);
    s.send("ACCEPT\n");
    at = s.wait_err(
        "[quorvane] onboarding refused (validation failed: mnemonic backup must be confirmed by "
        "echoing the displayed words) — attempt 1/3\n",
        at);
    at = s.wait_err(kRetype, at);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(words_after(s.err(), s.err().rfind(kBlockHead)), words);  // shown again
    s.send(words + " \n");
    at = s.wait_err(kAcceptPrompt, at);
    s.send("ACCEPT\n");
    at = s.wait_err("attempt 2/3\n", at);
    at = s.wait_err(kRetype, at);
    s.send(words + "\r\n");  // the line ending is not part of the echo
    s.wait_err(kAcceptPrompt, at);
    s.send(" ACCEPT \n");  // trimmed
    first = s.finish();
  }
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(count_of(first.err, kBlockHead + words + kBlockFoot), 3u);
  EXPECT_EQ(count_of(first.err, "=== PHASE-0 WARNING ===\n"), 3u);
  EXPECT_EQ(first.err.find("Wallet passphrase"), std::string::npos);  // no prompt from a pipe
  EXPECT_EQ(first.err.find("Repeat passphrase"), std::string::npos);
  EXPECT_TRUE(first.err.starts_with("[quorvane] wrote config template quorvane.toml\n"))
      << first.err;
  EXPECT_NE(first.err.find("[quorvane] wallet created\n"), std::string::npos);
  EXPECT_TRUE(first.err.ends_with(
      "[quorvane] wallet created\n"
      "[quorvane] next: edit quorvane.toml's [node] section if you haven't, then\n"
      "[quorvane]       `quorvane-cli address` to get a deposit address\n"
      "[quorvane]       (full walkthrough: `quorvane-cli quickstart`)\n"))
      << first.err;
  // The words appear nowhere but in the blocks on standard error.
  EXPECT_EQ(first.out.find(words.substr(0, words.find(' ', 20))), std::string::npos);
  expect_template(home / "quorvane.toml", "regtest", data_dir.string(), "18443");
  EXPECT_TRUE(fs::exists(data_dir / "keystore.bin"));
  EXPECT_TRUE(fs::exists(data_dir / "ledger.bin"));
  EXPECT_NE(first.out.find("network:  regtest\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("data dir: " + data_dir.string() + "\n"), std::string::npos);
  const std::string config_before = read_file(home / "quorvane.toml");

  // ---- second init: the decomposed spelling with a Windows line ending opens the wallet;
  // with a configuration present the template flags are not even read ----
  const CliResult again =
      run_cli({"init", "--passphrase-stdin", "--network", "mainnet", "--data-dir", "elsewhere"},
              kCafeDecomposed + "\r\n", home);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "[quorvane] wallet already initialized\n");
  EXPECT_EQ(again.out, first.out);
  EXPECT_EQ(read_file(home / "quorvane.toml"), config_before);
}

// A backup of an established wallet and its restore into a fresh directory; the refusals of
// both commands. The wallet's keystore is sealed with one PBKDF2 round to keep this fast.
TEST(CliWallet, BackupAndRestore) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  const fs::path data_dir = home / "data";
  fs::create_directories(home);
  testing::write_cli_config(home / "quorvane.toml", data_dir);
  testing::make_established_wallet(data_dir, kCafeComposed);
  const CliResult original = run_cli({"init", "--passphrase-stdin"}, kCafeComposed + "\n", home);
  ASSERT_EQ(original.status, 0) << original.err;
  ASSERT_EQ(original.err, "[quorvane] wallet already initialized\n");

  // ---- backup ----
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"backup"}, std::vector<std::string>{"backup", "a", "b"}}) {
    const CliResult r = run_cli(args, "", home);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, error_text("backup takes exactly one argument: the bundle file to write"));
  }
  const fs::path bundle = tmp / "wallet.bundle";
  const CliResult backed = run_cli({"backup", bundle.string()}, "", home);
  ASSERT_EQ(backed.status, 0) << backed.err;
  EXPECT_TRUE(backed.out.empty());
  EXPECT_NE(backed.err.find("[quorvane]   bundled keystore.bin (131 bytes)\n"), std::string::npos)
      << backed.err;
  const auto bundle_size = fs::file_size(bundle);
  EXPECT_NE(backed.err.find("[quorvane] backup written: " + bundle.string() + " ("),
            std::string::npos);
  EXPECT_TRUE(backed.err.ends_with(
      "[quorvane] NOTE: sealed files stay encrypted in the bundle; the swap-template sidecars\n"
      "[quorvane]       and manifest ride public-by-design. The bundle alone cannot move funds,\n"
      "[quorvane]       but it reveals swap METADATA — treat it as restore-only material.\n"));
  // Never overwrites, and a bundle inside the data dir is refused.
  const CliResult twice = run_cli({"backup", bundle.string()}, "", home);
  EXPECT_EQ(twice.status, 2);
  EXPECT_EQ(fs::file_size(bundle), bundle_size);
  EXPECT_EQ(run_cli({"backup", (data_dir / "x.bundle").string()}, "", home).status, 2);
  EXPECT_FALSE(fs::exists(data_dir / "x.bundle"));
  // Refused while a running wallet holds its ledger lock; nothing is written.
  {
    auto held = platform::FileLock::acquire(data_dir / ".ledger.lock");
    ASSERT_TRUE(held);
    const CliResult r = run_cli({"backup", (tmp / "busy.bundle").string()}, "", home);
    EXPECT_EQ(r.err, error_text("validation failed: backup: the wallet is running (a store lock "
                                "is held) — stop it, then back up"));
    EXPECT_FALSE(fs::exists(tmp / "busy.bundle"));
  }

  // ---- restore: refusals before anything is unpacked ----
  const fs::path other = tmp / "other";
  fs::create_directories(other);
  const fs::path target = other / "restored";
  write_file(other / "quorvane.toml",
             "network = \"regtest\"\ndata_dir = '" + target.string() + "'\n");
  struct Refusal {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {{"restore", bundle.string()},
       "restore needs --from <bundle> (use `init --restore` for the mnemonic-only path)"},
      {{"restore", "--from", bundle.string(), "extra"},
       "restore takes no positional arguments (did you mean --from <bundle>?)"},
      {{"restore", "--from", bundle.string(), "--rescan", "abc"}, "--rescan: not a number"},
      {{"restore", "--from", (tmp / "missing.bundle").string()},
       "abort to refund: restore: bundle file unreadable"},
  };
  for (const auto& c : refusals) {
    const CliResult r = run_cli(c.args, "pw\n", other);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err, error_text(c.message));
  }
  // A corrupt bundle leaves nothing behind.
  {
    std::string bytes = read_file(bundle);
    bytes[bytes.size() / 2] ^= 0x01;
    write_file(tmp / "corrupt.bundle", bytes);
    const CliResult r =
        run_cli({"restore", "--from", (tmp / "corrupt.bundle").string()}, "pw\n", other);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, error_text("validation failed: restore: bundle failed its integrity hash "
                                "(corrupt or truncated)"));
  }
  EXPECT_EQ(files_in(other), std::vector<std::string>{"quorvane.toml"});

  // ---- restore with a wrong passphrase: the files stay, the message says so ----
  {
    const CliResult r =
        run_cli({"restore", "--from", bundle.string(), "--passphrase-stdin"}, "cafe\n", other);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("error: the files were restored, but the wallet did not open ("),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(") — check the passphrase; the restored dir was left in place\n"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(target / "keystore.bin"));
    EXPECT_TRUE(fs::exists(target / "ledger.bin"));
    // Restoring again over it is refused: only a fresh dir is a target.
    const CliResult over =
        run_cli({"restore", "--from", bundle.string(), "--passphrase-stdin"}, "cafe\n", other);
    EXPECT_EQ(over.err, error_text("validation failed: restore: target data dir exists and is "
                                   "not empty — restore only into a fresh dir"));
  }

  // ---- restore into a fresh dir with the passphrase typed decomposed ----
  fs::remove_all(target);
  const CliResult restored = run_cli({"restore", "--from", bundle.string(), "--passphrase-stdin"},
                                     kCafeDecomposed + "\n", other);
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_NE(restored.err.find("bytes) into " + target.string() + "\n"), std::string::npos)
      << restored.err;
  EXPECT_TRUE(restored.err.starts_with("[quorvane] restored "));
  EXPECT_NE(
      restored.err.find(
          "[quorvane] NOTE: if this bundle is OLDER than the last address this wallet issued, "
          "key\n"
          "[quorvane]       issuance has rewound — re-run `restore` guidance: raise the floor "
          "with\n"
          "[quorvane]       --rescan <floor> (a generous over-estimate is safe; gaps never "
          "hurt).\n"),
      std::string::npos);
  EXPECT_TRUE(restored.err.ends_with(
      "[quorvane] restore complete — run `quorvane-cli recover` to re-enter any in-flight "
      "swap\n"));
  EXPECT_EQ(without_data_dir_line(restored.out), without_data_dir_line(original.out));
  EXPECT_NE(restored.out.find("data dir: " + target.string() + "\n"), std::string::npos);
  EXPECT_EQ(read_file(target / "keystore.bin"), read_file(data_dir / "keystore.bin"));
  EXPECT_FALSE(fs::exists(other / "restored.restore-tmp"));

  // With --rescan the restored wallet issues its next address past the floor.
  const fs::path floored = other / "floored";
  testing::write_cli_config(other / "floored.toml", floored);
  const CliResult raised = run_cli({"restore", "--config", "floored.toml", "--from",
                                    bundle.string(), "--rescan", "7", "--passphrase-stdin"},
                                   kCafeComposed + "\n", other);
  ASSERT_EQ(raised.status, 0) << raised.err;
  EXPECT_NE(raised.err.find("[quorvane] key-index floor raised to 7 — issuance resumes past every "
                            "index this wallet ever used\n"),
            std::string::npos)
      << raised.err;
  EXPECT_EQ(raised.err.find("NOTE: if this bundle is OLDER"), std::string::npos);
  const CliResult address = run_cli({"address", "--config", "floored.toml", "--passphrase-stdin"},
                                    kCafeComposed + "\n", other);
  EXPECT_TRUE(address.out.starts_with("deposit address (key index 7): bcrt1")) << address.out;
}

// Refusals that come before any keystore work: nothing is created that the message denies.
TEST(CliWallet, InitRefusalsBeforeTheWallet) {
  TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"init", "--network", "mainnet"},
       "--network: unknown network `mainnet` (accepted: `regtest`, or `testnet` for testnet4)"},
      {{"init", "--network", "Regtest"},
       "--network: unknown network `Regtest` (accepted: `regtest`, or `testnet` for testnet4)"},
      {{"init", "--network", "testnet4"},
       "--network: unknown network `testnet4` (accepted: `regtest`, or `testnet` for testnet4)"},
      {{"init", "--data-dir", "/tmp/it's"}, "--data-dir must not contain a single-quote character"},
      {{"init", "--data-dir", "/tmp/a\nnetwork = \"testnet\""},
       "--data-dir must not contain a line break"},
  };
  for (const auto& c : cases) {
    const fs::path dir = tmp / ("case" + std::to_string(&c - cases.data()));
    fs::create_directories(dir);
    const CliResult r = run_cli(c.args, "pw\n", dir);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err, error_text(c.message));
    EXPECT_TRUE(dir_is_empty(dir)) << c.message;
  }

  // --rescan without --restore: refused after the template, before any passphrase prompt.
  const fs::path dir = tmp / "rescan";
  fs::create_directories(dir);
  {
    const CliResult r = run_cli({"init", "--rescan", "100"}, "pw\npw\n", dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "[quorvane] wrote config template quorvane.toml\n" +
                  error_text("--rescan applies to `init --restore` (or to `restore --from`)"));
    EXPECT_EQ(files_in(dir), std::vector<std::string>{"quorvane.toml"});
  }
  // With a configuration present, --network is not read at all: the next check speaks.
  {
    const CliResult r =
        run_cli({"init", "--network", "mainnet", "--restore", "--rescan", "-1"}, "pw\n", dir);
    EXPECT_EQ(r.err, error_text("--rescan: not a number"));
  }
  // A testnet template under a nested --config path; the empty input then ends the dialogue
  // at the passphrase, before any keystore exists.
  {
    const CliResult r = run_cli({"init", "--config", "conf/sub/wallet.toml", "--network", "testnet",
                                 "--data-dir", "relative data"},
                                "", dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "[quorvane] wrote config template conf/sub/wallet.toml\n"
              "Wallet passphrase (echoed — pre-alpha): " +
                  error_text("stdin closed"));
    expect_template(dir / "conf/sub/wallet.toml", "testnet", "relative data", "48332");
    EXPECT_FALSE(fs::exists(dir / "relative data"));
  }
  // Interactive passphrases must match.
  {
    const CliResult r = run_cli({"init", "--config", "conf/sub/wallet.toml"}, "one\ntwo\n", dir);
    EXPECT_EQ(r.err, "Wallet passphrase (echoed — pre-alpha): Repeat passphrase: " +
                         error_text("passphrases do not match"));
    EXPECT_FALSE(fs::exists(dir / "relative data"));
  }
}

// Three refused confirmations leave a keystore behind, and the message says so; an `init` on a
// keystore without a ledger resumes without the words, and a refused Phase-0 warning ends it at
// once.
TEST(CliWallet, RefusedConfirmationsTellTheTruth) {
  TempDir tmp;
  const fs::path data_dir = tmp / "data";
  write_file(tmp / "quorvane.toml",
             "network = \"regtest\"\ndata_dir = '" + data_dir.string() + "'\n");

  const CliResult refused = run_cli({"init", "--passphrase-stdin", "--accept-phase0"},
                                    "pw\nwrong\n\nabandon abandon\n", tmp.path());
  ASSERT_EQ(refused.status, 2) << refused.err;
  EXPECT_EQ(count_of(refused.err, kBlockHead), 3u);
  EXPECT_EQ(count_of(refused.err, "phase-0 warning acknowledged via --accept-phase0"), 3u);
  for (int i = 1; i <= 3; ++i)
    EXPECT_NE(refused.err.find("— attempt " + std::to_string(i) + "/3\n"), std::string::npos);
  EXPECT_EQ(refused.err.find("nothing durable was created"), std::string::npos);
  EXPECT_TRUE(refused.err.ends_with(error_text(
      "onboarding refused three times; keystore.bin was created in " + data_dir.string() +
      " and the next `init` resumes WITHOUT showing its words again — if you did not write "
      "them down, re-run `init` with a fresh data dir; otherwise re-run `init` to resume")))
      << refused.err;
  EXPECT_EQ(files_in(data_dir), std::vector<std::string>{"keystore.bin"});

  // A keystore left by an earlier run (sealed with one round here, to stay fast): `init`
  // resumes without the words, and a refused warning ends it at once.
  const fs::path kept = tmp / "kept";
  write_file(tmp / "kept.toml", "network = \"regtest\"\ndata_dir = '" + kept.string() + "'\n");
  ASSERT_TRUE(wallet::keystore::SoftwareKeyStore::create_with_iters(
      kept, std::span(reinterpret_cast<const uint8_t*>("pw"), 2), 1));
  const CliResult resumed =
      run_cli({"init", "--config", "kept.toml", "--passphrase-stdin"}, "pw\naccept\n", tmp.path());
  EXPECT_EQ(resumed.status, 2);
  EXPECT_EQ(resumed.err.find(kBlockHead), std::string::npos);
  EXPECT_TRUE(resumed.err.starts_with(
      "[quorvane] resuming an interrupted first run — the mnemonic was shown by the original\n"
      "[quorvane] attempt and cannot be re-derived; if it was never backed up, start a fresh\n"
      "[quorvane] data dir instead of continuing.\n"
      "\n=== PHASE-0 WARNING ===\n"))
      << resumed.err;
  EXPECT_TRUE(resumed.err.ends_with(kAcceptPrompt + error_text("phase-0 warning not acknowledged")))
      << resumed.err;
  EXPECT_EQ(files_in(kept), std::vector<std::string>{"keystore.bin"});

  // Once another process holds the ledger lock, the ledger cannot be created: three refusals,
  // and the message says the keystore was kept, not made.
  auto held = platform::FileLock::acquire(kept / ".ledger.lock");
  ASSERT_TRUE(held);
  const CliResult locked =
      run_cli({"init", "--config", "kept.toml", "--passphrase-stdin", "--accept-phase0"}, "pw\n",
              tmp.path());
  EXPECT_EQ(locked.status, 2);
  EXPECT_EQ(count_of(locked.err, "[quorvane] resuming an interrupted first run"), 3u);
  EXPECT_NE(locked.err.find("[quorvane] onboarding refused (abort to refund: another process holds "
                            "this ledger (single-instance)) — attempt 3/3\n"),
            std::string::npos)
      << locked.err;
  EXPECT_TRUE(locked.err.ends_with(
      error_text("onboarding refused three times; the existing keystore.bin in " + kept.string() +
                 " was kept and no ledger was created — re-run `init` to resume")))
      << locked.err;
  EXPECT_FALSE(fs::exists(kept / "ledger.bin"));
}

// `init --restore`: the seed from typed words, no words shown, the key-index floor raised.
TEST(CliWallet, InitRestoreFromMnemonic) {
  TempDir tmp;
  const fs::path data_dir = tmp / "data";
  write_file(tmp / "quorvane.toml",
             "network = \"regtest\"\ndata_dir = '" + data_dir.string() + "'\n");
  std::string words;
  for (int i = 0; i < 23; ++i) words += "abandon ";
  words += "art";

  const CliResult bad = run_cli({"init", "--restore", "--passphrase-stdin", "--accept-phase0"},
                                "pw\nabandon abandon\n", tmp.path());
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "BIP39 mnemonic (24 words, single line): " +
                         error_text("validation failed: keystore restore: not a valid BIP39 "
                                    "mnemonic (bip39: wrong word count — 2 words; a mnemonic has "
                                    "12, 15, 18, 21 or 24)"));
  EXPECT_FALSE(fs::exists(data_dir));

  const CliResult r =
      run_cli({"init", "--restore", "--rescan", "+40", "--passphrase-stdin", "--accept-phase0"},
              "pw\n  " + words + " \n", tmp.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find(kBlockHead), std::string::npos);
  // The warning is answered before keystore.bin is written.
  EXPECT_TRUE(
      r.err.starts_with("BIP39 mnemonic (24 words, single line): \n=== PHASE-0 WARNING ===\n"))
      << r.err;
  EXPECT_NE(
      r.err.find(
          "[quorvane] phase-0 warning acknowledged via --accept-phase0\n"
          "[quorvane] keystore restored from mnemonic\n"
          "[quorvane] NOTE: the mnemonic recovers the SEED only. If you have a `backup` bundle,\n"
          "[quorvane]       use `quorvane-cli restore --from <bundle>` instead — it brings back "
          "the\n"
          "[quorvane]       coin ledger, swap records, and key index too.\n"
          "[quorvane] resuming an interrupted first run"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(count_of(r.err, "=== PHASE-0 WARNING ===\n"), 1u);
  EXPECT_NE(r.err.find("[quorvane] wallet created\n"
                       "[quorvane] key-index floor raised to 40 — issuance resumes past every "
                       "index this wallet ever used\n"
                       "[quorvane] next: "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("WARNING: a mnemonic-only restore"), std::string::npos);
  EXPECT_NE(r.out.find("network:  regtest\n"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(data_dir / "ledger.bin"));
}

// Two valid 24-word mnemonics: the all-zero entropy and the 0x7f... entropy of the standard's
// vectors.
std::string words_zero() {
  std::string w;
  for (int i = 0; i < 23; ++i) w += "abandon ";
  return w + "art";
}
const std::string kWordsSeven =
    "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth "
    "useful legal winner thank year wave sausage worth title";

// Every refusal of `init --restore` comes before the first byte is written: a data directory
// that did not exist still does not, whatever was refused (an empty passphrase, which no later
// open could accept; bad words, each named by its cause; the end of input; the Phase-0 warning).
TEST(CliWallet, RefusedRestoresLeaveTheDataDirAsTheyFoundIt) {
  TempDir tmp;
  const std::string zero = words_zero();
  std::string typo = zero;
  typo.replace(typo.find("abandon", 8 * 4), 7, "abandn");  // the fifth word
  std::string twenty_three = zero.substr(zero.find(' ') + 1);
  std::string unchecked;
  for (int i = 0; i < 24; ++i) unchecked += "abandon ";
  const std::string prompt = "BIP39 mnemonic (24 words, single line): ";
  const std::string invalid = "validation failed: keystore restore: not a valid BIP39 mnemonic (";
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string input;
    std::string tail;  // the end of standard error
  };
  const std::vector<Case> cases = {
      {"empty passphrase",
       {"--accept-phase0"},
       "\n" + zero + "\n",
       error_text("validation failed: empty wallet passphrase refused")},
      {"unknown word",
       {"--accept-phase0"},
       "pw\n" + typo + "\n",
       prompt + error_text(invalid +
                           "bip39: unknown word — word 5 of 24, \"abandn\", is not in the English "
                           "word list)")},
      {"capital letter",
       {"--accept-phase0"},
       "pw\nAbandon " + twenty_three + "\n",
       prompt +
           error_text(invalid + "bip39: unknown word — word 1 of 24, \"Abandon\", is not in the "
                                "English word list (the list is lower case: \"abandon\"))")},
      {"word count",
       {"--accept-phase0"},
       "pw\n" + twenty_three + "\n",
       prompt + error_text(invalid +
                           "bip39: wrong word count — 23 words; a mnemonic has 12, 15, 18, 21 or "
                           "24)")},
      {"checksum",
       {"--accept-phase0"},
       "pw\n" + unchecked + "\n",
       prompt + error_text(invalid +
                           "bip39: checksum mismatch — all 24 words are on the list, but they "
                           "fail the mnemonic's checksum: one of them is wrong or two are out of "
                           "order)")},
      {"end of input", {"--accept-phase0"}, "pw\n", prompt + error_text("stdin closed")},
      {"phase-0 refused",
       {},
       "pw\n" + zero + "\nno\n",
       kAcceptPrompt + error_text("phase-0 warning not acknowledged")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = tmp / ("case" + std::to_string(&c - cases.data()));
    const fs::path data_dir = home / "data";
    fs::create_directories(home);
    write_file(home / "quorvane.toml",
               "network = \"regtest\"\ndata_dir = '" + data_dir.string() + "'\n");
    std::vector<std::string> args = {"init", "--restore", "--passphrase-stdin"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const CliResult r = run_cli(args, c.input, home);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(r.err.ends_with(c.tail)) << r.err;
    EXPECT_FALSE(fs::exists(data_dir)) << files_in(home).size();
  }
}

// The rewind warning of a mnemonic-only restore says "re-run with --rescan <floor>": that re-run
// of `init --restore`, with the same words, raises the floor of the wallet they made. Other
// words are refused and change nothing; and words typed beside a ledger must open it before a
// keystore is written for them (the same words restore a lost keystore.bin).
TEST(CliWallet, TheRestoreReRunThatTheWarningAdvisesWorks) {
  TempDir tmp;
  const fs::path data_dir = tmp / "data";
  write_file(tmp / "quorvane.toml",
             "network = \"regtest\"\ndata_dir = '" + data_dir.string() + "'\n");
  const std::vector<std::string> restore = {"init", "--restore", "--passphrase-stdin",
                                            "--accept-phase0"};
  const std::string zero = words_zero();

  const CliResult first = run_cli(restore, "pw\n" + zero + "\n", tmp.path());
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("         indices — re-run with --rescan <floor> (any generous "
                           "over-estimate\n"),
            std::string::npos)
      << first.err;

  // The advised step, from where the user stands: the same command with --rescan.
  std::vector<std::string> rerun = restore;
  rerun.insert(rerun.end(), {"--rescan", "50"});
  const CliResult raised = run_cli(rerun, "pw\n" + zero + "\n", tmp.path());
  ASSERT_EQ(raised.status, 0) << raised.err;
  EXPECT_NE(raised.err.find("[quorvane] keystore.bin in " + data_dir.string() +
                            " already holds the seed of these words — using it\n"
                            "[quorvane] wallet already initialized\n"
                            "[quorvane] key-index floor raised to 50 — issuance resumes past "
                            "every index this wallet ever used\n"),
            std::string::npos)
      << raised.err;
  const CliResult address = run_cli({"address", "--passphrase-stdin"}, "pw\n", tmp.path());
  ASSERT_EQ(address.status, 0) << address.err;
  EXPECT_TRUE(address.out.starts_with("deposit address (key index 50): ")) << address.out;

  // Other words: refused, nothing changes.
  const auto before = files_in(data_dir);
  const std::string keystore = read_file(data_dir / "keystore.bin");
  const CliResult other = run_cli(rerun, "pw\n" + kWordsSeven + "\n", tmp.path());
  EXPECT_EQ(other.status, 2);
  EXPECT_TRUE(other.err.ends_with(error_text(
      "validation failed: keystore already exists — refusing to overwrite (the keystore.bin in " +
      data_dir.string() +
      " holds another seed than these words; restore them into a fresh data dir)")))
      << other.err;
  EXPECT_EQ(files_in(data_dir), before);
  EXPECT_EQ(read_file(data_dir / "keystore.bin"), keystore);

  // keystore.bin lost beside the ledger: other words do not open the ledger and are refused
  // before a keystore is written; the wallet's own words bring it back.
  fs::remove(data_dir / "keystore.bin");
  const CliResult foreign = run_cli(restore, "pw\n" + kWordsSeven + "\n", tmp.path());
  EXPECT_EQ(foreign.status, 2);
  EXPECT_TRUE(foreign.err.ends_with(error_text(
      "validation failed: keystore restore: these words do not open the wallet data "
      "in " +
      data_dir.string() + " (its ledger.bin is sealed under another seed) — nothing was written")))
      << foreign.err;
  EXPECT_FALSE(fs::exists(data_dir / "keystore.bin"));
  fs::remove(data_dir / ".ledger.lock");  // as a bundle restores it: no lock files
  const auto lockless = files_in(data_dir);
  const CliResult again = run_cli(restore, "pw\n" + kWordsSeven + "\n", tmp.path());
  EXPECT_EQ(again.status, 2);
  EXPECT_EQ(files_in(data_dir), lockless);
  const CliResult back = run_cli(restore, "pw\n" + zero + "\n", tmp.path());
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_NE(back.err.find("[quorvane] keystore restored from mnemonic\n"), std::string::npos);
  EXPECT_NE(back.err.find("[quorvane] wallet already initialized\n"), std::string::npos);
  EXPECT_EQ(read_file(data_dir / "keystore.bin").size(), 131u);
}

// Every file of a data directory as (name, contents), dot files included.
std::vector<std::pair<std::string, std::string>> contents_of(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> all;
  for (const auto& name : files_in(dir)) all.emplace_back(name, read_file(dir / name));
  return all;
}

// `init --restore` into a data directory that holds wallet files but no ledger.bin: the lock
// files that `rm <data dir>/*` leaves, or swap records alone. Whatever the words (another
// wallet's first, then the right ones), the refusal comes before anything is written and tells
// the user what to do from there; the lock files removed as it says, the right words restore.
TEST(CliWallet, ARestoreBesideLeftoverFilesWritesNothingAndSaysWhatToDo) {
  TempDir tmp;
  const fs::path data_dir = tmp / "data";
  write_file(tmp / "quorvane.toml",
             "network = \"regtest\"\ndata_dir = '" + data_dir.string() + "'\n");
  const std::vector<std::string> restore = {"init", "--restore", "--passphrase-stdin",
                                            "--accept-phase0"};
  const std::string zero = words_zero();
  const CliResult made = run_cli(restore, "pw\n" + zero + "\n", tmp.path());
  ASSERT_EQ(made.status, 0) << made.err;
  // What `rm data/*` leaves: the shell's * does not match the lock files' leading dot.
  for (const auto& name : files_in(data_dir))
    if (!name.starts_with(".")) fs::remove(data_dir / name);
  const auto locks = files_in(data_dir);
  ASSERT_FALSE(locks.empty());
  std::string lock_list;
  for (const auto& name : locks) lock_list += (lock_list.empty() ? "" : ", ") + name;

  const fs::path records_dir = tmp / "records";
  fs::create_directories(records_dir);
  write_file(records_dir / (std::string(64, 'a') + ".swap"), "sealed record");
  write_file(tmp / "records.toml",
             "network = \"regtest\"\ndata_dir = '" + records_dir.string() + "'\n");

  struct Case {
    std::string name;
    std::vector<std::string> config;
    fs::path dir;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"lock files only",
       {},
       data_dir,
       "keystore restore: " + data_dir.string() + " holds only lock files (" + lock_list +
           "), what deleting its files leaves — nothing was written; remove them, or set "
           "data_dir to a fresh directory, and run `init --restore` again"},
      {"swap records only",
       {"--config", "records.toml"},
       records_dir,
       "keystore restore: " + records_dir.string() +
           " holds swap records but no ledger.bin — nothing was written; set data_dir to a "
           "fresh directory and restore there: a backup with `quorvane-cli restore --from "
           "<bundle>`, or these words with `init --restore` (this directory stays as it is)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = contents_of(c.dir);
    for (const std::string& words : {kWordsSeven, zero}) {
      std::vector<std::string> args = restore;
      args.insert(args.end(), c.config.begin(), c.config.end());
      const CliResult r = run_cli(args, "pw\n" + words + "\n", tmp.path());
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_TRUE(r.err.ends_with(error_text("validation failed: " + c.refusal))) << r.err;
      EXPECT_EQ(r.err.find("::"), std::string::npos) << r.err;
      EXPECT_EQ(contents_of(c.dir), before);
    }
  }

  // The advice followed: the right words restore the wallet.
  for (const auto& name : locks) fs::remove(data_dir / name);
  const CliResult back = run_cli(restore, "pw\n" + zero + "\n", tmp.path());
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_TRUE(fs::exists(data_dir / "ledger.bin"));
}

}  // namespace
}  // namespace quorvane::cli_wallet_test
