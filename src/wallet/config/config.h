// The wallet's configuration: quorvane.toml plus per-key environment overrides, turned into a
// validated WalletConfig.
//
// The file is a strict TOML subset: comment lines, section headers ([node], [peer], [tor],
// [discovery]) and `key = "value"` / `key = 'value'` lines, sixteen known keys and nothing else.
// Every refusal names its line. Each key can be overridden by QUORVANE_<SUFFIX> (or the legacy
// TAMSEL_<SUFFIX>); the swap parameters are never configurable.
//
// Secrets: the RPC password is held only in a Secret; the raw file text and the parsed values
// are wiped as soon as they are no longer needed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chain/bitcoin_core_view.h"
#include "chain/rpc_transport.h"
#include "crypto/secret.h"
#include "error.h"
#include "net/nostr/relay_url.h"
#include "platform/env.h"
#include "settlement/params.h"
#include "wallet/storage/manifest.h"

namespace quorvane::wallet::config {

namespace fs = std::filesystem;
using settlement::params::Params;

// Why the configuration could not be loaded. Each kind has one display prefix.
class ConfigError {
 public:
  enum class Kind : uint8_t { Io, Parse, Invalid };

  ConfigError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static ConfigError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static ConfigError parse(std::string m) { return {Kind::Parse, std::move(m)}; }
  static ConfigError invalid(std::string m) { return {Kind::Invalid, std::move(m)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "config io: ...", "config parse: ...", "config invalid: ...": what the user sees.
  std::string display() const;
  // `Parse("...")`.
  std::string debug() const;

  bool operator==(const ConfigError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};
std::ostream& operator<<(std::ostream& os, const ConfigError& e);

template <class T>
using ConfigResult = std::expected<T, ConfigError>;
using ConfigStatus = std::expected<void, ConfigError>;

// The chain the wallet runs on; the byte value is what tickets, the negotiation and discovery
// carry. Main network names are refused by the loader.
enum class Network : uint8_t { Regtest = 0, Testnet = 1 };
// "regtest" / "testnet".
std::string_view network_name(Network n);
// The name Bitcoin Core gives the chain of `n` ("chain" of getblockchaininfo): "regtest" /
// "testnet4". A node on any other chain (main, signet, the older testnet "test") is not this
// wallet's.
std::string_view node_chain_name(Network n);
std::ostream& operator<<(std::ostream& os, Network n);

// A password. Its printed form is always "<redacted>"; its bytes are wiped when it is dropped.
// Move-only: an extra copy exists only through clone().
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text) : bytes_(text) {}
  Secret(Secret&&) noexcept = default;
  Secret& operator=(Secret&&) noexcept = default;

  Secret clone() const { return Secret(bytes_.view()); }
  // The secret text itself, for the one place that must use it (building the Basic header).
  std::string_view expose() const { return bytes_.view(); }
  bool empty() const { return bytes_.empty(); }
  std::string debug() const { return "<redacted>"; }

 private:
  crypto::SecretBytes bytes_;
};
std::ostream& operator<<(std::ostream& os, const Secret& s);

struct UserPassword {
  std::string rpc_user;
  Secret rpc_password;
};
struct CookieFile {
  fs::path rpc_cookie_file;
};
// How the wallet authenticates to the node.
using NodeAuth = std::variant<UserPassword, CookieFile>;

// The [node] section.
struct NodeRpcConfig {
  std::string rpc_url;
  NodeAuth auth;
  // Where the credentials came from, for the message that names them when the node refuses
  // them: "the cookie file <path> (rpc_cookie_file from <origin>)", "rpc_user/rpc_password from
  // <origin>", where an origin is "the config file <path>" or "QUORVANE_<KEY> in the
  // environment". Empty for a section built by hand.
  std::string credentials_from = {};

  NodeRpcConfig clone() const;
  // The node's HTTP JSON-RPC transport: Basic credentials from the user and password, or from
  // the cookie file, which is read once here. Makes no node call. A cookie file that cannot be
  // used is Error::Rpc carrying the transport error's display text ("transport: cookie file:
  // ...").
  // With `await_cookie`, for the commands that wait for the node, a cookie file that is not
  // there yet is no failure: the node writes it when it starts (HttpTransport::awaiting_cookie_file).
  Result<std::unique_ptr<chain::HttpTransport>> transport(bool await_cookie = false) const;
  // The Bitcoin Core chain view over that transport. Makes no node call; the first one happens
  // when the caller asks the view something. Fails only as transport() does.
  Result<std::unique_ptr<chain::BitcoinCoreChainView>> chain_view(bool await_cookie = false) const;
  // `NodeRpcConfig { rpc_url: "...", auth: UserPassword { rpc_user: "...", rpc_password:
  // <redacted> } }`; the password never appears.
  std::string debug() const;
};
std::ostream& operator<<(std::ostream& os, const NodeRpcConfig& n);

// The [peer] section: default listen and connect addresses ("host:port") for `swap`.
struct PeerConfig {
  std::optional<std::string> listen;
  std::optional<std::string> connect;
  bool operator==(const PeerConfig&) const = default;
};

// Whether the wallet drives a Tor executable.
class TorMode {
 public:
  enum Value : uint8_t { Off = 0, External = 1 };
  constexpr TorMode(Value v = Off) : v_(v) {}
  constexpr operator Value() const { return v_; }

  // "off" or "external", exact case; anything else is Invalid
  // "tor.mode: unknown value (expected "off" or "external")".
  static ConfigResult<TorMode> parse(std::string_view text);
  // "off" / "external".
  std::string_view name() const { return v_ == External ? "external" : "off"; }

 private:
  Value v_;
};

// Writes "off" / "external".
std::ostream& operator<<(std::ostream& os, TorMode m);

inline constexpr uint16_t kDefaultSocksPort = 19050;
inline constexpr uint16_t kDefaultControlPort = 19051;
inline constexpr size_t kMaxBridgeLines = 16;
inline constexpr size_t kMaxBridgeLineBytes = 1024;
inline constexpr size_t kMaxDiscoveryRelays = 32;

// The [tor] section.
struct TorConfig {
  TorMode mode = TorMode::Off;
  std::optional<fs::path> exe_path;
  uint16_t socks_port = kDefaultSocksPort;
  uint16_t control_port = kDefaultControlPort;
  std::optional<fs::path> data_dir;
  std::vector<std::string> bridges;  // validated bridge lines, trimmed
  std::optional<fs::path> pt_dir;
};

// Reads one environment variable: its value, or nothing when unset or not valid text.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct WalletConfig {
  Network network = Network::Regtest;
  fs::path data_dir;
  std::optional<NodeRpcConfig> node;
  PeerConfig peer;
  TorConfig tor;
  // Relay texts accepted by parse_relay_list: ws:// only, pairwise distinct, at most 32, in the
  // configured order.
  std::vector<std::string> discovery_relays;
  Params params = manifest::baseline_params();  // never configurable

  // Loads with the process environment: first refuses any QUORVANE_* / TAMSEL_* variable whose
  // suffix is not a known key (check_environment), then load_with_env.
  static ConfigResult<WalletConfig> load(const fs::path& path);
  // The same with an environment supplied by the caller.
  static ConfigResult<WalletConfig> load(const fs::path& path, const platform::Environment& env);
  // Reads and parses the file, applies the overrides that `lookup` answers, builds and
  // validates. Never looks at the process environment and does no prefix check. Io errors carry
  // "<path>: <system error text>"; the file's text is wiped once parsed.
  static ConfigResult<WalletConfig> load_with_env(const fs::path& path, const EnvLookup& lookup);
  // load_with_env on text already in memory (a leading byte-order mark is skipped; wiping the
  // text is the caller's business).
  static ConfigResult<WalletConfig> load_from_text(std::string_view text, const EnvLookup& lookup);

  // Re-checks a built configuration (wallet open runs it again): data_dir, the parameter set,
  // the node URL and credentials, peer addresses, Tor settings and the relay list. Every
  // failure is Invalid.
  ConfigStatus validate() const;

  // The relay list parsed into endpoints (cannot fail on a validated configuration).
  Result<std::vector<net::nostr::relay::RelayUrl>> relay_urls() const;

  WalletConfig clone() const;
  // A readable dump with the password shown as "<redacted>".
  std::string debug() const;
};
std::ostream& operator<<(std::ostream& os, const WalletConfig& c);

// Refuses the first variable (in the environment's own order) named QUORVANE_<x> or TAMSEL_<x>
// (exact case) whose <x> is not one of the sixteen key suffixes. The message names the variable,
// never its value.
ConfigStatus check_environment(const platform::Environment& env);

// True for a variable of the wallet's own settings: QUORVANE_<x> or TAMSEL_<x> (exact case), the
// RPC password among them. The programs the wallet starts (tor, and through it the pluggable
// transports) get the wallet's environment without these: none of them is theirs to read.
bool wallet_setting_variable(std::string_view name);

// Splits a ";"-separated relay list, trims items and skips empty ones; each must parse as a
// RelayUrl, be ws:// (not wss://), and name another relay than the earlier ones (textually, and
// by host and port however written: RelayUrl::same_relay), and there may be at most 32. Failures
// are Invalid with a "discovery.relays: " message.
ConfigResult<std::vector<std::string>> parse_relay_list(std::string_view text);

// Splits a ";"-separated list of Tor bridge lines, trims and skips empty ones; each line is at
// most 1024 bytes of printable ASCII without '"', starts with a transport name ([0-9_a-z]+) and
// has a second word holding ":". At most 16. Failures are Invalid with a "tor.bridges: " message.
ConfigResult<std::vector<std::string>> parse_bridge_lines(std::string_view text);

// The configuration file the front end should use: the --config value when given; else
// "quorvane.toml" when something of that name exists in `dir`; else the legacy "tamsel.toml"
// when that exists (legacy = true: the caller warns); else "quorvane.toml". Paths are `dir`
// joined with the name (just the name for an empty `dir`).
struct ConfigPathChoice {
  fs::path path;
  bool legacy = false;
};
ConfigPathChoice resolve_config_path(const std::optional<std::string>& flag,
                                     const fs::path& dir = {});

// The commented template that `init` writes: network name, data directory as displayed (it is
// written between single quotes, so it must not contain one) and the node's RPC port.
std::string config_template(std::string_view network, std::string_view data_dir, uint16_t rpc_port);

}  // namespace quorvane::wallet::config
