// Discovery wraps end to end: built, mined, signed, shape-checked and opened by us, checked
// and opened by nostr-tools, and built by nostr-tools for our checks; the proof-of-work rules on
// events; and the use-once key.
#include "net/nostr/wrap.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "encoding/hex.h"
#include "net/discovery/payload.h"
#include "net/discovery/pow.h"
#include "support/test_env.h"

namespace quorvane::net::nostr::wrap {
namespace {

namespace pow = discovery::pow;
namespace payload = discovery::payload;
using discovery::Refusal;
using event::Event;
using event::Tag;
using key::EphemeralNostrKey;
using Bytes = std::vector<uint8_t>;

// Fixed clock: every created_at, expiry and skew check below is given relative to it.
constexpr uint64_t kNow = 1765000000;

// Repeatable key from 32 equal secret bytes; the same seed gives the same key in every test.
EphemeralNostrKey key_of(uint8_t seed) {
  std::array<uint8_t, 32> secret{};
  secret.fill(seed);
  return std::move(EphemeralNostrKey::from_secret_bytes(secret).value());
}

// An offer signed by the reply key it carries and expiring an hour after kNow; these bytes become
// the wrap content.
Bytes signed_offer(const EphemeralNostrKey& reply) {
  payload::Offer o{.network = 1,
                   .tier = 1,
                   .context_digest = {},
                   .reply_key = reply.xonly_bytes(),
                   .expiry = kNow + 3600};
  return o.encode_signed(reply.keypair()).value();
}

// A reply signed by maker whose ticket is ticket_len copies of 'q', so 256 gives the longest
// allowed ticket.
Bytes signed_reply(const EphemeralNostrKey& maker, size_t ticket_len) {
  payload::Reply r{.offer_ref = {},
                   .take_ref = {},
                   .maker_reply_key = maker.xonly_bytes(),
                   .expiry = kNow + 900,
                   .ticket = std::string(ticket_len, 'q')};
  return r.encode_signed(maker.keypair()).value();
}

// An unsigned event with wrap tags, for the proof-of-work and shape rules.
Event draft(std::vector<Tag> tags, std::string content = "abc") {
  Event ev;
  // The pubkey is a fixed key's, but the event is never signed; the checks that use it read only
  // kind, tags, content and id.
  ev.pubkey = key_of(0x21).xonly_bytes();
  ev.created_at = kNow;
  ev.kind = KIND;
  ev.tags = std::move(tags);
  ev.content = std::move(content);
  return ev;
}

// Tags that validate_wrap_tags accepts, in order: a 64-digit hex p, an expiration, and a nonce
// with target 20.
std::vector<Tag> good_tags() {
  return {{"p", std::string(64, 'a')}, {"expiration", "1765004400"}, {"nonce", "123", "20"}};
}

// Maps a Status to "ok" or to its message, so expected texts compare as plain strings.
std::string error_of(const Status& s) {
  return s ? "ok" : s.error().message();
}

TEST(Wrap, MinedWrapVerifiesCarriesItsWorkAndOpensForTheRecipientOnly) {
  auto recipient = key_of(1), reply = key_of(2), other = key_of(4);
  // A freshly generated key signs the wrap, so it differs from the recipient, reply and other
  // keys.
  auto k = EphemeralNostrKey::generate().value();
  const Bytes inner = signed_offer(reply);
  // Expiry 7201 is not a whole hour, so the expiration tag rounds it up to 10800.
  auto ev = mine_and_wrap(k, recipient.xonly_bytes(), inner, kNow - 50, 7201);
  ASSERT_TRUE(ev.has_value()) << ev.error().display();
  EXPECT_TRUE(k.consumed());
  EXPECT_EQ(ev->kind, 4444);
  EXPECT_EQ(ev->pubkey, k.xonly_bytes());
  EXPECT_EQ(ev->created_at, kNow - 50);
  ASSERT_EQ(ev->tags.size(), 3u);
  EXPECT_EQ(ev->tags[0], (Tag{"p", event::hex(recipient.xonly_bytes())}));
  EXPECT_EQ(ev->tags[1], (Tag{"expiration", "10800"}));
  EXPECT_EQ(ev->tags[2][0], "nonce");
  EXPECT_EQ(ev->tags[2][2], "20");
  // Parsing with stoull and printing with to_string leaves the value unchanged only when it is a
  // decimal with no leading zeros.
  EXPECT_EQ(ev->tags[2][1], std::to_string(std::stoull(ev->tags[2][1])));  // no leading zeros
  EXPECT_TRUE(validate_wrap_tags(*ev));
  EXPECT_TRUE(validate_wrap_shape(*ev, kNow));
  EXPECT_TRUE(pow::check(*ev));
  // pow_bits counts the leading zero bits of the id; mining must have reached the committed 20.
  EXPECT_GE(ev->pow_bits(), 20u);
  EXPECT_TRUE(ev->verify());
  // After serializing to JSON and parsing back, the signature must still verify.
  auto back = Event::from_json(ev->to_json());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->verify());

  auto opened = unwrap(recipient, *ev);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(*opened, inner);
  EXPECT_TRUE(payload::parse(*opened).has_value());
  // Opening with any key other than the recipient's fails at the NIP-44 MAC check.
  auto wrong = unwrap(other, *ev);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), Error::validation("nip44: payload MAC does not verify"));
}

// Expiry rounds up to the next multiple of 3600: 1 and 3599 give 3600 and 7201 gives 10800, while
// 0 and whole hours stay as they are. 18446744073709551600 is itself a multiple of 3600; anything
// above it cannot round up within uint64, so it becomes the maximum.
TEST(Wrap, ExpiryRoundsUpToTheHourAndSaturates) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const struct {
    uint64_t in, out;
  } cases[] = {{0, 0},
               {1, 3600},
               {3599, 3600},
               {3600, 3600},
               {7200, 7200},
               {7201, 10800},
               {18446744073709551600ull, 18446744073709551600ull},
               {18446744073709551601ull, kMax},
               {kMax, kMax}};
  const auto r = key_of(1).xonly_bytes();
  for (const auto& c : cases) {
    EXPECT_EQ(round_expiry(c.in), c.out) << c.in;
    // wrap_tags puts the expiration second and writes it already rounded.
    EXPECT_EQ(wrap_tags(r, c.in, "7", 20)[1], (Tag{"expiration", std::to_string(c.out)})) << c.in;
  }
  // The nonce tag carries value and target exactly as given, here target 256.
  EXPECT_EQ(wrap_tags(r, 0, "42", 256)[2], (Tag{"nonce", "42", "256"}));
}

TEST(Wrap, AKeySignsOneWrapOnly) {
  auto recipient = key_of(1);
  auto k = key_of(5);
  const Bytes inner = signed_offer(key_of(2));
  // The first wrap, created and expiring at kNow, consumes k.
  ASSERT_TRUE(mine_and_wrap(k, recipient.xonly_bytes(), inner, kNow, kNow).has_value());
  const Error reused = Error::ordering(
      "nostr: this ephemeral identity was already used — discovery keys are use-once (a reuse "
      "would link two offers to one key)");
  auto again = mine_and_wrap(k, recipient.xonly_bytes(), inner, kNow, kNow);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), reused);
  // wrap signs with a given nonce and no mining, and sign_wrap takes content that is already
  // sealed; both refuse a consumed key with the same Ordering error as mine_and_wrap.
  auto plain = wrap(k, recipient.xonly_bytes(), inner, kNow, kNow, "1", 20);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error(), reused);
  auto presealed = sign_wrap(k, recipient.xonly_bytes(), "x", kNow, kNow, "1", 20);
  ASSERT_FALSE(presealed.has_value());
  EXPECT_EQ(presealed.error(), reused);

  auto fresh = key_of(6);
  // A fresh key is consumed by wrap alone, and the given nonce "1" is written unchanged.
  auto ok = wrap(fresh, recipient.xonly_bytes(), inner, kNow, kNow, "1", 20);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(fresh.consumed());
  EXPECT_EQ(ok->tags[2], (Tag{"nonce", "1", "20"}));
  EXPECT_EQ(unwrap(recipient, *ok).value(), inner);
}

TEST(Wrap, AFailedSearchConsumesNoKey) {
  auto recipient = key_of(1);
  auto k = key_of(7);
  const Bytes inner = signed_offer(key_of(2));
  pow::SearchOptions late;
  // A zero time limit ends the search at once with the deadline error.
  late.time_limit = std::chrono::milliseconds(0);
  auto r = mine_and_wrap(k, recipient.xonly_bytes(), inner, kNow, kNow, late);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::abort("discovery: proof-of-work search hit its deadline"));
  // The key is consumed only after mining succeeds, so a failed search leaves it usable.
  EXPECT_FALSE(k.consumed());

  pow::SearchOptions tampered;
  // The hook replaces the found nonce with 0, which the recheck against the serialized event
  // refuses unless 0 happens to win.
  tampered.found_nonce_hook = [](uint64_t) -> uint64_t { return 0; };
  auto bad = mine_and_wrap(k, recipient.xonly_bytes(), inner, kNow, kNow, tampered);
  // Nonce 0 carries 20 bits only by a one-in-a-million chance for this key and content.
  if (!bad.has_value()) {
    EXPECT_EQ(bad.error(), Error::abort("discovery: the mined nonce does not verify against the "
                                        "real serialization"));
    EXPECT_FALSE(k.consumed());
    // After the refused recheck, the same key still mines and wraps.
    EXPECT_TRUE(mine_and_wrap(k, recipient.xonly_bytes(), inner, kNow, kNow).has_value());
  }
}

// Hook that replaces a found nonce with its successor.
uint64_t next_nonce(uint64_t n) {
  return n + 1;
}

TEST(Pow, AFoundNonceIsRecheckedAgainstTheRealSerialization) {
  const Event ev = draft({{"nonce", "0", "16"}}, "fixed content");
  pow::SearchOptions one;
  one.workers = 1;  // one worker in order: the smallest winning nonce, every time
  // One worker searching in order returns the smallest nonce with 16 bits.
  auto n = pow::mine(ev, 16, one);
  ASSERT_TRUE(n.has_value());
  Event check = ev;
  // Sets n + 1 into the nonce tag and recomputes the id; the guard ensures n + 1 really loses
  // before it is used as the tampered answer.
  ASSERT_TRUE(pow::set_nonce_value(check.tags, std::to_string(std::stoull(*n) + 1)));
  check.id = check.computed_id();
  ASSERT_LT(check.pow_bits(), 16u) << "the next nonce happens to win too";

  one.found_nonce_hook = next_nonce;
  // Given n + 1 by the hook, mine's recheck against the real serialization refuses it with an
  // Abort error.
  auto bad = pow::mine(ev, 16, one);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(
      bad.error(),
      Error::abort("discovery: the mined nonce does not verify against the real serialization"));
}

TEST(Pow, MineRefusesBadTargetsAndNonceTagsAndFallsBackToOneThread) {
  const Event ok = draft({{"p", "x"}, {"nonce", "9", "20"}});
  // A 257-bit target is longer than the hash and is refused before any search.
  auto over = pow::mine(ok, 257);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), Error::validation("discovery: pow target is out of range"));
  auto none = pow::mine(draft({{"p", "x"}}), 8);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), Error::validation("discovery: cannot mine an event with no nonce tag"));
  // A nonce tag must hold exactly three texts; one, two and four are refused.
  for (auto tag : {Tag{"nonce"}, Tag{"nonce", "1"}, Tag{"nonce", "1", "20", "x"}}) {
    auto bad = pow::mine(draft({tag}), 8);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(),
              Error::validation("discovery: nonce tag must be [nonce, value, target]"));
  }

  // Target 0: every worker wins at its first nonce.
  auto zero = pow::mine(ok, 0);
  ASSERT_TRUE(zero.has_value());
  // Each worker's first nonce is below the worker count, so a target-0 result must be too.
  EXPECT_LT(std::stoull(*zero), pow::worker_count(0));

  // Only the first nonce tag is the one mined; a later one is left alone.
  std::vector<Tag> tags = {{"nonce", "1", "2"}, {"nonce", "3", "4"}};
  ASSERT_TRUE(pow::set_nonce_value(tags, "99"));
  EXPECT_EQ(tags, (std::vector<Tag>{{"nonce", "99", "2"}, {"nonce", "3", "4"}}));

  // The placeholder also in the content: no unique split, so each try re-serializes.
  for (const std::string& content :
       {std::string(pow::NONCE_PLACEHOLDER), "x" + std::string(pow::NONCE_PLACEHOLDER) + "y"}) {
    Event ev = draft({{"nonce", "0", "12"}}, content);
    // Even without a unique split, the returned nonce, once set into the tag and hashed, must meet
    // 12 bits.
    auto n = pow::mine(ev, 12);
    ASSERT_TRUE(n.has_value()) << n.error().display();
    ASSERT_TRUE(pow::set_nonce_value(ev.tags, *n));
    ev.id = ev.computed_id();
    EXPECT_GE(ev.pow_bits(), 12u);
  }
}

// The nonce tag commits to `committed`. The id is all 0xFF with its top zero_bits bits cleared, so
// it has exactly that many leading zero bits: 20 clears bytes 0 and 1 and the top half of byte 2,
// leaving 0x0F.
Event with_id_bits(const std::string& committed, unsigned zero_bits) {
  Event ev = draft({{"nonce", "5", committed}});
  ev.id.fill(0xFF);
  for (unsigned i = 0; i < zero_bits; ++i) ev.id[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
  return ev;
}

TEST(Pow, CheckNeedsTwentyBitsCommittedAndAchieved) {
  const struct {
    std::string committed;
    unsigned achieved;
    bool accepted;
  } cases[] = {
      {"20", 20, true},  {"256", 20, true}, {"21", 20, true},   {"20", 256, true},
      {"20", 19, false}, {"19", 30, false}, {"257", 30, false}, {"0", 30, false},
      {"x", 30, false},  {"", 30, false},   {"+20", 30, false}, {"4294967316", 30, false},
  };
  for (const auto& c : cases) {
    const auto r = pow::check(with_id_bits(c.committed, c.achieved));
    EXPECT_EQ(r.has_value(), c.accepted) << c.committed << " / " << c.achieved;
    if (!r) {
      EXPECT_EQ(r.error(), Refusal::InsufficientPow);
    }
  }
  // A nonce tag without a target is refused, and so is an event with no nonce tag.
  Event two = draft({{"nonce", "5"}});
  two.id = {};
  EXPECT_FALSE(pow::check(two).has_value());
  EXPECT_FALSE(pow::check(draft({{"p", "x"}})).has_value());
  // committed_pow_target reads values up to 4294967295, the largest uint32, gives nullopt one
  // above that, and with two nonce tags reads the first.
  EXPECT_EQ(pow::committed_pow_target(draft({{"nonce", "1", "4294967295"}})), 4294967295u);
  EXPECT_EQ(pow::committed_pow_target(draft({{"nonce", "1", "4294967296"}})), std::nullopt);
  EXPECT_EQ(pow::committed_pow_target(draft({{"nonce", "1", "20"}, {"nonce", "1", "7"}})), 20u);
}

TEST(Wrap, TagChecksRefuseEachMalformedShapeInOrder) {
  // good_tags with the tag at index i replaced.
  auto tags_with = [](size_t i, Tag t) {
    auto tags = good_tags();
    tags[i] = std::move(t);
    return tags;
  };
  // good_tags with a fourth tag appended.
  auto plus = [](Tag t) {
    auto tags = good_tags();
    tags.push_back(std::move(t));
    return tags;
  };
  const std::string hex64(64, 'b');
  // The cases show these rules: exactly three tags, one each of p, expiration and nonce. p is 64
  // hex digits in either case, expiration is up to 20 unsigned decimal digits, and nonce is
  // exactly [nonce, value, target], with a value of 1 to 20 digits and a decimal target, where
  // 1000 and hex are refused. Extra texts after the p and expiration values are ignored.
  struct Case {
    const char* name;
    Event ev;
    const char* message;
  } cases[] = {
      {"good", draft(good_tags()), "ok"},
      {"upper-case p", draft(tags_with(0, {"p", std::string(64, 'C')})), "ok"},
      {"extra texts after p and expiration", draft(tags_with(1, {"expiration", "5", "x", "y"})),
       "ok"},
      {"kind 1",
       [&] {
         // The event is kind 1 and also has a fourth tag; the kind text is expected, so the kind
         // is judged before the tag count.
         Event e = draft(plus({"x"}));
         e.kind = 1;
         return e;
       }(),
       "discovery: wrap event is not kind 4444"},
      {"fourth tag", draft(plus({"t", "x"})),
       "discovery: wrap event must carry exactly one p, one expiration, and one nonce tag"},
      {"two p", draft(tags_with(1, {"p", hex64})),
       "discovery: wrap event must carry exactly one p, one expiration, and one nonce tag"},
      {"two tags", draft({{"p", hex64}, {"nonce", "1", "20"}}),
       "discovery: wrap event must carry exactly one p, one expiration, and one nonce tag"},
      {"empty tag", draft(tags_with(1, {})),
       "discovery: wrap event must carry exactly one p, one expiration, and one nonce tag"},
      {"p alone", draft(tags_with(0, {"p"})), "discovery: wrap has no p value"},
      {"p 63", draft(tags_with(0, {"p", std::string(63, 'a')})),
       "discovery: wrap p tag is not a 32-byte hex key"},
      {"p 65", draft(tags_with(0, {"p", std::string(65, 'a')})),
       "discovery: wrap p tag is not a 32-byte hex key"},
      {"p with g", draft(tags_with(0, {"p", std::string(63, 'a') + "g"})),
       "discovery: wrap p tag is not a 32-byte hex key"},
      {"expiration alone", draft(tags_with(1, {"expiration"})),
       "discovery: wrap has no expiration value"},
      {"expiration 21 digits", draft(tags_with(1, {"expiration", std::string(21, '1')})),
       "discovery: wrap expiration tag is not a unix timestamp"},
      {"expiration 20 digits", draft(tags_with(1, {"expiration", std::string(20, '9')})), "ok"},
      {"expiration signed", draft(tags_with(1, {"expiration", "+5"})),
       "discovery: wrap expiration tag is not a unix timestamp"},
      {"expiration empty", draft(tags_with(1, {"expiration", ""})),
       "discovery: wrap expiration tag is not a unix timestamp"},
      {"nonce of two", draft(tags_with(2, {"nonce", "1"})),
       "discovery: wrap nonce tag must be [nonce, value, target]"},
      {"nonce of four", draft(tags_with(2, {"nonce", "1", "20", "x"})),
       "discovery: wrap nonce tag must be [nonce, value, target]"},
      {"nonce value 21 digits", draft(tags_with(2, {"nonce", std::string(21, '1'), "20"})),
       "discovery: wrap nonce tag values must be short decimals"},
      {"nonce value empty", draft(tags_with(2, {"nonce", "", "20"})),
       "discovery: wrap nonce tag values must be short decimals"},
      {"target 1000", draft(tags_with(2, {"nonce", "1", "1000"})),
       "discovery: wrap nonce tag values must be short decimals"},
      {"target hex", draft(tags_with(2, {"nonce", "1", "1a"})),
       "discovery: wrap nonce tag values must be short decimals"},
      // p is judged before expiration, expiration before nonce.
      {"p and nonce both bad", draft({{"p"}, {"expiration", "1"}, {"nonce", "x"}}),
       "discovery: wrap has no p value"},
      {"expiration and nonce both bad", draft({{"p", hex64}, {"expiration"}, {"nonce", "x"}}),
       "discovery: wrap has no expiration value"},
  };
  // Each refusal must also be of the Validation kind.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(validate_wrap_tags(c.ev)), c.message) << c.name;
    if (std::string(c.message) != "ok") {
      EXPECT_EQ(validate_wrap_tags(c.ev).error().kind(), ErrorKind::Validation) << c.name;
    }
  }
}

// created_at may be up to 600 seconds ahead of now; 601 seconds ahead is refused.
TEST(Wrap, ShapeAllowsTenMinutesOfClockSkew) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const char* future = "discovery: wrap created_at is too far in the future";
  Event ev = draft(good_tags());
  ev.created_at = kNow + 600;
  EXPECT_EQ(error_of(validate_wrap_shape(ev, kNow)), "ok");
  ev.created_at = kNow + 601;
  EXPECT_EQ(error_of(validate_wrap_shape(ev, kNow)), future);
  ev.created_at = kMax;
  // created_at at the uint64 maximum with now 10 below is accepted, so the skew check holds where
  // now + 600 would exceed the uint64 range.
  EXPECT_EQ(error_of(validate_wrap_shape(ev, kMax - 10)), "ok");
  ev.kind = 1;
  // validate_wrap_shape also checks the kind, whatever the clock.
  EXPECT_EQ(error_of(validate_wrap_shape(ev, 0)), "discovery: wrap event is not kind 4444");
}

TEST(Wrap, UnwrapReturnsSealingErrorsUnchanged) {
  auto recipient = key_of(1);
  // The content is not a supported NIP-44 encoding; unwrap returns the sealing error unchanged.
  Event ev = draft(good_tags(), "#notbase64");
  ev.pubkey = key_of(2).xonly_bytes();
  EXPECT_EQ(unwrap(recipient, ev).error(),
            Error::validation("nip44: unsupported payload encoding"));
  // Empty content is refused as too short.
  ev.content = "";
  EXPECT_EQ(unwrap(recipient, ev).error(), Error::validation("nip44: payload is too short"));
  ev.pubkey = {};
  ev.pubkey[31] = 5;  // x = 5 is on no curve point
  EXPECT_EQ(unwrap(recipient, ev).error(),
            Error::validation("nip44: peer key is not a valid point"));
}

// Our wraps open in nostr-tools, and wraps nostr-tools mines and signs pass our checks.
TEST(Wrap, WrapsInteroperateWithNostrTools) {
  // The test is skipped unless the tests/oracle directory with the nostr-tools script is
  // installed.
  if (!quorvane::testing::oracle_dir()) GTEST_SKIP() << "tests/oracle is not installed";
  auto recipient = key_of(1), maker = key_of(2), their_key = key_of(3);
  const Bytes ours_inner[] = {signed_offer(maker), signed_reply(maker, 256)};
  std::vector<Event> ours;
  nlohmann::json in;
  in["open"] = nlohmann::json::array();
  for (const auto& inner : ours_inner) {
    auto k = EphemeralNostrKey::generate().value();
    auto ev = mine_and_wrap(k, recipient.xonly_bytes(), inner, kNow, kNow + 3600);
    ASSERT_TRUE(ev.has_value()) << ev.error().display();
    // Each open request gives the script one of our events as JSON and the recipient's secret in
    // hex.
    in["open"].push_back({{"event", nlohmann::json::parse(ev->to_json())},
                          {"secret", encoding::to_hex(recipient.secret())}});
    ours.push_back(*ev);
  }
  const Bytes theirs_inner = signed_offer(maker);
  const std::string rhex = event::hex(recipient.xonly_bytes());
  const std::string shex = encoding::to_hex(their_key.secret());
  // Two build requests with the same signing key and recipient: one at difficulty 20 carrying our
  // signed offer bytes, and one at difficulty 8 carrying plain text.
  in["build"] = nlohmann::json::array({{{"secret", shex},
                                        {"recipient", rhex},
                                        {"created_at", kNow},
                                        {"expiration", "1765004400"},
                                        {"difficulty", 20},
                                        {"payload", encoding::to_hex(theirs_inner)}},
                                       {{"secret", shex},
                                        {"recipient", rhex},
                                        {"created_at", kNow},
                                        {"expiration", "1765004400"},
                                        {"difficulty", 8},
                                        {"text", "an offer in nostr-tools' own sealing"}}});

  // Runs the script with the request JSON and parses its JSON answer.
  auto out = quorvane::testing::run_oracle("nostr_wraps.mjs", in.dump());
  ASSERT_TRUE(out) << "oracle failed";
  auto res = nlohmann::json::parse(*out);
  ASSERT_EQ(res["open"].size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& o = res["open"][i];
    // For each of our wraps the script must find the event valid, count the same proof-of-work
    // bits we do (at least 20), and recover the inner bytes we sealed.
    EXPECT_TRUE(o["valid"].get<bool>()) << i;
    EXPECT_EQ(o["pow"].get<unsigned>(), ours[i].pow_bits()) << i;
    EXPECT_GE(o["pow"].get<unsigned>(), 20u) << i;
    EXPECT_EQ(o["bytes"], encoding::to_hex(ours_inner[i])) << i;
    EXPECT_TRUE(o["toolsAgrees"].get<bool>()) << i;
  }

  ASSERT_EQ(res["build"].size(), 2u);
  // The 20-bit wrap that nostr-tools built must pass our signature, shape and proof-of-work checks
  // and open to our offer bytes.
  auto mined = Event::from_json(res["build"][0].dump());
  ASSERT_TRUE(mined.has_value()) << mined.error().display();
  EXPECT_TRUE(mined->verify());
  EXPECT_EQ(error_of(validate_wrap_shape(*mined, kNow)), "ok");
  EXPECT_TRUE(pow::check(*mined).has_value());
  auto opened = unwrap(recipient, *mined);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(*opened, theirs_inner);
  EXPECT_TRUE(payload::parse(*opened).has_value());

  // Their 8-bit wrap is well formed and opens, but its work falls short of ours.
  auto light = Event::from_json(res["build"][1].dump());
  ASSERT_TRUE(light.has_value());
  EXPECT_TRUE(light->verify());
  EXPECT_EQ(error_of(validate_wrap_tags(*light)), "ok");
  // Its tags pass, but 8 bits fall below the 20 that pow::check requires.
  EXPECT_EQ(pow::check(*light).error(), Refusal::InsufficientPow);
  auto text = unwrap(recipient, *light);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(std::string(text->begin(), text->end()), "an offer in nostr-tools' own sealing");
}

}  // namespace
}  // namespace quorvane::net::nostr::wrap
