// The onion host rule, isolation tags, the dialer's retry policy, and the onion listener — with
// a mock runtime, scripted proxies, and the whole path through ExternalTor and the fake tor.
#include <gtest/gtest.h>

#include <mutex>
#include <set>


#include "net/onion/onion.h"
#include "net/onion/socks5.h"
#include "net/tor/mock_tor.h"
#include "net_tor/tor_fixture.h"
#include "support/onion_rendezvous.h"
#include "support/tor_support.h"

namespace quorvane::net::onion {
namespace {

using testing::read_n;
using testing::ScriptServer;
using testing::write_bytes;

// The id is 56 characters from the lowercase base32 alphabet: 26 letters, the digits 2 to 7, then
// 24 letters again. That is the length a v3 host must carry before ".onion".
const std::string kId = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx";
const std::string kHost = kId + ".onion";

TEST(OnionHost, V3RuleAndClearnetRefusal) {
  const std::string clearnet =
      "discovered peers must be dialed at a .onion address — refusing a clearnet host";
  const std::string not_v3 = "not a v3 onion address (expected 56 base32 characters before .onion)";
  // Each case pairs a host with its expected refusal, and an empty refusal means the host must
  // pass. A host without the ".onion" suffix, including one with a trailing dot, is refused as
  // clearnet. A host with the suffix but a bad id is refused as not v3: an empty id, uppercase,
  // the digits 1 or 8 (outside base32), 57 or 55 characters, or a hyphen.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kHost, ""},
      {"example.com", clearnet},
      {"onion", clearnet},
      {".onio", clearnet},
      {kHost + ".", clearnet},
      {"127.0.0.1", clearnet},
      {".onion", not_v3},
      {"abc.onion", not_v3},
      {"A" + kHost.substr(1), not_v3},
      {"1" + kHost.substr(1), not_v3},
      {"8" + kHost.substr(1), not_v3},
      {kId + "a.onion", not_v3},
      {kId.substr(1) + ".onion", not_v3},
      {kId.substr(0, 55) + "-.onion", not_v3},
  };
  for (const auto& [host, error] : cases) {
    auto r = validate_onion_host(host);
    if (error.empty()) {
      EXPECT_TRUE(r) << host;
    } else {
      ASSERT_FALSE(r) << host;
      EXPECT_EQ(r.error(), Error::validation(error)) << host;
    }
  }
  // is_onion_host accepts "x.onion", whose one-character id validate_onion_host refuses. A bare
  // "onion" without the dot fails it.
  EXPECT_TRUE(is_onion_host("x.onion"));
  EXPECT_FALSE(is_onion_host("onion"));
}

TEST(IsolationTag, SixteenHexDigitsFreshEachTime) {
  std::set<std::string> seen;
  // Sixty-four draws, each 16 lowercase hex digits; the set ending at 64 entries shows no draw
  // repeated.
  for (int i = 0; i < 64; ++i) {
    auto t = fresh_isolation_tag();
    ASSERT_TRUE(t);
    ASSERT_EQ(t->size(), 16u);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(OnionDialPolicyTest, DefaultsAndUserRetries) {
  // With no user count the ticket dial gets 12 retries 5 s apart. A user count of 3 sets the
  // retries to 3 and the delay to 2 s.
  auto d = onion_ticket_dial_policy(std::nullopt);
  EXPECT_EQ(d.retries, 12u);
  EXPECT_EQ(d.delay, std::chrono::seconds(5));
  auto u = onion_ticket_dial_policy(3);
  EXPECT_EQ(u.retries, 3u);
  EXPECT_EQ(u.delay, std::chrono::seconds(2));
}

// A proxy that answers every CONNECT with one reply code and records each credential.
struct RefusingProxy {
  // Speaks just enough SOCKS5 to reach the CONNECT reply. It reads the greeting's method list,
  // picks method 2 (username and password), reads that sub-negotiation, records the username,
  // answers success, reads the CONNECT request, then writes the scripted reply. An empty read
  // means the client hung up, so the script stops there.
  explicit RefusingProxy(std::vector<uint8_t> reply) : reply_(std::move(reply)) {
    server = std::make_unique<ScriptServer>([this](platform::TcpStream& s) {
      auto head = read_n(s, 2);
      if (head.empty()) return;
      read_n(s, head[1]);
      write_bytes(s, {5, 2});
      auto vl = read_n(s, 2);
      if (vl.empty()) return;
      auto user = read_n(s, vl[1]);
      auto pl = read_n(s, 1);
      // A missing password-length byte is read as a zero-length password.
      read_n(s, pl.empty() ? 0 : pl[0]);
      {
        std::lock_guard<std::mutex> lock(mu);
        users.emplace_back(user.begin(), user.end());
      }
      write_bytes(s, {1, 0});
      auto req = read_n(s, 5);
      if (req.empty()) return;
      // req[4] is the domain name's length for a domain address; the two extra bytes are the port.
      read_n(s, req[4] + 2u);
      write_bytes(s, reply_);
    });
  }
  std::vector<uint8_t> reply_;
  // The script runs on the server's thread while the test reads users afterwards, so both sides
  // lock mu.
  std::mutex mu;
  std::vector<std::string> users;
  std::unique_ptr<ScriptServer> server;
};

TEST(DialOnion, RetriesFollowThePolicy) {
  // Reply 4 is SOCKS5 "host unreachable", which the dialer reports as a missing onion descriptor
  // and retries.
  RefusingProxy proxy({5, 4, 0, 1, 0, 0, 0, 0, 0, 0});
  std::vector<std::string> lines;
  auto sink = [&](std::string_view l) { lines.emplace_back(l); };

  // Zero retries means exactly one attempt and no retry line.
  auto once = dial_onion(proxy.server->addr(), kHost, 9735, 0, std::chrono::milliseconds(0), sink);
  EXPECT_EQ(once.error(), Error::abort("peer connection failed"));
  EXPECT_EQ(proxy.server->connections(), 1);
  EXPECT_TRUE(lines.empty());

  // Twelve retries make 13 attempts, taking the connection count from 1 to 14. The 20 ms delay is
  // named in whole seconds, so each line reads "in 0s".
  auto many = dial_onion(proxy.server->addr(), kHost, 9735, 12, std::chrono::milliseconds(20), sink);
  EXPECT_EQ(many.error(), Error::abort("peer connection failed"));
  EXPECT_EQ(proxy.server->connections(), 1 + 13);
  ASSERT_EQ(lines.size(), 12u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], kHost + ":9735: connect failed (host unreachable (onion descriptor not "
                                "found — the service may be down)); retry " +
                            std::to_string(i + 1) + "/12 in 0s");
  }
  // One tag for every attempt of a dial, another for the next dial.
  std::lock_guard<std::mutex> lock(proxy.mu);
  // Fourteen usernames: the first comes from the single-attempt dial, and the 13 after it are all
  // equal. So one tag serves every attempt of a dial, and the next dial draws a new one.
  ASSERT_EQ(proxy.users.size(), 14u);
  EXPECT_EQ(std::set<std::string>(proxy.users.begin() + 1, proxy.users.end()).size(), 1u);
  EXPECT_NE(proxy.users[0], proxy.users[1]);
  // The username is the 16-hex-digit isolation tag.
  EXPECT_EQ(proxy.users[0].size(), 16u);
}

TEST(DialOnion, TheDelayIsNamedInWholeSecondsAndSlept) {
  // Reply 1, general failure, is retried as well: two retries give two lines.
  RefusingProxy proxy({5, 1, 0, 1, 0, 0, 0, 0, 0, 0});
  std::vector<std::string> lines;
  const auto start = std::chrono::steady_clock::now();
  auto r = dial_onion(proxy.server->addr(), kHost, 9735, 2, std::chrono::milliseconds(1100),
                      [&](std::string_view l) { lines.emplace_back(l); });
  // Two waits of 1100 ms must sleep at least 2200 ms in all, while each line rounds 1100 ms down
  // to "1s".
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2200));
  EXPECT_EQ(r.error(), Error::abort("peer connection failed"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].ends_with("); retry 2/2 in 1s")) << lines[1];
}

// Malformed proxy replies are not retried; a host that is not a v3 onion is refused before any
// connection.
TEST(DialOnion, NonRetryableFailuresStopAtOnce) {
  // A reply whose version byte is 4, not 5, is malformed. It stops after one connection even
  // though 5 retries were allowed.
  RefusingProxy bad_version({4, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  auto r = dial_onion(bad_version.server->addr(), kHost, 9735, 5, std::chrono::milliseconds(0), {});
  EXPECT_EQ(r.error(), Error::abort("peer connection failed"));
  EXPECT_EQ(bad_version.server->connections(), 1);

  // This proxy writes only the version byte and closes, so the reply is cut short and reported as
  // "peer hung up" without a retry.
  RefusingProxy hang_up({5});
  r = dial_onion(hang_up.server->addr(), kHost, 9735, 5, std::chrono::milliseconds(0), {});
  EXPECT_EQ(r.error(), Error::abort("peer hung up"));
  EXPECT_EQ(hang_up.server->connections(), 1);

  // Refused hosts fail validation before dialing, so the connection count stays at 1.
  for (const std::string& host : std::vector<std::string>{"example.com", "ABC.onion", kId + "1.onion"}) {
    auto v = dial_onion(bad_version.server->addr(), host, 9735, 5, std::chrono::milliseconds(0), {});
    EXPECT_EQ(v.error().kind(), ErrorKind::Validation) << host;
  }
  EXPECT_EQ(bad_version.server->connections(), 1);

  // No proxy at all: refused connections are retried, then "peer connection failed".
  std::vector<std::string> lines;
  // Nothing listens on this loopback port. Refused connections are retried, so 2 retries give 2
  // lines before the final abort.
  r = dial_onion("127.0.0.1:" + std::to_string(testing::free_port()), kHost, 9735, 2,
                 std::chrono::milliseconds(0), [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(r.error(), Error::abort("peer connection failed"));
  EXPECT_EQ(lines.size(), 2u);
}

TEST(OnionListenerTest, PublishesThroughTheRuntimeAndRemovesOnDrop) {
  tor::MockTor mock;
  // Publishing before bootstrap is an ordering error, and no port is forwarded.
  auto early = OnionListener::publish(mock);
  EXPECT_EQ(early.error(), Error::ordering("tor: create_onion before bootstrap"));
  EXPECT_FALSE(mock.last_forward);

  ASSERT_TRUE(mock.bootstrap());
  {
    // While the listener lives, its host passes the v3 rule and the mock forwards to its loopback
    // port. A zero accept timeout is refused as a validation error rather than treated as a poll.
    auto l = OnionListener::publish(mock);
    ASSERT_TRUE(l) << l.error();
    EXPECT_TRUE(validate_onion_host(l->onion_host()));
    EXPECT_EQ(mock.last_forward, l->local_port());
    // The loopback port really listens.
    EXPECT_TRUE(platform::TcpStream::connect(platform::SocketAddress::loopback_v4(l->local_port())));
    EXPECT_EQ(l->accept(std::chrono::milliseconds(0)).error(),
              Error::validation("zero accept timeout"));
    EXPECT_EQ(mock.teardown_count(), 0u);
  }
  // Dropping the listener removes the service exactly once.
  EXPECT_EQ(mock.teardown_count(), 1u);

  // With hosting refused, publish fails as unimplemented. last_forward still names the loopback
  // port it had opened, which the connect below finds closed.
  mock.no_onion_hosting = true;
  EXPECT_EQ(OnionListener::publish(mock).error(),
            Error::unimplemented("tor: this runtime cannot host onion services"));
  // Its port was closed again.
  EXPECT_FALSE(platform::TcpStream::connect(platform::SocketAddress::loopback_v4(*mock.last_forward)));
}

// A runtime that hands back a host the rule refuses: the service is removed at once.
TEST(OnionListenerTest, ARefusedHostIsTornDownAtOnce) {
  // create_onion hands back a clearnet host with a handle whose teardown counts. publish must
  // check the host, refuse it, and drop the handle, so teardowns reaches 1.
  struct BadHostTor : tor::TorRuntime {
    int teardowns = 0;
    Status bootstrap() override { return {}; }
    Result<std::string> socks_addr() const override { return std::string("127.0.0.1:1"); }
    tor::TorStatus status() const override { return tor::TorStatus::none(); }
    Result<tor::PublishedOnion> create_onion(uint16_t, uint16_t) override {
      return tor::PublishedOnion{"example.com", tor::OnionHandle([this] { ++teardowns; })};
    }
  } bad;
  auto l = OnionListener::publish(bad);
  EXPECT_EQ(l.error().kind(), ErrorKind::Validation);
  EXPECT_EQ(bad.teardowns, 1);
}

// --- the whole onion path over ExternalTor and the fake tor -----------------------------------

class FakeOnionPath : public tor::FakeTorTest {};

TEST_F(FakeOnionPath, TicketRendezvousAndFramesThroughTheOnion) {
  // Two fakes that share one onion table, as two tors share one network.
  const std::string shared = "FakeTor registry " + (tmp_ / "net").string() + "\n";
  std::filesystem::create_directories(tmp_ / "net");
  auto maker_tor = make(shared);
  auto taker_tor = make(shared);
  ASSERT_TRUE(maker_tor->bootstrap());
  ASSERT_TRUE(taker_tor->bootstrap());
  track(*maker_tor);
  track(*taker_tor);

  // Up to 12 retries 50 ms apart are allowed; no retry lines means the first dial got through.
  auto pair = testing::onion_rendezvous(*maker_tor, *taker_tor, 12, std::chrono::milliseconds(50));
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_TRUE(pair->retry_lines.empty());
  // The run loop then sets the Tor negotiation time-out on the same transport.
  ASSERT_TRUE(pair->taker->set_io_timeout(
      wallet::transport::tor_negotiation_io_timeout(std::chrono::seconds(5))));
  // A 5 s base gives the taker a 360 s time-out for Tor negotiation.
  EXPECT_EQ(pair->taker->io_timeout(), std::chrono::seconds(360));
  ASSERT_TRUE(pair->taker->send(std::vector<uint8_t>{'p', 'i', 'n', 'g'}));
  auto ping = pair->maker->recv();
  ASSERT_TRUE(ping) << ping.error();
  EXPECT_EQ(*ping, (std::vector<uint8_t>{'p', 'i', 'n', 'g'}));
  ASSERT_TRUE(pair->maker->send(std::vector<uint8_t>{'p', 'o', 'n', 'g'}));
  auto pong = pair->taker->recv();
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_EQ(*pong, (std::vector<uint8_t>{'p', 'o', 'n', 'g'}));

  // The listener is gone once the rendezvous is done, and with it the service: the streams
  // stay, but a new dial finds no descriptor.
  EXPECT_EQ(log_of(*maker_tor).back(), "control DEL_ONION " + pair->host.substr(0, 56));
  auto gone = dial_onion(*taker_tor->socks_addr(), pair->host, ONION_VIRTUAL_PORT, 0,
                         std::chrono::milliseconds(0), {});
  EXPECT_EQ(gone.error(), Error::abort("peer connection failed"));
  // The taker's proxy logs reply code 4 for the dial to the removed service.
  EXPECT_EQ(log_of(*taker_tor).back(), "socks connect " + pair->host + ":9735 4");
  ASSERT_TRUE(pair->taker->send(std::vector<uint8_t>{'!'}));
  EXPECT_TRUE(pair->maker->recv());
}

// A dial made before the descriptor is "uploaded" is refused with reply 4 and retried until it
// gets through; each dial uses its own credential.
TEST_F(FakeOnionPath, EarlyDialsAreRetriedUntilTheServiceIsReachable) {
  // The fake holds back the descriptor for 700 ms. With 200 ms between up to 10 retries, the first
  // attempts get reply 4 until the service becomes reachable.
  auto maker_tor = make("FakeTor descriptor-delay-ms 700\n");
  ASSERT_TRUE(maker_tor->bootstrap());
  track(*maker_tor);
  auto listener = OnionListener::publish(*maker_tor);
  ASSERT_TRUE(listener);
  std::vector<std::string> lines;
  auto t1 = dial_onion(*maker_tor->socks_addr(), listener->onion_host(), ONION_VIRTUAL_PORT, 10,
                       std::chrono::milliseconds(200),
                       [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(t1) << t1.error();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("host unreachable (onion descriptor not found — the service may be down)"),
            std::string::npos);
  // Once the service is reachable, a dial with no retries succeeds on its first attempt.
  auto t2 = dial_onion(*maker_tor->socks_addr(), listener->onion_host(), ONION_VIRTUAL_PORT, 0,
                       std::chrono::milliseconds(0), {});
  ASSERT_TRUE(t2) << t2.error();

  std::set<std::string> users;
  size_t socks_auths = 0;
  for (const auto& l : log_of(*maker_tor)) {
    if (l.rfind("socks user ", 0) == 0) {
      ++socks_auths;
      users.insert(l);
    }
  }
  // Each attempt authenticates once. The count is t1's retries plus t1's final attempt plus t2's
  // single attempt; for example, 3 retry lines give 5 authentications.
  EXPECT_EQ(socks_auths, lines.size() + 2);
  EXPECT_EQ(users.size(), 2u);  // one credential per dial, username = password = the tag
  // Other ports and clear-net hosts are refused by the proxy with their codes.
  EXPECT_EQ(socks5_connect(*maker_tor->socks_addr(), listener->onion_host(), 80).error(),
            (IoError{IoKind::ConnectionRefused,
                     "connection refused (the onion is up but nothing is listening on that port)"}));
  // A clearnet host gets the general-failure reply, which surfaces as ConnectionRefused with its
  // own message.
  EXPECT_EQ(socks5_connect(*maker_tor->socks_addr(), "example.com", 443).error(),
            (IoError{IoKind::ConnectionRefused, "general failure (Tor could not reach the onion)"}));
}

}  // namespace
}  // namespace quorvane::net::onion
