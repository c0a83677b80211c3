// The file syntax: what loads, what is refused, and with which line number and message.
#include <gtest/gtest.h>

#include <fstream>

#include "config_test_util.h"
#include "support/test_env.h"

namespace quorvane::wallet::config::parse_test {
namespace {

using test::kHead;
using test::no_env;
using test::outcome;

// Tests the configuration text syntax through WalletConfig::load_from_text and load_with_env. A
// table of edge cases pairs each input with "ok" or the exact display text, which names the
// 1-based line of the first error. Further tests check the values left after single quotes (taken
// literally) and double quotes (escapes decoded), and that [node] keys build a cookie-file node.
// The ConfigFile fixture writes raw bytes into a temporary directory: a leading byte-order mark
// and CRLF line ends load, while a missing file, a directory and bytes that are not UTF-8 fail as
// Io errors that carry the path.
struct SyntaxCase {
  const char* name;
  std::string text;
  std::string expected;  // "ok" or the display text
};

std::string head(std::string_view rest) {
  return std::string(kHead) + std::string(rest);
}

TEST(ConfigSyntax, EdgeTable) {
  const std::string esc =
      "config parse: line 2: unsupported escape (use single quotes for literal "
      "Windows paths)";
  // The rows also fix the order of checks: quoting is judged before the key is looked up, a
  // trailing comment is allowed after a value but not after a section header, section names are
  // trimmed but case-sensitive, and a repeated section is fine unless one of its keys repeats.
  const std::vector<SyntaxCase> cases = {
      {"comments and blank lines", "# top\n\n   # indented comment\n" + head("\n# end\n"), "ok"},
      {"trailing comment after closing quote",
       "network = \"regtest\" # the test chain\ndata_dir = '/d'#tight\n", "ok"},
      {"tabs and unicode spaces around a line",
       "\tnetwork = \"regtest\"\xC2\xA0\n\xE2\x80\x83"
       "data_dir = '/d'\n",
       "ok"},
      {"windows path in double quotes", "network = \"regtest\"\ndata_dir = \"C:\\Users\\me\"\n",
       esc},
      {"unknown escape", "network = \"regtest\"\ndata_dir = \"a\\x\"\n", esc},
      {"backslash ends the value", "network = \"regtest\"\ndata_dir = \"abc\\\n", esc},
      {"unterminated double", "network = \"regtest\"\ndata_dir = \"abc\n",
       "config parse: line 2: unterminated string"},
      {"escaped quote then nothing", "network = \"regtest\"\ndata_dir = \"abc\\\"\n",
       "config parse: line 2: unterminated string"},
      {"unterminated single", "network = \"regtest\"\ndata_dir = 'abc\n",
       "config parse: line 2: unterminated string"},
      {"dotted key before any header", "node.rpc_url = \"http://127.0.0.1:18443\"\n",
       "config parse: line 1: bad key name"},
      {"empty key", head("= \"x\"\n"), "config parse: line 3: bad key name"},
      {"space inside key", head("data dir = \"x\"\n"), "config parse: line 3: bad key name"},
      {"capitalised key", "Network = \"regtest\"\n", "config parse: line 1: unknown key `Network`"},
      {"key of another section", head("[discovery]\nnetwork = \"x\"\n"),
       "config parse: line 4: unknown key `discovery.network`"},
      {"no equals sign", head("network\n"), "config parse: line 3: expected `key = \"value\"`"},
      {"header with trailing comment", head("[node] # the node\n"),
       "config parse: line 3: unterminated section header"},
      {"header without closing bracket", head("[node\n"),
       "config parse: line 3: unterminated section header"},
      {"lone bracket", head("[\n"), "config parse: line 3: unterminated section header"},
      {"spaces inside brackets", head("[ tor ]\nmode = \"off\"\n"), "ok"},
      {"empty brackets", head("[]\n"),
       "config parse: line 3: unknown section [] (expected [node], [peer], [tor], or [discovery])"},
      {"unknown section, name trimmed", head("[ wallet ]\n"),
       "config parse: line 3: unknown section [wallet] (expected [node], [peer], [tor], or "
       "[discovery])"},
      {"section names are case sensitive", head("[Tor]\n"),
       "config parse: line 3: unknown section [Tor] (expected [node], [peer], [tor], or "
       "[discovery])"},
      {"unquoted value", "network = regtest\n",
       "config parse: line 1: values must be quoted strings"},
      {"empty value", "network =\n", "config parse: line 1: values must be quoted strings"},
      {"word after the string", "network = \"regtest\" please\n",
       "config parse: line 1: unexpected trailing characters after string value"},
      {"second string after the first", "network = 'regtest''x'\n",
       "config parse: line 1: unexpected trailing characters after string value"},
      {"duplicate bare key", "network = \"regtest\"\nnetwork = \"testnet\"\n",
       "config parse: line 2: duplicate key `network`"},
      {"duplicate across repeated section",
       head("[tor]\nmode = \"off\"\n[peer]\nlisten = \"a:1\"\n[tor]\nmode = \"external\"\n"),
       "config parse: line 8: duplicate key `tor.mode`"},
      {"repeated section with new keys", head("[tor]\nmode = \"off\"\n[tor]\nsocks_port = '9'\n"),
       "ok"},
      {"first error wins", "network = regtest\n[bogus]\n",
       "config parse: line 1: values must be quoted strings"},
      {"value check precedes key check", "bogus = unquoted\n",
       "config parse: line 1: values must be quoted strings"},
      {"equals sign inside the value", head("[peer]\nlisten = \"a=b:1\"\n"), "ok"},
  };
  // outcome turns success into "ok", so a row that expects an error fails if its text unexpectedly
  // loads.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.text), c.expected) << c.name;
  }
}

TEST(ConfigSyntax, ValuesAfterQuotingAndEscapes) {
  auto single = WalletConfig::load_from_text(
      "network = \"regtest\"\ndata_dir = 'C:\\Users\\me\\quorvane-data'\n", no_env());
  ASSERT_TRUE(single) << single.error();
  EXPECT_EQ(single->data_dir.string(), "C:\\Users\\me\\quorvane-data");

  auto escaped = WalletConfig::load_from_text(
      "network = \"regtest\"\ndata_dir = \"a\\\"b\\\\c\\td\\ne\\rf#g\" # comment\n", no_env());
  ASSERT_TRUE(escaped) << escaped.error();
  EXPECT_EQ(escaped->data_dir.string(), "a\"b\\c\td\ne\rf#g");

  // A single-quoted value may hold double quotes and "#"; nothing inside is special.
  auto literal =
      WalletConfig::load_from_text("network = 'regtest'\ndata_dir = 'x\"#\\n'\n", no_env());
  ASSERT_TRUE(literal) << literal.error();
  // Single quotes keep the backslash and the n as two separate characters, unlike the
  // double-quoted case above.
  EXPECT_EQ(literal->data_dir.string(), "x\"#\\n");
}

TEST(ConfigSyntax, NodeKeysInsideTheirSection) {
  auto cfg = WalletConfig::load_from_text(
      head("[node]\nrpc_url = \"http://127.0.0.1:18443\"\nrpc_cookie_file = '/n/.cookie'\n"),
      no_env());
  ASSERT_TRUE(cfg) << cfg.error();
  // A [node] section with rpc_url fills the optional node, and the cookie key selects the
  // CookieFile alternative of auth.
  ASSERT_TRUE(cfg->node.has_value());
  EXPECT_EQ(cfg->node->rpc_url, "http://127.0.0.1:18443");
  ASSERT_TRUE(std::holds_alternative<CookieFile>(cfg->node->auth));
  EXPECT_EQ(std::get<CookieFile>(cfg->node->auth).rpc_cookie_file, "/n/.cookie");
}

// The file on disk: byte-order mark, Windows line ends, read failures.
class ConfigFile : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    auto p = dir_ / name;
    // Binary mode writes the bytes as given, so CRLF and the byte-order mark reach the loader
    // unchanged.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  quorvane::testing::TempDir dir_;
};

TEST_F(ConfigFile, BomCrlfAndCommentsLoad) {
  const std::string body =
      "\xEF\xBB\xBF# quorvane.toml\r\n"
      "network = \"testnet\" # trailing\r\n"
      "\r\n"
      "data_dir = 'D:\\wallets\\qv'\r\n"
      "[tor]\r\n"
      "socks_port = \"+29050\"\r\n";
  auto p = write("quorvane.toml", body);
  auto cfg = WalletConfig::load_with_env(p, no_env());
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->network, Network::Testnet);
  EXPECT_EQ(cfg->data_dir.string(), "D:\\wallets\\qv");
  // "+29050" is read as 29050, and control_port, absent from the file, keeps its default.
  EXPECT_EQ(cfg->tor.socks_port, 29050);
  EXPECT_EQ(cfg->tor.control_port, kDefaultControlPort);
}

TEST_F(ConfigFile, CrlfKeepsLineNumbers) {
  auto p = write("bad.toml", "network = \"regtest\"\r\n\r\n[node]x\r\n");
  auto r = WalletConfig::load_with_env(p, no_env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "config parse: line 3: unterminated section header");
}

TEST_F(ConfigFile, ByteOrderMarkOnlyAtTheStart) {
  // Past the first byte a BOM is an ordinary character, so the key is no longer a key.
  auto p = write("bom.toml", std::string(kHead) +
                                 "\xEF\xBB\xBF"
                                 "network = 'x'\n");
  auto r = WalletConfig::load_with_env(p, no_env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "config parse: line 3: bad key name");
}

TEST_F(ConfigFile, ReadFailuresAreIoWithPathAndSystemText) {
  auto missing = dir_ / "absent.toml";
  auto r = WalletConfig::load_with_env(missing, no_env());
  ASSERT_FALSE(r);
  // A missing file is an Io error whose display is "config io: ", then the path, then ": " and the
  // system text.
  EXPECT_EQ(r.error().kind(), ConfigError::Kind::Io);
  EXPECT_TRUE(r.error().display().starts_with("config io: " + missing.string() + ": "))
      << r.error().display();
  EXPECT_NE(r.error().message().find("No such file or directory"), std::string::npos);

  auto not_utf8 = write("latin1.toml", "network = \"regtest\"\ndata_dir = '/caf\xE9'\n");
  r = WalletConfig::load_with_env(not_utf8, no_env());
  ASSERT_FALSE(r);
  // Bytes that are not UTF-8 are reported as an Io error while reading, not as a parse error on a
  // line.
  EXPECT_EQ(r.error().display(),
            "config io: " + not_utf8.string() + ": stream did not contain valid UTF-8");

  // Passing a directory as the path also fails as Io, with the path at the start of the message.
  r = WalletConfig::load_with_env(dir_.path(), no_env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ConfigError::Kind::Io);
  EXPECT_TRUE(r.error().message().starts_with(dir_.path().string() + ": "));
}

}  // namespace
}  // namespace quorvane::wallet::config::parse_test
