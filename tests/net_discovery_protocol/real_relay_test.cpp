// Strangers' traffic over real relay connections: a real Nostr relay (@nostr-relay/core) on
// loopback, and, for what that relay refuses to store or to serve, a hostile relay that streams
// raw frames over a real socket. Every bad wrap is refused, counted and skipped; the good
// offers of the same pass are still admitted; a flooding relay does not starve the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "craft.h"
#include "net_relay/relay_fixture.h"
#include "platform/clock.h"
#include "support/nostr_relay_process.h"
#include "support/scripted_relay.h"

namespace quorvane::net::discovery::protocol::real_relay_test {
namespace {

using namespace std::chrono_literals;
using namespace craft;
using nostr::relay::RelayConnection;
using nostr::relay::RelayPool;
using relays::PoolNet;
using testing::NostrRelayProcess;
using testing::ScriptedRelay;

const Params kParams = testing::small_params();

// A hostile relay: answers every subscription with the given event texts, then EOSE, whatever
// the filter asked for.
class RawRelay {
 public:
  explicit RawRelay(std::vector<std::string> event_json)
      : events_(std::move(event_json)), server_([this](ScriptedRelay::Peer& p) { serve(p); }) {}
  ScriptedRelay& server() { return server_; }

 private:
  void serve(ScriptedRelay::Peer& p) {
    while (auto req = p.read_text()) {
      // ["REQ","<id>",{...}]
      const size_t start = req->find("\",\"") + 3;
      const std::string sub = req->substr(start, req->find('"', start) - start);
      for (const auto& ev : events_) {
        if (!p.send_text("[\"EVENT\",\"" + sub + "\"," + ev + "]")) return;
      }
      if (!p.send_text("[\"EOSE\",\"" + sub + "\"]")) return;
    }
  }
  std::vector<std::string> events_;
  ScriptedRelay server_;
};

PoolNet pool_of(std::vector<RelayConnection> conns) {
  return PoolNet(RelayPool::from_connections(std::move(conns)));
}

TEST(StrangersOverRealRelays, EachBadWrapIsRefusedCountedAndSkipped) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  NostrRelayProcess relay;
  ASSERT_TRUE(relay.started());

  // The relay judges expiry by its own clock; the scanner's clock runs two minutes ahead, so a
  // wrap the relay still stores and serves is already expired for the scanner.
  const uint64_t wall = platform::unix_seconds();
  const uint64_t now = wall + 120;
  const ScanContext ctx(kParams, 1, now);
  const Bytes32 notice_pk = notice().xonly_bytes();
  const auto stranger = key_of(0x5A);
  const Bytes32 stranger_pk = stranger.xonly_bytes();

  auto offer_by = [&](uint8_t seed, auto edit) {
    const auto maker = key_of(seed);
    auto f = offer_fields(ctx, maker, now + 3000);
    edit(f);
    return sign(f, maker);
  };
  auto as_is = [](payload::Offer&) {};
  auto wrapped = [&](const Bytes& p, auto edit) {
    WrapRecipe s =
        to(notice_pk, wall - 10, std::get<payload::Offer>(payload::parse(p).value()).expiry);
    edit(s);
    return make_wrap(p, s);
  };
  auto plain = [](WrapRecipe&) {};

  const Bytes g1 = offer_by(0x01, as_is), g2 = offer_by(0x02, as_is), g3 = offer_by(0x03, as_is);
  const Event g1_wrap = wrapped(g1, plain);

  // Pass 1, on a first set of connections: G1 is admitted.
  Ingest ingest;
  {
    auto conn = nostr::relay::fx::dial(relay).value();
    ASSERT_TRUE(conn.publish(g1_wrap, 10s).value().accepted);
    std::vector<RelayConnection> conns;
    conns.push_back(std::move(conn));
    PoolNet first = pool_of(std::move(conns));
    auto entries = scan_offers(first, ingest, ctx, 10s).value();
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_TRUE(entries[0].has_value()) << name(entries[0].error());
  }

  enum class Via { RealRelay, HostileRelay };
  struct Row {
    const char* name;
    Refusal want;
    Via via;
    Event wrap;
    const char* real_relay_says;  // for the hostile rows: what the real relay does with it
  };
  Event bad_id = wrapped(offer_by(0x10, as_is), plain);
  bad_id.id[31] ^= 1;
  Event bad_sig = wrapped(offer_by(0x11, as_is), plain);
  bad_sig.sig[63] ^= 1;
  std::vector<Row> rows;
  rows.push_back({"for another recipient", Refusal::WrapWrongRecipient, Via::HostileRelay,
                  wrapped(offer_by(0x12, as_is), [&](WrapRecipe& s) { s.recipient = stranger_pk; }),
                  "stored, but never served for the notice key"});
  rows.push_back({"bad id", Refusal::WrapBadId, Via::HostileRelay, bad_id, "invalid: id is wrong"});
  rows.push_back({"bad signature", Refusal::WrapBadSignature, Via::HostileRelay, bad_sig,
                  "invalid: signature is wrong"});
  rows.push_back({"NIP-44 payload that does not open", Refusal::WrapUndecryptable, Via::RealRelay,
                  wrapped(offer_by(0x13, as_is), [&](WrapRecipe& s) { s.seal_to = &stranger_pk; }),
                  ""});
  // Never screened: an id without the proof of work is dropped unread as it arrives, and a
  // created_at past the 600 s a wrap may be dated ahead is past the filter's window.
  const Event unpaid = wrapped(offer_by(0x14, as_is), [](WrapRecipe& s) { s.mined = false; });
  const Event too_new =
      wrapped(offer_by(0x15, as_is), [&](WrapRecipe& s) { s.created_at = now + 601; });
  rows.push_back({"expired", Refusal::Expired, Via::RealRelay,
                  wrapped(offer_by(0x16, [&](payload::Offer& f) { f.expiry = wall + 60; }), plain),
                  ""});
  rows.push_back({"replayed", Refusal::WrapReplayed, Via::RealRelay, g1_wrap, ""});
  rows.push_back({"the same offer re-wrapped", Refusal::DuplicateReference, Via::RealRelay,
                  wrapped(g2, plain), ""});
  rows.push_back({"for another network", Refusal::WrongNetwork, Via::RealRelay,
                  wrapped(offer_by(0x17, [](payload::Offer& f) { f.network = 0; }), plain), ""});
  rows.push_back(
      {"for another params digest", Refusal::ParamsDigestMismatch, Via::RealRelay,
       wrapped(offer_by(0x18, [](payload::Offer& f) { f.context_digest[0] ^= 1; }), plain), ""});

  // Publish the good offers and the real relay's rows; the hostile rows are offered to the real
  // relay too, to record why they need the hostile relay.
  auto conn = nostr::relay::fx::dial(relay).value();
  std::vector<std::string> hostile_frames;
  for (const Bytes* g : {&g2, &g3}) {
    ASSERT_TRUE(conn.publish(wrapped(*g, plain), 10s).value().accepted);
  }
  for (const Event* e : {&unpaid, &too_new}) ASSERT_TRUE(conn.publish(*e, 10s).value().accepted);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto ack = conn.publish(row.wrap, 10s);
    ASSERT_TRUE(ack.has_value()) << ack.error().display();
    if (row.via == Via::RealRelay) {
      EXPECT_TRUE(ack->accepted) << ack->reason;
    } else {
      if (row.want == Refusal::WrapWrongRecipient) {
        EXPECT_TRUE(ack->accepted);
      } else {
        EXPECT_FALSE(ack->accepted);
        EXPECT_EQ(ack->reason, row.real_relay_says);
      }
      hostile_frames.push_back(row.wrap.to_json());
    }
  }

  // Pass 2, on new connections to the real relay and the hostile one, with the same ingest.
  RawRelay hostile(hostile_frames);
  std::vector<RelayConnection> conns;
  conns.push_back(nostr::relay::fx::dial(relay).value());
  conns.push_back(nostr::relay::fx::dial(hostile.server()).value());
  PoolNet second = pool_of(std::move(conns));
  auto scanned = scan_offers(second, ingest, ctx, 10s);
  ASSERT_TRUE(scanned.has_value());  // strangers never make a pass fail

  std::multiset<std::string> refused;
  std::set<Bytes32> admitted;
  for (const auto& e : *scanned) {
    if (e) {
      admitted.insert(e->reference);
    } else {
      refused.insert(std::string(name(e.error())));
    }
  }
  EXPECT_EQ(admitted, (std::set<Bytes32>{payload::reference(g2), payload::reference(g3)}));
  std::multiset<std::string> want;
  for (const auto& row : rows) want.insert(std::string(name(row.want)));
  EXPECT_EQ(refused, want);
  for (const auto& row : rows) {
    EXPECT_EQ(ingest.refused(row.want), 1u) << row.name;
  }
  EXPECT_EQ(scanned->size(), rows.size() + 2);
  EXPECT_EQ(ingest.scans(), 2u);
  EXPECT_EQ(ingest.accepted(), 3u);
  EXPECT_EQ(ingest.processed(), 1 + rows.size() + 2);
  EXPECT_EQ(ingest.replays(), 1u);
  EXPECT_EQ(ingest.duplicates(), 1u);
  EXPECT_EQ(ingest.dropped(), 0u);
  EXPECT_EQ(ingest.refused(Refusal::InsufficientPow), 0u);
  EXPECT_EQ(ingest.refused(Refusal::WrapBadTimestamp), 0u);
  EXPECT_EQ(second.last_pass().unpaid, 1u);
  EXPECT_EQ(second.healthy(), 2u);
}

TEST(StrangersOverRealRelays, AFloodingRelayDoesNotStarveTheGoodOnes) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  NostrRelayProcess relay;
  ASSERT_TRUE(relay.started());
  const uint64_t now = platform::unix_seconds();
  const ScanContext ctx(kParams, 1, now);
  const Bytes32 notice_pk = notice().xonly_bytes();

  // 5000 junk wraps addressed to the notice key, each with its own (wrong) id, which claims the
  // proof of work: they are dropped only once their id has been recomputed, and count.
  Event junk;
  junk.kind = 4444;
  junk.created_at = now;
  junk.tags = nostr::wrap::wrap_tags(notice_pk, now + 3600, "0", 20);
  junk.content = std::string(400, 'j');
  std::vector<std::string> flood;
  for (uint32_t i = 0; i < 5000; ++i) {
    for (int b = 0; b < 4; ++b) junk.id[3 + b] = static_cast<uint8_t>(i >> (8 * b));
    flood.push_back(junk.to_json());
  }
  RawRelay flooder(std::move(flood));

  std::vector<Bytes32> good;
  auto conn = nostr::relay::fx::dial(relay).value();
  for (uint8_t seed : {0x21, 0x22}) {
    const auto maker = key_of(seed);
    const Bytes p = sign(offer_fields(ctx, maker, now + 3000), maker);
    good.push_back(payload::reference(p));
    ASSERT_TRUE(conn.publish(make_wrap(p, to(notice_pk, now, now + 3000)), 10s).value().accepted);
  }

  // The flooding relay comes first in the set.
  std::vector<RelayConnection> conns;
  conns.push_back(nostr::relay::fx::dial(flooder.server()).value());
  conns.push_back(std::move(conn));
  PoolNet net = pool_of(std::move(conns));
  Ingest ingest;
  // The flooder answers every page with all it holds, all of one second: after the first page
  // the pass asks it for that second alone with a larger limit, and stops at the most a pass
  // counts from one relay (every forged copy counts). What is asserted below is that bound, not
  // the clock: the pass gets time for every copy it counts (25 ms each, far more than a loaded
  // machine takes), and it ends at the bound, not at its time.
  const size_t read = nostr::relay::kMaxPagesPerRelay * nostr::relay::kMaxEventsPerRelay;
  const auto start = std::chrono::steady_clock::now();
  auto entries = scan_offers(net, ingest, ctx, read * 25ms).value();
  std::cerr << "[ flood ] the pass took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count()
            << " ms\n";

  std::vector<Bytes32> admitted;
  size_t junk_refused = 0;
  for (const auto& e : entries) {
    if (e) admitted.push_back(e->reference);
    if (!e && e.error() == Refusal::WrapBadId) ++junk_refused;
  }
  std::sort(good.begin(), good.end());
  std::sort(admitted.begin(), admitted.end());
  EXPECT_EQ(admitted, good);
  EXPECT_EQ(junk_refused, read);
  // Only what the relay set returned is screened; its forged copies are refused unopened.
  EXPECT_EQ(ingest.processed(), good.size() + read);
  EXPECT_EQ(entries.size(), good.size() + read);
  EXPECT_EQ(ingest.refused(Refusal::WrapBadId), read);
  EXPECT_EQ(net.pool().health()[0].last_error,
            "relay: sent as many events as one pass takes from a relay — capped; what it holds "
            "past them went unread");
  ASSERT_EQ(net.last_pass().cut_short.size(), 1u);
  EXPECT_EQ(net.last_pass().bad_ids, read);
}

}  // namespace
}  // namespace quorvane::net::discovery::protocol::real_relay_test
