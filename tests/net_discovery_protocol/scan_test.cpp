// The gate for incoming discovery traffic: the order of the checks on one wrap, the replay and
// duplicate screening around it, and the scan pass with its per-pass cap.
#include "net/discovery/protocol/scan.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "craft.h"
#include "net/discovery/mock_relay_net.h"
#include "wallet/swap/runner.h"

namespace quorvane::net::discovery::protocol::scan_test {
namespace {

using namespace std::chrono_literals;
using namespace craft;
using relays::MockRelayNet;

constexpr uint64_t kNow = 1765000123;  // not on an hour boundary
// One params set shared by every test; a ScanContext keeps its address (checked below), so it must
// outlive every context built from it.
const Params kParams = testing::small_params();

// Maps an entry to "admitted" or its refusal's name, so admitted and refused results compare as
// one string and a failed expectation prints which refusal came back.
std::string label(const ScanEntry& e) {
  return e ? "admitted" : std::string(name(e.error()));
}

TEST(ScanContextTest, DigestIsTheHandshakeDigest) {
  // Both network values are tried, so the context's digest is checked against the handshake digest
  // for each.
  for (uint8_t net : {uint8_t{0}, uint8_t{1}}) {
    const ScanContext ctx(kParams, net, kNow);
    // The discovery context and the swap runner must agree on this digest for the same network and
    // params.
    EXPECT_EQ(ctx.digest, wallet::runner::params_digest(net, kParams));
    EXPECT_EQ(ctx.network, net);
    EXPECT_EQ(ctx.now, kNow);
    EXPECT_EQ(ctx.params, &kParams);
  }
  // The digest covers the params and the network.
  auto other = kParams;
  // Bumping one field of a copy is enough to move the digest.
  other.margin += 1;
  EXPECT_NE(ScanContext(other, 1, kNow).digest, ScanContext(kParams, 1, kNow).digest);
  // Same params, other network: the digest differs too, so it binds the network as well as the
  // params.
  EXPECT_NE(ScanContext(kParams, 0, kNow).digest, ScanContext(kParams, 1, kNow).digest);
}

// Each row is a wrap received by `me` that is good but for one thing; the table follows the
// order of the checks, and rows that break two things show which check comes first.
TEST(ValidateIncoming, EachDefectMeetsItsCheckInOrder) {
  const ScanContext ctx(kParams, 1, kNow);
  const auto me = key_of(0x31), maker = key_of(0x32), taker = key_of(0x33), other = key_of(0x34);
  const Bytes32 me_pk = me.xonly_bytes(), other_pk = other.xonly_bytes();
  // Must stay off the hour as well: the "expiration tag rounded down" row uses e_offer - e_offer %
  // 3600, which would equal e_offer on an hour boundary and so change nothing.
  const uint64_t e_offer = kNow + 3001;  // not on an hour boundary either
  // 1800 s ahead keeps the take inside its one-hour limit; the row at kNow + 3601 is refused as
  // too far.
  const uint64_t e_take = kNow + 1800;

  // The edit runs before signing, so the signature stays valid and the edited field alone is what
  // the checks meet.
  auto offer_with = [&](auto edit) {
    auto f = offer_fields(ctx, maker, e_offer);
    edit(f);
    return sign(f, maker);
  };
  const Bytes good_offer = offer_with([](payload::Offer&) {});
  // Takes and replies below point at the good offer through this reference.
  const Bytes32 offer_ref = payload::reference(good_offer);
  auto take_with = [&](uint64_t expiry) {
    return sign(take_fields(ctx, taker, offer_ref, expiry), taker);
  };
  auto reply_with = [&](uint64_t expiry) {
    payload::Reply r{.offer_ref = offer_ref,
                     .take_ref = {},
                     .maker_reply_key = maker.xonly_bytes(),
                     .expiry = expiry,
                     .ticket = "qvt1example"};
    return sign(r, maker);
  };
  // Every wrap is addressed to me and created 100 s before the clock, with the given expiry in its
  // tags; rows change this recipe through wrap_of's edit.
  auto recipe = [&](uint64_t expiry) { return to(me_pk, kNow - 100, expiry); };
  auto wrap_of = [&](const Bytes& p, uint64_t expiry, auto edit) {
    auto s = recipe(expiry);
    edit(s);
    return make_wrap(p, s);
  };
  auto plain = [](WrapRecipe&) {};
  // A signed event with good tags and `content_len` bytes of junk content: its JSON text
  // length is known exactly.
  auto sized = [&](size_t json_len) {
    auto k = fresh_key();
    auto tags = nostr::wrap::wrap_tags(me_pk, e_offer, "0", 20);
    const auto base = Event::sign(k.keypair(), 4444, kNow, tags, "").value().to_json().size();
    return Event::sign(k.keypair(), 4444, kNow, tags, std::string(json_len - base, 'x')).value();
  };

  // want holds the expected refusal; std::nullopt means the wrap must be admitted.
  struct Row {
    const char* name;
    std::function<Event()> make;
    std::optional<Refusal> want;  // nothing: admitted
  };
  const std::vector<Row> rows = {
      {"good offer", [&] { return wrap_of(good_offer, e_offer, plain); }, std::nullopt},
      {"json of exactly 16384 bytes passes the size check", [&] { return sized(16384); },
       Refusal::WrapUndecryptable},
      {"json of 16385 bytes", [&] { return sized(16385); }, Refusal::WrapOversized},
      {"a second p tag",
       [&] {
         // The extra p tag repeats our own key, so only the tag count is wrong.
         return wrap_of(good_offer, e_offer, [&](WrapRecipe& s) {
           s.edit_tags = [&](std::vector<Tag>& t) { t.push_back({"p", nostr::event::hex(me_pk)}); };
         });
       },
       Refusal::WrapMalformed},
      {"another kind",
       [&] {
         auto ev = wrap_of(good_offer, e_offer, plain);
         // The kind is changed after signing, so the id no longer matches either; WrapMalformed
         // shows the shape check runs before the id check.
         ev.kind = 1;
         return ev;
       },
       Refusal::WrapMalformed},
      {"created_at 600 s ahead",
       [&] {
         // A created_at 600 s ahead is still admitted; 601 s ahead is refused in the next row.
         return wrap_of(good_offer, e_offer, [](WrapRecipe& s) { s.created_at = kNow + 600; });
       },
       std::nullopt},
      {"created_at 601 s ahead, with a bad id too",
       [&] {
         auto ev = wrap_of(good_offer, e_offer, [](WrapRecipe& s) { s.created_at = kNow + 601; });
         // The id is spoiled too, but WrapBadTimestamp is reported: the timestamp check comes
         // before the id check.
         ev.id[0] ^= 1;
         return ev;
       },
       Refusal::WrapBadTimestamp},
      {"bad id, with a bad signature too",
       [&] {
         auto ev = wrap_of(good_offer, e_offer, plain);
         ev.id[0] ^= 1;
         // Both id and signature are spoiled and WrapBadId is reported, so the id is checked
         // before the signature.
         ev.sig[0] ^= 1;
         return ev;
       },
       Refusal::WrapBadId},
      {"bad signature",
       [&] {
         auto ev = wrap_of(good_offer, e_offer, plain);
         ev.sig[7] ^= 1;
         return ev;
       },
       Refusal::WrapBadSignature},
      {"for another recipient (and sealed to it)",
       [&] { return wrap_of(good_offer, e_offer, [&](WrapRecipe& s) { s.recipient = other_pk; }); },
       Refusal::WrapWrongRecipient},
      {"addressed to us, sealed to another key",
       [&] { return wrap_of(good_offer, e_offer, [&](WrapRecipe& s) { s.seal_to = &other_pk; }); },
       Refusal::WrapUndecryptable},
      {"payload signature broken",
       [&] {
         // Flipping the last byte of the signed payload keeps the wrap itself valid; the refusal
         // comes from the payload check.
         Bytes p = good_offer;
         p.back() ^= 1;
         return wrap_of(p, e_offer, plain);
       },
       Refusal::PayloadInvalid},
      {"expiration tag rounded down",
       [&] { return wrap_of(good_offer, e_offer - e_offer % 3600, plain); },
       Refusal::PayloadInvalid},
      {"expiration tag an hour late", [&] { return wrap_of(good_offer, e_offer + 3600, plain); },
       Refusal::PayloadInvalid},
      {"expiration tag overflows 64 bits",
       [&] {
         // Replaces the value of the second tag with a number above 2^64 - 1, which must be
         // refused rather than wrap around.
         return wrap_of(good_offer, e_offer, [](WrapRecipe& s) {
           s.edit_tags = [](std::vector<Tag>& t) { t[1][1] = "99999999999999999999"; };
         });
       },
       Refusal::PayloadInvalid},
      {"offer created right at its floor",
       [&] {
         // The offer's floor is its expiry minus a day minus 900 s: here e_offer - 87300 is
         // admitted, one second earlier is not.
         return wrap_of(good_offer, e_offer,
                        [&](WrapRecipe& s) { s.created_at = e_offer - 86400 - 900; });
       },
       std::nullopt},
      {"offer created a second before its floor",
       [&] {
         return wrap_of(good_offer, e_offer,
                        [&](WrapRecipe& s) { s.created_at = e_offer - 86400 - 901; });
       },
       Refusal::PayloadInvalid},
      {"another network, no proof of work either",
       [&] {
         // No proof of work as well, yet WrongNetwork is reported, so the network check precedes
         // the work check; the digest row shows the same for ParamsDigestMismatch.
         return wrap_of(offer_with([](payload::Offer& f) { f.network = 0; }), e_offer,
                        [](WrapRecipe& s) { s.mined = false; });
       },
       Refusal::WrongNetwork},
      {"another params digest, no proof of work either",
       [&] {
         return wrap_of(offer_with([](payload::Offer& f) { f.context_digest[5] ^= 1; }), e_offer,
                        [](WrapRecipe& s) { s.mined = false; });
       },
       Refusal::ParamsDigestMismatch},
      {"offer expiring now",
       [&] { return wrap_of(offer_with([](payload::Offer& f) { f.expiry = kNow; }), kNow, plain); },
       Refusal::Expired},
      {"offer expiring a day and a second ahead",
       [&] {
         // An offer may expire at most 86400 s ahead: kNow + 86400 is admitted below, kNow + 86401
         // is too far, and an expiry equal to kNow already counts as expired.
         return wrap_of(offer_with([](payload::Offer& f) { f.expiry = kNow + 86401; }),
                        kNow + 86401, plain);
       },
       Refusal::ExpiryTooFar},
      {"offer a day ahead",
       [&] {
         return wrap_of(offer_with([](payload::Offer& f) { f.expiry = kNow + 86400; }),
                        kNow + 86400, plain);
       },
       std::nullopt},
      {"offer without proof of work",
       [&] { return wrap_of(good_offer, e_offer, [](WrapRecipe& s) { s.mined = false; }); },
       Refusal::InsufficientPow},
      {"unknown tier and no proof of work",
       [&] {
         // With an unknown tier, missing work is reported first; the next row shows WrongTier only
         // once the work is present.
         return wrap_of(offer_with([](payload::Offer& f) { f.tier = 2; }), e_offer,
                        [](WrapRecipe& s) { s.mined = false; });
       },
       Refusal::InsufficientPow},
      {"unknown tier with proof of work",
       [&] { return wrap_of(offer_with([](payload::Offer& f) { f.tier = 2; }), e_offer, plain); },
       Refusal::WrongTier},
      {"good take", [&] { return wrap_of(take_with(e_take), e_take, plain); }, std::nullopt},
      {"take expiring an hour and a second ahead",
       [&] { return wrap_of(take_with(kNow + 3601), kNow + 3601, plain); }, Refusal::ExpiryTooFar},
      {"take created a second before its floor",
       [&] {
         // Takes have a one-hour floor, not a day: e_take - 3600 - 901 is one second too early.
         return wrap_of(take_with(e_take), e_take,
                        [&](WrapRecipe& s) { s.created_at = e_take - 3600 - 901; });
       },
       Refusal::PayloadInvalid},
      {"take without proof of work",
       [&] { return wrap_of(take_with(e_take), e_take, [](WrapRecipe& s) { s.mined = false; }); },
       Refusal::InsufficientPow},
      {"good reply", [&] { return wrap_of(reply_with(kNow + 900), kNow + 900, plain); },
       std::nullopt},
      {"reply expired", [&] { return wrap_of(reply_with(kNow - 1), kNow - 1, plain); },
       Refusal::Expired},
      {"reply expiring an hour and a second ahead",
       [&] { return wrap_of(reply_with(kNow + 3601), kNow + 3601, plain); }, Refusal::ExpiryTooFar},
      {"reply without proof of work",
       [&] {
         // Replies, like takes, are held to one hour of expiry and need proof of work.
         return wrap_of(reply_with(kNow + 900), kNow + 900, [](WrapRecipe& s) { s.mined = false; });
       },
       Refusal::InsufficientPow},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Event ev = row.make();
    const auto got = validate_incoming(ev, me, ctx);
    // label gives "admitted" or the refusal's name, so both outcomes compare as one string.
    EXPECT_EQ(label(got), row.want ? std::string(name(*row.want)) : "admitted");
    if (got) {
      // An admitted entry must carry the id of the wrap it came in.
      EXPECT_EQ(got->wrap_id, ev.id);
    }
  }
}

TEST(ValidateIncoming, AdmittedOfferCarriesItsFieldsAndReference) {
  const ScanContext ctx(kParams, 1, kNow);
  const auto maker = key_of(0x41);
  const auto fields = offer_fields(ctx, maker, kNow + 7000);
  const Bytes signed_offer = sign(fields, maker);
  // Addressed to and sealed for notice()'s key, created at kNow, with the offer's own expiry in
  // the tag.
  const Event ev = make_wrap(signed_offer, to(notice().xonly_bytes(), kNow, fields.expiry));
  auto got = validate_incoming(ev, notice(), ctx);
  ASSERT_TRUE(got.has_value()) << name(got.error());
  EXPECT_EQ(got->kind(), payload::KIND_OFFER);
  // The decoded payload must match the signed fields exactly, and the reference is the one
  // computed from the signed bytes.
  EXPECT_EQ(std::get<payload::Offer>(got->payload), fields);
  EXPECT_EQ(got->reference, payload::reference(signed_offer));
  EXPECT_EQ(got->wrap_id, ev.id);
  EXPECT_EQ(got->expiry(), kNow + 7000);
  // Pure: a second look gives the same answer.
  EXPECT_EQ(validate_incoming(ev, notice(), ctx)->reference, got->reference);
  // The offer is not readable with another key, and not addressed to it.
  EXPECT_EQ(validate_incoming(ev, key_of(0x42), ctx).error(), Refusal::WrapWrongRecipient);
}

TEST(Screen, ReplayDuplicateAndWrongKindAreRefusedAndCounted) {
  const ScanContext ctx(kParams, 1, kNow);
  const auto maker = key_of(0x51);
  const auto fields = offer_fields(ctx, maker, kNow + 2000);
  const Bytes signed_offer = sign(fields, maker);
  const WrapRecipe s = to(notice().xonly_bytes(), kNow, fields.expiry);
  const Event first = make_wrap(signed_offer, s);
  // The same signed payload and recipe wrapped twice give different wrap ids (asserted), so the
  // second is a new wrap with a known reference.
  const Event rewrapped = make_wrap(signed_offer, s);
  ASSERT_NE(first.id, rewrapped.id);
  Ingest ingest;

  // An admitted screen records both the wrap id and the payload reference.
  auto a = screen(ingest, first, notice(), ctx, payload::KIND_OFFER);
  ASSERT_TRUE(a.has_value()) << name(a.error());
  EXPECT_TRUE(ingest.seen_wrap(first.id, kNow));
  EXPECT_TRUE(ingest.seen_reference(a->reference, kNow));

  // The same wrap again is refused before any check: even with its content ruined it is a replay.
  Event ruined = first;
  ruined.content = "not a sealed payload";
  EXPECT_EQ(label(screen(ingest, ruined, notice(), ctx, payload::KIND_OFFER)), "WrapReplayed");
  // The untouched wrap is refused as a replay as well.
  EXPECT_EQ(label(screen(ingest, first, notice(), ctx, payload::KIND_OFFER)), "WrapReplayed");
  // The same payload in a new wrap.
  EXPECT_EQ(label(screen(ingest, rewrapped, notice(), ctx, payload::KIND_OFFER)),
            "DuplicateReference");

  // A good take, sealed to the notice key, is refused by an offer scan after full validation.
  const auto taker = key_of(0x52);
  const auto take = take_fields(ctx, taker, a->reference, kNow + 1000);
  const Event take_wrap =
      make_wrap(sign(take, taker), to(notice().xonly_bytes(), kNow, take.expiry));
  ASSERT_TRUE(validate_incoming(take_wrap, notice(), ctx).has_value());
  // The take passes full validation, yet an offer scan refuses it as PayloadInvalid: the kind is
  // checked after validation.
  EXPECT_EQ(label(screen(ingest, take_wrap, notice(), ctx, payload::KIND_OFFER)), "PayloadInvalid");
  // A refused event is not remembered: seen again it is judged again, not replayed.
  EXPECT_FALSE(ingest.seen_wrap(take_wrap.id, kNow));

  // Five screen calls were made: the first, the ruined and repeated wrap, the rewrap and the take;
  // one was accepted, two were replays and one a duplicate.
  EXPECT_EQ(ingest.processed(), 5u);
  EXPECT_EQ(ingest.accepted(), 1u);
  EXPECT_EQ(ingest.replays(), 2u);
  EXPECT_EQ(ingest.duplicates(), 1u);
  // Each refusal name appears once with its tally.
  EXPECT_EQ(ingest.refusal_summary(), "DuplicateReference=1 PayloadInvalid=1 WrapReplayed=2");
  EXPECT_EQ(ingest.last_refusal(), Refusal::PayloadInvalid);

  // An hour past the payload's expiry the wrap is forgotten and judged again: now expired.
  const ScanContext later(kParams, 1, kNow + 2000 + 3600);
  EXPECT_EQ(label(screen(ingest, first, notice(), later, payload::KIND_OFFER)), "Expired");
}

TEST(IngestPass, ScreensUpToTheCapInRelayOrderAndDropsTheRestUnread) {
  const ScanContext ctx(kParams, 1, kNow);
  MockRelayNet net(2);
  const auto me = key_of(0x61);
  const Bytes32 me_pk = me.xonly_bytes();
  // Three good offers first, then 2497 junk events addressed to us (tags the shape check
  // refuses).
  std::vector<Bytes32> good_refs;
  // Expiries kNow + 1000, + 1001 and + 1002 make each payload, and so each reference, distinct.
  for (uint8_t i = 0; i < 3; ++i) {
    const auto maker = key_of(0x62 + i);
    const Bytes p = sign(offer_fields(ctx, maker, kNow + 1000 + i), maker);
    good_refs.push_back(payload::reference(p));
    net.inject(make_wrap(p, to(me_pk, kNow, kNow + 1000 + i)));
  }
  for (int i = 0; i < 2497; ++i) {
    Event junk;
    // The id's first two bytes come from i, so the 2497 junk ids all differ.
    junk.id[0] = static_cast<uint8_t>(i);
    junk.id[1] = static_cast<uint8_t>(i >> 8);
    junk.kind = 4444;
    junk.created_at = kNow;
    // Kind and p tag match a wrap, but there is no other tag, so the shape check refuses each as
    // WrapMalformed.
    junk.tags = {{"p", nostr::event::hex(me_pk)}};
    net.inject(std::move(junk));
  }
  Ingest ingest;
  ScanFilter filter = scan_filter(me_pk, kNow);
  // The standard filter looks back one day and asks for at most 500 events.
  EXPECT_EQ(filter.since, kNow - 86400);
  EXPECT_EQ(filter.limit, 500u);
  filter.limit = 5000;  // this relay set hands over everything it holds
  auto entries = ingest_pass(net, ingest, me, ctx, filter, payload::KIND_OFFER, 1s);
  // All 2500 events arrive but only 2000 are screened: 3 accepted plus 1997 malformed; the last
  // 500 are left unread.
  ASSERT_EQ(entries.size(), 2000u);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(entries[i].has_value()) << i;
    EXPECT_EQ(entries[i]->reference, good_refs[i]);
  }
  for (size_t i = 3; i < entries.size(); ++i) {
    ASSERT_EQ(label(entries[i]), "WrapMalformed") << i;
  }
  EXPECT_EQ(ingest.scans(), 1u);
  EXPECT_EQ(ingest.processed(), 2000u);
  EXPECT_EQ(ingest.accepted(), 3u);
  // The unread 500 count as dropped and as RateLimited refusals, but they are not returned as
  // entries.
  EXPECT_EQ(ingest.dropped(), 500u);
  EXPECT_EQ(ingest.refused(Refusal::RateLimited), 500u);
  EXPECT_EQ(ingest.refused(Refusal::WrapMalformed), 1997u);
  // One relay query serves the whole pass.
  EXPECT_EQ(net.scans(), 1u);

  // The next pass asks with the standard filter and gets nothing new from this relay set.
  auto again = ingest_pass(net, ingest, me, ctx, scan_filter(me_pk, kNow), payload::KIND_OFFER, 1s);
  // An empty pass still counts as a scan.
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(ingest.scans(), 2u);
}

}  // namespace
}  // namespace quorvane::net::discovery::protocol::scan_test
