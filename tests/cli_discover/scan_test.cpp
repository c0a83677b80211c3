// `discover scan` against real relays: a relay flooded with junk wraps does not hide the good
// offer that the other relays carry, the junk is refused, counted and bounded per relay, and an
// unreachable relay is a warning, not a failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "cli_discover/disc_wallet.h"
#include "net/discovery/protocol/offer_take.h"
#include "net/discovery/refusal.h"
#include "net/nostr/event.h"
#include "net/nostr/relay_connection.h"
#include "net_relay/relay_fixture.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "support/scripted_relay.h"
#include "support/tor_support.h"

namespace quorvane::cli_discover_test {
namespace {

using namespace std::chrono_literals;
namespace relay = net::nostr::relay;

// Publishes `n` events, the i-th made by `make` (i), straight to the relay on `port`.
void publish_straight(uint16_t port, size_t n,
                      const std::function<net::nostr::event::Event(size_t)>& make) {
  auto url = relay::RelayUrl::parse("ws://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(url);
  auto stream = platform::TcpStream::connect(platform::SocketAddress::loopback_v4(port));
  ASSERT_TRUE(stream);
  auto conn = relay::RelayConnection::from_stream(*url, std::move(*stream));
  ASSERT_TRUE(conn) << conn.error().display();
  for (size_t i = 0; i < n; ++i) {
    auto ack = conn->publish(make(i), 10s);
    ASSERT_TRUE(ack && ack->accepted) << i;
  }
}

std::string notice_hex() {
  return net::nostr::event::hex(net::discovery::notice_key().value().xonly_bytes());
}

// Publishes `n` signed kind-4444 events addressed to `to` (64 hex digits; the notice key by
// default) whose content is no wrap at all, straight to the relay on `port`.
void flood(uint16_t port, size_t n, std::string to = "") {
  auto junk_key = net::nostr::key::EphemeralNostrKey::generate();
  ASSERT_TRUE(junk_key);
  if (to.empty()) to = notice_hex();
  const uint64_t now = platform::unix_seconds();
  publish_straight(port, n, [&](size_t i) {
    return net::nostr::event::Event::sign(junk_key->keypair(), 4444, now, {{"p", to}},
                                          "junk " + std::to_string(i))
        .value();
  });
}

// Stores `text` as an event on the relay on `port`, as it stands; the relay takes it.
void publish_text_straight(uint16_t port, const std::string& text) {
  auto url = relay::RelayUrl::parse("ws://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(url);
  auto stream = platform::TcpStream::connect(platform::SocketAddress::loopback_v4(port));
  ASSERT_TRUE(stream);
  auto conn = relay::RelayConnection::from_stream(*url, std::move(*stream));
  ASSERT_TRUE(conn) << conn.error().display();
  ASSERT_TRUE(conn->send_text("[\"EVENT\"," + text + "]"));
  for (;;) {
    auto reply = conn->recv_text(10s);
    ASSERT_TRUE(reply) << reply.error().display();
    if (!reply->starts_with("[\"OK\"")) continue;
    ASSERT_NE(reply->find(",true,"), std::string::npos) << *reply;
    return;
  }
}

// Stores `n` validly signed kind-4444 events to the notice key that this wallet cannot read (a
// number among their tags' texts; relays store and serve such events to anyone), all dated now,
// straight on the relay on `port`.
void flood_unreadable(uint16_t port, size_t n) {
  const std::string to = notice_hex();
  const uint64_t now = platform::unix_seconds();
  for (size_t i = 0; i < n; ++i)
    publish_text_straight(port,
                          relay::fx::number_in_a_tag(to, "unreadable " + std::to_string(i), now));
}

TEST(DiscoverScan, AFloodOnOneRelayDoesNotStarveTheOfferTheOthersCarry) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  RelaySet relays(3);
  QV_SKIP_WITHOUT_RELAYS(relays);
  // The junk goes in first, so the flooded relay answers a scan's first page with junk only. It
  // carries no proof of work: dropped unread, it counts against nothing, and the scan asks that
  // relay for the rest of its look-back, where the offer is.
  flood(relays.port(0), 600);

  // A dead relay name for the second scanner: its forward leads to a port nobody listens on.
  const std::string dead = relay_onion(7);
  const std::string torrc = relays.forwards() + "FakeTor forward " + dead + ":80 " +
                            std::to_string(testing::free_port()) + "\n";
  const DiscWallet maker({.relays = relays.config_list(), .torrc = torrc});
  const DiscWallet scanner({.relays = relays.config_list(), .torrc = torrc});
  const DiscWallet partial({.relays = relays.config_list(2) + ";ws://" + dead, .torrc = torrc});

  // With no serving budget the offer is published and the maker ends at once.
  const CliResult offer = maker.run({"discover", "offer", "--wait-secs", "0"});
  ASSERT_EQ(offer.status, 0) << offer.err;
  ASSERT_EQ(offer.out.size(), 65u) << offer.out;
  const std::string ref = offer.out.substr(0, 64);
  EXPECT_NE(offer.err.find("[quorvane] no take before the deadline — the offer just expires "
                           "(nothing was leased, nothing is owed)\n"),
            std::string::npos)
      << offer.err;

  const CliResult scan = scanner.run({"discover", "scan", "--wait-secs", "20"});
  ASSERT_EQ(scan.status, 0) << scan.err;
  // The 600 of one second are all the flooded relay has sent in one answer, which may be its own
  // limit: it is named as cut short, and the listing says so.
  EXPECT_THAT(scan.out,
              ::testing::MatchesRegex(
                  "offer " + ref +
                  "  expires in 3[0-9]{3}s  maker [0-9a-f]{64}\n"
                  "1 acceptable offer\\(s\\) out of 1 scanned\n"
                  "note: 1 relay\\(s\\) were cut short before they had sent all they hold \\(named "
                  "in the log\\) — offers they hold past what they sent went unread\n"
                  "take one with: quorvane-cli discover take <offer_ref>\n"));
  // What it sent besides the junk: the offer, once or twice as the pages fall.
  const std::string named = "[quorvane] offer scan: ws://" + relay_onion(0) + " sent ";
  const size_t line_at = scan.err.find(named);
  ASSERT_NE(line_at, std::string::npos) << scan.err;
  EXPECT_NE(scan.err.substr(line_at, scan.err.find('\n', line_at) - line_at)
                .find(" events (1100 without the proof of work asked for), among them 600 dated "
                      "one second, as many as it has sent in any one answer (its own limit, it "
                      "may be) — cut short; what it holds at that second went unread"),
            std::string::npos)
      << scan.err;
  // All 600 were made in one second: the first page held 500 of them, the pages after it ask for
  // that second alone with a larger limit (all 600 again) and for the seconds before and after.
  EXPECT_NE(scan.err.find("[quorvane] offer scan: dropped unread 1100 without the proof of work "
                          "every wrap carries (relays store what anyone sends; such events count "
                          "against no cap)\n"),
            std::string::npos)
      << scan.err;
  EXPECT_EQ(scan.err.find("capped"), std::string::npos) << scan.err;

  // Two of three relays reachable: one line for the dead one, the count, the warning; the scan
  // still runs and still finds the offer on the relay that is not flooded.
  const CliResult warned = partial.run({"discover", "scan", "--wait-secs", "20"});
  ASSERT_EQ(warned.status, 0) << warned.err;
  const std::string log = warned.err;
  EXPECT_NE(log.find("[quorvane] relay unreachable: ws://" + dead +
                     " (relay: SOCKS connect to the relay failed)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[quorvane] relays: 2/3 connected (signed quorum_q = 3)\n"
                     "[quorvane] WARNING: fewer relays are CONNECTED than the signed quorum — a "
                     "publish cannot reach quorum until more of them come back (nothing is lost "
                     "by retrying)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(warned.out.find("offer " + ref), std::string::npos) << warned.out;

  // A second offer: a take must be told which one, and a reference nobody offers is refused.
  const CliResult second = maker.run({"discover", "offer", "--wait-secs", "0"});
  ASSERT_EQ(second.status, 0) << second.err;
  const std::string ref2 = second.out.substr(0, 64);
  const CliResult ambiguous = scanner.run({"discover", "take", "--meet-only", "--wait-secs", "20"});
  EXPECT_EQ(ambiguous.status, 2);
  EXPECT_TRUE(ambiguous.out == "offer " + ref + "\noffer " + ref2 + "\n" ||
              ambiguous.out == "offer " + ref2 + "\noffer " + ref + "\n")
      << ambiguous.out;
  EXPECT_TRUE(ambiguous.err.ends_with(
      "error: 2 acceptable offers — name the one you want: discover take <offer_ref>\n"
      "run `quorvane-cli help` for usage\n"))
      << ambiguous.err;
  // With the flooded relay cut short, a reference nobody offers may still be hidden there.
  const CliResult unknown =
      scanner.run({"discover", "take", std::string(64, 'e'), "--meet-only", "--wait-secs", "20"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_TRUE(unknown.err.ends_with(
      "error: no acceptable offer with that ref came back — the relay(s) named above as cut short "
      "hold more than this scan could read from them, so it may be hidden behind junk there, not "
      "absent. Try again (with a longer --wait-secs when a relay ran out of time); nothing was "
      "leased.\n"
      "run `quorvane-cli help` for usage\n"))
      << unknown.err;
  for (const auto* w : {&maker, &scanner, &partial}) EXPECT_FALSE(w->tor_running());
}

// A relay that holds more events than a page takes before the offer (600 validly signed events
// this wallet cannot read, all of one second), listed with two relays that hold nothing. That used
// to read "0 acceptable offer(s) out of 0 scanned", exit 0, with no line at all; later the pass
// stopped at 500 of those events, named the relay as capped and failed. A full page of them proves
// nothing of its window, so the pass asks for the dates around their second, where the offer is,
// and for that second alone: the offer is listed, and the relay is named as cut short at that
// second, whose 600 may be all it sends in one answer.
TEST(DiscoverScan, AScanCutOffAtARelaysCapIsNoCleanEmptyAnswer) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  RelaySet relays(5);  // 0 holds the flood and the offer; 1 and 2 nothing; 3 and 4 the offer
  QV_SKIP_WITHOUT_RELAYS(relays);
  flood_unreadable(relays.port(0), 600);
  const auto list = [](std::vector<size_t> which) {
    std::string text;
    for (size_t i : which) text += (text.empty() ? "ws://" : ";ws://") + relay_onion(i);
    return text;
  };
  const DiscWallet maker({.relays = list({0, 3, 4}), .torrc = relays.forwards()});
  const DiscWallet scanner({.relays = list({0, 1, 2}), .torrc = relays.forwards()});
  const CliResult offer = maker.run({"discover", "offer", "--wait-secs", "0"});
  ASSERT_EQ(offer.status, 0) << offer.err;
  const std::string ref = offer.out.substr(0, 64);

  const CliResult r = scanner.run({"discover", "scan", "--wait-secs", "20"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("offer " + ref + "  expires in "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 acceptable offer(s) out of 1 scanned\n"
                       "note: 1 relay(s) were cut short before they had sent all they hold (named "
                       "in the log) — offers they hold past what they sent went unread\n"),
            std::string::npos)
      << r.out;
  const std::string named = "[quorvane] offer scan: ws://" + relay_onion(0) + " sent ";
  const size_t line_at = r.err.find(named);
  ASSERT_NE(line_at, std::string::npos) << r.err;
  EXPECT_NE(r.err.substr(line_at, r.err.find('\n', line_at) - line_at)
                .find(" events (1100 this build cannot read), among them 600 dated one second, "
                      "as many as it has sent in any one answer (its own limit, it may be) — cut "
                      "short; what it holds at that second went unread"),
            std::string::npos)
      << r.err;
}

// Relays that answer in ways a short page proves nothing by, each holding the offer and then,
// dated apart from it, as many events or texts as the relay sends in one answer:
//  - capped at 100, the last stored first, 100 texts this build cannot read (a number among their
//    tags' texts), each opening with a key of its own that holds a "created_at" of 1 and nests
//    deeper than the reader's cap;
//  - capped at 300, the newest first, not taking `until`: 300 events dated after the offer;
//  - capped at 300, the oldest first, not taking `since`: 300 events dated before the day a scan
//    looks back.
// Each used to read as "0 acceptable offer(s) out of 0 scanned", exit 0, no relay named. Now the
// scan reads past the texts and lists the offer, or names every relay as cut short and fails.
TEST(DiscoverScan, NoShortPageOfTextsItCannotReadOrOfEventsOutsideItsWindowHidesTheOffer) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  enum class Junk { Unreadable, After, BeforeTheDay };
  const struct {
    const char* name;
    std::vector<std::string> relay_args;
    Junk junk;
    size_t n;
    bool listed;
  } rows[] = {
      {"texts it cannot read, capped at 100",
       {"--order", "last-stored", "--max-limit", "100"},
       Junk::Unreadable,
       100,
       true},
      {"not taking until, capped at 300",
       {"--order", "newest", "--max-limit", "300", "--ignore", "until"},
       Junk::After,
       300,
       false},
      {"not taking since, capped at 300",
       {"--order", "oldest", "--max-limit", "300", "--ignore", "since"},
       Junk::BeforeTheDay,
       300,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RelaySet relays(3, row.relay_args);
    QV_SKIP_WITHOUT_RELAYS(relays);
    const DiscWallet maker({.relays = relays.config_list(), .torrc = relays.forwards()});
    const DiscWallet scanner({.relays = relays.config_list(), .torrc = relays.forwards()});
    const CliResult offer = maker.run({"discover", "offer", "--wait-secs", "0"});
    ASSERT_EQ(offer.status, 0) << offer.err;
    const std::string ref = offer.out.substr(0, 64);

    const std::string to = notice_hex();
    const uint64_t now = platform::unix_seconds();
    for (size_t r = 0; r < relays.size(); ++r) {
      if (row.junk == Junk::Unreadable) {
        for (size_t k = 0; k < row.n; ++k) {
          const std::string json =
              relay::fx::number_in_a_tag(to, "unreadable " + std::to_string(k), now + 1 + k);
          publish_text_straight(relays.port(r),
                                "{\"x\":{\"created_at\":1,\"deep\":" + std::string(20, '[') +
                                    std::string(20, ']') + "}," + json.substr(1));
        }
      } else {
        const uint64_t first = row.junk == Junk::After ? now + 1 : now - 86400 - 1000;
        const int64_t step = row.junk == Junk::After ? 1 : -1;
        publish_straight(relays.port(r), row.n, [&](size_t k) {
          return relay::fx::signed_event(
              to, "junk " + std::to_string(k),
              static_cast<uint64_t>(static_cast<int64_t>(first) + step * static_cast<int64_t>(k)));
        });
      }
    }

    const CliResult r = scanner.run({"discover", "scan", "--wait-secs", "20"});
    const bool listed = r.out.find("offer " + ref + "  expires in ") != std::string::npos;
    size_t named = 0;
    for (size_t i = 0; i < relays.size(); ++i)
      if (r.err.find("[quorvane] offer scan: ws://" + relay_onion(i) + " sent ") !=
          std::string::npos)
        ++named;
    EXPECT_EQ(listed, row.listed) << r.out << r.err;
    if (row.listed) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_EQ(named, relays.size()) << r.err;
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_NE(r.err.find("error: " + std::string("no acceptable offer came back, but the "
                                                   "relay(s) named above as cut short hold more")),
                std::string::npos)
          << r.err;
      EXPECT_EQ(log_lines(r.err, "offer scan: ws://").size(), relays.size()) << r.err;
      for (const auto& line : log_lines(r.err, "offer scan: ws://"))
        EXPECT_NE(line.find(", among them an answer padded with "), std::string::npos) << line;
    }
    std::cerr << "[ " << row.name << " ] exit " << r.status << ", offer "
              << (listed ? "listed" : "not listed") << ", " << named << " relay(s) named\n"
              << r.out;
  }
}

// A relay holding a few texts this build cannot read beside the offer: the pass says, per relay,
// how many texts it could not read, beside what it says of events without proof of work. Those
// texts used to be mentioned only in the line of a relay named as cut short: a relay could send
// hundreds of them a pass without a line. All three are of one second, more than the relay has
// shown it sends in one answer of what the pass could check (the offer): they may be its own
// limit, so that relay is named as cut short at that second, and the offer is still listed.
TEST(DiscoverScan, EachPassSaysPerRelayHowManyTextsItCouldNotRead) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  RelaySet relays(3);
  QV_SKIP_WITHOUT_RELAYS(relays);
  flood_unreadable(relays.port(0), 3);
  flood(relays.port(1), 5);
  const DiscWallet maker({.relays = relays.config_list(), .torrc = relays.forwards()});
  const DiscWallet scanner({.relays = relays.config_list(), .torrc = relays.forwards()});
  const CliResult offer = maker.run({"discover", "offer", "--wait-secs", "0"});
  ASSERT_EQ(offer.status, 0) << offer.err;
  const std::string ref = offer.out.substr(0, 64);

  const CliResult r = scanner.run({"discover", "scan", "--wait-secs", "20"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("offer " + ref + "  expires in "), std::string::npos) << r.out;
  const auto named = log_lines(r.err, "offer scan: ws://");
  ASSERT_EQ(named.size(), 1u) << r.err;
  EXPECT_THAT(named[0], ::testing::StartsWith("offer scan: ws://" + relay_onion(0) + " sent "));
  EXPECT_THAT(named[0], ::testing::EndsWith(
                            " this build cannot read), among them 3 dated one second, as many as "
                            "it has sent in any one answer (its own limit, it may be) — cut short; "
                            "what it holds at that second went unread"));
  // Each time a page brought one counts, as for the events without proof of work: the pages
  // that narrow a window read some of them again.
  const auto lines = log_lines(r.err, "offer scan: could not read ");
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_THAT(lines[0],
              ::testing::MatchesRegex("offer scan: could not read [3-9] text\\(s\\) from ws://" +
                                      relay_onion(0) +
                                      " \\(no relay message this build reads: dropped unread, each "
                                      "counted towards what its page brought\\)"));
}

// A scan that no relay answered has nothing to list: it fails and says so, after naming each
// relay with why, instead of "0 acceptable offer(s) out of 0 scanned".
TEST(DiscoverScan, AScanNoRelayAnsweredFailsAndNamesEachRelay) {
  std::vector<std::unique_ptr<testing::ScriptedRelay>> relays;
  std::string list, torrc;
  for (size_t i = 0; i < 3; ++i) {
    relays.push_back(std::make_unique<testing::ScriptedRelay>([](testing::ScriptedRelay::Peer& p) {
      while (auto text = p.read_text()) {
        if (!text->starts_with("[\"REQ\",\"")) continue;
        const std::string id = text->substr(8, text->find('"', 8) - 8);
        p.send_text("[\"CLOSED\",\"" + id + "\",\"auth-required: sign in first\"]");
      }
    }));
    list += (list.empty() ? "ws://" : ";ws://") + relay_onion(i);
    torrc +=
        "FakeTor forward " + relay_onion(i) + ":80 " + std::to_string(relays[i]->port()) + "\n";
  }
  const DiscWallet scanner({.relays = list, .torrc = torrc});
  const CliResult r = scanner.run({"discover", "scan", "--wait-secs", "20"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  for (size_t i = 0; i < 3; ++i)
    EXPECT_NE(r.err.find("[quorvane] offer scan: no answer from ws://" + relay_onion(i) +
                         " (relay closed the subscription: auth-required: sign in first)\n"),
              std::string::npos)
        << r.err;
  EXPECT_TRUE(r.err.ends_with(
      "error: the offer scan reached no relay — each relay's trouble is listed above. Nothing was "
      "scanned, so there is no offer to list; run the scan again.\n"
      "run `quorvane-cli help` for usage\n"))
      << r.err;
  EXPECT_FALSE(scanner.tor_running());
}

// A relay flooding a maker with junk takes costs one log line per pass, with a count, not one line
// per event. Junk without proof of work is dropped unread on every pass that reads it.
TEST(DiscoverOffer, JunkTakesAreCountedInOneLinePerPass) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  RelaySet relays(3);
  QV_SKIP_WITHOUT_RELAYS(relays);
  const DiscWallet maker({.relays = relays.config_list(), .torrc = relays.forwards()});
  const DiscWallet scanner({.relays = relays.config_list(), .torrc = relays.forwards()});
  auto offer = maker.start({"discover", "offer", "--wait-secs", "60", "--poll-secs", "2"});
  const auto ref = stdout_lines(*offer, 1, 120s);
  ASSERT_EQ(ref.size(), 1u) << offer->err();
  // Takes are sealed to the maker's key, which the scan lists.
  const CliResult scan = scanner.run({"discover", "scan", "--wait-secs", "20"});
  ASSERT_EQ(scan.status, 0) << scan.err;
  const size_t at = scan.out.find("  maker ");
  ASSERT_NE(at, std::string::npos) << scan.out;
  flood(relays.port(0), 300, scan.out.substr(at + 8, 64));
  // The flood may straddle a pass; the passes after it each read all of it.
  const std::string whole =
      "take scan: dropped unread 300 without the proof of work every wrap carries (relays store "
      "what anyone sends; such events count against no cap)";
  const auto whole_passes = [&] {
    const auto lines = log_lines(offer->err(), "take scan: dropped unread ");
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), whole));
  };
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (whole_passes() < 2 && std::chrono::steady_clock::now() < until) offer->pump(200);
  offer->kill();
  EXPECT_GE(whole_passes(), 2u) << offer->err();
  EXPECT_EQ(log_lines(offer->err(), "take refused: ").size(), 0u) << offer->err();
}

// A relay that goes down after the session connected leaves the offer one short of the quorum:
// every relay's answer is listed and nothing is offered.
TEST(DiscoverOffer, APublishShortOfQuorumListsEveryRelaysAnswerAndOffersNothing) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  RelaySet relays(3);
  QV_SKIP_WITHOUT_RELAYS(relays);
  const DiscWallet maker({.relays = relays.config_list(), .torrc = relays.forwards()});
  auto offer = maker.start({"discover", "offer", "--wait-secs", "0"});
  // Mining the offer takes a while after this line; the relay is gone before it publishes.
  offer->wait_err("[quorvane] relays: 3/3 connected (signed quorum_q = 3)\n", 0, 60s);
  relays.stop(2);
  const CliResult r = offer->finish();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  const auto header = log_lines(r.err, "offer publish: ");
  ASSERT_EQ(header.size(), 1u) << r.err;
  EXPECT_EQ(header[0],
            "offer publish: 2 of 3 relay(s) took it — every relay's answer, in publish order:");
  for (size_t i = 0; i < 3; ++i) {
    const auto answer = log_lines(r.err, "  ws://" + relay_onion(i) + " — ");
    ASSERT_EQ(answer.size(), 1u) << r.err;
    EXPECT_EQ(answer[0].ends_with(" — accepted"), i < 2) << answer[0];
  }
  EXPECT_TRUE(r.err.ends_with(
      "error: publish reached 2 of the 3 relays it needs — nothing was offered. Each relay's own "
      "answer is listed above. Re-running is free and idempotent (the same event, the same id, "
      "acks accumulate).\nrun `quorvane-cli help` for usage\n"))
      << r.err;
  EXPECT_FALSE(maker.tor_running());
}

}  // namespace
}  // namespace quorvane::cli_discover_test
