// Relays that fault on the way in, run as users run the verbs: a relay that drops each
// connection right after it opens is backed off and named instead of being dialed again (on a new
// Tor circuit) every pass. The good relays carry on.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "cli_discover/disc_wallet.h"
#include "support/scripted_relay.h"

namespace quorvane::cli_discover_test {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedRelay;
using Peer = ScriptedRelay::Peer;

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
