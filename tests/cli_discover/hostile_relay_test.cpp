// Discovery with one misbehaving relay listed first, before three good real relays, run as users
// run it: a maker's `discover offer`, a `discover scan` and a taker's `discover take --meet-only`,
// each its own quorvane-cli with its own fake tor, all reaching the relays by onion names. For
// each kind of bad relay the scan finds the offer, maker and taker meet within their own times,
// the bad relay is named (with why) where it misbehaved, and the maker's memory stays bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "cli_discover/disc_wallet.h"
#include "net/nostr/event.h"
#include "net_relay/relay_fixture.h"
#include "support/scripted_relay.h"
#include "support/tor_support.h"

namespace quorvane::cli_discover_test {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedRelay;
using Peer = ScriptedRelay::Peer;

// What a scripted bad relay saw.
struct Counters {
  std::atomic<int> reqs{0};
  std::atomic<int> refused{0};
};

using MakeRelay = std::function<std::unique_ptr<ScriptedRelay>(Counters&)>;

// Takes every event, never ends a subscription.
std::unique_ptr<ScriptedRelay> silent(Counters& c) {
  return std::make_unique<ScriptedRelay>([&c](Peer& p) {
    while (auto text = p.read_text()) {
      if (text->starts_with("[\"REQ\"")) ++c.reqs;
      if (text->starts_with("[\"EVENT\"")) p.send_text(ok_for(*text, true, ""));
    }
  });
}

// Wants NIP-42 authentication, which this wallet never gives: every subscription is CLOSED and
// every event refused.
std::unique_ptr<ScriptedRelay> wants_auth(Counters& c) {
  return std::make_unique<ScriptedRelay>([&c](Peer& p) {
    p.send_text("[\"AUTH\",\"challenge-1\"]");
    const std::string why = "auth-required: this relay serves authenticated clients only";
    while (auto text = p.read_text()) {
      if (text->starts_with("[\"REQ\"")) {
        ++c.reqs;
        p.send_text("[\"CLOSED\",\"" + sub_id_of(*text) + "\",\"" + why + "\"]");
      }
      if (text->starts_with("[\"EVENT\"")) p.send_text(ok_for(*text, false, why));
    }
  });
}

// Allows 20 open subscriptions per connection; a REQ past that is CLOSED.
std::unique_ptr<ScriptedRelay> capped(Counters& c) {
  return std::make_unique<ScriptedRelay>([&c](Peer& p) {
    std::set<std::string> open;
    while (auto text = p.read_text()) {
      const std::string id = sub_id_of(*text);
      if (text->starts_with("[\"CLOSE\"")) {
        open.erase(id);
      } else if (text->starts_with("[\"REQ\"")) {
        ++c.reqs;
        if (open.size() >= 20) {
          ++c.refused;
          p.send_text("[\"CLOSED\",\"" + id + "\",\"error: too many concurrent REQs\"]");
        } else {
          open.insert(id);
          p.send_text("[\"EOSE\",\"" + id + "\"]");
        }
      } else if (text->starts_with("[\"EVENT\"")) {
        p.send_text(ok_for(*text, true, ""));
      }
    }
  });
}

// Floods pings and never reads a byte.
std::unique_ptr<ScriptedRelay> ping_flood(Counters&) {
  return std::make_unique<ScriptedRelay>([](Peer& p) {
    const std::string ping(125, 'p');
    while (p.send_frame(0x89, ping)) {
    }
  });
}

// Answers the upgrade with its status line, then one byte of header every two seconds, forever.
std::unique_ptr<ScriptedRelay> dripping_upgrade(Counters&) {
  return std::make_unique<ScriptedRelay>(
      [](Peer& p) {
        if (!p.send_raw("HTTP/1.1 101 Switching Protocols\r\n")) return;
        while (nap(p, 2s) && p.send_raw("x")) {
        }
      },
      [](const std::string&, const std::string&) { return std::optional<std::string>(""); });
}

// Keeps every event published to it and serves each one again, to every subscription that names
// its recipient, with one hex digit of its signature changed and its id unchanged.
std::unique_ptr<ScriptedRelay> forges_copies(Counters& c) {
  struct Store {
    std::mutex mu;
    std::vector<net::nostr::event::Event> events;
  };
  auto store = std::make_shared<Store>();
  return std::make_unique<ScriptedRelay>([&c, store](Peer& p) {
    while (auto text = p.read_text()) {
      if (text->starts_with("[\"EVENT\"")) {
        if (auto ev = net::nostr::event::Event::from_json(text->substr(9, text->size() - 10))) {
          ev->sig[17] ^= 0x01;
          std::lock_guard<std::mutex> lock(store->mu);
          store->events.push_back(std::move(*ev));
        }
        p.send_text(ok_for(*text, true, ""));
      } else if (text->starts_with("[\"REQ\"")) {
        ++c.reqs;
        const std::string id = sub_id_of(*text);
        std::vector<std::string> frames;
        {
          std::lock_guard<std::mutex> lock(store->mu);
          for (const auto& e : store->events) {
            const auto to = e.tag_value("p");
            if (to && text->find("\"" + std::string(*to) + "\"") != std::string::npos)
              frames.push_back("[\"EVENT\",\"" + id + "\"," + e.to_json() + "]");
          }
        }
        for (const auto& f : frames) p.send_text(f);
        p.send_text("[\"EOSE\",\"" + id + "\"]");
      }
    }
  });
}

// Answers every subscription with 10,000 events whose signatures do not verify, then EOSE.
std::unique_ptr<ScriptedRelay> floods_forged_events(Counters& c) {
  auto events = std::make_shared<std::vector<std::string>>();
  const auto base = net::nostr::relay::fx::signed_event(std::string(64, 'a'), "base");
  for (int i = 0; i < 10000; ++i) {
    net::nostr::event::Event e = base;
    e.content = "junk " + std::to_string(i);
    e.id = e.computed_id();  // the signature is still over the base id
    events->push_back(e.to_json());
  }
  return std::make_unique<ScriptedRelay>([&c, events](Peer& p) {
    while (auto text = p.read_text()) {
      if (text->starts_with("[\"EVENT\"")) p.send_text(ok_for(*text, true, ""));
      if (!text->starts_with("[\"REQ\"")) continue;
      ++c.reqs;
      const std::string id = sub_id_of(*text);
      for (const auto& e : *events)
        if (!p.send_text("[\"EVENT\",\"" + id + "\"," + e + "]")) return;
      p.send_text("[\"EOSE\",\"" + id + "\"]");
    }
  });
}

// Cuts the connection mid-frame on whatever it is sent.
std::unique_ptr<ScriptedRelay> cuts_mid_frame(Counters&) {
  return std::make_unique<ScriptedRelay>([](Peer& p) {
    if (p.read_text()) p.send_raw("\x81\x7e\x01");
  });
}

struct Hostile {
  const char* name;
  MakeRelay scripted{};  // the bad relay; none: a real relay run with `bad_args`
  std::vector<std::string> bad_args{};
  std::vector<std::string> good_args{};  // for the three good relays
  // Each is a piece of some log line of the three runs, after the bad relay's URL; one of them
  // must be there (several when the exact failure depends on the machine's timing).
  std::vector<std::string> named{};
  // A piece that one of the lines naming the bad relay also holds, further on; none when empty.
  std::string named_for{};
  int passes_before_take = 0;  // the maker scans this often before the taker comes
  bool listed_last = false;    // the bad relay comes after the good ones
};

std::ostream& operator<<(std::ostream& os, const Hostile& h) {
  return os << h.name;
}

const std::vector<Hostile>& hostiles() {
  static const std::vector<Hostile> all = {
      {.name = "Silent",
       .scripted = silent,
       .named = {" (relay: the subscription did not end (no EOSE) before the deadline)"}},
      {.name = "ClosesEverySubscriptionForAuth",
       .scripted = wants_auth,
       .named = {" (relay closed the subscription: auth-required: this relay serves "
                 "authenticated clients only)"}},
      // No relay needs naming once every pass closes its subscription: the relay never refuses.
      {.name = "CapsSubscriptionsAtTwenty", .scripted = capped, .passes_before_take = 22},
      // Pinging relays drop a client that is busy or waiting: every relay here, the first one
      // most often. They are reopened before the next pass.
      {.name = "PingsAndDropsSilentClients",
       .bad_args = {"--ping-ms", "500"},
       .good_args = {"--ping-ms", "1000"},
       .named = {" (it was down: relay: connection closed)",
                 " (it was down: relay: read failed or timed out)"}},
      // Whether the wallet sees the relay stop reading, or only stop answering, depends on how
      // the fake tor between them forwards a stream that one side never reads.
      {.name = "FloodsPingsAndNeverReads",
       .scripted = ping_flood,
       .named = {" (relay: a write did not finish before the deadline)",
                 " (relay: the relay does not read what we send)",
                 " (relay: the subscription did not end (no EOSE) before the deadline)",
                 " — NO ANSWER: relay: a write did not finish before the deadline",
                 " — NO ANSWER: relay: the relay does not read what we send",
                 " — NO ANSWER: relay: no OK before the deadline"}},
      {.name = "DripsItsUpgrade",
       .scripted = dripping_upgrade,
       .named = {" (relay: upgrade response timed out)"}},
      {.name = "FloodsEventsWithBadSignatures",
       .scripted = floods_forged_events,
       // Their ids carry no proof of work: dropped unread, page after page. This relay answers
       // every window with the same full page of one second, so that no page proves its window:
       // the pass narrows until its page requests or its time run out, and names the relay as
       // cut short.
       .named = {" sent "}},
      {.name = "CutsEveryMessageMidFrame",
       .scripted = cuts_mid_frame,
       .named = {" (relay: not connected (dropped right after opening, "}},
      // Whichever relay answers first, the forged copy is dropped and the genuine one counts. The
      // forger's copies count towards its answers, as its own limit would: an answer of them
      // alone at one second may stop there, which nothing it sends shows otherwise, so it is
      // named as cut short.
      {.name = "ServesForgedCopiesListedFirst",
       .scripted = forges_copies,
       .named = {" sent "},
       .named_for = " whose signature does not verify), among them "},
      {.name = "ServesForgedCopiesListedLast",
       .scripted = forges_copies,
       .named = {" sent "},
       .named_for = " whose signature does not verify), among them ",
       .listed_last = true},
  };
  return all;
}

// Pumps every session until each has ended its output (or `limit` passes); the maker keeps being
// read meanwhile so that its log never blocks it.
void run_out(const std::vector<CliSession*>& ending, CliSession& maker,
             std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<bool> open(ending.size(), true);
  while (std::chrono::steady_clock::now() < until &&
         std::find(open.begin(), open.end(), true) != open.end()) {
    for (size_t i = 0; i < ending.size(); ++i)
      if (open[i]) open[i] = ending[i]->pump(50);
    maker.pump(10);
  }
}

class HostileRelayFirst : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileRelayFirst, TheScanFindsTheOfferAndMakerAndTakerMeet) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  const Hostile& h = GetParam();
  RelaySet good(3, h.good_args);
  QV_SKIP_WITHOUT_RELAYS(good);
  Counters counters;
  std::unique_ptr<ScriptedRelay> scripted = h.scripted ? h.scripted(counters) : nullptr;
  std::unique_ptr<testing::NostrRelayProcess> real =
      h.scripted ? nullptr : std::make_unique<testing::NostrRelayProcess>(h.bad_args);
  ASSERT_TRUE(scripted || real->started());
  const uint16_t bad_port = scripted ? scripted->port() : real->port();
  const std::string bad = "ws://" + relay_onion(9);
  const testing::TempDir registry;
  const WalletSpec spec{
      .relays = h.listed_last ? good.config_list() + ";" + bad : bad + ";" + good.config_list(),
      .torrc = good.forwards() + "FakeTor forward " + relay_onion(9) + ":80 " +
               std::to_string(bad_port) + "\nFakeTor registry " + registry.path().string() + "\n"};
  const testing::SmallSanitizerQuarantine quarantine;
  const DiscWallet maker(spec), scanner(spec), taker(spec);
  const auto start = std::chrono::steady_clock::now();

  auto offer = maker.start(
      {"discover", "offer", "--ttl-mins", "10", "--wait-secs", "900", "--poll-secs", "2"});
  const auto published = stdout_lines(*offer, 1, 240s);
  ASSERT_EQ(published.size(), 1u) << offer->err();
  const std::string ref = published[0];
  if (h.passes_before_take > 0) {
    const auto until = std::chrono::steady_clock::now() + 180s;
    while (counters.reqs.load() < h.passes_before_take && std::chrono::steady_clock::now() < until)
      offer->pump(200);
    ASSERT_GE(counters.reqs.load(), h.passes_before_take) << offer->err();
  }

  auto scan = scanner.start({"discover", "scan", "--wait-secs", "10"});
  auto take = taker.start({"discover", "take", ref, "--meet-only", "--ttl-mins", "5", "--wait-secs",
                           "90", "--poll-secs", "2"});
  run_out({scan.get(), take.get()}, *offer, 420s);
  const CliResult scanned = scan->finish();
  const CliResult took = take->finish();
  const auto made_out = stdout_lines(*offer, 2, 60s);
  const long maker_mb = testing::proc_status(offer->pid(), "VmHWM:") / 1024;
  offer->kill();
  const std::string logs = offer->err() + scanned.err + took.err;
  // The three logs, on request or when anything below fails (however it returns).
  struct ShowLogs {
    const std::string maker, scan, taker;
    ~ShowLogs() {
      if (std::getenv("QV_SHOW_LOGS") || ::testing::Test::HasFailure())
        std::cerr << "maker:\n" << maker << "scan:\n" << scan << "taker:\n" << taker;
    }
  } show_logs{offer->err(), scanned.err, took.err};
  std::cerr << "[ " << h.name << " ] met after "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                start)
                   .count()
            << " s; maker peak RSS " << maker_mb << " MB\n";

  EXPECT_EQ(scanned.status, 0) << scanned.err;
  EXPECT_NE(scanned.out.find("offer " + ref + "  expires in "), std::string::npos) << scanned.out;
  ASSERT_EQ(took.status, 0) << took.err;
  ASSERT_TRUE(took.out.starts_with("qvt1")) << took.out;
  ASSERT_EQ(made_out.size(), 2u) << offer->err();
  EXPECT_EQ(made_out[1] + "\n", took.out);

  if (!h.named.empty()) {
    bool found = false;
    for (const auto& piece : h.named) found = found || logs.find(bad + piece) != std::string::npos;
    EXPECT_TRUE(found) << "no line names " << bad << " as expected (the logs follow)";
  }
  if (!h.named_for.empty()) {
    bool found = false;
    for (size_t at = logs.find(bad + " "); at != std::string::npos && !found;
         at = logs.find(bad + " ", at + 1))
      found = logs.substr(at, logs.find('\n', at) - at).find(h.named_for) != std::string::npos;
    EXPECT_TRUE(found) << "no line names " << bad << " for " << h.named_for;
  }
  EXPECT_EQ(counters.refused.load(), 0);
  // Bounded: buffers are capped, events de-duplicated in bounded generations.
  EXPECT_GT(maker_mb, 0);
  EXPECT_LT(maker_mb, 300);
  // The killed maker's tor goes with it, a moment later.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (maker.tor_running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  for (const auto* w : {&maker, &scanner, &taker}) EXPECT_FALSE(w->tor_running());
}

INSTANTIATE_TEST_SUITE_P(Discovery, HostileRelayFirst, ::testing::ValuesIn(hostiles()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane::cli_discover_test
