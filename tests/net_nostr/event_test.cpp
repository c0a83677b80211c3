// Nostr events and the use-once discovery key: serialization, caps, signing, verification,
// reading, and agreement with nostr-tools in both directions.
#include <gtest/gtest.h>

#include <secp256k1_schnorrsig.h>
#include <nlohmann/json.hpp>

#include <array>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/secp.h"
#include "net/nostr/event.h"
#include "net/nostr/json.h"
#include "net/nostr/key.h"
#include "platform/random.h"
#include "support/test_env.h"

namespace {

namespace qt = quorvane::testing;
using quorvane::ErrorKind;
using quorvane::Status;
using quorvane::net::nostr::event::Event;
using quorvane::net::nostr::event::hex;
using quorvane::net::nostr::event::Tag;
using quorvane::net::nostr::event::unhex;
using quorvane::net::nostr::json::Json;
using quorvane::net::nostr::key::EphemeralNostrKey;

EphemeralNostrKey key_from(uint8_t fill) {
  std::array<uint8_t, 32> s{};
  s.fill(fill);
  return *EphemeralNostrKey::from_secret_bytes(s);
}

Event signed_event(const EphemeralNostrKey& k, std::vector<Tag> tags, std::string content) {
  auto ev = Event::sign(k.keypair(), 4444, 1700000000, std::move(tags), std::move(content));
  EXPECT_TRUE(ev) << ev.error();
  return *ev;
}

std::string message_of(const Status& s) {
  return s ? "" : s.error().message();
}

std::vector<Tag> max_tags() {
  std::vector<Tag> tags(32, Tag(8, std::string(1024, 'z')));
  for (size_t i = 0; i < tags.size(); ++i) tags[i][0] = "t" + std::to_string(i);
  return tags;
}

// Replaces the random source for one scope.
struct RandomSource {
  explicit RandomSource(std::function<Status(std::span<uint8_t>)> f) {
    quorvane::platform::set_random_source_for_tests(std::move(f));
  }
  ~RandomSource() { quorvane::platform::set_random_source_for_tests({}); }
};

TEST(NostrEvent, SignedEventVerifiesAndEveryFieldIsBound) {
  const auto k = key_from(0x11);
  const Event ev = signed_event(k, {{"p", std::string(64, 'a')}, {"nonce", "1", "20"}}, "abc");
  EXPECT_EQ(ev.pubkey, k.xonly_bytes());
  ASSERT_TRUE(ev.verify()) << ev.verify().error();
  // Fresh auxiliary randomness: the same contents sign differently, and both verify.
  const Event again = signed_event(k, ev.tags, ev.content);
  EXPECT_EQ(again.id, ev.id);
  EXPECT_NE(again.sig, ev.sig);

  const std::string id_msg = "nostr: event id does not match its serialization";
  auto changed = [&](auto mutate) {
    Event e = ev;
    mutate(e);
    return message_of(e.verify());
  };
  EXPECT_EQ(changed([](Event& e) { e.content[0] ^= 1; }), id_msg);
  EXPECT_EQ(changed([](Event& e) { e.tags[1][2] = "21"; }), id_msg);
  EXPECT_EQ(changed([](Event& e) { e.tags.pop_back(); }), id_msg);
  EXPECT_EQ(changed([](Event& e) { e.created_at += 1; }), id_msg);
  EXPECT_EQ(changed([](Event& e) { e.kind = 4445; }), id_msg);
  EXPECT_EQ(changed([](Event& e) { e.pubkey = key_from(0x12).xonly_bytes(); }), id_msg);
  EXPECT_EQ(changed([](Event& e) { e.id[31] ^= 1; }), id_msg);
  EXPECT_EQ(changed([](Event& e) { e.sig[5] ^= 1; }), "nostr: event signature does not verify");
  EXPECT_EQ(changed([](Event& e) {
              e.pubkey = key_from(0x12).xonly_bytes();
              e.id = e.computed_id();
            }),
            "nostr: event signature does not verify");
  EXPECT_EQ(changed([](Event& e) {
              e.pubkey.fill(0xFF);  // above the field size: no point
              e.id = e.computed_id();
            }),
            "nostr: event pubkey is not a valid x-only point");
}

TEST(NostrEvent, SerializationsAreExact) {
  Event ev;
  ev.pubkey.fill(0xAB);
  ev.id.fill(0x01);
  ev.sig.fill(0xCD);
  ev.created_at = 1700000000;
  ev.kind = 4444;
  ev.tags = {{"p", "x"}, {}, {"e"}};
  ev.content = std::string("a\x01\b\f\n\r\t\"\\/\x7F\xC3\xA9", 13);
  const std::string pk(64, 'a');
  const std::string escaped = "\"a\\u0001\\b\\f\\n\\r\\t\\\"\\\\/\x7F\xC3\xA9\"";
  std::string pub;
  for (int i = 0; i < 32; ++i) pub += "ab";
  EXPECT_EQ(ev.canonical(),
            "[0,\"" + pub + "\",1700000000,4444,[[\"p\",\"x\"],[],[\"e\"]]," + escaped + "]");
  EXPECT_EQ(ev.to_json(), "{\"id\":\"" + hex(ev.id) + "\",\"pubkey\":\"" + pub +
                              "\",\"created_at\":1700000000,\"kind\":4444,\"tags\":[[\"p\",\"x\"],"
                              "[],[\"e\"]],\"content\":" +
                              escaped + ",\"sig\":\"" + hex(ev.sig) + "\"}");
  // What to_json writes, from_json reads back field for field.
  auto back = Event::from_json(ev.to_json());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, ev);
  // Largest values of the numeric fields.
  ev.created_at = UINT64_MAX;
  ev.kind = 65535;
  auto big = Event::from_json(ev.to_json());
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->created_at, UINT64_MAX);
  EXPECT_EQ(big->kind, 65535);
}

// `ev` with its id computed over its fields as they stand (its key as written) and signed by `k`,
// as a relay takes an event: what anyone with the key can publish.
Event signed_as_written(const EphemeralNostrKey& k, Event ev) {
  ev.id = ev.computed_id();
  const std::array<uint8_t, 32> aux{};
  EXPECT_EQ(secp256k1_schnorrsig_sign32(quorvane::crypto::secp_context(), ev.sig.data(),
                                        ev.id.data(), &k.keypair(), aux.data()),
            1);
  return ev;
}

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Relays hash an event's fields as it wrote them: a key written in upper-case hex (or any mix)
// gives the event an id of its own, which its key signs. Such an event is read as what it is, and
// only as that: its id over the key in lower case (what this build used to recompute) is refused,
// as the relay refuses it, and so is any change under either id.
TEST(NostrEvent, AKeyWrittenInUpperCaseIsHashedAsWrittenAndNoOtherWay) {
  const auto k = key_from(0x33);
  Event draft = signed_event(k, {{"p", std::string(64, 'b')}}, "as written");
  const std::string lower_key = hex(draft.pubkey);
  std::string mixed = upper(lower_key);
  mixed[0] = lower_key[0];
  for (const std::string& written : {upper(lower_key), mixed}) {
    SCOPED_TRACE(written);
    Event ev = draft;
    ev.pubkey_as_written = written;
    ev = signed_as_written(k, std::move(ev));
    EXPECT_NE(ev.id, draft.id);
    EXPECT_EQ(ev.canonical(), "[0,\"" + written + "\",1700000000,4444,[[\"p\",\"" +
                                  std::string(64, 'b') + "\"]],\"as written\"]");
    // Read from its text, with an id and a signature in upper case too.
    std::string text = ev.to_json();
    ASSERT_NE(text.find("\"pubkey\":\"" + written + "\""), std::string::npos) << text;
    for (const std::string& field : {hex(ev.id), hex(ev.sig)})
      text.replace(text.find(field), field.size(), upper(field));
    auto back = Event::from_json(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, ev);
    EXPECT_EQ(back->pubkey, k.xonly_bytes());
    EXPECT_TRUE(back->verify()) << back->verify().error();
    EXPECT_TRUE(back->verify_proof());

    // The id of the lower-case text, signed by the key, under the key written otherwise: not the
    // hash of what is written.
    Event lax = draft;
    lax.pubkey_as_written = written;
    EXPECT_EQ(message_of(lax.verify()), "nostr: event id does not match its serialization");
    EXPECT_EQ(message_of(Event::from_json(lax.to_json())->verify()),
              "nostr: event id does not match its serialization");
    Event changed = ev;
    changed.content += "!";
    EXPECT_EQ(message_of(changed.verify_proof()),
              "nostr: event id does not match its serialization");
    changed = ev;
    changed.sig[3] ^= 1;
    EXPECT_EQ(message_of(changed.verify_proof()), "nostr: event signature does not verify");
    // The written text names another key: the key's own bytes decide, never a stale text.
    changed = ev;
    changed.pubkey = key_from(0x34).xonly_bytes();
    EXPECT_EQ(changed.canonical().substr(4, 64), hex(changed.pubkey));
  }
  // Written in lower case, nothing is kept of it.
  EXPECT_EQ(Event::from_json(draft.to_json())->pubkey_as_written, "");
}

TEST(NostrEvent, TagCapsHoldInSignVerifyAndRead) {
  const auto k = key_from(0x22);
  const Event max = signed_event(k, max_tags(), "c");
  ASSERT_TRUE(max.verify());
  auto read = Json::parse(max.to_json());
  ASSERT_TRUE(read) << read.error();
  auto from = Event::from_value(*read);
  ASSERT_TRUE(from) << from.error();
  EXPECT_EQ(*from, max);

  struct Over {
    std::vector<Tag> tags;
    std::string message;
  };
  std::vector<Over> overs;
  {
    auto t = max_tags();
    t.push_back({"x"});
    overs.push_back({t, "nostr: event has too many tags"});
  }
  {
    auto t = max_tags();
    t[3].push_back("9th");
    overs.push_back({t, "nostr: a tag has too many elements"});
  }
  {
    auto t = max_tags();
    t[31][7] += "z";
    overs.push_back({t, "nostr: a tag element is over the length cap"});
  }
  {
    // The first offending tag decides: a long text in tag 0 before a 9-text tag 1.
    std::vector<Tag> t = {{"a", std::string(1025, 'y')}, Tag(9, "b")};
    overs.push_back({t, "nostr: a tag element is over the length cap"});
  }
  for (const auto& o : overs) {
    auto s = Event::sign(k.keypair(), 4444, 1, o.tags, "c");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), o.message);
    Event e = max;
    e.tags = o.tags;
    EXPECT_EQ(message_of(e.verify()), o.message);  // caps come before the id check
    auto v = Json::parse(e.to_json());
    ASSERT_TRUE(v);
    auto r = Event::from_value(*v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), o.message);
    // A relay serves such events to anyone: read as served, each proves itself (or not) like
    // any other, and what reads it judges its tags.
    auto served = Event::from_served(*v);
    ASSERT_TRUE(served) << served.error();
    EXPECT_EQ(served->tags, o.tags);
    EXPECT_EQ(message_of(served->verify_proof()),
              "nostr: event id does not match its serialization");
    EXPECT_TRUE(signed_as_written(k, *served).verify_proof());
  }
}

TEST(NostrEvent, FromJsonSizeCapAtItsBoundary) {
  const auto k = key_from(0x33);
  Event ev = signed_event(k, {}, "");
  const size_t frame = ev.to_json().size();
  ev = signed_event(k, {}, std::string(16384 - frame, 'q'));
  const std::string text = ev.to_json();
  ASSERT_EQ(text.size(), 16384u);
  auto ok = Event::from_json(text);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->verify());
  // Trailing whitespace counts toward the cap as well.
  auto over = Event::from_json(text + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "nostr: event exceeds the size cap");
  // Reader errors come back unchanged.
  EXPECT_EQ(Event::from_json("{\"id\":01}").error().message(), "json: number has a leading zero");
}

TEST(NostrEvent, FromValueRefusesEachBadField) {
  const std::string id(64, '1'), pk(64, '2'), sig(128, '3');
  auto obj = [&](const std::string& skip, const std::string& replace_key,
                 const std::string& replacement) {
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"id", "\"" + id + "\""},   {"pubkey", "\"" + pk + "\""},
        {"sig", "\"" + sig + "\""}, {"created_at", "1"},
        {"kind", "4444"},           {"content", "\"c\""},
        {"tags", "[[\"p\",\"x\"]]"}};
    std::string s = "{\"extra\":[1,{}]";
    for (const auto& [k, v] : fields) {
      if (k == skip) continue;
      s += ",\"" + k + "\":" + (k == replace_key ? replacement : v);
    }
    return s + "}";
  };
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string missing = "nostr: event is missing a required field";
  const std::vector<Case> cases = {
      {"[]", "nostr: event is not a JSON object"},
      {"\"x\"", "nostr: event is not a JSON object"},
      {obj("id", "", ""), missing},
      {obj("pubkey", "", ""), missing},
      {obj("sig", "", ""), missing},
      {obj("created_at", "", ""), missing},
      {obj("kind", "", ""), missing},
      {obj("content", "", ""), missing},
      {obj("tags", "", ""), missing},
      {obj("", "id", "1"), "nostr: event id is not a string"},
      {obj("", "id", "\"" + std::string(63, '1') + "\""), "nostr: hex field has the wrong length"},
      {obj("", "id", "\"" + std::string(63, '1') + "g\""),
       "nostr: hex field has a non-hex character"},
      {obj("", "pubkey", "null"), "nostr: event pubkey is not a string"},
      {obj("", "pubkey", "\"" + std::string(66, 'a') + "\""),
       "nostr: hex field has the wrong length"},
      {obj("", "sig", "[]"), "nostr: event sig is not a string"},
      {obj("", "sig", "\"" + std::string(64, 'a') + "\""), "nostr: hex field has the wrong length"},
      {obj("", "created_at", "\"1\""), "nostr: created_at is not a number"},
      {obj("", "kind", "true"), "nostr: kind is not a number"},
      {obj("", "kind", "65536"), "nostr: kind is out of range"},
      {obj("", "content", "7"), "nostr: content is not a string"},
      {obj("", "tags", "{}"), "nostr: tags is not an array"},
      {obj("", "tags", "[\"p\"]"), "nostr: a tag is not an array"},
      {obj("", "tags", "[[\"p\",1]]"), "nostr: a tag element is not a string"},
      // field order decides which fault is reported
      {obj("tags", "kind", "65536"), "nostr: kind is out of range"},
  };
  for (const auto& c : cases) {
    auto r = Event::from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  // Upper-case hex, extra members and kind 65535 are read.
  std::string upper = obj("", "id", "\"" + std::string(64, 'A') + "\"");
  auto u = Event::from_json(upper);
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->id[0], 0xAA);
  auto k = Event::from_json(obj("", "kind", "65535"));
  ASSERT_TRUE(k) << k.error();
  EXPECT_EQ(k->kind, 65535);
}

TEST(NostrEvent, HexRoutines) {
  const std::array<uint8_t, 3> b = {0x00, 0xAB, 0xFF};
  EXPECT_EQ(hex(b), "00abff");
  EXPECT_EQ(*unhex<32>(std::string(62, '0') + "fF"), ([] {
    std::array<uint8_t, 32> a{};
    a[31] = 0xFF;
    return a;
  }()));
  // The length is tested before any character.
  EXPECT_EQ(unhex<32>(std::string(63, 'g')).error().message(),
            "nostr: hex field has the wrong length");
  EXPECT_EQ(unhex<64>(std::string(64, '0')).error().message(),
            "nostr: hex field has the wrong length");
  // Characters, not bytes: 32 two-byte characters are 64 bytes but the wrong length, and 63 hex
  // digits with one two-byte character are 64 characters with a non-hex one.
  std::string two_byte;
  for (int i = 0; i < 32; ++i) two_byte += "\u00e9";
  ASSERT_EQ(two_byte.size(), 64u);
  EXPECT_EQ(unhex<32>(two_byte).error().message(), "nostr: hex field has the wrong length");
  EXPECT_EQ(unhex<32>(std::string(63, '0') + "\u00e9").error().message(),
            "nostr: hex field has a non-hex character");
  EXPECT_EQ(unhex<32>(std::string(63, '0') + " ").error().message(),
            "nostr: hex field has a non-hex character");
  EXPECT_EQ(unhex<32>("0x" + std::string(62, '0')).error().message(),
            "nostr: hex field has a non-hex character");
}

TEST(NostrEvent, TagLookupsAndProofOfWorkBits) {
  Event e;
  e.tags = {{"p"}, {"p", "ab"}, {}};
  EXPECT_EQ(e.tag_value("p"), std::nullopt);  // the first "p" tag decides
  EXPECT_EQ(e.tag_count("p"), 2u);
  EXPECT_EQ(e.tag_count(""), 0u);  // empty tags never match
  e.tags = {{"p", "ab", "x"}, {"p", "cd"}};
  EXPECT_EQ(e.tag_value("p"), "ab");
  EXPECT_EQ(e.tag_value("q"), std::nullopt);

  e.id = {};
  EXPECT_EQ(e.pow_bits(), 256u);
  e.id[2] = 0x0F;
  EXPECT_EQ(e.pow_bits(), 20u);
  e.id[0] = 0x80;
  EXPECT_EQ(e.pow_bits(), 0u);
  e.id = {};
  e.id[31] = 1;
  EXPECT_EQ(e.pow_bits(), 255u);
}

TEST(EphemeralNostrKey, MadeFromValidSecretsOnly) {
  std::array<uint8_t, 32> zero{};
  auto z = EphemeralNostrKey::from_secret_bytes(zero);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error(), quorvane::Error::validation("nostr: not a valid secp256k1 scalar"));
  std::array<uint8_t, 32> n{};
  const auto order = *unhex<32>("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  EXPECT_FALSE(EphemeralNostrKey::from_secret_bytes(order));
  n = order;
  n[31] -= 1;  // n - 1 is the largest valid secret
  EXPECT_TRUE(EphemeralNostrKey::from_secret_bytes(n));

  // secret 1 gives the generator's x coordinate
  std::array<uint8_t, 32> one{};
  one[31] = 1;
  auto k = *EphemeralNostrKey::from_secret_bytes(one);
  EXPECT_EQ(hex(k.xonly_bytes()),
            "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  EXPECT_FALSE(k.consumed());
  EXPECT_EQ(k.debug(),
            "EphemeralNostrKey { xonly: "
            "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798, secret: "
            "<redacted>, consumed: false }");
  k.mark_consumed();
  std::ostringstream os;
  os << k;
  EXPECT_EQ(os.str(), k.debug());
  EXPECT_NE(os.str().find("consumed: true"), std::string::npos);

  // A moved-from key keeps no secret.
  EphemeralNostrKey moved = std::move(k);
  EXPECT_EQ(moved.secret()[31], 1);
  EXPECT_EQ(k.secret()[31], 0);  // NOLINT: checking the wipe on purpose
  EXPECT_TRUE(moved.consumed());
}

TEST(EphemeralNostrKey, GenerateDrawsUpToEightTimes) {
  {
    auto a = EphemeralNostrKey::generate();
    auto b = EphemeralNostrKey::generate();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->xonly_bytes(), b->xonly_bytes());
  }
  {
    // Seven draws at or above the group order, then a valid one.
    int draws = 0;
    RandomSource src([&](std::span<uint8_t> out) -> Status {
      std::fill(out.begin(), out.end(), ++draws < 8 ? 0xFF : 0x07);
      return {};
    });
    auto k = EphemeralNostrKey::generate();
    ASSERT_TRUE(k) << k.error();
    EXPECT_EQ(draws, 8);
    EXPECT_EQ(k->secret()[0], 0x07);
  }
  {
    int draws = 0;
    RandomSource src([&](std::span<uint8_t> out) -> Status {
      ++draws;
      std::fill(out.begin(), out.end(), 0);
      return {};
    });
    auto k = EphemeralNostrKey::generate();
    ASSERT_FALSE(k);
    EXPECT_EQ(draws, 8);
    EXPECT_EQ(k.error(), quorvane::Error::abort("nostr: could not draw a valid ephemeral key"));
  }
  {
    RandomSource src([](std::span<uint8_t>) -> Status {
      return quorvane::fail(quorvane::Error::abort("OS random source failed"));
    });
    EXPECT_EQ(EphemeralNostrKey::generate().error().message(), "OS random source failed");
    // Signing needs fresh randomness too; without it there is no event.
    auto ev = Event::sign(key_from(0x44).keypair(), 1, 1, {}, "x");
    ASSERT_FALSE(ev);
    EXPECT_EQ(ev.error().kind(), ErrorKind::Abort);
  }
}

// Texts that stress the serialization: escapes, control characters, non-ASCII of every length.
std::vector<std::string> hostile_texts() {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  return {
      "",
      "plain",
      controls,
      "quote\" backslash\\ slash/ del\x7F",
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xE4\xB8\xAD\xE6\x96\x87 "
      "\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A",
      "\xEF\xBB\xBF bom, \xE2\x80\xA8 line separator, \xF4\x8F\xBF\xBF last code point",
  };
}

nlohmann::json as_nlohmann(const Event& e) {
  return nlohmann::json::parse(e.to_json());
}

TEST(NostrEventOracle, OurEventsVerifyInNostrToolsAndTheirsHere) {
  if (!qt::oracle_dir()) GTEST_SKIP() << "tests/oracle/node_modules absent (run npm ci there)";
  const auto k = key_from(0x5A);
  std::vector<Event> ours;
  for (const auto& t : hostile_texts()) ours.push_back(signed_event(k, {{"p", t}, {t}}, t));
  ours.push_back(signed_event(k, max_tags(), std::string(11012, 'B')));  // largest tags
  ours.push_back(signed_event(k, {}, std::string(1 << 16, 'C')));        // large content

  nlohmann::json in;
  in["verify"] = nlohmann::json::array();
  for (const auto& e : ours) in["verify"].push_back(as_nlohmann(e));
  // A tampered one must fail there too, or the oracle proves nothing.
  Event bad = ours[1];
  bad.content += "!";
  in["verify"].push_back(as_nlohmann(bad));

  in["sign"] = nlohmann::json::array();
  const std::string their_secret(64, '7');
  for (const auto& t : hostile_texts()) {
    in["sign"].push_back({{"secret", their_secret},
                          {"kind", 4444},
                          {"created_at", 1700000123},
                          {"tags", {{"p", t}, {"nonce", "42", "20"}}},
                          {"content", t}});
  }
  nlohmann::json big_tags = nlohmann::json::array();
  for (const auto& t : max_tags()) big_tags.push_back(t);
  in["sign"].push_back({{"secret", their_secret},
                        {"kind", 65535},
                        {"created_at", 0},
                        {"tags", big_tags},
                        {"content", std::string(8000, 'D')}});

  auto out = qt::run_oracle("nostr_events.mjs", in.dump());
  ASSERT_TRUE(out) << "oracle failed";
  auto res = nlohmann::json::parse(*out);
  ASSERT_EQ(res["verify"].size(), ours.size() + 1);
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_TRUE(res["verify"][i].get<bool>()) << i;
  EXPECT_FALSE(res["verify"][ours.size()].get<bool>());

  ASSERT_EQ(res["sign"].size(), hostile_texts().size() + 1);
  for (const auto& theirs : res["sign"]) {
    const std::string text = theirs.dump();
    auto ev = text.size() <= 16384 ? Event::from_json(text) : Event::from_value(*Json::parse(text));
    ASSERT_TRUE(ev) << ev.error() << " " << text.substr(0, 200);
    EXPECT_TRUE(ev->verify()) << text.substr(0, 200);
    EXPECT_EQ(hex(ev->id), theirs["id"].get<std::string>());
    // Our serialization of their event is theirs, byte for byte.
    EXPECT_EQ(nlohmann::json::parse(ev->to_json()), theirs);
    EXPECT_EQ(hex(ev->pubkey), hex(key_from(0x77).xonly_bytes()));
  }
}

}  // namespace
