// quorvane-cli run as a user runs it: the argument grammar, dispatch, the fixed texts of
// `help` and `version`, the error format and the exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "encoding/hex.h"
#include "support/cli_wallet.h"
#include "support/program_run.h"
#include "support/test_env.h"
#include "wallet/storage/manifest.h"

namespace quorvane::cli_test {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::TempDir;

const std::string kHint = "run `quorvane-cli help` for usage\n";

ProgramRun cli(const std::vector<std::string>& args, const std::string& input = "",
               const fs::path& cwd = {}) {
  return testing::run_program(testing::built_program("quorvane-cli"), args, input, cwd);
}

// The build pins the public test key by default; a release build pins a real key and shows no
// banner. Standard error starts with the banner exactly when the build is unshippable.
std::string banner() {
  return wallet::manifest::pinned_key_banner(wallet::manifest::PINNED_OPERATOR_XONLY)
      .value_or("");
}

std::string usage_text() {
  std::ifstream f(fs::path(QUORVANE_TESTS_DIR) / "cli" / "usage.txt", std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(CliProgram, NoArgumentsShowsBannerThenError) {
  const ProgramRun r = cli({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, banner() + "error: no subcommand\n" + kHint);
}

TEST(CliProgram, DefaultBuildPinsThePublicTestKey) {
  // The default build setting is the modeled test operator, which must never ship silently.
  if (wallet::manifest::PINNED_OPERATOR_XONLY != wallet::manifest::ModeledTrustRoot().operator_xonly())
    GTEST_SKIP() << "this build pins a non-test operator key";
  const std::string b = banner();
  EXPECT_NE(b.find("!!! UNSHIPPABLE BUILD: the pinned trust root is the PUBLIC modeled/test key.\n"),
            std::string::npos);
  EXPECT_EQ(b.substr(0, 71), std::string(70, '!') + "\n");
}

// Every grammar failure: the message, on standard error after the banner, nothing on standard
// output, status 2. Flag errors come before the command word is looked at.
TEST(CliProgram, GrammarRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--config=x.toml", "status"}, "unknown subcommand `--config=x.toml`"},
      {{"status", "--config=x.toml"}, "--config=x.toml: use `--flag value`, not `--flag=value`"},
      {{"status", "--once=1"}, "--once=1: use `--flag value`, not `--flag=value`"},
      {{"status", "--config"}, "--config needs a value"},
      {{"status", "--poll-secs", "5", "--poll-secs", "6"}, "--poll-secs given twice"},
      {{"status", "--bogus"}, "unknown flag `--bogus`"},
      {{"status", "--"}, "unknown flag `--`"},
      {{"status", "--Config", "x"}, "unknown flag `--Config`"},
      {{"help", "--bogus"}, "unknown flag `--bogus`"},
      {{"nosuch", "--bogus"}, "unknown flag `--bogus`"},
      {{"nosuch"}, "unknown subcommand `nosuch`"},
      {{"Status"}, "unknown subcommand `Status`"},
      {{""}, "unknown subcommand ``"},
      {{"version", "extra"}, "version takes no arguments"},
      {{"-V", "-"}, "version takes no arguments"},
      // The first failing argument ends parsing.
      {{"status", "--bogus", "--config"}, "unknown flag `--bogus`"},
      {{"status", "--config", "a", "--config"}, "--config needs a value"},
  };
  for (const Case& c : cases) {
    const ProgramRun r = cli(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(r.err, banner() + "error: " + c.message + "\n" + kHint) << shown;
  }
}

// Every poll interval is at least a second: a zero one used to turn the loops into busy loops
// (tens of thousands of relay passes, or chain polls, a second). Each command that paces itself
// by one refuses zero before it reads a configuration or opens a wallet.
TEST(CliProgram, AZeroPollIntervalIsRefusedByEveryCommandThatPolls) {
  const TempDir nowhere;
  const std::string config = (nowhere.path() / "absent.toml").string();
  const std::vector<std::vector<std::string>> commands = {{"swap", "--make", "127.0.0.1:1"},
                                                          {"recover"},
                                                          {"watch"},
                                                          {"serve"},
                                                          {"discover", "offer"},
                                                          {"discover", "take"},
                                                          {"discover", "scan"}};
  for (auto args : commands) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    args.insert(args.end(), {"--poll-secs", "0", "--config", config});
    const ProgramRun r = cli(args, "", nowhere.path());
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(r.err, banner() + "error: --poll-secs must be at least 1\n" + kHint) << shown;
  }
  // The chain cadence of the settling discover verbs, likewise.
  for (const char* verb : {"offer", "take"}) {
    const ProgramRun r =
        cli({"discover", verb, "--swap-poll-secs", "0", "--config", config}, "", nowhere.path());
    EXPECT_EQ(r.status, 2) << verb;
    EXPECT_EQ(r.err, banner() + "error: --swap-poll-secs must be at least 1\n" + kHint) << verb;
  }
}

TEST(CliProgram, HelpPrintsTheUsageTextExactly) {
  const std::string usage = usage_text();
  ASSERT_FALSE(usage.empty());
  ASSERT_EQ(usage.back(), '\n');
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"help"}, {"--help"}, {"-h"}, {"help", "extra", "words"},
        {"help", "--once", "--once", "--config", "--network"}}) {
    const ProgramRun r = cli(args);
    EXPECT_EQ(r.status, 0) << args.size();
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.err, banner());
  }
}

TEST(CliProgram, VersionForms) {
  const std::regex first("quorvane-cli 0\\.1\\.0 \\(git ([0-9a-f]{9}|unknown)\\)\n");
  const std::string rest =
      "Quorvane PRE-ALPHA — REGTEST/TESTNET ONLY, NO REAL FUNDS\n"
      "(mainnet has no config variant by construction; external cryptographer review pending)\n"
      "pinned manifest trust root: " +
      encoding::hex32(wallet::manifest::PINNED_OPERATOR_XONLY) + "\n";
  for (const char* word : {"version", "--version", "-V"}) {
    const ProgramRun r = cli({word, "--passphrase-stdin"});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.err, banner()) << word;
    const size_t lf = r.out.find('\n');
    ASSERT_NE(lf, std::string::npos) << word;
    EXPECT_TRUE(std::regex_match(r.out.substr(0, lf + 1), first)) << r.out;
    EXPECT_EQ(r.out.substr(lf + 1), rest) << word;
  }
}

TEST(CliProgram, ClosedStandardOutputIsAnIoErrorNotASignal) {
  // SIGPIPE is ignored: writing help into a closed pipe must end with the error path (status 2),
  // never a death by signal.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const std::string program = testing::built_program("quorvane-cli").string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execl(program.c_str(), program.c_str(), "help", static_cast<char*>(nullptr));
    _exit(122);
  }
  ::close(fds[1]);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st)) << "killed by signal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), 2);
}

// Only `init` and `restore` create a keystore: before `init`, every command that opens the wallet
// refuses without asking for the passphrase and leaves no data directory behind.
TEST(CliProgram, WalletCommandsBeforeInitCreateNothing) {
  TempDir dir;
  testing::write_cli_config(dir / "quorvane.toml", dir / "data");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"address"}, {"status"}, {"diag"}, {"manifest", "show"}}) {
    const ProgramRun r = cli(args, "pass\n", dir.path());
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, banner() +
                         "error: wallet onboarding is incomplete — run `quorvane-cli init` first\n" +
                         kHint)
        << args[0];
    EXPECT_FALSE(fs::exists(dir / "data")) << args[0];
  }
}

}  // namespace
}  // namespace quorvane::cli_test
