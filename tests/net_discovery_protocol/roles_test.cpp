// The maker's offer and the taker's take over an in-memory relay set: composing, publishing
// (mined once, re-sent unchanged), admitting takes and replies, and the rendezvous window with
// its take-and-vanish strikes and cooldowns.
#include "net/discovery/protocol/offer_take.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "craft.h"
#include "net/discovery/mock_relay_net.h"
#include "platform/random.h"

namespace quorvane::net::discovery::protocol {
namespace {

using namespace std::chrono_literals;
using namespace craft;
using relays::MockRelayNet;

constexpr uint64_t kNow = 1765000123;
const Params kParams = testing::small_params();
const std::string kOnion = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx.onion";
const PublishTiming kQuick{1s, 0ms};

std::string ticket_for(const std::string& host, uint8_t network = 1,
                       const Params& params = kParams) {
  return Ticket::mint(network, params, host, 9735).value().encode();
}

std::string error_text(const auto& r) {
  return r ? "ok" : r.error().message();
}

// A take scanned by the maker, built directly: admission looks only at its fields.
Scanned scanned_take(const Bytes32& offer_ref, uint64_t expiry, uint8_t seed = 0x71) {
  const ScanContext ctx(kParams, 1, kNow);
  const auto taker = key_of(seed);
  payload::Take t = take_fields(ctx, taker, offer_ref, expiry);
  const Bytes32 ref = payload::reference(sign(t, taker));
  return Scanned{t, ref, Bytes32{seed}};
}

AcceptedTake accepted(const Scanned& s) {
  return AcceptedTake{std::get<payload::Take>(s.payload), s.reference, s.wrap_id};
}

// The hook that spoils a found nonce, so a mining run fails its re-check.
uint64_t spoil(uint64_t n) {
  return n + 1;
}

TEST(Compose, LifetimesAndTheTakesExpiry) {
  const ScanContext ctx(kParams, 1, kNow);
  const std::string offer_range = "discovery: an offer's lifetime must be 1..=86400 seconds";
  for (auto [lifetime, want] : std::vector<std::pair<uint64_t, std::string>>{
           {0, offer_range}, {1, "ok"}, {86400, "ok"}, {86401, offer_range}}) {
    auto offer = MakerOffer::compose(ctx, lifetime);
    EXPECT_EQ(error_text(offer), want) << lifetime;
    if (!offer) continue;
    EXPECT_EQ(offer->expiry(), kNow + lifetime);
    EXPECT_EQ(offer->fields().network, 1);
    EXPECT_EQ(offer->fields().tier, 1);
    EXPECT_EQ(offer->fields().context_digest, ctx.digest);
    EXPECT_EQ(offer->reply_pk(), offer->fields().reply_key);
    EXPECT_EQ(offer->signed_payload().size(), payload::OFFER_LEN);
    EXPECT_EQ(offer->reference(), payload::reference(offer->signed_payload()));
    EXPECT_EQ(payload::parse(offer->signed_payload()).value(),
              payload::InnerPayload(offer->fields()));
    EXPECT_FALSE(offer->wrap().has_value());
    EXPECT_FALSE(offer->window().has_value());
    EXPECT_EQ(offer->strikes(), 0u);
    EXPECT_EQ(offer->cooldown_until(), 0u);
  }

  const auto maker = key_of(0x11);
  auto offer_expiring = [&](uint64_t expiry) {
    return ScannedOffer{offer_fields(ctx, maker, expiry), Bytes32{0xAB}, Bytes32{}};
  };
  const std::string take_range = "discovery: a take's lifetime must be 1..=3600 seconds";
  const struct {
    uint64_t offer_expiry, lifetime;
    std::string want;
    uint64_t take_expiry;
  } takes[] = {
      {kNow + 86400, 0, take_range, 0},
      {kNow + 86400, 3601, take_range, 0},
      {kNow + 86400, 3600, "ok", kNow + 3600},
      {kNow + 86400, 1, "ok", kNow + 1},
      {kNow + 100, 3600, "ok", kNow + 100},
      {kNow, 3600, "discovery: that offer has already expired", 0},
  };
  for (const auto& c : takes) {
    auto take = TakerTake::compose(ctx, offer_expiring(c.offer_expiry), c.lifetime);
    EXPECT_EQ(error_text(take), c.want) << c.lifetime;
    if (!take) continue;
    EXPECT_EQ(take->expiry(), c.take_expiry);
    EXPECT_EQ(take->fields().offer_ref, Bytes32{0xAB});
    EXPECT_EQ(take->maker_key(), maker.xonly_bytes());
    EXPECT_EQ(take->reply_pk(), take->fields().reply_key);
    EXPECT_EQ(take->signed_payload().size(), payload::TAKE_LEN);
    EXPECT_EQ(take->reference(), payload::reference(take->signed_payload()));
  }

  // from_parts signs only with the key the fields carry.
  auto fields = offer_fields(ctx, key_of(0x12), kNow + 60);
  auto wrong = MakerOffer::from_parts(key_of(0x13), fields);
  EXPECT_EQ(error_text(wrong), "discovery: the payload's carried key is not the signing key");
}

TEST(Publish, MinesOnceResendsTheSameEventAndAccumulatesAcceptances) {
  const ScanContext ctx(kParams, 1, kNow);
  MockRelayNet net(3);
  auto offer = MakerOffer::compose(ctx, 3600).value();

  // A mining run that fails stores nothing.
  pow::SearchOptions spoiled;
  spoiled.found_nonce_hook = spoil;
  auto failed = offer.publish(net, 2, kQuick, kNow, spoiled);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Abort);
  EXPECT_FALSE(offer.wrap().has_value());
  EXPECT_EQ(net.publications(), 0u);

  net.refusal_boundary = 1;
  auto first = offer.publish(net, 2, kQuick, kNow);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->accepted_here(), 1u);
  EXPECT_EQ(first->accepted_total, 1u);
  EXPECT_FALSE(first->quorum_met());
  ASSERT_TRUE(offer.wrap().has_value());
  const Event wrap = *offer.wrap();
  EXPECT_EQ(wrap.tag_value("p"), nostr::event::hex(notice().xonly_bytes()));
  EXPECT_EQ(wrap.tag_value("expiration"), std::to_string(nostr::wrap::round_expiry(kNow + 3600)));
  EXPECT_LE(wrap.created_at, kNow);
  EXPECT_GE(wrap.created_at, kNow - 900);
  EXPECT_TRUE(pow::check(wrap).has_value());

  net.refusal_boundary = 3;
  auto second = offer.publish(net, 2, kQuick, kNow + 10);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*offer.wrap(), wrap);
  EXPECT_EQ(second->accepted_here(), 3u);
  EXPECT_EQ(second->accepted_total, 3u);
  EXPECT_TRUE(second->quorum_met());
  EXPECT_EQ(offer.accepted_relays(), (std::set<size_t>{0, 1, 2}));
  ASSERT_EQ(net.stored().size(), 1u);
  EXPECT_EQ(net.stored()[0], wrap);
  EXPECT_EQ(net.publications(), 6u);

  // Every scanner opens it.
  Ingest ingest;
  auto offers = scan_offers(net, ingest, ScanContext(kParams, 1, kNow + 20), 1s).value();
  ASSERT_EQ(offers.size(), 1u);
  ASSERT_TRUE(offers[0].has_value()) << name(offers[0].error());
  EXPECT_EQ(offers[0]->offer, offer.fields());
  EXPECT_EQ(offers[0]->reference, offer.reference());
  EXPECT_EQ(offers[0]->wrap_id, wrap.id);

  // Expired objects are never resumed.
  EXPECT_EQ(error_text(offer.publish(net, 2, kQuick, kNow + 3600)),
            "discovery: this offer has expired — publish a NEW offer (an offer identity is never "
            "resumed)");
  auto take = TakerTake::compose(ctx, *offers[0], 60).value();
  EXPECT_EQ(error_text(take.publish(net, 2, kQuick, kNow + 60)),
            "discovery: this take has expired — a retry is a FRESH take (takes are never "
            "resumable)");
  EXPECT_FALSE(take.wrap().has_value());
  EXPECT_EQ(net.publications(), 6u);
}

TEST(Conversation, OfferTakeAndReplyMeetOverTheRelaySet) {
  MockRelayNet net(3);
  const ScanContext at_start(kParams, 1, kNow);
  auto offer = MakerOffer::compose(at_start, 7200).value();
  ASSERT_TRUE(offer.publish(net, 3, kQuick, kNow).value().quorum_met());

  // Taker: finds the offer and takes it.
  Ingest taker_ingest;
  const ScanContext t1(kParams, 1, kNow + 5);
  auto offers = scan_offers(net, taker_ingest, t1, 1s).value();
  ASSERT_EQ(offers.size(), 1u);
  ASSERT_TRUE(offers[0].has_value());
  auto take = TakerTake::compose(t1, *offers[0], 600).value();
  ASSERT_TRUE(take.publish(net, 3, kQuick, kNow + 5).value().quorum_met());
  EXPECT_EQ(net.stored().back().tag_value("p"), nostr::event::hex(offer.reply_pk()));

  // Someone re-sends the offer itself to the maker's reply key: not a take.
  net.inject(make_wrap(offer.signed_payload(), to(offer.reply_pk(), kNow, offer.expiry())));

  // Maker: admits the take and answers it with a ticket.
  Ingest maker_ingest;
  const ScanContext m1(kParams, 1, kNow + 10);
  auto takes = offer.scan_takes(net, maker_ingest, m1, 1s);
  ASSERT_EQ(takes.size(), 2u);
  ASSERT_TRUE(takes[0].has_value()) << name(takes[0].error());
  EXPECT_EQ(takes[1].error(), Refusal::PayloadInvalid);
  EXPECT_EQ(takes[0]->reference, take.reference());
  auto acc = offer.accept_take(*takes[0], kNow + 10);
  ASSERT_TRUE(acc.has_value()) << name(acc.error());
  EXPECT_EQ(acc->take, take.fields());
  EXPECT_EQ(acc->reference, take.reference());
  const std::string ticket = ticket_for(kOnion);
  auto report = offer.reply(net, *acc, ticket, 3, kQuick, kNow + 10);
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_EQ(report->accepted_total, 3u);
  ASSERT_TRUE(offer.window().has_value());
  EXPECT_EQ(offer.window()->ticket, ticket);
  EXPECT_EQ(offer.window()->take_ref, take.reference());
  EXPECT_EQ(offer.window()->take_reply_key, take.reply_pk());
  EXPECT_EQ(offer.window()->end, take.expiry());  // the take ends before an hour is up
  EXPECT_FALSE(offer.window()->dialed);

  // Taker: admits the reply and has its rendezvous.
  const ScanContext t2(kParams, 1, kNow + 15);
  auto replies = take.scan_replies(net, taker_ingest, t2, 1s);
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_TRUE(replies[0].has_value()) << name(replies[0].error());
  auto meet = take.accept_reply(*replies[0], t2);
  ASSERT_TRUE(meet.has_value()) << meet.error().display();
  EXPECT_EQ(meet->ticket, Ticket::decode(ticket).value());
  EXPECT_EQ(meet->ticket.host, kOnion);
  EXPECT_EQ(meet->ticket_text, ticket);
  EXPECT_EQ(meet->expiry, take.expiry());
  EXPECT_EQ(meet->offer_ref, offer.reference());

  // The maker's rendezvous completes.
  offer.mark_dialed();
  EXPECT_TRUE(offer.window()->dialed);
  EXPECT_EQ(offer.close_expired_window(take.expiry()), WindowClose::ClosedAfterDial);
  EXPECT_EQ(offer.strikes(), 0u);
}

TEST(AcceptTake, ChecksInOrder) {
  const ScanContext ctx(kParams, 1, kNow);
  auto offer = MakerOffer::compose(ctx, 3600).value();
  const Bytes32 ref = offer.reference();
  Bytes32 other_ref = ref;
  other_ref[0] ^= 1;
  Scanned an_offer;
  an_offer.payload = offer.fields();
  an_offer.reference = ref;
  const struct {
    const char* name;
    Scanned scanned;
    uint64_t now;
    std::optional<Refusal> want;
  } rows[] = {
      {"an offer, not a take", an_offer, kNow, Refusal::PayloadInvalid},
      {"another offer's take outliving this one", scanned_take(other_ref, kNow + 7200), kNow,
       Refusal::RefMismatch},
      {"this offer has expired (take outliving it too)", scanned_take(ref, kNow + 7200),
       kNow + 3600, Refusal::Expired},
      {"take outliving the offer", scanned_take(ref, kNow + 3601), kNow, Refusal::ExpiryTooFar},
      {"take expiring as it is judged", scanned_take(ref, kNow + 100), kNow + 100,
       Refusal::TakeExpired},
      {"take expired before it is judged", scanned_take(ref, kNow + 100), kNow + 101,
       Refusal::TakeExpired},
      {"take with a second left", scanned_take(ref, kNow + 100), kNow + 99, std::nullopt},
      {"take ending with the offer", scanned_take(ref, kNow + 3600), kNow + 3599, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = offer.accept_take(row.scanned, row.now);
    if (row.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *row.want);
    } else {
      ASSERT_TRUE(got.has_value()) << name(got.error());
      EXPECT_EQ(got->take, std::get<payload::Take>(row.scanned.payload));
      EXPECT_EQ(got->reference, row.scanned.reference);
      EXPECT_EQ(got->wrap_id, row.scanned.wrap_id);
    }
  }
}

// One offer through its windows: a vanished taker costs a strike and a cooldown that grows,
// a concurrent take gets silence, and a dialed window clears everything.
TEST(RendezvousWindow, VanishedTakersStrikeAndCoolTheOffer) {
  const ScanContext ctx(kParams, 1, kNow);
  MockRelayNet net(2);
  auto offer = MakerOffer::compose(ctx, 86400).value();
  const Bytes32 ref = offer.reference();
  const std::string ticket = ticket_for(kOnion);
  const std::string cooling = std::string(message(Refusal::OfferCooling));
  uint64_t t = kNow;

  // Take A expires in 30 s, just the time a taker needs: its window is 30 s.
  const Scanned a = scanned_take(ref, t + 30, 0x71);
  ASSERT_TRUE(offer.reply(net, accepted(a), ticket, 2, kQuick, t).has_value());
  ASSERT_TRUE(offer.window().has_value());
  EXPECT_EQ(offer.window()->end, t + 30);
  const uint64_t published = net.publications();

  // A second take is admitted but answered with silence while the window is open.
  const Scanned b = scanned_take(ref, t + 3000, 0x72);
  ASSERT_TRUE(offer.accept_take(b, t + 10).has_value());
  auto busy = offer.reply(net, accepted(b), ticket, 2, kQuick, t + 10);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(),
            Error::ordering("discovery: this offer already has an open rendezvous window (one "
                            "consumer at a time) — a concurrent take is answered with silence"));
  EXPECT_EQ(offer.window()->take_ref, a.reference);
  EXPECT_EQ(net.publications(), published);
  EXPECT_EQ(offer.close_expired_window(t + 29), WindowClose::NothingToClose);

  // A never dials: first strike, 600 s.
  EXPECT_EQ(offer.close_expired_window(t + 30), WindowClose::ClosedAsVanish);
  EXPECT_FALSE(offer.window().has_value());
  EXPECT_EQ(offer.strikes(), 1u);
  EXPECT_EQ(offer.cooldown_until(), t + 630);
  EXPECT_EQ(offer.accept_take(b, t + 629).error(), Refusal::OfferCooling);
  EXPECT_EQ(error_text(offer.reply(net, accepted(b), ticket, 2, kQuick, t + 629)), cooling);
  EXPECT_FALSE(offer.window().has_value());
  // A take that has expired is refused as such, cooling or not, and costs no strike.
  const Scanned gone = scanned_take(ref, t + 600, 0x75);
  EXPECT_EQ(offer.accept_take(gone, t + 600).error(), Refusal::TakeExpired);
  EXPECT_EQ(offer.reply_refusal(accepted(gone), t + 629), Refusal::OfferCooling);
  EXPECT_EQ(offer.strikes(), 1u);
  EXPECT_EQ(offer.cooldown_until(), t + 630);

  // B, expiring far ahead, gets a window capped at an hour; B vanishes too: 1200 s.
  t += 630;
  ASSERT_TRUE(offer.accept_take(b, t).has_value());
  ASSERT_TRUE(offer.reply(net, accepted(b), ticket, 2, kQuick, t).has_value());
  EXPECT_EQ(offer.window()->end, std::min(b.expiry(), t + 3600));
  t = offer.window()->end;
  // Admission closes the elapsed window first, and so meets the new cooldown.
  const Scanned c = scanned_take(ref, kNow + 86400, 0x73);
  EXPECT_EQ(offer.accept_take(c, t).error(), Refusal::OfferCooling);
  EXPECT_EQ(offer.strikes(), 2u);
  EXPECT_EQ(offer.cooldown_until(), t + 1200);

  // The maker answers D just as C's window elapses: the elapsed window closes with its strike,
  // whose cooldown refuses the answer, and no window opens.
  t += 1200;
  ASSERT_TRUE(offer.reply(net, accepted(c), ticket, 2, kQuick, t).has_value());
  t = offer.window()->end;
  const Scanned d = scanned_take(ref, kNow + 86400, 0x74);
  EXPECT_EQ(error_text(offer.reply(net, accepted(d), ticket, 2, kQuick, t)), cooling);
  EXPECT_FALSE(offer.window().has_value());
  EXPECT_EQ(offer.strikes(), 3u);
  EXPECT_EQ(offer.cooldown_until(), t + 2400);

  // D dials: strikes and cooldown are cleared, and the dialed window closes cleanly.
  t += 2400;
  ASSERT_TRUE(offer.reply(net, accepted(d), ticket, 2, kQuick, t).has_value());
  offer.mark_dialed();
  EXPECT_EQ(offer.strikes(), 0u);
  EXPECT_EQ(offer.cooldown_until(), 0u);
  EXPECT_EQ(offer.close_expired_window(offer.window()->end), WindowClose::ClosedAfterDial);
  EXPECT_EQ(offer.strikes(), 0u);
  EXPECT_EQ(offer.cooldown_until(), 0u);
  EXPECT_EQ(offer.close_expired_window(kNow + 86400), WindowClose::NothingToClose);
}

TEST(Reply, FailuresOpenNoWindowAndPublishNothing) {
  const ScanContext ctx(kParams, 1, kNow);
  MockRelayNet net(2);
  auto offer = MakerOffer::compose(ctx, 3600).value();
  const Bytes32 ref = offer.reference();
  const std::string ticket = ticket_for(kOnion);
  pow::SearchOptions spoiled;
  spoiled.found_nonce_hook = spoil;
  const struct {
    const char* name;
    Scanned take;
    std::string ticket;
    uint64_t now;
    pow::SearchOptions search;
    std::string want;
  } rows[] = {
      {"offer expired",
       scanned_take(ref, kNow + 3600),
       ticket,
       kNow + 3600,
       {},
       std::string(message(Refusal::Expired))},
      {"take expired",
       scanned_take(ref, kNow + 100),
       ticket,
       kNow + 100,
       {},
       "discovery: this take has already expired"},
      {"empty ticket",
       scanned_take(ref, kNow + 100),
       "",
       kNow,
       {},
       "discovery: reply ticket length is out of bounds"},
      {"ticket of 257 bytes",
       scanned_take(ref, kNow + 100),
       std::string(257, 'q'),
       kNow,
       {},
       "discovery: reply ticket length is out of bounds"},
      {"ticket with a space",
       scanned_take(ref, kNow + 100),
       "qvt1 abc",
       kNow,
       {},
       "discovery: reply ticket is not printable ASCII"},
      {"mining fails", scanned_take(ref, kNow + 100), ticket, kNow, spoiled,
       "discovery: the mined nonce does not verify against the real serialization"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = offer.reply(net, accepted(row.take), row.ticket, 2, kQuick, row.now, row.search);
    EXPECT_EQ(error_text(r), row.want);
    EXPECT_FALSE(offer.window().has_value());
  }
  EXPECT_EQ(net.publications(), 0u);
  EXPECT_EQ(offer.strikes(), 0u);

  // Each reply is mined afresh and published with its own acceptances.
  auto one = offer.reply(net, accepted(scanned_take(ref, kNow + 100)), ticket, 2, kQuick, kNow);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->accepted_total, 2u);
  EXPECT_TRUE(offer.accepted_relays().empty());  // replies do not touch the offer's set
  ASSERT_EQ(net.stored().size(), 1u);
  EXPECT_EQ(net.stored()[0].tag_value("expiration"),
            std::to_string(nostr::wrap::round_expiry(kNow + 100)));
}

// What reply_refusal names is what reply refuses at the same time, so the maker can learn it
// before it does any work for the reply. A window that leaves a taker less time than it needs to
// read the reply and dial the onion is refused like a take that expired: no taker could use it,
// and it would cost the offer a strike.
TEST(Reply, RefusesExactlyWhatReplyRefusalNames) {
  const ScanContext ctx(kParams, 1, kNow);
  const std::string ticket = ticket_for(kOnion);
  const struct {
    const char* name;
    uint64_t take_expiry;
    uint64_t now;
    std::optional<Refusal> want;
  } rows[] = {
      {"take with a taker's time left", kNow + 100, kNow + 100 - kTakerWindowSecs, std::nullopt},
      {"take with a second less than a taker needs", kNow + 100, kNow + 101 - kTakerWindowSecs,
       Refusal::TakeExpired},
      {"take with a second left", kNow + 100, kNow + 99, Refusal::TakeExpired},
      {"take expiring as it is answered", kNow + 100, kNow + 100, Refusal::TakeExpired},
      {"take expired before it is answered", kNow + 100, kNow + 150, Refusal::TakeExpired},
      {"offer expired", kNow + 3600, kNow + 3600, Refusal::Expired},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MockRelayNet net(2);
    auto offer = MakerOffer::compose(ctx, 3600).value();
    const AcceptedTake take = accepted(scanned_take(offer.reference(), row.take_expiry));
    EXPECT_EQ(offer.reply_refusal(take, row.now), row.want);
    auto r = offer.reply(net, take, ticket, 2, kQuick, row.now);
    if (row.want) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), to_error(*row.want));
      EXPECT_EQ(net.publications(), 0u);
      EXPECT_FALSE(offer.window().has_value());
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      ASSERT_TRUE(offer.window().has_value());
      EXPECT_EQ(offer.window()->end, row.take_expiry);
    }
    EXPECT_EQ(offer.strikes(), 0u);
  }
}

// A reply is judged again at the moment it is sent, after its mining: one whose window would
// leave a taker less than it needs once it reaches the relays is not sent, one whose window left
// a taker too little once it was sent (or closed meanwhile) and one that missed the quorum open
// no window; none of them costs the offer a strike or holds back the next take's reply.
TEST(Reply, IsJudgedWhenItIsSentAndOnlyAnAnsweredOneOpensAWindow) {
  const ScanContext ctx(kParams, 1, kNow);
  const std::string ticket = ticket_for(kOnion);
  constexpr uint64_t kExpiry = kNow + 100;
  constexpr uint64_t kReach = 6;
  constexpr uint64_t kNeed = kTakerWindowSecs;
  const struct {
    const char* name;
    uint64_t sent_at;      // the clock when the mined reply is about to be sent
    uint64_t after_send;   // the clock once every relay was offered it
    size_t refusing;       // relays that refuse it (of 3, quorum 3)
    ReplyFate want;
    bool sent;
  } rows[] = {
      {"sent with its reach and a taker's time to spare", kExpiry - kReach - kNeed, kExpiry - kNeed,
       0, ReplyFate::Answered, true},
      {"its window would leave a taker a second too little once it reaches the relays",
       kExpiry - kReach - kNeed + 1, kExpiry - kReach - kNeed + 1, 0, ReplyFate::TakeExpired,
       false},
      {"its window would close as it reaches the relays", kExpiry - kReach, kExpiry - kReach, 0,
       ReplyFate::TakeExpired, false},
      {"its window closed while it was mined", kExpiry + 5, kExpiry + 5, 0, ReplyFate::TakeExpired,
       false},
      {"its window left a taker a second too little once it was sent", kExpiry - kReach - kNeed,
       kExpiry - kNeed + 1, 0, ReplyFate::TakeExpired, true},
      {"its window closed while it was sent", kExpiry - kReach - kNeed, kExpiry, 0,
       ReplyFate::TakeExpired, true},
      {"every relay refuses it", kNow, kNow, 3, ReplyFate::Refused, true},
      {"one relay refuses it: the quorum is missed", kNow, kNow, 1, ReplyFate::Refused, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MockRelayNet net(3);
    net.refusal_boundary = 3 - row.refusing;
    net.set_refusal_reason("blocked: no events for that key");
    auto offer = MakerOffer::compose(ctx, 3600).value();
    const AcceptedTake take = accepted(scanned_take(offer.reference(), kExpiry));
    auto mined = offer.mine_reply(take, ticket, kReach, kNow);
    ASSERT_TRUE(mined.has_value()) << mined.error().display();
    EXPECT_EQ(mined->end, kExpiry);
    EXPECT_EQ(net.publications(), 0u);  // mining publishes nothing

    std::vector<uint64_t> clock{row.sent_at, row.after_send};
    auto sent = offer.publish_reply(net, *mined, 3, kQuick, [&clock] {
      const uint64_t t = clock.front();
      if (clock.size() > 1) clock.erase(clock.begin());
      return t;
    });
    ASSERT_TRUE(sent.has_value()) << sent.error().display();
    EXPECT_EQ(sent->fate, row.want);
    EXPECT_EQ(net.publications(), row.sent ? 3u : 0u);
    EXPECT_EQ(sent->report.outcomes.size(), row.sent ? 3u : 0u);
    EXPECT_EQ(offer.window().has_value(), row.want == ReplyFate::Answered);
    EXPECT_EQ(offer.strikes(), 0u);
    EXPECT_EQ(offer.cooldown_until(), 0u);
    if (row.want == ReplyFate::Answered) continue;
    // Nothing is left open: the next take is answered at once.
    net.refusal_boundary = 3;
    const AcceptedTake next = accepted(scanned_take(offer.reference(), kNow + 600, 0x72));
    auto again = offer.reply(net, next, ticket, 3, kQuick, row.after_send);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    ASSERT_TRUE(offer.window().has_value());
    EXPECT_EQ(offer.window()->take_ref, next.reference);
  }

  // Judged before mining with the same reach: nothing is mined for a take whose window would be
  // too short for a taker, and the reach is what the publish pauses may take.
  auto offer = MakerOffer::compose(ctx, 3600).value();
  const AcceptedTake take = accepted(scanned_take(offer.reference(), kExpiry));
  EXPECT_EQ(offer.reply_refusal(take, kExpiry - kReach, kReach), Refusal::TakeExpired);
  EXPECT_EQ(offer.reply_refusal(take, kExpiry - kReach - kNeed + 1, kReach), Refusal::TakeExpired);
  EXPECT_EQ(offer.reply_refusal(take, kExpiry - kReach - kNeed, kReach), std::nullopt);
  EXPECT_EQ(error_text(offer.mine_reply(take, ticket, kReach, kExpiry - kReach)),
            "discovery: this take has already expired");
  EXPECT_EQ(reply_reach_secs(PublishTiming{30s, 2000ms}, 3), 6u);
  EXPECT_EQ(reply_reach_secs(PublishTiming{30s, 1500ms}, 3), 5u);
  EXPECT_EQ(reply_reach_secs(kQuick, 3), 0u);
}

TEST(AcceptReply, ChecksInOrder) {
  const ScanContext ctx(kParams, 1, kNow);
  const auto maker = key_of(0x21);
  const ScannedOffer offer{offer_fields(ctx, maker, kNow + 3600), Bytes32{0xC1}, Bytes32{}};
  const auto take = TakerTake::compose(ctx, offer, 600).value();
  auto reply = [&](std::string ticket) {
    return payload::Reply{.offer_ref = offer.reference,
                          .take_ref = take.reference(),
                          .maker_reply_key = maker.xonly_bytes(),
                          .expiry = kNow + 600,
                          .ticket = std::move(ticket)};
  };
  auto edited = [&](auto edit) {
    auto r = reply(ticket_for(kOnion));
    edit(r);
    return r;
  };
  auto other_params = kParams;
  other_params.margin += 1;
  const std::string ref_mismatch(message(Refusal::RefMismatch));
  const struct {
    const char* name;
    payload::InnerPayload payload;
    std::string want;
  } rows[] = {
      {"a take, not a reply", take.fields(), std::string(message(Refusal::PayloadInvalid))},
      {"names another offer", edited([](payload::Reply& r) { r.offer_ref[0] ^= 1; }), ref_mismatch},
      {"names another take", edited([](payload::Reply& r) { r.take_ref[0] ^= 1; }), ref_mismatch},
      {"signed by another key", edited([](payload::Reply& r) { r.maker_reply_key[0] ^= 1; }),
       ref_mismatch},
      {"ticket that does not decode", reply("qvt1notaticket"),
       "ticket is not valid bech32m (bad checksum, mixed case, or garbage)"},
      {"clearnet ticket", reply(ticket_for("maker.example.com")),
       std::string(message(Refusal::NotAnOnion))},
      {"ticket for regtest", reply(ticket_for(kOnion, 0)),
       "ticket is for a different network than this wallet (regtest vs testnet) — maker and "
       "taker must be on the same network"},
      {"ticket for other params", reply(ticket_for(kOnion, 1, other_params)),
       "ticket's signed params differ from this wallet's manifest — update one side so both run "
       "the same signed parameters"},
      {"good", reply(ticket_for(kOnion)), "ok"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Scanned s{row.payload, Bytes32{0xD1}, Bytes32{0xD2}};
    auto got = take.accept_reply(s, ctx);
    EXPECT_EQ(error_text(got), row.want);
    if (got) {
      EXPECT_EQ(got->ticket.host, kOnion);
      EXPECT_EQ(got->expiry, kNow + 600);
      EXPECT_EQ(got->offer_ref, offer.reference);
    } else {
      EXPECT_EQ(got.error().kind(), ErrorKind::Validation);
    }
  }
}

TEST(DiscoveryHelpers, CooldownJitterAndTheNoticeKey) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  const std::pair<uint32_t, uint64_t> cooldowns[] = {{0, 0},     {1, 600},   {2, 1200},
                                                     {3, 2400},  {4, 3600},  {5, 3600},
                                                     {32, 3600}, {33, 3600}, {kMax, 3600}};
  for (auto [strikes, secs] : cooldowns) EXPECT_EQ(vanish_cooldown(strikes), secs) << strikes;

  for (int i = 0; i < 200; ++i) {
    const uint64_t low = jittered_created_at(500), high = jittered_created_at(10000);
    EXPECT_LE(low, 500u);
    EXPECT_GE(high, 9100u);
    EXPECT_LE(high, 10000u);
  }
  // The draw is read as a big-endian u64 modulo 901.
  uint64_t next = 0;
  platform::set_random_source_for_tests([&](std::span<uint8_t> out) -> Status {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(next >> (8 * (7 - i)));
    return {};
  });
  for (auto [draw, want] :
       std::vector<std::pair<uint64_t, uint64_t>>{{0, 10000},
                                                  {900, 9100},
                                                  {901, 10000},
                                                  {1802 + 17, 9983},
                                                  {UINT64_MAX, 10000 - UINT64_MAX % 901}}) {
    next = draw;
    EXPECT_EQ(jittered_created_at(10000), want) << draw;
  }
  next = 900;
  EXPECT_EQ(jittered_created_at(300), 0u);
  platform::set_random_source_for_tests(nullptr);

  // The notice key is the same every time and opens what is sealed to it.
  auto a = notice_key().value();
  auto b = notice_key().value();
  EXPECT_EQ(a.xonly_bytes(), b.xonly_bytes());
  auto from_hex =
      EphemeralNostrKey::from_secret_bytes(nostr::event::unhex<32>(kNoticeSecretHex).value())
          .value();
  EXPECT_EQ(a.xonly_bytes(), from_hex.xonly_bytes());
}

}  // namespace
}  // namespace quorvane::net::discovery::protocol
