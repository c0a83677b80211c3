// Wallets for the `discover` tests: one established wallet per data directory with its own
// quorvane.toml, optionally a fake tor of its own, and a set of loopback relays that every
// fake tor reaches under onion names (the relays run as real npm relays on 127.0.0.1).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli_wallet/cli_session.h"
#include "support/nostr_relay_process.h"
#include "support/scripted_relay.h"
#include "support/test_env.h"

namespace quorvane::cli_discover_test {

namespace fs = std::filesystem;
using cli_wallet_test::CliResult;
using cli_wallet_test::CliSession;

inline const std::string kPass = "correct horse battery staple";

// A v3-shaped onion name for relay `i` (56 base32 characters, then ".onion").
std::string relay_onion(size_t i);

// Real relays on loopback, each reachable through every fake tor at ws://<relay_onion(i)>.
class RelaySet {
 public:
  // `args` go to every relay (e.g. {"--ping-ms", "1000"}).
  explicit RelaySet(size_t n, const std::vector<std::string>& args = {});
  // One relay per entry, each with its own arguments.
  static RelaySet each(const std::vector<std::vector<std::string>>& args);
  bool started() const;
  size_t size() const { return relays_.size(); }
  uint16_t port(size_t i) const { return relays_[i]->port(); }
  // Kills relay `i` now (a relay that goes down in the middle of a run).
  void stop(size_t i) { relays_[i]->stop(); }
  // The `[discovery]` relay list naming the first `n` relays (all by default).
  std::string config_list(size_t n = SIZE_MAX) const;
  // The fake tor settings that forward every relay's onion name to its loopback port.
  std::string forwards() const;

 private:
  RelaySet() = default;
  std::vector<std::unique_ptr<testing::NostrRelayProcess>> relays_;
};

struct WalletSpec {
  std::string network = "testnet";
  bool tor = true;          // a [tor] section running the fake tor
  std::string relays{};     // the [discovery] relays value; none when empty
  std::string torrc{};      // the fake tor's settings
  std::string extra{};      // appended to quorvane.toml (a [node] section...)
  std::string tor_exe{};    // the [tor] executable path; the fake tor when empty
};

// One established wallet in a temporary folder.
class DiscWallet {
 public:
  explicit DiscWallet(const WalletSpec& spec);

  // Runs `args` + --config + --passphrase-stdin to the end.
  CliResult run(std::vector<std::string> args) const;
  // Starts the same in the background.
  std::unique_ptr<CliSession> start(std::vector<std::string> args) const;

  const fs::path& root() const { return root_.path(); }
  fs::path data_dir() const { return root_ / "data"; }
  fs::path config() const { return root_ / "quorvane.toml"; }
  fs::path tor_dir() const { return root_ / "tor"; }
  // The fake tor's SOCKS address ("127.0.0.1:<port>").
  std::string socks_addr() const { return "127.0.0.1:" + std::to_string(socks_port_); }
  uint16_t socks_port() const { return socks_port_; }
  uint16_t control_port() const { return control_port_; }
  // True when a fake tor was ever started for this wallet, and whether one still runs.
  bool tor_started() const;
  bool tor_running() const;
  // Every file under the data directory with its size (lock files aside), for "nothing
  // changed" checks.
  std::vector<std::string> data_listing() const;

 private:
  testing::TempDir root_;
  uint16_t socks_port_ = 0;
  uint16_t control_port_ = 0;
};

// The [discovery] section of the default configuration template, uncommented: the two curated
// relays.
std::string curated_relays();

// Lines of `text` that begin with "[quorvane] " + `prefix`, without the tag.
std::vector<std::string> log_lines(const std::string& text, const std::string& prefix);

// Pumps `session` until its standard output holds `n` lines or `limit` passes; the lines.
std::vector<std::string> stdout_lines(CliSession& session, size_t n, std::chrono::seconds limit);

// For scripted relays: the subscription id of a REQ or CLOSE text ("" for anything else); the
// relay's OK for an ["EVENT",<event>] text; a sleep in small steps so the server can stop (false
// once it stops).
std::string sub_id_of(const std::string& text);
std::string ok_for(const std::string& event_text, bool accepted, const std::string& reason);
bool nap(testing::ScriptedRelay::Peer& p, std::chrono::milliseconds d);

}  // namespace quorvane::cli_discover_test

#define QV_SKIP_WITHOUT_RELAYS(set) \
  if (!(set).started()) GTEST_SKIP() << "no real relay could be started (node, tests/oracle)"
