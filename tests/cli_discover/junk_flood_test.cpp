// Junk that costs nothing, sent by a stranger to three real relays while a maker's `discover
// offer` runs: 500 signed takes for another network without proof of work on the maker's key,
// then 500 such offers on the public notice key, on every relay. Relays answer a filter's limit
// with the first events they stored, or the oldest, or the newest by created_at; the junk is
// dated to come first in each. The genuine taker's `discover take` still meets the maker, and
// `discover scan` still lists the genuine offer: the junk is dropped unread and the scans page
// past it.
//
// The same junk dated at the very second of the genuine offer (or take) and stored after it, on
// relays that answer the newest first and, within one second, the event stored last first: a
// page of it is full and all of that second. The scans ask for that second alone with a larger
// limit, which finds the genuine event on a relay that takes it; a relay that cuts every answer at
// 500 is named as cut short, and a scan that found nothing then fails instead of reading as empty.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli_discover/disc_wallet.h"
#include "cli_discover/junk_kit.h"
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
#include "wallet/storage/manifest.h"

namespace quorvane::cli_discover_test::junk_flood_test {
namespace {

using namespace std::chrono_literals;
namespace discovery = net::discovery;
namespace payload = net::discovery::payload;
namespace protocol = net::discovery::protocol;
namespace craft = net::discovery::protocol::craft;
using net::nostr::event::Event;

constexpr size_t kJunkPerRelay = 500;

using junk_kit::context_now;
using junk_kit::dated;
using junk_kit::flood;
using junk_kit::junk;
using junk_kit::offer_on;
using junk_kit::straight_to;

struct Order {
  const char* name;
  std::vector<std::string> relay_args;  // how the relays answer a limit
  int64_t junk_age;                     // the first junk event's created_at, relative to now
  int64_t step = 0;                     // seconds between one junk event's date and the next
  size_t junk = kJunkPerRelay;          // junk events on each key, on every relay
};

std::ostream& operator<<(std::ostream& os, const Order& o) {
  return os << o.name;
}

const std::vector<Order>& orders() {
  static const std::vector<Order> all = {
      // The first stored events come first: the junk is stored after the offer, before the take.
      {"FirstStored", {}, 0},
      // The oldest first: junk dated 22 hours back, well inside the one-day look-back.
      {"OldestFirst", {"--order", "oldest"}, -80000},
      // The newest first: junk dated five minutes ahead.
      {"NewestFirst", {"--order", "newest"}, 300},
      // As stored, dated one way across the whole time a wrap may be dated (up to 900 s back,
      // 600 s ahead): a page of it looks ordered by date and holds the genuine event's time.
      // The first stored first: the junk for the maker's key is stored before the take.
      {"FirstStoredFallingDates", {}, 590, -4},
      // The last stored first: the junk on the notice key is stored after the offer.
      {"LastStoredRisingDates", {"--order", "last-stored"}, -1410, 4},
      // Relays that cut every answer at 50, the newest first: 50 junk events one a second, dated
      // after every take the maker will see (placed before the take exists). A page of 50 used to
      // be read as all its window holds: the maker never saw the take.
      {"CutAt50NewestFirst", {"--order", "newest", "--max-limit", "50"}, 590, -1, 50},
  };
  return all;
}

class JunkFlood : public ::testing::TestWithParam<Order> {};

TEST_P(JunkFlood, WithoutProofOfWorkHidesNeitherTheTakeNorTheOffer) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  const Order& row = GetParam();
  RelaySet relays(3, row.relay_args);
  QV_SKIP_WITHOUT_RELAYS(relays);
  const testing::TempDir registry;
  const std::string torrc =
      relays.forwards() + "FakeTor registry " + registry.path().string() + "\n";
  const DiscWallet maker({.relays = relays.config_list(), .torrc = torrc});
  const DiscWallet taker({.relays = relays.config_list(), .torrc = torrc});

  auto offer = maker.start(
      {"discover", "offer", "--ttl-mins", "10", "--wait-secs", "300", "--poll-secs", "4"});
  const auto published = stdout_lines(*offer, 1, 240s);
  ASSERT_EQ(published.size(), 1u) << offer->err();
  const std::string ref = published[0];
  const auto scanned = offer_on(relays, ref);
  ASSERT_TRUE(scanned) << "the offer is not on the relays";

  auto stranger = straight_to(relays);
  const uint64_t dated =
      static_cast<uint64_t>(static_cast<int64_t>(platform::unix_seconds()) + row.junk_age);
  flood(stranger, junk(scanned->offer.reply_key, false, dated, row.junk, row.step));

  const auto start = std::chrono::steady_clock::now();
  const CliResult took = taker.run({"discover", "take", ref, "--meet-only", "--ttl-mins", "1",
                                    "--wait-secs", "60", "--poll-secs", "2"});
  const auto met_after = std::chrono::steady_clock::now() - start;

  flood(stranger, junk(craft::notice().xonly_bytes(), true, dated, row.junk, row.step));
  const CliResult scan = taker.run({"discover", "scan", "--wait-secs", "20"});

  const auto made_out = stdout_lines(*offer, 2, took.status == 0 ? 60s : 1s);
  offer->kill();
  const std::string made = offer->err();
  if (std::getenv("QV_SHOW_LOGS") || ::testing::Test::HasFailure() || took.status != 0 ||
      scan.status != 0)
    std::cerr << "maker:\n" << made << "taker:\n" << took.err << "scan:\n" << scan.err;
  std::cerr << "[ " << row.name << " ] the take "
            << (took.status == 0 ? "met the maker" : "did NOT meet the maker") << " after "
            << std::chrono::duration_cast<std::chrono::seconds>(met_after).count() << " s\n";

  // The genuine taker met the maker: the ticket it printed is the one the maker minted.
  ASSERT_EQ(took.status, 0) << took.err;
  const std::string ticket = took.out.substr(0, took.out.find('\n'));
  EXPECT_TRUE(ticket.starts_with("qvt1")) << took.out;
  ASSERT_EQ(made_out.size(), 2u) << made;
  EXPECT_EQ(made_out[1], ticket);
  // The junk was dropped unread: no take of it was refused one by one, and no relay was cut off.
  EXPECT_EQ(made.find("take refused: "), std::string::npos) << made;
  EXPECT_EQ(made.find("capped"), std::string::npos) << made;

  // The genuine offer is still listed, and only it.
  EXPECT_EQ(scan.status, 0) << scan.err;
  EXPECT_NE(scan.out.find("offer " + ref + "  expires in "), std::string::npos) << scan.out;
  EXPECT_NE(scan.out.find("1 acceptable offer(s) out of 1 scanned\n"), std::string::npos)
      << scan.out;
}

INSTANTIATE_TEST_SUITE_P(DiscoverJunk, JunkFlood, ::testing::ValuesIn(orders()),
                         [](const auto& info) { return std::string(info.param.name); });

// Relays that answer the newest first and, among events of one second, the one stored last first.
const std::vector<std::string> kNewestStoredLast = {"--order", "newest-last-stored"};

struct OneSecond {
  const char* name;
  std::vector<std::string> relay_args;
  size_t junk;       // offers without proof of work on every relay, stored after the genuine one
  uint64_t after;    // dated this many seconds after the genuine offer
  bool listed;       // the scan lists the genuine offer
  const char* cut;   // how each relay is named as cut short; nullptr: read through
  int64_t step = 0;  // seconds between one junk offer's date and the next
};

std::ostream& operator<<(std::ostream& os, const OneSecond& o) {
  return os << o.name;
}

class JunkAtTheOffersSecond : public ::testing::TestWithParam<OneSecond> {};

// Offers without proof of work on every relay, dated at the genuine offer's second (or the next,
// or one a second from the next) and stored after it. That used to make `discover scan` exit 0
// with "0 acceptable offer(s) out of 0 scanned", and `discover take <ref>` say the offer is not on
// the relays: a relay that cuts every answer at 500 and lists the last stored first within one
// second; one that cuts at 1000 (its page of 1000 was taken at its word) or at 300 (any page
// shorter than 500 counted as read through); one that refused the larger limit of one second,
// which named it as not answering; one that cuts at 50 or 99, or refuses limits above 99 and cuts
// at 50, with that many one a second after the offer (a page of fewer than 100 counted as read
// through); one that cuts at 50 or 99 with 200 at the offer's very second (a page of that second
// at the relay's limit counted as read through, being fewer than 100); and one that answers a
// limit above 500 with its default of 100 (the page of that second alone, fewer than the 500 it
// had shown there, was taken at its word). Each relay that may hold more than it sent is named as
// cut short now, and a scan that found nothing then fails; junk at other seconds than the offer's
// hides it from no relay.
TEST_P(JunkAtTheOffersSecond, NeverReadsAsAnEmptyAnswer) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  const OneSecond& row = GetParam();
  const testing::TempDir requests;
  auto relay_args = row.relay_args;
  relay_args.insert(relay_args.end(), {"--req-log", requests.path().string()});
  RelaySet relays(3, relay_args);
  QV_SKIP_WITHOUT_RELAYS(relays);
  const DiscWallet maker({.relays = relays.config_list(), .torrc = relays.forwards()});
  const DiscWallet scanner({.relays = relays.config_list(), .torrc = relays.forwards()});
  const CliResult offer = maker.run({"discover", "offer", "--wait-secs", "0"});
  ASSERT_EQ(offer.status, 0) << offer.err;
  const std::string ref = offer.out.substr(0, 64);
  const auto scanned = offer_on(relays, ref);
  ASSERT_TRUE(scanned) << "the offer is not on the relays";
  const auto second = dated(relays, craft::notice().xonly_bytes(), scanned->wrap_id);
  ASSERT_TRUE(second);

  auto stranger = straight_to(relays);
  flood(stranger,
        junk(craft::notice().xonly_bytes(), true, *second + row.after, row.junk, row.step));
  const auto start = std::chrono::steady_clock::now();
  const CliResult scan = scanner.run({"discover", "scan", "--wait-secs", "20"});
  const auto took = std::chrono::steady_clock::now() - start;
  if (std::getenv("QV_SHOW_LOGS") || ::testing::Test::HasFailure()) std::cerr << scan.err;
  std::cerr << "[ " << row.name << " ] scan exit " << scan.status << " after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, "
            << log_lines(scan.err, "offer scan: ws://").size() << " relay(s) named, requests "
            << junk_kit::last_pass_requests(requests.path(), relays, craft::notice().xonly_bytes())
            << ": " << scan.out.substr(0, scan.out.find('\n')) << "\n";

  for (size_t i = 0; i < relays.size(); ++i) {
    const std::string named = "[quorvane] offer scan: ws://" + relay_onion(i) + " sent ";
    if (!row.cut) {
      EXPECT_EQ(scan.err.find(named), std::string::npos) << scan.err;
      continue;
    }
    const size_t at = scan.err.find(named);
    ASSERT_NE(at, std::string::npos) << scan.err;
    const std::string line = scan.err.substr(at, scan.err.find('\n', at) - at);
    EXPECT_NE(line.find(row.cut), std::string::npos) << line;
  }
  EXPECT_EQ(scan.err.find("no answer from"), std::string::npos) << scan.err;
  if (row.listed) {
    EXPECT_EQ(scan.status, 0) << scan.err;
    EXPECT_NE(scan.out.find("offer " + ref + "  expires in "), std::string::npos) << scan.out;
    EXPECT_NE(scan.out.find("1 acceptable offer(s) out of 1 scanned\n"), std::string::npos)
        << scan.out;
    EXPECT_EQ(scan.out.find("relay(s) were cut short") != std::string::npos, row.cut != nullptr)
        << scan.out;
    return;
  }
  EXPECT_EQ(scan.status, 2) << scan.err;
  EXPECT_EQ(scan.out,
            "0 acceptable offer(s) out of 0 scanned\n"
            "note: 3 relay(s) were cut short before they had sent all they hold (named in the "
            "log) — offers they hold past what they sent went unread\n");
  EXPECT_TRUE(scan.err.ends_with(
      "error: no acceptable offer came back, but the relay(s) named above as cut short hold more "
      "than this pass could read from them — this is no empty answer: an offer may be hidden "
      "behind what they sent. Scan again (with a longer --wait-secs when a relay ran out of time); "
      "a relay cut short on every pass holds more junk than a pass reads past.\n"
      "run `quorvane-cli help` for usage\n"))
      << scan.err;

  // A take of that very offer is told it may be hidden, not that it is absent.
  const CliResult took_it =
      scanner.run({"discover", "take", ref, "--meet-only", "--ttl-mins", "2", "--wait-secs", "20"});
  EXPECT_EQ(took_it.status, 2);
  EXPECT_TRUE(took_it.err.ends_with(
      "error: no acceptable offer with that ref came back — the relay(s) named above as cut short "
      "hold more than this scan could read from them, so it may be hidden behind junk there, not "
      "absent. Try again (with a longer --wait-secs when a relay ran out of time); nothing was "
      "leased.\n"
      "run `quorvane-cli help` for usage\n"))
      << took_it.err;
  EXPECT_FALSE(scanner.tor_running());
}

// A full page all of one second that a larger page of it did not go past.
constexpr const char* kOneSecondCut =
    " without the proof of work asked for), among them a full page all dated one second, and would "
    "not send the rest of that second in one larger page — cut short; what it holds at that second "
    "went unread";
// A second that came back with as many events as the relay has sent in any one answer.
constexpr const char* kOwnLimitCut =
    " dated one second, as many as it has sent in any one answer (its own limit, it may be) — cut "
    "short; what it holds at that second went unread";
// An answer with fewer events of its window than the relay had already shown there.
constexpr const char* kContradictedCut =
    " events dated within a window where it had already shown 500 (a smaller limit it falls back "
    "to, it may be), which proves nothing of that window — cut short; what it holds there went "
    "unread";

INSTANTIATE_TEST_SUITE_P(
    DiscoverJunk, JunkAtTheOffersSecond,
    ::testing::Values(
        // 501 at that second: the relay may cut its answers there.
        OneSecond{"OnRelaysThatTakeALargerLimit", kNewestStoredLast, 500, 0, true, kOwnLimitCut},
        OneSecond{"OnRelaysThatCutEveryAnswerAt500",
                  {"--order", "newest-last-stored", "--max-limit", "500"},
                  500,
                  0,
                  false,
                  kOneSecondCut},
        OneSecond{"OnRelaysThatCutEveryAnswerAt1000",
                  {"--order", "newest-last-stored", "--max-limit", "1000"},
                  1000,
                  0,
                  false,
                  kOwnLimitCut},
        // The genuine offer lies outside the second the junk fills: it is read.
        OneSecond{"OnRelaysThatCutEveryAnswerAt300",
                  {"--order", "newest-last-stored", "--max-limit", "300"},
                  300,
                  1,
                  true,
                  kOwnLimitCut},
        OneSecond{
            "OnRelaysThatRefuseALargerLimit",
            {"--order", "newest-last-stored", "--max-limit", "500", "--refuse-limit-above", "500"},
            500,
            0,
            false,
            kOneSecondCut},
        // One a second after the offer, as many as the relay sends in one answer.
        OneSecond{"OnRelaysThatCutEveryAnswerAt50",
                  {"--order", "newest", "--max-limit", "50"},
                  50,
                  1,
                  true,
                  nullptr,
                  1},
        OneSecond{"OnRelaysThatCutEveryAnswerAt99",
                  {"--order", "newest", "--max-limit", "99"},
                  99,
                  1,
                  true,
                  nullptr,
                  1},
        OneSecond{"OnRelaysThatRefuseLimitsAbove99AndCutAt50",
                  {"--order", "newest", "--max-limit", "50", "--refuse-limit-above", "99"},
                  50,
                  1,
                  true,
                  nullptr,
                  1},
        // 200 at the offer's very second, on relays that send no more than 50 (or 99) in one
        // answer, the last stored first: a page of that second at the relay's limit was read as
        // all it holds, being fewer than 100.
        OneSecond{"OnRelaysThatCutEveryAnswerAt50AtItsVerySecond",
                  {"--order", "newest-last-stored", "--max-limit", "50"},
                  200,
                  0,
                  false,
                  kOwnLimitCut},
        OneSecond{"OnRelaysThatCutEveryAnswerAt99AtItsVerySecond",
                  {"--order", "last-stored", "--max-limit", "99"},
                  200,
                  0,
                  false,
                  kOwnLimitCut},
        // A limit above 500 answered with the relay's default of 100.
        OneSecond{"OnRelaysThatFallBackToTheirDefaultLimit",
                  {"--order", "newest-last-stored", "--fallback-limit-above", "500", "100"},
                  600,
                  0,
                  false,
                  kContradictedCut}),
    [](const auto& info) { return std::string(info.param.name); });

// The maker's take scans kTakeScanSecs apart leave the storing, the take's proof of work and the
// 500-600 junk events a wide margin on two busy cores.
constexpr uint64_t kTakeScanSecs = 40;
using junk_kit::land_take_behind_junk;
using junk_kit::TakeBehindJunk;

// A stranger who sees a take appear signs 500 takes without proof of work dated at its very
// second, stored after it on every relay. The maker used to never see the genuine take (each pass
// read the seconds around that one only), and the taker ended with no reply; now the maker's next
// pass asks for that second alone and answers the genuine take (naming each relay as cut short,
// since the 501 events of that second may be all it sends in one answer).
TEST(DiscoverJunk, JunkAtTheTakesSecondDoesNotHideItFromTheMaker) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  RelaySet relays(3, kNewestStoredLast);
  QV_SKIP_WITHOUT_RELAYS(relays);
  const DiscWallet maker({.relays = relays.config_list(), .torrc = relays.forwards()});
  TakeBehindJunk landed;
  ASSERT_NO_FATAL_FAILURE(
      land_take_behind_junk(relays, maker, kJunkPerRelay, kTakeScanSecs, landed));
  auto& offer = landed.offer;
  protocol::TakerTake& genuine = *landed.genuine;
  const auto stored_after = landed.stored_after;

  discovery::relays::PoolNet net(
      net::nostr::relay::RelayPool::from_connections(straight_to(relays)));
  discovery::ingest::Ingest ingest;
  std::string ticket;
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (ticket.empty() && std::chrono::steady_clock::now() < until) {
    for (const auto& entry : genuine.scan_replies(net, ingest, context_now(), 2s)) {
      if (!entry) continue;
      auto met = genuine.accept_reply(*entry, context_now());
      EXPECT_TRUE(met) << met.error().display();
      if (met) ticket = met->ticket_text;
    }
    offer->pump(500);
  }
  const auto made_out = stdout_lines(*offer, 2, ticket.empty() ? 1s : 30s);
  offer->kill();
  const std::string made = offer->err();
  if (std::getenv("QV_SHOW_LOGS") || ::testing::Test::HasFailure() || ticket.empty())
    std::cerr << "maker:\n" << made;
  std::cerr << "[ JunkAtTheTakesSecond ] take and junk stored "
            << std::chrono::duration_cast<std::chrono::milliseconds>(stored_after).count()
            << " ms after the maker's first take scan; the maker "
            << (ticket.empty() ? "did NOT answer" : "answered") << " the genuine take\n";

  ASSERT_TRUE(ticket.starts_with("qvt1")) << "the genuine take got no reply";
  ASSERT_EQ(made_out.size(), 2u) << made;
  EXPECT_EQ(made_out[1], ticket);
  // The 501 events of that second may be all a relay sends in one answer: each is named.
  EXPECT_NE(made.find(kOwnLimitCut), std::string::npos) << made;
}

// A stranger who sees a take land stores 600 takes without proof of work at its very second right
// after it, on relays that take limits up to 500 and answer a larger one with their default of
// 100. The maker's page of that second alone brought 100 events, fewer than the 500 the relay had
// shown there, and was taken as all that second holds: the take stayed hidden pass after pass and
// no relay was named, so that nothing told the maker (or its user) that a take may be waiting.
// Such an answer proves nothing now: every pass names each relay as cut short.
TEST(DiscoverJunk, AFallbackLimitAtTheTakesSecondIsNamedNeverBelieved) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  RelaySet relays(3, {"--order", "newest-last-stored", "--fallback-limit-above", "500", "100"});
  QV_SKIP_WITHOUT_RELAYS(relays);
  const DiscWallet maker({.relays = relays.config_list(), .torrc = relays.forwards()});
  TakeBehindJunk landed;
  ASSERT_NO_FATAL_FAILURE(land_take_behind_junk(relays, maker, 600, kTakeScanSecs, landed));
  auto& offer = landed.offer;

  // Each relay is named by the maker's next pass.
  const auto named = [&](size_t i) {
    const std::string head = "[quorvane] take scan: ws://" + relay_onion(i) + " sent ";
    for (size_t at = offer->err().find(head); at != std::string::npos;
         at = offer->err().find(head, at + 1)) {
      const std::string line = offer->err().substr(at, offer->err().find('\n', at) - at);
      if (line.find(kContradictedCut) != std::string::npos) return true;
    }
    return false;
  };
  const auto all_named = [&] {
    for (size_t i = 0; i < relays.size(); ++i)
      if (!named(i)) return false;
    return true;
  };
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!all_named() && std::chrono::steady_clock::now() < until) offer->pump(500);
  offer->kill();
  const std::string made = offer->err();
  if (std::getenv("QV_SHOW_LOGS") || !all_named()) std::cerr << "maker:\n" << made;
  for (size_t i = 0; i < relays.size(); ++i) EXPECT_TRUE(named(i)) << relay_onion(i);
  std::cerr << "[ FallbackAtTheTakesSecond ] the maker "
            << (all_named() ? "named every relay" : "did NOT name every relay") << "\n";
}

// Relays whose subscriptions go live 300 ms before their EOSE, capped at 300, with 300 offers
// without proof of work at the genuine offer's second stored after it, while a stranger streams
// 40 such offers a second to every relay. The live events on the first page used to
// count toward what a relay sends in one answer, so that its capped page of that second (300) was
// taken as all that second holds: `discover scan` exited 0 with "0 acceptable offer(s) out of 0
// scanned" and named nothing, where the same relays without the live events are named. Live
// events raise nothing now: each relay is named as cut short, and the scan that found nothing
// fails. The stream dates its offers a minute ahead of the clock (within what a scan asks for),
// so that each is dated after any request it reaches live: one dated as it is made may reach a
// relay after a request of the next second on a loaded machine, and so be dated before it, which
// is a stream dated back (it counts, as the README says) and no part of what is tested here.
TEST(DiscoverJunk, LiveEventsMixedIntoAnAnswerHideNothingSilently) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  RelaySet relays(
      3, {"--order", "newest-last-stored", "--max-limit", "300", "--live-before-eose", "300"});
  QV_SKIP_WITHOUT_RELAYS(relays);
  const DiscWallet maker({.relays = relays.config_list(), .torrc = relays.forwards()});
  const DiscWallet scanner({.relays = relays.config_list(), .torrc = relays.forwards()});
  const CliResult offer = maker.run({"discover", "offer", "--wait-secs", "0"});
  ASSERT_EQ(offer.status, 0) << offer.err;
  const std::string ref = offer.out.substr(0, 64);
  const auto scanned = offer_on(relays, ref);
  ASSERT_TRUE(scanned) << "the offer is not on the relays";
  const auto second = dated(relays, craft::notice().xonly_bytes(), scanned->wrap_id);
  ASSERT_TRUE(second);
  auto stranger = straight_to(relays);
  flood(stranger, junk(craft::notice().xonly_bytes(), true, *second, 300));

  // The stream, one connection per relay, from a second before the scan until it ends.
  std::atomic<bool> stop{false};
  std::atomic<size_t> streamed{0};
  std::vector<std::thread> streams;
  for (auto& conn : stranger) {
    streams.emplace_back([&stop, &streamed, &conn] {
      auto next = std::chrono::steady_clock::now();
      while (!stop) {
        constexpr uint64_t kStreamAhead = 60;
        const auto ev =
            junk(craft::notice().xonly_bytes(), true, platform::unix_seconds() + kStreamAhead, 1);
        auto ack = conn.publish(ev[0], 5s);
        if (ack && ack->accepted) ++streamed;
        next += 25ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  std::this_thread::sleep_for(1s);
  const CliResult scan = scanner.run({"discover", "scan", "--wait-secs", "20"});
  stop = true;
  for (auto& t : streams) t.join();
  if (std::getenv("QV_SHOW_LOGS") || ::testing::Test::HasFailure()) std::cerr << scan.err;
  std::cerr << "[ LiveEventsMixedIntoAnAnswer ] " << streamed << " streamed; scan exit "
            << scan.status << ": " << scan.out.substr(0, scan.out.find('\n')) << "\n";

  EXPECT_EQ(scan.status, 2) << scan.err;
  EXPECT_EQ(scan.out.find("offer " + ref), std::string::npos) << scan.out;
  for (size_t i = 0; i < relays.size(); ++i) {
    const std::string head = "[quorvane] offer scan: ws://" + relay_onion(i) + " sent ";
    const size_t at = scan.err.find(head);
    ASSERT_NE(at, std::string::npos) << scan.err;
    const std::string line = scan.err.substr(at, scan.err.find('\n', at) - at);
    EXPECT_NE(line.find(", among them 300" + std::string(kOwnLimitCut)), std::string::npos) << line;
  }
  EXPECT_NE(scan.err.find("error: no acceptable offer came back, but the relay(s) named above as "
                          "cut short hold more than this pass could read from them"),
            std::string::npos)
      << scan.err;
}

}  // namespace
}  // namespace quorvane::cli_discover_test::junk_flood_test
