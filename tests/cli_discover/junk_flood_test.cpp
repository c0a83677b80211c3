// Junk that costs nothing, sent by a stranger to three real relays while a maker's `discover
// offer` runs: 500 signed takes for another network without proof of work on the maker's key,
// then 500 such offers on the public notice key, on every relay. Relays answer a filter's limit
// with the first events they stored, or the oldest, or the newest by created_at; the junk is
// dated to come first in each. The genuine taker's `discover take` still meets the maker, and
// `discover scan` still lists the genuine offer: the junk is dropped unread and the scans page
// past it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli_discover/disc_wallet.h"
#include "encoding/hex.h"
#include "net/discovery/payload.h"
#include "net/discovery/protocol/offer_take.h"
#include "net/discovery/protocol/scan.h"
#include "net/nostr/event.h"
#include "net/nostr/relay_pool.h"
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

const settlement::params::Params kParams = wallet::manifest::baseline_params();

protocol::ScanContext context_now() {
  return protocol::ScanContext(kParams, 1, platform::unix_seconds());
}

// The stranger's own connections to the relays, straight over loopback.
std::vector<net::nostr::relay::RelayConnection> straight_to(const RelaySet& relays) {
  std::vector<net::nostr::relay::RelayConnection> conns;
  for (size_t i = 0; i < relays.size(); ++i) {
    auto conn = net::nostr::relay::fx::dial("ws://127.0.0.1:" + std::to_string(relays.port(i)),
                                            relays.port(i));
    EXPECT_TRUE(conn) << conn.error().display();
    if (conn) conns.push_back(std::move(*conn));
  }
  return conns;
}

// The offer named `ref` as a scanner on these relays admits it (read before any junk is there).
std::optional<protocol::ScannedOffer> offer_on(const RelaySet& relays, const std::string& ref) {
  discovery::relays::PoolNet net(
      net::nostr::relay::RelayPool::from_connections(straight_to(relays)));
  discovery::ingest::Ingest ingest;
  const auto entries = protocol::scan_offers(net, ingest, context_now(), 10s);
  if (!entries) return std::nullopt;
  for (const auto& entry : *entries)
    if (entry && encoding::hex32(entry->reference) == ref) return *entry;
  return std::nullopt;
}

// `n` signed wraps to `recipient` dated `created_at`, each sealing a correctly signed take (or
// offer) for the other network, with no proof of work: what a stranger makes in no time.
std::vector<Event> junk(const protocol::Bytes32& recipient, bool offers, uint64_t created_at,
                        size_t n) {
  const uint64_t expiry = platform::unix_seconds() + 3000;
  std::vector<Event> out;
  for (size_t i = 0; i < n; ++i) {
    const auto signer = craft::fresh_key();
    craft::Bytes signed_payload;
    if (offers) {
      signed_payload = craft::sign(
          payload::Offer{
              .network = 0, .tier = 1, .reply_key = signer.xonly_bytes(), .expiry = expiry},
          signer);
    } else {
      signed_payload = craft::sign(payload::Take{.network = 0,
                                                 .tier = 1,
                                                 .offer_ref = {},
                                                 .reply_key = signer.xonly_bytes(),
                                                 .expiry = expiry},
                                   signer);
    }
    auto recipe = craft::to(recipient, created_at, expiry);
    recipe.mined = false;
    out.push_back(craft::make_wrap(signed_payload, recipe));
  }
  return out;
}

// Every event to every relay; each relay takes each one.
void flood(std::vector<net::nostr::relay::RelayConnection>& conns, const std::vector<Event>& evs) {
  for (auto& conn : conns) {
    size_t taken = 0;
    for (const Event& ev : evs) {
      auto ack = conn.publish(ev, 10s);
      if (ack && ack->accepted) ++taken;
    }
    EXPECT_EQ(taken, evs.size()) << conn.url().port;
  }
}

struct Order {
  const char* name;
  std::vector<std::string> relay_args;  // how the relays answer a limit
  int64_t junk_age;                     // the junk's created_at, relative to now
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
  flood(stranger, junk(scanned->offer.reply_key, false, dated, kJunkPerRelay));

  const auto start = std::chrono::steady_clock::now();
  const CliResult took = taker.run({"discover", "take", ref, "--meet-only", "--ttl-mins", "1",
                                    "--wait-secs", "60", "--poll-secs", "2"});
  const auto met_after = std::chrono::steady_clock::now() - start;

  flood(stranger, junk(craft::notice().xonly_bytes(), true, dated, kJunkPerRelay));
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

}  // namespace
}  // namespace quorvane::cli_discover_test::junk_flood_test
