// The relay set as discovery sees it: publishing everywhere with a quorum report (against real
// relays and against doubles), scans through the pool, the in-memory relay net, the relay-list
// classification and the discovery status JSON.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "net/discovery/mock_relay_net.h"
#include "net/discovery/relays.h"
#include "net/discovery/status.h"
#include "platform/random.h"
#include "relay_fixture.h"
#include "support/nostr_relay_process.h"
#include "support/scripted_relay.h"

namespace quorvane::net::discovery {
namespace {

using namespace std::chrono_literals;
using namespace relays;
using nostr::relay::RelayConnection;
using nostr::relay::RelayPool;
namespace fx = nostr::relay::fx;

// Builds a 32-byte key with every byte set to `fill`. Its hex text is one digit pair repeated 32
// times, so tests can name a recipient and rebuild the same text for filters and events.
std::array<uint8_t, 32> key_of(uint8_t fill) {
  std::array<uint8_t, 32> k;
  k.fill(fill);
  return k;
}

// A relay net whose answers the test scripts per call.
class ScriptedNet final : public RelayNet {
 public:
  using Answer = std::function<Result<RelayAck>(size_t index, size_t call)>;
  // `answer` decides every publication. It gets the relay index and the round number that
  // publish_to works out from the running call count.
  ScriptedNet(size_t n, Answer answer) : n_(n), answer_(std::move(answer)) {}
  size_t relay_count() const override { return n_; }
  // calls_ counts publications over all relays, so dividing by n_ numbers the rounds. With 2
  // relays, the first two calls see round 0 and the next two see round 1, whichever index each one
  // goes to.
  Result<RelayAck> publish_to(size_t index, const Event&, std::chrono::milliseconds) override {
    return answer_(index, calls_++ / n_);
  }
  std::string relay_url(size_t index) const override { return "ws://r" + std::to_string(index); }
  // Finds nothing and reports every relay healthy, so tests of this net only exercise publication.
  std::vector<Event> scan(const ScanFilter&, std::chrono::milliseconds) override { return {}; }
  size_t healthy() const override { return n_; }

 private:
  size_t n_;
  Answer answer_;
  size_t calls_ = 0;
};

// Counts draws from the random source while alive (and still draws real randomness).
struct CountingRandom {
  std::mutex mu;
  std::vector<size_t> draws;
  // Installs a test random source that records the size of each request under mu. Recording sizes
  // lets a test tell one shuffle draw from extra pause draws.
  CountingRandom() {
    platform::set_random_source_for_tests([this](std::span<uint8_t> out) -> Status {
      {
        std::lock_guard<std::mutex> lock(mu);
        draws.push_back(out.size());
      }
      // The bytes are fixed, not random: each is the draw count times 37 plus its position,
      // truncated to a byte. For example, byte 3 of the second draw is 2*37+3 = 77.
      for (auto& b : out) b = static_cast<uint8_t>(draws.size() * 37 + (&b - out.data()));
      return {};
    });
  }
  // Clears the installed test source when the counter leaves scope, so later code no longer
  // reports to it.
  ~CountingRandom() { platform::set_random_source_for_tests(nullptr); }
};

TEST(PublishEverywhere, VerdictsLinesAndNoPauseWithoutJitter) {
  MockRelayNet net(3);
  net.refusal_boundary = 1;  // relay 0 accepts, relay 1 refuses without a reason
  net.set_silent_relay(2);
  const auto ev = fx::signed_event(fx::recipient_hex(1), "x");
  std::set<size_t> accepted;
  PublishReport report;
  std::vector<size_t> draws;
  {
    // The inner scope copies the draws and then removes the hook before the report is examined.
    CountingRandom random;
    // Quorum 2, with a 0 ms jitter bound in the timing pair, so publishing should ask for no pause
    // draws.
    report = publish_everywhere(net, ev, 2, {30s, 0ms}, accepted);
    draws = random.draws;
  }
  EXPECT_EQ(draws, (std::vector<size_t>{24}));  // one shuffle draw, no pause draws
  ASSERT_EQ(report.outcomes.size(), 3u);
  EXPECT_EQ(report.relays, 3u);
  EXPECT_EQ(report.quorum_q, 2);
  // accepted_here counts only this call's acceptances. accepted_total counts the caller's set,
  // which publish_everywhere fills with the indexes that accepted.
  EXPECT_EQ(report.accepted_here(), 1u);
  EXPECT_EQ(report.accepted_total, 1u);
  // One acceptance against quorum 2: not met.
  EXPECT_FALSE(report.quorum_met());
  EXPECT_EQ(accepted, (std::set<size_t>{0}));
  // Outcomes come in shuffled order, so each line is matched to its relay through the outcome at
  // the same position.
  std::map<std::string, std::string> line_of;
  const auto lines = report.per_relay_lines();
  for (size_t i = 0; i < lines.size(); ++i) line_of[report.outcomes[i].url] = lines[i];
  EXPECT_EQ(line_of["ws://mock-relay-0.onion"], "  ws://mock-relay-0.onion — accepted");
  EXPECT_EQ(line_of["ws://mock-relay-1.onion"],
            "  ws://mock-relay-1.onion — REFUSED (the relay gave no reason)");
  EXPECT_EQ(line_of["ws://mock-relay-2.onion"],
            "  ws://mock-relay-2.onion — NO ANSWER: relay: no OK before the deadline");
  EXPECT_EQ(RelayVerdict::refused("blocked: spam").describe(), "REFUSED: blocked: spam");
  EXPECT_EQ(RelayVerdict::no_answer("validation failed: relay: binary frame").describe(),
            "NO ANSWER: validation failed: relay: binary frame");
}

TEST(PublishEverywhere, OrderIsShuffledAndEveryRelayTriedOnce) {
  std::set<std::vector<std::string>> orders;
  for (int round = 0; round < 40; ++round) {
    MockRelayNet net(4);
    std::set<size_t> accepted;
    // Quorum 3 of 4. Every relay accepts here, so every round meets it.
    auto report = publish_everywhere(net, fx::signed_event(fx::recipient_hex(2), "x"), 3,
                                     {1s, 0ms}, accepted);
    std::vector<std::string> urls;
    for (const auto& o : report.outcomes) urls.push_back(o.url);
    auto sorted = urls;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, (std::vector<std::string>{"ws://mock-relay-0.onion", "ws://mock-relay-1.onion",
                                                "ws://mock-relay-2.onion",
                                                "ws://mock-relay-3.onion"}));
    // Quorum 3 of 4 is met because the mock relays accept by default.
    EXPECT_TRUE(report.quorum_met());
    orders.insert(urls);
  }
  EXPECT_GT(orders.size(), 5u);  // 24 orders possible; 40 rounds all alike would be a bug
}

TEST(PublishEverywhere, AcceptancesAccumulateAcrossCallsOnOneSet) {
  // Relay 0 accepts only in the first call, relay 1 only in the second.
  ScriptedNet net(2, [](size_t index, size_t call) -> Result<RelayAck> {
    // Through ScriptedNet's round number, relay 0 accepts in round 0 and relay 1 in round 1. Every
    // other attempt times out.
    if (index == call) return RelayAck{true, ""};
    return fail(Error::abort("relay: no OK before the deadline"));
  });
  const auto ev = fx::signed_event(fx::recipient_hex(3), "x");
  std::set<size_t> accepted;
  // First call: the set becomes {0}, total 1, below quorum 2.
  auto first = publish_everywhere(net, ev, 2, {1s, 0ms}, accepted);
  EXPECT_EQ(first.accepted_total, 1u);
  EXPECT_FALSE(first.quorum_met());
  // Second call with the same set: relay 1 adds index 1, so the total reaches 2 and meets the
  // quorum although only one relay accepted here.
  auto second = publish_everywhere(net, ev, 2, {1s, 0ms}, accepted);
  EXPECT_EQ(second.accepted_here(), 1u);
  EXPECT_EQ(second.accepted_total, 2u);
  EXPECT_TRUE(second.quorum_met());

  // A net with no relays and no answer function, used to check that nothing is published.
  ScriptedNet none(0, nullptr);
  auto empty = publish_everywhere(none, ev, 2, {1s, 2s}, accepted);
  EXPECT_TRUE(empty.outcomes.empty());
  EXPECT_EQ(empty.relays, 0u);
  // The total still counts the two acceptances already in the shared set, even with zero relays
  // this time.
  EXPECT_EQ(empty.accepted_total, 2u);
}

TEST(PublishEverywhere, JitterIsUniformOverWholeMillisecondsMaxIncluded) {
  uint64_t next = 0;
  // Feeds `next` big-endian, repeating every 8 bytes, so each case fixes the 64-bit value a draw
  // reads.
  platform::set_random_source_for_tests([&](std::span<uint8_t> out) -> Status {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(next >> (8 * (7 - i % 8)));
    return {};
  });
  const std::vector<std::pair<uint64_t, int64_t>> cases = {
      {0, 0}, {2000, 2000}, {2001, 0}, {4003, 1}, {UINT64_MAX, int64_t(UINT64_MAX % 2001)}};
  for (auto [v, want] : cases) {
    next = v;
    EXPECT_EQ(jitter_delay(2000ms).count(), want) << v;
  }
  platform::set_random_source_for_tests(nullptr);
  // With a zero bound the result is zero, whatever the source would give.
  EXPECT_EQ(jitter_delay(0ms).count(), 0);
  // With the normal source back, delays stay within 0..3 ms, both ends inclusive.
  for (int i = 0; i < 50; ++i) {
    auto d = jitter_delay(3ms);
    EXPECT_GE(d.count(), 0);
    EXPECT_LE(d.count(), 3);
  }
}

TEST(RelayNetReal, PublishEverywhereToThreeRealRelaysCountsTheQuorum) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  testing::NostrRelayProcess r0, r1, r2;
  ASSERT_TRUE(r0.started() && r1.started() && r2.started());
  std::vector<RelayConnection> conns;
  // Each connection goes straight over loopback TCP, and the pool takes ownership of all three.
  for (auto* r : {&r0, &r1, &r2}) conns.push_back(fx::dial(*r).value());
  PoolNet net(RelayPool::from_connections(std::move(conns)));
  EXPECT_EQ(net.relay_count(), 3u);
  EXPECT_EQ(net.healthy(), 3u);

  const auto me = key_of(0x42);
  const auto ev = fx::signed_event(nostr::event::hex(me), "offer");
  std::set<size_t> accepted;
  // Quorum 3 with up to 20 ms of jitter between relays. All three relays must accept.
  auto report = publish_everywhere(net, ev, 3, {10s, 20ms}, accepted);
  EXPECT_EQ(report.accepted_here(), 3u);
  EXPECT_EQ(report.accepted_total, 3u);
  EXPECT_TRUE(report.quorum_met());
  for (const auto& line : report.per_relay_lines()) EXPECT_TRUE(line.ends_with(" — accepted"));

  auto forged = fx::signed_event(nostr::event::hex(me), "forged");
  // Flipping one bit of the signature makes every relay refuse with its own reason. A fresh set
  // keeps the earlier acceptances out of the count.
  forged.sig[5] ^= 1;
  std::set<size_t> forged_accepted;
  auto refused = publish_everywhere(net, forged, 3, {10s, 0ms}, forged_accepted);
  EXPECT_EQ(refused.accepted_total, 0u);
  EXPECT_FALSE(refused.quorum_met());
  for (const auto& o : refused.outcomes) {
    EXPECT_EQ(o.verdict, RelayVerdict::refused("invalid: signature is wrong")) << o.url;
  }

  // A scan through the pool finds the offer once although all three relays hold it.
  auto found = net.scan({me, 0, 500}, 10s);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], ev);
  EXPECT_EQ(net.scans(), 1u);
  // A repeat scan returns nothing, because the offer was already handed out once.
  EXPECT_TRUE(net.scan({me, 0, 500}, 10s).empty());
}

TEST(RelayNetPool, ScansUseFreshSubscriptionIds) {
  std::mutex mu;
  std::vector<std::string> reqs;
  // The scripted relay records every text it reads. It answers each one with a stray EOSE, then
  // answers a REQ with an EOSE for that request's subscription id.
  testing::ScriptedRelay relay([&](testing::ScriptedRelay::Peer& p) {
    while (auto text = p.read_text()) {
      {
        std::lock_guard<std::mutex> lock(mu);
        reqs.push_back(*text);
      }
      // A stray EOSE of another subscription ends nothing; the pass's own does.
      p.send_text("[\"EOSE\",\"x\"]");
      if (text->starts_with("[\"REQ\",\"qv-"))
        p.send_text("[\"EOSE\",\"" + text->substr(8, text->find('"', 8) - 8) + "\"]");
    }
  });
  std::vector<RelayConnection> conns;
  conns.push_back(fx::dial(relay).value());
  PoolNet net(RelayPool::from_connections(std::move(conns)));
  EXPECT_EQ(net.relay_url(0), "ws://127.0.0.1:" + std::to_string(relay.port()));
  // An index past the pool's one connection gives a placeholder URL instead of failing.
  EXPECT_EQ(net.relay_url(1), "<unknown relay>");
  const ScanFilter filter{key_of(0), 100, 500};
  EXPECT_TRUE(net.scan(filter, 5s).empty());
  // Only the EOSE with the pass's own id counts as an answer. The stray one sent first does not
  // end the pass.
  EXPECT_EQ(net.last_pass().answered, 1u);
  EXPECT_TRUE(net.scan(filter, 5s).empty());
  EXPECT_EQ(net.last_pass().answered, 1u);
  // Filter JSON for kind 4444, the recipient under "#p", since 100 and limit 500.
  const std::string f =
      "{\"kinds\":[4444],\"#p\":[\"0000000000000000000000000000000000000000000000000000000000000000\"],"
      "\"since\":100,\"limit\":500}";
  EXPECT_EQ(filter.to_json(), f);
  // Each pass closes its subscription when it ends (the relay reads the last CLOSE in its time).
  const auto until = std::chrono::steady_clock::now() + 5s;
  // CLOSE reaches the relay after scan returns, so the test polls for up to 5 s until four
  // messages have arrived.
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (reqs.size() >= 4) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard<std::mutex> lock(mu);
  // Each scan takes the next id (qv-1, then qv-2) and closes it after its REQ.
  EXPECT_EQ(reqs,
            (std::vector<std::string>{"[\"REQ\",\"qv-1\"," + f + "]", "[\"CLOSE\",\"qv-1\"]",
                                      "[\"REQ\",\"qv-2\"," + f + "]", "[\"CLOSE\",\"qv-2\"]"}));
}

TEST(MockRelayNetTest, StoresOnceDeliversOnceAndRefusesAsSet) {
  MockRelayNet net(2);
  const auto me = key_of(7);
  const auto ev = fx::signed_event(nostr::event::hex(me), "x", 1000);
  // Index 2 is past the two relays. It fails validation and is not counted as a publication.
  EXPECT_EQ(net.publish_to(2, ev, 1s).error(), Error::validation("mock relay: index out of range"));
  EXPECT_EQ(net.publications(), 0u);
  EXPECT_EQ(*net.publish_to(0, ev, 1s), (RelayAck{true, ""}));
  EXPECT_EQ(*net.publish_to(1, ev, 1s), (RelayAck{true, ""}));
  // Both relays accepted, but the mock keeps one copy while counting two publications.
  EXPECT_EQ(net.stored().size(), 1u);
  EXPECT_EQ(net.publications(), 2u);

  EXPECT_EQ(net.scan({me, 0, 500}, 1s).size(), 1u);
  EXPECT_TRUE(net.scan({me, 0, 500}, 1s).empty());
  // Clears the record of handed-out events, so stored events can match again.
  net.forget_deliveries();
  // since 1001 is later than created_at 1000. since 1000 at the next check includes it.
  EXPECT_TRUE(net.scan({me, 1001, 500}, 1s).empty());  // too old
  EXPECT_TRUE(net.scan({key_of(8), 0, 500}, 1s).empty());  // someone else's
  EXPECT_EQ(net.scan({me, 1000, 500}, 1s).size(), 1u);
  // Every scan counts, including the three that found nothing.
  EXPECT_EQ(net.scans(), 5u);

  // Only the first "p" tag counts, and limit bounds a scan.
  auto k = nostr::key::EphemeralNostrKey::generate().value();
  // This event names `me` only in its second "p" tag, so scans for `me` skip it.
  net.inject(Event::sign(k.keypair(), 4444, 1000, {{"p", nostr::event::hex(key_of(9))},
                                                  {"p", nostr::event::hex(me)}}, "y").value());
  for (int i = 0; i < 3; ++i) net.inject(fx::signed_event(nostr::event::hex(me), "z", 2000));
  // Three undelivered events at 2000 match. Limit 2 returns two, then the next scan returns the
  // remaining one.
  EXPECT_EQ(net.scan({me, 0, 2}, 1s).size(), 2u);
  EXPECT_EQ(net.scan({me, 0, 2}, 1s).size(), 1u);

  // With boundary 1, relay 1 refuses with the set reason while relay 0 still accepts.
  net.refusal_boundary = 1;
  net.set_refusal_reason("blocked: pow");
  EXPECT_EQ(*net.publish_to(1, ev, 1s), (RelayAck{false, "blocked: pow"}));
  net.set_silent_relay(0);
  EXPECT_EQ(net.publish_to(0, ev, 1s).error(), Error::abort("relay: no OK before the deadline"));
  // With relay 0 silent, only one of the two relays counts as healthy.
  EXPECT_EQ(net.healthy(), 1u);
  EXPECT_EQ(net.relay_url(1), "ws://mock-relay-1.onion");
}

TEST(RelayListClass, CuratedOnlyForExactlyTheCuratedSet) {
  const std::string a(kCuratedRelays[0]), b(kCuratedRelays[1]);
  auto upper = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  using L = std::vector<std::string>;
  // false means curated. Order does not matter.
  EXPECT_FALSE(classify_relay_list(L{a, b}));
  EXPECT_FALSE(classify_relay_list(L{b, a}));
  // Case, surrounding whitespace, trailing slashes and duplicates are ignored, so this still
  // equals the curated set.
  EXPECT_FALSE(classify_relay_list(L{upper(a) + "/", " " + upper(b) + "//\t", a, b}));
  EXPECT_TRUE(classify_relay_list(L{a}));
  // A subset, a superset or an empty list all count as custom.
  EXPECT_TRUE(classify_relay_list(L{a, b, "ws://third.onion"}));
  EXPECT_TRUE(classify_relay_list(L{}));
  // The same classification applies to parsed RelayUrl values.
  std::vector<nostr::relay::RelayUrl> urls = {nostr::relay::RelayUrl::parse(b + "/").value(),
                                              nostr::relay::RelayUrl::parse(a).value()};
  EXPECT_FALSE(classify_relay_list(urls));
}

TEST(DiscoveryStatusJson, ReadyAndRefusedSetsPrintExactly) {
  // ready(relays, q, custom) starts with no offers, no scans, idle health and a null last refusal.
  // The third argument picks "curated" or "custom".
  EXPECT_EQ(DiscoveryStatus::ready(2, 2, false).json(),
            "{\"available\":true,\"reason\":\"\",\"relays_configured\":2,\"quorum_q\":2,"
            "\"active_offers\":0,\"scans\":0,\"scan_health\":\"idle\",\"last_refusal\":null,"
            "\"relay_list\":\"curated\"}");
  EXPECT_EQ(DiscoveryStatus::ready(3, 2, true).json(),
            "{\"available\":true,\"reason\":\"\",\"relays_configured\":3,\"quorum_q\":2,"
            "\"active_offers\":0,\"scans\":0,\"scan_health\":\"idle\",\"last_refusal\":null,"
            "\"relay_list\":\"custom\"}");

  // unavailable marks the list custom until the caller sets the real classification.
  auto refused = DiscoveryStatus::unavailable(Refusal::RelaysTooFew, 2, 3);
  EXPECT_FALSE(refused.available);
  EXPECT_TRUE(refused.relay_list_custom);
  refused.relay_list_custom = false;  // the caller's real classification
  EXPECT_EQ(refused.json(),
            "{\"available\":false,\"reason\":\"discovery: fewer relays are configured than the "
            "signed quorum_q — configure at least q relay endpoints (the publish quorum could "
            "never be met)\",\"relays_configured\":2,\"quorum_q\":3,\"active_offers\":0,"
            "\"scans\":0,\"scan_health\":\"idle\",\"last_refusal\":null,"
            "\"relay_list\":\"curated\"}");

  auto tor = DiscoveryStatus::unavailable(Refusal::TorRequired, 0, 2);
  // A quote, a newline and a backslash must come out escaped in the JSON text.
  tor.last_refusal = "say \"no\"\n";
  tor.scan_health = "a\\b";
  EXPECT_EQ(tor.json(),
            "{\"available\":false,\"reason\":\"discovery requires a bootstrapped Tor — refusing "
            "to start (there is no clearnet fallback for discovered peers)\","
            "\"relays_configured\":0,\"quorum_q\":2,\"active_offers\":0,\"scans\":0,"
            "\"scan_health\":\"a\\\\b\",\"last_refusal\":\"say \\\"no\\\"\\n\","
            "\"relay_list\":\"custom\"}");
}

}  // namespace
}  // namespace quorvane::net::discovery
