/*
 * Loads the wallet configuration from a small TOML subset plus environment overrides, and checks
 * it. Loading first refuses any prefixed environment variable with an unknown suffix. It then
 * reads the file into wiping storage, checks UTF-8, and lexes it into a map of full keys that
 * refuses unknown sections, unknown keys and duplicates. build then resolves each setting through
 * Resolver, where a non-empty QUORVANE_ or TAMSEL_ variable beats the file. It assembles
 * WalletConfig with node credentials, Tor, bridges and relays, and ends with validate. The same
 * file also holds the relay and bridge list parsers, debug printers, config path choice and the
 * starter template.
 */
#include "wallet/config/config.h"

#include <array>
#include <cerrno>
#include <sstream>
#include <system_error>

#include "encoding/decimal.h"
#include "encoding/utf8.h"
#include "net/discovery/relays.h"
#include "platform/fs.h"
#include "wallet/config/toml_subset.h"

namespace quorvane::wallet::config {

namespace {

using encoding::trim_whitespace;
using net::nostr::relay::RelayUrl;

// A setting's two names: its key in the file and the suffix of its environment variable.
struct SettingNames {
  std::string_view key;
  std::string_view suffix;
};
// The sixteen settings, in the order the unknown-variable message lists them.
constexpr std::array<SettingNames, 16> kKeys{{
    {"discovery.relays", "DISCOVERY_RELAYS"},
    {"network", "NETWORK"},
    {"data_dir", "DATA_DIR"},
    {"node.rpc_url", "RPC_URL"},
    {"node.rpc_user", "RPC_USER"},
    {"node.rpc_password", "RPC_PASSWORD"},
    {"node.rpc_cookie_file", "RPC_COOKIE_FILE"},
    {"peer.listen", "PEER_LISTEN"},
    {"peer.connect", "PEER_CONNECT"},
    {"tor.mode", "TOR_MODE"},
    {"tor.exe_path", "TOR_EXE_PATH"},
    {"tor.socks_port", "TOR_SOCKS_PORT"},
    {"tor.control_port", "TOR_CONTROL_PORT"},
    {"tor.data_dir", "TOR_DATA_DIR"},
    {"tor.bridges", "TOR_BRIDGES"},
    {"tor.pt_dir", "TOR_PT_DIR"},
}};

constexpr std::string_view kPrefix = "QUORVANE_";
// Checked after kPrefix wherever both are tried, so a QUORVANE_ value wins over the same TAMSEL_
// one.
constexpr std::string_view kLegacyPrefix = "TAMSEL_";

// Linear scan over kKeys by file key.
const SettingNames& names_of(std::string_view key) {
  for (const auto& k : kKeys) {
    if (k.key == key) return k;
  }
  return kKeys[0];  // unreachable: callers pass only known keys
}

// Used by parse_text to refuse keys the file may not set.
bool known_key(std::string_view key) {
  for (const auto& k : kKeys) {
    if (k.key == key) return true;
  }
  return false;
}

// Used by check_environment to accept a prefixed variable.
bool known_suffix(std::string_view suffix) {
  for (const auto& k : kKeys) {
    if (k.suffix == suffix) return true;
  }
  return false;
}

// The parsed file: full key -> value, values wiped when the map goes away.
using ValueMap = std::map<std::string, crypto::SecretBytes, std::less<>>;

// A std::string that is wiped when it goes out of scope (values read from the environment).
struct WipedString {
  std::optional<std::string> s;
  // Overwrites the value's bytes before the string frees its buffer.
  ~WipedString() {
    if (s) crypto::wipe(s->data(), s->size());
  }
};

std::string line_msg(size_t line, std::string_view text) {
  return "line " + std::to_string(line) + ": " + std::string(text);
}

// lex calls section for each header and entry for each key = value; a default-constructed Refusal
// accepts, and a text refuses.
ConfigResult<ValueMap> parse_text(std::string_view text) {
  ValueMap values;
  auto section = [](std::string_view name) -> toml::Refusal {
    if (name == "node" || name == "peer" || name == "tor" || name == "discovery") return {};
    return "unknown section [" + std::string(name) +
           "] (expected [node], [peer], [tor], or [discovery])";
  };
  // key arrives as the full dotted name (for example "node.rpc_url"), which is the form kKeys
  // stores. A repeated key is refused rather than overwritten.
  auto entry = [&values](std::string key, crypto::SecretBytes value) -> toml::Refusal {
    if (!known_key(key)) return "unknown key `" + key + "`";
    if (values.contains(key)) return "duplicate key `" + key + "`";
    values.emplace(std::move(key), std::move(value));
    return {};
  };
  auto lexed = toml::lex(text, section, entry);
  if (!lexed) {
    const toml::LexError& e = lexed.error();
    // The escape fault gets a hint about single quotes; every other fault keeps the lexer's own
    // text, prefixed with its line.
    return std::unexpected(ConfigError::parse(
        line_msg(e.line, e.fault == toml::Fault::UnsupportedEscape
                             ? "unsupported escape (use single quotes for literal Windows paths)"
                             : e.text)));
  }
  return values;
}

// One key's value: QUORVANE_<SUFFIX> when set and non-empty, else TAMSEL_<SUFFIX> likewise,
// else the file's value (possibly empty), else nothing.
class Resolver {
 public:
  Resolver(const ValueMap& file, const EnvLookup& env) : file_(file), env_(env) {}

  // An empty environment value is skipped, so an exported but blank variable cannot erase the
  // file's value. The environment copy is wiped at the end of each loop pass, and the file value
  // is cloned so the map keeps its own.
  std::optional<crypto::SecretBytes> get(std::string_view key) const {
    const SettingNames& k = names_of(key);
    for (std::string_view prefix : {kPrefix, kLegacyPrefix}) {
      // A lookup function that is empty counts as no variable set.
      WipedString v{env_ ? env_(std::string(prefix) + std::string(k.suffix)) : std::nullopt};
      if (v.s && !v.s->empty()) return crypto::SecretBytes(std::string_view{*v.s});
    }
    auto it = file_.find(key);
    if (it != file_.end()) return it->second.clone();
    return std::nullopt;
  }
  // Where get(key) finds its value: "QUORVANE_<SUFFIX> in the environment", the legacy name
  // likewise, or `file_label`.
  std::string origin(std::string_view key, std::string_view file_label) const {
    // Walks the same order as get, so the label names the source get actually used.
    const SettingNames& k = names_of(key);
    for (std::string_view prefix : {kPrefix, kLegacyPrefix}) {
      const std::string name = std::string(prefix) + std::string(k.suffix);
      WipedString v{env_ ? env_(name) : std::nullopt};
      if (v.s && !v.s->empty()) return name + " in the environment";
    }
    return std::string(file_label);
  }
  // Same as get, but returns a plain std::string.
  std::optional<std::string> text(std::string_view key) const {
    auto v = get(key);
    if (!v) return std::nullopt;
    return std::string(v->view());
  }

 private:
  const ValueMap& file_;
  const EnvLookup& env_;
};

// Absent gives the fallback. "19050" gives 19050; "0" or text that does not parse as uint16_t
// gives an Invalid error naming the key.
ConfigResult<uint16_t> port_value(const Resolver& r, std::string_view key, uint16_t fallback) {
  auto v = r.get(key);
  if (!v) return fallback;
  auto port = encoding::parse_decimal<uint16_t>(v->view());
  if (!port || *port == 0) {
    return std::unexpected(
        ConfigError::invalid(std::string(key) + " must be a port number in 1..=65535"));
  }
  return *port;
}

// Splits on ';', trims each piece and drops empty ones: " a ; ;b;" gives ["a", "b"], and "" gives
// no items.
std::vector<std::string_view> split_items(std::string_view text) {
  std::vector<std::string_view> items;
  size_t pos = 0;
  for (;;) {
    size_t semi = text.find(';', pos);
    std::string_view item = trim_whitespace(
        text.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    if (!item.empty()) items.push_back(item);
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return items;
}

// Where the node credentials come from, as a refusal of them by the node names it.
std::string credentials_origin(const Resolver& r, const NodeAuth& auth,
                               std::string_view file_label) {
  // Cookie auth names the file path and where its setting came from. For user/password, one origin
  // is given when both match, else both: user from the file and password from
  // QUORVANE_RPC_PASSWORD gives "rpc_user from the config file … and rpc_password from
  // QUORVANE_RPC_PASSWORD in the environment".
  if (const auto* cookie = std::get_if<CookieFile>(&auth))
    return "the cookie file " + cookie->rpc_cookie_file.string() + " (rpc_cookie_file from " +
           r.origin("node.rpc_cookie_file", file_label) + ")";
  const std::string user = r.origin("node.rpc_user", file_label);
  const std::string password = r.origin("node.rpc_password", file_label);
  if (user == password) return "rpc_user/rpc_password from " + user;
  return "rpc_user from " + user + " and rpc_password from " + password;
}

// Steps run in a fixed order and return at the first error, so only one problem is reported per
// load.
ConfigResult<WalletConfig> build(const ValueMap& file, const EnvLookup& env,
                                 std::string_view file_label) {
  Resolver r(file, env);
  WalletConfig cfg;

  auto network = r.text("network");
  if (!network) {
    return std::unexpected(
        ConfigError::invalid("network is required (file key `network` or QUORVANE_NETWORK)"));
  }
  if (*network == "regtest") {
    cfg.network = Network::Regtest;
  } else if (*network == "testnet") {
    cfg.network = Network::Testnet;
  } else if (*network == "bitcoin" || *network == "mainnet" || *network == "main") {
    return std::unexpected(ConfigError::invalid(
        "network: mainnet is refused pre-alpha (no real funds until the external cryptographer "
        "review)"));
  } else {
    return std::unexpected(
        ConfigError::invalid("network: unknown value (expected \"regtest\" or \"testnet\")"));
  }

  auto data_dir = r.text("data_dir");
  if (!data_dir) {
    return std::unexpected(
        ConfigError::invalid("data_dir is required (file key `data_dir` or QUORVANE_DATA_DIR)"));
  }
  cfg.data_dir = *data_dir;

  auto rpc_url = r.text("node.rpc_url");
  auto rpc_user = r.text("node.rpc_user");
  // The password is fetched with get so it stays in SecretBytes instead of a plain string.
  auto rpc_password = r.get("node.rpc_password");
  auto rpc_cookie = r.text("node.rpc_cookie_file");
  // Setting any one [node] key requires the whole section; with none set, cfg.node stays empty.
  if (rpc_url || rpc_user || rpc_password || rpc_cookie) {
    if (!rpc_url) {
      return std::unexpected(
          ConfigError::invalid("node.rpc_url is required when any [node] key is set"));
    }
    NodeRpcConfig node;
    node.rpc_url = *rpc_url;
    // Only two shapes pass: user and password without a cookie, or a cookie alone. The remaining
    // branches tell apart nothing set, a cookie mixed with user/password, and half of the
    // user/password pair.
    if (rpc_user && rpc_password && !rpc_cookie) {
      node.auth = UserPassword{*rpc_user, Secret(rpc_password->view())};
    } else if (rpc_cookie && !rpc_user && !rpc_password) {
      node.auth = CookieFile{*rpc_cookie};
    } else if (!rpc_user && !rpc_password && !rpc_cookie) {
      return std::unexpected(ConfigError::invalid(
          "node auth is required: rpc_user + rpc_password, or rpc_cookie_file"));
    } else if (rpc_cookie) {
      return std::unexpected(
          ConfigError::invalid("rpc_cookie_file and rpc_user/rpc_password are mutually exclusive"));
    } else {
      return std::unexpected(
          ConfigError::invalid("rpc_user and rpc_password must be set together"));
    }
    // Computed after auth is fixed, because the message depends on which auth kind was chosen.
    node.credentials_from = credentials_origin(r, node.auth, file_label);
    cfg.node = std::move(node);
  }

  cfg.peer.listen = r.text("peer.listen");
  cfg.peer.connect = r.text("peer.connect");

  // Without a tor.mode setting, the mode keeps WalletConfig's default.
  if (auto mode = r.get("tor.mode")) {
    auto parsed = TorMode::parse(mode->view());
    if (!parsed) return std::unexpected(parsed.error());
    cfg.tor.mode = *parsed;
  }
  if (auto p = r.text("tor.exe_path")) cfg.tor.exe_path = fs::path(*p);

  // Each port falls back to its default constant when unset.
  auto socks = port_value(r, "tor.socks_port", kDefaultSocksPort);
  if (!socks) return std::unexpected(socks.error());
  cfg.tor.socks_port = *socks;
  auto control = port_value(r, "tor.control_port", kDefaultControlPort);
  if (!control) return std::unexpected(control.error());
  cfg.tor.control_port = *control;

  if (auto p = r.text("tor.data_dir")) cfg.tor.data_dir = fs::path(*p);
  // Bridge and relay lists are parsed here and checked again in validate.
  if (auto b = r.get("tor.bridges")) {
    auto lines = parse_bridge_lines(b->view());
    if (!lines) return std::unexpected(lines.error());
    cfg.tor.bridges = std::move(*lines);
  }
  if (auto p = r.text("tor.pt_dir")) cfg.tor.pt_dir = fs::path(*p);

  if (auto relays = r.get("discovery.relays")) {
    auto list = parse_relay_list(relays->view());
    if (!list) return std::unexpected(list.error());
    cfg.discovery_relays = std::move(*list);
  }

  // Parameters never come from the file or environment; every load gets the baseline.
  cfg.params = manifest::baseline_params();
  // Runs last so checks that span settings (port clash, bridges without pt_dir) see the final
  // values.
  auto ok = cfg.validate();
  if (!ok) return std::unexpected(ok.error());
  return cfg;
}

template <class T, class F>
std::string opt_debug(const std::optional<T>& v, F show) {
  return v ? "Some(" + show(*v) + ")" : std::string("None");
}

std::string path_text(const fs::path& p) {
  return debug_quoted(p.string());
}

}  // namespace

// ---- ConfigError, Network, Secret ----

std::string ConfigError::display() const {
  // Message prefixed by its kind, for users.
  switch (kind_) {
    case Kind::Io:
      return "config io: " + message_;
    case Kind::Parse:
      return "config parse: " + message_;
    case Kind::Invalid:
      return "config invalid: " + message_;
  }
  return message_;
}

std::string ConfigError::debug() const {
  // Kind name with the message quoted, for debug output and operator<<.
  std::string_view name = kind_ == Kind::Io ? "Io" : kind_ == Kind::Parse ? "Parse" : "Invalid";
  return std::string(name) + "(" + debug_quoted(message_) + ")";
}

std::ostream& operator<<(std::ostream& os, const ConfigError& e) {
  return os << e.debug();
}

std::string_view network_name(Network n) {
  // Anything but Testnet prints as "regtest".
  return n == Network::Testnet ? "testnet" : "regtest";
}
std::ostream& operator<<(std::ostream& os, Network n) {
  return os << network_name(n);
}

std::string_view node_chain_name(Network n) {
  // The chain name given to the node differs from the wallet's: Testnet maps to "testnet4".
  return n == Network::Testnet ? "testnet4" : "regtest";
}

// A Secret never prints its content.
std::ostream& operator<<(std::ostream& os, const Secret&) {
  return os << "<redacted>";
}

// ---- sections ----

NodeRpcConfig NodeRpcConfig::clone() const {
  // The password is copied through its own clone; the cookie variant is copied directly.
  NodeRpcConfig out;
  out.rpc_url = rpc_url;
  out.credentials_from = credentials_from;
  if (const auto* up = std::get_if<UserPassword>(&auth)) {
    out.auth = UserPassword{up->rpc_user, up->rpc_password.clone()};
  } else {
    out.auth = std::get<CookieFile>(auth);
  }
  return out;
}

// User/password builds the transport directly. For a cookie, await_cookie picks the variant that
// waits for the file over one that reads it now, and a failure becomes an rpc error. The
// credentials description is attached only when non-empty.
Result<std::unique_ptr<chain::HttpTransport>> NodeRpcConfig::transport(bool await_cookie) const {
  std::unique_ptr<chain::HttpTransport> t;
  if (const auto* up = std::get_if<UserPassword>(&auth)) {
    t = chain::HttpTransport::create(rpc_url, up->rpc_user, up->rpc_password.expose());
  } else {
    const auto& path = std::get<CookieFile>(auth).rpc_cookie_file;
    auto made = await_cookie ? chain::HttpTransport::awaiting_cookie_file(rpc_url, path)
                             : chain::HttpTransport::from_cookie_file(rpc_url, path);
    if (!made) return fail(Error::rpc(made.error().display()));
    t = std::move(*made);
  }
  if (!credentials_from.empty()) t->describe_credentials(credentials_from);
  return t;
}

Result<std::unique_ptr<chain::BitcoinCoreChainView>> NodeRpcConfig::chain_view(
    bool await_cookie) const {
  // QV_TRY returns the transport failure unchanged.
  auto t = QV_TRY(transport(await_cookie));
  return std::make_unique<chain::BitcoinCoreChainView>(std::move(t));
}

std::string NodeRpcConfig::debug() const {
  // The password prints through Secret::debug, not as text.
  std::string out = "NodeRpcConfig { rpc_url: " + debug_quoted(rpc_url) + ", auth: ";
  if (const auto* up = std::get_if<UserPassword>(&auth)) {
    out += "UserPassword { rpc_user: " + debug_quoted(up->rpc_user) +
           ", rpc_password: " + up->rpc_password.debug() + " }";
  } else {
    out +=
        "CookieFile { rpc_cookie_file: " + path_text(std::get<CookieFile>(auth).rpc_cookie_file) +
        " }";
  }
  return out + " }";
}

std::ostream& operator<<(std::ostream& os, const NodeRpcConfig& n) {
  return os << n.debug();
}

ConfigResult<TorMode> TorMode::parse(std::string_view text) {
  // Only the exact lowercase words "off" and "external" are accepted.
  if (text == "off") return TorMode(Off);
  if (text == "external") return TorMode(External);
  return std::unexpected(
      ConfigError::invalid("tor.mode: unknown value (expected \"off\" or \"external\")"));
}

std::ostream& operator<<(std::ostream& os, TorMode m) {
  return os << m.name();
}

// ---- loading ----

bool wallet_setting_variable(std::string_view name) {
  // True for any name with either prefix, known suffix or not.
  return name.starts_with(kPrefix) || name.starts_with(kLegacyPrefix);
}

// Stops at the first prefixed name whose suffix is unknown: QUORVANE_NETWRK, or a bare QUORVANE_
// with an empty suffix, fails. The message lists all sixteen suffixes in kKeys order.
ConfigStatus check_environment(const platform::Environment& env) {
  for (const std::string& name : env.names()) {
    std::string_view rest;
    if (name.starts_with(kPrefix)) {
      rest = std::string_view(name).substr(kPrefix.size());
    } else if (name.starts_with(kLegacyPrefix)) {
      rest = std::string_view(name).substr(kLegacyPrefix.size());
    } else {
      continue;
    }
    if (known_suffix(rest)) continue;
    std::string msg =
        "unknown environment variable `" + name + "` (typo? known variables: QUORVANE_{";
    for (size_t i = 0; i < kKeys.size(); ++i) {
      if (i > 0) msg += ", ";
      msg += kKeys[i].suffix;
    }
    msg += "} — legacy TAMSEL_* accepted too)";
    return std::unexpected(ConfigError::invalid(std::move(msg)));
  }
  return {};
}

ConfigResult<WalletConfig> WalletConfig::load(const fs::path& path) {
  return load(path, platform::ProcessEnvironment{});
}

ConfigResult<WalletConfig> WalletConfig::load(const fs::path& path,
                                              const platform::Environment& env) {
  auto checked = check_environment(env);
  if (!checked) return std::unexpected(checked.error());
  // Captures env by reference; it is used only during the load_with_env call below.
  EnvLookup lookup = [&env](std::string_view name) { return env.get(name); };
  return load_with_env(path, lookup);
}

ConfigResult<WalletConfig> WalletConfig::load_with_env(const fs::path& path,
                                                       const EnvLookup& lookup) {
  platform::FileRead read = platform::read_file(path);
  // Take the bytes into wiping storage at once; the vector is wiped behind us.
  crypto::SecretBytes raw(std::span<const uint8_t>(read.bytes));
  // The source vector is wiped whatever the read outcome, before any early return.
  crypto::wipe(std::span<uint8_t>(read.bytes));
  switch (read.outcome) {
    case platform::ReadOutcome::Ok:
      break;
    case platform::ReadOutcome::Absent:
      // A missing file is reported with the ENOENT error text.
      return std::unexpected(ConfigError::io(path.string() + ": " + platform::errno_text(ENOENT)));
    case platform::ReadOutcome::Unreadable:
      return std::unexpected(ConfigError::io(path.string() + ": " + read.detail));
  }
  // Encoding is checked before lexing, so the lexer only sees valid UTF-8.
  if (!encoding::is_valid_utf8(raw.view())) {
    return std::unexpected(ConfigError::io(path.string() + ": stream did not contain valid UTF-8"));
  }
  auto values = parse_text(raw.view());
  // By here the map holds its own copies of the values, so the raw text is no longer needed.
  raw.clear();  // the raw text goes as soon as parsing ends
  if (!values) return std::unexpected(values.error());
  return build(*values, lookup, "the config file " + path.string());
}

ConfigResult<WalletConfig> WalletConfig::load_from_text(std::string_view text,
                                                        const EnvLookup& lookup) {
  auto values = parse_text(text);
  if (!values) return std::unexpected(values.error());
  // In-memory text skips the environment check and uses a generic source label.
  return build(*values, lookup, "the configuration");
}

// ---- validation ----

ConfigStatus WalletConfig::validate() const {
  auto invalid = [](std::string m) { return std::unexpected(ConfigError::invalid(std::move(m))); };

  if (data_dir.empty()) return invalid("data_dir must be non-empty");
  if (auto p = params.validate(); !p) return invalid("params: " + p.error().display());

  if (node) {
    std::string_view url = node->rpc_url;
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
      return invalid("node.rpc_url must start with http:// or https://");
    }
    std::string_view after = url.substr(url.find("://") + 3);
    std::string_view authority = after.substr(0, after.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) {
      return invalid(
          "node.rpc_url must not embed credentials (user@host) — use rpc_user/rpc_password or "
          "rpc_cookie_file");
    }
    if (const auto* cookie = std::get_if<CookieFile>(&node->auth)) {
      if (cookie->rpc_cookie_file.empty()) return invalid("node.rpc_cookie_file must be non-empty");
    } else {
      const auto& up = std::get<UserPassword>(node->auth);
      if (up.rpc_user.empty() || up.rpc_password.empty()) {
        return invalid("node rpc_user and rpc_password must be non-empty");
      }
    }
  }

  for (const auto& [key, value] :
       {std::pair{"peer.listen", &peer.listen}, std::pair{"peer.connect", &peer.connect}}) {
    // An address must be non-empty and contain a ':'; the port is not parsed here.
    if (*value && ((*value)->empty() || (*value)->find(':') == std::string::npos)) {
      return invalid(std::string(key) + " must be a host:port address");
    }
  }

  // External mode needs a tor.exe_path, and an empty one is refused.
  if (tor.mode == TorMode::External) {
    if (!tor.exe_path) return invalid("tor.exe_path is required when tor.mode = \"external\"");
    if (tor.exe_path->empty()) return invalid("tor.exe_path must be non-empty");
  }
  // With defaults left alone, the two default constants are compared.
  if (tor.socks_port == tor.control_port) {
    return invalid("tor.socks_port and tor.control_port must differ");
  }
  // Bridges need the pluggable-transport directory; without bridges, pt_dir is not checked.
  if (!tor.bridges.empty()) {
    if (!tor.pt_dir) {
      return invalid(
          "tor.pt_dir is required when tor.bridges is set (the expert bundle's "
          "pluggable_transports directory)");
    }
    if (tor.pt_dir->empty()) return invalid("tor.pt_dir must be non-empty");
  }

  // Relays are joined with ';' and parsed again, so a config built or changed outside build still
  // gets the duplicate, TLS and count checks.
  std::string joined;
  for (size_t i = 0; i < discovery_relays.size(); ++i) {
    if (i > 0) joined += ";";
    joined += discovery_relays[i];
  }
  auto relays = parse_relay_list(joined);
  if (!relays) return std::unexpected(relays.error());
  return {};
}

ConfigResult<std::vector<std::string>> parse_relay_list(std::string_view text) {
  std::vector<std::string> out;
  // Parallel to out: parsed[k] is the parsed form of out[k].
  std::vector<RelayUrl> parsed;
  for (std::string_view item : split_items(text)) {
    auto url = RelayUrl::parse(item);
    if (!url) {
      return std::unexpected(ConfigError::invalid("discovery.relays: " + url.error().display()));
    }
    if (url->tls) {
      return std::unexpected(ConfigError::invalid(
          "discovery.relays: wss:// endpoints need a TLS stack this build does not carry — use "
          "ws:// relays (the Tor circuit already carries the confidentiality)"));
    }
    for (size_t k = 0; k < out.size(); ++k) {
      if (out[k] == item) {
        return std::unexpected(ConfigError::invalid(
            "discovery.relays: the same relay is listed twice (the publish quorum counts "
            "DISTINCT relays)"));
      }
      // One relay written another way (a trailing slash, its default port, a capital letter, a
      // path) is still one relay; counted twice, it would make a quorum of one look like two.
      if (parsed[k].same_relay(*url)) {
        return std::unexpected(ConfigError::invalid(
            "discovery.relays: items " + std::to_string(k + 1) + " and " +
            std::to_string(out.size() + 1) +
            " name the same relay (the same host and port, written another way) — list each "
            "relay once (the publish quorum counts DISTINCT relays)"));
      }
    }
    // Checked before adding, so exactly kMaxDiscoveryRelays items pass and one more fails.
    if (out.size() == kMaxDiscoveryRelays) {
      return std::unexpected(ConfigError::invalid("discovery.relays: too many relays"));
    }
    out.emplace_back(item);
    parsed.push_back(std::move(*url));
  }
  return out;
}

ConfigResult<std::vector<std::string>> parse_bridge_lines(std::string_view text) {
  auto invalid = [](std::string_view m) {
    return std::unexpected(ConfigError::invalid(std::string(m)));
  };
  std::vector<std::string> out;
  for (std::string_view line : split_items(text)) {
    if (line.size() > kMaxBridgeLineBytes) {
      return invalid("tor.bridges: a bridge line exceeds the length cap");
    }
    for (char c : line) {
      auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b > 0x7E || c == '"') {
        return invalid("tor.bridges: a bridge line has a control character or a quote");
      }
    }
    // Only spaces can separate words now: every other white-space byte was refused above.
    std::vector<std::string_view> words;
    size_t pos = 0;
    // Only the first two words are split out; the rest of the line is kept as written.
    while (pos < line.size() && words.size() < 2) {
      size_t start = line.find_first_not_of(' ', pos);
      if (start == std::string_view::npos) break;
      size_t end = line.find(' ', start);
      words.push_back(
          line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      pos = end == std::string_view::npos ? line.size() : end;
    }
    bool transport_ok = !words.empty() && !words[0].empty();
    if (transport_ok) {
      for (char c : words[0]) {
        transport_ok =
            transport_ok && ((c >= '0' && c <= '9') || c == '_' || (c >= 'a' && c <= 'z'));
      }
    }
    if (!transport_ok) {
      return invalid(
          "tor.bridges: each line must start with a transport name (e.g. obfs4, snowflake)");
    }
    if (words.size() < 2 || words[1].find(':') == std::string_view::npos) {
      return invalid("tor.bridges: each line needs a host:port after the transport name");
    }
    // Same cap rule as relays: kMaxBridgeLines lines pass, one more fails.
    if (out.size() == kMaxBridgeLines) return invalid("tor.bridges: too many bridge lines");
    out.emplace_back(line);
  }
  return out;
}

// ---- helpers ----

Result<std::vector<RelayUrl>> WalletConfig::relay_urls() const {
  // Parses the stored texts again; QV_TRY returns the first parse failure.
  std::vector<RelayUrl> out;
  out.reserve(discovery_relays.size());
  for (const auto& text : discovery_relays) out.push_back(QV_TRY(RelayUrl::parse(text)));
  return out;
}

WalletConfig WalletConfig::clone() const {
  WalletConfig out;
  out.network = network;
  out.data_dir = data_dir;
  // The node section is copied through its clone so the password gets its own copy.
  if (node) out.node = node->clone();
  out.peer = peer;
  out.tor = tor;
  out.discovery_relays = discovery_relays;
  out.params = params;
  return out;
}

// Paths and strings print quoted, optionals as Some/None, and the node through its debug, which
// hides the password.
std::string WalletConfig::debug() const {
  auto str = [](const std::string& s) { return debug_quoted(s); };
  auto path = [](const fs::path& p) { return path_text(p); };
  std::ostringstream os;
  os << "WalletConfig { network: " << network_name(network) << ", data_dir: " << path(data_dir)
     << ", node: " << opt_debug(node, [](const NodeRpcConfig& n) { return n.debug(); })
     << ", peer: PeerConfig { listen: " << opt_debug(peer.listen, str)
     << ", connect: " << opt_debug(peer.connect, str)
     << " }, tor: TorConfig { mode: " << tor.mode.name()
     << ", exe_path: " << opt_debug(tor.exe_path, path) << ", socks_port: " << tor.socks_port
     << ", control_port: " << tor.control_port << ", data_dir: " << opt_debug(tor.data_dir, path)
     << ", bridges: [";
  for (size_t i = 0; i < tor.bridges.size(); ++i) os << (i ? ", " : "") << str(tor.bridges[i]);
  os << "], pt_dir: " << opt_debug(tor.pt_dir, path) << " }, discovery_relays: [";
  for (size_t i = 0; i < discovery_relays.size(); ++i) {
    os << (i ? ", " : "") << str(discovery_relays[i]);
  }
  os << "] }";
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const WalletConfig& c) {
  return os << c.debug();
}

// A flag always wins and is never reported as the TAMSEL name. Otherwise quorvane.toml is used if
// anything exists there, then tamsel.toml with the second field true, else the quorvane.toml path.
// An empty dir gives bare relative names.
ConfigPathChoice resolve_config_path(const std::optional<std::string>& flag, const fs::path& dir) {
  if (flag) return {fs::path(*flag), false};
  auto at = [&dir](std::string_view name) { return dir.empty() ? fs::path(name) : dir / name; };
  // "Something named" the file: a dangling link or a directory counts, so that loading (or
  // init) reports on it instead of silently picking another file.
  auto present = [](const fs::path& p) {
    std::error_code ec;
    // symlink_status with an error code yields a status that exists() rejects when the call fails,
    // so an unreadable entry counts as absent.
    return fs::exists(fs::symlink_status(p, ec));
  };
  if (present(at("quorvane.toml"))) return {at("quorvane.toml"), false};
  if (present(at("tamsel.toml"))) return {at("tamsel.toml"), true};
  return {at("quorvane.toml"), false};
}

// Only network, data_dir (in single quotes, so taken literally) and the RPC port are filled in;
// every other setting is written commented out.
std::string config_template(std::string_view network, std::string_view data_dir,
                            uint16_t rpc_port) {
  std::string t;
  auto line = [&t](std::string_view s) {
    t += s;
    t += '\n';
  };
  line("# quorvane.toml — Quorvane pre-alpha wallet (REGTEST/TESTNET only).");
  line("# Strings are quoted; single quotes are literal (Windows paths need no escaping).");
  line("# Unknown keys are load errors. Env overrides: QUORVANE_* (see wallet::config).");
  line("network = \"" + std::string(network) + "\"");
  line("data_dir = '" + std::string(data_dir) + "'");
  line("");
  line("# Uncomment and fill to connect a local bitcoind (required by");
  line("# onboard/swap/recover). Prefer QUORVANE_RPC_PASSWORD or cookie auth over");
  line("# writing a password here.");
  line("#[node]");
  line("#rpc_url = \"http://127.0.0.1:" + std::to_string(rpc_port) + "\"");
  line("#rpc_user = \"user\"");
  line("#rpc_password = \"wolk\"");
  line("#rpc_cookie_file = 'C:\\path\\to\\.cookie'");
  line("");
  line("# Peer defaults for `swap` (flags --listen/--connect override).");
  line("#[peer]");
  line("#listen = \"127.0.0.1:9735\"");
  line("#connect = \"127.0.0.1:9735\"");
  line("");
  line("# Tor, for onion swaps (`swap --make-onion`) and discovery. The ports");
  line("# deliberately avoid 9050/9051 so a system Tor is never co-opted.");
  line("# bridges (`;`-separated) + pt_dir are for networks that block Tor.");
  line("#[tor]");
  line("#mode = \"external\"");
  line("#exe_path = 'C:\\path\\to\\tor.exe'");
  line("#socks_port = \"19050\"");
  line("#control_port = \"19051\"");
  line("#bridges = \"obfs4 1.2.3.4:443 FINGERPRINT cert=... iat-mode=0\"");
  line("#pt_dir = 'C:\\path\\to\\pluggable_transports'");
  line("");
  line("# Discovery relays (`;`-separated, ws:// only — the Tor circuit is the");
  line("# confidentiality). TESTNET ONLY and Tor-mandatory. The two below are");
  line("# the CURATED list: the only free ws:// onion relays measured alive.");
  line("# That is one SHORT of the signed quorum_q, so discovery refuses to");
  line("# start until you add a third — which makes your list CUSTOM, a trade");
  line("# `discover doctor` explains. The README's section \"Discovery\" says");
  line("# what a custom list costs and how quorum and the curated list work.");
  line("#[discovery]");
  // The same two endpoints discovery calls "curated".
  line("#relays = \"" + std::string(net::discovery::relays::kCuratedRelays[0]) + ";" +
       std::string(net::discovery::relays::kCuratedRelays[1]) + "\"");
  return t;
}

}  // namespace quorvane::wallet::config
