// The websocket client against a scripted server: what goes out on the wire, the upgrade it
// accepts and refuses, and every hostile frame sequence ending in its own fixed error, within
// its deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "net/nostr/relay_connection.h"
#include "platform/random.h"
#include "relay_fixture.h"
#include "support/scripted_relay.h"

namespace quorvane::net::nostr::relay {
namespace {

using namespace std::chrono_literals;
using testing::ClientFrame;
using testing::ScriptedRelay;
using Peer = ScriptedRelay::Peer;

using fx::dial;

TEST(RelayWebsocket, UpgradeRequestCarriesPathHostAndAFreshKey) {
  std::promise<std::string> request;
  ScriptedRelay server([&](Peer& p) {
    request.set_value(p.request());
    p.wait_closed();
  });
  // The query string stays in the request target. The Host header expected below carries no port,
  // although the relay listens on a non-default one.
  auto url = RelayUrl::parse("ws://127.0.0.1:" + std::to_string(server.port()) + "/nostr?x=1");
  ASSERT_TRUE(url.has_value());
  auto stream = platform::TcpStream::connect(platform::SocketAddress::loopback_v4(server.port()));
  ASSERT_TRUE(stream.has_value());
  // from_stream skips dialling and runs the upgrade on an already connected stream. It succeeds
  // here because the scripted server answers honestly by default, so the request has been sent by
  // the time the future below is read.
  auto conn = RelayConnection::from_stream(*url, std::move(*stream));
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  // This blocks until the server thread has captured the raw request head. That keeps the string
  // comparisons below free of races with the server.
  const std::string head = request.get_future().get();
  const std::string prefix =
      "GET /nostr?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Key: ";
  ASSERT_TRUE(head.starts_with(prefix)) << head;
  const std::string rest = head.substr(prefix.size());
  // Sixteen random bytes encode to 24 base64 characters: fifteen bytes make twenty characters, and
  // the last byte makes four ending in "==". So the key ends at offset 24 and offset 22 holds the
  // first pad character.
  EXPECT_EQ(rest.substr(24), "\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(rest[22], '=');  // 16 random bytes in padded base64
  EXPECT_EQ(conn->debug(), "RelayConnection(127.0.0.1:" + std::to_string(server.port()) + ")");
}

TEST(RelayWebsocket, AcceptTokenMatchesTheStandardExample) {
  // The key and token pair is fixed. The token is derived only from the key string, so no
  // connection is needed to check it.
  EXPECT_EQ(websocket_accept_token("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(RelayWebsocket, UpgradeResponses) {
  // One scripted upgrade answer and the outcome dial must give for it.
  struct Case {
    const char* name;
    // Builds the raw response from the client's Sec-WebSocket-Key. An empty optional is never
    // returned by the cases below.
    std::function<std::optional<std::string>(const std::string& key)> response;
    std::optional<ErrorKind> kind;  // nothing: the upgrade succeeds
    std::string message;
  };
  auto accept = [](const std::string& key) { return websocket_accept_token(key); };
  const std::vector<Case> cases = {
      {"any reason phrase, header in any case",
       [&](const std::string& k) {
         return std::optional<std::string>(
             "HTTP/1.1 101 Whatever\r\nUPGRADE: WebSocket\r\n"
             "sec-websocket-accept:  " +
             accept(k) + "\r\n\r\n");
       },
       std::nullopt, ""},
      {"status 200",
       [&](const std::string& k) {
         return std::optional<std::string>(
             "HTTP/1.1 200 OK\r\nUpgrade: websocket\r\n"
             "Sec-WebSocket-Accept: " +
             accept(k) + "\r\n\r\n");
       },
       ErrorKind::Abort, "relay: the relay refused the websocket upgrade"},
      {"no upgrade header",
       [&](const std::string& k) {
         return std::optional<std::string>(
             "HTTP/1.1 101 Switching Protocols\r\n"
             "Sec-WebSocket-Accept: " +
             accept(k) + "\r\n\r\n");
       },
       ErrorKind::Abort, "relay: upgrade response is missing its upgrade header"},
      {"no accept token",
       [&](const std::string&) {
         return std::optional<std::string>(
             "HTTP/1.1 101 Switching Protocols\r\n"
             "Upgrade: websocket\r\n\r\n");
       },
       ErrorKind::Abort, "relay: upgrade response does not answer our websocket key"},
      {"accept token for another key",
       [&](const std::string&) {
         return std::optional<std::string>(
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket"
             "\r\nSec-WebSocket-Accept: " +
             accept("dGhlIHNhbXBsZSBub25jZQ==") + "\r\n\r\n");
       },
       ErrorKind::Abort, "relay: upgrade response does not answer our websocket key"},
      {"exactly 8192 bytes",
       [&](const std::string& k) {
         std::string r = ScriptedRelay::honest_upgrade(k);
         // The new header is inserted before the final blank line. It adds 7 bytes for "X-Pad: "
         // and 2 for its CRLF, hence the 9. The padding length therefore brings the whole response
         // to exactly the target size, and the cap is inclusive.
         r.insert(r.size() - 2, "X-Pad: " + std::string(8192 - r.size() - 9, 'p') + "\r\n");
         EXPECT_EQ(r.size(), 8192u);
         return std::optional<std::string>(r);
       },
       std::nullopt, ""},
      {"8193 bytes",
       [&](const std::string& k) {
         std::string r = ScriptedRelay::honest_upgrade(k);
         r.insert(r.size() - 2, "X-Pad: " + std::string(8193 - r.size() - 9, 'p') + "\r\n");
         return std::optional<std::string>(r);
       },
       ErrorKind::Validation, "relay: upgrade response exceeds the cap"},
      {"endless header block",
       [&](const std::string&) {
         // The header block never ends with a blank line. The client must stop at the cap rather
         // than keep reading for its end.
         return std::optional<std::string>("HTTP/1.1 101 OK\r\n" + std::string(20000, 'h'));
       },
       ErrorKind::Validation, "relay: upgrade response exceeds the cap"},
      {"hang-up mid response",
       [&](const std::string&) { return std::optional<std::string>("HTTP/1.1 101 Swi"); },
       ErrorKind::Abort, "relay: connection closed during the upgrade"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server with an empty peer script. Only the upgrade answer differs
    // between cases.
    ScriptedRelay server(
        [](Peer&) {}, [&](const std::string&, const std::string& key) { return c.response(key); });
    auto conn = dial(server);
    if (!c.kind) {
      EXPECT_TRUE(conn.has_value()) << conn.error().display();
    } else {
      ASSERT_FALSE(conn.has_value());
      // Errors compare by kind and message together, so each case pins its exact text.
      EXPECT_EQ(conn.error(), Error(*c.kind, c.message));
    }
  }
}

// Sleeps in small steps so the server can stop; false once it stops.
bool nap(Peer& p, std::chrono::milliseconds d) {
  // The loop checks stopping every 5 ms, so a server shutting down is not held up by a long nap.
  const auto until = std::chrono::steady_clock::now() + d;
  while (!p.stopping() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  return !p.stopping();
}

// The upgrade as a whole is bound by the connection's I/O time-out: a relay that never answers,
// and one that drips an honest answer a byte at a time (each byte well within the time-out, the
// whole far beyond it), both end there as a time-out.
TEST(RelayWebsocket, TheWholeUpgradeIsBoundByTheIoTimeout) {
  // Returning an empty response means the scripted relay sends nothing on its own. That leaves the
  // whole upgrade answer to each peer script.
  const auto manual = [](const std::string&, const std::string&) {
    return std::optional<std::string>("");
  };
  ScriptedRelay silent([](Peer& p) { p.wait_closed(); }, manual);
  ScriptedRelay dripping(
      [](Peer& p) {
        // One byte is sent per 50 ms. Each gap is far under the 600 ms budget, so only a bound on
        // the whole upgrade, not a per-read one, can end it.
        for (char c : ScriptedRelay::honest_upgrade(p.key())) {
          // The script stops as soon as a write fails or the server stops, so the thread ends once
          // the client has given up.
          if (!p.send_raw(std::string(1, c)) || !nap(p, 50ms)) return;
        }
        p.wait_closed();
      },
      manual);
  for (const ScriptedRelay* server : {&silent, &dripping}) {
    const auto start = std::chrono::steady_clock::now();
    auto conn = dial(*server, 600ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error(), Error::abort("relay: upgrade response timed out"));
    // The lower bound of 550 ms gives 50 ms of tolerance. It shows the client waited out its
    // time-out instead of failing early.
    EXPECT_GE(took, 550ms);
    EXPECT_LT(took, 4s);  // the honest answer takes over 6 s to drip
  }
}

// The OS random source failing fails the connection itself, whether it fails for the upgrade's
// key after the SOCKS step or for a frame's mask: its owner sees why and never reads on from a
// half-made state.
TEST(RelayWebsocket, AFailedRandomDrawFailsTheConnection) {
  ScriptedRelay relay([](Peer& p) { p.wait_closed(); });
  fx::FakeTorRelays tor;
  ASSERT_TRUE(tor.ready());
  const auto url = RelayUrl::parse(tor.onion_url(relay.port())).value();
  // Every random draw fails with the same error. The test can therefore assert that exact error
  // surfaces both from the call and as the connection's failure.
  const auto no_randomness = [](std::span<uint8_t>) -> Status {
    return fail(Error::abort("OS random source failed"));
  };

  // The randomness is swapped only after open returns. The draw that fails is the key taken after
  // the SOCKS step, inside wait_open.
  auto opening = RelayConnection::open(tor.socks_addr(), url, 5s);
  ASSERT_TRUE(opening.has_value()) << opening.error().display();
  platform::set_random_source_for_tests(no_randomness);
  const Status opened = opening->wait_open(platform::deadline_after(Clock::now(), 10s));
  // The real source is restored right away, so the later dial in this test can draw its upgrade
  // key.
  platform::set_random_source_for_tests({});
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), Error::abort("OS random source failed"));
  EXPECT_EQ(opening->failure(), Error::abort("OS random source failed"));
  // A second wait returns the stored failure at once. It does not retry the upgrade from a
  // half-made state.
  EXPECT_FALSE(opening->wait_open(platform::deadline_after(Clock::now(), 1s)).has_value());

  auto open = dial(relay);
  ASSERT_TRUE(open.has_value()) << open.error().display();
  platform::set_random_source_for_tests(no_randomness);
  // subscribe has to mask its outgoing frame. Only the mask draw fails here, since the upgrade
  // already succeeded with real randomness.
  const Status sent = open->subscribe("qv-1", "{}");
  platform::set_random_source_for_tests({});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(open->failure(), Error::abort("OS random source failed"));
}

// A relay that floods pings and never reads: the pongs cannot all be written, so the read ends
// by its deadline (not the socket's time-out) and the connection is failed for good.
TEST(RelayWebsocket, APingFloodThatNeverReadsCannotHoldTheReaderPastItsDeadline) {
  ScriptedRelay server([](Peer& p) {
    // 125 bytes is the largest control payload in the short length form. Each ping therefore
    // forces a full-size pong.
    const std::string ping(125, 'p');
    // The server writes pings until its sends fail and never reads. The client's pong writes
    // eventually block once the socket buffers fill.
    while (p.send_frame(0x89, ping)) {
    }
  });
  const auto is_write_failure = [](const Error& e) {
    return e == Error::abort("relay: a write did not finish before the deadline") ||
           e == Error::abort("relay: the relay does not read what we send");
  };
  auto conn = dial(server, 30s);
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  // Each read ends by its own deadline; once the unread pongs pile up (how soon depends on the
  // machine: the socket buffers fill first) the connection has failed for good.
  std::optional<Error> last;
  // At most 60 reads of 500 ms each are tried. The loop stops at the first read after which the
  // connection holds a permanent failure.
  for (int i = 0; i < 60 && !conn->failure(); ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto got = conn->recv_text(500ms);
    // The 5 s bound is ten times the read deadline. A pong write blocked on the full socket must
    // not stretch the read past its own deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(got.has_value());
    last = got.error();
  }
  ASSERT_TRUE(conn->failure().has_value());
  EXPECT_TRUE(is_write_failure(*conn->failure())) << conn->failure()->display();
  // The read that failed the connection returns that same failure. Every later read returns it
  // too, even with a longer deadline.
  EXPECT_EQ(last, conn->failure());
  EXPECT_EQ(conn->recv_text(5s).error(), *conn->failure());

  // A publish to it ends within its own time-out as well.
  auto again = dial(server, 30s);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  const auto start = std::chrono::steady_clock::now();
  // The publish either cannot finish writing or never gets an OK. Both ends must come within its 1
  // s time-out.
  auto ack = again->publish(fx::signed_event(fx::recipient_hex(1), "x"), 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(ack.has_value());
  EXPECT_TRUE(is_write_failure(ack.error()) ||
              ack.error() == Error::abort("relay: no OK before the deadline"))
      << ack.error().display();
}

TEST(RelayWebsocket, OutboundFramesUseTheirLengthFormAndAFreshMask) {
  std::promise<std::vector<ClientFrame>> seen;
  ScriptedRelay server([&](Peer& p) {
    std::vector<ClientFrame> frames;
    // The server reads six frames: the five sizes plus "end". The oversized message in between
    // must never reach the wire.
    for (int i = 0; i < 6; ++i) {
      auto f = p.read_frame();
      if (!f) break;
      frames.push_back(std::move(*f));
    }
    seen.set_value(std::move(frames));
    p.wait_closed();
  });
  auto conn = dial(server);
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  const std::vector<size_t> sizes = {0, 125, 126, 65535, 65536};
  for (size_t n : sizes) {
    // The sizes straddle each length-form boundary. 125 is the last short form, 126 and 65535 use
    // the 2-byte form, and 65536 needs the 8-byte form. Each payload uses its own letter, so a
    // shifted frame would be caught.
    ASSERT_TRUE(conn->send_text(std::string(n, 'a' + static_cast<char>(n % 26))).has_value());
  }
  // One over the cap is refused before a byte is written: the next frame the server reads is the
  // small one after it.
  auto over = conn->send_text(std::string(65537, 'x'));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), Error::validation("relay: outbound message exceeds the cap"));
  ASSERT_TRUE(conn->send_text("end").has_value());

  auto frames = seen.get_future().get();
  ASSERT_EQ(frames.size(), 6u);
  // Every byte has the mask bit 0x80 set. 0xFE means 126, the 2-byte form, for sizes 126 and
  // 65535. 0xFF means 127, the 8-byte form, for 65536. The last entry is 3, for "end".
  const std::vector<uint8_t> length_bytes = {0x80, 0x80 | 125, 0xFE, 0xFE, 0xFF, 0x80 | 3};
  std::set<std::string> masks;
  for (size_t i = 0; i < frames.size(); ++i) {
    // 0x81 is FIN plus the text opcode. Every outbound message goes out as a single unfragmented
    // frame.
    EXPECT_EQ(frames[i].first_byte, 0x81);
    EXPECT_TRUE(frames[i].masked);
    EXPECT_EQ(frames[i].length_byte, length_bytes[i]) << i;
    masks.insert(std::string(reinterpret_cast<const char*>(frames[i].mask), 4));
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(frames[i].payload, std::string(sizes[i], 'a' + static_cast<char>(sizes[i] % 26)));
  }
  EXPECT_EQ(frames[5].payload, "end");
  // Requiring five distinct masks out of six allows one chance collision. A fixed or reused mask
  // would still fail.
  EXPECT_GE(masks.size(), 5u);  // fresh random keys (six equal draws would be astronomically rare)
}

std::string fragments(size_t count, size_t each) {
  // This gives the text a run of fragments should reassemble into, with every fragment filled with
  // 'f'.
  return std::string(count * each, 'f');
}

// One scripted server sends its frames; the client's first recv_text must give `want`.
struct InboundCase {
  const char* name;
  std::function<void(Peer&)> send;
  std::optional<std::string> text;  // the message, or else the error below
  // This is used only when text is empty. The default is never compared in cases that expect a
  // message.
  Error error = Error::validation("");
};

TEST(RelayWebsocket, InboundFramesEachEndInTheirOwnResult) {
  auto thousand = [](size_t each) {
    return [each](Peer& p) {
      const std::string part(each, 'f');
      p.send_frame(0x01, part);
      // The loop adds 998 middle frames. With the opening and final frames that makes 1000 frames
      // of `each` bytes, so 250 bytes each gives 250000 and 300000 sets the two sides of the
      // message cap.
      for (int i = 1; i < 999; ++i) p.send_frame(0x00, part);
      p.send_frame(0x80, part);
    };
  };
  const std::vector<InboundCase> cases = {
      {"8-byte length form for 5 bytes", [](Peer& p) { p.send_frame(0x81, "hello", 127); },
       "hello"},
      {"2-byte length form for 5 bytes", [](Peer& p) { p.send_frame(0x81, "hello", 126); },
       "hello"},
      {"a frame of exactly 65536 bytes",
       [](Peer& p) { p.send_frame(0x81, std::string(65536, 'z')); }, std::string(65536, 'z')},
      {"a ping declaring a payload past the cap",
       [](Peer& p) { p.send_raw(std::string("\x89\x7f\x00\x00\x00\x00\x00\x04\x00\x01", 10)); },
       std::nullopt, Error::validation("relay: frame declares a payload over the cap")},
      {"a continuation with nothing open declaring a payload past the cap",
       [](Peer& p) { p.send_raw(std::string("\x80\x7f\x00\x00\x00\x00\x00\x04\x00\x01", 10)); },
       std::nullopt, Error::validation("relay: frame declares a payload over the cap")},
      {"a thousand fragments under the cap", thousand(250), fragments(1000, 250)},
      {"a thousand fragments past the cap", thousand(300), std::nullopt,
       Error::validation("relay: message exceeds the cap")},
      {"a character split across fragments",
       [](Peer& p) {
         // The multi-byte character is split across two frames. UTF-8 must be checked on the
         // joined message, not on each frame.
         p.send_frame(0x01, "caf\xc3");
         p.send_frame(0x80, "\xa9");
       },
       "caf\xc3\xa9"},
      {"continuation with nothing open", [](Peer& p) { p.send_frame(0x80, "x"); }, std::nullopt,
       Error::validation("relay: continuation frame with nothing to continue")},
      {"binary frame", [](Peer& p) { p.send_frame(0x82, "bin"); }, std::nullopt,
       Error::validation("relay: binary frame")},
      {"binary frame mid-message",
       [](Peer& p) {
         p.send_frame(0x01, "half");
         p.send_frame(0x82, "bin");
       },
       std::nullopt, Error::validation("relay: binary frame")},
      {"masked frame", [](Peer& p) { p.send_frame(0x81, "x", 0, true); }, std::nullopt,
       Error::validation("relay: server sent a masked frame")},
      {"close", [](Peer& p) { p.send_frame(0x88, ""); }, std::nullopt,
       Error::abort("relay: peer sent close")},
      {"close in the middle of a message",
       [](Peer& p) {
         p.send_frame(0x01, "[\"EVENT\",");
         p.send_frame(0x88, "\x03\xe8");
       },
       std::nullopt, Error::abort("relay: peer sent close")},
      {"a new message mid-fragment",
       [](Peer& p) {
         p.send_frame(0x01, "one");
         p.send_frame(0x81, "two");
       },
       std::nullopt, Error::validation("relay: a new message began mid-fragment")},
      {"fragmented ping", [](Peer& p) { p.send_frame(0x09, "p"); }, std::nullopt,
       Error::validation("relay: fragmented control frame")},
      {"opcode 3", [](Peer& p) { p.send_frame(0x83, "?"); }, std::nullopt,
       Error::validation("relay: unknown websocket opcode")},
      {"opcode 11", [](Peer& p) { p.send_frame(0x8B, ""); }, std::nullopt,
       Error::validation("relay: unknown websocket opcode")},
      {"invalid UTF-8", [](Peer& p) { p.send_frame(0x81, "ok\xff"); }, std::nullopt,
       Error::validation("relay: text message is not valid UTF-8")},
      {"an encoded surrogate", [](Peer& p) { p.send_frame(0x81, "\xed\xa0\x80"); }, std::nullopt,
       Error::validation("relay: text message is not valid UTF-8")},
      {"pong and reserved bits are ignored",
       [](Peer& p) {
         p.send_frame(0x8A, "pong");
         // 0xF1 sets FIN, all three reserved bits and the text opcode. The client ignores the
         // reserved bits, and it skips the pong before it.
         p.send_frame(0xF1, "rsv");
       },
       "rsv"},
      {"hang-up", [](Peer&) {}, std::nullopt, Error::abort("relay: connection closed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRelay server([&](Peer& p) { c.send(p); });
    auto conn = dial(server);
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    auto got = conn->recv_text(5s);
    if (c.text) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, *c.text);
    } else {
      ASSERT_FALSE(got.has_value()) << got->substr(0, 80);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// A text message longer than this build reads costs that message alone: it is dropped as it
// arrives (never buffered whole, whatever its frames declare), its first bytes kept, and the
// messages after it are read as ever. Pings among its frames are still answered.
TEST(RelayWebsocket, AMessagePastTheCapCostsThatMessageAlone) {
  // The prefix makes the dropped message look like an event. The 2000 extra bytes put it past the
  // cap in every case.
  const std::string big =
      "[\"EVENT\",\"s\",{\"created_at\":7," + std::string(kMaxInboundMessageBytes + 2000, 'x');
  struct Case {
    const char* name;
    std::function<void(Peer&)> send;
  };
  const std::vector<Case> cases = {
      {"one frame", [&](Peer& p) { p.send_frame(0x81, big); }},
      {"one frame in the 8-byte length form", [&](Peer& p) { p.send_frame(0x81, big, 127); }},
      {"fragments that grow past it, a ping among them",
       [&](Peer& p) {
         const std::string_view b = big;
         // The fragment offsets cross the cap only after the ping. The pong must still go out
         // while the message is being discarded.
         p.send_frame(0x01, b.substr(0, 200000));
         p.send_frame(0x89, "ping");
         p.send_frame(0x00, b.substr(200000, 62000));
         p.send_frame(0x00, b.substr(262000, 1000));
         p.send_frame(0x80, b.substr(263000));
       }},
      {"one past it by a byte",
       [&](Peer& p) { p.send_frame(0x81, big.substr(0, kMaxInboundMessageBytes + 1)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<size_t> pongs;
    ScriptedRelay server([&](Peer& p) {
      c.send(p);
      // The EOSE sent after the big message must still arrive intact once the big one is dropped.
      p.send_text("[\"EOSE\",\"s\"]");
      size_t n = 0;
      while (auto f = p.read_frame()) n += f->first_byte == 0x8A;
      pongs.set_value(n);
    });
    {
      auto conn = dial(server);
      ASSERT_TRUE(conn.has_value()) << conn.error().display();
      auto got = conn->recv_text(10s);
      ASSERT_FALSE(got.has_value()) << got->substr(0, 80);
      EXPECT_EQ(got.error(), Error::validation("relay: message exceeds the cap"));
      // A dropped message is not a connection failure. Only that recv_text call reports the cap
      // error.
      EXPECT_FALSE(conn->failure().has_value());
      // The first kSkippedHeadBytes of the dropped message are kept for inspection, whatever the
      // framing.
      EXPECT_EQ(conn->skipped_head(), big.substr(0, kSkippedHeadBytes));
      auto next = conn->recv_text(10s);
      ASSERT_TRUE(next.has_value()) << next.error().display();
      EXPECT_EQ(*next, "[\"EOSE\",\"s\"]");
    }
    // Only the case with a ping in its name sends one, so exactly one pong is expected there and
    // none elsewhere.
    EXPECT_EQ(pongs.get_future().get(),
              std::string_view(c.name).find("ping") != std::string_view::npos ? 1u : 0u);
  }
}

TEST(RelayWebsocket, PingMidMessageIsAnsweredWithABoundedPong) {
  std::promise<std::vector<ClientFrame>> pongs;
  ScriptedRelay server([&](Peer& p) {
    p.send_frame(0x01, "[\"NOTICE\",");
    // The 200-byte ping exceeds the control-frame limit. The client's pong must be cut to 125
    // bytes, not copied whole.
    p.send_frame(0x89, std::string(200, 'p'));
    p.send_frame(0x89, "short");
    p.send_frame(0x80, "\"hi\"]");
    std::vector<ClientFrame> got;
    for (int i = 0; i < 2; ++i) {
      if (auto f = p.read_frame()) got.push_back(std::move(*f));
    }
    pongs.set_value(std::move(got));
    p.wait_closed();
  });
  auto conn = dial(server);
  ASSERT_TRUE(conn.has_value());
  auto msg = conn->recv_text(5s);
  ASSERT_TRUE(msg.has_value()) << msg.error().display();
  EXPECT_EQ(*msg, "[\"NOTICE\",\"hi\"]");
  auto got = pongs.get_future().get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first_byte, 0x8A);
  // The length byte shows a masked 125-byte payload in the short form. The first 125 bytes of the
  // ping are echoed back.
  EXPECT_EQ(got[0].length_byte, 0x80 | 125);
  EXPECT_EQ(got[0].payload, std::string(125, 'p'));
  EXPECT_EQ(got[1].payload, "short");
}

TEST(RelayWebsocket, ErrorsLeaveTheConnectionReadable) {
  ScriptedRelay server([](Peer& p) {
    p.send_frame(0x82, "bin");
    p.send_frame(0x81, "after");
    p.wait_closed();
  });
  auto conn = dial(server);
  ASSERT_TRUE(conn.has_value());
  // A binary frame fails only this read. The text frame queued behind it is read by the next call.
  EXPECT_EQ(conn->recv_text(5s).error(), Error::validation("relay: binary frame"));
  auto next = conn->recv_text(5s);
  ASSERT_TRUE(next.has_value()) << next.error().display();
  EXPECT_EQ(*next, "after");
}

TEST(RelayWebsocket, SilenceEndsAtTheDeadlineAndABufferedMessageStillArrives) {
  std::promise<void> sent;
  ScriptedRelay server([&](Peer& p) {
    p.send_frame(0x81, "one");
    p.send_frame(0x81, "two");
    sent.set_value();
    p.wait_closed();
  });
  auto conn = dial(server);
  ASSERT_TRUE(conn.has_value());
  // The wait ensures both frames are already sent before reading. The first read can then pick
  // them up together.
  sent.get_future().wait();
  ASSERT_EQ(conn->recv_text(5s).value(), "one");
  // "two" came in the same read, so even a spent deadline returns it.
  EXPECT_EQ(conn->recv_text(0ms).value(), "two");
  const auto start = std::chrono::steady_clock::now();
  auto none = conn->recv_text(200ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), ErrorKind::Abort);
  // The wait can end at the socket read or at the call's own deadline, and either message is
  // accepted. Only the timing bounds below are pinned.
  EXPECT_TRUE(none.error().message() == "relay: read failed or timed out" ||
              none.error().message() == "relay: no message before the deadline")
      << none.error().message();
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 2s);
}

TEST(RelayWebsocket, BackoffDoublesUpToThirtyTwoSeconds) {
  const std::vector<int> want = {1, 2, 4, 8, 16, 32, 32, 32};
  // The wait starts at 1 s and doubles with each attempt until it is capped at 32 s, so attempt 5
  // and everything after it give 32.
  for (uint32_t n = 0; n < want.size(); ++n) EXPECT_EQ(relay_backoff(n).count(), want[n]) << n;
  // The largest attempt count still gives the cap. Doubling does not wrap around to a short wait.
  EXPECT_EQ(relay_backoff(UINT32_MAX).count(), 32);
}

}  // namespace
}  // namespace quorvane::net::nostr::relay
