// Every command that talks to the node says why the node did not answer, on a real regtest node:
// credentials it refused (and where they came from), a node that is not running at its URL, a
// cookie file that is not there. The fixed text of each message stays as it was; the cause
// follows it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "regtest_wallets.h"
#include "support/cli_wallet.h"
#include "support/test_env.h"

namespace quorvane::cli_regtest {
namespace {

namespace fs = std::filesystem;

const std::string kUnknownDeposit = std::string(64, 'a') + ":0";

struct Command {
  std::string name;
  std::vector<std::string> args;
};

// The commands that use the node, each run to its end (serve runs until it is stopped, so it is
// read until its start-up alarm and then killed).
const std::vector<Command>& node_commands() {
  static const std::vector<Command> commands = {
      {"onboard", {kUnknownDeposit, "--accept-phase0"}},
      {"recover", {}},
      {"watch", {"--once"}},
      {"diag", {}},
      {"swap", {"--make", "127.0.0.1:1"}},
      {"serve", {"--port", "0"}},
  };
  return commands;
}

// Runs every node command for `wallet` (through `program` when given, with `pre` before the
// program's own arguments) and expects `cause` in what each printed. `asked`: the node was
// asked (the transport could be set up), so `onboard` says what it could not learn.
void expect_cause_everywhere(const RegtestWallet& wallet, const std::string& cause, bool asked,
                             const fs::path& program = {},
                             const std::vector<std::string>& pre = {}) {
  for (const auto& c : node_commands()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = pre;
    const auto own = wallet.argv(c.name, c.args);
    args.insert(args.end(), own.begin(), own.end());
    CliSession s(args, wallet.home(), program);
    s.send(std::string(kPassphrase) + "\n");
    if (c.name == "serve") {
      EXPECT_NE(s.wait_err(cause, 0, std::chrono::seconds(60)), std::string::npos) << s.err();
      s.kill();
      continue;
    }
    const CliResult r = s.finish();
    // diag reports and succeeds; a pass of `watch --once` the node did not answer fails, even with
    // nothing to guard (it cannot know there is nothing: the chain was not read).
    const bool succeeds = c.name == "diag";
    EXPECT_EQ(r.status, succeeds ? 0 : 2) << r.err;
    EXPECT_NE((r.out + r.err).find(cause), std::string::npos) << r.out << r.err;
    if (c.name == "onboard" && asked) {
      EXPECT_NE(r.err.find("error: deposit not checked against the chain; node did not answer ("),
                std::string::npos)
          << r.err;
    }
  }
}

std::string cookie_password(const testing::RegtestNode& node) {
  std::ifstream f(node.cookie_file());
  std::string text;
  std::getline(f, text);
  return text.substr(text.find(':') + 1);
}

TEST(RegtestNodeErrors, EveryNodeCommandSaysWhyTheNodeDidNotAnswer) {
  QV_REGTEST_NODE_OR_SKIP(node);
  const std::string url = node->rpc_url();
  const std::string section = "[node]\nrpc_url = \"" + url + "\"\nrpc_user = \"__cookie__\"\n";

  // A healthy node that does not know the deposit: the message is the plain one.
  RegtestWallet healthy(*node, "healthy");
  {
    const CliResult r = healthy.run("onboard", {kUnknownDeposit, "--accept-phase0"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(
        r.err.ends_with("error: deposit not found or not confirmed — wait for a confirmation\n"
                        "run `quorvane-cli help` for usage\n"))
        << r.err;
  }

  // A wrong password, written in the configuration file.
  RegtestWallet wrong(*node, "wrong");
  testing::write_cli_config(wrong.config(), wrong.data_dir(), "regtest",
                            section + "rpc_password = \"not-the-cookie\"\n");
  expect_cause_everywhere(
      wrong,
      "transport: http 401 unauthorized — check RPC credentials (stale cookie? wrong "
      "rpcuser/rpcpassword?) — the node refused the credentials (HTTP 401): rpc_user/rpc_password "
      "from the config file " +
          wrong.config().string(),
      true);

  // The same password from the environment: the message says so.
  RegtestWallet from_env(*node, "env");
  testing::write_cli_config(from_env.config(), from_env.data_dir(), "regtest", section);
  expect_cause_everywhere(
      from_env,
      "the node refused the credentials (HTTP 401): rpc_user from the config file " +
          from_env.config().string() +
          " and rpc_password from QUORVANE_RPC_PASSWORD in the environment",
      true, "/usr/bin/env",
      {"QUORVANE_RPC_PASSWORD=not-the-cookie", cli_wallet_test::cli_path().string()});

  // A cookie file that is not the node's (a stale one): refused after one re-read.
  RegtestWallet stale(*node, "stale");
  const fs::path stale_cookie = stale.home() / "stale.cookie";
  std::ofstream(stale_cookie) << "__cookie__:stale\n";
  testing::write_cli_config(
      stale.config(), stale.data_dir(), "regtest",
      "[node]\nrpc_url = \"" + url + "\"\nrpc_cookie_file = '" + stale_cookie.string() + "'\n");
  expect_cause_everywhere(stale,
                          "the node refused the credentials (HTTP 401): the cookie file " +
                              stale_cookie.string() + " (rpc_cookie_file from the config file " +
                              stale.config().string() + "), read again once",
                          true);

  // The right credentials for a node that has stopped, and the cookie file it took along.
  RegtestWallet stopped(*node, "stopped");
  testing::write_cli_config(stopped.config(), stopped.data_dir(), "regtest",
                            section + "rpc_password = \"" + cookie_password(*node) + "\"\n");
  RegtestWallet cookie(*node, "cookie");
  const fs::path cookie_file = node->cookie_file();
  node->stop();
  ASSERT_FALSE(fs::exists(cookie_file));
  expect_cause_everywhere(
      stopped, " — the node cannot be reached at " + url + "; it may not be running", true);
  expect_cause_everywhere(
      cookie,
      "cookie file: No such file or directory (os error 2) — there is no cookie at " +
          cookie_file.string() +
          ": the node writes it when it starts, so it may not be running (or "
          "rpc_cookie_file names another path)",
      false);
}

// `serve` started while the node is stopped (its cookie file gone with it) waits for the node as
// it does for one that does not answer, and reads the cookie the node writes when it comes back.
TEST(RegtestNodeErrors, ServeWaitsForTheNodesCookieAndReadsTheNewOne) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet w(*node, "w");
  const fs::path cookie_file = node->cookie_file();
  node->stop();
  ASSERT_FALSE(fs::exists(cookie_file));
  auto s = w.start("serve", {"--port", "0", "--poll-secs", "1"});
  ASSERT_NE(s->wait_err("serving http://127.0.0.1:", 0, std::chrono::seconds(60)),
            std::string::npos)
      << s->err();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) s->pump(100);
  ASSERT_FALSE(ended(*s)) << s->err();
  EXPECT_NE(s->err().find("there is no cookie at " + cookie_file.string()), std::string::npos)
      << s->err();

  std::string why;
  ASSERT_TRUE(node->restart({}, &why)) << why;
  EXPECT_NE(s->wait_err("node RPC recovered — tracking tip " + std::to_string(node->height()), 0,
                        std::chrono::seconds(60)),
            std::string::npos)
      << s->err();
  s->kill();
}

}  // namespace
}  // namespace quorvane::cli_regtest
