// Two quorvane-cli processes that share nothing but three real relays on loopback and the fake
// tor (each wallet its own tor child; the fakes share one onion table, so an onion one of them
// publishes is reachable through the other) meet by discovery: the maker's `discover offer`,
// the taker's `discover scan` and `discover take --meet-only`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cli_discover/disc_wallet.h"
#include "net/discovery/refusal.h"
#include "net/onion/onion.h"
#include "support/regtest_node.h"
#include "support/rpc_count_proxy.h"
#include "support/tor_support.h"
#include "wallet/peer/ticket.h"

namespace quorvane::cli_discover_test {
namespace {

using namespace std::chrono_literals;

bool has_line(const std::string& err, const std::string& text) {
  return err.find("[quorvane] " + text + "\n") != std::string::npos;
}

// Everything two meeting wallets share: the relays and the fake tors' onion table.
struct Meeting {
  RelaySet relays{3};
  testing::TempDir registry;

  std::string torrc() const {
    return relays.forwards() + "FakeTor registry " + registry.path().string() + "\n";
  }
  WalletSpec spec(std::string extra = "") const {
    return {.relays = relays.config_list(), .torrc = torrc(), .extra = std::move(extra)};
  }
  // True while the onion of `host` is still published.
  bool onion_live(const std::string& host) const {
    return fs::exists(registry / ("onion-" + host.substr(0, host.size() - 6)));
  }
};

TEST(DiscoverMeeting, MakerAndTakerMeetAndTheTicketDialsTheMakersOnion) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  Meeting m;
  QV_SKIP_WITHOUT_RELAYS(m.relays);
  const DiscWallet maker(m.spec());
  const DiscWallet taker(m.spec());

  auto offer = maker.start(
      {"discover", "offer", "--ttl-mins", "2", "--wait-secs", "60", "--poll-secs", "2"});
  const auto published = stdout_lines(*offer, 1, 120s);
  ASSERT_EQ(published.size(), 1u) << offer->err();
  const std::string ref = published[0];
  ASSERT_THAT(ref, ::testing::MatchesRegex("[0-9a-f]{64}"));

  const CliResult scan = taker.run({"discover", "scan", "--wait-secs", "10"});
  ASSERT_EQ(scan.status, 0) << scan.err;
  EXPECT_THAT(scan.out, ::testing::MatchesRegex("offer " + ref +
                           "  expires in [0-9]+s  maker [0-9a-f]{64}\n"
                           "1 acceptable offer\\(s\\) out of 1 scanned\n"
                           "take one with: quorvane-cli discover take <offer_ref>\n"));
  EXPECT_TRUE(has_line(scan.err, "relays: 3/3 connected (signed quorum_q = 3)")) << scan.err;
  EXPECT_FALSE(taker.tor_running()) << "scan left its tor running";

  const CliResult took = taker.run({"discover", "take", ref, "--meet-only", "--ttl-mins", "1",
                                    "--wait-secs", "90", "--poll-secs", "2"});
  ASSERT_EQ(took.status, 0) << took.err;
  ASSERT_TRUE(took.out.starts_with("qvt1") && took.out.ends_with("\n")) << took.out;
  const std::string ticket_text = took.out.substr(0, took.out.size() - 1);
  auto ticket = wallet::ticket::Ticket::decode(ticket_text);
  ASSERT_TRUE(ticket) << ticket.error().display();
  EXPECT_TRUE(net::onion::is_onion_host(ticket->host)) << ticket->host;
  EXPECT_EQ(ticket->port, 9735);
  EXPECT_EQ(log_lines(took.err, "rendezvous ticket received: onion " + ticket->host +
                                    " port 9735, window closes in ")
                .size(),
            1u)
      << took.err;
  EXPECT_TRUE(has_line(took.err,
                       "--meet-only: stopping at the ticket. It is the VERBATIM qvt1 "
                       "string the maker minted; nothing was leased."))
      << took.err;

  // The maker printed the same ticket after its reference, and its onion listens now.
  const auto maker_out = stdout_lines(*offer, 2, 30s);
  ASSERT_EQ(maker_out.size(), 2u) << offer->err();
  EXPECT_EQ(maker_out[1], ticket_text);
  ASSERT_TRUE(m.onion_live(ticket->host));
  const net::onion::LogSink quiet = [](std::string_view) {};
  auto dialed = net::onion::dial_onion(maker.socks_addr(), ticket->host, 9735, 0, 0ms, quiet);
  ASSERT_TRUE(dialed) << dialed.error().display();
  dialed->shutdown();
  const auto socks_log = testing::read_lines(maker.tor_dir() / "fake-tor.log");
  EXPECT_NE(
      std::find(socks_log.begin(), socks_log.end(), "socks connect " + ticket->host + ":9735 0"),
      socks_log.end());

  // Nobody completes the rendezvous: the window runs out, the onion goes, and the next cycle
  // charges the offer one take-and-vanish.
  offer->wait_err("take-and-vanish #1) — this offer waits 600s before opening another.", 0, 150s);
  const CliResult made = offer->finish();
  EXPECT_EQ(made.status, 0) << made.err;
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << "maker:\n" << made.err << "taker:\n" << took.err;
  for (const std::string line :
       {"minting the offer's proof of work (20 bits — seconds, not minutes)…",
        "take accepted — arming ONE ephemeral onion for this rendezvous",
        "minting the reply's proof of work…",
        "meet plane done — this session settles nothing. Re-run with `--serve` to carry an "
        "accepted take through the onion into the swap itself.",
        "rendezvous window closed — onion torn down",
        "the rendezvous window closed with nobody on it (take-and-vanish #1) — this offer waits "
        "600s before opening another. Nothing was leased and nothing is owed; the cooldown only "
        "bounds how fast one offer can be made to mint onions."})
    EXPECT_TRUE(has_line(made.err, line)) << line << "\n" << made.err;
  EXPECT_EQ(
      log_lines(made.err, "offer published to 3 relay(s); ref " + ref + " expires in 120s").size(),
      1u)
      << made.err;
  EXPECT_EQ(log_lines(made.err, "rendezvous reply published: onion " + ticket->host +
                                    " port 9735, window closes in ")
                .size(),
            1u)
      << made.err;
  // Every relay took the offer and the reply: no publish report.
  EXPECT_EQ(made.err.find(" publish: "), std::string::npos) << made.err;
  EXPECT_EQ(took.err.find("take publish: "), std::string::npos) << took.err;
  EXPECT_FALSE(m.onion_live(ticket->host)) << "the window's onion outlived it";
  EXPECT_FALSE(maker.tor_running());
  EXPECT_FALSE(taker.tor_running());
}

// The first stdout line of a running maker (its offer reference), or a test failure.
std::string offer_ref_of(CliSession& offer) {
  const auto lines = stdout_lines(offer, 1, 120s);
  if (lines.size() != 1) ADD_FAILURE() << "no offer reference:\n" << offer.err();
  return lines.empty() ? "" : lines[0];
}

// A maker serving one offer (two minutes' lifetime, `wait_secs` of budget), its swap loop
// polling every second once a taker arrives.
std::unique_ptr<CliSession> serve_offer(const DiscWallet& maker, const std::string& wait_secs) {
  return maker.start({"discover", "offer", "--serve", "--ttl-mins", "2", "--wait-secs", wait_secs,
                      "--poll-secs", "2", "--swap-poll-secs", "1"});
}

// The taker's `take --meet-only` of `ref`.
CliResult meet_only(const DiscWallet& taker, const std::string& ref) {
  return taker.run({"discover", "take", ref, "--meet-only", "--ttl-mins", "1", "--wait-secs", "90",
                    "--poll-secs", "2"});
}

// One side of a meeting that reached the swap loop: its rendezvous line, then a handshake that
// agreed on network and signed params and a lease that found no coin. Nothing is leased and its
// tor is gone.
void expect_stopped_at_the_lease(const DiscWallet& w, const CliResult& r,
                                 const std::string& rendezvous_line) {
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(has_line(r.err, rendezvous_line)) << r.err;
  EXPECT_TRUE(r.err.ends_with(
      "error: validation failed: no mature pre-encumbrance coin to fund the swap — onboard a "
      "deposit first\nrun `quorvane-cli help` for usage\n"))
      << r.err;
  EXPECT_FALSE(w.tor_running());
  EXPECT_EQ(w.data_listing().size(), 2u) << "only keystore.bin and ledger.bin: nothing leased";
}

// A maker and a taker that both have a [node], for the serving maker's settlement preflight and
// the taker's swap: a regtest node (the only chain a test can run) seen through a proxy that
// names it testnet4, since these testnet wallets refuse a node on any other chain.
class DiscoverServe : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_SKIP_WITHOUT_RELAY_ORACLE();
    QV_SKIP_WITHOUT_RELAYS(meeting_.relays);
    std::string why;
    node_ = testing::RegtestNode::start(&why);
    if (!node_) {
      std::fprintf(stderr, "\n*** SKIPPING real-node test: %s ***\n\n", why.c_str());
      GTEST_SKIP() << "no regtest node: " << why;
    }
    as_testnet4_ = std::make_unique<testing::RpcCountProxy>(node_->rpc_url(), node_->cookie_file());
    as_testnet4_->claim_chain("testnet4");
    maker_ = std::make_unique<DiscWallet>(meeting_.spec("\n" + as_testnet4_->node_section()));
    taker_ = std::make_unique<DiscWallet>(meeting_.spec("\n" + as_testnet4_->node_section()));
  }

  // The maker serves an offer and the taker takes it with --meet-only.
  struct MetOnly {
    std::unique_ptr<CliSession> offer;
    std::string ref;
    CliResult took;
  };
  MetOnly meet_only_on_a_served_offer(const std::string& wait_secs = "60") const {
    MetOnly met{serve_offer(*maker_, wait_secs), "", {}};
    met.ref = offer_ref_of(*met.offer);
    if (!met.ref.empty()) met.took = meet_only(*taker_, met.ref);
    return met;
  }

  Meeting meeting_;
  std::unique_ptr<testing::RegtestNode> node_;
  std::unique_ptr<testing::RpcCountProxy> as_testnet4_;
  std::unique_ptr<DiscWallet> maker_, taker_;
};

// A taker that takes and never comes to the onion costs a serving maker one strike and a
// 600-second cooldown; the maker keeps serving, refuses the takes that come while it cools down,
// and settles nothing.
TEST_F(DiscoverServe, ATakerWhoNeverDialsIsChargedATakeAndVanish) {
  const DiscWallet& maker = *maker_;

  auto [offer, ref, took] = meet_only_on_a_served_offer("110");
  ASSERT_EQ(took.status, 0) << took.err;
  const std::string charged =
      "take-and-vanish #1 charged to this offer — it opens another window in 600s and keeps "
      "serving until --wait-secs runs out. Nothing was leased and nothing is owed.";
  offer->wait_err(charged, 0, 150s);
  // A fresh take while the offer cools down gets no answer.
  const CliResult again = taker_->run({"discover", "take", ref, "--meet-only", "--ttl-mins", "1",
                                       "--wait-secs", "15", "--poll-secs", "2"});
  EXPECT_EQ(again.status, 2);
  EXPECT_TRUE(again.err.ends_with(
      "error: no rendezvous reply before the deadline — the maker went quiet or another taker "
      "holds its window. A retry is a fresh take; nothing was leased.\n"
      "run `quorvane-cli help` for usage\n"))
      << again.err;
  const CliResult made = offer->finish();
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << "maker:\n" << made.err;
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, ref + "\n" + took.out);
  EXPECT_EQ(
      log_lines(made.err, "listening on the onion for the taker that holds this ticket (up to ")
          .size(),
      1u)
      << made.err;
  EXPECT_TRUE(has_line(made.err, charged)) << made.err;
  // One line per pass, with a count per kind of refusal.
  EXPECT_TRUE(has_line(
      made.err, "take refused: 1 × " +
                    std::string(net::discovery::message(net::discovery::Refusal::OfferCooling))))
      << made.err;
  EXPECT_TRUE(has_line(made.err,
                       "the --wait-secs serving budget is spent after 1 rendezvous — "
                       "this offer stops here. Nothing was leased and nothing is owed."))
      << made.err;
  EXPECT_EQ(made.err.find("negotiating"), std::string::npos) << made.err;
  EXPECT_FALSE(maker.tor_running());
}

// The settlement half. Discovery is testnet-only and the node here is regtest, and a testnet
// wallet's coins only mature after its real onboarding delay, so no discovered meeting can be
// carried to a funded swap in a test. What can be shown: the ticket the taker's discovery
// printed is taken by `swap --take` as it stands, dialed over Tor, the rendezvous completes on
// the serving maker's onion, both run loops start and agree on network and signed params in
// the handshake, and both stop cleanly at the first thing neither wallet has: a coin to lease.
TEST_F(DiscoverServe, TheDiscoveredTicketCarriesSwapTakeIntoTheHandshake) {
  const DiscWallet& maker = *maker_;
  const DiscWallet& taker = *taker_;

  auto [offer, ref, took] = meet_only_on_a_served_offer();
  ASSERT_EQ(took.status, 0) << took.err;
  const std::string ticket = took.out.substr(0, took.out.find('\n'));

  const CliResult swap =
      taker.run({"swap", "--take", ticket, "--poll-secs", "1", "--connect-retries", "3"});
  const CliResult made = offer->finish();
  if (std::getenv("QV_SHOW_LOGS"))
    std::cerr << "maker:\n" << made.err << "swap --take:\n" << swap.err;
  expect_stopped_at_the_lease(taker, swap, "ticket rendezvous ok — negotiating");
  expect_stopped_at_the_lease(maker, made, "onion rendezvous ok — negotiating");
}

// The whole discovered road without a ticket in anyone's hands: the taker's settling `take`
// dials the reply's onion itself and both sides hand their transport to the swap run loop,
// which stops at the missing coin as above.
TEST_F(DiscoverServe, ASettlingTakeDialsTheRendezvousAndHandsOverToTheSwap) {
  const DiscWallet& maker = *maker_;
  const DiscWallet& taker = *taker_;

  auto offer = serve_offer(maker, "60");
  ASSERT_FALSE(offer_ref_of(*offer).empty());
  const CliResult took =
      taker.run({"discover", "take", "--ttl-mins", "1", "--wait-secs", "90", "--poll-secs", "2",
                 "--connect-retries", "3", "--swap-poll-secs", "1"});
  const CliResult made = offer->finish();
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << "maker:\n" << made.err << "taker:\n" << took.err;
  // The only offer on the relays is taken without naming it; the ticket is printed before the
  // dial, alone on its line.
  ASSERT_TRUE(took.out.starts_with("qvt1")) << took.out;
  auto ticket = wallet::ticket::Ticket::decode(took.out.substr(0, took.out.find('\n')));
  ASSERT_TRUE(ticket);
  EXPECT_TRUE(has_line(took.err, "dialing the rendezvous onion at " + ticket->addr() + " over tor"))
      << took.err;
  expect_stopped_at_the_lease(taker, took, "onion rendezvous ok — negotiating");
  expect_stopped_at_the_lease(maker, made, "onion rendezvous ok — negotiating");
}

}  // namespace
}  // namespace quorvane::cli_discover_test
