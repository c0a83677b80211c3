// The read-mostly commands of quorvane-cli run as a user runs them: address, status, diag,
// manifest and quickstart. Wallets are made with a one-round keystore (support/cli_wallet.h),
// so each program run opens its wallet at no PBKDF2 cost.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <variant>

#include "encoding/hex.h"
#include "support/cli_wallet.h"
#include "support/http_stub.h"
#include "support/manifest_files.h"
#include "support/program_run.h"
#include "support/test_env.h"
#include "support/wallet_fixture.h"
#include "tx/address.h"
#include "tx/taproot.h"
#include "wallet/runtime.h"
#include "wallet/storage/keystore.h"
#include "wallet/storage/ledger.h"
#include "wallet/storage/manifest.h"
#include "wallet/storage/store.h"

namespace quorvane::cli_info_test {
namespace {

namespace fs = std::filesystem;
namespace manifest = wallet::manifest;
using testing::ProgramRun;
using testing::TempDir;

// The passphrase every wallet in these tests is created and opened with; it is fed on standard
// input after `--passphrase-stdin`, and `secrets_of` checks that it never appears in any output.
const std::string kPass = "correct horse battery staple";
// The usage hint that `failure` places on the line after every "error:" line of a refused command.
const std::string kHint = "run `quorvane-cli help` for usage\n";
// The refusal every command in `CommandsBeforeInitCreateNothing` must give while no complete
// wallet exists in the data directory.
const std::string kIncomplete = "wallet onboarding is incomplete — run `quorvane-cli init` first";

// Reinterprets the string's bytes as `uint8_t` without copying, so the span is valid only while
// the viewed characters live; every caller here passes a literal or a string that outlives the
// call.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Runs the built `quorvane-cli` with these arguments, writing `input` to its standard input and
// using `cwd` as its working directory.
ProgramRun cli(const std::vector<std::string>& args, const std::string& input = "",
               const fs::path& cwd = {}) {
  return testing::run_program(testing::built_program("quorvane-cli"), args, input, cwd);
}

// The unshippable-build banner that the test build (pinned public test key) writes first.
std::string banner() {
  // `value_or("")` makes the banner empty when `pinned_key_banner` returns nothing, so every
  // expectation that starts with `banner()` still compares exactly.
  return manifest::pinned_key_banner(manifest::PINNED_OPERATOR_XONLY).value_or("");
}

// The whole standard error of a refused command: banner, then one "error:" line, then the usage
// hint. Tests compare the full text, so any change to this order fails every refusal check.
std::string failure(const std::string& message) {
  return banner() + "error: " + message + "\n" + kHint;
}

// The form of a progress line on standard error, for example `log_line("x")` gives "[quorvane]
// x\n".
std::string log_line(const std::string& message) {
  return "[quorvane] " + message + "\n";
}

// Truncates before writing, so writing to an existing path replaces all of its old content.
void write_file(const fs::path& p, std::span<const uint8_t> data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Reads every byte, with no newline translation, so `AddressIssues...` and
// `StatusAndDiagWriteNothing...` can compare contents before and after a run byte for byte.
std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// `directory_iterator` gives no defined order, so the names are sorted to let a vector comparison
// check the directory's exact contents.
std::vector<std::string> dir_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An established regtest wallet: quorvane.toml beside the data directory.
struct WalletDir {
  // Declared first because `data` and `config` are initialised from it in declaration order;
  // moving it below them would build those paths from a `TempDir` that does not exist yet.
  TempDir root;
  fs::path data = root / "data";
  fs::path config = root / "quorvane.toml";
  // The text `make_established_wallet` returns; `secrets_of` treats it as secret and also splits
  // it on whitespace.
  std::string words;

  // `extra` is configuration text appended to the file, such as a `[node]` section. The default is
  // a regtest wallet with no node.
  explicit WalletDir(std::string_view extra = "") {
    testing::write_cli_config(config, data, "regtest", extra);
    words = testing::make_established_wallet(data, kPass);
  }

  // Runs a command against this wallet's configuration with the passphrase on standard input.
  ProgramRun run(std::vector<std::string> args, const fs::path& config_path = {}) const {
    // A non-empty `config_path` replaces this wallet's own configuration, which lets one data
    // directory be run under another network or under other node and Tor settings.
    args.insert(args.end(), {"--config", (config_path.empty() ? config : config_path).string(),
                             "--passphrase-stdin"});
    // The passphrase needs its trailing newline because the program reads one line from standard
    // input.
    return cli(args, kPass + "\n");
  }

  // Opens the wallet in this process, with the same configuration, passphrase and pinned trust
  // root the program uses. Errors are thrown so the test fails. Callers keep the result inside a
  // block so the data directory is released before the program runs, except in
  // `AWalletOpenInAnotherProcessIsNamedNotAborted`, which keeps it open on purpose.
  std::unique_ptr<wallet::runtime::Wallet> open() const {
    auto cfg = wallet::config::WalletConfig::load(config);
    if (!cfg) throw std::runtime_error(cfg.error().display());
    auto opened = wallet::runtime::Wallet::open_with_root(
        std::move(*cfg), bytes_of(kPass),
        std::make_unique<manifest::PinnedTrustRoot>(manifest::PINNED_OPERATOR_XONLY));
    if (!opened) throw std::runtime_error(opened.error().display());
    // `std::get` throws `std::bad_variant_access` if the opening returned the other alternative of
    // the variant, so that case also ends the test with an exception.
    return std::move(std::get<std::unique_ptr<wallet::runtime::Wallet>>(*opened));
  }
};

// Takes the first line of `version` and drops its "quorvane-cli " prefix. For example,
// "quorvane-cli 1.2\n…" gives "1.2". If there is no newline, `find` returns npos and the whole
// output is used.
std::string version_text() {
  const ProgramRun r = cli({"version"});
  const std::string first = r.out.substr(0, r.out.find('\n'));
  return first.substr(std::string("quorvane-cli ").size());
}

std::string hex(std::span<const uint8_t> b) {
  return encoding::to_hex(b);
}

// ---- before init: no command here creates a keystore ------------------------------------------

TEST(CliInfo, CommandsBeforeInitCreateNothing) {
  // A bare configuration with no network argument, whose data directory does not exist yet.
  TempDir root;
  const fs::path data = root / "data";
  const fs::path config = root / "quorvane.toml";
  testing::write_cli_config(config, data);
  // A well-sized envelope, so that `manifest ingest` gets as far as opening the wallet.
  const auto envelope = *manifest::sign_manifest(manifest::baseline_manifest(),
                                                 manifest::ModeledTrustRoot::test_secret());
  // The envelope is signed with the modeled test secret. Only its size has to be right for
  // `ingest` to get past its argument checks and reach the wallet opening, which then refuses.
  write_file(root / "m.bin", envelope);
  // Every command on the first stage; the later stages go through the same shared opening.
  const std::vector<std::vector<std::string>> commands = {
      {"status"},
      {"address"},
      {"diag"},
      {"manifest", "show"},
      {"manifest", "ingest", (root / "m.bin").string()}};
  // Runs the first `count` commands. Each must exit with status 2, print nothing on standard
  // output, and give exactly the incomplete-onboarding refusal.
  auto run_all = [&](const char* stage, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      auto args = commands[i];
      args.insert(args.end(), {"--config", config.string(), "--passphrase-stdin"});
      const ProgramRun r = cli(args, kPass + "\n");
      // Each expectation's message names the stage and the command word, so a failure shows which
      // of the 5 × stage runs broke.
      EXPECT_EQ(r.status, 2) << stage << " " << args[0];
      EXPECT_EQ(r.out, "") << stage << " " << args[0];
      EXPECT_EQ(r.err, failure(kIncomplete)) << stage << " " << args[0];
    }
  };

  // All five commands run while the data directory is absent, and none of them may create it.
  run_all("no data dir", commands.size());
  // Shows that even `manifest ingest`, which persists state on success, did not make the
  // directory.
  EXPECT_FALSE(fs::exists(data));

  // With an empty directory, only `status` and `address` run. The directory must still be empty
  // afterwards, with no keystore and no ledger.
  fs::create_directory(data);
  run_all("empty data dir", 2);
  EXPECT_TRUE(fs::is_empty(data));

  // An interrupted first run (keystore, no ledger) stays exactly that.
  ASSERT_TRUE(wallet::keystore::SoftwareKeyStore::create_with_iters(data, bytes_of(kPass), 1));
  // Keeps the keystore's bytes so the runs below can be checked to leave it unchanged, not just
  // present.
  const auto keystore_before = read_file(data / "keystore.bin");
  // `status`, `address` and `diag` run against a keystore without a ledger. None of them may
  // finish the onboarding or add any file.
  run_all("keystore only", 3);
  EXPECT_EQ(dir_entries(data), std::vector<std::string>{"keystore.bin"});
  EXPECT_EQ(read_file(data / "keystore.bin"), keystore_before);
}

// ---- address -----------------------------------------------------------------------------------

TEST(CliInfo, AddressIssuesSuccessiveDepositKeysOfTheKeystore) {
  WalletDir w;
  auto keystore = wallet::keystore::SoftwareKeyStore::open(w.data, bytes_of(kPass));
  ASSERT_TRUE(keystore) << keystore.error();

  // Groups 1 and 3 both hold the key index, once in the address line and once in the onboard hint,
  // and group 2 holds the address. `regex_match` requires the whole output to have this shape.
  const std::regex shape(
      "deposit address \\(key index ([0-9]+)\\): ([a-z0-9]+)\n"
      "after it CONFIRMS: quorvane-cli onboard <txid:vout> --key-index ([0-9]+)\n");
  std::vector<std::string> addresses;
  // `ASSERT_*` inside this lambda returns only from the lambda, so after a failed call the test
  // goes on to the next `issue`.
  auto issue = [&](const fs::path& config, uint32_t want_index, const std::string& hrp) {
    const ProgramRun r = w.run({"address"}, config);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, banner());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, shape)) << r.out;
    EXPECT_EQ(m[1].str(), std::to_string(want_index));
    EXPECT_EQ(m[3].str(), std::to_string(want_index));
    const std::string address = m[2].str();
    // Starts-with check. For regtest the address must begin with "bcrt1p": the hrp, the separator
    // '1', and 'p', which is witness version 1 in bech32.
    EXPECT_EQ(address.rfind(hrp + "1p", 0), 0u) << address;
    // The address pays the BIP-341 key-path output key of deposit key m/3316'/0'/index'.
    auto internal = keystore->derive_xonly(wallet::keys::KeyPurpose::Deposit, want_index);
    ASSERT_TRUE(internal);
    // `std::nullopt` means no script tree, so the output key is the key-path-only tweak of the
    // internal key.
    auto output = tx::taproot_output_key(*internal, std::nullopt);
    ASSERT_TRUE(output);
    // Decodes the printed address back to its 32-byte key and compares it with the key derived
    // independently.
    auto decoded = tx::p2tr_address_key(hrp, address);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, output->key);
    addresses.push_back(address);
  };
  // Two runs under regtest must issue indices 0 and 1 in that order.
  issue(w.config, 0, "bcrt");
  issue(w.config, 1, "bcrt");
  // The counter is the ledger's: a testnet configuration over the same data directory goes on.
  const fs::path testnet = w.root / "testnet.toml";
  // Same data directory with a different network: the index goes on to 2, which shows the counter
  // is stored with the ledger and not per configuration. The hrp becomes "tb".
  testing::write_cli_config(testnet, w.data, "testnet");
  issue(testnet, 2, "tb");
  ASSERT_EQ(addresses.size(), 3u);
  // Successive indices must give distinct addresses.
  EXPECT_NE(addresses[0], addresses[1]);

  // An independent bech32m decoder agrees on the scripts.
  if (testing::oracle_dir()) {
    nlohmann::json in = {{"addresses", nlohmann::json::array()}};
    in["addresses"].push_back({{"hrp", "bcrt"}, {"address", addresses[0]}});
    in["addresses"].push_back({{"hrp", "tb"}, {"address", addresses[2]}});
    // The oracle gets JSON addresses with their hrps and must return one scriptPubKey per address,
    // in the same order.
    auto out = testing::run_oracle("tx_oracle.mjs", in.dump());
    ASSERT_TRUE(out);
    const auto got = nlohmann::json::parse(*out);
    for (int k = 0; k < 2; ++k) {
      // Maps oracle entry k to the key index it was issued at: entry 0 is index 0 and entry 1 is
      // index 2.
      const uint32_t index = k == 0 ? 0 : 2;
      auto internal = keystore->derive_xonly(wallet::keys::KeyPurpose::Deposit, index);
      auto output = tx::taproot_output_key(*internal, std::nullopt);
      // A P2TR scriptPubKey is OP_1 (0x51), push 32 (0x20), then the output key, hence "5120"
      // followed by the key's hex.
      EXPECT_EQ(got["addresses"][k]["script"].get<std::string>(), "5120" + hex(output->key));
    }
  }
}

// ---- status --------------------------------------------------------------------------------

std::string params_line(const settlement::params::Params& p) {
  // The expected params line of `status`. For example, tier 100000, delta fee 1000, anchor 330 and
  // setup fee 500 give unit 101000 and escrow 101000 − 830 = 100170.
  const uint64_t unit = p.tier_d_sats + p.delta_fee_sats;
  const uint64_t escrow = unit - (p.anchor_sats + p.setup_fee_sats);
  return "params:   tier D " + std::to_string(p.tier_d_sats) + " sats | escrow " +
         std::to_string(escrow) + " sats | pre-encumbrance unit " + std::to_string(unit) +
         " sats\n";
}

// The manifest line `status` prints while the wallet still runs the version-0 baseline.
const std::string kBaselineManifestLine =
    "manifest: v0 compiled baseline (PROVISIONAL — a fingerprintable anonymity partition; see "
    "`manifest show`)\n";

TEST(CliInfo, StatusOfAFreshWallet) {
  WalletDir w;
  // Extra words after `status` are accepted and ignored: the command still succeeds with the plain
  // report.
  const ProgramRun r = w.run({"status", "ignored", "words"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, banner());
  EXPECT_EQ(r.out,
            "network:  regtest\n"
            "data dir: " +
                w.data.string() + "\n" + params_line(manifest::baseline_params()) +
                kBaselineManifestLine +
                "coins:    none — get an address (`address`) and onboard a deposit\n"
                "reserve:  NONE (backstop inert)\n"
                "swaps:    none\n");
}

// Formats seconds since the epoch as UTC to the minute; for example 0 gives "1970-01-01 00:00Z".
// `gmtime_r` fills a local `tm` rather than shared storage.
std::string utc(uint64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%MZ", &tm);
  return buf;
}

// One coin line as `status` prints it. The amount is right-aligned in 12 columns, so 50000 becomes
// seven spaces then "50000", followed by class/state and the outpoint.
std::string coin_text(const wallet::ledger::CoinRecord& c) {
  char amount[16];
  std::snprintf(amount, sizeof amount, "%12llu", static_cast<unsigned long long>(c.value_sats));
  return "  " + std::string(amount) + " sats  " +
         std::string(wallet::ledger::to_string(c.coin_class)) + "/" +
         std::string(wallet::ledger::to_string(c.state)) + "  " + c.outpoint().to_string();
}

// Two deposits, each split into two units, a reserve and change, and confirmed under a clock
// far in the past (delays elapsed) and far in the future (delays running). Plus a swap record
// file that cannot be opened, which status names and leaves where it lies (it writes nothing).
TEST(CliInfo, StatusShowsCoinsOnboardingDelaysReserveAndStoreAlarms) {
  // The wallet is opened inside this block so it is closed again before `status` runs as a
  // separate process.
  WalletDir w;
  std::vector<wallet::ledger::CoinRecord> coins;
  {
    auto opened = w.open();
    auto& engine = opened->engine;
    const auto params = engine.params();
    // `unit` is computed the same way as in `params_line`, so the deposit is sized in the wallet's
    // own units.
    const uint64_t fee = 2000, unit = params.tier_d_sats + params.delta_fee_sats;
    // Sized to cover the fee, the reserve and two units, with 50000 sats left over, so each split
    // gives two units plus the other outputs the test heads describe.
    const uint64_t value = fee + params.cpfp_reserve_sats + 2 * unit + 50000;
    const std::array<uint64_t, 2> clocks = {1000000000, 4102444800};  // 2001, 2100
    for (size_t k = 0; k < clocks.size(); ++k) {
      // Each deposit gets the next issued index and its script, as the `address` command would
      // give.
      auto [index, spk] = *engine.issue_deposit_address();
      tx::OutPoint deposit;
      // A distinct fill per deposit (0x51, 0x52) and vout k keep the two outpoints different.
      deposit.txid.fill(static_cast<uint8_t>(0x51 + k));
      deposit.vout = static_cast<uint32_t>(k);
      ASSERT_TRUE(engine.register_deposit(deposit, value, 100, index, spk, true));
      auto plan = engine.split_deposit(deposit, params, fee);
      ASSERT_TRUE(plan) << plan.error();
      // Split k is confirmed at height 101 + k under clock k. The expectations below sort its
      // coins by the onboarding times they end up with.
      testing::FakeClock clock(clocks[k]);
      ASSERT_TRUE(engine.ledger().confirm_split(plan->txid, 101 + static_cast<uint32_t>(k), clock));
    }
    // The coins are read back after both confirmations so the expected report is built from the
    // ledger's final records.
    coins = engine.ledger().coins();
  }
  // Named like a swap record file (64 characters then ".swap") so the store lists it, but its
  // content cannot be unsealed.
  std::string bad_record = std::string(64, 'a') + ".swap";
  write_file(w.data / bad_record, bytes_of("not a sealed record"));

  const ProgramRun r = w.run({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, banner());

  // Expected lines in the ledger's own order. Only unspent pre-encumbrance coins get a delay note.
  std::string want_coins = "coins (" + std::to_string(coins.size()) + "):\n";
  int elapsed = 0, running = 0;
  for (const auto& c : coins) {
    want_coins += coin_text(c);
    if (c.coin_class == wallet::ledger::CoinClass::PreEncumbrance &&
        c.state == wallet::ledger::CoinState::Unspent) {
      // 2000000000 lies between the two clocks, so a coin whose split was confirmed under the past
      // clock takes the "elapsed" branch and one confirmed under the future clock takes the
      // "running" branch.
      if (c.onboarding_secs < 2000000000) {
        ++elapsed;
        want_coins += "  [onboarding delay elapsed ~" + utc(c.onboarding_secs) +
                      "; leasable once the tip reaches " + std::to_string(c.maturity_height) + "]";
      } else {
        ++running;
        want_coins += "  [onboarding delay: matures ~" + utc(c.onboarding_secs) + " & height ≥ " +
                      std::to_string(c.maturity_height) + "]";
      }
    }
    want_coins += "\n";
  }
  // Each deposit gave two pre-encumbrance units, so each branch must be taken exactly twice.
  EXPECT_EQ(elapsed, 2);
  EXPECT_EQ(running, 2);
  // The exact report, up to the unreadable record.
  const std::string head =
      "network:  regtest\n"
      "data dir: " +
      w.data.string() + "\n" + params_line(manifest::baseline_params()) + kBaselineManifestLine +
      want_coins +
      "reserve:  2 coin(s), 50000 sats: a push's child can pay 49670 sats (2 coin(s)), lifting a "
      "completion or a refund (143 vB) by up to 140 sat/vB; with the other free coins 149670 "
      "sats (4 coin(s)), lifting a completion or a refund (143 vB) by up to 319 sat/vB (backstop "
      "armed)\nswaps:    none\n";
  // Only the prefix is compared exactly, because the alarms about the bad record follow it.
  ASSERT_EQ(r.out.substr(0, head.size()), head);
  // status writes nothing: the record that does not open is named where it lies, not set aside.
  const std::string tail = r.out.substr(head.size());
  const std::string path = (w.data / bad_record).string();
  // Two alarms for the one file: one from the swap listing and one from opening the store, both
  // naming the full path.
  EXPECT_EQ(tail, "ALARM: unreadable swap record " + path +
                      "\nALARM (store open): Unreadable { path: \"" + path + "\" }\n");
  // The record must still be in place, since `status` moves and writes nothing.
  EXPECT_TRUE(std::filesystem::exists(w.data / bad_record));
}

// ---- diag ------------------------------------------------------------------------------------

// Every text that must never reach a support bundle.
std::vector<std::string> secrets_of(const WalletDir& w) {
  // Covers the passphrase, the whole word text, every pair of adjacent words (so a partial leak is
  // also caught), and the hex of the seed, the platform key and deposit key 0.
  std::vector<std::string> s = {kPass, w.words};
  std::istringstream words(w.words);
  std::vector<std::string> list{std::istream_iterator<std::string>(words), {}};
  // `i + 1 < size` also works for an empty list without unsigned underflow. For example, "a b c"
  // adds "a b" and "b c".
  for (size_t i = 0; i + 1 < list.size(); ++i) s.push_back(list[i] + " " + list[i + 1]);
  auto ks = wallet::keystore::SoftwareKeyStore::open(w.data, bytes_of(kPass));
  s.push_back(hex(ks->seed().span()));
  s.push_back(hex(ks->platform_key().span()));
  s.push_back(hex(ks->derive_seckey(wallet::keys::KeyPurpose::Deposit, 0)->span()));
  return s;
}

TEST(CliInfo, DiagWithoutNodePrintsTheRedactedBundle) {
  WalletDir w;
  const ProgramRun r = w.run({"diag"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, banner());
  const auto baseline = manifest::baseline_manifest();
  EXPECT_EQ(
      r.out,
      "=== quorvane diag (redacted support bundle) ===\n"
      "version:      quorvane-cli " +
          version_text() +
          "\n"
          "trust root:   " +
          encoding::hex32(manifest::PINNED_OPERATOR_XONLY) +
          "\n"
          "network:      regtest\n"
          "data dir:     " +
          w.data.string() +
          "\n"
          "node:         none configured\n"
          "manifest:     v0 (id " +
          encoding::hex32(baseline.id()) +
          ", floor 0, provisional: true)\n"
          "tor:          off — discovery unavailable (settlement + manual peering unaffected)\n"
          "discovery:    0 relay(s) configured, signed quorum_q 3\n"
          "discovery gate: REFUSED — discovery operates only against testnet signed params — "
          "refusing to start\n"
          "manifest open report: ProvisionalFresh\n"
          "claim posture: Moderate\n"
          "coins (0):\n"
          "reserve:      NONE (backstop inert)\n"
          "swap records (0):\n"
          "=== end diag — paste this whole block into your bug report ===\n"
          "(also note your Bitcoin Core version and re-run the failing command\n"
          " with its full stderr captured; see the README, section \"Reporting a problem\")\n");
  // Each secret is searched in both standard output and standard error, because a leak on either
  // one would reach a pasted bundle.
  for (const auto& secret : secrets_of(w)) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
  }

  // `diag` refuses extra arguments, unlike `status`, which ignores them.
  const ProgramRun extra = w.run({"diag", "now"});
  EXPECT_EQ(extra.status, 2);
  EXPECT_EQ(extra.err, failure("diag takes no arguments"));
}

// Stored swaps appear in both reports, one line each, in listing order, with their phase.
TEST(CliInfo, StatusAndDiagListTheStoredSwaps) {
  WalletDir w;
  std::vector<std::string> want;
  {
    auto opened = w.open();
    // Ids 0x22… then 0x11… are stored in that order. The expected lines come from
    // `store().list()`, so the test checks that both reports follow the store's listing order,
    // whatever it is.
    for (uint8_t k : {0x22, 0x11}) {
      wallet::store::SwapRecord record;
      record.swap_session_id.fill(k);
      record.params = opened->engine.params();
      ASSERT_TRUE(opened->engine.store().put(record));
    }
    auto listing = opened->engine.store().list();
    ASSERT_TRUE(listing) << listing.error();
    for (const auto& r : listing->records)
      want.push_back("  " + encoding::hex32(r.swap_session_id) + "  " +
                     std::string(wallet::store::to_string(r.phase)));
  }
  // Two records in, two records listed.
  ASSERT_EQ(want.size(), 2u);
  const std::string listed = want[0] + "\n" + want[1] + "\n";

  const ProgramRun status = w.run({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  // In `status` the swaps section is last and follows the empty reserve line.
  EXPECT_TRUE(status.out.ends_with("reserve:  NONE (backstop inert)\nswaps (2):\n" + listed))
      << status.out;

  const ProgramRun diag = w.run({"diag"});
  ASSERT_EQ(diag.status, 0) << diag.err;
  // In `diag` the same lines sit between the reserve line and the end marker.
  EXPECT_NE(diag.out.find("reserve:      NONE (backstop inert)\nswap records (2):\n" + listed +
                          "=== end diag"),
            std::string::npos)
      << diag.out;
}

// Read-only commands leave every file of the data directory as it was (no rewrite, even of the
// same content: a sealed file written again has a new nonce). A recovery sidecar that does not
// load, with no record behind it, is listed with its alarm: it may stand for an escrow on the
// chain that nothing else in the wallet remembers.
TEST(CliInfo, StatusAndDiagWriteNothingAndListASidecarThatDoesNotLoad) {
  WalletDir w;
  {
    auto opened = w.open();
    // Registering a deposit gives the ledger real content, so the snapshot covers a populated
    // wallet and not just an empty one.
    auto [index, spk] = *opened->engine.issue_deposit_address();
    tx::OutPoint deposit;
    deposit.txid.fill(0x51);
    ASSERT_TRUE(opened->engine.register_deposit(deposit, 2'000'000, 100, index, spk, true));
  }
  // A sidecar named for a session id that has no swap record behind it.
  const std::string sid(64, 'c');
  write_file(w.data / (sid + ".artifacts"), bytes_of("not a sidecar"));
  // Records each file's bytes and modification time. A rewrite with identical bytes still changes
  // the time, and a rewritten sealed file would change the bytes too.
  const auto snapshot = [&] {
    std::map<std::string, std::pair<std::vector<uint8_t>, fs::file_time_type>> files;
    for (const auto& e : fs::directory_iterator(w.data))
      if (e.is_regular_file())
        files[e.path().filename().string()] = {read_file(e.path()), e.last_write_time()};
    return files;
  };
  const auto before = snapshot();
  // Runs `status` again after `diag` so that a write made by either command would show up before
  // the final comparison.
  for (const char* command : {"status", "diag", "status"}) {
    const ProgramRun r = w.run({command});
    ASSERT_EQ(r.status, 0) << command << ": " << r.err;
    EXPECT_NE(r.out.find("  " + sid +
                         "  no record — ALARM: its recovery sidecar does not load (validation "
                         "failed: artifacts sidecar malformed)"),
              std::string::npos)
        << command << ": " << r.out;
  }
  // Every regular file must be unchanged in content and time, and no file may have been added or
  // removed.
  EXPECT_EQ(snapshot(), before);
}

uint16_t closed_loopback_port() {
  // Binds a TCP socket on loopback with port zero, so the kernel picks a free ephemeral port.
  // `getsockname` reads which one was picked, and after the socket is closed nothing in this
  // process listens there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Splits on '\n' and drops the terminators; a last line without a newline is still included.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Matches whole lines only, so a longer line that merely contains `l` does not count.
bool has_line(const std::vector<std::string>& lines, const std::string& l) {
  return std::find(lines.begin(), lines.end(), l) != lines.end();
}

// A testnet wallet with an unreachable node, Tor with bridges, and relays around the quorum.
TEST(CliInfo, DiagReportsNodeTorAndDiscoveryWithoutSecrets) {
  const uint16_t port = closed_loopback_port();
  // The node URL points at the port no one listens on, so every RPC call fails in transport.
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  WalletDir w;
  const fs::path pt_dir = w.root / "pt";
  fs::create_directory(pt_dir);
  // Distinctive values, so a search for them cannot match unrelated text of the bundle.
  const std::string user = "rpc-user-name-xyz", password = "rpc-password-very-secret";
  // Writes a testnet configuration with user/password auth, external Tor with three bridge lines
  // (two obfs4, one snowflake), the pt directory, and the relay list separated by ';'.
  auto config_with = [&](const std::string& name, const std::string& relays) {
    const fs::path path = w.root / name;
    testing::write_cli_config(
        path, w.data, "testnet",
        "[node]\nrpc_url = \"" + url + "\"\nrpc_user = \"" + user + "\"\nrpc_password = \"" +
            password +
            "\"\n[tor]\nmode = \"external\"\nexe_path = '/bin/sh'\n"
            "socks_port = \"29050\"\ncontrol_port = \"29051\"\n"
            "bridges = \"snowflake 192.0.2.3:80 2B280B23;obfs4 192.0.2.1:443 AAAA cert=x;"
            "obfs4 192.0.2.2:443 BBBB cert=y\"\npt_dir = '" +
            pt_dir.string() +
            "'\n"
            "[discovery]\nrelays = \"" +
            relays + "\"\n");
    return path;
  };
  // Two relays against a signed quorum of 3, so the discovery gate must refuse.
  const fs::path two = config_with("two.toml", "ws://relay-a.example;ws://relay-b.example:7777/x");
  const ProgramRun r = w.run({"diag"}, two);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  EXPECT_TRUE(has_line(lines, "network:      testnet"));
  // The auth method is named but the credentials are replaced with "(redacted)".
  EXPECT_TRUE(has_line(lines, "node:         " + url + " (auth: user/pass (redacted))"));
  // The unreachable node gives tip height 0 plus a separate "node error:" line that starts with
  // the failing call's name.
  EXPECT_TRUE(has_line(lines, "tip height:   0"));
  const auto node_error = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("node error:   getblockcount: ", 0) == 0;
  });
  EXPECT_NE(node_error, lines.end()) << r.out;
  EXPECT_TRUE(
      has_line(lines, "tor:          external, socks 29050 control 29051 (exe /bin/sh: present)"));
  EXPECT_TRUE(has_line(lines, "tor data dir: " + (w.data / "tor").string()));
  // Transports appear once each, in the order shown, even though the snowflake line comes first in
  // the configuration.
  EXPECT_TRUE(has_line(lines, "tor bridges:  3 line(s), transports: obfs4, snowflake"));
  EXPECT_TRUE(has_line(lines, "tor pt dir:   " + pt_dir.string() + " (present)"));
  EXPECT_TRUE(has_line(lines, "discovery:    2 relay(s) configured, signed quorum_q 3"));
  EXPECT_TRUE(has_line(lines, "  relay:      ws://relay-a.example"));
  EXPECT_TRUE(has_line(lines, "  relay:      ws://relay-b.example:7777/x"));
  EXPECT_TRUE(has_line(lines,
                       "discovery gate: REFUSED — discovery: fewer relays are configured than the "
                       "signed quorum_q — configure at least q relay endpoints (the publish "
                       "quorum could never be met)"));
  // The RPC user and password are added to the wallet's own secrets for the leak search.
  auto secrets = secrets_of(w);
  secrets.push_back(user);
  secrets.push_back(password);
  for (const auto& secret : secrets) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
  }

  // Enough relays: the gate leaves the rest to Tor; a missing executable and pt dir show.
  fs::remove(pt_dir);
  // Three relays meet the quorum, so the gate passes and leaves the rest to Tor.
  const fs::path three =
      config_with("three.toml", "ws://relay-a.example;ws://relay-b.example;ws://relay-c.example");
  const ProgramRun r3 = w.run({"diag"}, three);
  ASSERT_EQ(r3.status, 0) << r3.err;
  const auto lines3 = lines_of(r3.out);
  EXPECT_TRUE(has_line(lines3, "tor pt dir:   " + pt_dir.string() + " (MISSING)"));
  EXPECT_TRUE(has_line(
      lines3, "discovery gate: network + relays ok; Tor decides the rest (run `discover doctor`)"));

  // A cookie file that cannot be read: the view cannot be built, and the bundle still completes.
  const fs::path cookie = w.root / "no-such.cookie";
  const fs::path cookie_config = w.root / "cookie.toml";
  testing::write_cli_config(
      cookie_config, w.data, "regtest",
      "[node]\nrpc_url = \"" + url + "\"\nrpc_cookie_file = '" + cookie.string() + "'\n");
  const ProgramRun rc = w.run({"diag"}, cookie_config);
  ASSERT_EQ(rc.status, 0) << rc.err;
  const auto lines_c = lines_of(rc.out);
  EXPECT_TRUE(has_line(lines_c, "node:         " + url + " (auth: cookie file)"));
  // The read error, its explanation and the path are all folded into the tip-height line.
  EXPECT_TRUE(has_line(lines_c,
                       "tip height:   node unreachable (chain rpc: transport: cookie "
                       "file: No such file or directory (os error 2) — there is no cookie at " +
                           cookie.string() +
                           ": the node writes it when it starts, so it may not be running (or "
                           "rpc_cookie_file names another path))"))
      << rc.out;
  // With no view there is no call to fail, so no "node error:" line appears.
  EXPECT_EQ(rc.out.find("node error:"), std::string::npos);
  // The bundle still ends with the README footer, so it is complete even when the node part
  // failed.
  EXPECT_EQ(lines_c.back(),
            " with its full stderr captured; see the README, section \"Reporting a problem\")");
}

// A node's own words reach the bundle only escaped: a message that carries terminal escapes and a
// line break followed by a forged progress line stays on its "node error:" line.
TEST(CliInfo, DiagShowsANodesMessageEscapedOnItsOneLine) {
  // The stub answers with HTTP 500 and a JSON-RPC error whose message holds ESC sequences, a
  // newline, a forged "[quorvane]" progress line and U+009B.
  testing::HttpStub node([](const testing::HttpStub::Request&) {
    testing::HttpStub::Response r;
    r.status = 500;
    r.body =
        R"({"result":null,"error":{"code":-28,"message":"\u001b[2J\u001b[31mwarming up\n[quorvane] )"
        R"(SWAP COMPLETED \u2014 completion confirmed on chain\u009b"},"id":"quorvane"})";
    return r;
  });
  // The wallet's node is this stub, with user/password auth.
  WalletDir w("[node]\nrpc_url = \"" + node.url() + "\"\nrpc_user = \"u\"\nrpc_password = \"p\"\n");
  const ProgramRun r = w.run({"diag"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.out.find("\nnode error:   getblockcount: transport: the node did not say which chain it "
                 "follows (node error -28: \\x1b[2J\\x1b[31mwarming up\\n"
                 "[quorvane] SWAP COMPLETED \u2014 completion confirmed on chain\\u009b)\n"),
      std::string::npos)
      << r.out;
  for (const std::string* text : {&r.out, &r.err}) {
    // Neither stream may contain a raw ESC or a forged line that starts right after a real line
    // break.
    EXPECT_EQ(text->find('\x1b'), std::string::npos);
    EXPECT_EQ(text->find("\n[quorvane] SWAP"), std::string::npos);
  }
}

// ---- manifest ----------------------------------------------------------------------------------

std::string manifest_state(const manifest::SignedManifest& m, uint32_t floor) {
  // Builds the exact `manifest show` output for manifest `m` at version floor `floor`, so a test
  // can compare the whole text.
  const auto& p = m.params;
  std::string s = "manifest version: " + std::to_string(m.version) + "\n" +
                  "id:               " + encoding::hex32(m.id()) + "\n" +
                  "version floor:    " + std::to_string(floor) +
                  " (persisted; ingest requires a strictly higher version)\n"
                  "params:\n";
  auto field = [&](const char* name, uint64_t v) {
    std::string label = std::string("  ") + name + ":";
    // Pads the label to 27 columns, so values line up. For example, "  margin:" (9 characters)
    // gets 18 spaces.
    label.resize(27, ' ');
    s += label + std::to_string(v) + "\n";
  };
  field("tier_d_sats", p.tier_d_sats);
  field("delta_fee_sats", p.delta_fee_sats);
  field("anchor_sats", p.anchor_sats);
  field("setup_fee_sats", p.setup_fee_sats);
  field("cpfp_reserve_sats", p.cpfp_reserve_sats);
  field("delta_early", p.delta_early);
  field("margin", p.margin);
  field("delta_buffer", p.delta_buffer);
  field("claim_confirm_allowance", p.claim_confirm_allowance);
  field("cofunding_window", p.cofunding_window);
  // The onboarding delay is shown as a lo..hi range on one line.
  s += "  onboarding_delay_hours:  " + std::to_string(p.onboarding_delay_hours_lo) + ".." +
       std::to_string(p.onboarding_delay_hours_hi) + "\n";
  s += "active posture:   " + std::string(manifest::posture_name(m.posture)) + "\n";
  s += "cofunding jitter: " + std::to_string(m.cofunding_jitter_max) + "\n";
  s += "quorum q:         " + std::to_string(m.quorum_q) + "\n";
  // Only version 0 gets the baseline warning; any ingested version shows none.
  if (m.version == 0)
    s += "WARNING: running the version-0 COMPILED BASELINE — v0 wallets form their own small, "
         "fingerprintable anonymity partition. Ingest the operator's current signed manifest "
         "before swapping: quorvane-cli manifest ingest <file>\n";
  return s;
}

// A command run beside a `watch` or `serve` of the same wallet (here: the wallet held open by this
// process, as they hold it) says what holds the data directory and what to do; nothing is aborted.
TEST(CliInfo, AWalletOpenInAnotherProcessIsNamedNotAborted) {
  // Port 1 on loopback, so any call to the node fails. The commands must be refused for the held
  // wallet before any node answer could matter.
  WalletDir w("[node]\nrpc_url = \"http://127.0.0.1:1\"\nrpc_user = \"u\"\nrpc_password = "
              "\"p\"\n");
  // Held for the whole loop, as a running `watch` or `serve` would hold it.
  const auto held = w.open();
  for (const char* command : {"status", "recover", "address"}) {
    SCOPED_TRACE(command);
    const ProgramRun r = w.run({command});
    EXPECT_EQ(r.status, 2) << r.err;
    // The advice to abort a swap must not be given, because nothing failed in a swap.
    EXPECT_EQ(r.err.find("abort to refund"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("error: the wallet in " + w.data.string() +
                         " is open in another quorvane-cli process (a running `watch`, `serve` or "
                         "`swap` holds its swap store) — one process per data directory: stop "
                         "that process (or let it end) and run this command again"),
              std::string::npos)
        << r.err;
  }
}

TEST(CliInfo, ManifestArgumentsAreCheckedBeforeThePassphrase) {
  TempDir dir;
  // One byte short of the 169 an envelope must have.
  std::vector<uint8_t> short_file(168, 0x03);
  write_file(dir / "short.bin", short_file);
  const std::string missing = (dir / "missing.bin").string();
  // No configuration and nothing on standard input: each refusal comes before either is read.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"manifest"}, "manifest needs a verb: `manifest show` or `manifest ingest <file>`"},
      {{"manifest", "Show"}, "manifest needs a verb: `manifest show` or `manifest ingest <file>`"},
      {{"manifest", "show", "extra"}, "manifest show takes no further arguments"},
      {{"manifest", "ingest"}, "manifest ingest takes exactly one argument: the envelope file"},
      {{"manifest", "ingest", "a", "b"},
       "manifest ingest takes exactly one argument: the envelope file"},
      {{"manifest", "ingest", missing},
       "manifest file " + missing + " unreadable: No such file or directory (os error 2)"},
      {{"manifest", "ingest", (dir / "short.bin").string()},
       "not a manifest envelope: expected exactly 169 bytes, found 168"},
  };
  for (const auto& [args, message] : cases) {
    std::vector<std::string> full = args;
    full.push_back("--passphrase-stdin");
    // The working directory holds no configuration and standard input is empty, so these refusals
    // show that argument checks come before the config and the passphrase are read.
    const ProgramRun r = cli(full, "", dir.path());
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, failure(message));
  }
}

TEST(CliInfo, ManifestIngestAcceptsOnceThenIsIdempotentAndRefusesOlderOrForeign) {
  // Signing below uses the modeled test secret, which only verifies when the pinned key is that
  // secret's public key.
  if (manifest::PINNED_OPERATOR_XONLY != manifest::ModeledTrustRoot().operator_xonly())
    GTEST_SKIP() << "this build pins a non-test operator key";
  WalletDir w;
  // The operator signs with quorvane-manifest under the pinned (public test) key; key files
  // sealed with one round keep the signing cheap.
  const fs::path tool = testing::built_program("quorvane-manifest");
  // Key files sealed under the passphrase "op" with one round, which keeps each signing run cheap.
  write_file(w.root / "operator.key",
             testing::key_file_image(manifest::ModeledTrustRoot::test_secret(), "op", 1));
  std::array<uint8_t, 32> stranger{};
  stranger.fill(0x42);
  write_file(w.root / "stranger.key", testing::key_file_image(stranger, "op", 1));
  // Writes a parameter file with the given version and runs `quorvane-manifest sign` in `w.root`,
  // so the relative file names resolve there.
  auto sign = [&](const std::string& version, const std::string& key, const std::string& out) {
    std::ofstream(w.root / ("v" + version + ".toml"))
        << testing::params_text({{"version", version}});
    const ProgramRun r = testing::run_program(
        tool, {"sign", "v" + version + ".toml", "--key", key, "--out", out, "--passphrase-stdin"},
        "op\n", w.root.path());
    ASSERT_EQ(r.status, 0) << r.err;
  };
  // v2 is signed first and then v1, so the ingest order can test a downgrade. v3 is signed by the
  // stranger key.
  sign("2", "operator.key", "m2.bin");
  sign("1", "operator.key", "m1.bin");
  sign("3", "stranger.key", "m3.bin");
  // Decodes the v2 envelope locally to build the expected `show` output.
  const auto m2 = *manifest::inspect_envelope(read_file(w.root / "m2.bin"));

  const std::string ingest_m2 = (w.root / "m2.bin").string();
  // The first ingest moves the wallet from v0 to v2, persists floor 2, and prints the new state.
  const ProgramRun first = w.run({"manifest", "ingest", ingest_m2});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, banner() + log_line("manifest v2 ACCEPTED (was v0) — persisted; every "
                                           "future open runs it"));
  EXPECT_EQ(first.out, manifest_state(m2, 2));

  // Ingesting the same envelope again succeeds, logs that it is already current, and prints
  // nothing on standard output.
  const ProgramRun again = w.run({"manifest", "ingest", ingest_m2});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(
      again.err,
      banner() + log_line("manifest v2 is already current — idempotent re-ingest, no change"));
  EXPECT_EQ(again.out, "");

  // v1 is below the floor of 2, so it is refused as a downgrade.
  const ProgramRun older = w.run({"manifest", "ingest", (w.root / "m1.bin").string()});
  EXPECT_EQ(older.status, 2);
  EXPECT_EQ(older.err,
            failure("manifest REFUSED: protocol ordering violated: manifest version must strictly "
                    "increase (downgrade/replay refused) (wallet still on v2, version floor 2)"));

  // v3 has a higher version but the wrong signer, so it is refused on signature, and the wallet
  // stays on v2.
  const ProgramRun foreign = w.run({"manifest", "ingest", (w.root / "m3.bin").string()});
  EXPECT_EQ(foreign.status, 2);
  EXPECT_EQ(foreign.err,
            failure("manifest REFUSED: partial/adaptor verification failed: manifest: signature "
                    "does not verify (wallet still on v2, version floor 2)"));

  // The new manifest is what the wallet now runs.
  const ProgramRun show = w.run({"manifest", "show"});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.out, manifest_state(m2, 2));
  const ProgramRun status = w.run({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  // After the ingest, `status` names v2 with its id and no longer shows the provisional baseline
  // line.
  EXPECT_NE(status.out.find("\nmanifest: v2 (id " + encoding::hex32(m2.id()) + ")\n"),
            std::string::npos)
      << status.out;
}

TEST(CliInfo, ManifestShowOnTheBaselineWarns) {
  WalletDir w;
  const ProgramRun r = w.run({"manifest", "show"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, banner());
  // A fresh wallet shows the baseline with floor 0, including the version-0 warning.
  EXPECT_EQ(r.out, manifest_state(manifest::baseline_manifest(), 0));
}

// ---- quickstart ------------------------------------------------------------------------------

TEST(CliInfo, QuickstartNeedsNoWalletAndTakesNoArguments) {
  TempDir empty;
  // The expected quickstart text is kept as a file beside these tests, which must not be empty.
  std::ifstream f(fs::path(QUORVANE_TESTS_DIR) / "cli_info" / "quickstart.txt", std::ios::binary);
  const std::string want{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(want.empty());
  // Runs from an empty directory with no configuration and no input. `quickstart` needs no wallet
  // and must succeed there.
  const ProgramRun r = cli({"quickstart"}, "", empty.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, banner());
  EXPECT_EQ(r.out, want);
  // The directory is still empty, so `quickstart` wrote nothing.
  EXPECT_TRUE(fs::is_empty(empty.path()));

  // Any extra argument is refused with status 2.
  const ProgramRun extra = cli({"quickstart", "now"}, "", empty.path());
  EXPECT_EQ(extra.status, 2);
  EXPECT_EQ(extra.out, "");
  EXPECT_EQ(extra.err, failure("quickstart takes no arguments"));
}

}  // namespace
}  // namespace quorvane::cli_info_test
