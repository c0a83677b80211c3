// Relays that fault on the way in, run as users run the verbs: a relay that never opens (its
// SOCKS step never answers, or its upgrade answer drips) no longer holds a verb past its own time
// budget, and a relay that drops each connection right after it opens is backed off and named
// instead of being dialed again (on a new Tor circuit) every pass. The good relays carry on.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "cli_discover/disc_wallet.h"
#include "support/scripted_relay.h"

namespace quorvane::cli_discover_test {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedRelay;
using Peer = ScriptedRelay::Peer;

// A relay that never opens used to add its whole opening time-out to the start of every verb:
// 120 s for a SOCKS step that never answers (`scan --wait-secs 10` took 131.8 s), 60 s for an
// upgrade answer that drips. The first pass's budget bounds the opening too: the scan ends about
// when --wait-secs says, lists the offer the other relays carry, and names the relay that had
// not opened.
TEST(DiscoverBudget, TheFirstPassBoundsTheOpeningOfTheRelays) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  RelaySet good(3);
  QV_SKIP_WITHOUT_RELAYS(good);
  const DiscWallet maker({.relays = good.config_list(), .torrc = good.forwards()});
  const CliResult offer = maker.run({"discover", "offer", "--wait-secs", "0"});
  ASSERT_EQ(offer.status, 0) << offer.err;
  const std::string ref = offer.out.substr(0, 64);

  // Answers the upgrade with its status line, then one byte of header every two seconds.
  ScriptedRelay dripping(
      [](Peer& p) {
        if (!p.send_raw("HTTP/1.1 101 Switching Protocols\r\n")) return;
        for (;;) {
          const auto until = std::chrono::steady_clock::now() + 2s;
          while (!p.stopping() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
          if (p.stopping() || !p.send_raw("x")) return;
        }
      },
      [](const std::string&, const std::string&) { return std::optional<std::string>(""); });
  const std::string bad = relay_onion(9);
  const struct {
    const char* name;
    std::string torrc;
  } cases[] = {
      {"its SOCKS step never answers", "FakeTor silent " + bad + ":80\n"},
      {"its upgrade answer drips",
       "FakeTor forward " + bad + ":80 " + std::to_string(dripping.port()) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DiscWallet scanner(
        {.relays = "ws://" + bad + ";" + good.config_list(), .torrc = good.forwards() + c.torrc});
    const auto start = std::chrono::steady_clock::now();
    const CliResult r = scanner.run({"discover", "scan", "--wait-secs", "10"});
    const auto took = std::chrono::steady_clock::now() - start;
    std::cerr << "[ " << c.name << " ] scan --wait-secs 10 took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("offer " + ref + "  expires in "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[quorvane] offer scan: no answer from ws://" + bad +
                         " (relay: still connecting)\n"),
              std::string::npos)
        << r.err;
    // Opening the wallet and tor come on top of the 10 s; the opening time-outs do not.
    EXPECT_LT(took, 50s) << r.err;
  }
}

// A relay that cuts the connection mid-frame on every message, listed first, used to be dialed
// on every pass and every publish: about once a second with --poll-secs 1, each time on a new
// Tor circuit. Each connection it drops right after it opened lengthens its pause (2, 4, 8, 16 s),
// the passes name it with why, and the good relays serve the offer meanwhile.
TEST(DiscoverBackOff, ARelayThatDropsRightAfterItOpensIsBackedOffAndNamed) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  RelaySet good(3);
  QV_SKIP_WITHOUT_RELAYS(good);
  ScriptedRelay cutter([](Peer& p) {
    if (p.read_text()) p.send_raw("\x81\x7e\x01");  // the head of a frame, and the end
  });
  const std::string bad = "ws://" + relay_onion(9);
  const DiscWallet maker({.relays = bad + ";" + good.config_list(),
                          .torrc = good.forwards() + "FakeTor forward " + relay_onion(9) + ":80 " +
                                   std::to_string(cutter.port()) + "\n"});
  auto offer = maker.start({"discover", "offer", "--wait-secs", "30", "--poll-secs", "1"});
  const auto published = stdout_lines(*offer, 1, 240s);
  ASSERT_EQ(published.size(), 1u) << offer->err();
  const int dials_before = cutter.accepted();
  const CliResult r = offer->finish();
  const int dials = cutter.accepted() - dials_before;
  std::cerr << "[ back-off ] " << dials << " dial(s) of the dropping relay in 30 s of serving\n";
  EXPECT_EQ(r.status, 0) << r.err;
  // Thirty one-second passes used to dial it about thirty times.
  EXPECT_LE(dials, 8) << r.err;
  EXPECT_GE(dials, 1) << r.err;
  EXPECT_NE(r.err.find("[quorvane] take scan: no answer from " + bad +
                       " (relay: not connected (dropped right after opening, "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" — backing off, next dial in "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace quorvane::cli_discover_test
