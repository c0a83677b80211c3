// Turning parsed values into a WalletConfig: required keys, network refusal, node auth
// combinations, ports, Tor and peer settings, and the re-validation wallet open relies on.
#include <gtest/gtest.h>

#include <sstream>

#include "config_test_util.h"

namespace quorvane::wallet::config {
namespace {

using test::kHead;
using test::no_env;
using test::outcome;

// kHead alone loads as a regtest config (see Defaults), so head(rest) isolates the section under
// test.
std::string head(std::string_view rest) {
  return std::string(kHead) + std::string(rest);
}

// expected is "ok" or the full error display that outcome returns.
struct BuildCase {
  const char* name;
  std::string text;
  std::string expected;
};

TEST(ConfigBuild, EdgeTable) {
  const std::string mainnet =
      "config invalid: network: mainnet is refused pre-alpha (no real funds until the external "
      "cryptographer review)";
  const std::string unknown_net =
      "config invalid: network: unknown value (expected \"regtest\" or \"testnet\")";
  // Every malformed socks_port gives this one message, so one string covers those cases.
  const std::string socks = "config invalid: tor.socks_port must be a port number in 1..=65535";
  // A node section with only rpc_url; cases append auth keys to it.
  const std::string node = "[node]\nrpc_url = \"http://127.0.0.1:18443\"\n";
  // Within a section the first broken rule reports: mainnet names are refused before data_dir is
  // looked at, and a url alone fails on auth.
  const std::vector<BuildCase> cases = {
      // network and data directory
      {"no network", "data_dir = '/d'\n",
       "config invalid: network is required (file key `network` or QUORVANE_NETWORK)"},
      {"mainnet", "network = \"mainnet\"\ndata_dir = '/d'\n", mainnet},
      {"bitcoin", "network = \"bitcoin\"\ndata_dir = '/d'\n", mainnet},
      {"main", "network = \"main\"\ndata_dir = '/d'\n", mainnet},
      {"capitalised network", "network = \"Testnet\"\ndata_dir = '/d'\n", unknown_net},
      {"empty network", "network = \"\"\ndata_dir = '/d'\n", unknown_net},
      {"signet", "network = \"signet\"\ndata_dir = '/d'\n", unknown_net},
      {"mainnet refused before data_dir is looked at", "network = \"main\"\n", mainnet},
      {"no data_dir", "network = \"regtest\"\n",
       "config invalid: data_dir is required (file key `data_dir` or QUORVANE_DATA_DIR)"},
      {"empty data_dir", "network = \"regtest\"\ndata_dir = ''\n",
       "config invalid: data_dir must be non-empty"},
      // node section
      {"user alone", head("[node]\nrpc_user = \"u\"\n"),
       "config invalid: node.rpc_url is required when any [node] key is set"},
      {"url alone", head(node),
       "config invalid: node auth is required: rpc_user + rpc_password, or rpc_cookie_file"},
      {"url and user", head(node + "rpc_user = 'u'\n"),
       "config invalid: rpc_user and rpc_password must be set together"},
      {"url and password", head(node + "rpc_password = 'p'\n"),
       "config invalid: rpc_user and rpc_password must be set together"},
      {"cookie and user", head(node + "rpc_user = 'u'\nrpc_cookie_file = '/c'\n"),
       "config invalid: rpc_cookie_file and rpc_user/rpc_password are mutually exclusive"},
      {"cookie and both",
       head(node + "rpc_user = 'u'\nrpc_password = 'p'\nrpc_cookie_file = '/c'\n"),
       "config invalid: rpc_cookie_file and rpc_user/rpc_password are mutually exclusive"},
      {"user and password", head(node + "rpc_user = 'u'\nrpc_password = 'p'\n"), "ok"},
      {"https url", head("[node]\nrpc_url = 'https://node:8332/'\nrpc_cookie_file = '/c'\n"), "ok"},
      {"other scheme", head("[node]\nrpc_url = 'ftp://node'\nrpc_cookie_file = '/c'\n"),
       "config invalid: node.rpc_url must start with http:// or https://"},
      {"scheme case", head("[node]\nrpc_url = 'HTTP://node'\nrpc_cookie_file = '/c'\n"),
       "config invalid: node.rpc_url must start with http:// or https://"},
      {"credentials in url",
       head("[node]\nrpc_url = 'http://u:p@127.0.0.1:18443'\nrpc_cookie_file = '/c'\n"),
       "config invalid: node.rpc_url must not embed credentials (user@host) — use "
       "rpc_user/rpc_password or rpc_cookie_file"},
      {"@ after the authority is fine",
       head("[node]\nrpc_url = 'http://127.0.0.1:18443/wallet/a@b'\nrpc_cookie_file = '/c'\n"),
       "ok"},
      {"@ in the query is fine",
       head("[node]\nrpc_url = 'http://127.0.0.1?x=@'\nrpc_cookie_file = '/c'\n"), "ok"},
      {"empty cookie path", head(node + "rpc_cookie_file = ''\n"),
       "config invalid: node.rpc_cookie_file must be non-empty"},
      {"empty user", head(node + "rpc_user = ''\nrpc_password = 'p'\n"),
       "config invalid: node rpc_user and rpc_password must be non-empty"},
      {"empty password", head(node + "rpc_user = 'u'\nrpc_password = ''\n"),
       "config invalid: node rpc_user and rpc_password must be non-empty"},
      // peer section
      {"peer addresses", head("[peer]\nlisten = '0.0.0.0:9735'\nconnect = '[::1]:9735'\n"), "ok"},
      {"empty listen", head("[peer]\nlisten = ''\n"),
       "config invalid: peer.listen must be a host:port address"},
      {"connect without port", head("[peer]\nconnect = 'host'\n"),
       "config invalid: peer.connect must be a host:port address"},
      // tor section
      {"tor mode capitalised", head("[tor]\nmode = 'External'\n"),
       "config invalid: tor.mode: unknown value (expected \"off\" or \"external\")"},
      {"external without exe", head("[tor]\nmode = 'external'\n"),
       "config invalid: tor.exe_path is required when tor.mode = \"external\""},
      {"external with empty exe", head("[tor]\nmode = 'external'\nexe_path = ''\n"),
       "config invalid: tor.exe_path must be non-empty"},
      {"external with exe", head("[tor]\nmode = 'external'\nexe_path = '/usr/bin/tor'\n"), "ok"},
      {"port with plus", head("[tor]\nsocks_port = '+19060'\n"), "ok"},
      {"port with leading zeros", head("[tor]\nsocks_port = '0019060'\n"), "ok"},
      {"highest port", head("[tor]\nsocks_port = '65535'\n"), "ok"},
      {"port zero", head("[tor]\nsocks_port = '0'\n"), socks},
      {"port too big", head("[tor]\nsocks_port = '65536'\n"), socks},
      {"port leading space", head("[tor]\nsocks_port = ' 19060'\n"), socks},
      {"port trailing space", head("[tor]\nsocks_port = '19060 '\n"), socks},
      {"port empty", head("[tor]\nsocks_port = ''\n"), socks},
      {"port plus alone", head("[tor]\nsocks_port = '+'\n"), socks},
      {"port negative", head("[tor]\nsocks_port = '-1'\n"), socks},
      {"port hex", head("[tor]\nsocks_port = '0x10'\n"), socks},
      {"control port bad", head("[tor]\ncontrol_port = 'abc'\n"),
       "config invalid: tor.control_port must be a port number in 1..=65535"},
      {"socks checked before control", head("[tor]\ncontrol_port = 'x'\nsocks_port = 'y'\n"),
       socks},
      {"equal ports", head("[tor]\nsocks_port = '19050'\ncontrol_port = '19050'\n"),
       "config invalid: tor.socks_port and tor.control_port must differ"},
      {"socks on the control default", head("[tor]\nsocks_port = '19051'\n"),
       "config invalid: tor.socks_port and tor.control_port must differ"},
      {"bridges without pt_dir", head("[tor]\nbridges = 'obfs4 1.2.3.4:443'\n"),
       "config invalid: tor.pt_dir is required when tor.bridges is set (the expert bundle's "
       "pluggable_transports directory)"},
      {"bridges with empty pt_dir", head("[tor]\nbridges = 'obfs4 1.2.3.4:443'\npt_dir = ''\n"),
       "config invalid: tor.pt_dir must be non-empty"},
      {"bad bridge line", head("[tor]\nbridges = 'OBFS4 1.2.3.4:443'\npt_dir = '/pt'\n"),
       "config invalid: tor.bridges: each line must start with a transport name (e.g. obfs4, "
       "snowflake)"},
      {"bridge list of separators only", head("[tor]\nbridges = ' ; ;'\n"), "ok"},
      // discovery section
      {"wss relay", head("[discovery]\nrelays = 'wss://relay.example'\n"),
       "config invalid: discovery.relays: wss:// endpoints need a TLS stack this build does not "
       "carry — use ws:// relays (the Tor circuit already carries the confidentiality)"},
      {"relay with bad host", head("[discovery]\nrelays = 'ws://bad_host.onion'\n"),
       "config invalid: discovery.relays: validation failed: relay: url host has an invalid "
       "character"},
      // order of the build: network before tor before discovery
      {"network error precedes tor error", "network = 'main'\n[tor]\nsocks_port = '0'\n", mainnet},
      {"port error precedes relay error",
       head("[tor]\nsocks_port = '0'\n[discovery]\nrelays = 'wss://x'\n"), socks},
  };
  // Each case goes through the same outcome path; the name marks which row failed.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.name;
}

// Every section set at once, and each value read back as stored.
TEST(ConfigBuild, FullConfigurationFields) {
  auto cfg = WalletConfig::load_from_text(
      "network = 'testnet'\n"
      "data_dir = '/var/lib/qv'\n"
      "[node]\nrpc_url = 'http://127.0.0.1:18332'\nrpc_user = 'alice'\nrpc_password = "
      "'pw:with:colons'\n"
      "[peer]\nlisten = '127.0.0.1:9735'\n"
      "[tor]\nmode = 'external'\nexe_path = '/usr/bin/tor'\nsocks_port = '29050'\n"
      "control_port = '29051'\ndata_dir = '/var/lib/qv-tor'\n"
      "bridges = 'obfs4 192.0.2.1:443 ABCDEF cert=x iat-mode=0; snowflake 192.0.2.3:80'\n"
      "pt_dir = '/opt/pt'\n"
      "[discovery]\nrelays = 'ws://a.onion ; ws://b.onion:7447/nostr ;'\n",
      no_env());
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->network, Network::Testnet);
  EXPECT_EQ(static_cast<uint8_t>(cfg->network), 1);
  EXPECT_EQ(cfg->data_dir, "/var/lib/qv");
  ASSERT_TRUE(cfg->node);
  // The password keeps its colons whole, and is read only through expose().
  const auto& up = std::get<UserPassword>(cfg->node->auth);
  EXPECT_EQ(up.rpc_user, "alice");
  EXPECT_EQ(up.rpc_password.expose(), "pw:with:colons");
  EXPECT_EQ(cfg->peer.listen, "127.0.0.1:9735");
  EXPECT_FALSE(cfg->peer.connect);
  EXPECT_EQ(cfg->tor.mode, TorMode::External);
  EXPECT_EQ(cfg->tor.exe_path, std::filesystem::path("/usr/bin/tor"));
  EXPECT_EQ(cfg->tor.socks_port, 29050);
  EXPECT_EQ(cfg->tor.control_port, 29051);
  EXPECT_EQ(cfg->tor.data_dir, std::filesystem::path("/var/lib/qv-tor"));
  // Bridges split on ";" and are trimmed; an empty trailing relay entry is dropped.
  EXPECT_EQ(cfg->tor.bridges,
            (std::vector<std::string>{"obfs4 192.0.2.1:443 ABCDEF cert=x iat-mode=0",
                                      "snowflake 192.0.2.3:80"}));
  EXPECT_EQ(cfg->tor.pt_dir, std::filesystem::path("/opt/pt"));
  EXPECT_EQ(cfg->discovery_relays,
            (std::vector<std::string>{"ws://a.onion", "ws://b.onion:7447/nostr"}));
  auto urls = cfg->relay_urls();
  ASSERT_TRUE(urls);
  // relay_urls parses each relay, here the second one's port and path.
  EXPECT_EQ((*urls)[1].port, 7447);
  EXPECT_EQ((*urls)[1].path, "/nostr");
  EXPECT_EQ(cfg->params, manifest::baseline_params());
}

// Loading kHead alone: these are the values every other test falls back to.
TEST(ConfigBuild, Defaults) {
  auto cfg = WalletConfig::load_from_text(kHead, no_env());
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->network, Network::Regtest);
  EXPECT_FALSE(cfg->node);
  EXPECT_FALSE(cfg->peer.listen);
  EXPECT_EQ(cfg->tor.mode, TorMode::Off);
  // The default control port is 19051, which is why a socks_port of 19051 in the table is refused
  // as equal.
  EXPECT_EQ(cfg->tor.socks_port, 19050);
  EXPECT_EQ(cfg->tor.control_port, 19051);
  EXPECT_FALSE(cfg->tor.exe_path);
  EXPECT_TRUE(cfg->tor.bridges.empty());
  EXPECT_TRUE(cfg->discovery_relays.empty());
  EXPECT_EQ(cfg->params, manifest::baseline_params());
  EXPECT_TRUE(cfg->params.validate());
  EXPECT_EQ(network_name(Network::Regtest), "regtest");
  EXPECT_EQ(network_name(Network::Testnet), "testnet");
}

// Wallet open validates again; a configuration changed after loading is caught there.
TEST(ConfigValidate, CatchesChangesAfterLoad) {
  auto loaded = WalletConfig::load_from_text(kHead, no_env());
  ASSERT_TRUE(loaded);
  auto expect = [](const WalletConfig& c, const std::string& msg) {
    auto r = c.validate();
    ASSERT_FALSE(r) << msg;
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::Invalid);
    EXPECT_EQ(r.error().message(), msg);
  };
  {
    WalletConfig c = loaded->clone();
    // Equal delta_buffer and delta_early break the params rules, and the config error is "params:
    // " plus the params error's display.
    c.params.delta_buffer = c.params.delta_early;  // breaks the timing invariants
    auto r = c.validate();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("params: ")) << r.error().message();
    auto direct = c.params.validate();
    ASSERT_FALSE(direct);
    EXPECT_EQ(r.error().message(), "params: " + direct.error().display());
  }
  {
    WalletConfig c = loaded->clone();
    // Both data_dir and params are broken; the data_dir message wins, as it is checked first.
    c.data_dir.clear();
    c.params.delta_buffer = c.params.delta_early;
    expect(c, "data_dir must be non-empty");  // checked before the parameters
  }
  {
    WalletConfig c = loaded->clone();
    // Duplicates are refused on validate as well, not only on load.
    c.discovery_relays = {"ws://a.onion", "ws://a.onion"};
    expect(c,
           "discovery.relays: the same relay is listed twice (the publish quorum counts "
           "DISTINCT relays)");
  }
  {
    // Bridges come with pt_dir so that rule holds, and only the equal ports are refused.
    WalletConfig c = loaded->clone();
    c.tor.bridges = {"obfs4 1.2.3.4:443"};
    c.tor.pt_dir = "/pt";
    c.tor.control_port = c.tor.socks_port;
    expect(c, "tor.socks_port and tor.control_port must differ");
  }
  {
    WalletConfig c = loaded->clone();
    c.node = NodeRpcConfig{"http://127.0.0.1:1", CookieFile{""}};
    expect(c, "node.rpc_cookie_file must be non-empty");
  }
  // The clones left loaded unchanged.
  EXPECT_TRUE(loaded->validate());
}

TEST(ConfigTorMode, Parse) {
  EXPECT_EQ(*TorMode::parse("off"), TorMode::Off);
  EXPECT_EQ(*TorMode::parse("external"), TorMode::External);
  // Parsing is exact and case-sensitive: empty, upper case, a leading space or an unknown mode are
  // all refused.
  for (const char* bad : {"", "OFF", "External", " off", "internal"}) {
    auto r = TorMode::parse(bad);
    ASSERT_FALSE(r) << bad;
    // display() carries the "config invalid: " prefix; the validate messages above, read through
    // message(), do not.
    EXPECT_EQ(r.error().display(),
              "config invalid: tor.mode: unknown value (expected \"off\" or \"external\")");
  }
  EXPECT_EQ(TorMode(TorMode::External).name(), "external");
  std::ostringstream os;
  // The stream operator prints the same lower-case names as name() and network_name().
  os << TorMode(TorMode::Off) << "/" << TorMode(TorMode::External) << "/" << Network::Testnet;
  EXPECT_EQ(os.str(), "off/external/testnet");
}

}  // namespace
}  // namespace quorvane::wallet::config
