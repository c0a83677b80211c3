// The SOCKS5 client against scripted proxies: every byte it sends, every reply it reads, and
// the kind and text of every refusal.
#include <gtest/gtest.h>

#include <mutex>

#include "net/onion/socks5.h"
#include "support/tor_support.h"

namespace quorvane::net::onion::socks5_test {
namespace {

using testing::read_n;
using testing::ScriptServer;
using testing::write_bytes;
using Bytes = std::vector<uint8_t>;

// Fifty-six base32 characters plus ".onion", 62 bytes in all, so the name fits the one-byte length
// field of a domain-name request.
const std::string kHost = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx.onion";

// Builds the CONNECT request the client must send: version 5, command 1 (connect), a reserved 0,
// address type 3 (domain name), the length byte, the host bytes, then the port big-endian; port
// 9735 (0x2607) ends the request with 0x26, 0x07.
Bytes connect_request(const std::string& host, uint16_t port) {
  Bytes b{5, 1, 0, 3, static_cast<uint8_t>(host.size())};
  b.insert(b.end(), host.begin(), host.end());
  b.push_back(static_cast<uint8_t>(port >> 8));
  b.push_back(static_cast<uint8_t>(port & 0xff));
  return b;
}

// A proxy that records what the client sent and answers with fixed bytes at each step.
struct Proxy {
  // Version 5 selecting method 0, no authentication; a test sets it to {5, 2} to make the script
  // run the username/password exchange.
  Bytes method_reply{5, 0};
  // Subnegotiation version 1 with status 0, success; any other value makes the script hang up
  // after sending it.
  Bytes auth_reply{1, 0};
  // A success reply with address type 1 (IPv4): four address bytes and two port bytes, all zero,
  // that the client must read past.
  Bytes connect_reply{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  Bytes after;  // sent after the reply: the first bytes the caller should read from the stream

  // Guards the three recorded buffers, which the server's script writes while the test thread
  // reads them after the connect returns.
  std::mutex mu;
  // Each holds the exact bytes the client sent at one step, and stays empty when the script never
  // reached that step.
  Bytes greeting, auth, request;

  // The script captures `this`, so the Proxy must outlive the returned server; each test declares
  // the server after the Proxy, so it is destroyed first.
  std::unique_ptr<ScriptServer> start() {
    return std::make_unique<ScriptServer>([this](platform::TcpStream& s) {
      // Version and method count; the script treats an empty read as a closed stream and stops.
      auto head = read_n(s, 2);
      if (head.empty()) return;
      auto methods = read_n(s, head[1]);
      {
        std::lock_guard<std::mutex> lock(mu);
        greeting = head;
        greeting.insert(greeting.end(), methods.begin(), methods.end());
      }
      write_bytes(s, method_reply);
      // The subnegotiation runs only when the proxy picks method 2 and the client offered it, so a
      // client that offered only method 0 gets the reply and then a closed stream.
      if (method_reply.size() == 2 && method_reply[1] == 2 &&
          std::find(methods.begin(), methods.end(), 2) != methods.end()) {
        // Version and username length, then the username, the password length and the password,
        // recorded back to back as one buffer.
        auto vl = read_n(s, 2);
        if (vl.empty()) return;
        auto user = read_n(s, vl[1]);
        auto pl = read_n(s, 1);
        auto pass = read_n(s, pl.empty() ? 0 : pl[0]);
        {
          std::lock_guard<std::mutex> lock(mu);
          auth = vl;
          auth.insert(auth.end(), user.begin(), user.end());
          auth.insert(auth.end(), pl.begin(), pl.end());
          auth.insert(auth.end(), pass.begin(), pass.end());
        }
        write_bytes(s, auth_reply);
        if (auth_reply != Bytes{1, 0}) return;
      } else if (method_reply.size() != 2 || method_reply[0] != 5 || method_reply[1] != 0) {
        return;
      }
      // The first five bytes run through the domain length; the rest is that many bytes plus two
      // for the port, 64 for kHost.
      auto req = read_n(s, 5);
      if (req.empty()) return;
      auto rest = read_n(s, req[4] + 2u);
      {
        std::lock_guard<std::mutex> lock(mu);
        request = req;
        request.insert(request.end(), rest.begin(), rest.end());
      }
      write_bytes(s, connect_reply);
      // Written right behind the reply, so the first byte the caller reads shows whether the
      // client consumed exactly the reply and nothing more.
      write_bytes(s, after);
    });
  }
};

TEST(Socks5, UntaggedAndTaggedHandshakesSendTheExactBytes) {
  {
    Proxy p;
    auto server = p.start();
    auto s = socks5_connect(server->addr(), kHost, 9735);
    ASSERT_TRUE(s) << s.error().message;
    // With no tag the greeting offers a single method, 0.
    EXPECT_EQ(p.greeting, (Bytes{5, 1, 0}));
    EXPECT_TRUE(p.auth.empty());
    EXPECT_EQ(p.request, connect_request(kHost, 9735));
  }
  {
    Proxy p;
    p.method_reply = {5, 2};
    auto server = p.start();
    auto s = socks5_connect_isolated(server->addr(), kHost, 443, std::string_view("0123456789abcdef"));
    ASSERT_TRUE(s) << s.error().message;
    // With a tag, two methods are offered: 0 and 2.
    EXPECT_EQ(p.greeting, (Bytes{5, 2, 0, 2}));
    // The tag is sent as both username and password: version 1, length 16, the tag, length 16, the
    // tag again.
    Bytes auth{1, 16};
    for (char c : std::string("0123456789abcdef")) auth.push_back(static_cast<uint8_t>(c));
    auth.push_back(16);
    for (char c : std::string("0123456789abcdef")) auth.push_back(static_cast<uint8_t>(c));
    EXPECT_EQ(p.auth, auth);
    EXPECT_EQ(p.request, connect_request(kHost, 443));
  }
  // Tags of 0 or 256 bytes count as none.
  for (const std::string& tag : {std::string(), std::string(256, 'a')}) {
    Proxy p;
    auto server = p.start();
    ASSERT_TRUE(socks5_connect_isolated(server->addr(), kHost, 1, std::string_view(tag)));
    // Neither an empty tag nor one too long for the one-byte length field is offered, so the
    // greeting is the untagged one.
    EXPECT_EQ(p.greeting, (Bytes{5, 1, 0})) << tag.size();
  }
  // A proxy that ignores the offered credential is accepted (no isolation then).
  {
    Proxy p;
    auto server = p.start();
    // The default proxy answers method 0 though method 2 was offered, so no credential is sent and
    // the connect still succeeds.
    ASSERT_TRUE(socks5_connect_isolated(server->addr(), kHost, 1, std::string_view("tag")));
    EXPECT_EQ(p.greeting, (Bytes{5, 2, 0, 2}));
    EXPECT_TRUE(p.auth.empty());
  }
}

TEST(Socks5, EveryReplyCodeIsRefusedWithItsText) {
  // Codes 1 to 8 each have their own text; 9 and anything above share the generic one.
  const std::vector<std::pair<uint8_t, std::string>> table = {
      {0x01, "general failure (Tor could not reach the onion)"},
      {0x02, "connection not allowed by ruleset"},
      {0x03, "network unreachable"},
      {0x04, "host unreachable (onion descriptor not found — the service may be down)"},
      {0x05, "connection refused (the onion is up but nothing is listening on that port)"},
      {0x06, "TTL expired"},
      {0x07, "command not supported"},
      {0x08, "address type not supported"},
      {0x09, "unknown SOCKS5 failure"},
      {0xF6, "unknown SOCKS5 failure"},
      {0xFF, "unknown SOCKS5 failure"},
  };
  for (const auto& [code, text] : table) {
    EXPECT_EQ(socks5_reply_text(code), text);
    Proxy p;
    p.connect_reply = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
    auto server = p.start();
    auto s = socks5_connect(server->addr(), kHost, 9735);
    ASSERT_FALSE(s) << int(code);
    // Every nonzero reply code surfaces as ConnectionRefused with the same text socks5_reply_text
    // gives.
    EXPECT_EQ(s.error(), (IoError{IoKind::ConnectionRefused, text}));
  }
}

// The bound address is skipped exactly, whatever its type: the next byte is the peer's.
TEST(Socks5, BoundAddressIsSkippedExactly) {
  // Address type 1 carries 4 address bytes, type 3 a length byte and that many bytes (0 or 3
  // here), type 4 16 bytes; each is followed by a 2-byte port.
  const std::vector<Bytes> replies = {
      {5, 0, 0, 1, 127, 0, 0, 1, 0x26, 0x07},
      {5, 0, 0, 3, 0, 0x26, 0x07},
      {5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 80},
      {5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80},
  };
  for (const auto& reply : replies) {
    Proxy p;
    p.connect_reply = reply;
    p.after = {0x42};
    auto server = p.start();
    auto s = socks5_connect(server->addr(), kHost, 9735);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(read_n(*s, 1), Bytes{0x42}) << int(reply[3]);
  }
}

TEST(Socks5, MalformedAndRefusingProxies) {
  struct Case {
    std::string name;
    Bytes method_reply;
    Bytes auth_reply;
    Bytes connect_reply;
    std::optional<std::string> tag;
    IoError error;
  };
  const Bytes ok_reply{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // The two credential cases differ in how the subnegotiation reply fails (status 1, or version 5
  // in place of 1) and share one text; the short cases end the stream inside the reply or
  // greeting, giving UnexpectedEof.
  const std::vector<Case> cases = {
      {"greeting version", {4, 0}, {1, 0}, ok_reply, std::nullopt,
       {IoKind::InvalidData, "socks5: bad greeting version"}},
      {"no acceptable method", {5, 0xFF}, {1, 0}, ok_reply, "tag",
       {IoKind::ConnectionRefused, "socks5: proxy selected a method we did not offer"}},
      {"auth not offered", {5, 2}, {1, 0}, ok_reply, std::nullopt,
       {IoKind::ConnectionRefused, "socks5: proxy selected a method we did not offer"}},
      {"credential rejected", {5, 2}, {1, 1}, ok_reply, "tag",
       {IoKind::ConnectionRefused, "socks5: proxy rejected the stream-isolation credential"}},
      {"credential bad version", {5, 2}, {5, 0}, ok_reply, "tag",
       {IoKind::ConnectionRefused, "socks5: proxy rejected the stream-isolation credential"}},
      {"reply version", {5, 0}, {1, 0}, {4, 0, 0, 1, 0, 0, 0, 0, 0, 0}, std::nullopt,
       {IoKind::InvalidData, "socks5: bad reply version"}},
      {"address type", {5, 0}, {1, 0}, {5, 0, 0, 2, 0, 0}, std::nullopt,
       {IoKind::InvalidData, "socks5: bad reply address type"}},
      {"short reply", {5, 0}, {1, 0}, {5, 0, 0, 1, 0}, std::nullopt,
       {IoKind::UnexpectedEof, "unexpected end of stream"}},
      {"short greeting", {5}, {1, 0}, ok_reply, std::nullopt,
       {IoKind::UnexpectedEof, "unexpected end of stream"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Proxy p;
    p.method_reply = c.method_reply;
    p.auth_reply = c.auth_reply;
    p.connect_reply = c.connect_reply;
    auto server = p.start();
    // The string_view points into the case's own tag, which outlives the call.
    std::optional<std::string_view> tag;
    if (c.tag) tag = *c.tag;
    auto s = socks5_connect_isolated(server->addr(), kHost, 9735, tag);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
  }
}

TEST(Socks5, HostLengthIsCheckedBeforeAnyConnection) {
  Proxy p;
  auto server = p.start();
  // An empty host and one of 256 bytes are both outside the one-byte length field's range of 1 to
  // 255.
  for (const std::string& host : {std::string(), std::string(256, 'a')}) {
    auto s = socks5_connect(server->addr(), host, 9735);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), (IoError{IoKind::InvalidInput, "socks5: host length out of range"}));
  }
  // No connection was accepted, so the length check runs before the client dials the proxy.
  EXPECT_EQ(server->connections(), 0);
  // 255 bytes is accepted: the upper bound is inclusive.
  ASSERT_TRUE(socks5_connect(server->addr(), std::string(255, 'a'), 1));
}

TEST(Socks5, NoProxyListeningIsARefusedConnection) {
  // Nothing in this test listens on the chosen port, and the failed TCP connect is reported with
  // the ConnectionRefused kind.
  auto s = socks5_connect("127.0.0.1:" + std::to_string(testing::free_port()), kHost, 9735);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, IoKind::ConnectionRefused);
}

}  // namespace
}  // namespace quorvane::net::onion::socks5_test
