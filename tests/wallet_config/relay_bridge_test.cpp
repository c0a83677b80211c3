// Relay endpoints, the relay list and Tor bridge lines.
#include <gtest/gtest.h>

#include "net/nostr/relay_url.h"
#include "wallet/config/config.h"

namespace quorvane::wallet::config {
namespace {

using net::nostr::relay::RelayUrl;

// Tests RelayUrl::parse, parse_relay_list and parse_bridge_lines against tables of accepted and
// refused inputs with their exact messages. A relay URL splits into host, port (80 for ws and 443
// for wss when none is given), path ("/" when none is given) and a tls flag, and as_str returns
// the input text unchanged. The list splits at semicolons, trims items and drops empty ones. It
// refuses wss endpoints, two items with the same scheme, host (ignoring case) and port, and more
// than 32 relays. Bridge lines are split the same way and checked for a transport name, a
// host:port, control characters or quotes, a 1024-byte cap and at most 16 lines.
struct AcceptCase {
  std::string text;
  std::string host;
  uint16_t port;
  std::string path;
  bool tls;
};

TEST(RelayUrlParse, Accepts) {
  // A 255-byte host is accepted while a 256-byte one is refused below, which puts the host cap at
  // 255.
  const std::string host255(255, 'h');
  const std::string long_path = "ws://h/" + std::string(512 - 7, 'p');  // exactly 512 bytes
  const std::vector<AcceptCase> cases = {
      {"ws://relay.example:7447/nostr?x=1#f", "relay.example", 7447, "/nostr?x=1#f", false},
      {"wss://relay.example", "relay.example", 443, "/", true},
      {"ws://relay.example", "relay.example", 80, "/", false},
      {"ws://relay.example/", "relay.example", 80, "/", false},
      {"ws://Relay-1.Example:+8080", "Relay-1.Example", 8080, "/", false},
      {"ws://abc.onion:65535/a/b", "abc.onion", 65535, "/a/b", false},
      {"ws://10.0.0.1", "10.0.0.1", 80, "/", false},
      {"ws://h/a@b", "h", 80, "/a@b", false},  // "@" in the path is not userinfo
      {"ws://" + host255, host255, 80, "/", false},
      {long_path, "h", 80, long_path.substr(6), false},
  };
  // Every accepted URL round-trips: as_str gives back the exact input, even where the port or path
  // was filled in by default.
  for (const auto& c : cases) {
    auto r = RelayUrl::parse(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(r->host, c.host) << c.text;
    EXPECT_EQ(r->port, c.port) << c.text;
    EXPECT_EQ(r->path, c.path) << c.text;
    EXPECT_EQ(r->tls, c.tls) << c.text;
    EXPECT_EQ(r->as_str(), c.text);
  }
}

TEST(RelayUrlParse, Refuses) {
  const std::string cap = "relay: url exceeds the length cap";
  const std::string scheme = "relay: url must start with ws:// or wss://";
  const std::string auth = "relay: url authority is empty or carries userinfo";
  const std::string port = "relay: url port is invalid";
  const std::string host = "relay: url host has an invalid character";
  // The scheme must begin the text and match case-sensitively; brackets, underscores, spaces,
  // non-ASCII bytes and a second colon all fail the host check.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ws://h/" + std::string(513 - 7, 'p'), cap},
      {"ws://bad_host/" + std::string(600, 'p'), cap},  // the cap is checked first
      {"http://relay.example", scheme},
      {"WS://relay.example", scheme},
      {"ws:/relay.example", scheme},
      {" ws://relay.example", scheme},
      {"", scheme},
      {"ws://user@relay.example", auth},
      {"ws://user:pw@relay.example:80", auth},
      {"ws://", auth},
      {"ws:///path", auth},
      {"ws://relay.example:", port},
      {"ws://relay.example:0", port},
      {"ws://relay.example:65536", port},
      {"ws://relay.example:-1", port},
      {"ws://relay.example:8o", port},
      {"ws://relay.example: 80", port},
      {"ws://relay_example", host},
      {"ws://:80", host},
      {"ws://[::1]:80", host},
      {"ws://relay.example:80:81", host},  // the host keeps the first colon
      {"ws://relay example", host},
      {"ws://r\xC3\xA9lay.example", host},
      {"ws://" + std::string(256, 'h'), host},
      {"ws://bad_host:0", host},  // the host is judged before port 0
  };
  // Every refusal carries the Validation kind, whichever part of the URL is at fault.
  for (const auto& [text, msg] : cases) {
    auto r = RelayUrl::parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Validation) << text;
    EXPECT_EQ(r.error().message(), msg) << text;
  }
}

// The publish quorum counts distinct relays, so one relay may be listed once however it is
// written: the scheme, the host (in any letter case) and the port (explicit or the scheme's own)
// name the relay; a path does not make another one.
TEST(RelayList, OneRelayWrittenSeveralWaysIsRefused) {
  const std::string same =
      "discovery.relays: items {} and {} name the same relay (the same host and port, written "
      "another way) — list each relay once (the publish quorum counts DISTINCT relays)";
  // Fills the two {} slots in order with the 1-based positions of the clashing pair; for example,
  // "b;a:80;a" gives 2 and 3.
  const auto at = [&](int a, int b) {
    std::string m = same;
    m.replace(m.find("{}"), 2, std::to_string(a));
    m.replace(m.find("{}"), 2, std::to_string(b));
    return m;
  };
  const struct {
    std::string list;
    std::string error;  // empty: accepted
  } cases[] = {
      {"ws://a.onion;ws://a.onion/", at(1, 2)},
      {"ws://a.onion;ws://a.onion/;ws://a.onion:80", at(1, 2)},
      {"ws://b.onion;ws://a.onion:80;ws://a.onion", at(2, 3)},
      {"ws://A.onion;ws://a.ONION", at(1, 2)},
      {"ws://a.onion:8080/x;ws://a.onion:+8080/y", at(1, 2)},
      {"ws://a.onion/inbox;ws://a.onion/outbox", at(1, 2)},
      {"ws://a.onion;ws://a.onion:81", ""},
      {"ws://a.onion;ws://b.onion/", ""},
  };
  // The first clashing pair is reported, and a different path never makes two entries distinct,
  // while a different port (80 against 81) does.
  for (const auto& c : cases) {
    auto parsed = parse_relay_list(c.list);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << c.list;
    } else {
      ASSERT_FALSE(parsed) << c.list;
      EXPECT_EQ(parsed.error().message(), c.error) << c.list;
    }
  }
}

TEST(RelayList, Parsing) {
  // Spaces around items are trimmed, and the empty items from ";;" and the trailing "; " are
  // dropped.
  auto two = parse_relay_list("  ws://a.onion ; ws://b.onion:81/x ;; ");
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*two, (std::vector<std::string>{"ws://a.onion", "ws://b.onion:81/x"}));

  EXPECT_TRUE(parse_relay_list("")->empty());
  EXPECT_TRUE(parse_relay_list(" ; ;")->empty());

  // An exact repeat after trimming gets a plainer message than the clash between two spellings of
  // one relay shown above.
  auto twice = parse_relay_list("ws://a.onion; ws://a.onion ");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display(),
            "config invalid: discovery.relays: the same relay is listed twice (the publish "
            "quorum counts DISTINCT relays)");

  // wss is valid URL syntax, but the list refuses it with its own message about the missing TLS
  // stack.
  auto wss = parse_relay_list("ws://a.onion;wss://b.onion");
  ASSERT_FALSE(wss);
  EXPECT_EQ(wss.error().message(),
            "discovery.relays: wss:// endpoints need a TLS stack this build does not carry — use "
            "ws:// relays (the Tor circuit already carries the confidentiality)");

  // A URL parse failure is wrapped in the discovery.relays prefix together with the validation
  // text of the URL.
  auto bad = parse_relay_list("ws://a.onion;nostr.example");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "discovery.relays: validation failed: relay: url must start with ws:// or wss://");

  std::string list;
  // Each of the 32 items ends in ';', so the last split item is empty and dropped; 32 relays pass,
  // and a 33rd is refused as too many.
  for (int i = 0; i < 32; ++i) list += "ws://r" + std::to_string(i) + ".onion;";
  auto full = parse_relay_list(list);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->size(), 32u);
  EXPECT_EQ(full->front(), "ws://r0.onion");
  auto over = parse_relay_list(list + "ws://r32.onion");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "discovery.relays: too many relays");
  // A 33rd item that is itself bad reports its own fault first.
  over = parse_relay_list(list + "wss://r32.onion");
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message().find("wss://"), std::string::npos);
}

TEST(BridgeLines, Parsing) {
  // Items keep their inner spacing, such as the double space after snowflake; only the outer
  // spaces are trimmed.
  auto ok = parse_bridge_lines(
      " obfs4 192.0.2.1:443 0123456789ABCDEF cert=abc+/= iat-mode=0 ;"
      "snowflake  [2001:db8::1]:443;; meek_lite 192.0.2.2:80 url=https://x ");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (std::vector<std::string>{
                     "obfs4 192.0.2.1:443 0123456789ABCDEF cert=abc+/= iat-mode=0",
                     "snowflake  [2001:db8::1]:443", "meek_lite 192.0.2.2:80 url=https://x"}));

  const std::string name =
      "tor.bridges: each line must start with a transport name (e.g. obfs4, snowflake)";
  const std::string addr = "tor.bridges: each line needs a host:port after the transport name";
  const std::string ctrl = "tor.bridges: a bridge line has a control character or a quote";
  // Transport names must be lower case and without hyphens; a tab and non-ASCII bytes fail the
  // control-character check, and one bad line refuses the whole list.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"Obfs4 192.0.2.1:443", name},
      {"obfs-4 192.0.2.1:443", name},
      {"192.0.2.1:443", name},
      {"obfs4", addr},
      {"obfs4 192.0.2.1", addr},
      {"obfs4\t192.0.2.1:443", ctrl},
      {"obfs4 192.0.2.1:443 cert=\"x\"", ctrl},
      {"obfs4 h\xC3\xA9:443", ctrl},
      {"obfs4 192.0.2.1:443 " + std::string(1100, 'a'),
       "tor.bridges: a bridge line exceeds the length cap"},
      {"obfs4 1.2.3.4:1; Obfs4 1.2.3.4:1", name},
  };
  for (const auto& [text, msg] : refused) {
    auto r = parse_bridge_lines(text);
    ASSERT_FALSE(r) << text;
    // Every bridge refusal has the Invalid kind, unlike relay URL refusals, which have the
    // Validation kind.
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::Invalid);
    EXPECT_EQ(r.error().message(), msg) << text;
  }

  std::string line1024 = "obfs4 1.2.3.4:443 " + std::string(1024 - 18, 'a');
  ASSERT_EQ(line1024.size(), 1024u);
  EXPECT_TRUE(parse_bridge_lines(line1024));

  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "obfs4 10.0.0." + std::to_string(i) + ":443;";
  // Sixteen lines are accepted and a seventeenth is refused, which puts the limit at 16.
  EXPECT_EQ(parse_bridge_lines(sixteen)->size(), 16u);
  auto over = parse_bridge_lines(sixteen + "obfs4 10.0.0.99:443");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "tor.bridges: too many bridge lines");
}

}  // namespace
}  // namespace quorvane::wallet::config
