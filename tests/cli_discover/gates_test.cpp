// `discover` refusals and the doctor, run as a user runs them: every refusal comes with its exact
// text and exit status 2, before anything is started (no tor child, no file of the wallet
// touched); the doctor reports the same conditions on standard output and succeeds.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "cli_discover/disc_wallet.h"
#include "net/discovery/refusal.h"
#include "net/discovery/relays.h"

namespace quorvane::cli_discover_test {
namespace {

using net::discovery::message;
using net::discovery::Refusal;

// The usage line that closes the standard error of every refused run, after the error line itself.
const std::string kHint = "run `quorvane-cli help` for usage\n";

// Builds the whole expected standard error for a refusal, so tests compare the full text rather
// than a piece of it: failure("x") gives "error: x\n" followed by kHint.
std::string failure(const std::string& text) {
  return "error: " + text + "\n" + kHint;
}

std::string refusal(Refusal r) {
  // The gate's text is copied into a std::string so that hints such as kTorHint can be joined to
  // it with +.
  return std::string(message(r));
}

// Starts with a line break, so when appended to the TorRequired text the hint sits on its own
// line, and failure() then adds the usage line after it.
const std::string kTorHint =
    "\nhint: set tor.mode = \"external\" and tor.exe_path in quorvane.toml (bridges: tor.bridges "
    "+ tor.pt_dir if your network blocks Tor)";
const std::string kDryRun =
    "discover does not support --dry-run (a swap is a live two-party exchange); use `recover "
    "--dry-run` to observe decisions";
// 1440 minutes is 24 × 60, so an offer accepts 1 through 1440 inclusive; the cases try 0, 1440,
// 1441 and a far larger value.
const std::string kOfferTtl = "--ttl-mins must be 1..=1440 (an offer may not outlive 24 h)";
// A take is held to 60 minutes; the cases try 0, 60 and 61.
const std::string kTakeTtl =
    "--ttl-mins must be 1..=60 for a take (a take may not outlive one hour)";

// Three relay names that nothing answers: the gates under test refuse before any is dialed.
std::string three_relays() {
  // Entries are joined with ';', the separator of the configured relay list; indices 0 to 2 give
  // three different onion names, enough for a quorum of three.
  return "ws://" + relay_onion(0) + ";ws://" + relay_onion(1) + ";ws://" + relay_onion(2);
}

TEST(DiscoverVerbs, MissingEmptyAndUnknownVerbsAreRefusedBeforeTheWalletOpens) {
  // No configuration exists here: a verb error must come first.
  testing::TempDir nowhere;
  const std::string needs = "discover needs a subcommand: doctor | scan | offer | take";
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"discover"}, needs},
      {{"discover", ""}, needs},
      {{"discover", "Scan"},
       "unknown discover subcommand `Scan` (expected doctor, scan, offer, or take)"},
      {{"discover", "list"},
       "unknown discover subcommand `list` (expected doctor, scan, offer, or take)"},
  };
  // Each case points --config at a file that does not exist in an empty directory, so getting the
  // verb error rather than a configuration error shows the verb is judged first. "Scan" shows the
  // match is case-sensitive, and an empty verb is treated like a missing one.
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--config", (nowhere / "absent.toml").string()});
    // The second argument is standard input, as the passphrase test below uses it, and is empty
    // here; the third is the directory the CLI runs in.
    const CliResult r = cli_wallet_test::run_cli(args, "", nowhere.path());
    // Exit status 2 marks a refusal; the expected error is streamed so a failing case can be told
    // apart.
    EXPECT_EQ(r.status, 2) << c.error;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, failure(c.error));
  }
}

// One refusal of a meeting or scan verb: the wallet, the arguments and the whole error text.
struct GateCase {
  // Label given to SCOPED_TRACE, so a failure names its case.
  std::string name;
  WalletSpec spec;
  std::vector<std::string> args;
  std::string error;
};

TEST(DiscoverGates, EachGateRefusesWithItsTextAndStartsNothing) {
  // Each wallet differs from the defaults in one way that fails one gate: regtest fails
  // testnet-only, the curated list holds two relays against a quorum of three, and tor off fails
  // the Tor gate.
  const WalletSpec regtest{.network = "regtest", .relays = three_relays()};
  const WalletSpec curated{.relays = curated_relays()};
  const WalletSpec tor_off{.tor = false, .relays = three_relays()};
  // Passes every gate up to Tor: what it refuses, it refuses before Tor starts.
  const WalletSpec ready{.relays = three_relays()};
  const std::string kPoll = "--poll-secs must be at least 1";
  // 63 hex digits, one short of the 64 a ref needs.
  const std::string ref63(63, 'a');
  // Several cases fix the order of the checks. A flag or ref error shown on the curated wallet,
  // which the relay gate would refuse, means that check runs before the relay gate. An accepted
  // ttl on regtest falls through to TestnetOnly, so ttl limits come before the network gate.
  // Likewise "-1" fails as a number before any gate.
  const GateCase cases[] = {
      {"regtest scan", regtest, {"discover", "scan"}, refusal(Refusal::TestnetOnly)},
      {"regtest offer", regtest, {"discover", "offer"}, refusal(Refusal::TestnetOnly)},
      {"regtest take", regtest, {"discover", "take", "--meet-only"}, refusal(Refusal::TestnetOnly)},
      {"default relays scan", curated, {"discover", "scan"}, refusal(Refusal::RelaysTooFew)},
      {"default relays take",
       curated,
       {"discover", "take", "--meet-only"},
       refusal(Refusal::RelaysTooFew)},
      {"tor off scan", tor_off, {"discover", "scan"}, refusal(Refusal::TorRequired) + kTorHint},
      {"tor off offer", tor_off, {"discover", "offer"}, refusal(Refusal::TorRequired) + kTorHint},
      // Lifetime bounds: the accepted values run on into the next gate (testnet).
      {"offer ttl 1440",
       regtest,
       {"discover", "offer", "--ttl-mins", "1440"},
       refusal(Refusal::TestnetOnly)},
      {"offer ttl 1441", regtest, {"discover", "offer", "--ttl-mins", "1441"}, kOfferTtl},
      {"offer ttl 0", regtest, {"discover", "offer", "--ttl-mins", "0"}, kOfferTtl},
      {"offer ttl overflowing",
       regtest,
       {"discover", "offer", "--ttl-mins", "307445734561825861"},
       kOfferTtl},
      {"take ttl 60",
       regtest,
       {"discover", "take", "--meet-only", "--ttl-mins", "60"},
       refusal(Refusal::TestnetOnly)},
      {"take ttl 61", regtest, {"discover", "take", "--ttl-mins", "61"}, kTakeTtl},
      {"take ttl 0", regtest, {"discover", "take", "--ttl-mins", "0"}, kTakeTtl},
      {"offer dry run", curated, {"discover", "offer", "--dry-run"}, kDryRun},
      {"take meet-only dry run",
       curated,
       {"discover", "take", "--meet-only", "--dry-run"},
       kDryRun},
      {"take 63-digit ref",
       curated,
       {"discover", "take", ref63},
       "the offer ref must be 64 hex characters (copy it from `discover scan`)"},
      {"take non-hex ref",
       curated,
       {"discover", "take", std::string(63, 'a') + "g"},
       "the offer ref must be 64 hex characters (copy it from `discover scan`)"},
      // A reference pasted with a no-break space and a line break around it is fine.
      {"take pasted ref",
       regtest,
       {"discover", "take", "\u00a0" + std::string(64, 'A') + "\n", "--meet-only"},
       refusal(Refusal::TestnetOnly)},
      {"bad number",
       curated,
       {"discover", "scan", "--wait-secs", "-1"},
       "--wait-secs: not a number"},
      // A zero cadence would scan (and reopen dropped relays) as fast as the machine goes.
      {"offer poll 0", ready, {"discover", "offer", "--wait-secs", "5", "--poll-secs", "0"}, kPoll},
      {"take poll 0", ready, {"discover", "take", "--meet-only", "--poll-secs", "0"}, kPoll},
      {"scan poll 0", ready, {"discover", "scan", "--poll-secs", "0"}, kPoll},
      {"take swap poll 0",
       ready,
       {"discover", "take", "--swap-poll-secs", "0"},
       "--swap-poll-secs must be at least 1"},
      // One relay written three ways is one relay, short of the quorum of three.
      {"one relay three ways",
       {.relays = "ws://" + relay_onion(0) + ";ws://" + relay_onion(0) + "/;ws://" +
                  relay_onion(0) + ":80"},
       {"discover", "scan"},
       "config invalid: discovery.relays: items 1 and 2 name the same relay (the same host and "
       "port, written another way) — list each relay once (the publish quorum counts DISTINCT "
       "relays)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DiscWallet w(c.spec);
    // Snapshot of the wallet's data directory; comparing it after the run is how the test sees
    // that no file was created, removed or changed.
    const auto before = w.data_listing();
    const CliResult r = w.run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, failure(c.error));
    // Each refusal must come before a tor child is launched, not after it.
    EXPECT_FALSE(w.tor_started()) << "a tor child was started";
    EXPECT_EQ(w.data_listing(), before);
  }
}

TEST(DiscoverGates, AMalformedTakeRefIsRefusedBeforeTheWalletOpens) {
  // A wrong passphrase would fail the open; the reference is judged first.
  const DiscWallet w({.relays = three_relays()});
  // run_cli is called directly so a wrong passphrase can be fed on standard input. The ref is 63
  // 'f' between spaces, so trimming leaves it one digit short. Getting the ref error rather than a
  // passphrase error shows the ref is judged before the wallet is opened.
  const CliResult r =
      cli_wallet_test::run_cli({"discover", "take", " " + std::string(63, 'f') + " ", "--config",
                                w.config().string(), "--passphrase-stdin"},
                               "not the passphrase\n", w.root());
  EXPECT_EQ(r.err,
            failure("the offer ref must be 64 hex characters (copy it from `discover scan`)"));
}

// The doctor's report on the default relay list: testnet, two curated relays, quorum 3.
TEST(DiscoverDoctor, DefaultRelayListIsRefusedWithTheNoteBlock) {
  // The curated list fails the relay gate, yet the doctor only reports this: it exits 0 and writes
  // the report to standard output.
  const DiscWallet w({.relays = curated_relays()});
  const CliResult r = w.run({"discover", "doctor"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto& c = net::discovery::relays::kCuratedRelays;
  // Fourteen spaces, the width of labels such as "network:      ", so continuation lines line up
  // under the values.
  const std::string pad = "              ";
  const std::string too_few = refusal(Refusal::RelaysTooFew);
  // The report is compared whole; the two relay names come from kCuratedRelays and the ports from
  // this wallet's tor settings, so only those vary between machines.
  EXPECT_EQ(r.out,
            "=== quorvane discover doctor ===\n"
            "network:      testnet (ok — discovery is testnet-only)\n"
            "quorum_q:     3 (from the ACTIVE SIGNED MANIFEST — not a flag)\n"
            "relays:       2 configured\n"
            "  " +
                std::string(c[0]) +
                "\n"
                "  " +
                std::string(c[1]) + "\n" + pad + "REFUSED — " + too_few +
                "\n"
                "relay list:   CURATED (2026-07-27.1) — the list every wallet ships\n" +
                pad + "with, unmodified. That sameness IS the anonymity property.\n" + pad +
                "NOTE: the curated list holds 2 relay(s) and quorum_q is 3.\n" + pad +
                "Only two public ws:// onion relays were alive when it was measured\n" + pad +
                "(README, section \"Discovery\"). Reaching quorum today means adding\n" +
                pad + "relays — which is exactly what makes a list CUSTOM. That trade is\n" + pad +
                "real and it is yours; it is not a bug to be worked around in code.\n"
                "tor:          external, socks " +
                std::to_string(w.socks_port()) + " control " + std::to_string(w.control_port()) +
                " (exe: present)\n" + pad +
                "bootstrap is not attempted here — run `discover scan` to exercise it\n"
                "gate:         REFUSED — " +
                too_few +
                "\n"
                "=== end doctor ===\n");
  EXPECT_EQ(r.err, "");
  // The doctor checks the tor executable but does not start it, as its own bootstrap line says.
  EXPECT_FALSE(w.tor_started());
}

// The section the doctor and the configuration template point to is there, and says what they
// send the reader for.
TEST(DiscoverDoctor, TheReadmeSectionItCitesExists) {
  std::ifstream in(std::string(QUORVANE_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(in) << "README.md";
  // The whole README is read into one string through stream iterators.
  const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t at = readme.find("\n## Discovery");
  ASSERT_NE(at, std::string::npos);
  // Searching from at + 1 skips the heading's own "\n## ", so the next match is the following
  // section's heading.
  const size_t end = readme.find("\n## ", at + 1);
  // With no later heading, end is npos and substr takes the rest of the file; otherwise the length
  // is end - at.
  const std::string section = readme.substr(at, end == std::string::npos ? end : end - at);
  // Each term the doctor's note and the configuration refer to must appear inside this section,
  // not merely somewhere in the file.
  for (const char* needle : {"quorum_q", "CURATED", "CUSTOM", "fingerprint", "2026-07-27.1"})
    EXPECT_NE(section.find(needle), std::string::npos) << needle;
}

// Each wallet reaches a different condition, and the doctor must name it in its report while still
// exiting 0.
TEST(DiscoverDoctor, EachConditionShowsInTheReportAndTheVerbStillSucceeds) {
  const struct {
    std::string name;
    WalletSpec spec;
    // Both lists hold substrings of standard output. The regtest case's absent entry shows three
    // relays pass the relay line. The "ready" case's absent "REFUSED" rules out a refusal anywhere
    // in the report.
    std::vector<std::string> present, absent;
  } cases[] = {
      {"regtest",
       {.network = "regtest", .relays = three_relays()},
       {"network:      regtest (REFUSED — discovery is testnet-only (settlement and manual "
        "peering are unaffected))\n",
        "gate:         REFUSED — " + refusal(Refusal::TestnetOnly) + "\n",
        "relay list:   CUSTOM — this is not the curated set (2026-07-27.1),\n"},
       {"              REFUSED — "}},
      {"missing tor executable",
       {.relays = three_relays(), .tor_exe = "/nonexistent/tor"},
       {"(exe: MISSING)\n", "gate:         network + relays ok; Tor decides the rest\n"},
       {"present"}},
      {"tor off",
       {.tor = false, .relays = three_relays()},
       {"tor:          off — " + refusal(Refusal::TorRequired) + "\n",
        "gate:         REFUSED — " + refusal(Refusal::TorRequired) + "\n"},
       {"external"}},
      {"ready but for tor",
       {.relays = three_relays()},
       {"relays:       3 configured\n", "gate:         network + relays ok; Tor decides the rest\n",
        "              so it is yours alone, and a DISTINCTIVE relay set is itself a\n"},
       {"REFUSED"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DiscWallet w(c.spec);
    const CliResult r = w.run({"discover", "doctor"});
    EXPECT_EQ(r.status, 0) << r.err;
    // On a miss the whole report is printed, so the differing line can be read.
    for (const auto& text : c.present) EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
    for (const auto& text : c.absent) EXPECT_EQ(r.out.find(text), std::string::npos) << r.out;
    // No condition, not even a missing executable, makes the doctor start tor.
    EXPECT_FALSE(w.tor_started());
  }
}

}  // namespace
}  // namespace quorvane::cli_discover_test
