// Loopback helpers for the peer transport tests: a transport joined to a raw stream (to play a
// misbehaving peer byte by byte) or to another transport.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "platform/socket.h"
#include "wallet/peer/transport.h"

namespace quorvane::wallet::transport::test {

inline platform::TcpListener loopback_listener() {
  auto l = platform::TcpListener::bind_loopback(0);
  EXPECT_TRUE(l.has_value());
  return std::move(*l);
}

inline uint16_t port_of(const platform::TcpListener& l) { return l.local_addr()->port(); }

// Our transport (the dialing side) and the raw accepted stream of the peer.
inline std::pair<TcpTransport, platform::TcpStream> transport_and_raw_peer() {
  auto listener = loopback_listener();
  auto ours = platform::TcpStream::connect(platform::SocketAddress::loopback_v4(port_of(listener)));
  EXPECT_TRUE(ours.has_value());
  auto theirs = listener.accept();
  EXPECT_TRUE(theirs.has_value());
  auto t = TcpTransport::from_stream(std::move(*ours));
  EXPECT_TRUE(t.has_value());
  return {std::move(*t), std::move(*theirs)};
}

// Two transports joined over loopback.
inline std::pair<TcpTransport, TcpTransport> transport_pair() {
  auto [a, raw] = transport_and_raw_peer();
  auto b = TcpTransport::from_stream(std::move(raw));
  EXPECT_TRUE(b.has_value());
  return {std::move(a), std::move(*b)};
}

// Writes every byte on a raw stream (test side; failures fail the test).
inline void write_raw(platform::TcpStream& s, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    auto n = s.write_some(bytes.subspan(done));
    ASSERT_TRUE(n.has_value()) << "errno " << n.error();
    done += *n;
  }
}

inline std::vector<uint8_t> header(uint32_t n) {
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

}  // namespace quorvane::wallet::transport::test
