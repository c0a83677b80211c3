// The relay pool against three real relays (directly and through the fake tor's SOCKS port),
// and against relays that are down, slow, hostile or flooding.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "net/discovery/relays.h"
#include "net/nostr/relay_pool.h"
#include "relay_fixture.h"
#include "support/nostr_relay_process.h"
#include "support/scripted_relay.h"

namespace quorvane::net::nostr::relay {
namespace {

using namespace std::chrono_literals;
using testing::NostrRelayProcess;
using testing::ScriptedRelay;
using Peer = ScriptedRelay::Peer;

std::string filter_for(const std::string& recipient) {
  return "{\"kinds\":[4444],\"#p\":[\"" + recipient + "\"],\"since\":0,\"limit\":500}";
}

// Three real relays, each dialed directly.
struct ThreeRelays {
  NostrRelayProcess r[3];
  bool started() const { return r[0].started() && r[1].started() && r[2].started(); }
  RelayPool pool() {
    std::vector<RelayConnection> conns;
    for (auto& relay : r) conns.push_back(fx::dial(relay).value());
    return RelayPool::from_connections(std::move(conns));
  }
};

std::array<uint8_t, 32> key_of(uint8_t fill) {
  std::array<uint8_t, 32> k;
  k.fill(static_cast<uint8_t>(fill * 0x11));
  return k;
}

bool contains(const std::vector<event::Event>& events, const event::Event& e) {
  return std::find(events.begin(), events.end(), e) != events.end();
}

TEST(RelayPoolReal, PublishReachesEveryRelayAndABadSignatureIsRefusedByEach) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  ThreeRelays relays;
  ASSERT_TRUE(relays.started());
  RelayPool pool = relays.pool();
  ASSERT_EQ(pool.connection_count(), 3u);
  EXPECT_EQ(pool.relay_url(1), "ws://127.0.0.1:" + std::to_string(relays.r[1].port()));
  EXPECT_EQ(pool.relay_url(3), "<unknown relay>");

  EXPECT_EQ(pool.publish(fx::signed_event(fx::recipient_hex(1), "good"), 10s), 3u);

  auto forged = fx::signed_event(fx::recipient_hex(1), "forged");
  forged.sig[0] ^= 0x80;
  EXPECT_EQ(pool.publish(forged, 10s), 0u);
  for (const auto& h : pool.health()) {
    EXPECT_TRUE(h.live);
    EXPECT_EQ(h.failures, 0u);
    EXPECT_EQ(h.last_error, "relay rejected the event: invalid: signature is wrong");
  }
  auto one = pool.publish_to(2, forged, 10s);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, (RelayAck{false, "invalid: signature is wrong"}));
  EXPECT_EQ(pool.publish_to(3, forged, 10s).error(),
            Error::validation("relay: publish to an index the pool does not have"));

  // An acceptance clears the note.
  ASSERT_TRUE(pool.publish_to(0, fx::signed_event(fx::recipient_hex(1), "again"), 10s)->accepted);
  EXPECT_EQ(pool.health()[0].last_error, std::nullopt);
}

TEST(RelayPoolReal, CollectGivesEachStoredMatchOnceAndEndsAtEose) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  ThreeRelays relays;
  ASSERT_TRUE(relays.started());
  const std::string me = fx::recipient_hex(9);
  const auto everywhere = fx::signed_event(me, "on all three");
  const auto first_only = fx::signed_event(me, "on relay 0");
  const auto last_two = fx::signed_event(me, "on relays 1 and 2");
  const auto not_mine = fx::signed_event(fx::recipient_hex(8), "someone else's");
  {
    RelayPool setup = relays.pool();
    ASSERT_EQ(setup.publish(everywhere, 10s), 3u);
    ASSERT_EQ(setup.publish(not_mine, 10s), 3u);
    ASSERT_TRUE(setup.publish_to(0, first_only, 10s)->accepted);
    ASSERT_TRUE(setup.publish_to(1, last_two, 10s)->accepted);
    ASSERT_TRUE(setup.publish_to(2, last_two, 10s)->accepted);
  }

  // Each relay, asked on its own, streams each of its matching events exactly once, then EOSE.
  const std::vector<size_t> per_relay = {2, 2, 2};
  for (size_t i = 0; i < 3; ++i) {
    auto conn = fx::dial(relays.r[i]).value();
    ASSERT_TRUE(conn.subscribe("count", filter_for(me)).has_value());
    std::vector<event::Event> got;
    for (;;) {
      auto text = conn.recv_text(10s);
      ASSERT_TRUE(text.has_value()) << text.error().display();
      auto msg = RelayMessage::parse(*text);
      ASSERT_TRUE(msg.has_value()) << msg.error().display();
      if (msg->get<RelayMessage::Eose>()) break;
      got.push_back(msg->get<RelayMessage::Event>()->event);
    }
    EXPECT_EQ(got.size(), per_relay[i]) << i;
    EXPECT_TRUE(contains(got, everywhere)) << i;
  }

  // Through the pool: six deliveries, three distinct events, and EOSE from every relay ends the
  // collection long before its deadline.
  RelayPool pool = relays.pool();
  ASSERT_EQ(pool.subscribe("qv-1", filter_for(me)), 3u);
  const auto start = std::chrono::steady_clock::now();
  auto events = pool.collect(20s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(contains(events, everywhere));
  EXPECT_TRUE(contains(events, first_only));
  EXPECT_TRUE(contains(events, last_two));
  for (const auto& e : events) EXPECT_TRUE(e.verify().has_value());
  for (const auto& h : pool.health()) EXPECT_EQ(h.failures, 0u);

  // The next scan on the same pool does not hand the same events out again; a new one comes.
  const auto fresh = fx::signed_event(me, "new");
  ASSERT_EQ(pool.publish(fresh, 10s), 3u);
  ASSERT_EQ(pool.subscribe("qv-2", filter_for(me)), 3u);
  auto second = pool.collect(20s);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], fresh);
}

TEST(RelayPoolReal, ThroughTheFakeTorEachRelayGetsItsOwnIsolationTag) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  ThreeRelays relays;
  ASSERT_TRUE(relays.started());
  fx::FakeTorRelays tor;
  ASSERT_TRUE(tor.ready());
  std::vector<std::string> urls;
  for (auto& r : relays.r) urls.push_back(tor.onion_url(r.port()));
  // A URL that is no relay URL and a wss:// one are recorded, not dialed.
  urls.insert(urls.begin() + 1, "http://example.onion/");
  urls.push_back("wss://" + urls[0].substr(5));

  RelayPool pool = RelayPool::connect_all(tor.socks_addr(), urls);
  ASSERT_EQ(pool.connection_count(), 3u);
  ASSERT_EQ(pool.health().size(), 5u);
  EXPECT_EQ(pool.health_index(), (std::vector<size_t>{0, 2, 3}));
  EXPECT_EQ(pool.relay_url(0), urls[0]);
  EXPECT_EQ(pool.relay_url(1), urls[2]);
  EXPECT_EQ(pool.health()[1],
            (RelayHealth{urls[1], "validation failed: relay: url must start with ws:// or wss://",
                         1, false}));
  EXPECT_EQ(pool.health()[4],
            (RelayHealth{urls[4],
                         "not yet implemented in scaffold: relay: wss:// needs a TLS stack this "
                         "build does not carry — use a ws:// relay endpoint (the Tor circuit "
                         "already carries the confidentiality)",
                         1, false}));

  const std::string me = fx::recipient_hex(10);
  const auto ev = fx::signed_event(me, "through tor");
  EXPECT_EQ(pool.publish(ev, 10s), 3u);
  ASSERT_EQ(pool.subscribe("qv-1", filter_for(me)), 3u);
  auto events = pool.collect(20s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], ev);

  // Three SOCKS credentials, all different: three isolation groups.
  std::set<std::string> users;
  for (const auto& line : tor.log()) {
    if (line.starts_with("socks user ")) users.insert(line.substr(11, line.find(' ', 11) - 11));
  }
  EXPECT_EQ(users.size(), 3u);
  for (const auto& u : users) EXPECT_EQ(u.size(), 16u);
}

// The caller bounds how long the relays may take to open: a relay whose SOCKS step never answers
// (tor never builds its circuit) used to hold the start for tor's whole SOCKS time-out (120 s).
// Past the bound it keeps opening; the pass that ends before it opened names it as still
// connecting.
TEST(RelayPoolOpen, OpeningTheRelaysWaitsNoLongerThanTheCallerSays) {
  // Reads a request head that a SOCKS greeting never completes: a port that never answers.
  ScriptedRelay silent_socks([](Peer&) {},
                             [](const std::string&, const std::string&) { return std::nullopt; });
  const auto start = std::chrono::steady_clock::now();
  RelayPool pool = RelayPool::connect_all("127.0.0.1:" + std::to_string(silent_socks.port()),
                                          {"ws://never-built.onion/"}, 60s,
                                          std::chrono::steady_clock::now() + 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(pool.relay_count(), 1u);
  EXPECT_EQ(pool.connection_count(), 0u);
  EXPECT_TRUE(pool.opening(0));
  EXPECT_FALSE(pool.health()[0].live);

  EXPECT_EQ(pool.subscribe("qv-1", "{}"), 0u);
  EXPECT_TRUE(pool.collect(500ms).empty());
  EXPECT_EQ(pool.last_collect(),
            (std::vector<std::optional<std::string>>{"abort to refund: relay: still connecting"}));
  EXPECT_TRUE(pool.opening(0));
}

// Sleeps in small steps so the server can stop.
void pause_for(Peer& p, std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!p.stopping() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
}

// Echoes no OK and streams matching events slowly, never EOSE.
void slow_relay(Peer& p, const std::vector<event::Event>* events) {
  while (auto text = p.read_text()) {
    if (text->starts_with("[\"REQ\"")) {
      for (const auto& e : *events) {
        pause_for(p, 150ms);
        p.send_text("[\"EVENT\",\"qv-1\"," + e.to_json() + "]");
      }
    } else {
      pause_for(p, 5s);  // answers nothing within the publish time-out
    }
  }
}

TEST(RelayPoolReal, OneRelayDownOneSlowOneHostileAndTheOthersStillWork) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  NostrRelayProcess good;
  ASSERT_TRUE(good.started());
  const std::string me = fx::recipient_hex(11);
  const std::vector<event::Event> slow_events = {fx::signed_event(me, "slow 1"),
                                                 fx::signed_event(me, "slow 2")};
  ScriptedRelay slow([&](Peer& p) { slow_relay(p, &slow_events); });
  ScriptedRelay hostile([](Peer& p) {
    while (p.read_text()) p.send_frame(0x82, "\x00\x01");
  });
  const uint16_t down = testing::free_port();

  fx::FakeTorRelays tor;
  ASSERT_TRUE(tor.ready());
  const std::vector<std::string> urls = {tor.onion_url(down), tor.onion_url(hostile.port()),
                                         tor.onion_url(good.port()), tor.onion_url(slow.port())};
  RelayPool pool = RelayPool::connect_all(tor.socks_addr(), urls);
  ASSERT_EQ(pool.connection_count(), 3u);
  EXPECT_EQ(pool.relay_count(), 4u);  // the one that is down is dialed again later
  EXPECT_EQ(pool.health()[0],
            (RelayHealth{urls[0], "abort to refund: relay: SOCKS connect to the relay failed", 1,
                         false}));

  const auto ev = fx::signed_event(me, "to everyone");
  // Generous for the real relay on a loaded machine, short of the slow relay's pause.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pool.publish(ev, 3s), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  const auto& h = pool.health();
  EXPECT_EQ(h[1], (RelayHealth{urls[1], "validation failed: relay: binary frame", 1, false}));
  EXPECT_EQ(h[2], (RelayHealth{urls[2], std::nullopt, 0, true}));
  EXPECT_EQ(h[3],
            (RelayHealth{urls[3], "abort to refund: relay: no OK before the deadline", 1, false}));

  // Collecting, all relays together: the hostile relay fails at once, the good one ends at its
  // EOSE, the slow one streams until the shared deadline: cut short there, it is counted as a
  // failure but stays as it was.
  EXPECT_EQ(pool.subscribe("qv-1", filter_for(me)), 3u);
  const auto collect_start = std::chrono::steady_clock::now();
  auto events = pool.collect(4s);
  const auto took = std::chrono::steady_clock::now() - collect_start;
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 8s);
  EXPECT_TRUE(contains(events, ev));
  EXPECT_TRUE(contains(events, slow_events[0]));
  EXPECT_TRUE(contains(events, slow_events[1]));
  EXPECT_EQ(events.size(), 3u);
  EXPECT_EQ(h[1].failures, 2u);
  EXPECT_EQ(h[2].failures, 0u);
  EXPECT_EQ(h[3].failures, 2u);
  const std::string out_of_time =
      "relay: still sending when the pass's time ran out — cut short; what it holds past them "
      "went unread";
  EXPECT_EQ(h[3].last_error, out_of_time);
  EXPECT_EQ(pool.last_collect(),
            (std::vector<std::optional<std::string>>{
                "abort to refund: relay: not connected (relay: SOCKS connect to the relay failed)",
                "validation failed: relay: binary frame", std::nullopt, out_of_time}));
  EXPECT_EQ(pool.last_tally()[3].cut, CutShort::OutOfTime);
}

TEST(RelayPoolHealth, ASilentRelayDuringCollectIsCountedButStaysLive) {
  ScriptedRelay silent([](Peer& p) { p.wait_closed(); });
  std::vector<RelayConnection> conns;
  conns.push_back(fx::dial(silent).value());
  RelayPool pool = RelayPool::from_connections(std::move(conns));
  ASSERT_EQ(pool.subscribe("qv-1", "{}"), 1u);
  EXPECT_TRUE(pool.collect(200ms).empty());
  EXPECT_EQ(
      pool.health()[0],
      (RelayHealth{
          "ws://127.0.0.1:" + std::to_string(silent.port()),
          "abort to refund: relay: the subscription did not end (no EOSE) before the deadline", 1,
          true}));
  // A publish that times out takes the relay out of the live set.
  EXPECT_FALSE(pool.publish_to(0, fx::signed_event(fx::recipient_hex(1), "x"), 200ms).has_value());
  EXPECT_FALSE(pool.health()[0].live);
  EXPECT_EQ(pool.health()[0].failures, 2u);
}

// The subscription id of a REQ or CLOSE text ("" for anything else).
std::string sub_id_of(const std::string& text) {
  for (const char* head : {"[\"REQ\",\"", "[\"CLOSE\",\""}) {
    const std::string h(head);
    if (text.starts_with(h)) return text.substr(h.size(), text.find('"', h.size()) - h.size());
  }
  return "";
}

// A relay listed first that never ends a subscription, or that closes each one as relays asking
// for NIP-42 authentication do, must not cost the three real relays after it their answer: the
// pass reads them all together, ends at the deadline at the latest (at once when every relay
// ended its subscription), and names the bad relay with why.
TEST(RelayPoolPass, ABadRelayListedFirstDoesNotBlindTheRelaysAfterIt) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  ThreeRelays good;
  ASSERT_TRUE(good.started());
  const std::string me = fx::recipient_hex(12);
  const auto ev = fx::signed_event(me, "on the good relays");
  {
    RelayPool setup = good.pool();
    ASSERT_EQ(setup.publish(ev, 10s), 3u);
  }
  struct Case {
    const char* name;
    ScriptedRelay::Script script;
    std::string trouble;
    bool ends_early;  // every relay ends its subscription: the pass need not wait
  };
  const std::vector<Case> cases = {
      {"silent", [](Peer& p) { p.wait_closed(); },
       "abort to refund: relay: the subscription did not end (no EOSE) before the deadline", false},
      {"closes every subscription",
       [](Peer& p) {
         while (auto text = p.read_text()) {
           if (text->starts_with("[\"REQ\""))
             p.send_text("[\"CLOSED\",\"" + sub_id_of(*text) +
                         "\",\"auth-required: this relay serves authenticated clients only\"]");
         }
       },
       "relay closed the subscription: auth-required: this relay serves authenticated clients "
       "only",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRelay bad(c.script);
    std::vector<RelayConnection> conns;
    conns.push_back(fx::dial(bad).value());
    for (auto& relay : good.r) conns.push_back(fx::dial(relay).value());
    discovery::relays::PoolNet net(RelayPool::from_connections(std::move(conns)));
    const auto start = std::chrono::steady_clock::now();
    // A pass every relay ends gets a long deadline, so that ending early shows on a busy
    // machine too; a pass the silent relay holds ends at its deadline and not before.
    auto events = net.scan({key_of(12), 0, 500}, c.ends_early ? 30s : 6s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], ev);
    if (c.ends_early) {
      EXPECT_LT(took, 20s);
    } else {
      EXPECT_GE(took, 5900ms);
    }
    const auto& report = net.last_pass();
    EXPECT_EQ(report.relays, 4u);
    EXPECT_EQ(report.answered, 3u);
    EXPECT_EQ(report.troubles, (std::vector<discovery::relays::RelayTrouble>{
                                   {"ws://127.0.0.1:" + std::to_string(bad.port()), c.trouble}}));
    const auto& h = net.pool().health()[0];
    EXPECT_EQ(h.failures, 1u);
    EXPECT_EQ(h.last_error, c.trouble);
    EXPECT_TRUE(h.live);
  }
}

// A relay that allows 20 open subscriptions per connection (a common default) still answers
// after more than 20 passes: each pass closes its subscription.
TEST(RelayPoolPass, EachPassClosesItsSubscription) {
  std::atomic<int> refused{0}, most_open{0};
  ScriptedRelay capped([&](Peer& p) {
    std::set<std::string> open;
    while (auto text = p.read_text()) {
      const std::string id = sub_id_of(*text);
      if (text->starts_with("[\"CLOSE\"")) {
        open.erase(id);
      } else if (open.size() >= 20) {
        ++refused;
        p.send_text("[\"CLOSED\",\"" + id + "\",\"error: too many concurrent REQs\"]");
      } else {
        open.insert(id);
        most_open = std::max<int>(most_open, static_cast<int>(open.size()));
        p.send_text("[\"EOSE\",\"" + id + "\"]");
      }
    }
  });
  std::vector<RelayConnection> conns;
  conns.push_back(fx::dial(capped).value());
  discovery::relays::PoolNet net(RelayPool::from_connections(std::move(conns)));
  for (int pass = 1; pass <= 25; ++pass) {
    net.scan({key_of(13), 0, 500}, 2s);
    EXPECT_EQ(net.last_pass().answered, 1u) << pass;
  }
  EXPECT_EQ(refused.load(), 0);
  EXPECT_LE(most_open.load(), 1);
  EXPECT_EQ(net.pool().health()[0].failures, 0u);
}

// Anyone can put on a relay, addressed to a key every wallet scans (the offers' notice key is
// public), an event past this wallet's caps on what it makes (33 tags), or one it cannot read at
// all (a number among a tag's texts). The first used to be skipped as unreadable too; it is read
// now as the event it is, proven like any other. The other is skipped. Neither hides the events
// after it, and the relay's answer ends at its EOSE.
TEST(RelayPoolPass, AnEventPastOurCapsIsReadAndOneWeCannotReadIsSkippedHidingNothingAfterThem) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  NostrRelayProcess relay;
  ASSERT_TRUE(relay.started());
  std::vector<RelayConnection> conns;
  conns.push_back(fx::dial(relay).value());
  RelayPool pool = RelayPool::from_connections(std::move(conns));
  const std::string to = fx::recipient_hex(15);
  const uint64_t now = platform::unix_seconds();
  // Newest first on the way out: one of each before each genuine one.
  const event::Event genuine[] = {fx::signed_event(to, "one", now - 60),
                                  fx::signed_event(to, "two", now - 30)};
  const event::Event past_caps[] = {fx::past_our_caps(to, now - 121), fx::past_our_caps(to, now)};
  auto raw = fx::dial(relay).value();
  for (const uint64_t at : {now - 120, now - 1}) {
    ASSERT_TRUE(raw.send_text("[\"EVENT\"," + fx::number_in_a_tag(to, "unreadable", at) + "]"));
    auto reply = raw.recv_text(10s);
    ASSERT_TRUE(reply) << reply.error().display();
    ASSERT_NE(reply->find(",true,"), std::string::npos) << *reply;
  }
  for (const auto& ev : {past_caps[0], genuine[0], past_caps[1], genuine[1]}) {
    auto ack = pool.publish_to(0, ev, 10s);
    ASSERT_TRUE(ack.has_value()) << ack.error().display();
    ASSERT_TRUE(ack->accepted) << ack->reason;
  }

  ASSERT_EQ(pool.subscribe("qv-caps", filter_for(to)), 1u);
  const auto start = std::chrono::steady_clock::now();
  const auto events = pool.collect(20s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "the relay's EOSE ended it";
  EXPECT_EQ(events.size(), 4u);
  for (const auto& ev : genuine) EXPECT_TRUE(contains(events, ev));
  for (const auto& ev : past_caps) EXPECT_TRUE(contains(events, ev));
  EXPECT_EQ(pool.last_tally()[0].unreadable, 2u);
  EXPECT_EQ(pool.last_collect(), (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_EQ(pool.health()[0].failures, 0u);
}

// A copy of `ev` with one hex digit of its signature changed and its id unchanged.
event::Event forged_signature(event::Event ev) {
  ev.sig[17] ^= 0x01;
  return ev;
}

// A copy of `ev` whose content was changed under its own id.
event::Event forged_content(event::Event ev) {
  ev.content += " (changed)";
  return ev;
}

// A relay that answers every subscription with the events it is given (as they are then),
// whatever the filter, and EOSE.
class CannedRelay {
 public:
  CannedRelay()
      : server_([this](Peer& p) {
          while (auto text = p.read_text()) {
            if (!text->starts_with("[\"REQ\"")) continue;
            const std::string id = sub_id_of(*text);
            std::vector<std::string> frames;
            {
              std::lock_guard<std::mutex> lock(mu_);
              for (const auto& e : texts_) frames.push_back("[\"EVENT\",\"" + id + "\"," + e + "]");
            }
            for (const auto& f : frames)
              if (!p.send_text(f)) return;
            if (!p.send_text("[\"EOSE\",\"" + id + "\"]")) return;
          }
        }) {}
  void serve(const std::vector<event::Event>& events) {
    std::vector<std::string> texts;
    for (const auto& e : events) texts.push_back(e.to_json());
    serve_texts(std::move(texts));
  }
  void serve_texts(std::vector<std::string> texts) {
    std::lock_guard<std::mutex> lock(mu_);
    texts_ = std::move(texts);
  }
  const ScriptedRelay& server() const { return server_; }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
  ScriptedRelay server_;
};

// A relay that serves every stored event again with one hex digit of its signature changed (or
// its content changed under the same id) must not hide the genuine copies the other relays
// serve: not in the pass where both come, wherever the forger is listed, and not in a later pass
// after the forger alone served a copy first. Each forged copy is counted against its relay, and
// towards what its answer brought, so that the forger is named.
TEST(RelayPoolPass, AForgedCopyHidesNoGenuineOneInThisPassOrALaterOne) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  ThreeRelays good;
  ASSERT_TRUE(good.started());
  for (const bool forger_first : {true, false}) {
    SCOPED_TRACE(forger_first ? "forger listed first" : "forger listed last");
    // Each round on events of its own.
    const uint8_t to = forger_first ? 13 : 14;
    const std::string me = fx::recipient_hex(to);
    // All of one second (signed across the turn of a second, the forger's copies would lie at two
    // dates and read as an answer padded with events outside a window asked).
    const uint64_t at = platform::unix_seconds();
    const auto g1 = fx::signed_event(me, "genuine 1", at);
    const auto g2 = fx::signed_event(me, "genuine 2", at);
    const auto later = fx::signed_event(me, "on the good relays only from the second pass on", at);
    {
      RelayPool setup = good.pool();
      ASSERT_EQ(setup.publish(g1, 10s), 3u);
      ASSERT_EQ(setup.publish(g2, 10s), 3u);
    }
    CannedRelay forger;
    forger.serve(
        {forged_signature(g1), forged_signature(g2), forged_content(g1), forged_signature(later)});
    std::vector<RelayConnection> conns;
    if (forger_first) conns.push_back(fx::dial(forger.server()).value());
    for (auto& relay : good.r) conns.push_back(fx::dial(relay).value());
    if (!forger_first) conns.push_back(fx::dial(forger.server()).value());
    discovery::relays::PoolNet net(RelayPool::from_connections(std::move(conns)));
    const size_t forger_at = forger_first ? 0 : 3;
    const std::string forger_url = "ws://127.0.0.1:" + std::to_string(forger.server().port());

    auto first = net.scan({key_of(to), 0, 500}, 20s);
    EXPECT_EQ(first.size(), 2u);
    EXPECT_TRUE(contains(first, g1));
    EXPECT_TRUE(contains(first, g2));
    for (const auto& e : first) EXPECT_TRUE(e.verify().has_value());
    // Its copies count towards what its answer brought, as its limit counts them: an answer of
    // them alone, all of one second, may have stopped at its own limit, which nothing shows.
    const auto& pass = net.last_pass();
    EXPECT_EQ(pass.answered, 3u);
    ASSERT_EQ(pass.cut_short.size(), 1u);
    EXPECT_EQ(pass.cut_short[0].url, forger_url);
    EXPECT_EQ(pass.cut_short[0].detail,
              "sent 12 events (3 whose id is not its content's, 9 whose signature does not "
              "verify), among them 4 dated one second, as many as it has sent in any one answer "
              "(its own limit, it may be) — cut short; what it holds at that second went unread");
    EXPECT_TRUE(pass.forged.empty());  // the line that names it says it
    EXPECT_EQ(pass.bad_ids, 3u);
    EXPECT_EQ(pass.bad_signatures, 9u);
    EXPECT_EQ(net.pool().last_tally()[forger_at].bad_signatures, 9u);

    // The genuine copy of the event the forger alone served before arrives now.
    {
      RelayPool setup = good.pool();
      ASSERT_EQ(setup.publish(later, 10s), 3u);
    }
    auto second = net.scan({key_of(to), 0, 500}, 20s);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0], later);
    EXPECT_EQ(net.last_pass().bad_signatures, 9u);
  }
}

// A relay listed first that sends more than a pass takes from one relay — junk with wrong ids,
// copies with bad signatures, validly signed texts this wallet cannot read, or simply many good
// events, which it sends whatever window it is asked for — is cut off at the cap (the good ones
// at the first answer padded with events outside its window), named with why, and does not
// count as having answered; the relay after it still answers, and its event comes back. This
// relay answers every page with all it holds, all of one second: the pass asks for that second
// alone with a larger limit, where junk reaches the most a pass counts from one relay (4000) and
// 600 good events are all read; then for the seconds before and after that one, which it answers
// with that second again, outside what they ask (four pages).
TEST(RelayPoolPass, ARelayThatFloodsIsCappedNamedAndDoesNotCountAsAnswered) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  NostrRelayProcess good;
  ASSERT_TRUE(good.started());
  const std::string me = fx::recipient_hex(3);
  const auto genuine = fx::signed_event(me, "on the good relay");
  {
    std::vector<RelayConnection> conns;
    conns.push_back(fx::dial(good).value());
    ASSERT_TRUE(RelayPool::from_connections(std::move(conns)).publish(genuine, 10s) == 1u);
  }
  const uint64_t now = platform::unix_seconds();
  const auto base = fx::signed_event(me, "base");
  std::vector<std::string> bad_ids, bad_signatures, unreadable, valid;
  for (int i = 0; i < 10000; ++i) {
    event::Event e = base;
    e.content = "junk " + std::to_string(i);
    bad_ids.push_back(e.to_json());  // the id is still the base event's
    e.id = e.computed_id();
    bad_signatures.push_back(e.to_json());  // the signature is still over the base id
  }
  for (int i = 0; i < 600; ++i)
    unreadable.push_back(fx::number_in_a_tag(me, "unreadable " + std::to_string(i), now));
  for (int i = 0; i < 600; ++i)
    valid.push_back(fx::signed_event(me, "many " + std::to_string(i), now).to_json());

  const struct {
    const char* name;
    const std::vector<std::string>* flood;
    size_t returned;  // from the flooding relay
    uint64_t bad_ids, bad_signatures;
    std::string why;
  } cases[] = {
      {"wrong ids", &bad_ids, 0, 4000, 0,
       "sent 4000 events, as many as one pass takes from a relay (4000 whose id is not its "
       "content's) — capped; what it holds past them went unread"},
      {"bad signatures", &bad_signatures, 0, 0, 4000,
       "sent 4000 events, as many as one pass takes from a relay (4000 whose signature does not "
       "verify) — capped; what it holds past them went unread"},
      // A full page proves nothing of its window: it is asked again in parts, which this relay
      // answers with the same texts, until the pass has taken as many as it takes.
      {"unreadable", &unreadable, 0, 0, 0,
       "sent 4000 events, as many as one pass takes from a relay (4000 this build cannot read) — "
       "capped; what it holds past them went unread"},
      // The same 600 events, whatever window it is asked for: a full page proves nothing of its
      // window, and the answer to a part of it, padded with the events outside that part, proves
      // nothing either.
      {"good ones", &valid, 600, 0, 0,
       "sent 2100 events, among them an answer padded with 500 dated outside the window it was "
       "asked for, or not asked for (a relay that does not take one bound of a window, it may "
       "be), which proves nothing of that window — cut short; what it holds there went unread"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedRelay flooder;
    flooder.serve_texts(*c.flood);
    std::vector<RelayConnection> conns;
    conns.push_back(fx::dial(flooder.server()).value());
    conns.push_back(fx::dial(good).value());
    discovery::relays::PoolNet net(RelayPool::from_connections(std::move(conns)));
    const auto start = std::chrono::steady_clock::now();
    const auto events = net.scan({key_of(3), 0, 500}, 30s);
    std::cerr << "[ " << c.name << " ] the pass took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count()
              << " ms, " << net.pool().last_tally()[0].pages << " pages of the flooding relay\n";
    EXPECT_EQ(events.size(), c.returned + 1);
    EXPECT_TRUE(contains(events, genuine));
    const auto& pass = net.last_pass();
    EXPECT_EQ(pass.relays, 2u);
    EXPECT_EQ(pass.answered, 1u);
    EXPECT_TRUE(pass.troubles.empty()) << ::testing::PrintToString(pass.troubles);
    const std::string url = "ws://127.0.0.1:" + std::to_string(flooder.server().port());
    ASSERT_EQ(pass.cut_short.size(), 1u);
    EXPECT_EQ(pass.cut_short[0].url, url);
    EXPECT_EQ(pass.cut_short[0].detail, c.why);
    EXPECT_TRUE(pass.forged.empty());  // the capped line already says it
    EXPECT_EQ(pass.bad_ids, c.bad_ids);
    EXPECT_EQ(pass.bad_signatures, c.bad_signatures);
  }
}

// A relay that drops its clients after every answer (as relays drop clients that missed their
// pings): the connection is reopened before the next pass and the next publish, each time on a
// circuit of its own; a relay that cannot be reopened is named with why, and the pass still runs
// on the others.
TEST(RelayPoolPass, AConnectionTheRelayClosedIsReopenedBeforeTheNextPassAndPublish) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  NostrRelayProcess good;
  ASSERT_TRUE(good.started());
  auto dropper = std::make_unique<ScriptedRelay>([](Peer& p) {
    auto text = p.read_text();
    if (!text) return;
    if (text->starts_with("[\"REQ\"")) p.send_text("[\"EOSE\",\"" + sub_id_of(*text) + "\"]");
    if (text->starts_with("[\"EVENT\"")) {
      auto ev = event::Event::from_json(text->substr(9, text->size() - 10));
      if (ev) p.send_text("[\"OK\",\"" + event::hex(ev->id) + "\",true,\"\"]");
    }
    // Returning hangs up.
  });
  fx::FakeTorRelays tor;
  ASSERT_TRUE(tor.ready());
  const std::vector<std::string> urls = {tor.onion_url(dropper->port()),
                                         tor.onion_url(good.port())};
  discovery::relays::PoolNet net(RelayPool::connect_all(tor.socks_addr(), urls, 5s));
  ASSERT_EQ(net.relay_count(), 2u);
  const auto socks_users = [&] {
    std::set<std::string> users;
    for (const auto& line : tor.log())
      if (line.starts_with("socks user ")) users.insert(line.substr(11, line.find(' ', 11) - 11));
    return users.size();
  };
  EXPECT_EQ(socks_users(), 2u);

  net.scan({key_of(14), 0, 500}, 5s);
  EXPECT_EQ(net.last_pass().answered, 2u);
  // Each step below starts once the relay's hang-up has reached the wallet's end of the stream
  // (a hang-up still on its way is met by the step itself, which is another case).
  ASSERT_TRUE(tor.wait_streams_closed(urls[0], 1));
  // The relay hung up after its EOSE. Its connection had opened, so there is no back-off to wait
  // out: the next pass dials it again at once.
  net.scan({key_of(14), 0, 500}, 5s);
  EXPECT_EQ(net.last_pass().answered, 2u) << ::testing::PrintToString(net.last_pass().troubles);
  EXPECT_EQ(net.last_pass().reopened,
            (std::vector<discovery::relays::RelayTrouble>{{urls[0], "relay: connection closed"}}));
  EXPECT_EQ(socks_users(), 3u);
  ASSERT_TRUE(tor.wait_streams_closed(urls[0], 2));
  auto ack = net.publish_to(0, fx::signed_event(fx::recipient_hex(14), "x"), 5s);
  ASSERT_TRUE(ack.has_value()) << ack.error().display();
  EXPECT_TRUE(ack->accepted);
  EXPECT_EQ(socks_users(), 4u);
  ASSERT_TRUE(tor.wait_streams_closed(urls[0], 3));

  // Gone for good: named, with why, and the pass runs on the other relay.
  dropper.reset();
  net.scan({key_of(14), 0, 500}, 5s);
  EXPECT_EQ(net.last_pass().relays, 2u);
  EXPECT_EQ(net.last_pass().answered, 1u);
  EXPECT_EQ(net.last_pass().troubles,
            (std::vector<discovery::relays::RelayTrouble>{
                {urls[0], "abort to refund: relay: SOCKS connect to the relay failed"}}));
  EXPECT_FALSE(net.pool().health()[0].live);
  // A dial that did not get a connection open is not tried again within the relay's back-off;
  // a publish names it and says why.
  auto refused = net.publish_to(0, fx::signed_event(fx::recipient_hex(14), "y"), 5s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            Error::abort("relay: not connected (relay: SOCKS connect to the relay failed)"));
  EXPECT_EQ(socks_users(), 5u);
}

// Opens each relay straight over loopback (the URL's port), the way connect_all opens it through
// Tor: the upgrade is finished by the pool.
Result<RelayConnection> dial_loopback(const RelayUrl& url) {
  auto stream = platform::TcpStream::connect(platform::SocketAddress::loopback_v4(url.port));
  if (!stream) return fail(Error::abort("relay: SOCKS connect to the relay failed"));
  return RelayConnection::upgrade_later(url, std::move(*stream), 5s);
}

// One relay written two ways is one relay: one connection, one place in the pool (so a publish
// it accepts counts once toward a quorum), and the second entry is recorded with why.
TEST(RelayPoolOpen, OneRelayWrittenTwoWaysIsDialedAndCountedOnce) {
  ScriptedRelay relay([](Peer& p) { p.wait_closed(); });
  const std::string port = std::to_string(relay.port());
  const std::vector<std::string> urls = {"ws://127.0.0.1:" + port + "/",
                                         "ws://127.0.0.1:" + port + "/another/path"};
  RelayPool pool = RelayPool::connect_all_with(urls, dial_loopback);
  EXPECT_EQ(pool.relay_count(), 1u);
  EXPECT_EQ(pool.connection_count(), 1u);
  EXPECT_EQ(relay.accepted(), 1);
  ASSERT_EQ(pool.health().size(), 2u);
  EXPECT_EQ(pool.health()[1],
            (RelayHealth{urls[1],
                         "validation failed: relay: the same relay as an earlier entry — counted "
                         "once",
                         1, false}));
}

// A relay that cuts every connection mid-frame as soon as it is asked anything used to be dialed
// again on every pass and every publish (through Tor, a new circuit each time). It is backed off
// with growing pauses and named with why; a publish in a pause does not dial it; the good relay
// answers every pass meanwhile.
TEST(RelayPoolPass, ARelayThatDropsEachConnectionRightAfterItOpensIsBackedOff) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  NostrRelayProcess good;
  ASSERT_TRUE(good.started());
  ScriptedRelay cutter([](Peer& p) {
    if (p.read_text()) p.send_raw("\x81\x7e\x01");  // the head of a frame, and the end
  });
  const std::vector<std::string> urls = {cutter.url(),
                                         "ws://127.0.0.1:" + std::to_string(good.port())};
  discovery::relays::PoolNet net(RelayPool::connect_all_with(urls, dial_loopback));
  ASSERT_EQ(cutter.accepted(), 1);

  // A pass a second, as `discover offer --poll-secs 1` runs them.
  std::set<std::string> why;
  bool publish_checked = false;
  const auto start = std::chrono::steady_clock::now();
  for (int pass = 0; pass < 12; ++pass) {
    std::this_thread::sleep_until(start + pass * 1s);
    const int dials = cutter.accepted();
    net.scan({key_of(15), 0, 500}, 1s);
    EXPECT_EQ(net.last_pass().answered, 1u) << pass;
    for (const auto& t : net.last_pass().troubles) {
      EXPECT_EQ(t.url, urls[0]);
      why.insert(t.detail);
    }
    // Right after a pass that dialed it again and lost it again, it is in a pause: a publish
    // names it and does not dial.
    if (pass > 0 && cutter.accepted() > dials && !publish_checked) {
      publish_checked = true;
      auto refused = net.publish_to(0, fx::signed_event(fx::recipient_hex(15), "x"), 2s);
      ASSERT_FALSE(refused.has_value());
      EXPECT_TRUE(refused.error().message().starts_with(
          "relay: not connected (dropped right after opening, "))
          << refused.error().message();
      EXPECT_EQ(cutter.accepted(), dials + 1);
    }
  }
  // Twelve passes used to dial it twelve more times; pauses of 2, 4 and 8 s leave two or three.
  EXPECT_LE(cutter.accepted(), 5);
  EXPECT_GE(cutter.accepted(), 2);
  EXPECT_TRUE(publish_checked);
  EXPECT_TRUE(std::any_of(why.begin(), why.end(), [](const std::string& d) {
    return d.find("relay: not connected (dropped right after opening, ") != std::string::npos &&
           d.find(" — backing off, next dial in ") != std::string::npos;
  })) << ::testing::PrintToString(why);
}

// Signed events numbered 0..599, 1000 and r * 1000 + i for r < 5, i < 500, each as the frame of
// subscription "qv-1"; made before any relay thread reads them.
const std::map<uint64_t, std::string>& numbered_events() {
  static const std::map<uint64_t, std::string> frames = [] {
    std::map<uint64_t, std::string> out;
    const auto add = [&out](uint64_t n) {
      if (out.contains(n)) return;
      out[n] = "[\"EVENT\",\"qv-1\"," +
               fx::signed_event(fx::recipient_hex(5), "number " + std::to_string(n)).to_json() +
               "]";
    };
    for (uint64_t i = 0; i < 600; ++i) add(i);
    add(1000);
    for (uint64_t r = 0; r < 5; ++r)
      for (uint64_t i = 0; i < 500; ++i) add(r * 1000 + i);
    return out;
  }();
  return frames;
}

TEST(RelayPoolFlood, CapsPerRelayAndPerCollect) {
  const auto& numbered = numbered_events();
  // Relay 0 floods 600 events before EOSE (0..599); relay 1 sends 0..9 (all duplicates) and
  // 1000, then EOSE.
  ScriptedRelay flood([&](Peer& p) {
    if (!p.read_text()) return;
    for (uint64_t i = 0; i < 600; ++i) p.send_text(numbered.at(i));
    p.send_text("[\"EOSE\",\"qv-1\"]");
    p.wait_closed();
  });
  ScriptedRelay second([&](Peer& p) {
    if (!p.read_text()) return;
    for (uint64_t i = 0; i < 10; ++i) p.send_text(numbered.at(i));
    p.send_text(numbered.at(1000));
    p.send_text("[\"EOSE\",\"qv-1\"]");
    p.wait_closed();
  });
  std::vector<RelayConnection> conns;
  conns.push_back(fx::dial(flood).value());
  conns.push_back(fx::dial(second).value());
  RelayPool pool = RelayPool::from_connections(std::move(conns));
  ASSERT_EQ(pool.subscribe("qv-1", "{}"), 2u);
  auto events = pool.collect(10s);
  ASSERT_EQ(events.size(), 501u);
  const std::string capped_note =
      "relay: sent as many events as one pass takes from a relay — capped; what it holds past "
      "them went unread";
  EXPECT_EQ(pool.health()[0].last_error, capped_note);
  EXPECT_EQ(pool.health()[0].failures, 0u);
  EXPECT_TRUE(pool.health()[0].live);
  EXPECT_EQ(pool.last_collect()[0], capped_note);
  // Copies the other relay proved first cost no signature check: they count only in the page.
  EXPECT_EQ(pool.last_tally()[0].counted + pool.last_tally()[0].repeated, 500u);
  EXPECT_EQ(pool.last_tally()[0].cut, CutShort::Capped);
  EXPECT_EQ(pool.health()[1].last_error, std::nullopt);
  EXPECT_EQ(pool.last_collect()[1], std::nullopt);

  // Five relays of 500 distinct events each, read together: the collect stops at 2000. A relay
  // that sent all 500 is capped (it may hold more); one still sending when the collect was full
  // is cut short there. None of them answered in full.
  std::vector<std::unique_ptr<ScriptedRelay>> many;
  std::vector<RelayConnection> five;
  for (uint64_t r = 0; r < 5; ++r) {
    many.push_back(std::make_unique<ScriptedRelay>([r, &numbered](Peer& p) {
      if (!p.read_text()) return;
      for (uint64_t i = 0; i < 500; ++i) p.send_text(numbered.at(r * 1000 + i));
      p.send_text("[\"EOSE\",\"qv-1\"]");
      p.wait_closed();
    }));
    five.push_back(fx::dial(*many.back()).value());
  }
  RelayPool big = RelayPool::from_connections(std::move(five));
  ASSERT_EQ(big.subscribe("qv-1", "{}"), 5u);
  auto capped = big.collect(20s);
  EXPECT_EQ(capped.size(), 2000u);
  for (const auto& h : big.health()) EXPECT_EQ(h.failures, 0u);
  const std::string collect_note =
      "relay: still sending when the pass had all the events it takes from the relays together "
      "— cut short; what it holds past them went unread";
  for (size_t i = 0; i < 5; ++i) {
    const CutShort cut = big.last_tally()[i].cut;
    EXPECT_EQ(cut, big.last_tally()[i].counted == 500u ? CutShort::Capped : CutShort::CollectFull)
        << i;
    EXPECT_EQ(big.last_collect()[i], cut == CutShort::Capped ? capped_note : collect_note) << i;
  }
}

}  // namespace
}  // namespace quorvane::net::nostr::relay
