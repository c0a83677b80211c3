// Takes that expire before the maker can answer them, sent to a maker's `discover offer` over
// three real relays: one already expired when it reaches the relays, one that expires while the
// maker's take scan waits for a slow relay, and one that expires while the maker's tor is busy
// creating the onion for it. Each is refused and logged, costs no strike, arms no onion before it
// is accepted and mints no reply, and the same run goes on to meet the genuine take that follows
// (a `discover take` once the maker has refused it, or a stranger's take that the maker meets in
// the same scan pass).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cli_discover/disc_wallet.h"
#include "encoding/hex.h"
#include "net/discovery/payload.h"
#include "net/discovery/protocol/offer_take.h"
#include "net/discovery/protocol/scan.h"
#include "net/nostr/event.h"
#include "net/nostr/relay_pool.h"
#include "net/nostr/wrap.h"
#include "net_discovery_protocol/craft.h"
#include "net_relay/relay_fixture.h"
#include "platform/clock.h"
#include "support/tor_support.h"
#include "wallet/storage/manifest.h"

namespace quorvane::cli_discover_test {
namespace {

using namespace std::chrono_literals;
namespace discovery = net::discovery;
namespace payload = net::discovery::payload;
namespace protocol = net::discovery::protocol;
using net::nostr::event::Event;
using testing::ScriptedRelay;

// The maker's cadence: a take scan starts every kPollSecs seconds and lasts kSlowSecs, the time
// the slow relay takes to end a subscription. Its tor takes kArmSecs to create an onion.
constexpr uint64_t kPollSecs = 8;
constexpr uint64_t kSlowSecs = 6;
constexpr uint64_t kArmSecs = 8;

uint64_t unix_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// An ordinary slow relay: it takes every event, holds none, and ends each subscription only
// kSlowSecs after it came. It notes when each subscription came.
class SlowRelay {
 public:
  SlowRelay() : server_([this](ScriptedRelay::Peer& p) { serve(p); }) {}
  uint16_t port() const { return server_.port(); }
  size_t subscriptions() const {
    std::lock_guard<std::mutex> lock(mu_);
    return came_ms_.size();
  }
  // Reads `maker` until subscription number `n` (counted from 0) has come; when it came (Unix
  // ms), or nothing once `limit` passes.
  std::optional<uint64_t> wait_subscription(size_t n, CliSession& maker,
                                            std::chrono::seconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (came_ms_.size() > n) return came_ms_[n];
      }
      maker.pump(20);
    }
    return std::nullopt;
  }

 private:
  void serve(ScriptedRelay::Peer& p) {
    while (auto text = p.read_text()) {
      if (text->starts_with("[\"EVENT\"")) p.send_text(ok_for(*text, true, ""));
      if (!text->starts_with("[\"REQ\"")) continue;
      {
        std::lock_guard<std::mutex> lock(mu_);
        came_ms_.push_back(unix_ms());
      }
      if (!nap(p, std::chrono::seconds(kSlowSecs))) return;
      p.send_text("[\"EOSE\",\"" + sub_id_of(*text) + "\"]");
    }
  }

  mutable std::mutex mu_;
  std::vector<uint64_t> came_ms_;
  ScriptedRelay server_;  // last, so that its threads stop first
};

// What the maker's offer is judged against: this wallet's signed params, the compiled-in set.
const settlement::params::Params kParams = wallet::manifest::baseline_params();

protocol::ScanContext context_now() {
  return protocol::ScanContext(kParams, 1, platform::unix_seconds());
}

// A stranger's program on the same relays, straight over loopback (no tor).
discovery::relays::PoolNet straight_to(const RelaySet& relays) {
  std::vector<net::nostr::relay::RelayConnection> conns;
  for (size_t i = 0; i < relays.size(); ++i) {
    auto conn = net::nostr::relay::fx::dial("ws://127.0.0.1:" + std::to_string(relays.port(i)),
                                            relays.port(i));
    EXPECT_TRUE(conn) << conn.error().display();
    if (conn) conns.push_back(std::move(*conn));
  }
  return discovery::relays::PoolNet(
      net::nostr::relay::RelayPool::from_connections(std::move(conns)));
}

// The offer named `ref`, as every scanner admits it.
std::optional<protocol::ScannedOffer> offer_on(discovery::relays::RelayNet& net,
                                               const std::string& ref) {
  discovery::ingest::Ingest ingest;
  const auto entries = protocol::scan_offers(net, ingest, context_now(), 10s);
  if (!entries) return std::nullopt;
  for (const auto& entry : *entries)
    if (entry && encoding::hex32(entry->reference) == ref) return *entry;
  return std::nullopt;
}

// The kind-4444 wrap of a signed take, sealed to the maker and mined, as a taker's program
// makes it.
Event wrap_take(const protocol::ScannedOffer& offer, const std::vector<uint8_t>& signed_take,
                uint64_t expiry) {
  auto wrap_key = protocol::craft::fresh_key();
  auto wrap = net::nostr::wrap::mine_and_wrap(wrap_key, offer.offer.reply_key, signed_take,
                                              platform::unix_seconds() - 5, expiry);
  EXPECT_TRUE(wrap) << wrap.error().display();
  return wrap.value_or(Event{});
}

// A correctly signed take on the offer that expires at `expiry`.
Event take_expiring_at(const protocol::ScannedOffer& offer, uint64_t expiry) {
  const auto taker = protocol::craft::fresh_key();
  const payload::Take take{.network = offer.offer.network,
                           .tier = 1,
                           .context_digest = offer.offer.context_digest,
                           .offer_ref = offer.reference,
                           .reply_key = taker.xonly_bytes(),
                           .expiry = expiry};
  return wrap_take(offer, protocol::craft::sign(take, taker), expiry);
}

void publish(discovery::relays::RelayNet& net, const Event& wrap) {
  for (size_t i = 0; i < net.relay_count(); ++i) {
    auto ack = net.publish_to(i, wrap, 10s);
    EXPECT_TRUE(ack && ack->accepted) << "relay " << i;
  }
}

// A second already past, whose wrap the relays still keep: they drop an event once the hour its
// expiration tag is rounded up to has passed.
uint64_t just_expired() {
  for (;;) {
    const uint64_t now = platform::unix_seconds();
    const uint64_t rounded = net::nostr::wrap::round_expiry(now - 1);
    if (rounded >= now + 30) return now - 1;
    std::this_thread::sleep_for(std::chrono::seconds(rounded + 2 - now));
  }
}

// How many lines of `text` are exactly the log line `line`.
size_t count_lines(const std::string& text, const std::string& line) {
  const auto found = log_lines(text, line);
  return static_cast<size_t>(std::count(found.begin(), found.end(), line));
}

const std::string kAlreadyExpired = "discovery: this take has already expired";

struct Expiring {
  const char* name;
  // The take's expiry in seconds after the maker's take scan that comes before it reaches the
  // relays; nothing: a second already past when it is sent.
  std::optional<uint64_t> after_scan;
  std::string refused;  // the maker's line for it
  size_t onions;        // onions the maker arms, the genuine take's included
  // The genuine take reaches the relays right after it (from a stranger's program), so the
  // maker meets both in one scan pass; otherwise a `discover take` comes once it is refused.
  bool genuine_alongside = false;
};

std::ostream& operator<<(std::ostream& os, const Expiring& e) {
  return os << e.name;
}

// The take reaches the relays at most kPollSecs − 1 s after scan k began, so scan k + 1 (kPollSecs
// after scan k) is the first to see it. Expiring 12 s after scan k, it is live when scan k + 1
// begins and expired when that scan ends (kSlowSecs later); expiring 18 s after, it is live when
// the maker accepts it and expired once the onion is armed kArmSecs later. Each side has at least
// two seconds to spare.
const std::vector<Expiring>& expiring() {
  const std::string armed_and_refused = "take refused: " + kAlreadyExpired +
                                        " — the onion armed for it is torn down unannounced. "
                                        "Nothing was leased and nothing is owed.";
  static const std::vector<Expiring> all = {
      {.name = "ExpiredOnArrival",
       .after_scan = std::nullopt,
       .refused = "take refused: 1 × discovery: offer/take/reply has expired",
       .onions = 1},
      {.name = "ExpiringDuringTheScan",
       .after_scan = kPollSecs + kSlowSecs / 2 + 1,
       .refused = "take refused: 1 × " + kAlreadyExpired,
       .onions = 1},
      {.name = "ExpiringBetweenAcceptanceAndReply",
       .after_scan = kPollSecs + kSlowSecs + kArmSecs / 2,
       .refused = armed_and_refused,
       .onions = 2},
      {.name = "ExpiringBetweenAcceptanceAndReplyBeforeAGenuineTakeOfTheSamePass",
       .after_scan = kPollSecs + kSlowSecs + kArmSecs / 2,
       .refused = armed_and_refused,
       .onions = 2,
       .genuine_alongside = true},
  };
  return all;
}

class ExpiringTake : public ::testing::TestWithParam<Expiring> {};

TEST_P(ExpiringTake, IsRefusedAndTheMakerMeetsTheGenuineTakeAfterIt) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  const Expiring& row = GetParam();
  RelaySet good(3);
  QV_SKIP_WITHOUT_RELAYS(good);
  SlowRelay slow;
  const testing::TempDir registry;
  const std::string shared =
      good.forwards() + "FakeTor registry " + registry.path().string() + "\n";
  const DiscWallet maker({.relays = good.config_list() + ";ws://" + relay_onion(9),
                          .torrc = shared + "FakeTor forward " + relay_onion(9) + ":80 " +
                                   std::to_string(slow.port()) + "\nFakeTor add-onion-delay-ms " +
                                   std::to_string(kArmSecs * 1000) + "\n"});
  const DiscWallet taker({.relays = good.config_list(), .torrc = shared});
  const auto start = std::chrono::steady_clock::now();

  auto offer = maker.start({"discover", "offer", "--ttl-mins", "10", "--wait-secs", "600",
                            "--poll-secs", std::to_string(kPollSecs)});
  const auto published = stdout_lines(*offer, 1, 240s);
  ASSERT_EQ(published.size(), 1u) << offer->err();
  const std::string ref = published[0];
  auto stranger = straight_to(good);
  const auto scanned = offer_on(stranger, ref);
  ASSERT_TRUE(scanned) << "the offer is not on the relays, or not for the compiled-in params";
  std::optional<protocol::TakerTake> genuine;
  Event genuine_wrap;
  if (row.genuine_alongside) {
    auto composed = protocol::TakerTake::compose(context_now(), *scanned, 300);
    ASSERT_TRUE(composed) << composed.error().display();
    genuine = std::move(*composed);
    genuine_wrap = wrap_take(*scanned, genuine->signed_payload(), genuine->expiry());
  }

  // The take is made after a take scan began and reaches the relays before the next one.
  const auto scan_ms = slow.wait_subscription(slow.subscriptions(), *offer, 60s);
  ASSERT_TRUE(scan_ms) << "the maker never scanned for takes\n" << offer->err();
  const uint64_t expiry = row.after_scan ? *scan_ms / 1000 + *row.after_scan : just_expired();
  const Event bad = take_expiring_at(*scanned, expiry);
  while (unix_ms() < *scan_ms + 1500) offer->pump(20);
  ASSERT_LT(unix_ms(), *scan_ms + (kPollSecs - 1) * 1000) << "mining the take took too long";
  publish(stranger, bad);
  const uint64_t sent_after_ms = unix_ms() - *scan_ms;
  if (genuine) publish(stranger, genuine_wrap);
  offer->wait_err("[quorvane] " + row.refused + "\n", 0, 120s);

  // The genuine take meets the same run: its reply carries the ticket the maker printed.
  std::string ticket;
  CliResult took;
  if (genuine) {
    discovery::ingest::Ingest ingest;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (ticket.empty() && std::chrono::steady_clock::now() < until) {
      for (const auto& entry : genuine->scan_replies(stranger, ingest, context_now(), 2s)) {
        if (!entry) continue;
        auto met = genuine->accept_reply(*entry, context_now());
        EXPECT_TRUE(met) << met.error().display();
        if (met) ticket = met->ticket_text;
      }
      offer->pump(500);
    }
  } else {
    auto take = taker.start({"discover", "take", ref, "--meet-only", "--ttl-mins", "1",
                             "--wait-secs", "120", "--poll-secs", "2"});
    const auto until = std::chrono::steady_clock::now() + 240s;
    while (std::chrono::steady_clock::now() < until && take->pump(50)) offer->pump(10);
    took = take->finish();
    if (took.status == 0) ticket = took.out.substr(0, took.out.find('\n'));
  }
  if (!ticket.empty()) offer->wait_err("[quorvane] rendezvous reply published: onion ", 0, 60s);
  const auto made_out = stdout_lines(*offer, 2, 60s);
  offer->kill();
  const std::string made = offer->err();
  const auto tor_log = testing::read_lines(maker.tor_dir() / "fake-tor.log");
  struct ShowLogs {
    const std::string maker, taker;
    ~ShowLogs() {
      if (std::getenv("QV_SHOW_LOGS") || ::testing::Test::HasFailure())
        std::cerr << "maker:\n" << maker << "taker:\n" << taker;
    }
  } show_logs{made, took.err};
  const bool met = made_out.size() == 2 && !ticket.empty() && made_out[1] == ticket;
  std::cerr << "[ " << row.name << " ] " << (met ? "met" : "did NOT meet") << " after "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                start)
                   .count()
            << " s; the expiring take reached the relays " << sent_after_ms
            << " ms after a take scan began\n";

  ASSERT_TRUE(ticket.starts_with("qvt1")) << "the genuine take got no ticket " << took.err;
  ASSERT_EQ(made_out.size(), 2u) << made;
  EXPECT_EQ(made_out[1], ticket);

  // The refused take armed an onion only once it had been accepted, and that onion went before
  // the genuine take's was made; only the genuine take's reply was minted, and nothing was
  // charged to the offer.
  EXPECT_EQ(count_lines(made, "take accepted — arming ONE ephemeral onion for this rendezvous"),
            row.onions);
  // What the maker asked of its tor, up to the genuine take's onion (the killed maker may or may
  // not have removed that one).
  std::vector<std::string> onion_calls;
  for (const auto& l : tor_log)
    if (l.starts_with("control ADD_ONION") || l.starts_with("control DEL_ONION"))
      onion_calls.push_back(l.substr(8, 9));
  while (!onion_calls.empty() && onion_calls.back() != "ADD_ONION") onion_calls.pop_back();
  std::vector<std::string> want_calls;
  for (size_t i = 1; i < row.onions; ++i)
    want_calls.insert(want_calls.end(), {"ADD_ONION", "DEL_ONION"});
  want_calls.push_back("ADD_ONION");
  EXPECT_EQ(onion_calls, want_calls);
  EXPECT_EQ(count_lines(made, "minting the reply's proof of work…"), 1u);
  EXPECT_EQ(log_lines(made, "rendezvous reply published: onion ").size(), 1u);
  EXPECT_EQ(made.find("take-and-vanish"), std::string::npos);
  EXPECT_EQ(made.find("error: "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(DiscoverOffer, ExpiringTake, ::testing::ValuesIn(expiring()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane::cli_discover_test
