// The routines every quorvane-cli command shares, checked in process against the program's own
// sources: flag accessors and numbers, the configuration path, the option parsers, the lease
// clock, and the wallet open that must never create a keystore.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <limits>

#include "cli.h"
#include "discover_listing.h"
#include "support/cli_wallet.h"
#include "support/test_env.h"
#include "swap_loop.h"
#include "wallet/storage/keystore.h"

namespace quorvane::cli_test {
namespace {

namespace fs = std::filesystem;
using quorvane::wallet::manifest::ClaimDelayPosture;
using quorvane_cli::Flags;
using quorvane_cli::parse_flags;
using testing::TempDir;

// Parses `args` and, when the parser refuses, records a non-fatal test failure carrying the
// parser's message, then returns empty Flags so the rest of the test still runs.
Flags parsed(const std::vector<std::string>& args) {
  auto f = parse_flags(args);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message);
  return f.value_or(Flags{});
}

// Gives the error message, or "<success>" when the result holds a value, so an EXPECT_EQ on a
// message also shows an unexpected success plainly in its diff.
template <class T>
std::string error_of(const quorvane_cli::Res<T>& r) {
  return r ? "<success>" : r.error().message;
}

// Standard input reads `text` while alive (the console reader reads descriptor 0 directly).
class StdinFrom {
 public:
  // Writes `text` to a file in this object's own temporary directory, keeps a duplicate of
  // descriptor 0, then points 0 at the file and closes the extra descriptor. Empty `text` gives a
  // standard input that is at end of file at once, which the console routines report as "stdin
  // closed".
  explicit StdinFrom(const std::string& text) {
    const fs::path file = dir_ / "stdin";
    std::ofstream(file, std::ios::binary) << text;
    const int fd = ::open(file.c_str(), O_RDONLY);
    saved_ = ::dup(0);
    ::dup2(fd, 0);
    ::close(fd);
  }
  // Puts the saved descriptor back on 0 and closes the copy; the TempDir member is destroyed only
  // after this body has run.
  ~StdinFrom() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }

 private:
  // Declared before `saved_`; the input file lives here for as long as the redirection does.
  TempDir dir_;
  int saved_ = -1;
};

// What the program writes to standard error while alive (descriptor 2 goes to a file).
class StderrCapture {
 public:
  // The capture file is created or truncated with owner-only permissions, descriptor 2 is saved,
  // and then 2 is redirected, so everything written to standard error from here on lands in the
  // file.
  StderrCapture() {
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  // Restores descriptor 2 before reading, so the file no longer grows and later output goes to the
  // real standard error; a second call reads the same file again.
  std::string text() {
    restore();
    std::ifstream in(file_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  // Guarded by `saved_ < 0`, so the destructor that follows an earlier text() call does nothing
  // and never reuses the descriptor it already closed.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  TempDir dir_;
  // Initialized from `dir_`, which is declared just above; members are initialized in declaration
  // order, so the directory already exists when the constructor opens this path.
  fs::path file_ = dir_ / "stderr";
  int saved_ = -1;
};

// Runs `body` with the working directory set to `dir`.
template <class F>
void in_dir(const fs::path& dir, F body) {
  // The configuration lookup resolves relative names against the process's working directory, so
  // the tests change it and put it back after `body` returns.
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  body();
  fs::current_path(before);
}

// Trace: "-x" and "-" do not begin with "--", so both are positionals; "--data-dir" takes "a=b"
// and "--config" takes "--network", so network is absent; each "--once" is kept, duplicates
// included; "--listen" takes "", an empty value that is still present.
TEST(CliFlags, ValuesSwitchesAndPositionals) {
  const Flags f = parsed({"-x", "--data-dir", "a=b", "-", "--config", "--network", "--once",
                          "pos", "--once", "--listen", ""});
  EXPECT_EQ(f.positionals, (std::vector<std::string>{"-x", "-", "pos"}));
  EXPECT_EQ(f.value("data-dir"), "a=b");    // the value after a value flag is never tested
  EXPECT_EQ(f.value("config"), "--network");  // whatever it looks like
  EXPECT_EQ(f.value("listen"), "");
  EXPECT_EQ(f.value("network"), std::nullopt);
  EXPECT_EQ(f.switches, (std::vector<std::string>{"once", "once"}));
  EXPECT_TRUE(f.has_switch("once"));
  EXPECT_FALSE(f.has_switch("dry-run"));
}

// Every value flag is given "v-<name>" and every switch is given bare, all on one command line;
// the parser has to accept each of the 23 value names and the 10 switch names.
TEST(CliFlags, EveryNameOfTheVocabularyIsKnown) {
  const std::vector<std::string> values = {
      "config",    "network",   "data-dir",        "ttl-mins",      "split-fee",
      "key-index", "wait-secs", "listen",          "connect",       "make",
      "take",      "feerate",   "block-x-delta",   "jitter",        "poll-secs",
      "connect-retries", "accept-timeout-secs", "port", "claim-posture", "max-swaps",
      "from",      "rescan",    "swap-poll-secs"};
  const std::vector<std::string> switches = {
      "serve",   "make-onion", "meet-only",        "passphrase-stdin", "accept-phase0",
      "skip-backup-verification", "restore", "dry-run", "assume-congested", "once"};
  std::vector<std::string> args;
  for (const auto& v : values) args.insert(args.end(), {"--" + v, "v-" + v});
  for (const auto& s : switches) args.push_back("--" + s);
  const Flags f = parsed(args);
  // One entry per value flag shows that no name was dropped or stored under another name.
  EXPECT_EQ(f.values.size(), 23u);
  for (const auto& v : values) EXPECT_EQ(f.value(v), "v-" + v);
  // Switches are kept in the order they were given on the command line.
  EXPECT_EQ(f.switches, switches);
  // A switch is not a value flag and vice versa.
  EXPECT_EQ(error_of(parse_flags(std::vector<std::string>{"--once", "5", "--feerate"})),
            "--feerate needs a value");
  // A switch never takes the word after it, so "5" is left as a positional; in the line above,
  // "--feerate" comes last and has no value, so parsing fails.
  EXPECT_EQ(parsed({"--once", "5"}).positionals, std::vector<std::string>{"5"});
}

// Each text is read as --poll-secs at three widths. A number is accepted only as an optional
// single '+' followed by ASCII decimal digits, with leading zeros allowed and a value that fits
// the width. For example, "65536" fits u64 and u32 but not u16. Overflow gives the same "not a
// number" error as bad text.
TEST(CliFlags, NumbersOfEachWidth) {
  struct Case {
    std::string text;
    std::optional<uint64_t> u64;
    std::optional<uint32_t> u32;
    std::optional<uint16_t> u16;
  };
  const std::vector<Case> cases = {
      {"0", 0, 0, 0},
      {"+7", 7, 7, 7},
      {"0007", 7, 7, 7},
      {"65535", 65535, 65535, 65535},
      {"65536", 65536, 65536, std::nullopt},
      {"4294967295", 4294967295u, 4294967295u, std::nullopt},
      {"4294967296", 4294967296u, std::nullopt, std::nullopt},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max(), std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt, std::nullopt},
      {"١", std::nullopt, std::nullopt, std::nullopt},  // a non-ASCII digit
  };
  for (const Case& c : cases) {
    const Flags f = parsed({"--poll-secs", c.text});
    // The default 99 only applies when the flag is absent; a present but bad value is an error,
    // never a fallback to the default.
    auto as64 = f.num<uint64_t>("poll-secs", 99);
    auto as32 = f.num<uint32_t>("poll-secs", 99);
    auto as16 = f.num<uint16_t>("poll-secs", 99);
    // The fallback 1 matches none of the expected values in the table, so an unexpected error
    // fails this check.
    if (c.u64) EXPECT_EQ(as64.value_or(1), *c.u64) << c.text;
    else EXPECT_EQ(error_of(as64), "--poll-secs: not a number") << c.text;
    if (c.u32) EXPECT_EQ(as32.value_or(1), *c.u32) << c.text;
    else EXPECT_EQ(error_of(as32), "--poll-secs: not a number") << c.text;
    if (c.u16) EXPECT_EQ(as16.value_or(1), *c.u16) << c.text;
    else EXPECT_EQ(error_of(as16), "--poll-secs: not a number") << c.text;
  }
  // With no flags, num() returns its default, while num_opt() succeeds holding nullopt;
  // value_or(7) would apply only on an error, so the nullopt shows success with no value.
  const Flags none = parsed({});
  EXPECT_EQ(none.num<uint32_t>("jitter", 3).value_or(0), 3u);
  EXPECT_EQ(none.num_opt<uint64_t>("feerate").value_or(7), std::nullopt);
  // "+12" is accepted through num_opt, and 4294967296 is one past the u32 maximum, so it is
  // refused.
  const Flags given = parsed({"--rescan", "+12", "--jitter", "4294967296"});
  EXPECT_EQ(given.num_opt<uint32_t>("rescan").value_or(std::nullopt), 12u);
  EXPECT_EQ(error_of(given.num<uint32_t>("jitter", 0)), "--jitter: not a number");
}

TEST(CliConfigPath, FlagThenCurrentThenLegacyThenDefault) {
  TempDir dir;
  in_dir(dir.path(), [&] {
    EXPECT_EQ(parsed({}).config_path(), fs::path("quorvane.toml"));
    std::ofstream(dir / "tamsel.toml") << "";
    EXPECT_EQ(parsed({}).config_path(), fs::path("tamsel.toml"));
    fs::create_directory(dir / "quorvane.toml");  // anything of that name wins
    EXPECT_EQ(parsed({}).config_path(), fs::path("quorvane.toml"));
    EXPECT_EQ(parsed({"--config", "other/x.toml"}).config_path(), fs::path("other/x.toml"));
  });
}

// With only the legacy-named file present, load_config reads it by way of config_path, and its
// data directory and network come through.
TEST(CliConfigPath, LegacyFileIsLoadedWhenAlone) {
  TempDir dir;
  testing::write_cli_config(dir / "tamsel.toml", dir / "legacy-data", "testnet");
  in_dir(dir.path(), [&] {
    auto cfg = quorvane_cli::load_config(parsed({}));
    ASSERT_TRUE(cfg) << cfg.error().message;
    EXPECT_EQ(cfg->data_dir, dir / "legacy-data");
    EXPECT_EQ(cfg->network, wallet::config::Network::Testnet);
    // A missing file is the loader's own error, unchanged.
    auto missing = quorvane_cli::load_config(parsed({"--config", "absent.toml"}));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("config io: ")) << missing.error().message;
  });
}

// Each posture has two accepted spellings. Matching is exact: there is no case folding and no
// trimming, as the refused forms below show.
TEST(CliOptions, ClaimPosture) {
  const std::vector<std::pair<std::string, ClaimDelayPosture>> ok = {
      {"fast", ClaimDelayPosture::Minimal},       {"minimal", ClaimDelayPosture::Minimal},
      {"balanced", ClaimDelayPosture::Moderate},  {"moderate", ClaimDelayPosture::Moderate},
      {"private", ClaimDelayPosture::Aggressive}, {"aggressive", ClaimDelayPosture::Aggressive}};
  for (const auto& [text, posture] : ok)
    EXPECT_EQ(quorvane_cli::parse_claim_posture(text).value_or(ClaimDelayPosture::Moderate),
              posture)
        << text;
  for (const std::string& bad : std::vector<std::string>{"Fast", "", " fast", "AGGRESSIVE"})
    EXPECT_EQ(error_of(quorvane_cli::parse_claim_posture(bad)),
              "--claim-posture: unknown posture `" + bad + "` (accepted: fast|balanced|private)");
}

// The host and port are split at the last colon, so "a:b:+80" gives host "a:b" and port 80.
// Brackets stay in the host and an empty host is accepted. The port uses the same '+'-permitting
// number rule as the flags, so "", "70000", "-1" and "8x" are all refused as ports.
TEST(CliOptions, HostPort) {
  using HP = std::pair<std::string, uint16_t>;
  const std::vector<std::pair<std::string, HP>> ok = {{"[::1]:9735", {"[::1]", 9735}},
                                                      {":9735", {"", 9735}},
                                                      {"a:b:+80", {"a:b", 80}},
                                                      {"host:65535", {"host", 65535}}};
  for (const auto& [text, hp] : ok)
    EXPECT_EQ(quorvane_cli::split_host_port(text).value_or(HP{}), hp) << text;
  EXPECT_EQ(error_of(quorvane_cli::split_host_port("host")), "listen address must be <host:port>");
  for (const char* bad : {"host:", "host:70000", "host:-1", "host:8x"})
    EXPECT_EQ(error_of(quorvane_cli::split_host_port(bad)), "listen port is not a valid u16")
        << bad;
}

// The txid is given in display hex and stored byte-reversed, and to_string reverses it back.
// "abc:0" is too short to be a txid and "zz:x" fails its hex before its vout is looked at.
// "txid:1:2" gives the vout error rather than the hex error, so the vout is everything after the
// first colon.
TEST(CliOptions, Outpoint) {
  const std::string txid = "00000000000000000000000000000000000000000000000000000000000000ff";
  auto op = quorvane_cli::parse_outpoint(txid + ":+3");
  ASSERT_TRUE(op) << op.error().message;
  EXPECT_EQ(op->vout, 3u);
  EXPECT_EQ(op->txid[0], 0xff);  // display order is reversed
  EXPECT_EQ(op->to_string(), txid + ":3");
  EXPECT_EQ(error_of(quorvane_cli::parse_outpoint(txid)), "deposit must be <txid>:<vout>");
  EXPECT_EQ(error_of(quorvane_cli::parse_outpoint("abc:0")), "deposit txid is not valid hex");
  EXPECT_EQ(error_of(quorvane_cli::parse_outpoint("zz:x")), "deposit txid is not valid hex");
  for (const std::string& bad : {txid + ":", txid + ":1:2", txid + ":4294967296", txid + ":-1"})
    EXPECT_EQ(error_of(quorvane_cli::parse_outpoint(bad)), "deposit vout is not a number") << bad;
}

// Defaults: relay poll 5 s, block_x_delta 144, jitter 0, 4 connect retries, the posture taken from
// the manifest, no feerate override, and dry_run and assume_congested both off.
TEST(CliOptions, SettleOpts) {
  auto defaults = quorvane_cli::settle_opts(parsed({}));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->poll_secs, 5u);
  EXPECT_EQ(defaults->block_x_delta, 144u);
  EXPECT_EQ(defaults->jitter, 0u);
  EXPECT_EQ(defaults->connect_retries, 4u);
  EXPECT_EQ(defaults->posture_source, "manifest");
  EXPECT_EQ(defaults->driver.feerate_override, std::nullopt);
  EXPECT_FALSE(defaults->driver.dry_run);
  EXPECT_FALSE(defaults->driver.assume_congested);

  // The nonsense --claim-posture and the non-numeric --poll-secs both still succeed, which shows
  // settle_opts does not parse either value.
  auto given = quorvane_cli::settle_opts(
      parsed({"--feerate", "12", "--assume-congested", "--swap-poll-secs", "9", "--block-x-delta",
              "10", "--jitter", "2", "--connect-retries", "0", "--claim-posture", "nonsense",
              "--poll-secs", "x"}));
  ASSERT_TRUE(given) << given.error().message;
  EXPECT_EQ(given->driver.feerate_override, 12u);
  EXPECT_TRUE(given->driver.assume_congested);
  EXPECT_EQ(given->poll_secs, 9u);  // --poll-secs is the relay cadence, not read here
  EXPECT_EQ(given->block_x_delta, 10u);
  EXPECT_EQ(given->jitter, 2u);
  EXPECT_EQ(given->connect_retries, 0u);
  EXPECT_EQ(given->posture_source, "flag");  // the caller parses the posture itself

  // --dry-run is refused before the bad --feerate is read, and in the next check --feerate fails
  // before --jitter, so the first check in this order decides the message.
  EXPECT_EQ(error_of(quorvane_cli::settle_opts(parsed({"--feerate", "x", "--dry-run"}))),
            "discover does not support --dry-run (a swap is a live two-party exchange); use "
            "`recover --dry-run` to observe decisions");
  EXPECT_EQ(error_of(quorvane_cli::settle_opts(parsed({"--feerate", "x", "--jitter", "y"}))),
            "--feerate: not a number");
  // 4294967296 is one past the u32 maximum, so jitter overflow is refused.
  EXPECT_EQ(error_of(quorvane_cli::settle_opts(parsed({"--jitter", "4294967296"}))),
            "--jitter: not a number");
}

// The hint joins the address, the error's rendered text (the abort label followed by its message)
// and fixed advice about reachability.
TEST(CliOptions, DialFailedHint) {
  EXPECT_EQ(quorvane_cli::dial_failed_hint("10.0.0.1:9735", Error::abort("peer connection failed")),
            "could not reach the peer at 10.0.0.1:9735: abort to refund: peer connection failed. "
            "Likely the maker isn't listening yet, or its host:port isn't reachable from here "
            "(home NAT/firewall). The maker must advertise a REACHABLE address — port-forward the "
            "listen port, or put both partners on one LAN/VPN. See the README, section "
            "\"Connectivity\".");
}

// ahead() adds 262800 seconds and saturates instead of wrapping. kMax-262800 lands exactly on
// kMax, kMax-262799 would pass it by one and is clamped, and kMax stays kMax.
TEST(CliLeaseClock, RegtestRunsAheadAndSaturates) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(quorvane_cli::LeaseClock::ahead(1000), 1000u + 262800u);
  EXPECT_EQ(quorvane_cli::LeaseClock::ahead(kMax - 262800), kMax);
  EXPECT_EQ(quorvane_cli::LeaseClock::ahead(kMax - 262799), kMax);
  EXPECT_EQ(quorvane_cli::LeaseClock::ahead(kMax), kMax);
  // LeaseClock(true) tracks the system clock and LeaseClock(false) runs the fixed offset ahead of
  // it. The 5-second slack in these bounds allows for time passing between the three reads.
  const uint64_t sys = wallet::ledger::SystemClock().now_unix();
  const uint64_t real = quorvane_cli::LeaseClock(true).now_unix();
  const uint64_t ahead = quorvane_cli::LeaseClock(false).now_unix();
  EXPECT_LE(real - sys, 5u);
  EXPECT_GE(ahead - real, 262800u);
  EXPECT_LE(ahead - real, 262805u);
}

// chain_view refuses a configuration without a [node] section. The second configuration adds one
// with RPC settings, and building the view from it succeeds.
TEST(CliChainView, NeedsANodeSection) {
  TempDir dir;
  testing::write_cli_config(dir / "q.toml", dir / "data");
  auto cfg = quorvane_cli::load_config(parsed({"--config", (dir / "q.toml").string()}));
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(error_of(quorvane_cli::chain_view(*cfg)),
            "this command needs a node: add a [node] section to quorvane.toml");
  testing::write_cli_config(dir / "n.toml", dir / "data", "regtest",
                            "[node]\nrpc_url = \"http://127.0.0.1:18443\"\nrpc_user = \"u\"\n"
                            "rpc_password = \"p\"\n");
  auto with_node = quorvane_cli::load_config(parsed({"--config", (dir / "n.toml").string()}));
  ASSERT_TRUE(with_node) << with_node.error().message;
  EXPECT_TRUE(quorvane_cli::chain_view(*with_node));  // building the view calls no node
}

// Only init and restore create a keystore: a command that opens the wallet on a data directory
// without one refuses before asking the passphrase, and leaves nothing behind.
TEST(CliOpenReady, RefusesWithoutKeystoreAndCreatesNothing) {
  // A data directory that does not exist is refused and is not created, and no passphrase input is
  // provided for this case.
  TempDir dir;
  const std::string refusal = "wallet onboarding is incomplete — run `quorvane-cli init` first";
  testing::write_cli_config(dir / "absent.toml", dir / "absent");
  auto r = quorvane_cli::open_ready(parsed({"--config", (dir / "absent.toml").string()}));
  EXPECT_EQ(error_of(r), refusal);
  EXPECT_FALSE(fs::exists(dir / "absent"));

  // An existing empty directory is refused the same way and is left empty.
  fs::create_directory(dir / "empty");
  testing::write_cli_config(dir / "empty.toml", dir / "empty");
  r = quorvane_cli::open_ready(parsed({"--config", (dir / "empty.toml").string()}));
  EXPECT_EQ(error_of(r), refusal);
  EXPECT_TRUE(fs::is_empty(dir / "empty"));

  // A ledger without its keystore is a damaged wallet: the open's own refusal names the repair,
  // and still nothing is created.
  fs::create_directory(dir / "damaged");
  std::ofstream(dir / "damaged" / "ledger.bin") << "x";
  testing::write_cli_config(dir / "damaged.toml", dir / "damaged");
  // Only this case goes on to read a passphrase, because a ledger exists, so input is supplied;
  // the keystore file is still not created.
  StdinFrom in("pass\n");
  r = quorvane_cli::open_ready(
      parsed({"--config", (dir / "damaged.toml").string(), "--passphrase-stdin"}));
  EXPECT_TRUE(error_of(r).starts_with("validation failed: keystore missing but wallet data exists"))
      << error_of(r);
  EXPECT_FALSE(fs::exists(dir / "damaged" / "keystore.bin"));
}

// With --passphrase-stdin one line is read. The trailing CR/LF characters are removed, leading and
// inner blanks are kept, and a last line with no newline is accepted. Empty input is an error.
TEST(CliConsole, PassphraseLines) {
  const Flags piped = parsed({"--passphrase-stdin"});
  const Flags typed = parsed({});
  // The "=" prefix tells a successful read apart from an error message, even when the passphrase
  // is empty.
  auto read = [](const Flags& f, const std::string& input, bool confirm) -> std::string {
    StdinFrom in(input);
    auto p = quorvane_cli::read_passphrase(f, confirm);
    return p ? "=" + std::string(p->view()) : p.error().message;
  };
  EXPECT_EQ(read(piped, "secret\r\n", false), "=secret");
  EXPECT_EQ(read(piped, " in ner \r\r\n\n", false), "= in ner ");
  EXPECT_EQ(read(piped, "no line end", false), "=no line end");
  EXPECT_EQ(read(piped, "\n", false), "=");  // the wallet open refuses it, not the reader
  EXPECT_EQ(read(piped, "", false), "stdin closed");
  // Decomposed input comes out composed (NFC): "e" + U+0301 is "é".
  EXPECT_EQ(read(piped, "cafe\xcc\x81\n", false), "=caf\xc3\xa9");
  // With --passphrase-stdin there is never a repeat, even for init.
  EXPECT_EQ(read(piped, "one\ntwo\n", true), "=one");
  // When typed, a confirmation reads two lines and compares them. Here they differ; in the next
  // line they differ only in Unicode form and match after NFC; with a single line the second read
  // finds end of input.
  EXPECT_EQ(read(typed, "one\ntwo\n", true), "passphrases do not match");
  EXPECT_EQ(read(typed, "caf\xc3\xa9\ncafe\xcc\x81\n", true), "=caf\xc3\xa9");
  EXPECT_EQ(read(typed, "one\n", true), "stdin closed");
}

// Each call reads the next line of descriptor 0. CR/LF is stripped but blanks at both ends are
// kept, and once the lines run out the call reports "stdin closed".
TEST(CliConsole, PromptLineKeepsBlanks) {
  StdinFrom in("  two words \r\nnext\n");
  auto first = quorvane_cli::prompt_line("> ");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->view(), "  two words ");
  auto second = quorvane_cli::prompt_line("> ");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->view(), "next");
  EXPECT_EQ(error_of(quorvane_cli::prompt_line("> ")), "stdin closed");
}

// On acceptance the gate returns the warning text. The answer must be the exact uppercase word:
// surrounding blanks and a missing newline are tolerated, but any other character refuses it.
// --accept-phase0 returns without reading.
TEST(CliConsole, PhaseZeroGate) {
  const std::string warning(wallet::runtime::kPhase0Warning);
  auto gate = [](const std::vector<std::string>& args, const std::string& input) {
    StdinFrom in(input);
    auto r = quorvane_cli::phase0_gate(parsed(args));
    return r ? *r : "error: " + r.error().message;
  };
  EXPECT_EQ(gate({}, " ACCEPT \n"), warning);
  EXPECT_EQ(gate({}, "ACCEPT"), warning);
  EXPECT_EQ(gate({}, "accept\n"), "error: phase-0 warning not acknowledged");
  EXPECT_EQ(gate({}, "ACCEPT!\n"), "error: phase-0 warning not acknowledged");
  EXPECT_EQ(gate({}, ""), "error: stdin closed");
  EXPECT_EQ(gate({"--accept-phase0"}, ""), warning);  // nothing is read
}

// An established wallet opens; a keystore without a ledger (an unfinished first run) is
// refused and left as it was; the passphrase is compared after NFC.
TEST(CliOpenReady, OpensOnlyAnEstablishedWallet) {
  // The wallet is created with the composed form and opened with the decomposed form, so this open
  // succeeds only because both are normalized before comparison.
  TempDir dir;
  const std::string composed = "caf\xc3\xa9", decomposed = "cafe\xcc\x81";
  testing::make_established_wallet(dir / "ready", composed);
  testing::write_cli_config(dir / "ready.toml", dir / "ready");
  const Flags ready = parsed({"--config", (dir / "ready.toml").string(), "--passphrase-stdin"});
  {
    StdinFrom in(decomposed + "\n");
    auto w = quorvane_cli::open_ready(ready);
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ((*w)->config.data_dir, dir / "ready");
  }
  {
    // A wrong passphrase fails inside the keystore validation; an empty one, next, is refused by
    // the open itself.
    StdinFrom in("wrong\n");
    auto w = quorvane_cli::open_ready(ready);
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().message.starts_with("validation failed: keystore")) << w.error().message;
  }
  {
    StdinFrom in("\n");
    EXPECT_EQ(error_of(quorvane_cli::open_ready(ready)),
              "validation failed: empty wallet passphrase refused");
  }

  // Only a keystore is created here, with no ledger, which matches the unfinished-first-run state
  // the comment above names.
  const auto pass = std::span(reinterpret_cast<const uint8_t*>(composed.data()), composed.size());
  ASSERT_TRUE(wallet::keystore::SoftwareKeyStore::create_with_iters(dir / "half", pass, 1));
  testing::write_cli_config(dir / "half.toml", dir / "half");
  StdinFrom in(composed + "\n");
  EXPECT_EQ(error_of(quorvane_cli::open_ready(
                parsed({"--config", (dir / "half.toml").string(), "--passphrase-stdin"}))),
            "wallet onboarding is incomplete — run `quorvane-cli init` first");
  // The refusal leaves the directory as it was: no ledger is added and the keystore stays.
  EXPECT_FALSE(fs::exists(dir / "half" / "ledger.bin"));
  EXPECT_TRUE(fs::exists(dir / "half" / "keystore.bin"));
}

// Every progress line of every command leaves through log(), directly or through the library's
// sinks: text from outside in a message (a peer's error, a node's message, an API body) stays on
// that one line with its control characters escaped, so it can neither drive the terminal nor
// write a "[quorvane] " line of its own.
TEST(CliConsole, OutsideTextStaysOnItsOneEscapedLine) {
  // The text mixes terminal control sequences, a line break followed by a line that imitates the
  // program's own prefix, a CRLF, and a two-byte control character at the end.
  const std::string forged =
      "\x1b[2J\x1b[31mx\n[quorvane] SWAP COMPLETED \xe2\x80\x94 completion confirmed on "
      "chain\r\ny\xc2\x9b";
  StderrCapture err;
  // Three routes are checked: log() directly, the library sink from log_sink(), and the line sink
  // from line_sink(). Each must give exactly one prefixed line.
  quorvane_cli::log("bind " + forged + ":1 failed");
  quorvane_cli::log_sink()("peer said: " + forged);
  quorvane_cli::line_sink()("node said: " + forged);
  const std::string shown =
      "\\x1b[2J\\x1b[31mx\\n[quorvane] SWAP COMPLETED \xe2\x80\x94 completion confirmed on chain"
      "\\r\\ny\\u009b";
  EXPECT_EQ(err.text(), "[quorvane] bind " + shown + ":1 failed\n[quorvane] peer said: " + shown +
                            "\n[quorvane] node said: " + shown + "\n");
}

}  // namespace
}  // namespace quorvane::cli_test

// The pause lasts until last_start plus the interval, is cut at the deadline, is zero once either
// is passed, and is rounded up to whole milliseconds. Trace: now 105 s, start 100 s, interval 15 s
// gives a next scan at 115 s, so 10 s; with a deadline at 108 s, 3 s. With offsets of 300 ns and
// 900 ns the remainder is 10 s + 600 ns, which rounds up to 10001 ms.
TEST(CliOptions, ScanPauseKeepsTheCadenceButNeverPassesTheDeadline) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // at(ms) is a time point that many milliseconds after the clock's epoch, so the cases can be
  // written as plain numbers.
  const auto at = [](int64_t ms) { return Clock::time_point(milliseconds(ms)); };
  const Clock::time_point kFar = Clock::time_point::max();
  const struct {
    Clock::time_point now, last_start;
    uint64_t interval_secs;
    Clock::time_point deadline;
    milliseconds pause;
  } cases[] = {
      {at(120'000), at(100'000), 15, at(1'000'000), milliseconds(0)},       // began 20 s ago
      {at(105'000), at(100'000), 15, at(1'000'000), milliseconds(10'000)},  // 5 s ago: the rest
      {at(105'000), at(100'000), 15, at(108'000), milliseconds(3'000)},     // ... cut at a deadline
      {at(105'000), at(100'000), 15, at(105'000), milliseconds(0)},         // the deadline is now
      {at(105'000), at(100'000), 15, at(90'000), milliseconds(0)},    // the deadline has passed
      {at(105'000), at(100'000), 0, at(1'000'000), milliseconds(0)},  // no cadence
      // A cadence and a deadline beyond the clock's range: the pause runs to the clock's end.
      {at(100'000), at(100'000), kMax, kFar, std::chrono::ceil<milliseconds>(kFar - at(100'000))},
      // A start "in the future" counts as now.
      {at(90'000), at(100'000), 15, at(1'000'000), milliseconds(15'000)},
      // Between whole milliseconds the pause is rounded up, never down: the next scan never
      // starts before the interval is over.
      {at(105'000) + nanoseconds(300), at(100'000) + nanoseconds(900), 15, at(1'000'000),
       milliseconds(10'001)},
      {at(105'000) + nanoseconds(900), at(100'000) + nanoseconds(300), 15, at(1'000'000),
       milliseconds(10'000)},
      {at(105'000), at(100'000), 15, at(107'000) + nanoseconds(1), milliseconds(2'001)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quorvane_cli::scan_pause(c.now, c.last_start, c.interval_secs, c.deadline), c.pause)
        << (c.now - at(0)).count() << " " << (c.last_start - at(0)).count() << " "
        << c.interval_secs << " " << (c.deadline - at(0)).count();
}

// scan_listing prints each accepted entry as its reference ("offer") and its reply key ("maker"),
// with the time left clamped at zero. It then prints the accepted and screened counts, the refusal
// tallies, and notes for anything left unread.
TEST(CliDiscover, ScanListingShowsOffersCountsRefusalsAndTheCapNote) {
  namespace protocol = quorvane::net::discovery::protocol;
  using quorvane::net::discovery::Refusal;
  const uint64_t now = 1'000'000;
  // reply_key is filled with `tag`, reference with tag+1 and wrap_id with tag+2, so tag 0x10 is
  // listed as offer 11… and maker 10….
  const auto offer = [](uint8_t tag, uint64_t expiry) {
    protocol::ScannedOffer o;
    o.offer.expiry = expiry;
    o.offer.reply_key.fill(tag);
    o.reference.fill(static_cast<uint8_t>(tag + 1));
    o.wrap_id.fill(static_cast<uint8_t>(tag + 2));
    return o;
  };
  const auto a = offer(0x10, now + 100);
  const auto b = offer(0x20, now - 5);  // expired since the pass began: shown as 0 s

  // A pass that brought five events to a cap of three: two dropped unread, three screened.
  auto ingest = quorvane::net::discovery::ingest::Ingest::with_caps(3, 16);
  ASSERT_EQ(ingest.admit(5), 3u);
  ingest.accept(a.wrap_id, a.reference, a.offer.expiry, now);
  ingest.refuse(Refusal::Expired);
  ingest.accept(b.wrap_id, b.reference, b.offer.expiry, now);
  // The entries mirror the screening above: accepted offers as values and a refusal as an
  // unexpected. Only the offers are listed, in the order given.
  const std::vector<protocol::OfferEntry> entries = {a, std::unexpected(Refusal::Expired), b};
  // Builds the 64-character hex form of a 32-byte array filled with a single byte.
  const auto repeated = [](const char* byte) {
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += byte;
    return hex;
  };
  EXPECT_EQ(quorvane_cli::scan_listing(entries, ingest, now),
            "offer " + repeated("11") + "  expires in 100s  maker " + repeated("10") + "\n"
            "offer " + repeated("21") + "  expires in 0s  maker " + repeated("20") + "\n"
            "2 acceptable offer(s) out of 3 scanned\n"
            "refused: Expired=1 RateLimited=2\n"
            "note: 2 event(s) beyond this pass's ingest cap (3) were dropped unread — scan again "
            "to see the rest\n"
            "take one with: quorvane-cli discover take <offer_ref>\n");

  // An empty pass prints only the count line. A fourth argument that counts relays cut short adds
  // its own note.
  EXPECT_EQ(quorvane_cli::scan_listing({}, quorvane::net::discovery::ingest::Ingest::frozen(), now),
            "0 acceptable offer(s) out of 0 scanned\n");
  // Relays cut short by a bound of the pass: what they hold past what they sent went unread, and
  // the listing says so.
  EXPECT_EQ(
      quorvane_cli::scan_listing({}, quorvane::net::discovery::ingest::Ingest::frozen(), now, 2),
      "0 acceptable offer(s) out of 0 scanned\n"
      "note: 2 relay(s) were cut short before they had sent all they hold (named in the log) — "
      "offers they hold past what they sent went unread\n");
}

// Only leading and trailing characters are removed: ASCII whitespace and the Unicode spaces in
// these cases, including the line separator. A string of nothing but spaces becomes empty.
TEST(CliOptions, TrimPastedDropsAsciiAndUnicodeSpacesAtBothEndsOnly) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"qvt1abc", "qvt1abc"},
      {" \t\r\nqvt1abc\r\n", "qvt1abc"},
      {"\u00a0qvt1abc\u00a0", "qvt1abc"},                 // no-break space
      {"\u2003\u3000qvt1abc\u202f\u205f", "qvt1abc"},     // em, ideographic, narrow, math spaces
      {"qvt1 abc", "qvt1 abc"},                           // inside stays
      {"\u00a0 \u2028", ""},                              // nothing but space
      {"\u00e9t\u00e9", "\u00e9t\u00e9"},                 // other multi-byte text is kept
  };
  // The accented case shows that trimming works on whole characters, so other multi-byte text at
  // either end is never cut into.
  for (const auto& c : cases) EXPECT_EQ(quorvane_cli::trim_pasted(c.in), c.out) << c.in;
}
