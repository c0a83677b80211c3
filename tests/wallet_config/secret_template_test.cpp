// The password never shows in printed forms; the init template loads; the config path choice.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "config_test_util.h"
#include "support/test_env.h"

namespace quorvane::wallet::config {
namespace {

using test::env_of;
using test::no_env;

// The sample password that every test below searches for in each printed form and error message.
// Finding it anywhere fails the check.
constexpr std::string_view kPassword = "correct-horse-battery-staple";

// Renders a value through its stream operator. This lets the tests check what operator<< prints,
// apart from debug() and gtest's PrintToString.
std::string streamed(const auto& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// Checks four print routes for a bare Secret: stream insertion, debug(), gtest's printer and
// expose(). Only expose() may return the raw text.
TEST(ConfigSecret, RedactedEverywhere) {
  Secret s{kPassword};
  EXPECT_EQ(streamed(s), "<redacted>");
  EXPECT_EQ(s.debug(), "<redacted>");
  EXPECT_EQ(::testing::PrintToString(s), "<redacted>");
  EXPECT_EQ(s.expose(), kPassword);

  // clone() is the explicit copy. The original is then moved from, and both the copy and the
  // moved-to value must still hold the password.
  Secret copy = s.clone();
  Secret moved = std::move(s);
  EXPECT_EQ(copy.expose(), kPassword);
  EXPECT_EQ(moved.expose(), kPassword);
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move): a moved-from secret holds nothing

  auto cfg = WalletConfig::load_from_text(
      "network = 'regtest'\ndata_dir = '/d'\n[node]\nrpc_url = 'http://127.0.0.1:18443'\n"
      "rpc_user = 'alice'\nrpc_password = '" +
          std::string(kPassword) + "'\n",
      no_env());
  ASSERT_TRUE(cfg) << cfg.error();
  // Each rendering, including one of a cloned config, must hide the password and show the
  // redaction marker. It must also still show the user name, so only the secret field is masked.
  for (const std::string& text :
       {cfg->debug(), streamed(*cfg), cfg->node->debug(), streamed(*cfg->node),
        ::testing::PrintToString(*cfg->node), cfg->clone().debug()}) {
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
    EXPECT_NE(text.find("alice"), std::string::npos) << text;
  }
  // The clone still carries the real password, so redacted printing does not cost the value in
  // copies.
  EXPECT_EQ(std::get<UserPassword>(cfg->clone().node->auth).rpc_password.expose(), kPassword);
}

TEST(ConfigSecret, ErrorsNeverQuoteValues) {
  // A password pasted into the wrong key, or into a variable that is not ours, stays out of
  // every message.
  const std::vector<std::string> texts = {
      "network = '" + std::string(kPassword) + "'\n",
      "network = 'regtest'\ndata_dir = '/d'\n[tor]\nsocks_port = '" + std::string(kPassword) +
          "'\n",
      "network = 'regtest'\ndata_dir = '/d'\n[peer]\nlisten = '" + std::string(kPassword) + "'\n",
      "network = 'regtest'\ndata_dir = '/d'\n[node]\nrpc_url = 'http://u:" +
          std::string(kPassword) + "@h'\nrpc_cookie_file = '/c'\n",
      "network = 'regtest'\ndata_dir = '/d'\n[node]\nrpc_password = '" + std::string(kPassword) +
          "'\n",
  };
  // Each text must be refused. Whichever key or check catches it, the displayed error must not
  // contain the password.
  for (const auto& t : texts) {
    auto r = WalletConfig::load_from_text(t, no_env());
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().display().find(kPassword), std::string::npos) << r.error().display();
  }
}

TEST(ConfigTemplate, WrittenTemplateLoadsAndUncommentsCleanly) {
  // A testnet template with a Windows-style data path and port 18332. The same text is loaded as
  // written, fully uncommented, and with the cookie line uncommented too.
  const std::string t = config_template("testnet", "C:\\Users\\me\\quorvane-data", 18332);
  // 40 lines, each ended by a line break.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 40);
  EXPECT_TRUE(
      t.starts_with("# quorvane.toml — Quorvane pre-alpha wallet (REGTEST/TESTNET only).\n"));
  EXPECT_NE(t.find("\nnetwork = \"testnet\"\ndata_dir = 'C:\\Users\\me\\quorvane-data'\n\n"),
            std::string::npos);
  EXPECT_NE(t.find("\n#rpc_url = \"http://127.0.0.1:18332\"\n"), std::string::npos);

  // As written, only network and data_dir are active settings, so no [node] section is loaded.
  auto plain = WalletConfig::load_from_text(t, no_env());
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->network, Network::Testnet);
  EXPECT_EQ(plain->data_dir.string(), "C:\\Users\\me\\quorvane-data");
  EXPECT_FALSE(plain->node);

  // Uncomment every section header and setting except the cookie file (which excludes the
  // user/password pair): the whole template is then a valid configuration.
  std::istringstream in(t);
  std::string line, uncommented;
  while (std::getline(in, line)) {
    // Matches a leading '#' followed by either '[' (a section header) or a lower-case key and " =
    // ". For example, "#[node]" and "#rpc_url = ..." lose their '#', while prose comment lines
    // stay as they are.
    bool setting = std::regex_search(line, std::regex("^#(\\[|[a-z_]+ = )"));
    if (setting && !line.starts_with("#rpc_cookie_file")) line.erase(0, 1);
    uncommented += line + "\n";
  }
  auto full = WalletConfig::load_from_text(uncommented, no_env());
  ASSERT_TRUE(full) << full.error() << "\n" << uncommented;
  ASSERT_TRUE(full->node);
  EXPECT_EQ(full->node->rpc_url, "http://127.0.0.1:18332");
  // These values come from the template's commented-out examples, now active.
  EXPECT_EQ(full->tor.mode, TorMode::External);
  EXPECT_EQ(full->tor.exe_path, std::filesystem::path("C:\\path\\to\\tor.exe"));
  EXPECT_EQ(full->tor.bridges.size(), 1u);
  EXPECT_EQ(full->peer.listen, "127.0.0.1:9735");
  ASSERT_EQ(full->discovery_relays.size(), 2u);
  auto urls = full->relay_urls();
  ASSERT_TRUE(urls);
  for (const auto& url : *urls) {
    EXPECT_FALSE(url.tls);
    EXPECT_EQ(url.host.size(), 56u + 6u);  // a v3 onion name
    EXPECT_TRUE(url.host.ends_with(".onion"));
  }

  // With the cookie line too, the two auth forms collide.
  std::string everything = uncommented;
  // Removing the single '#' before rpc_cookie_file activates it alongside rpc_user and
  // rpc_password.
  everything.replace(everything.find("#rpc_cookie_file"), 1, "");
  auto both = WalletConfig::load_from_text(everything, no_env());
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(),
            "rpc_cookie_file and rpc_user/rpc_password are mutually exclusive");

  // The environment beats the file: a template written for regtest loads as testnet when
  // QUORVANE_NETWORK says so.
  auto regtest = WalletConfig::load_from_text(config_template("regtest", "/home/u/qv", 18443),
                                              env_of({{"QUORVANE_NETWORK", "testnet"}}));
  ASSERT_TRUE(regtest);
  EXPECT_EQ(regtest->network, Network::Testnet);
}

// An explicit path is returned as given. Without one, quorvane.toml in the directory is chosen,
// unless only tamsel.toml exists there; then that file is returned with legacy set.
TEST(ConfigPath, Resolution) {
  quorvane::testing::TempDir dir;
  EXPECT_EQ(resolve_config_path(std::string("custom.toml"), dir.path()).path, "custom.toml");

  auto none = resolve_config_path(std::nullopt, dir.path());
  EXPECT_EQ(none.path, dir / "quorvane.toml");
  EXPECT_FALSE(none.legacy);

  // An empty tamsel.toml with no quorvane.toml beside it is enough to make it the choice.
  std::ofstream(dir / "tamsel.toml") << "";
  auto legacy = resolve_config_path(std::nullopt, dir.path());
  EXPECT_EQ(legacy.path, dir / "tamsel.toml");
  EXPECT_TRUE(legacy.legacy);

  // A directory named quorvane.toml wins over tamsel.toml, so any entry of that name counts, not
  // only a regular file.
  std::filesystem::create_directory(dir / "quorvane.toml");  // "something" of that name
  auto both = resolve_config_path(std::nullopt, dir.path());
  EXPECT_EQ(both.path, dir / "quorvane.toml");
  EXPECT_FALSE(both.legacy);

  // With --config neither file is looked at.
  auto flagged = resolve_config_path(std::string("other.toml"), dir.path());
  EXPECT_EQ(flagged.path, "other.toml");
  EXPECT_FALSE(flagged.legacy);

  // Without a directory argument, the default path has no parent part: it is a bare file name.
  EXPECT_EQ(resolve_config_path(std::nullopt).path.parent_path(), "");
}

}  // namespace
}  // namespace quorvane::wallet::config
