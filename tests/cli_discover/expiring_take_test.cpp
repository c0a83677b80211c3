// Takes that expire before the maker can answer them, sent to a maker's `discover offer` over
// three real relays: one already expired when it reaches the relays, one that expires while the
// maker's take scan waits for a slow relay, one that expires while the maker's tor is busy
// creating the onion for it, and ones whose rendezvous window would be too short for any taker
// to read the reply and dial the onion. Each is refused and logged, costs no strike, arms no onion
// before it is accepted and mints no reply, and the same run goes on to meet the genuine take
// that follows (a `discover take` once the maker has refused it, or a stranger's take that the
// maker meets in the same scan pass).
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
// `slowness` (kSlowSecs unless given) after it came. It notes when each subscription came.
class SlowRelay {
 public:
  explicit SlowRelay(std::chrono::milliseconds slowness = std::chrono::seconds(kSlowSecs))
      : slowness_(slowness), server_([this](ScriptedRelay::Peer& p) { serve(p); }) {}
  uint16_t port() const { return server_.port(); }
  size_t subscriptions() const {
    std::lock_guard<std::mutex> lock(mu_);
    return came_ms_.size();
  }
  // When each subscription came (Unix ms), in order.
  std::vector<uint64_t> came() const {
    std::lock_guard<std::mutex> lock(mu_);
    return came_ms_;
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
      if (!nap(p, slowness_)) return;
      p.send_text("[\"EOSE\",\"" + sub_id_of(*text) + "\"]");
    }
  }

  const std::chrono::milliseconds slowness_;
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

// A correctly signed take on the offer by `taker` (its reply key) that expires at `expiry`.
Event take_by(const protocol::ScannedOffer& offer, const net::nostr::key::EphemeralNostrKey& taker,
              uint64_t expiry) {
  const payload::Take take{.network = offer.offer.network,
                           .tier = 1,
                           .context_digest = offer.offer.context_digest,
                           .offer_ref = offer.reference,
                           .reply_key = taker.xonly_bytes(),
                           .expiry = expiry};
  return wrap_take(offer, protocol::craft::sign(take, taker), expiry);
}

// The same with a fresh reply key.
Event take_expiring_at(const protocol::ScannedOffer& offer, uint64_t expiry) {
  return take_by(offer, protocol::craft::fresh_key(), expiry);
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

// The onions the maker's tor was asked to add and remove, in order ("ADD_ONION", "DEL_ONION");
// with `to_last_add`, only up to the last onion added (a killed maker may or may not have removed
// its last one).
std::vector<std::string> onion_calls(const DiscWallet& maker, bool to_last_add) {
  std::vector<std::string> calls;
  for (const auto& l : testing::read_lines(maker.tor_dir() / "fake-tor.log"))
    if (l.starts_with("control ADD_ONION") || l.starts_with("control DEL_ONION"))
      calls.push_back(l.substr(8, 9));
  while (to_last_add && !calls.empty() && calls.back() != "ADD_ONION") calls.pop_back();
  return calls;
}

// `gone` onions added and removed, then one added.
std::vector<std::string> onions_then_one(size_t gone) {
  std::vector<std::string> calls;
  for (size_t i = 0; i < gone; ++i) calls.insert(calls.end(), {"ADD_ONION", "DEL_ONION"});
  calls.push_back("ADD_ONION");
  return calls;
}

// Shows the programs' logs when the test failed (or QV_SHOW_LOGS is set).
struct ShowLogs {
  const std::string& maker;
  const std::string& taker;
  ~ShowLogs() {
    if (std::getenv("QV_SHOW_LOGS") || ::testing::Test::HasFailure())
      std::cerr << "maker:\n" << maker << "taker:\n" << taker;
  }
};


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
  bool refused_is_a_prefix = false;  // the line goes on with figures of the run
};

std::ostream& operator<<(std::ostream& os, const Expiring& e) {
  return os << e.name;
}

// The take reaches the relays at most kPollSecs − 1 s after scan k began, so scan k + 1 (kPollSecs
// after scan k) is the first to see it. Expiring 12 s after scan k, it is live when scan k + 1
// begins and expired when that scan ends (kSlowSecs later); expiring 18 s after, it is live when
// the maker accepts it and expired once the onion is armed kArmSecs later. Each side has at least
// two seconds to spare. Expiring kReachSecs / 2 after the onion is armed, it is live then, but
// its window would close before its reply could reach the relays: the maker publishes to its
// four relays with a pause of up to 2 s before each. Expiring kShortWindowSecs after its reply
// could have reached the relays, its window would still be open then, but shorter than a taker
// needs to read the reply and dial the onion: such a window used to be answered ("window closes
// in 15s"), no taker came, and the offer took a strike and cooled for 600 s.
constexpr uint64_t kReachSecs = 8;
constexpr uint64_t kShortWindowSecs = 15;

const std::vector<Expiring>& expiring() {
  const std::string too_short =
      "take refused: its rendezvous window would close too soon for a taker to use it (in ";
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
      {.name = "ExpiringBeforeItsReplyCouldReachTheRelays",
       .after_scan = kPollSecs + kSlowSecs + kArmSecs + kReachSecs / 2,
       .refused = too_short,
       .onions = 2,
       .refused_is_a_prefix = true},
      {.name = "WithAWindowTooShortForATaker",
       .after_scan = kPollSecs + kSlowSecs + kArmSecs + kReachSecs + kShortWindowSecs,
       .refused = too_short,
       .onions = 2,
       .refused_is_a_prefix = true},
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
  offer->wait_err("[quorvane] " + row.refused + (row.refused_is_a_prefix ? "" : "\n"), 0, 120s);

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
    // Two minutes: this maker's slow relay and slow tor take a while to answer, and the window
    // must still leave the taker its time.
    auto take = taker.start({"discover", "take", ref, "--meet-only", "--ttl-mins", "2",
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
  const ShowLogs show_logs{made, took.err};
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
  EXPECT_EQ(onion_calls(maker, true), onions_then_one(row.onions - 1));
  EXPECT_EQ(count_lines(made, "minting the reply's proof of work…"), 1u);
  EXPECT_EQ(log_lines(made, "rendezvous reply published: onion ").size(), 1u);
  EXPECT_EQ(made.find("take-and-vanish"), std::string::npos);
  EXPECT_EQ(made.find("error: "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(DiscoverOffer, ExpiringTake, ::testing::ValuesIn(expiring()),
                         [](const auto& info) { return std::string(info.param.name); });

// A `discover take` on `ref` with --meet-only, pumped beside the maker until it ends; its ticket
// ("" when it got none) and how it ended.
std::string meet_only_take(const DiscWallet& taker, const std::string& ref, CliSession& maker,
                           CliResult& took) {
  auto take = taker.start({"discover", "take", ref, "--meet-only", "--ttl-mins", "1",
                           "--wait-secs", "120", "--poll-secs", "2"});
  const auto until = std::chrono::steady_clock::now() + 240s;
  while (std::chrono::steady_clock::now() < until && take->pump(50)) maker.pump(10);
  took = take->finish();
  return took.status == 0 ? took.out.substr(0, took.out.find('\n')) : "";
}

// Lines of `text` that hold `part`.
size_t lines_holding(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// A reply that relays refuse: the stranger's take is genuine and live, but the relays will not
// carry events addressed to its reply key (a write policy, as a relay that blocks a key has), so
// the maker's reply to it misses the quorum of 3. That ends this rendezvous only: the refusal is
// logged with each relay's answer, its onion goes, nothing is charged to the offer and no ticket
// is printed, and the same run meets the `discover take` that comes next.
struct Refusing {
  const char* name;
  std::vector<bool> refuses;  // per relay
};

std::ostream& operator<<(std::ostream& os, const Refusing& r) {
  return os << r.name;
}

class RefusedReply : public ::testing::TestWithParam<Refusing> {};

TEST_P(RefusedReply, EndsThatRendezvousOnlyAndTheMakerMeetsTheNextTake) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  const Refusing& row = GetParam();
  const auto blocked_taker = protocol::craft::fresh_key();
  const std::string blocked = net::nostr::event::hex(blocked_taker.xonly_bytes());
  std::vector<std::vector<std::string>> args;
  for (const bool refuses : row.refuses)
    args.push_back(refuses ? std::vector<std::string>{"--refuse-p", blocked}
                           : std::vector<std::string>{});
  const RelaySet good = RelaySet::each(args);
  QV_SKIP_WITHOUT_RELAYS(good);
  const testing::TempDir registry;
  const std::string shared =
      good.forwards() + "FakeTor registry " + registry.path().string() + "\n";
  const DiscWallet maker({.relays = good.config_list(), .torrc = shared});
  const DiscWallet taker({.relays = good.config_list(), .torrc = shared});

  auto offer = maker.start(
      {"discover", "offer", "--ttl-mins", "10", "--wait-secs", "600", "--poll-secs", "2"});
  const auto published = stdout_lines(*offer, 1, 240s);
  ASSERT_EQ(published.size(), 1u) << offer->err();
  const std::string ref = published[0];
  auto stranger = straight_to(good);
  const auto scanned = offer_on(stranger, ref);
  ASSERT_TRUE(scanned) << "the offer is not on the relays, or not for the compiled-in params";
  publish(stranger, take_by(*scanned, blocked_taker, platform::unix_seconds() + 300));
  offer->wait_err("[quorvane] rendezvous reply refused: ", 0, 120s);

  CliResult took;
  const std::string ticket = meet_only_take(taker, ref, *offer, took);
  if (!ticket.empty()) offer->wait_err("[quorvane] rendezvous reply published: onion ", 0, 60s);
  const auto made_out = stdout_lines(*offer, 2, 10s);
  offer->kill();
  const std::string made = offer->err();
  const ShowLogs show_logs{made, took.err};

  ASSERT_TRUE(ticket.starts_with("qvt1")) << "the take after the refused reply got no ticket";
  // The refused reply's ticket was never printed: the reference, then the met take's ticket.
  ASSERT_EQ(made_out.size(), 2u);
  EXPECT_EQ(made_out[1], ticket);
  EXPECT_EQ(log_lines(made, "rendezvous reply refused: ").size(), 1u);
  const size_t refusing = static_cast<size_t>(std::count(row.refuses.begin(), row.refuses.end(), true));
  EXPECT_EQ(lines_holding(made, " — REFUSED: blocked: this relay takes no events for that key\n"),
            refusing);
  EXPECT_EQ(count_lines(made, "minting the reply's proof of work…"), 2u);
  EXPECT_EQ(onion_calls(maker, true), onions_then_one(1));
  EXPECT_EQ(made.find("take-and-vanish"), std::string::npos);
  EXPECT_EQ(made.find("error: "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(DiscoverOffer, RefusedReply,
                         ::testing::Values(Refusing{"EveryRelayRefusesIt", {true, true, true}},
                                           Refusing{"OneRelayRefusesItSoTheQuorumIsMissed",
                                                    {false, true, false}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Many takes that each expire while their own onion is being armed, all met in one take scan
// pass: every one is refused without a strike, but they must neither hold the maker past its
// --wait-secs nor keep one pass arming onions for them. The maker's tor takes kLoopArmSecs to
// create an onion; take i expires kLoopArmSecs × (i + ½) after the pass meets them, so that
// answered one after another each expires while its own onion is armed.
constexpr uint64_t kLoopArmSecs = 10;
constexpr size_t kLoopTakes = 7;
// Onions one pass may arm for takes it then refuses (the maker's bound).
constexpr size_t kRefusedOnionsPerPass = 2;

struct Flood {
  const char* name;
  uint64_t wait_secs;
  bool genuine_behind;  // a genuine take reaches the relays right after them
};

std::ostream& operator<<(std::ostream& os, const Flood& f) {
  return os << f.name;
}

class TakeLoop : public ::testing::TestWithParam<Flood> {};

TEST_P(TakeLoop, KeepsTheDeadlineAndBoundsTheOnionsOfOnePass) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  const Flood& row = GetParam();
  RelaySet good(3);
  QV_SKIP_WITHOUT_RELAYS(good);
  SlowRelay passes(0ms);  // ends every subscription at once; notes when each pass began
  const DiscWallet maker({.relays = good.config_list() + ";ws://" + relay_onion(9),
                          .torrc = good.forwards() + "FakeTor forward " + relay_onion(9) +
                                   ":80 " + std::to_string(passes.port()) +
                                   "\nFakeTor add-onion-delay-ms " +
                                   std::to_string(kLoopArmSecs * 1000) + "\n"});
  auto offer = maker.start({"discover", "offer", "--ttl-mins", "10", "--wait-secs",
                            std::to_string(row.wait_secs), "--poll-secs", "2"});
  const auto published = stdout_lines(*offer, 1, 240s);
  ASSERT_EQ(published.size(), 1u) << offer->err();
  // The maker's loop begins right after it prints the reference.
  const uint64_t deadline_ms = unix_ms() + row.wait_secs * 1000;
  const std::string ref = published[0];
  auto stranger = straight_to(good);
  const auto scanned = offer_on(stranger, ref);
  ASSERT_TRUE(scanned) << "the offer is not on the relays, or not for the compiled-in params";

  // The takes are mined first and reach the relays together shortly before `met`, the time the
  // maker's take scan (every 2 s) meets them.
  const uint64_t met = platform::unix_seconds() + 45;
  std::vector<Event> takes;
  for (size_t i = 0; i < kLoopTakes; ++i)
    takes.push_back(take_expiring_at(*scanned, met + kLoopArmSecs * i + kLoopArmSecs / 2));
  std::optional<protocol::TakerTake> genuine;
  if (row.genuine_behind) {
    auto composed = protocol::TakerTake::compose(context_now(), *scanned, 600);
    ASSERT_TRUE(composed) << composed.error().display();
    genuine = std::move(*composed);
    takes.push_back(wrap_take(*scanned, genuine->signed_payload(), genuine->expiry()));
  }
  ASSERT_LT(platform::unix_seconds() + 3, met) << "mining the takes took too long";
  while (platform::unix_seconds() + 2 < met) offer->pump(20);
  for (const auto& take : takes) publish(stranger, take);

  // When each onion was asked for (Unix ms), as the maker logs it.
  const std::string arming = "[quorvane] take accepted — arming ONE ephemeral onion";
  std::vector<uint64_t> armed_ms;
  std::string ticket;
  discovery::ingest::Ingest ingest;
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::seconds(std::min<uint64_t>(row.wait_secs, 240) + 120);
  bool running = true;
  while (running && ticket.empty() && std::chrono::steady_clock::now() < until) {
    running = offer->pump(20);
    while (lines_holding(offer->err(), arming) > armed_ms.size()) armed_ms.push_back(unix_ms());
    if (!genuine || log_lines(offer->err(), "rendezvous reply published: ").empty()) continue;
    for (const auto& entry : genuine->scan_replies(stranger, ingest, context_now(), 2s)) {
      if (!entry) continue;
      auto reply = genuine->accept_reply(*entry, context_now());
      EXPECT_TRUE(reply) << reply.error().display();
      if (reply) ticket = reply->ticket_text;
    }
  }
  const uint64_t ended_ms = unix_ms();
  CliResult made;
  if (genuine || running) {
    offer->kill();  // a maker that has not ended by now is ended here
    made.err = offer->err();
  } else {
    made = offer->finish();
  }
  const std::string none;
  const ShowLogs show_logs{made.err, none};
  const std::vector<uint64_t> pass_ms = passes.came();
  std::cerr << "[ " << row.name << " ] " << armed_ms.size() << " onion(s) over "
            << pass_ms.size() << " take scan(s); the maker ";
  if (genuine)
    std::cerr << (ticket.empty() ? "did NOT meet" : "met") << " the genuine take\n";
  else
    std::cerr << "ended " << static_cast<int64_t>(ended_ms - deadline_ms) / 1000
              << " s after its --wait-secs deadline\n";

  // No pass armed more onions for refused takes than the bound, and none was armed once the
  // deadline had come.
  ASSERT_FALSE(armed_ms.empty()) << "the maker never met the takes";
  for (size_t k = 0; k < pass_ms.size(); ++k) {
    const uint64_t next = k + 1 < pass_ms.size() ? pass_ms[k + 1] : UINT64_MAX;
    const auto in_pass = std::count_if(armed_ms.begin(), armed_ms.end(), [&](uint64_t t) {
      return t >= pass_ms[k] && t < next;
    });
    EXPECT_LE(static_cast<size_t>(in_pass), kRefusedOnionsPerPass + (genuine ? 1 : 0))
        << "take scan " << k;
  }
  for (const uint64_t t : armed_ms) EXPECT_LT(t, deadline_ms + 2000) << "an onion after the deadline";
  EXPECT_EQ(made.err.find("take-and-vanish"), std::string::npos);
  if (genuine) {
    // The genuine take behind them was met by the same run, and only its reply was minted.
    EXPECT_TRUE(ticket.starts_with("qvt1")) << "the genuine take got no ticket";
    EXPECT_EQ(count_lines(made.err, "minting the reply's proof of work…"), 1u);
    EXPECT_EQ(onion_calls(maker, true), onions_then_one(armed_ms.size() - 1));
    return;
  }
  // A maker whose deadline came with no take answered ends as such, with every onion gone.
  EXPECT_EQ(made.status, 0) << "the maker did not end by itself";
  EXPECT_EQ(count_lines(made.err, "no take before the deadline — the offer just expires (nothing "
                                  "was leased, nothing is owed)"),
            1u);
  EXPECT_EQ(made.err.find("minting the reply's proof of work…"), std::string::npos);
  EXPECT_EQ(onion_calls(maker, false).size(), 2 * armed_ms.size());
}

INSTANTIATE_TEST_SUITE_P(
    DiscoverOffer, TakeLoop,
    ::testing::Values(Flood{"StopsAtItsDeadline", 75, false},
                      Flood{"MeetsTheGenuineTakeBehindThem", 600, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane::cli_discover_test
