// The relay-to-client grammar, the cleaning of relay reasons, and publish/subscribe against
// scripted relays that answer out of turn, demand AUTH, babble or stay silent.
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "net/nostr/relay_message.h"
#include "relay_fixture.h"
#include "support/scripted_relay.h"

namespace quorvane::net::nostr::relay {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedRelay;
using Peer = ScriptedRelay::Peer;

// Sixty-four hex digits, the width of a 32-byte event id.
const std::string kId(64, 'a');

TEST(RelayMessageParse, EachTypeAndItsRefusals) {
  const auto ev = fx::signed_event(fx::recipient_hex(1), "hello");
  auto parse = [](const std::string& t) { return RelayMessage::parse(t); };

  // Elements after the event are accepted and ignored.
  auto event = parse("[\"EVENT\",\"qv-1\"," + ev.to_json() + ",\"extra\"]");
  ASSERT_TRUE(event.has_value()) << event.error().display();
  ASSERT_NE(event->get<RelayMessage::Event>(), nullptr);
  EXPECT_EQ(event->get<RelayMessage::Event>()->subscription_id, "qv-1");
  EXPECT_EQ(event->get<RelayMessage::Event>()->event, ev);

  // Surrounding white space is accepted and upper-case hex decodes: 64 'A' digits give 32 bytes of
  // 0xAA.
  auto ok = parse(" [\"OK\",\"" + std::string(64, 'A') + "\",false,\"blocked: no\"] ");
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  std::array<uint8_t, 32> all_aa;
  all_aa.fill(0xAA);
  EXPECT_EQ(ok->get<RelayMessage::Ok>()->event_id, all_aa);
  EXPECT_FALSE(ok->get<RelayMessage::Ok>()->accepted);
  EXPECT_EQ(ok->get<RelayMessage::Ok>()->message, "blocked: no");
  // A message that is not a string, or is absent, reads as empty rather than refusing the OK.
  EXPECT_EQ(parse("[\"OK\",\"" + kId + "\",true,7]")->get<RelayMessage::Ok>()->message, "");
  EXPECT_EQ(parse("[\"OK\",\"" + kId + "\",true]")->get<RelayMessage::Ok>()->message, "");
  EXPECT_EQ(parse("[\"EOSE\",\"s\"]")->get<RelayMessage::Eose>()->subscription_id, "s");
  auto closed = parse("[\"CLOSED\",\"s\",\"error: shutting down\"]");
  EXPECT_EQ(closed->get<RelayMessage::Closed>()->message, "error: shutting down");
  EXPECT_EQ(parse("[\"CLOSED\",\"s\"]")->get<RelayMessage::Closed>()->message, "");
  // A NOTICE with no text or a null one reads as empty, as does an AUTH without a challenge below.
  EXPECT_EQ(parse("[\"NOTICE\"]")->get<RelayMessage::Notice>()->message, "");
  EXPECT_EQ(parse("[\"NOTICE\",null]")->get<RelayMessage::Notice>()->message, "");
  EXPECT_EQ(parse("[\"AUTH\",\"challenge\"]")->get<RelayMessage::Auth>()->challenge, "challenge");
  EXPECT_EQ(parse("[\"AUTH\"]")->get<RelayMessage::Auth>()->challenge, "");

  // Type names match case-sensitively ("ok" is unknown), unlisted types such as COUNT are refused,
  // and a missing subscription id reports the same text as a non-string one.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {std::string(kMaxRelayMessageBytes + 1, ' '), "relay: message exceeds the cap"},
      {"[\"NOTICE\",\"x\"] x", "json: trailing data after the value"},
      {"{\"type\":\"OK\"}", "relay: message is not an array"},
      {"[]", "relay: message has no type"},
      {"[1,\"x\"]", "relay: message has no type"},
      {"[\"ok\",\"" + kId + "\",true]", "relay: unknown message type"},
      {"[\"COUNT\",\"s\",{}]", "relay: unknown message type"},
      {"[\"EVENT\"]", "relay: message field is not a string"},
      {"[\"EVENT\",\"s\"]", "relay: EVENT has no event"},
      {"[\"EVENT\",\"s\",[]]", "nostr: event is not a JSON object"},
      {"[\"OK\",5,true]", "relay: message field is not a string"},
      {"[\"OK\",\"" + std::string(63, 'a') + "\",true]", "nostr: hex field has the wrong length"},
      {"[\"OK\",\"" + std::string(63, 'a') + "g\",true]",
       "nostr: hex field has a non-hex character"},
      {"[\"OK\",\"" + kId + "\",\"true\"]", "relay: OK accepted flag is not a bool"},
      {"[\"OK\",\"" + kId + "\"]", "relay: OK accepted flag is not a bool"},
      {"[\"EOSE\"]", "relay: message field is not a string"},
      {"[\"CLOSED\",1]", "relay: message field is not a string"},
  };
  for (const auto& [text, message] : refused) {
    auto r = parse(text);
    ASSERT_FALSE(r.has_value()) << text.substr(0, 60);
    EXPECT_EQ(r.error(), Error::validation(message)) << text.substr(0, 60);
  }
  // Exactly at the cap is read (and then judged on its contents).
  std::string at_cap = "[\"NOTICE\",\"" + std::string(kMaxRelayMessageBytes - 14, 'n') + "\"]";
  // The prefix `["NOTICE","` is 11 bytes and the closing `"]` 2, so 11 + (cap − 14) + 2 = cap − 1.
  ASSERT_EQ(at_cap.size(), kMaxRelayMessageBytes - 1);
  // The space brings the text to exactly the cap; trailing white space is allowed, as the padded
  // OK above shows.
  at_cap += " ";
  EXPECT_TRUE(parse(at_cap).has_value());
}

// Events honest relays store and serve as written: past this wallet's caps on tags, with members
// of any kind and depth beside the event's own (and elements after the event), with a key written
// in upper-case hex. Each is read whole, so that it proves itself (or not) and counts as what it
// is; only the event's own members are read, the rest stepped past unread however deep it nests.
TEST(RelayMessageParse, EveryEventARelayStoresIsReadWhateverElseItCarries) {
  const std::string to = fx::recipient_hex(7);
  // `after` is placed inside the array right behind the event, to add elements after it.
  const auto wrapped = [](const std::string& event_text, const std::string& after = "") {
    return "[\"EVENT\",\"qv-9\"," + event_text + after + "]";
  };
  // Returns the parsed event, or nothing after recording the failure with the start of the text.
  const auto read = [&](const std::string& text) -> std::optional<event::Event> {
    auto m = RelayMessage::parse(text);
    EXPECT_TRUE(m) << (m ? "" : m.error().display()) << " " << text.substr(0, 80);
    if (!m || !m->get<RelayMessage::Event>()) return std::nullopt;
    EXPECT_EQ(m->get<RelayMessage::Event>()->subscription_id, "qv-9");
    return m->get<RelayMessage::Event>()->event;
  };

  // 34 tags, one of 9 texts of 2000 bytes each.
  const auto key = key::EphemeralNostrKey::generate().value();
  auto many = fx::past_our_caps(to, 1700000000);
  many.tags.push_back(event::Tag(9, std::string(2000, 't')));
  many = fx::signed_as_written(key, std::move(many));
  auto got = read(wrapped(many.to_json()));
  ASSERT_TRUE(got);
  // The event is read as written and its proof holds, yet verify still refuses it for its tags:
  // parsing reads past the caps and leaves them to verify.
  EXPECT_EQ(*got, many);
  EXPECT_TRUE(got->verify_proof());
  EXPECT_EQ(got->verify().error(), Error::validation("nostr: event has too many tags"));

  // Members and elements nested far deeper than the reader's cap, numbers as JSON writes them.
  const auto ev = fx::signed_event(to, "beside deep members", 1700000001);
  // (Within the size of one relay message: 15,000 arrays, 2,000 objects.)
  const std::string deep = std::string(15000, '[') + std::string(15000, ']');
  std::string objects;
  // Two thousand nested objects, each opening with a "created_at" key, the innermost value a
  // number in exponent form.
  for (int i = 0; i < 2000; ++i) objects += "{\"created_at\":";
  objects += "-1.5e+3" + std::string(2000, '}');
  // The event's text without its opening brace, so that prefixing `{"x":…,` puts a foreign member
  // before the event's own.
  const std::string body = ev.to_json().substr(1);
  // Four placements: a deep array member first, nested objects first, a deep member last, and
  // extra elements after the event in the array.
  for (const std::string& text :
       {wrapped("{\"x\":" + deep + "," + body), wrapped("{\"x\":" + objects + "," + body),
        wrapped(ev.to_json().substr(0, ev.to_json().size() - 1) + ",\"y\":" + deep + "}"),
        wrapped(ev.to_json(), "," + deep + ",{\"z\":" + objects + "},-0.5,null")}) {
    // Each text stays under the message cap, so only the nesting and the foreign members are under
    // test.
    ASSERT_LT(text.size(), kMaxRelayMessageBytes);
    got = read(text);
    ASSERT_TRUE(got);
    // The inner "created_at" keys are not taken as the event's own: the event read equals the one
    // written.
    EXPECT_EQ(*got, ev);
  }

  // A key written in upper-case hex, the id the hash of that text.
  auto upper = fx::signed_event(to, "upper", 1700000002);
  upper.pubkey_as_written = fx::upper_hex(key);
  upper = fx::signed_as_written(key, std::move(upper));
  got = read(wrapped(upper.to_json()));
  ASSERT_TRUE(got);
  // The upper-case key is kept as written, and the proof over that text verifies.
  EXPECT_EQ(*got, upper);
  EXPECT_TRUE(got->verify_proof());

  // What is read keeps every rule; what is stepped past must still be JSON.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {wrapped("{\"id\":\"" + kId + "\"," + body), "json: duplicate object key"},
      {wrapped("{\"x\":[1,]," + body), "json: value has an unexpected leading character"},
      {wrapped("{\"x\":-," + body), "json: malformed number"},
      {wrapped(ev.to_json(), ",1 2"), "json: expected , or ] in array"},
      {wrapped(ev.to_json()) + " x", "json: trailing data after the value"},
      {wrapped("{\"tags\":" + deep + "," + body.substr(body.find("\"content\""))),
       "json: nesting is deeper than the cap"},
  };
  for (const auto& [text, message] : refused) {
    auto r = RelayMessage::parse(text);
    ASSERT_FALSE(r.has_value()) << text.substr(0, 80);
    EXPECT_EQ(r.error(), Error::validation(message)) << text.substr(0, 80);
  }
}

// Ends are trimmed; each control character or non-ASCII code point becomes one '.', so é and the
// em dash each give one dot. Past 120 characters the text is cut there and "..." appended: 119
// 'r', the emoji as one dot, then 'x' cut, gives 119 'r' and four dots.
TEST(RelayMessageParse, ReasonsAreCleanedBeforeAnyoneShowsThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  blocked: spam \n", "blocked: spam"},
      {"a\tb", "a.b"},
      {"caf\xc3\xa9 \xe2\x80\x94 ok", "caf. . ok"},
      {"\xe2\x80\x83pad\xe2\x80\x83", "pad"},  // Unicode white space is trimmed too
      {"\x1b[31mred", ".[31mred"},
      {std::string(120, 'r'), std::string(120, 'r')},
      {std::string(200, 'r'), std::string(120, 'r') + "..."},
      {std::string(119, 'r') + "\xf0\x9f\x98\x80x", std::string(119, 'r') + "...."},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_relay_reason(in), want) << in;
}

TEST(RelayPublish, OkForOtherIdsIsIgnoredAndTheReasonComesBackClean) {
  const auto ev = fx::signed_event(fx::recipient_hex(2), "content");
  // Before its own OK the relay sends an OK for another id, a NOTICE, an EOSE and a text that is
  // not JSON; publish must pass over all of them.
  ScriptedRelay server([&](Peer& p) {
    auto req = p.read_text();
    p.send_text("[\"OK\",\"" + kId + "\",true,\"other\"]");
    p.send_text("[\"NOTICE\",\"hello\"]");
    p.send_text("[\"EOSE\",\"x\"]");
    p.send_text("not json");
    // The JSON escapes decode to a tab and é, which the cleaning turns into dots after trimming:
    // "blocked:.no.".
    p.send_text("[\"OK\",\"" + event::hex(ev.id) + "\",false,\"  blocked:\\tno\\u00e9 \"]");
    // The echo follows the OK, so it is still queued for recv_text after publish returns.
    if (req) p.send_text(*req);  // echo, for the test to see what was sent
    p.wait_closed();
  });
  auto conn = fx::dial(server);
  ASSERT_TRUE(conn.has_value());
  auto ack = conn->publish(ev, 5s);
  ASSERT_TRUE(ack.has_value()) << ack.error().display();
  EXPECT_EQ(*ack, (RelayAck{false, "blocked:.no."}));
  // The client sends the event as ["EVENT", event], with no subscription id.
  EXPECT_EQ(conn->recv_text(5s).value(), "[\"EVENT\"," + ev.to_json() + "]");
}

TEST(RelayPublish, WithoutAnOkTheFailureSaysWhy) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> script;
    Error want;
  };
  // The AUTH cases give the same error whether the relay then waits or hangs up; an OK with a
  // short id fails to parse and is reported as unreadable; a binary frame (0x82) is a validation
  // error, not an abort.
  const std::vector<Case> cases = {
      {"silence", [](Peer& p) { p.wait_closed(); }, Error::abort("relay: no OK before the deadline")},
      {"AUTH then silence",
       [](Peer& p) {
         p.send_text("[\"AUTH\",\"challenge\"]");
         p.wait_closed();
       },
       Error::abort("relay: demanded a NIP-42 AUTH challenge instead of an OK")},
      {"AUTH then hang-up",
       [](Peer& p) { p.send_text("[\"AUTH\",\"challenge\"]"); },
       Error::abort("relay: demanded a NIP-42 AUTH challenge instead of an OK")},
      {"unreadable then silence",
       [](Peer& p) {
         p.send_text("[\"OK\",\"short\",true]");
         p.wait_closed();
       },
       Error::abort("relay: sent a message this build cannot read instead of an OK")},
      {"hang-up before the deadline", [](Peer& p) { p.read_text(); },
       Error::abort("relay: connection closed")},
      {"binary frame", [](Peer& p) { p.send_frame(0x82, "x"); p.wait_closed(); },
       Error::validation("relay: binary frame")},
      {"a flood of events and never an OK",
       [](Peer& p) {
         const std::string ev =
             "[\"EVENT\",\"s\"," + fx::signed_event(fx::recipient_hex(4), "flood").to_json() + "]";
         // Sends until the server is stopping or a send fails, so the client never goes idle
         // before the deadline.
         while (!p.stopping() && p.send_text(ev)) {
         }
       },
       Error::abort("relay: no OK before the deadline")},
  };
  const auto ev = fx::signed_event(fx::recipient_hex(3), "c");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRelay server(c.script);
    auto conn = fx::dial(server);
    ASSERT_TRUE(conn.has_value());
    const auto start = std::chrono::steady_clock::now();
    auto ack = conn->publish(ev, 300ms);
    // Even the flood finishes well within 3 s of a 300 ms deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_FALSE(ack.has_value());
    EXPECT_EQ(ack.error(), c.want);
  }
}

TEST(RelaySubscribe, RequestShapeAndIdRule) {
  std::promise<std::string> got;
  ScriptedRelay server([&](Peer& p) {
    got.set_value(p.read_text().value_or(""));
    p.wait_closed();
  });
  auto conn = fx::dial(server);
  ASSERT_TRUE(conn.has_value());
  // Rejected ids: 65 characters (one past the 64 accepted below), an underscore, a space and a
  // non-ASCII character.
  for (const std::string& bad : {std::string(65, 'a'), std::string("qv_1"), std::string("qv 1"),
                                std::string("\xc3\xa9")}) {
    EXPECT_EQ(conn->subscribe(bad, "{}").error(),
              Error::validation("relay: subscription id has an invalid shape"));
  }
  ASSERT_TRUE(conn->subscribe(std::string(64, 'Z'), "{\"kinds\":[4444]}").has_value());
  // The first text the relay received is the valid REQ, so none of the rejected ids reached it;
  // the id and filter are sent verbatim.
  EXPECT_EQ(got.get_future().get(), "[\"REQ\",\"" + std::string(64, 'Z') + "\",{\"kinds\":[4444]}]");
  // An empty id passes the shape check.
  EXPECT_TRUE(conn->subscribe("", "{}").has_value());
}

}  // namespace
}  // namespace quorvane::net::nostr::relay
