// What honest relays store and serve as written, put beside a genuine offer (for `discover scan`)
// or a genuine take (for the maker's take scans of `discover offer`) on three real relays:
//  - wraps whose key is written in upper-case hex, with the proof of work every wrap carries and a
//    genuine signature over the hash of their text as written: relays take them; this wallet used
//    to recompute their id over the key in lower case, call them forged, and count them towards
//    nothing their page brought, so that a page of them at the relay's limit read as short;
//  - events without proof of work past this wallet's caps (33 tags), or with a member of their own
//    nested deeper than its reader went: it could not read them at all, and a relay holding many
//    was named on every pass;
//  - as many events without proof of work at the genuine event's own second as a relay that cuts
//    its answers below 100 sends in one answer: such a page of one second was read as all that
//    second holds;
//  - an event without proof of work whose text is 65,530 bytes: served in a message longer than
//    64 KiB, it failed every connection that read it, pass after pass.
// Each is now read as what it is, counted towards its page, and dropped for its missing work (or
// refused by what it seals); the genuine event is found, or a relay that may hide it is named.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli_discover/disc_wallet.h"
#include "cli_discover/junk_kit.h"
#include "net/discovery/ingest.h"
#include "net/discovery/protocol/offer_take.h"
#include "net/discovery/relays.h"
#include "net/nostr/relay_pool.h"
#include "net/nostr/wrap.h"
#include "net_discovery_protocol/craft.h"
#include "platform/clock.h"
#include "support/test_env.h"

namespace quorvane::cli_discover_test::served_junk_test {
namespace {

using namespace std::chrono_literals;
namespace discovery = net::discovery;
namespace protocol = net::discovery::protocol;
namespace craft = net::discovery::protocol::craft;
using junk_kit::Bytes32;
using net::nostr::event::Event;

// What the stranger stores beside the genuine event, dated `at`, on every relay. `n` is the
// relay's own limit on an answer where it has one.
enum class Beside {
  // n wraps with the key in upper case, one a second after it.
  Copies,
  // 2n wraps one a second after it, all without proof of work but the n-th, whose key is in upper
  // case: once the relay has answered with n of the others (its limit), a later page of it holds
  // n - 1 of them and that one.
  OneCopyAmongUnpaid,
  // n events without proof of work with 33 tags, one a second after it.
  Tags33,
  // n such events with a member of their own nested deep.
  Nested,
  // n events without proof of work, each text 65,530 bytes long (within the 64 KiB a relay such
  // as strfry takes), one a second after it: as a relay serves one, its message is longer than
  // 64 KiB, and the whole connection used to fail over it ("relay: frame declares a payload over
  // the cap"), pass after pass.
  Big,
};

struct Layout {
  const char* name;
  std::vector<std::string> relay_args;
  Beside beside;
  size_t n;
};

std::ostream& operator<<(std::ostream& os, const Layout& l) {
  return os << l.name;
}

// The length of a big event's text.
constexpr size_t kBigText = 65530;

// Stores what `row` puts beside an event dated `at` to `to` (offers for the notice key, takes
// for a maker's key) on every relay.
void store_beside(std::vector<junk_kit::RelayConnection>& conns, const Layout& row,
                  const Bytes32& to, bool offers, uint64_t at) {
  switch (row.beside) {
    case Beside::Copies: {
      std::vector<std::string> copies;
      for (size_t k = 0; k < row.n; ++k)
        copies.push_back(junk_kit::upper_case_copy(to, offers, at + 1 + k));
      junk_kit::flood_texts(conns, copies);
      return;
    }
    case Beside::OneCopyAmongUnpaid: {
      auto unpaid = junk_kit::junk(to, offers, at + 1, 2 * row.n, 1);
      unpaid.erase(unpaid.begin() + static_cast<ptrdiff_t>(row.n) - 1);
      junk_kit::flood(conns, unpaid);
      junk_kit::flood_texts(conns, {junk_kit::upper_case_copy(to, offers, at + row.n)});
      return;
    }
    case Beside::Big: {
      std::vector<std::string> texts;
      for (size_t k = 0; k < row.n; ++k)
        texts.push_back(junk_kit::sized_free_text(to, at + 1 + k, kBigText));
      junk_kit::flood_texts(conns, texts);
      return;
    }
    case Beside::Tags33:
    case Beside::Nested: {
      std::vector<std::string> texts;
      for (size_t k = 0; k < row.n; ++k)
        texts.push_back(junk_kit::free_text(to, at + 1 + k, row.beside == Beside::Nested));
      junk_kit::flood_texts(conns, texts);
      return;
    }
  }
}

// The line of `text` that holds `piece`, without its line break.
std::string log_line_with(const std::string& text, const std::string& piece) {
  const size_t at = text.find(piece);
  if (at == std::string::npos) return {};
  const size_t from = text.rfind('\n', at);
  const size_t begin = from == std::string::npos ? 0 : from + 1;
  return text.substr(begin, text.find('\n', at) - begin);
}

// The relays of one row, each logging the requests it is sent.
struct Relays {
  explicit Relays(const Layout& row) : set(3, with_log(row.relay_args, log.path())) {}
  static std::vector<std::string> with_log(std::vector<std::string> args,
                                           const std::filesystem::path& dir) {
    args.insert(args.end(), {"--req-log", dir.string()});
    return args;
  }
  // "a/b/c": the requests each relay had of the last pass for `to`.
  std::string requests(const Bytes32& to) const {
    return junk_kit::last_pass_requests(log.path(), set, to);
  }
  testing::TempDir log;
  RelaySet set;
};

// The genuine event is dated this far back, so that everything the stranger dates after it is
// dated before any request a scan sends.
constexpr uint64_t kGenuineAge = 700;

class ServedBesideTheOffer : public ::testing::TestWithParam<Layout> {};

// `discover scan` lists the genuine offer, names no relay, and reads every event stored beside
// it. Each layout used to hide the offer ("0 acceptable offer(s) out of 0 scanned", exit 0, every
// relay "… whose id is not its content's; dropped, they hide no genuine copy"), or name every
// relay as cut short ("… this build cannot read").
TEST_P(ServedBesideTheOffer, DiscoverScanListsTheOfferAndNamesNoRelay) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  const Layout& row = GetParam();
  const Relays relays(row);
  QV_SKIP_WITHOUT_RELAYS(relays.set);
  const DiscWallet scanner({.relays = relays.set.config_list(), .torrc = relays.set.forwards()});
  const uint64_t at = platform::unix_seconds() - kGenuineAge;
  const auto genuine = junk_kit::genuine_offer(at);
  auto stranger = junk_kit::straight_to(relays.set);
  junk_kit::flood(stranger, {genuine.wrap});
  store_beside(stranger, row, craft::notice().xonly_bytes(), true, at);

  const auto start = std::chrono::steady_clock::now();
  const CliResult scan = scanner.run({"discover", "scan", "--wait-secs", "20"});
  const auto took = std::chrono::steady_clock::now() - start;
  const bool listed = scan.out.find("offer " + genuine.ref + "  expires in ") != std::string::npos;
  const auto named = log_lines(scan.err, "offer scan: ws://");
  if (std::getenv("QV_SHOW_LOGS") || ::testing::Test::HasFailure() || !listed || !named.empty())
    std::cerr << scan.err << scan.out;
  std::cerr << "[ " << row.name << " ] scan exit " << scan.status << ", offer "
            << (listed ? "listed" : "NOT listed") << ", " << named.size()
            << " relay line(s), requests " << relays.requests(craft::notice().xonly_bytes()) << ", "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms: " << log_line_with(scan.out, "scanned") << "\n";

  EXPECT_EQ(scan.status, 0) << scan.err;
  EXPECT_TRUE(listed) << scan.out;
  EXPECT_NE(scan.out.find("1 acceptable offer(s) out of "), std::string::npos) << scan.out;
  EXPECT_EQ(scan.out.find("cut short"), std::string::npos) << scan.out;
  EXPECT_TRUE(named.empty()) << named[0];
  EXPECT_TRUE(log_lines(scan.err, "offer scan: could not read ").empty()) << scan.err;
}

const std::vector<Layout>& offer_layouts() {
  static const std::vector<Layout> all = {
      {"OneHundredCopiesOnRelaysThatCutAt100",
       {"--order", "newest", "--max-limit", "100"},
       Beside::Copies,
       100},
      {"OneCopyAmong299UnpaidOnRelaysThatCutAt300",
       {"--order", "newest", "--max-limit", "300"},
       Beside::OneCopyAmongUnpaid,
       300},
      {"TextsWith33Tags", {"--order", "newest"}, Beside::Tags33, 200},
      {"TextsNestedDeep", {"--order", "newest"}, Beside::Nested, 200},
      {"OneFreeEventOf64KiBAfterIt", {"--order", "newest"}, Beside::Big, 1},
  };
  return all;
}

INSTANTIATE_TEST_SUITE_P(DiscoverScan, ServedBesideTheOffer, ::testing::ValuesIn(offer_layouts()),
                         [](const auto& info) { return std::string(info.param.name); });

// A maker's `discover offer`, its take scans kTakeScanSecs apart (each reads some 1,300 events a
// relay here: on two busy cores with other tests beside it a pass of 4 s was cut short and named
// the relay), and the test as the taker: its genuine take
// dated kGenuineAge back, stored after what the stranger puts beside it (the relays list the
// newest first, so the order of storing does not matter, and no take scan sees the take alone).
// The maker answers the take, and names no relay. Each layout used to leave the take unseen pass
// after pass, with no relay named: the taker never met the maker.
constexpr uint64_t kTakeScanSecs = 8;

class ServedBesideTheTake : public ::testing::TestWithParam<Layout> {};

TEST_P(ServedBesideTheTake, TheMakerAnswersTheTakeAndNamesNoRelay) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  const Layout& row = GetParam();
  const Relays relays(row);
  QV_SKIP_WITHOUT_RELAYS(relays.set);
  const DiscWallet maker({.relays = relays.set.config_list(), .torrc = relays.set.forwards()});
  auto offer = maker.start({"discover", "offer", "--ttl-mins", "10", "--wait-secs", "120",
                            "--poll-secs", std::to_string(kTakeScanSecs)});
  const auto published = stdout_lines(*offer, 1, 240s);
  ASSERT_EQ(published.size(), 1u) << offer->err();
  const auto scanned = junk_kit::offer_on(relays.set, published[0]);
  ASSERT_TRUE(scanned) << "the offer is not on the relays";
  const Bytes32 maker_key = scanned->offer.reply_key;

  auto composed = protocol::TakerTake::compose(junk_kit::context_now(), *scanned, 300);
  ASSERT_TRUE(composed) << composed.error().display();
  protocol::TakerTake& genuine = *composed;
  const uint64_t at = platform::unix_seconds() - kGenuineAge;
  auto wrap_key = craft::fresh_key();
  auto take = net::nostr::wrap::mine_and_wrap(wrap_key, maker_key, genuine.signed_payload(), at,
                                              genuine.expiry());
  ASSERT_TRUE(take) << take.error().display();
  auto stranger = junk_kit::straight_to(relays.set);
  store_beside(stranger, row, maker_key, false, at);
  junk_kit::flood(stranger, {*take});
  const auto landed = std::chrono::steady_clock::now();
  // What the maker says from then on: a pass while the relays were taking the junk may have run
  // out of time.
  offer->pump(100);
  const size_t made_before = offer->err().size();

  // The taker's side: its reply scans until the maker answers, or a good many of its passes go by.
  discovery::relays::PoolNet net(
      net::nostr::relay::RelayPool::from_connections(junk_kit::straight_to(relays.set)));
  discovery::ingest::Ingest ingest;
  std::string ticket;
  const auto until = landed + std::chrono::seconds(10 * kTakeScanSecs);
  while (ticket.empty() && std::chrono::steady_clock::now() < until) {
    for (const auto& entry : genuine.scan_replies(net, ingest, junk_kit::context_now(), 2s)) {
      if (!entry) continue;
      auto met = genuine.accept_reply(*entry, junk_kit::context_now());
      EXPECT_TRUE(met) << met.error().display();
      if (met) ticket = met->ticket_text;
    }
    offer->pump(200);
  }
  const auto met_after = std::chrono::steady_clock::now() - landed;
  const auto made_out = stdout_lines(*offer, 2, ticket.empty() ? 1s : 30s);
  offer->kill();
  const std::string made = offer->err().substr(made_before);
  const auto named = log_lines(made, "take scan: ws://");
  const auto passes = junk_kit::requests_per_pass(relays.log.path(), relays.set.port(0), maker_key);
  if (std::getenv("QV_SHOW_LOGS") || ::testing::Test::HasFailure() || ticket.empty() ||
      !named.empty())
    std::cerr << "maker:\n" << made;
  std::cerr << "[ " << row.name << " ] the maker "
            << (ticket.empty() ? "did NOT answer" : "answered") << " the take "
            << std::chrono::duration_cast<std::chrono::milliseconds>(met_after).count()
            << " ms after it landed (" << passes.size() << " take scans in all); " << named.size()
            << " relay line(s); requests of its last pass " << relays.requests(maker_key) << "\n";

  ASSERT_TRUE(ticket.starts_with("qvt1")) << "the genuine take got no reply";
  ASSERT_EQ(made_out.size(), 2u) << made;
  EXPECT_EQ(made_out[1], ticket);
  EXPECT_TRUE(named.empty()) << named[0];
  EXPECT_TRUE(log_lines(made, "take scan: could not read ").empty()) << made;
}

const std::vector<Layout>& take_layouts() {
  static const std::vector<Layout> all = {
      {"OneCopyAmong299UnpaidOnRelaysThatCutAt300",
       {"--order", "newest", "--max-limit", "300"},
       Beside::OneCopyAmongUnpaid,
       300},
      {"OneCopyAmong99UnpaidOnRelaysThatCutAt100",
       {"--order", "newest", "--max-limit", "100"},
       Beside::OneCopyAmongUnpaid,
       100},
      {"TextsWith33Tags", {"--order", "newest"}, Beside::Tags33, 200},
      {"TextsNestedDeep", {"--order", "newest"}, Beside::Nested, 200},
      {"OneFreeEventOf64KiBAfterIt", {"--order", "newest"}, Beside::Big, 1},
  };
  return all;
}

INSTANTIATE_TEST_SUITE_P(DiscoverOffer, ServedBesideTheTake, ::testing::ValuesIn(take_layouts()),
                         [](const auto& info) { return std::string(info.param.name); });

// Texts each key holds in the meeting below: 1,000, or QV_MEETING_TEXTS (4,500 measures the
// meeting the closing note reports; storing them takes the relays a few minutes).
size_t texts_per_key() {
  const char* n = std::getenv("QV_MEETING_TEXTS");
  return n ? std::strtoul(n, nullptr, 10) : 1000;
}

// Half with 33 tags, half with a member nested deep, dated evenly after `after` up to a second
// ago: after the offer, and before any request of a pass. (The offer is dated up to 900 s back;
// when it is dated less than 10 s back this waits, so that no second holds as many of them as a
// page.)
std::vector<std::string> texts_after(const Bytes32& to, size_t n, uint64_t after) {
  while (platform::unix_seconds() < after + 11) std::this_thread::sleep_for(200ms);
  const uint64_t span = platform::unix_seconds() - 1 - after;
  std::vector<std::string> texts;
  for (size_t k = 0; k < n; ++k)
    texts.push_back(junk_kit::free_text(to, after + 1 + k * span / n, k % 2 == 1));
  return texts;
}

// A maker and a taker meet on three honest relays (no limit of their own below what a scan asks,
// the newest first) while the notice key and the maker's key each hold 1,000 signed texts without
// proof of work, dated after the offer, that this wallet used to be unable to read: 33 tags, or a
// member nested deep. Every pass named every relay as capped ("… this build cannot read"); with
// 4,500 a key the taker's offer scan stopped at 4,000 of them, before the offer, and the meeting
// never happened. They are read now, dropped for their missing work and cut by their dates: the
// taker meets the maker well inside its reply window, and neither names a relay.
TEST(DiscoverMeeting, FreeTextsBesideEveryKeyLeaveTheMeetingToItsOwnTime) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  const testing::TempDir log;
  RelaySet relays(3, {"--order", "newest", "--req-log", log.path().string()});
  QV_SKIP_WITHOUT_RELAYS(relays);
  const testing::TempDir registry;
  const std::string torrc =
      relays.forwards() + "FakeTor registry " + registry.path().string() + "\n";
  const DiscWallet maker({.relays = relays.config_list(), .torrc = torrc});
  const DiscWallet taker({.relays = relays.config_list(), .torrc = torrc});
  auto stranger = junk_kit::straight_to(relays);
  const Bytes32 notice = craft::notice().xonly_bytes();
  const size_t texts = texts_per_key();

  // A take scan reads some 3,000 events a relay here (13,000 with 4,500 texts a key), beside the
  // taker's offer scan: the default cadence (15 s, each scan's budget) leaves room for that on two
  // busy cores with the sanitizers on.
  junk_kit::ServedOffer served;
  ASSERT_NO_FATAL_FAILURE(
      junk_kit::serve_offer(relays, maker, {"--ttl-mins", "10", "--wait-secs", "300"}, served));
  auto& offer = served.offer;
  const std::string& ref = served.ref;
  const Bytes32 maker_key = served.maker_key;
  junk_kit::flood_texts(stranger, texts_after(notice, texts, served.offered_at));
  junk_kit::flood_texts(stranger, texts_after(maker_key, texts, served.offered_at));

  // What the maker says from the taker's start on: the passes while the relays were still taking
  // the texts may have run out of time.
  offer->pump(100);
  const size_t made_before = offer->err().size();
  const auto start = std::chrono::steady_clock::now();
  const CliResult took = taker.run({"discover", "take", ref, "--meet-only", "--ttl-mins", "1",
                                    "--wait-secs", "60", "--poll-secs", "2"});
  const auto met_after = std::chrono::steady_clock::now() - start;
  const auto made_out = stdout_lines(*offer, 2, took.status == 0 ? 30s : 1s);
  offer->kill();
  const std::string made = offer->err().substr(made_before);
  const auto maker_passes = junk_kit::requests_per_pass(log.path(), relays.port(0), maker_key);
  const auto notice_passes = junk_kit::requests_per_pass(log.path(), relays.port(0), notice);
  if (std::getenv("QV_SHOW_LOGS") || ::testing::Test::HasFailure() || took.status != 0)
    std::cerr << "maker:\n" << made << "taker:\n" << took.err;
  const auto most = [](const std::vector<size_t>& v) {
    return v.empty() ? size_t{0} : *std::max_element(v.begin(), v.end());
  };
  std::cerr << "[ FreeTextsBesideEveryKey ] " << texts << " texts a key; take exit " << took.status
            << " after " << std::chrono::duration_cast<std::chrono::milliseconds>(met_after).count()
            << " ms; relay lines: maker " << log_lines(made, "take scan: ws://").size()
            << ", taker " << log_lines(took.err, "offer scan: ws://").size()
            << "; requests a pass on the first relay: take scans at most " << most(maker_passes)
            << " (" << maker_passes.size() << " passes), offer scans at most "
            << most(notice_passes) << "\n";

  ASSERT_EQ(took.status, 0) << took.err;
  ASSERT_EQ(made_out.size(), 2u) << made;
  EXPECT_EQ(made_out[1] + "\n", took.out);
  for (const auto* log_text : {&made, &took.err}) {
    EXPECT_TRUE(log_lines(*log_text, "take scan: ws://").empty()) << *log_text;
    EXPECT_TRUE(log_lines(*log_text, "offer scan: ws://").empty()) << *log_text;
    EXPECT_EQ(log_text->find("could not read"), std::string::npos) << *log_text;
  }
}

struct AtItsSecond {
  const char* name;
  std::vector<std::string> relay_args;
  size_t junk;  // takes without proof of work at the genuine take's second, stored after it
  size_t cap;   // the most the relays send in one answer
};

std::ostream& operator<<(std::ostream& os, const AtItsSecond& a) {
  return os << a.name;
}

class JunkAtTheTakesOwnSecond : public ::testing::TestWithParam<AtItsSecond> {};

// A stranger who sees a take land stores takes without proof of work at its very second, more
// than the relays send in one answer (50, or 99), so that they list them before it. Such a page
// of one second, fewer than 100, used to be read as all that second holds: the maker never saw
// the take, pass after pass, and named no relay. Nothing tells it apart from the relay's own limit
// now: the maker's next pass names every relay as cut short, so that it (and its user) know a
// take may be waiting there.
TEST_P(JunkAtTheTakesOwnSecond, NamesEveryRelayThatMayHideTheTake) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  const AtItsSecond& row = GetParam();
  const Relays set(Layout{row.name, row.relay_args, Beside::Copies, 0});
  const RelaySet& relays = set.set;
  QV_SKIP_WITHOUT_RELAYS(relays);
  const DiscWallet maker({.relays = relays.config_list(), .torrc = relays.forwards()});
  // The take and the junk land between two take scans this far apart.
  constexpr uint64_t kScanSecs = 10;
  junk_kit::TakeBehindJunk landed;
  ASSERT_NO_FATAL_FAILURE(
      junk_kit::land_take_behind_junk(relays, maker, row.junk, kScanSecs, landed));
  auto& offer = landed.offer;

  const std::string cut = ", among them " + std::to_string(row.cap) +
                          " dated one second, as many as it has sent in any one answer (its own "
                          "limit, it may be) — cut short; what it holds at that second went unread";
  const auto named = [&](size_t i) {
    for (const auto& line : log_lines(offer->err(), "take scan: ws://" + relay_onion(i) + " sent "))
      if (line.find(cut) != std::string::npos) return true;
    return false;
  };
  const auto all_named = [&] {
    for (size_t i = 0; i < relays.size(); ++i)
      if (!named(i)) return false;
    return true;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3 * kScanSecs);
  while (!all_named() && std::chrono::steady_clock::now() < until) offer->pump(200);
  offer->kill();
  const std::string made = offer->err();
  if (std::getenv("QV_SHOW_LOGS") || !all_named()) std::cerr << "maker:\n" << made;
  std::cerr << "[ " << row.name << " ] the maker "
            << (all_named() ? "named every relay" : "did NOT name every relay") << "; "
            << log_lines(made, "take scan: ws://").size() << " relay line(s), "
            << log_lines(made, "rendezvous reply published").size()
            << " reply; requests of its last pass "
            << junk_kit::last_pass_requests(set.log.path(), relays, landed.genuine->maker_key())
            << "\n";
  for (size_t i = 0; i < relays.size(); ++i) EXPECT_TRUE(named(i)) << relay_onion(i);
}

INSTANTIATE_TEST_SUITE_P(
    DiscoverOffer, JunkAtTheTakesOwnSecond,
    ::testing::Values(AtItsSecond{"OnRelaysThatCutEveryAnswerAt50",
                                  {"--order", "newest-last-stored", "--max-limit", "50"},
                                  60,
                                  50},
                      AtItsSecond{"OnRelaysThatCutEveryAnswerAt99",
                                  {"--order", "last-stored", "--max-limit", "99"},
                                  120,
                                  99}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane::cli_discover_test::served_junk_test
