// Environment overrides: precedence, the unknown-variable refusal, and the real process
// environment behind the same interface.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "config_test_util.h"
#include "support/test_env.h"

namespace quorvane::wallet::config {
namespace {

using test::env_of;
using test::kHead;
using test::no_env;

// Tests how environment variables override the configuration file. QUORVANE_* beats legacy
// TAMSEL_*, which beats the file, and an empty value falls through to the next source. Overrides
// are validated exactly like file values, and the loader only asks for known names.
// check_environment refuses a name with either prefix and an unknown suffix, reporting the first
// one in environment order by name and never by value. WalletConfig::load runs that check before
// it reads the file, while load_with_env skips it. MapEnvironment and ProcessEnvironment share one
// get/names interface, and both treat a value that is not valid UTF-8 as absent.
const std::string kKnownList =
    "QUORVANE_{DISCOVERY_RELAYS, NETWORK, DATA_DIR, RPC_URL, RPC_USER, RPC_PASSWORD, "
    "RPC_COOKIE_FILE, PEER_LISTEN, PEER_CONNECT, TOR_MODE, TOR_EXE_PATH, TOR_SOCKS_PORT, "
    "TOR_CONTROL_PORT, TOR_DATA_DIR, TOR_BRIDGES, TOR_PT_DIR}";

// Rebuilds the whole refusal text so each case can compare the display string exactly; the name is
// inserted verbatim, and the list of known suffixes is the same for both prefixes.
std::string unknown_msg(const std::string& name) {
  return "config invalid: unknown environment variable `" + name +
         "` (typo? known variables: " + kKnownList + " — legacy TAMSEL_* accepted too)";
}

// One row of the precedence table; the file text is always kHead, so the expected value differs
// from Regtest only when an override wins.
struct PrecedenceCase {
  const char* name;
  std::map<std::string, std::string> env;
  Network expected;
};

TEST(ConfigEnv, NetworkPrecedence) {
  // The file says regtest throughout.
  const std::vector<PrecedenceCase> cases = {
      {"no variables: file", {}, Network::Regtest},
      {"QUORVANE beats the file", {{"QUORVANE_NETWORK", "testnet"}}, Network::Testnet},
      {"TAMSEL beats the file", {{"TAMSEL_NETWORK", "testnet"}}, Network::Testnet},
      {"QUORVANE beats TAMSEL",
       {{"QUORVANE_NETWORK", "regtest"}, {"TAMSEL_NETWORK", "testnet"}},
       Network::Regtest},
      {"empty QUORVANE falls through to TAMSEL",
       {{"QUORVANE_NETWORK", ""}, {"TAMSEL_NETWORK", "testnet"}},
       Network::Testnet},
      {"both empty fall through to the file",
       {{"QUORVANE_NETWORK", ""}, {"TAMSEL_NETWORK", ""}},
       Network::Regtest},
  };
  // Each row loads afresh with its own map, so no override can leak into the next row.
  for (const auto& c : cases) {
    auto cfg = WalletConfig::load_from_text(kHead, env_of(c.env));
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error();
    EXPECT_EQ(cfg->network, c.expected) << c.name;
  }
}

TEST(ConfigEnv, OverridesSupplyAndCheckEveryKey) {
  // Everything from the environment, nothing but comments in the file.
  auto cfg = WalletConfig::load_from_text(
      "# empty\n", env_of({{"QUORVANE_NETWORK", "testnet"},
                           {"QUORVANE_DATA_DIR", "/env/data"},
                           {"QUORVANE_RPC_URL", "http://127.0.0.1:18332"},
                           {"QUORVANE_RPC_USER", "u"},
                           {"TAMSEL_RPC_PASSWORD", "legacy-pass"},
                           {"QUORVANE_PEER_CONNECT", "10.0.0.1:9735"},
                           {"QUORVANE_TOR_MODE", "external"},
                           {"QUORVANE_TOR_EXE_PATH", "/bin/tor"},
                           {"QUORVANE_TOR_SOCKS_PORT", "+39050"},
                           {"QUORVANE_TOR_CONTROL_PORT", "39051"},
                           {"QUORVANE_TOR_DATA_DIR", "/env/tor"},
                           {"QUORVANE_TOR_BRIDGES", "snowflake 192.0.2.3:80"},
                           {"QUORVANE_TOR_PT_DIR", "/env/pt"},
                           {"QUORVANE_DISCOVERY_RELAYS", "ws://a.onion;ws://b.onion"}}));
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->data_dir, "/env/data");
  // The user comes from QUORVANE_RPC_USER and the password from the legacy TAMSEL name, so the two
  // prefixes combine key by key rather than section by section.
  EXPECT_EQ(std::get<UserPassword>(cfg->node->auth).rpc_password.expose(), "legacy-pass");
  EXPECT_EQ(cfg->peer.connect, "10.0.0.1:9735");
  // The text "+39050" is accepted as 39050, so a leading plus sign passes the port check.
  EXPECT_EQ(cfg->tor.socks_port, 39050);
  EXPECT_EQ(cfg->tor.pt_dir, std::filesystem::path("/env/pt"));
  // The value is split at the semicolon into two relay items.
  EXPECT_EQ(cfg->discovery_relays.size(), 2u);

  // An override is checked exactly like a file value, and the message names the key.
  auto bad = WalletConfig::load_from_text(kHead, env_of({{"QUORVANE_TOR_SOCKS_PORT", "9x"}}));
  // "9x" fails the port check, and the message names tor.socks_port rather than the variable, just
  // as it would for a file value.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "config invalid: tor.socks_port must be a port number in 1..=65535");

  // A password in the environment replaces the file's and enables the node section alone.
  auto env_pass = WalletConfig::load_from_text(
      std::string(kHead) +
          "[node]\nrpc_url = 'http://h:1'\nrpc_user = 'u'\nrpc_password = 'file'\n",
      env_of({{"QUORVANE_RPC_PASSWORD", "from-env"}}));
  ASSERT_TRUE(env_pass) << env_pass.error();
  EXPECT_EQ(std::get<UserPassword>(env_pass->node->auth).rpc_password.expose(), "from-env");

  // The cookie file from the environment meets a user from the file: refused.
  auto mixed = WalletConfig::load_from_text(
      std::string(kHead) + "[node]\nrpc_url = 'http://h:1'\nrpc_user = 'u'\n",
      env_of({{"QUORVANE_RPC_COOKIE_FILE", "/c"}}));
  // The cookie comes from the environment and the user from the file; the exclusivity check runs
  // on the merged values, so splitting them across sources does not get past it.
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message(),
            "rpc_cookie_file and rpc_user/rpc_password are mutually exclusive");
}

TEST(ConfigEnv, LookupAsksOnlyKnownNames) {
  std::vector<std::string> asked;
  // Records every name asked for and answers none, so the load falls back to kHead alone and still
  // succeeds.
  EnvLookup recording = [&asked](std::string_view name) -> std::optional<std::string> {
    asked.emplace_back(name);
    return std::nullopt;
  };
  ASSERT_TRUE(WalletConfig::load_from_text(kHead, recording));
  EXPECT_FALSE(asked.empty());
  for (const auto& n : asked) {
    EXPECT_TRUE(n.starts_with("QUORVANE_") || n.starts_with("TAMSEL_")) << n;
    EXPECT_EQ(n.find("NODE_"), std::string::npos) << n;  // RPC_URL, not NODE_RPC_URL
  }
  // The legacy name is looked up even though the QUORVANE one gave nothing, as the
  // TAMSEL_DISCOVERY_RELAYS lookup shows.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "QUORVANE_RPC_URL"), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), "TAMSEL_DISCOVERY_RELAYS"), asked.end());
}

struct UnknownCase {
  const char* name;
  // The environment to check; the "first in environment order" row shows that the first unknown
  // name in this list is the one reported, not the alphabetically first.
  platform::MapEnvironment env;
  std::string refused;  // "" when the environment passes
};

TEST(ConfigEnv, UnknownSuffixRefused) {
  // The rows show that the prefix must start the name and matches case-sensitively, that the
  // suffix must equal a known name exactly, that an empty suffix counts as unknown, and that names
  // outside both prefixes, such as PATH, are ignored.
  const std::vector<UnknownCase> cases = {
      {"clean",
       {{"PATH", "/bin"}, {"QUORVANE_NETWORK", "testnet"}, {"TAMSEL_TOR_PT_DIR", "x"}},
       ""},
      {"misspelt suffix", {{"PATH", "/bin"}, {"QUORVANE_NETWRK", "testnet"}}, "QUORVANE_NETWRK"},
      {"legacy prefix", {{"TAMSEL_DATADIR", "/d"}}, "TAMSEL_DATADIR"},
      {"node prefix kept by mistake",
       {{"QUORVANE_NODE_RPC_URL", "http://x"}},
       "QUORVANE_NODE_RPC_URL"},
      {"prefix alone", {{"QUORVANE_", ""}}, "QUORVANE_"},
      {"lower-case suffix", {{"QUORVANE_network", "regtest"}}, "QUORVANE_network"},
      {"first in environment order",
       {{"QUORVANE_ZZZ", "1"}, {"QUORVANE_NETWORK", "regtest"}, {"QUORVANE_AAA", "2"}},
       "QUORVANE_ZZZ"},
      {"other case of the prefix is not ours", {{"quorvane_bogus", "1"}, {"Tamsel_X", "1"}}, ""},
      {"prefix must start the name", {{"MY_QUORVANE_X", "1"}}, ""},
  };
  for (const auto& c : cases) {
    auto r = check_environment(c.env);
    if (c.refused.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), unknown_msg(c.refused)) << c.name;
    }
  }
}

TEST(ConfigEnv, UnknownVariableNamedNeverItsValue) {
  platform::MapEnvironment env{{"QUORVANE_RPC_PASSWD", "hunter2-secret"}};
  auto r = check_environment(env);
  ASSERT_FALSE(r);
  // Only the variable's name reaches the message; the secret-looking value must not appear
  // anywhere in the display text.
  EXPECT_EQ(r.error().display().find("hunter2"), std::string::npos);
}

TEST(ConfigEnv, LoadChecksTheEnvironmentBeforeTheFile) {
  quorvane::testing::TempDir dir;
  auto absent = dir / "nothing.toml";
  platform::MapEnvironment bad{{"QUORVANE_NETWROK", "testnet"}};
  // The file does not exist, yet the error is the environment refusal, which shows the check runs
  // before the file is read.
  auto r = WalletConfig::load(absent, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), unknown_msg("QUORVANE_NETWROK"));

  auto path = dir / "quorvane.toml";
  std::ofstream(path) << kHead;
  // HOME carries neither prefix, so the check passes it by.
  platform::MapEnvironment good{{"QUORVANE_NETWORK", "testnet"}, {"HOME", "/root"}};
  auto ok = WalletConfig::load(path, good);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->network, Network::Testnet);

  // load_with_env does no prefix check: the misspelt name is simply never asked for.
  auto lenient = WalletConfig::load_with_env(path, env_of({{"QUORVANE_NETWROK", "testnet"}}));
  ASSERT_TRUE(lenient) << lenient.error();
  // Regtest comes from the file, because the misspelt variable was never looked up.
  EXPECT_EQ(lenient->network, Network::Regtest);
}

TEST(ConfigEnv, MapEnvironmentTreatsInvalidTextAsAbsent) {
  // Key A appears twice: get returns the first value, while names keeps every entry, which makes
  // three names.
  platform::MapEnvironment env{{"QUORVANE_DATA_DIR", "/caf\xE9"}, {"A", "x"}, {"A", "y"}};
  EXPECT_FALSE(env.get("QUORVANE_DATA_DIR"));
  EXPECT_EQ(env.get("A"), "x");
  EXPECT_EQ(env.names().size(), 3u);
}

// The real environment through the same interface (each test runs in its own process under
// ctest; the variables are removed again for direct runs).
TEST(ConfigEnv, ProcessEnvironment) {
  // The loader refuses every unknown QUORVANE_* / TAMSEL_* name, so clear whatever the
  // developer's shell carries before asserting on the one we plant.
  std::vector<std::string> ambient;
  // Each environ entry is a NAME=value string; everything before the first '=' is the name to
  // remove.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("QUORVANE_") || entry.starts_with("TAMSEL_")) {
      ambient.emplace_back(entry.substr(0, entry.find('=')));
    }
  }
  for (const auto& name : ambient) ::unsetenv(name.c_str());
  ASSERT_EQ(::setenv("QV_CONFIG_TEST_PLAIN", "value", 1), 0);
  ASSERT_EQ(::setenv("QV_CONFIG_TEST_LATIN1", "caf\xE9", 1), 0);
  platform::ProcessEnvironment env;
  EXPECT_EQ(env.get("QV_CONFIG_TEST_PLAIN"), "value");
  // The variable was set at process level, yet get reports it absent because its value is not
  // valid UTF-8, as MapEnvironment does.
  EXPECT_FALSE(env.get("QV_CONFIG_TEST_LATIN1"));
  EXPECT_FALSE(env.get("QV_CONFIG_TEST_UNSET"));
  auto names = env.names();
  EXPECT_NE(std::find(names.begin(), names.end(), "QV_CONFIG_TEST_PLAIN"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "QV_CONFIG_TEST_LATIN1"), names.end());

  quorvane::testing::TempDir dir;
  auto path = dir / "quorvane.toml";
  std::ofstream(path) << kHead;
  ASSERT_EQ(::setenv("QUORVANE_TOR_SOCKSPORT", "1", 1), 0);
  // The one-argument load reads the real process environment, so the misspelt variable planted
  // above is refused; the variables are removed before the assertions so that a failed assertion
  // cannot leave them set.
  auto r = WalletConfig::load(path);
  ::unsetenv("QUORVANE_TOR_SOCKSPORT");
  ::unsetenv("QV_CONFIG_TEST_PLAIN");
  ::unsetenv("QV_CONFIG_TEST_LATIN1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), unknown_msg("QUORVANE_TOR_SOCKSPORT"));
}

}  // namespace
}  // namespace quorvane::wallet::config
