// A scan pass over a real relay that holds more than one page for us: it pages past full pages
// whichever order the relay answers a limit in, drops events without the asked proof of work
// unread (they count against no cap), and what it takes to blind a pass with events that do
// carry it. These tests ask for 4 bits of proof of work, so that the events are cheap to make;
// the program asks for 20.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "net/discovery/relays.h"
#include "net/nostr/relay_pool.h"
#include "relay_fixture.h"
#include "support/nostr_relay_process.h"

namespace quorvane::net::nostr::relay::paging_test {
namespace {

using namespace std::chrono_literals;
using discovery::relays::PoolNet;
using discovery::relays::ScanFilter;
using testing::NostrRelayProcess;

constexpr uint32_t kBits = 4;

const std::array<uint8_t, 32> kTo = [] {
  std::array<uint8_t, 32> k;
  k.fill(0x5a);
  return k;
}();

// A kind-4444 event to kTo dated `at`, signed by a fresh key, whose id has at least kBits leading
// zero bits (`paid`) or fewer.
event::Event event_to_us(const std::string& what, uint64_t at, bool paid) {
  auto key = key::EphemeralNostrKey::generate().value();
  for (uint64_t n = 0;; ++n) {
    event::Event draft;
    draft.pubkey = key.xonly_bytes();
    draft.created_at = at;
    draft.kind = 4444;
    draft.tags = {{"p", event::hex(kTo)}};
    draft.content = what + " #" + std::to_string(n);
    draft.id = draft.computed_id();
    if ((draft.pow_bits() >= kBits) != paid) continue;
    return event::Event::sign(key.keypair(), draft.kind, at, std::move(draft.tags),
                              std::move(draft.content))
        .value();
  }
}

void store(NostrRelayProcess& relay, const std::vector<event::Event>& events) {
  auto conn = fx::dial(relay).value();
  size_t taken = 0;
  for (const auto& ev : events) {
    auto ack = conn.publish(ev, 10s);
    if (ack && ack->accepted) ++taken;
  }
  ASSERT_EQ(taken, events.size());
}

PoolNet straight_to(NostrRelayProcess& relay) {
  std::vector<RelayConnection> conns;
  conns.push_back(fx::dial(relay).value());
  return PoolNet(RelayPool::from_connections(std::move(conns)));
}

// The filter of a scan at `now`, as the program's (one day back, 600 s ahead, 500 a page), with
// kBits of proof of work.
ScanFilter filter_at(uint64_t now) {
  return {.recipient = kTo,
          .since = now - 86400,
          .limit = 500,
          .until = now + 600,
          .min_pow_bits = kBits};
}

bool contains(const std::vector<event::Event>& events, const event::Event& e) {
  return std::find(events.begin(), events.end(), e) != events.end();
}

struct Layout {
  const char* name;
  std::vector<std::string> relay_args;
  // Dates relative to now, so that the relay answers with each before the genuine event: the
  // k-th of 1500 events without proof of work, stored first; the k-th of 1200 with it, stored
  // next; the genuine event, stored last.
  int64_t (*junk_at)(int64_t k);
  int64_t (*filler_at)(int64_t k);
  int64_t genuine_at;
};

TEST(RelayPoolPaging, APassReadsBehindFullPagesInEveryOrderAndUnpaidEventsCountForNothing) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  const Layout layouts[] = {
      {"oldest first",
       {"--order", "oldest"},
       [](int64_t k) { return -80000 + k / 3; },
       [](int64_t k) { return -60000 + k; },
       -10},
      // Ahead of the clock, yet within the 600 s a wrap may be dated ahead.
      {"newest first",
       {"--order", "newest"},
       [](int64_t k) { return 590 - k / 3; },
       [](int64_t k) { return -10 - k; },
       -70000},
      // As stored, in no order of date; the genuine event dated among the events before it.
      {"as stored",
       {},
       [](int64_t k) { return -30000 + (k * 37 % 1500) / 3; },
       [](int64_t k) { return -40000 + (k * 7 % 1200) * 7; },
       -37000},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    NostrRelayProcess relay(l.relay_args);
    ASSERT_TRUE(relay.started());
    const int64_t now = static_cast<int64_t>(platform::unix_seconds());
    std::vector<event::Event> stored;
    for (int64_t k = 0; k < 1500; ++k)
      stored.push_back(event_to_us("junk", static_cast<uint64_t>(now + l.junk_at(k)), false));
    std::vector<event::Event> fillers;
    for (int64_t k = 0; k < 1200; ++k)
      fillers.push_back(event_to_us("filler", static_cast<uint64_t>(now + l.filler_at(k)), true));
    stored.insert(stored.end(), fillers.begin(), fillers.end());
    const auto genuine = event_to_us("genuine", static_cast<uint64_t>(now + l.genuine_at), true);
    stored.push_back(genuine);
    store(relay, stored);

    PoolNet net = straight_to(relay);
    const auto events = net.scan(filter_at(static_cast<uint64_t>(now)), 60s);
    EXPECT_EQ(events.size(), fillers.size() + 1);
    EXPECT_TRUE(contains(events, genuine));
    const auto& pass = net.last_pass();
    EXPECT_EQ(pass.answered, 1u);
    EXPECT_TRUE(pass.cut_short.empty()) << pass.cut_short[0].detail;
    EXPECT_TRUE(pass.troubles.empty()) << pass.troubles[0].detail;
    const RelayTally& tally = net.pool().last_tally()[0];
    // Every unpaid event was read at least once, and none counted.
    EXPECT_GE(tally.unpaid, 1500u);
    EXPECT_LT(tally.counted, kMaxPagesPerRelay * kMaxEventsPerRelay);
    std::cerr << "[ " << l.name << " ] " << tally.pages << " pages, " << tally.counted
              << " counted, " << tally.unpaid << " unpaid read\n";
  }
}

// A relay holding events WITH the proof of work, dated before the genuine event, on a relay that
// answers the oldest first. A pass returns at most 2000 new events: with 1998 of them before it,
// the genuine event is the 1999th and the relay is read through. With 2000 the pass stops before
// the genuine event, and the relay is named as cut short, not as answered (it used to count as
// answered, so that the pass read as complete without the genuine event); the next pass knows
// them and reads past them.
TEST(RelayPoolPaging, PaidEventsPastWhatAPassTakesCutTheRelayShortAndTheNextPassReadsPast) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  for (const size_t paid : {size_t{1998}, size_t{2000}}) {
    SCOPED_TRACE(paid);
    NostrRelayProcess relay({"--order", "oldest"});
    ASSERT_TRUE(relay.started());
    const int64_t now = static_cast<int64_t>(platform::unix_seconds());
    std::vector<event::Event> stored;
    for (size_t k = 0; k < paid; ++k)
      stored.push_back(event_to_us("paid", static_cast<uint64_t>(now - 80000) + k, true));
    const auto genuine = event_to_us("genuine", static_cast<uint64_t>(now - 10), true);
    stored.push_back(genuine);
    store(relay, stored);

    PoolNet net = straight_to(relay);
    const bool past = paid >= kMaxEventsPerCollect;
    const auto first = net.scan(filter_at(static_cast<uint64_t>(now)), 60s);
    EXPECT_EQ(first.size(), std::min<size_t>(paid + 1, kMaxEventsPerCollect));
    EXPECT_EQ(contains(first, genuine), !past);
    const auto& pass = net.last_pass();
    EXPECT_EQ(pass.answered, past ? 0u : 1u);
    EXPECT_TRUE(pass.troubles.empty()) << pass.troubles[0].detail;
    if (past) {
      ASSERT_EQ(pass.cut_short.size(), 1u);
      // What it sent besides the 2000 returned: copies of events at the edges of its pages.
      EXPECT_TRUE(pass.cut_short[0].detail.ends_with(
          " events and had not ended when the pass had the 2000 new events it takes from all "
          "relays together — cut short; what it holds past them went unread"))
          << pass.cut_short[0].detail;
      EXPECT_EQ(net.pool().last_tally()[0].cut, CutShort::CollectFull);
      EXPECT_EQ(net.pool().last_collect()[0],
                "relay: still sending when the pass had all the events it takes from the relays "
                "together — cut short; what it holds past them went unread");
    } else {
      EXPECT_TRUE(pass.cut_short.empty()) << pass.cut_short[0].detail;
    }
    const auto second = net.scan(filter_at(static_cast<uint64_t>(now)), 60s);
    EXPECT_EQ(contains(second, genuine), past);
    EXPECT_EQ(net.last_pass().answered, 1u);
    EXPECT_TRUE(net.last_pass().cut_short.empty());
    std::cerr << "[ " << paid << " paid ] first pass: " << first.size() << " events, "
              << (pass.cut_short.empty() ? "read through" : "cut short")
              << "; second pass: " << net.pool().last_tally()[0].pages << " pages, "
              << net.pool().last_tally()[0].counted << " counted\n";
  }
}

// A full page whose events are all dated one second: the genuine event was stored at that second
// before 500 events without proof of work, on a relay that answers the newest first and, within one
// second, the event stored last first. The rest of that second is asked alone with a larger limit:
// a relay that takes it gives the genuine event, yet as those 501 may be all it sends in one
// answer, it is named as cut short; so is one that cuts every answer at 500 (as many relay
// packages do), or holds more at that second than the larger limit — never read as complete
// without it. Each pass used to ask for the seconds around that one only, and
// read the relay as complete without the genuine event.
TEST(RelayPoolPaging, AFullPageOfOneSecondIsAskedAloneAndWhatStaysOutOfReachCutsTheRelayShort) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  const std::string one_second_cut =
      "among them a full page all dated one second, and would not send the rest of that second "
      "in one larger page — cut short; what it holds at that second went unread";
  const struct {
    const char* name;
    std::vector<std::string> relay_args;
    size_t junk;
    bool found;
    CutShort cut;
  } rows[] = {
      // The 501 events of that second may be all the relay sends in one answer.
      {"takes a larger limit", {"--order", "newest-last-stored"}, 500, true, CutShort::OwnLimit},
      {"cuts every answer at 500",
       {"--order", "newest-last-stored", "--max-limit", "500"},
       500,
       false,
       CutShort::OneSecond},
      {"holds more at that second than the larger limit",
       {"--order", "newest-last-stored"},
       kOneSecondLimit,
       false,
       CutShort::OneSecond},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NostrRelayProcess relay(row.relay_args);
    ASSERT_TRUE(relay.started());
    const uint64_t now = platform::unix_seconds();
    const uint64_t second = now - 300;
    const auto older = event_to_us("older", now - 4000, true);
    const auto genuine = event_to_us("genuine", second, true);
    std::vector<event::Event> stored{older, genuine};
    for (size_t k = 0; k < row.junk; ++k) stored.push_back(event_to_us("junk", second, false));
    store(relay, stored);

    PoolNet net = straight_to(relay);
    const auto start = std::chrono::steady_clock::now();
    const auto events = net.scan(filter_at(now), 60s);
    const auto took = std::chrono::steady_clock::now() - start;
    const bool found = contains(events, genuine);
    EXPECT_EQ(found, row.found);
    EXPECT_TRUE(contains(events, older));  // the seconds around it are read either way
    const auto& pass = net.last_pass();
    EXPECT_TRUE(pass.troubles.empty()) << pass.troubles[0].detail;
    const RelayTally& tally = net.pool().last_tally()[0];
    EXPECT_EQ(pass.answered, 0u);
    ASSERT_EQ(pass.cut_short.size(), 1u);
    EXPECT_EQ(tally.cut, row.cut);
    if (row.cut == CutShort::OneSecond) {
      EXPECT_TRUE(pass.cut_short[0].detail.ends_with(one_second_cut)) << pass.cut_short[0].detail;
    }
    std::cerr << "[ " << row.name << " ] " << tally.pages << " pages, " << tally.unpaid
              << " unpaid read in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms, genuine " << (found ? "found" : "not found") << ", relay "
              << (pass.cut_short.empty() ? "read through" : "cut short") << "\n";
  }
}

// `n` events without proof of work dated one after another from `first`, `step` seconds apart
// (falling when `step` is negative).
std::vector<event::Event> unpaid_run(uint64_t first, int64_t step, size_t n) {
  std::vector<event::Event> out;
  for (size_t k = 0; k < n; ++k)
    out.push_back(event_to_us(
        "junk", static_cast<uint64_t>(static_cast<int64_t>(first) + step * static_cast<int64_t>(k)),
        false));
  return out;
}

// 500 events without proof of work, dated one way across the genuine event's time and stored
// where a relay that answers in stored order lists them first: before it on a relay that lists
// the first stored first, after it on one that lists the last stored first. A full page of them
// used to be read as ordered by date (they are), so that the pass asked only for the dates
// beyond the page's and never for the middle, where the genuine event lies: it was missing and
// the relay counted as read through. Whatever the relay's order, the genuine event is found now
// and the relay is read through: a full page leaves its whole window to read.
TEST(RelayPoolPaging, NoOrderOfAnswerHidesAnEventAmongUnpaidOnesDatedAcrossIt) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  const struct {
    const char* name;
    std::vector<std::string> relay_args;
    bool junk_first;  // stored before the genuine event
    int64_t step;     // seconds between one junk event and the next
  } rows[] = {
      {"first stored first, falling dates", {}, true, -3},
      {"first stored first, rising dates", {}, true, 3},
      {"last stored first, rising dates", {"--order", "last-stored"}, false, 3},
      {"last stored first, falling dates", {"--order", "last-stored"}, false, -3},
      {"newest first", {"--order", "newest"}, false, 3},
      {"oldest first", {"--order", "oldest"}, false, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NostrRelayProcess relay(row.relay_args);
    ASSERT_TRUE(relay.started());
    const uint64_t now = platform::unix_seconds();
    const uint64_t at = now - 2000;
    const auto genuine = event_to_us("genuine", at, true);
    // 500 dates centred on the genuine event's.
    const auto junk = unpaid_run(at - row.step * 250, row.step, 500);
    std::vector<event::Event> stored = junk;
    if (row.junk_first) {
      stored.push_back(genuine);
    } else {
      stored.insert(stored.begin(), genuine);
    }
    store(relay, stored);

    PoolNet net = straight_to(relay);
    const auto start = std::chrono::steady_clock::now();
    const auto events = net.scan(filter_at(now), 60s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(contains(events, genuine));
    const auto& pass = net.last_pass();
    EXPECT_EQ(pass.answered, 1u);
    EXPECT_TRUE(pass.cut_short.empty()) << pass.cut_short[0].detail;
    EXPECT_TRUE(pass.troubles.empty()) << pass.troubles[0].detail;
    const RelayTally& tally = net.pool().last_tally()[0];
    std::cerr << "[ " << row.name << " ] " << tally.pages << " pages, " << tally.unpaid
              << " unpaid read in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms, genuine " << (contains(events, genuine) ? "found" : "NOT found") << "\n";
  }
}

// A relay whose own limit on an answer is neither the 500 a scan asks for nor the larger limit of
// one second: a page shorter than asked may have stopped there. Such a page counts as read only
// where the relay has sent more in one answer; otherwise its window is narrowed, and a second that
// stays at the relay's limit names the relay as cut short. A page of fewer than 500 used to count
// as read through, and a one-second page of 1000 was taken at its word: the genuine event was
// missing from a relay counted as answered.
TEST(RelayPoolPaging, ARelaysOwnLimitIsNeverTakenAtItsWord) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  const struct {
    const char* name;
    std::vector<std::string> relay_args;
    size_t junk;          // unpaid events at one second, stored after the genuine event
    uint64_t junk_after;  // that second, after the genuine event's
    size_t paid_spread;   // paid events spread over the day besides
    bool found;
    bool cut;
  } rows[] = {
      {"at most 300, 300 a second after it",
       {"--order", "newest", "--max-limit", "300"},
       300,
       1,
       0,
       true,
       true},
      {"at most 300, 299 a second after it",
       {"--order", "newest", "--max-limit", "300"},
       299,
       1,
       0,
       true,
       false},
      {"at most 1000, 1000 at its second",
       {"--order", "newest-last-stored", "--max-limit", "1000"},
       1000,
       0,
       0,
       false,
       true},
      {"at most 300, 150 paid spread over the day",
       {"--order", "newest", "--max-limit", "300"},
       0,
       0,
       150,
       true,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NostrRelayProcess relay(row.relay_args);
    ASSERT_TRUE(relay.started());
    const uint64_t now = platform::unix_seconds();
    const uint64_t at = now - 3000;
    const auto genuine = event_to_us("genuine", at, true);
    std::vector<event::Event> stored{genuine};
    for (size_t k = 0; k < row.paid_spread; ++k)
      stored.push_back(event_to_us("paid", now - 80000 + k * 500, true));
    const auto junk = unpaid_run(at + row.junk_after, 0, row.junk);
    stored.insert(stored.end(), junk.begin(), junk.end());
    store(relay, stored);

    PoolNet net = straight_to(relay);
    const auto events = net.scan(filter_at(now), 60s);
    EXPECT_EQ(contains(events, genuine), row.found);
    EXPECT_EQ(events.size(), (row.found ? 1u : 0u) + row.paid_spread);
    const auto& pass = net.last_pass();
    EXPECT_TRUE(pass.troubles.empty()) << pass.troubles[0].detail;
    EXPECT_EQ(pass.answered, row.cut ? 0u : 1u);
    const RelayTally& tally = net.pool().last_tally()[0];
    if (row.cut) {
      EXPECT_EQ(tally.cut, CutShort::OwnLimit);
      EXPECT_EQ(pass.cut_short.size(), 1u);
      if (pass.cut_short.size() == 1) {
        EXPECT_TRUE(pass.cut_short[0].detail.ends_with(
            " dated one second, as many as it has sent in any one answer (its own limit, it may "
            "be) — cut short; what it holds at that second went unread"))
            << pass.cut_short[0].detail;
      }
    } else {
      EXPECT_TRUE(pass.cut_short.empty()) << pass.cut_short[0].detail;
    }
    std::cerr << "[ " << row.name << " ] " << tally.pages << " pages, genuine "
              << (contains(events, genuine) ? "found" : "not found") << ", relay "
              << (pass.cut_short.empty() ? "read through" : "cut short") << "\n";
  }
}

// A relay that sent part of what a pass asked and then stopped — closed the subscription, cut the
// connection — has not been read through: it is named as cut short, never as a relay that did not
// answer (which a scan that found nothing used to read as empty). One that refuses a limit is
// asked again with a smaller one: a relay that takes no more than 300 at a time is read through,
// and one that refuses the larger limit of one second is asked within what it takes.
TEST(RelayPoolPaging, ARelayThatStopsPartWayIsCutShortAndARefusedLimitIsAskedSmaller) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  const struct {
    const char* name;
    std::vector<std::string> relay_args;
    size_t junk;  // unpaid events at the genuine event's second, stored after it
    bool found;
    CutShort cut;
    const char* detail;  // what the cut-short line says
  } rows[] = {
      {"refuses a limit above 500",
       {"--order", "newest-last-stored", "--max-limit", "500", "--refuse-limit-above", "500"},
       500,
       false,
       CutShort::OneSecond,
       "among them a full page all dated one second, and would not send the rest of that second "
       "in one larger page — cut short; what it holds at that second went unread"},
      {"refuses a limit above 300",
       {"--order", "newest", "--refuse-limit-above", "300"},
       0,
       true,
       CutShort::None,
       ""},
      {"closes the subscription after 100 events",
       {"--order", "newest-last-stored", "--close-after", "100"},
       500,
       false,
       CutShort::Closed,
       " and then closed the subscription (error: closed after 100 events) — cut short; what it "
       "holds past them went unread"},
      {"cuts the connection after 100 events",
       {"--order", "newest-last-stored", "--drop-after", "100"},
       500,
       false,
       CutShort::Lost,
       " and then its connection failed (relay: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NostrRelayProcess relay(row.relay_args);
    ASSERT_TRUE(relay.started());
    const uint64_t now = platform::unix_seconds();
    const uint64_t at = now - 3000;
    const auto older = event_to_us("older", now - 9000, true);
    const auto genuine = event_to_us("genuine", at, true);
    std::vector<event::Event> stored{older, genuine};
    const auto junk = unpaid_run(at, 0, row.junk);
    stored.insert(stored.end(), junk.begin(), junk.end());
    store(relay, stored);

    PoolNet net = straight_to(relay);
    const auto events = net.scan(filter_at(now), 60s);
    EXPECT_EQ(contains(events, genuine), row.found);
    const auto& pass = net.last_pass();
    EXPECT_TRUE(pass.troubles.empty()) << pass.troubles[0].detail;
    const RelayTally& tally = net.pool().last_tally()[0];
    EXPECT_EQ(tally.cut, row.cut);
    if (row.cut == CutShort::None) {
      EXPECT_EQ(pass.answered, 1u);
      EXPECT_TRUE(pass.cut_short.empty()) << pass.cut_short[0].detail;
      EXPECT_TRUE(contains(events, older));
    } else {
      EXPECT_EQ(pass.answered, 0u);
      EXPECT_EQ(pass.cut_short.size(), 1u);
      const std::string said = pass.cut_short.empty() ? "" : pass.cut_short[0].detail;
      EXPECT_NE(said.find(row.detail), std::string::npos) << said;
      EXPECT_TRUE(said.ends_with(" went unread")) << said;
    }
    std::cerr << "[ " << row.name << " ] " << tally.pages << " pages, genuine "
              << (contains(events, genuine) ? "found" : "not found") << ", relay "
              << (pass.cut_short.empty() ? (pass.troubles.empty() ? "read through" : "no answer")
                                         : "cut short")
              << "\n";
  }
}

// A relay whose own limit on an answer is below 100 (or a relay that refuses larger limits and
// cuts below 100): the genuine event at one second, then one unpaid event a second after it (or
// all at the next second), as many as the relay sends in one answer, listed before it. A page of
// fewer than 100 used to be read as all its window holds, whatever the relay's limit: the genuine
// event was missing from a relay counted as answered. Now a short page proves its window read
// only where the relay's own answers show it below its limit, and the dates it showed are asked
// apart: the genuine event is found, whatever the relay's limit. The relay is read through,
// unless one second held as many unpaid events as it sends in one answer: that second may hold
// more past them (it did, with the genuine event, where a page of it was read as all it holds),
// and the relay is named as cut short. A quiet honest relay still answers a pass in a few
// requests.
TEST(RelayPoolPaging, JunkAtOtherSecondsHidesNothingWhateverTheRelaysLimit) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  const struct {
    const char* name;
    std::vector<std::string> relay_args;
    size_t junk;        // unpaid events, stored after the genuine event
    int64_t step;       // dated the genuine event's second + 1 + k * step
    size_t paid;        // paid events besides, spread over the day
    size_t most_pages;  // a quiet relay: the most requests a pass may make of it
    size_t named = 0;   // the relay is named at a second holding this many, as many as it sends
  } rows[] = {
      {"at most 50, 50 one a second after it",
       {"--order", "newest", "--max-limit", "50"},
       50,
       1,
       0,
       0},
      {"at most 99, 99 one a second after it",
       {"--order", "newest", "--max-limit", "99"},
       99,
       1,
       0,
       0},
      {"refuses limits above 99 and cuts at 50, 50 one a second after it",
       {"--order", "newest", "--max-limit", "50", "--refuse-limit-above", "99"},
       50,
       1,
       0,
       0},
      {"at most 50, 50 the second after it",
       {"--order", "newest-last-stored", "--max-limit", "50"},
       50,
       0,
       0,
       0,
       50},
      {"at most one, one the second after it",
       {"--order", "newest", "--max-limit", "1"},
       1,
       0,
       0,
       0,
       1},
      // Quiet honest relays: nothing but the genuine event, or it and a few more.
      {"quiet: it alone", {"--order", "newest"}, 0, 0, 0, 3},
      {"quiet: it and five more", {"--order", "newest"}, 0, 0, 5, 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NostrRelayProcess relay(row.relay_args);
    ASSERT_TRUE(relay.started());
    const uint64_t now = platform::unix_seconds();
    const uint64_t at = now - 3000;
    const auto genuine = event_to_us("genuine", at, true);
    std::vector<event::Event> stored{genuine};
    for (size_t k = 0; k < row.paid; ++k)
      stored.push_back(event_to_us("paid", now - 80000 + k * 7000, true));
    const auto junk = unpaid_run(at + 1, row.step, row.junk);
    stored.insert(stored.end(), junk.begin(), junk.end());
    store(relay, stored);

    // Read through, or named at that second.
    const auto answered = [&row](const discovery::relays::PassReport& pass) {
      EXPECT_TRUE(pass.troubles.empty()) << pass.troubles[0].detail;
      if (row.named == 0) {
        EXPECT_EQ(pass.answered, 1u);
        EXPECT_TRUE(pass.cut_short.empty()) << pass.cut_short[0].detail;
        return;
      }
      EXPECT_EQ(pass.answered, 0u);
      ASSERT_EQ(pass.cut_short.size(), 1u);
      EXPECT_NE(pass.cut_short[0].detail.find(
                    ", among them " + std::to_string(row.named) +
                    " dated one second, as many as it has sent in any one answer (its own "
                    "limit, it may be) — cut short; what it holds at that second went unread"),
                std::string::npos)
          << pass.cut_short[0].detail;
    };
    PoolNet net = straight_to(relay);
    const auto events = net.scan(filter_at(now), 60s);
    EXPECT_TRUE(contains(events, genuine));
    EXPECT_EQ(events.size(), 1 + row.paid);
    const auto& pass = net.last_pass();
    answered(pass);
    const uint32_t first_pages = net.pool().last_tally()[0].pages;
    if (row.most_pages > 0) {
      EXPECT_LE(first_pages, row.most_pages);
    }
    // The next pass knows what the relay sent in one answer, and reads it the same way again.
    net.scan(filter_at(now), 60s);
    answered(net.last_pass());
    const uint32_t second_pages = net.pool().last_tally()[0].pages;
    if (row.most_pages > 0) {
      EXPECT_LE(second_pages, row.most_pages);
    }
    std::cerr << "[ " << row.name << " ] genuine "
              << (contains(events, genuine) ? "found" : "NOT found") << ", relay "
              << (pass.cut_short.empty() ? "read through" : "cut short")
              << "; requests: " << first_pages << " the first pass, " << second_pages
              << " the next\n";
  }
}

// A relay that takes limits up to 500 and answers a larger one with fewer events, as a relay that
// falls back to its default limit does: the genuine event at one second, 600 unpaid events at that
// second stored after it. The relay answers the 500-page full at that second, then the larger page
// of that second alone with 100 (or 499); that answer used to be taken as all the second holds,
// because it held fewer than the 500 the relay had sent once: the genuine event was missing from
// a relay counted as answered. An answer showing fewer events in a window than the relay has
// already shown there proves nothing: the relay is named as cut short.
TEST(RelayPoolPaging, AnAnswerWithFewerEventsThanTheRelayShowedThereProvesNothing) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  for (const char* fallback : {"100", "499"}) {
    SCOPED_TRACE(fallback);
    NostrRelayProcess relay(
        {"--order", "newest-last-stored", "--fallback-limit-above", "500", fallback});
    ASSERT_TRUE(relay.started());
    const uint64_t now = platform::unix_seconds();
    const uint64_t second = now - 300;
    const auto older = event_to_us("older", now - 4000, true);
    const auto genuine = event_to_us("genuine", second, true);
    std::vector<event::Event> stored{older, genuine};
    const auto junk = unpaid_run(second, 0, 600);
    stored.insert(stored.end(), junk.begin(), junk.end());
    store(relay, stored);

    PoolNet net = straight_to(relay);
    const auto events = net.scan(filter_at(now), 60s);
    const bool found = contains(events, genuine);
    EXPECT_TRUE(contains(events, older));  // the seconds around it are read either way
    const auto& pass = net.last_pass();
    EXPECT_TRUE(pass.troubles.empty()) << pass.troubles[0].detail;
    EXPECT_EQ(pass.answered, 0u);
    ASSERT_EQ(pass.cut_short.size(), 1u);
    EXPECT_NE(pass.cut_short[0].detail.find(", among them an answer with " + std::string(fallback) +
                                            " events dated within a window where it had already "
                                            "shown 500 (a smaller limit it falls back to, it may "
                                            "be), which proves nothing of that window — cut "
                                            "short; what it holds there went unread"),
              std::string::npos)
        << pass.cut_short[0].detail;
    const RelayTally& tally = net.pool().last_tally()[0];
    std::cerr << "[ falls back to " << fallback << " ] " << tally.pages << " pages, "
              << tally.unpaid << " unpaid read, genuine " << (found ? "found" : "not found")
              << ", relay " << (pass.cut_short.empty() ? "read through" : "cut short") << "\n";
  }
}

// A relay whose subscription goes live before it has sent its EOSE (here 300 ms before), capped
// at 300, with the genuine event and 300 unpaid events at its second stored after it, while a
// stranger streams 40 unpaid events a second. The first page used to carry the 300 stored events
// and the live ones, so that the pass took the relay as sending more than 300 in one answer, and
// the capped page of that second (300) as all it holds: the genuine event was missing from a
// relay counted as answered, where the same relay without the live events is named. Live events
// raise nothing now: only events of the window asked, dated before the request went out (or sent
// before it), count toward what a relay has shown it sends in one answer.
//
// The stream dates its events kStreamAhead seconds ahead of the clock, within what the scan asks
// for: each is then dated after any request it can reach live, however late a loaded machine
// delivers it. One dated as it is made can reach the relay after a request of the next second,
// and so be dated before it: that is a stream dated back, which counts (as the README says).
TEST(RelayPoolPaging, LiveEventsMixedIntoAnAnswerRaiseNothing) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  for (const bool live : {true, false}) {
    SCOPED_TRACE(live ? "with live events" : "without live events");
    NostrRelayProcess relay(
        {"--order", "newest-last-stored", "--max-limit", "300", "--live-before-eose", "300"});
    ASSERT_TRUE(relay.started());
    const uint64_t now = platform::unix_seconds();
    const uint64_t second = now - 300;
    const auto older = event_to_us("older", now - 4000, true);
    const auto genuine = event_to_us("genuine", second, true);
    std::vector<event::Event> stored{older, genuine};
    const auto junk = unpaid_run(second, 0, 300);
    stored.insert(stored.end(), junk.begin(), junk.end());
    store(relay, stored);

    // The stranger's stream, from a second before the pass until it ends.
    std::atomic<bool> stop{false};
    std::atomic<size_t> streamed{0};
    std::thread stream;
    if (live) {
      stream = std::thread([&] {
        auto conn = fx::dial(relay).value();
        auto next = std::chrono::steady_clock::now();
        while (!stop) {
          constexpr uint64_t kStreamAhead = 60;
          auto ack =
              conn.publish(event_to_us("live", platform::unix_seconds() + kStreamAhead, false), 5s);
          if (ack && ack->accepted) ++streamed;
          next += 25ms;
          std::this_thread::sleep_until(next);
        }
      });
      std::this_thread::sleep_for(1s);
    }
    PoolNet net = straight_to(relay);
    const auto events = net.scan(filter_at(now), 60s);
    stop = true;
    if (stream.joinable()) stream.join();

    EXPECT_FALSE(contains(events, genuine));  // 301 at its second on a relay capped at 300
    EXPECT_TRUE(contains(events, older));
    const auto& pass = net.last_pass();
    EXPECT_TRUE(pass.troubles.empty()) << pass.troubles[0].detail;
    EXPECT_EQ(pass.answered, 0u);
    ASSERT_EQ(pass.cut_short.size(), 1u);
    const RelayTally& tally = net.pool().last_tally()[0];
    EXPECT_EQ(tally.cut, CutShort::OwnLimit) << pass.cut_short[0].detail;
    EXPECT_TRUE(pass.cut_short[0].detail.ends_with(
        ", among them 300 dated one second, as many as it has sent in any one answer (its own "
        "limit, it may be) — cut short; what it holds at that second went unread"))
        << pass.cut_short[0].detail;
    std::cerr << "[ " << (live ? "with" : "without") << " live events ] " << streamed
              << " streamed, " << tally.pages << " pages, " << tally.unpaid
              << " unpaid read, relay " << (pass.cut_short.empty() ? "read through" : "cut short")
              << "\n";
  }
}

// A text this build cannot read to kTo dated `at` (a number among its tags' texts), whose object
// opens with a key of its own holding a "created_at" of 1 and a structure nested deeper than the
// reader's cap. A relay matches and serves it by its own members, which its id and signature
// cover, and sends it back as it came.
std::string unreadable_text(const std::string& what, uint64_t at) {
  const std::string json = fx::number_in_a_tag(event::hex(kTo), what, at);
  return "{\"x\":{\"created_at\":1,\"deep\":" + std::string(20, '[') + std::string(20, ']') + "}," +
         json.substr(1);
}

// Stores each text as an event on the relay; every one is taken.
void store_texts(NostrRelayProcess& relay, const std::vector<std::string>& texts) {
  auto conn = fx::dial(relay).value();
  size_t taken = 0;
  for (const auto& text : texts) {
    ASSERT_TRUE(conn.send_text("[\"EVENT\"," + text + "]"));
    for (;;) {
      auto reply = conn.recv_text(10s);
      ASSERT_TRUE(reply) << reply.error().display();
      if (!reply->starts_with("[\"OK\"")) continue;
      if (reply->find(",true,") != std::string::npos) ++taken;
      break;
    }
  }
  ASSERT_EQ(taken, texts.size());
}

// A relay that cuts its answers below the limit asked, holding the genuine event and, dated after
// it, as many texts this build cannot read as it sends in one answer, each seeming to carry a
// created_at of 1. The first page brings those texts alone: they used to be dated by the first
// "created_at" anywhere in them, found outside the window and counted as nothing, so that the
// short page proved the whole day read: the genuine event was missing from a relay counted as
// answered. A text this build cannot read counts towards what its page brought whatever date it
// seems to carry: the pass reads past them, or names the relay.
TEST(RelayPoolPaging, ATextThisBuildCannotReadCountsTowardsItsPageWhateverDateItSeemsToCarry) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  const struct {
    const char* name;
    std::vector<std::string> relay_args;
    size_t texts;
  } rows[] = {
      {"the last stored first, at most 100", {"--order", "last-stored", "--max-limit", "100"}, 100},
      {"the newest first, at most 300", {"--order", "newest", "--max-limit", "300"}, 300},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NostrRelayProcess relay(row.relay_args);
    ASSERT_TRUE(relay.started());
    const uint64_t now = platform::unix_seconds();
    const uint64_t at = now - 3000;
    const auto genuine = event_to_us("genuine", at, true);
    store(relay, {genuine});
    std::vector<std::string> texts;
    for (size_t k = 0; k < row.texts; ++k)
      texts.push_back(unreadable_text("unreadable " + std::to_string(k), at + 1 + k));
    store_texts(relay, texts);

    PoolNet net = straight_to(relay);
    const auto events = net.scan(filter_at(now), 60s);
    const bool found = contains(events, genuine);
    const auto& pass = net.last_pass();
    EXPECT_TRUE(pass.troubles.empty()) << pass.troubles[0].detail;
    const RelayTally& tally = net.pool().last_tally()[0];
    EXPECT_GE(tally.unreadable, row.texts);
    // Read past them, whatever the relay is named for once its page requests run out.
    EXPECT_TRUE(found);
    EXPECT_EQ(pass.answered + pass.cut_short.size(), 1u);
    std::cerr << "[ " << row.name << " ] " << tally.pages << " pages, " << tally.unreadable
              << " unreadable read, genuine " << (found ? "found" : "not found") << ", relay "
              << (pass.cut_short.empty() ? "read through"
                                         : "cut short: " + pass.cut_short[0].detail)
              << "\n";
  }
}

// A relay that does not take one bound of a window, capped at 300: one that ignores `until` and
// answers the newest first, holding 300 events dated just after the genuine event; one that
// ignores `since` and answers the oldest first, holding 300 dated before the day a pass looks
// back. A page then comes back padded with events outside its window, fewer of its window than
// the relay showed before (or none), and used to prove its window read: the genuine event was
// missing from a relay counted as answered. Such an answer proves nothing: the relay is named.
// The same relays taking both bounds are read through, the genuine event found.
TEST(RelayPoolPaging, AnAnswerPaddedWithEventsOutsideItsWindowProvesNothing) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  const struct {
    const char* name;
    std::vector<std::string> relay_args;
    int64_t junk_from;  // the first junk event's date, relative to the genuine event's
    int64_t step;
    bool padded;
  } rows[] = {
      {"ignores until, the newest first",
       {"--order", "newest", "--max-limit", "300", "--ignore", "until"},
       1,
       1,
       true},
      {"ignores since, the oldest first",
       {"--order", "oldest", "--max-limit", "300", "--ignore", "since"},
       -90000,
       -1,
       true},
      {"takes both, the newest first", {"--order", "newest", "--max-limit", "300"}, 1, 1, false},
      {"takes both, the oldest first",
       {"--order", "oldest", "--max-limit", "300"},
       -90000,
       -1,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NostrRelayProcess relay(row.relay_args);
    ASSERT_TRUE(relay.started());
    const uint64_t now = platform::unix_seconds();
    const uint64_t at = now - 3000;
    const auto genuine = event_to_us("genuine", at, true);
    std::vector<event::Event> stored{genuine};
    const auto junk =
        unpaid_run(static_cast<uint64_t>(static_cast<int64_t>(at) + row.junk_from), row.step, 300);
    stored.insert(stored.end(), junk.begin(), junk.end());
    store(relay, stored);

    PoolNet net = straight_to(relay);
    const auto events = net.scan(filter_at(now), 60s);
    const bool found = contains(events, genuine);
    const auto& pass = net.last_pass();
    EXPECT_TRUE(pass.troubles.empty()) << pass.troubles[0].detail;
    const RelayTally& tally = net.pool().last_tally()[0];
    // Those relays can never show it: the newest (or oldest) 300 they send are the junk.
    EXPECT_EQ(found, !row.padded);
    EXPECT_EQ(pass.answered, row.padded ? 0u : 1u);
    if (row.padded) {
      EXPECT_EQ(tally.cut, CutShort::Padded);
      ASSERT_EQ(pass.cut_short.size(), 1u);
      EXPECT_THAT(pass.cut_short[0].detail,
                  ::testing::MatchesRegex(
                      "sent [0-9]+ events \\([0-9]+ without the proof of work asked for\\), "
                      "among them an answer padded with [0-9]+ dated outside the window it was "
                      "asked for, or not asked for \\(a relay that does not take one bound of a "
                      "window, it may be\\), which proves nothing of that window — cut short; "
                      "what it holds there went unread"));
      EXPECT_EQ(net.pool().last_collect()[0],
                "relay: answered a window with events outside it or not asked for, which proves "
                "nothing of it — cut short; what it holds there went unread");
    } else {
      EXPECT_TRUE(pass.cut_short.empty()) << pass.cut_short[0].detail;
    }
    std::cerr << "[ " << row.name << " ] " << tally.pages << " pages, genuine "
              << (found ? "found" : "not found") << ", relay "
              << (pass.cut_short.empty() ? "read through"
                                         : "cut short: " + pass.cut_short[0].detail)
              << "\n";
  }
}

// A run's passes ask one relay the same question. What the first pass proved read is not read
// again: a later pass asks only the dates of the last `kSlack` seconds before the first pass's
// request (where an event stored since may still be dated), as the windows it asked there stood,
// several in one page, and what is newer. So 2,500 events without proof of work over the day cost
// their pages once; the 1,000 within the slack cost a page for every few hundred each pass, and
// an event stored between the passes and dated within the slack is found by the next one. One
// stored then but dated before the slack is not looked for any more: that much late, no honest
// event is stored. Every pass used to start again from the whole day.
TEST(RelayPoolPaging, ALaterPassAsksOnlyWhatTheRelaysAnswersHaveNotSettled) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  constexpr uint64_t kSlack = 1200;
  const struct {
    const char* name;
    std::vector<std::string> relay_args;
  } rows[] = {
      {"first stored first", {}},
      {"newest first", {"--order", "newest"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NostrRelayProcess relay(row.relay_args);
    ASSERT_TRUE(relay.started());
    const uint64_t now = platform::unix_seconds();
    const auto old_genuine = event_to_us("old genuine", now - 40000, true);
    const auto new_genuine = event_to_us("new genuine", now - 500, true);
    std::vector<event::Event> stored = unpaid_run(now - 80000, 28, 2500);
    for (uint64_t k = 0; k < 1000; ++k)
      stored.push_back(event_to_us("recent junk", now - 1000 + k * 9 / 10, false));
    stored.push_back(old_genuine);
    stored.push_back(new_genuine);
    store(relay, stored);

    ScanFilter filter = filter_at(now);
    filter.settle_after = kSlack;
    PoolNet net = straight_to(relay);
    std::vector<uint32_t> pages;
    const auto pass = [&] {
      auto events = net.scan(filter, 60s);
      pages.push_back(net.pool().last_tally()[0].pages);
      EXPECT_EQ(net.last_pass().answered, 1u);
      EXPECT_TRUE(net.last_pass().cut_short.empty()) << net.last_pass().cut_short[0].detail;
      return events;
    };
    const auto first = pass();
    EXPECT_TRUE(contains(first, old_genuine));
    EXPECT_TRUE(contains(first, new_genuine));

    // Stored after the first pass: one dated within the slack of its request, one before it.
    const auto late = event_to_us("late, within the slack", now - 700, true);
    const auto too_late = event_to_us("late, before the slack", now - 3000, true);
    store(relay, {late, too_late});
    const auto second = pass();
    EXPECT_TRUE(contains(second, late));
    EXPECT_FALSE(contains(second, too_late));
    const auto third = pass();
    EXPECT_TRUE(third.empty());
    // The day costs its pages once; the slack's 1,000 a page for every few hundred.
    EXPECT_LT(pages[1], pages[0]);
    EXPECT_LE(pages[1], 9u);
    EXPECT_LE(pages[2], pages[1]);
    std::cerr << "[ " << row.name << " ] pages a pass: " << pages[0] << ", " << pages[1] << ", "
              << pages[2] << "\n";
  }
}

}  // namespace
}  // namespace quorvane::net::nostr::relay::paging_test
