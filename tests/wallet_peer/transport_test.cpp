/*
 * Exercises the peer transport's length-prefixed framing over loopback TCP. It covers size limits
 * on both send and receive, whole-frame deadlines against slow or silent peers, hang-ups and
 * SIGPIPE, the socket options set when a stream is wrapped, errno mapping, connect retries with
 * their log lines, and accept and connect with time-outs. Most tests take a transport from fixture
 * helpers, paired either with another transport or with a raw stream that can write hand-built
 * headers or stay silent. Where both ends must move at once, one end runs on a thread that is
 * joined before any assertion.
 */
#include "wallet/peer/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "peer_fixture.h"
#include "platform/fs.h"

namespace quorvane::wallet::transport::test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Deterministic filler that depends on position: i * 7 alone repeats every 256 bytes, and the i >>
// 11 term shifts it every 2048 bytes, so a chunk of a large frame delivered in the wrong place
// would not compare equal by chance.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
  return v;
}

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

long long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

// Bytes waiting on a raw stream right now (non-blocking peek).
size_t pending_bytes(platform::TcpStream& s) {
  uint8_t buf[16];
  // MSG_PEEK leaves the bytes queued and MSG_DONTWAIT returns at once; an empty queue gives an
  // error, read here as zero, and at most 16 bytes are seen, so this only tells whether anything
  // arrived.
  ssize_t n = ::recv(s.fd(), buf, sizeof buf, MSG_DONTWAIT | MSG_PEEK);
  return n < 0 ? 0 : static_cast<size_t>(n);
}

TEST(PeerTransport, FramesAtTheCapTravelBothWaysAndOneByteMoreIsRefused) {
  auto [a, b] = transport_pair();
  const auto big = pattern(MAX_FRAME);

  // A full-size frame does not fit in the socket buffers: the reader runs on its own thread.
  for (int dir = 0; dir < 2; ++dir) {
    TcpTransport& tx = dir == 0 ? a : b;
    TcpTransport& rx = dir == 0 ? b : a;
    // Starts as an error so that a reader which never assigns cannot pass as a success.
    Result<std::vector<uint8_t>> got = fail(Error::abort("not run"));
    // The reader runs on its own thread because the send cannot finish until the other side drains
    // it.
    std::thread reader([&] { got = rx.recv(); });
    Status sent = tx.send(big);
    // Joined before any assertion, because the lambda holds references to got and rx, and a failed
    // ASSERT returns from the test.
    reader.join();
    ASSERT_TRUE(sent.has_value()) << sent.error();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, big);
  }

  // Zero-length frames are frames.
  ASSERT_TRUE(a.send({}).has_value());
  // The sender wrote only a header announcing zero bytes, and recv must hand that back as an empty
  // frame rather than as an error.
  auto empty = b.recv();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(PeerTransport, OversizedSendWritesNothing) {
  auto [t, raw] = transport_and_raw_peer();
  // One byte past the cap must be refused before any header byte is written.
  auto r = t.send(pattern(MAX_FRAME + 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::validation("frame exceeds MAX_FRAME"));
  EXPECT_EQ(pending_bytes(raw), 0u);

  // The stream is still in step: the next frame is the first thing the peer sees.
  ASSERT_TRUE(t.send(std::vector<uint8_t>{0xAB}).has_value());
  uint8_t buf[5];
  size_t got = 0;
  while (got < 5) got += *raw.read_some(std::span(buf).subspan(got));
  // The four-byte length prefix is big-endian: a length of 1 reads 0, 0, 0, 1, followed by the
  // single payload byte.
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0xAB}));
}

TEST(PeerTransport, ReceivedHeadersAreCheckedBeforeAllocating) {
  auto [t, raw] = transport_and_raw_peer();
  // header(0) alone is a complete empty frame, with no payload bytes after it.
  write_raw(raw, header(0));
  auto empty = t.recv();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  write_raw(raw, header(MAX_FRAME + 1));
  auto r = t.recv();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::validation("frame exceeds MAX_FRAME"));

  // A header of 4 GiB - 1 would be a huge allocation if it were trusted.
  auto [t2, raw2] = transport_and_raw_peer();
  // Uses a fresh pair so this check does not depend on the state that the previous rejected header
  // left behind.
  write_raw(raw2, header(0xFFFFFFFF));
  EXPECT_EQ(t2.recv().error(), Error::validation("frame exceeds MAX_FRAME"));
}

TEST(PeerTransport, TricklingPeerCannotStretchAFramePastItsDeadline) {
  auto [t, raw] = transport_and_raw_peer();
  // A 300 ms limit against a trickle of about 4 s, so only a deadline over the whole frame can end
  // recv early.
  ASSERT_TRUE(t.set_io_timeout(milliseconds{300}).has_value());

  // Announces 100 bytes and sends one every 40 ms: each chunk arrives well inside a fresh
  // socket time-out, so only a deadline over the whole frame stops it.
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    auto h = header(100);
    write_raw(raw, h);
    for (int i = 0; i < 100 && !stop; ++i) {
      std::this_thread::sleep_for(milliseconds{40});
      uint8_t b = 1;
      // Stops once a write fails, for example after the transport side has gone away.
      if (!raw.write_some(std::span(&b, 1))) break;
    }
  });
  const auto start = Clock::now();
  auto r = t.recv();
  const auto ms = elapsed_ms(start);
  // Set before the join, so the trickler quits after its current 40 ms pause instead of running
  // all 100 steps.
  stop = true;
  trickler.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::abort("peer i/o timed out"));
  // At least 250 ms, which is close to the 300 ms deadline and leaves some slack for timer
  // granularity.
  EXPECT_GE(ms, 250);
  // The trickle alone takes at least 4 s (its pauses only grow on a busy machine); the deadline
  // ends the frame well before that, with room for a slow wake-up.
  EXPECT_LT(ms, 3000);
}

TEST(PeerTransport, SilentPeerTimesOutAsTimedOutNotWouldBlock) {
  auto [t, raw] = transport_and_raw_peer();
  ASSERT_TRUE(t.set_io_timeout(milliseconds{50}).has_value());
  // A socket receive time-out surfaces as EAGAIN, and the transport must report it as a time-out.
  auto r = t.recv();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::abort("peer i/o timed out"));
}

TEST(PeerTransport, PeerThatNeverReadsTimesTheSenderOut) {
  auto [t, raw] = transport_and_raw_peer();
  ASSERT_TRUE(t.set_io_timeout(milliseconds{200}).has_value());
  const auto big = pattern(MAX_FRAME);
  // Loopback buffers take a few MiB before a send blocks.
  Status last;
  // last starts as success, so at least one send runs; the 64 full frames far exceed the loopback
  // buffers, so some send must block until the 200 ms limit.
  for (int i = 0; i < 64 && last.has_value(); ++i) last = t.send(big);
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error(), Error::abort("peer i/o timed out"));
}

TEST(PeerTransport, PeerHangingUpMidFrameIsReported) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> partial_payload = header(100);
  // Builds a header that announces 100 bytes, followed by only 10 payload bytes of 0x55.
  partial_payload.resize(4 + 10, 0x55);
  const std::vector<Case> cases = {
      {"nothing sent", {}},
      {"half a header", {0, 0}},
      {"header and part of the payload", partial_payload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [t, raw] = transport_and_raw_peer();
    write_raw(raw, c.bytes);
    { platform::TcpStream gone = std::move(raw); }
    auto r = t.recv();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::abort("peer hung up"));
  }
}

TEST(PeerTransport, SendingToAClosedPeerFailsWithoutKillingTheProcess) {
  // The default disposition would end this test binary on the first SIGPIPE.
  auto old = std::signal(SIGPIPE, SIG_DFL);
  auto [t, raw] = transport_and_raw_peer();
  { platform::TcpStream gone = std::move(raw); }
  Status r;
  // The first write after the close may still be accepted by the kernel; a reset follows.
  for (int i = 0; i < 50 && r.has_value(); ++i) {
    r = t.send(pattern(1000));
    if (r.has_value()) std::this_thread::sleep_for(milliseconds{5});
  }
  // Restored before any assertion, because a failing ASSERT would return early and leave SIG_DFL
  // in place.
  std::signal(SIGPIPE, old);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::abort("peer hung up"));
}

TEST(PeerTransport, FromStreamSetsNoDelayTimeoutsAndCloseOnExec) {
  auto [t, raw] = transport_and_raw_peer();
  int fd = t.stream().fd();
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);
  for (int opt : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    timeval tv{};
    len = sizeof tv;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, opt, &tv, &len), 0);
    // The default limit is 30 s, set on both the receive and the send time-out.
    EXPECT_EQ(tv.tv_sec, 30);
  }
  EXPECT_EQ(t.io_timeout(), milliseconds{30000});
  EXPECT_TRUE(cloexec(fd));
  EXPECT_TRUE(cloexec(raw.fd()));  // accept4 with SOCK_CLOEXEC
  auto listener = loopback_listener();
  // The listener socket must also be close-on-exec.
  EXPECT_TRUE(cloexec(listener.fd()));
}

TEST(PeerTransport, IoTimeoutSettings) {
  auto [t, raw] = transport_and_raw_peer();
  // Zero is refused rather than read as no limit; only nullopt means blocking.
  auto zero = t.set_io_timeout(milliseconds{0});
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error(), Error::validation("zero i/o timeout (use None for blocking)"));
  EXPECT_EQ(t.io_timeout(), milliseconds{30000});  // unchanged

  // None: no deadline and blocking sockets (a zero SO_RCVTIMEO means no limit).
  ASSERT_TRUE(t.set_io_timeout(std::nullopt).has_value());
  EXPECT_EQ(t.io_timeout(), std::nullopt);
  // Pre-filled with non-zero values, so the checks below prove that getsockopt actually wrote
  // zeros.
  timeval tv{1, 1};
  socklen_t len = sizeof tv;
  ASSERT_EQ(::getsockopt(t.stream().fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 0);
  // Writes a one-byte frame (header(1) then 9) after 100 ms; with no deadline, recv must wait for
  // it.
  std::thread late([&] {
    std::this_thread::sleep_for(milliseconds{100});
    auto h = header(1);
    h.push_back(9);
    write_raw(raw, h);
  });
  auto r = t.recv();
  late.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::vector<uint8_t>{9});

  // The largest duration is "practically never", not an overflow.
  ASSERT_TRUE(t.set_io_timeout(milliseconds::max()).has_value());
  // A send with that limit must still succeed rather than fail on an overflowed deadline.
  ASSERT_TRUE(t.send(std::vector<uint8_t>{1, 2}).has_value());
}

TEST(PeerTransport, NegotiationTimeouts) {
  using std::chrono::seconds;
  // 5 s and 60 s give 120 s and 180 s, and the Tor form triples these to 360 s and 540 s; the last
  // two rows check that huge inputs saturate at milliseconds::max() rather than overflow.
  EXPECT_EQ(negotiation_io_timeout(seconds{5}), seconds{120});
  EXPECT_EQ(negotiation_io_timeout(seconds{60}), seconds{180});
  EXPECT_EQ(tor_negotiation_io_timeout(seconds{5}), seconds{360});
  EXPECT_EQ(tor_negotiation_io_timeout(seconds{60}), seconds{540});
  EXPECT_EQ(tor_rendezvous_leash(), seconds{30});
  EXPECT_EQ(negotiation_io_timeout(milliseconds::max()), milliseconds::max());
  EXPECT_EQ(tor_negotiation_io_timeout(milliseconds::max() / 4), milliseconds::max());
}

TEST(PeerTransport, ErrorMapping) {
  const std::vector<std::pair<int, const char*>> table = {
      {ECONNRESET, "peer hung up"},        {ECONNABORTED, "peer hung up"},
      {EPIPE, "peer hung up"},             {EAGAIN, "peer i/o timed out"},
      {ETIMEDOUT, "peer i/o timed out"},   {ECONNREFUSED, "peer connection failed"},
      {EHOSTUNREACH, "peer connection failed"}, {EBADF, "peer connection failed"},
  };
  // Every errno in the table maps to an abort error with that text, and the errno is printed on
  // failure.
  for (auto [err, text] : table) EXPECT_EQ(map_io(err), Error::abort(text)) << err;
  EXPECT_EQ(hung_up(), Error::abort("peer hung up"));

  // Connect errors counted as transient; EPIPE maps to a hang-up for I/O but is not transient for
  // a connect.
  for (int err : {ECONNREFUSED, ECONNRESET, EHOSTUNREACH, ENETUNREACH, ECONNABORTED, EAGAIN,
                  ETIMEDOUT}) {
    EXPECT_TRUE(is_transient_connect_error(err)) << err;
  }
  for (int err : {EACCES, EADDRNOTAVAIL, EINVAL, EPIPE}) {
    EXPECT_FALSE(is_transient_connect_error(err)) << err;
  }
}

// A loopback port with nobody listening.
uint16_t closed_port() {
  // Binding picks a free port; the listener closes on return, so the port is then unbound.
  auto l = loopback_listener();
  return port_of(l);
}

TEST(PeerTransport, ConnectRetriesWithTheirLines) {
  const uint16_t port = closed_port();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> lines;
  LogSink sink = [&](std::string_view l) { lines.emplace_back(l); };

  // Zero retries means one attempt and no log line.
  auto once = TcpTransport::connect_retrying(addr, 0, milliseconds{10}, sink);
  ASSERT_FALSE(once.has_value());
  EXPECT_EQ(once.error(), Error::abort("peer connection failed"));
  EXPECT_TRUE(lines.empty());

  // Three retries give three lines; a 10 ms pause is shown in whole seconds, so it reads as 0s.
  auto r = TcpTransport::connect_retrying(addr, 3, milliseconds{10}, sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::abort("peer connection failed"));
  const std::string os = platform::errno_text(ECONNREFUSED);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       addr + ": connect failed (" + os + "); retry 1/3 in 0s",
                       addr + ": connect failed (" + os + "); retry 2/3 in 0s",
                       addr + ": connect failed (" + os + "); retry 3/3 in 0s",
                   }));

  // The pause is shown in whole seconds.
  lines.clear();
  // A 1000 ms pause reads as 1s.
  auto slow = TcpTransport::connect_retrying(addr, 1, milliseconds{1000}, sink);
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(lines, std::vector<std::string>{addr + ": connect failed (" + os +
                                            "); retry 1/1 in 1s"});

  // An address that does not parse is not retried.
  lines.clear();
  // An address without a port fails before any attempt, so nothing is logged.
  auto bad = TcpTransport::connect_retrying("no-port-here", 3, milliseconds{10}, sink);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), Error::abort("peer connection failed"));
  EXPECT_TRUE(lines.empty());
}

TEST(PeerTransport, ConnectRetriesUntilTheListenerAppears) {
  const uint16_t port = closed_port();
  std::vector<std::string> lines;
  std::optional<platform::TcpListener> listener;
  // The listener appears after 80 ms, while the dialer's budget is 50 retries of 20 ms, about 1 s.
  std::thread late([&] {
    std::this_thread::sleep_for(milliseconds{80});
    auto l = platform::TcpListener::bind_loopback(port);
    if (l) listener.emplace(std::move(*l));
  });
  auto t = TcpTransport::connect_retrying("127.0.0.1:" + std::to_string(port), 50,
                                          milliseconds{20},
                                          [&](std::string_view l) { lines.emplace_back(l); });
  late.join();
  ASSERT_TRUE(listener.has_value()) << "port was taken meanwhile";
  ASSERT_TRUE(t.has_value()) << t.error();
  // At least one attempt was refused before the listener was bound.
  EXPECT_FALSE(lines.empty());
  // The connection already sits in the listener's backlog, so accepting after connect still finds
  // it.
  auto peer = TcpTransport::accept(*listener);
  ASSERT_TRUE(peer.has_value());
  ASSERT_TRUE(t->send(std::vector<uint8_t>{7, 7}).has_value());
  EXPECT_EQ(*peer->recv(), (std::vector<uint8_t>{7, 7}));
}

TEST(PeerTransport, AcceptTimeoutRestoresBlockingMode) {
  auto listener = loopback_listener();
  auto zero = TcpTransport::accept_timeout(listener, milliseconds{0});
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error(), Error::validation("zero accept timeout"));

  const auto start = Clock::now();
  // With no dialer, the call must wait the full 120 ms before giving up.
  auto none = TcpTransport::accept_timeout(listener, milliseconds{120});
  const auto ms = elapsed_ms(start);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), Error::abort("no inbound peer before deadline"));
  EXPECT_GE(ms, 120);
  EXPECT_LT(ms, 3000);  // ended by its time-out, with room for a busy machine
  // accept_timeout must leave the listener in blocking mode after a time-out.
  EXPECT_EQ(listener.is_nonblocking(), false);

  // ASSERTs inside this lambda only return from the lambda; the test body's own checks catch the
  // failure.
  std::thread dialer([&] {
    std::this_thread::sleep_for(milliseconds{50});
    auto s = platform::TcpStream::connect(platform::SocketAddress::loopback_v4(port_of(listener)));
    ASSERT_TRUE(s.has_value());
    auto c = TcpTransport::from_stream(std::move(*s));
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->send(std::vector<uint8_t>{1}).has_value());
  });
  auto got = TcpTransport::accept_timeout(listener, milliseconds{5000});
  dialer.join();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(listener.is_nonblocking(), false);
  // The accepted stream must also be blocking and close-on-exec.
  EXPECT_EQ(got->stream().is_nonblocking(), false);
  EXPECT_TRUE(cloexec(got->stream().fd()));
  EXPECT_EQ(*got->recv(), std::vector<uint8_t>{1});
}

// The listener's wait for a knock, with time-outs short, huge and non-positive: a time-out far
// past what the clock can add to now must still wait for the peer rather than give up at once.
TEST(PeerTransport, ListenerWaitForAKnockAtAnyTimeout) {
  auto listener = loopback_listener();
  // Zero and negative waits check once and return false at once when nobody knocks.
  for (const milliseconds t : {milliseconds{0}, milliseconds{-5}}) {
    auto none = listener.wait_acceptable(t);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(*none) << t.count();
  }
  const auto start = Clock::now();
  auto quiet = listener.wait_acceptable(milliseconds{80});
  ASSERT_TRUE(quiet.has_value());
  EXPECT_FALSE(*quiet);
  EXPECT_GE(elapsed_ms(start), 80);

  // A completed but unaccepted connection keeps the listener readable for both waits below.
  auto peer = platform::TcpStream::connect(platform::SocketAddress::loopback_v4(port_of(listener)));
  ASSERT_TRUE(peer.has_value());
  // milliseconds::max() cannot be added to now without overflow, yet it must still report the
  // waiting peer.
  for (const milliseconds t : {milliseconds{1000}, milliseconds::max()}) {
    auto knocked = listener.wait_acceptable(t);
    ASSERT_TRUE(knocked.has_value());
    EXPECT_TRUE(*knocked) << t.count();
  }
}

TEST(PeerTransport, ConnectTimeoutAndShutdown) {
  auto listener = loopback_listener();
  auto t = TcpTransport::connect_timeout(platform::SocketAddress::loopback_v4(port_of(listener)),
                                         milliseconds{2000});
  ASSERT_TRUE(t.has_value()) << t.error();
  // The connect with a time-out must hand back a stream in blocking mode.
  EXPECT_EQ(t->stream().is_nonblocking(), false);
  auto peer = TcpTransport::accept(listener);
  ASSERT_TRUE(peer.has_value());
  // Shutting down sends end-of-stream, which the peer reports as a hang-up.
  t->shutdown();
  EXPECT_EQ(peer->recv().error(), Error::abort("peer hung up"));

  auto refused = TcpTransport::connect_timeout(
      platform::SocketAddress::loopback_v4(closed_port()), milliseconds{2000});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::abort("peer connection failed"));
}

TEST(PeerSockets, ResolveForms) {
  auto v4 = platform::resolve("127.0.0.1:3317");
  ASSERT_TRUE(v4.has_value());
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ((*v4)[0].to_string(), "127.0.0.1:3317");
  auto v6 = platform::resolve("[::1]:9735");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ((*v6)[0].to_string(), "[::1]:9735");
  // Rejected forms are no port, an empty port, no host, unbracketed IPv6, a port above 65535, and
  // a non-numeric port.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", ":80", "::1:80", "host:99999", "host:8x"}) {
    EXPECT_FALSE(platform::resolve(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quorvane::wallet::transport::test
