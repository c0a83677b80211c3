// What a stranger's cheap events cost a meeting of a maker's `discover offer` and a taker's
// `discover take --meet-only` on three real relays, reached through fake tors that can hold every
// byte for a while each way, as Tor's circuits do. The stranger stores, on the notice key and on
// the maker's key, genuinely signed events without proof of work:
//  - one event per relay whose text is 65,530 bytes (within the 64 KiB some relays take): as a
//    relay serves it, its message is longer than 64 KiB, and every connection that read it used
//    to fail, so that every scan reached no relay;
//  - 4,500 readable ones a key, three a second, around every date the take may carry, behind a
//    round trip of a second: every take scan started again from the whole day and needed ~35
//    round trips a relay, of which a pass fits about 11, so that the maker never saw the take;
//  - 150 whose content is no text but an object of 7,000 members (62 KB each): the reader checked
//    each object's keys against every key before it, so that one pass read a few dozen of them.
// Controls: quiet relays, and 1,000 readable ones a key behind half a second's round trip.
// Each row prints its figures: the taker's exit and seconds, the relays each side named, the
// requests a pass, the peak memory of each side.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "cli_discover/disc_wallet.h"
#include "cli_discover/junk_kit.h"
#include "net/discovery/protocol/offer_take.h"
#include "net_discovery_protocol/craft.h"
#include "platform/clock.h"
#include "support/test_env.h"

namespace quorvane::cli_discover_test::stranger_cost_test {
namespace {

using namespace std::chrono_literals;
namespace craft = net::discovery::protocol::craft;
using junk_kit::Bytes32;

enum class Stranger {
  Quiet,    // nothing
  Big,      // one 65,530-byte event a key, a second after the offer
  Texts,    // `n` readable events a key, three a second back from the offer
  Objects,  // `n` events a key whose content is a 7,000-member object, one a second after it
};

struct Row {
  const char* name;
  Stranger stranger;
  size_t n;
  int latency_ms;  // each way, on every stream of both wallets' tors
  // The relays may be named on some pass: objects where text belongs are texts this build cannot
  // read, and such a text proves no window; thousands of events dated within the minutes every
  // pass reads again may keep a pass right after they were stored past its time.
  bool named_allowed = false;
  // The maker's take-scan cadence, which is also each pass's time (nullptr: its default, 15 s).
  // A control row that asserts nothing is named gives the maker's first pass over its relays'
  // whole window the time that pass needs on a loaded machine (on two busy cores, a 15 s pass
  // once ran out after 2,624 events read, and named its relay as cut short).
  const char* maker_poll_secs = nullptr;
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.name;
}

// The peak resident memory of the running process `pid` in KiB (0 once it is gone).
size_t peak_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::strtoul(line.c_str() + 6, nullptr, 10);
  return 0;
}

// What the stranger stores to `to` (offers for the notice key, takes for the maker's key). Its
// readable events are dated three a second back from the offer's date on the notice key; on the
// maker's key back from the latest date a scan asks for (590 s ahead), so that a take made from
// now on falls among them whatever its date's jitter.
void store(std::vector<junk_kit::RelayConnection>& conns, const Row& row, const Bytes32& to,
           bool offers, uint64_t offered_at) {
  switch (row.stranger) {
    case Stranger::Quiet:
      return;
    case Stranger::Big:
      junk_kit::flood_texts(conns, {junk_kit::sized_free_text(to, offered_at + 1, 65530)});
      return;
    case Stranger::Texts: {
      const uint64_t from = offers ? offered_at - 1 : platform::unix_seconds() + 590;
      std::vector<net::nostr::event::Event> evs;
      for (size_t k = 0; k < row.n; k += 3) {
        auto three = junk_kit::junk(to, offers, from - k / 3, std::min<size_t>(3, row.n - k));
        evs.insert(evs.end(), three.begin(), three.end());
      }
      junk_kit::flood(conns, evs);
      return;
    }
    case Stranger::Objects: {
      std::vector<std::string> texts;
      for (size_t k = 0; k < row.n; ++k)
        texts.push_back(junk_kit::object_content_text(to, offered_at + 1 + k, 7000));
      junk_kit::flood_texts(conns, texts);
      return;
    }
  }
}

class StrangerBesideEveryKey : public ::testing::TestWithParam<Row> {};

// The maker serves at its default take-scan cadence; the taker takes the offer by its reference
// and waits for the reply as long as a user would. They meet, the maker prints the ticket the taker
// got, no pass reaches no relay, and but where a row allows it neither names a relay.
TEST_P(StrangerBesideEveryKey, MakerAndTakerMeet) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  const Row& row = GetParam();
  const testing::TempDir log;
  // The test relay as it stands: it answers a limit with the events it stored first, so that the
  // take, stored after the stranger's events, is never on a relay's first page.
  RelaySet relays(3, {"--req-log", log.path().string()});
  QV_SKIP_WITHOUT_RELAYS(relays);
  const testing::TempDir registry;
  const std::string torrc = relays.forwards() + "FakeTor registry " + registry.path().string() +
                            "\nFakeTor latency-ms " + std::to_string(row.latency_ms) + "\n";
  const DiscWallet maker({.relays = relays.config_list(), .torrc = torrc});
  const DiscWallet taker({.relays = relays.config_list(), .torrc = torrc});
  const Bytes32 notice = craft::notice().xonly_bytes();

  junk_kit::ServedOffer served;
  std::vector<std::string> serving{"--ttl-mins", "30", "--wait-secs", "1200"};
  if (row.maker_poll_secs) serving.insert(serving.end(), {"--poll-secs", row.maker_poll_secs});
  ASSERT_NO_FATAL_FAILURE(junk_kit::serve_offer(relays, maker, serving, served));
  auto& offer = served.offer;
  const std::string& ref = served.ref;
  const Bytes32 maker_key = served.maker_key;
  auto stranger = junk_kit::straight_to(relays);
  const auto storing = std::chrono::steady_clock::now();
  store(stranger, row, notice, true, served.offered_at);
  store(stranger, row, maker_key, false, served.offered_at);
  const auto stored_in = std::chrono::steady_clock::now() - storing;

  // What the maker says from the taker's start on.
  offer->pump(100);
  const size_t made_before = offer->err().size();
  const auto start = std::chrono::steady_clock::now();
  auto take = taker.start(
      {"discover", "take", ref, "--meet-only", "--ttl-mins", "30", "--wait-secs", "300"});
  size_t taker_peak = 0, maker_peak = 0;
  while (take->pump(200)) {
    taker_peak = std::max(taker_peak, peak_kib(take->pid()));
    maker_peak = std::max(maker_peak, peak_kib(offer->pid()));
    offer->pump(0);
  }
  const CliResult took = take->finish();
  const auto met_after = std::chrono::steady_clock::now() - start;
  const auto made_out = stdout_lines(*offer, 2, took.status == 0 ? 60s : 1s);
  maker_peak = std::max(maker_peak, peak_kib(offer->pid()));
  offer->kill();
  const std::string made = offer->err().substr(made_before);
  const auto maker_passes = junk_kit::requests_per_pass(log.path(), relays.port(0), maker_key);
  const auto notice_passes = junk_kit::requests_per_pass(log.path(), relays.port(0), notice);
  // Every line naming a relay: cut short, sending what does not prove itself, or no answer.
  const auto named = [](const std::string& text, const std::string& what) {
    auto lines = log_lines(text, what + ": ws://");
    for (auto& line : log_lines(text, what + ": no answer from ws://")) lines.push_back(line);
    return lines;
  };
  const auto named_by_maker = named(made, "take scan");
  auto named_by_taker = named(took.err, "offer scan");
  for (auto& line : named(took.err, "reply scan")) named_by_taker.push_back(line);
  if (std::getenv("QV_SHOW_LOGS") || ::testing::Test::HasFailure() || took.status != 0)
    std::cerr << "maker:\n" << made << "taker:\n" << took.err;
  const auto list = [](const std::vector<size_t>& v) {
    std::string text;
    for (size_t n : v) text += (text.empty() ? "" : ",") + std::to_string(n);
    return text;
  };
  std::cerr << "[ " << row.name << " ] stored in "
            << std::chrono::duration_cast<std::chrono::seconds>(stored_in).count()
            << " s; take exit " << took.status << ", " << (took.status == 0 ? "met" : "NOT met")
            << " after " << std::chrono::duration_cast<std::chrono::milliseconds>(met_after).count()
            << " ms; relay lines: maker " << named_by_maker.size() << ", taker "
            << named_by_taker.size()
            << "; take scans (requests on the first relay): " << maker_passes.size() << " passes ["
            << list(maker_passes) << "], offer scans [" << list(notice_passes)
            << "]; peak memory: maker " << maker_peak / 1024 << " MiB, taker " << taker_peak / 1024
            << " MiB\n";

  ASSERT_EQ(took.status, 0) << took.err;
  ASSERT_EQ(made_out.size(), 2u) << made;
  EXPECT_EQ(made_out[1] + "\n", took.out);
  EXPECT_EQ(made.find("reached no relay"), std::string::npos) << made;
  EXPECT_EQ(took.err.find("reached no relay"), std::string::npos) << took.err;
  if (!row.named_allowed) {
    EXPECT_TRUE(named_by_maker.empty()) << named_by_maker[0];
    EXPECT_TRUE(named_by_taker.empty()) << named_by_taker[0];
    EXPECT_EQ(made.find("could not read"), std::string::npos) << made;
    EXPECT_EQ(took.err.find("could not read"), std::string::npos) << took.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    DiscoverMeeting, StrangerBesideEveryKey,
    ::testing::Values(
        Row{"QuietRelaysAt500msEachWay", Stranger::Quiet, 0, 500},
        Row{"OneFreeEventOf64KiBAKey", Stranger::Big, 1, 0},
        Row{"ThousandFreeTextsAKeyAt250msEachWay", Stranger::Texts, 1000, 250, false, "45"},
        Row{"FourThousandFiveHundredFreeTextsAKeyAt500msEachWay", Stranger::Texts, 4500, 500, true},
        Row{"ObjectsWhereTextBelongs", Stranger::Objects, 150, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// An event longer than any message this wallet reads (300,000 bytes, more than twice what the
// largest common relay limit takes) beside the offer on each relay: it costs that one message,
// counted as a text the scan could not read. The scan used to lose every connection over it and
// fail with "the offer scan reached no relay".
TEST(DiscoverScan, AMessagePastWhatTheWalletReadsCostsThatMessageAlone) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  RelaySet relays(3, {"--order", "newest"});
  QV_SKIP_WITHOUT_RELAYS(relays);
  const DiscWallet scanner({.relays = relays.config_list(), .torrc = relays.forwards()});
  const uint64_t at = platform::unix_seconds() - 700;
  const auto genuine = junk_kit::genuine_offer(at);
  auto stranger = junk_kit::straight_to(relays);
  junk_kit::flood(stranger, {genuine.wrap});
  junk_kit::flood_texts(stranger,
                        {junk_kit::sized_free_text(craft::notice().xonly_bytes(), at + 1, 300000)});

  const CliResult scan = scanner.run({"discover", "scan", "--wait-secs", "20"});
  if (std::getenv("QV_SHOW_LOGS") || scan.status != 0) std::cerr << scan.err << scan.out;
  std::cerr << "[ past the cap ] scan exit " << scan.status << ", offer "
            << (scan.out.find("offer " + genuine.ref) != std::string::npos ? "listed"
                                                                           : "NOT listed")
            << ", " << log_lines(scan.err, "offer scan: ws://").size() << " relay line(s)\n";
  ASSERT_EQ(scan.status, 0) << scan.err;
  EXPECT_NE(scan.out.find("offer " + genuine.ref + "  expires in "), std::string::npos) << scan.out;
  // Counted as a text it could not read (as often as the scan read it), on every relay.
  const auto unread = log_lines(scan.err, "offer scan: could not read ");
  for (size_t i = 0; i < relays.size(); ++i)
    EXPECT_EQ(std::count_if(unread.begin(), unread.end(),
                            [&](const std::string& line) {
                              return line.find(" from ws://" + relay_onion(i) + " ") !=
                                     std::string::npos;
                            }),
              1)
        << scan.err;
  EXPECT_EQ(scan.err.find("reached no relay"), std::string::npos) << scan.err;
  EXPECT_EQ(scan.err.find("connection failed"), std::string::npos) << scan.err;
}

}  // namespace
}  // namespace quorvane::cli_discover_test::stranger_cost_test
