// Helpers shared by the relay tests: dialing a loopback relay directly (no Tor) and making
// signed events.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "net/nostr/event.h"
#include "net/nostr/key.h"
#include "net/nostr/relay_connection.h"
#include "platform/clock.h"

namespace quorvane::net::nostr::relay::fx {

using namespace std::chrono_literals;

// A websocket to the relay listening on 127.0.0.1:`port` (URL text `url`), straight over TCP.
inline Result<RelayConnection> dial(const std::string& url, uint16_t port,
                                    std::chrono::milliseconds io_timeout = 5s) {
  auto parsed = RelayUrl::parse(url);
  if (!parsed) return fail(parsed.error());
  auto stream = platform::TcpStream::connect(platform::SocketAddress::loopback_v4(port));
  if (!stream) return fail(Error::abort("test: loopback connect failed"));
  return RelayConnection::from_stream(*parsed, std::move(*stream), io_timeout);
}

template <class Server>
Result<RelayConnection> dial(const Server& server, std::chrono::milliseconds io_timeout = 5s) {
  return dial(server.url(), server.port(), io_timeout);
}

// A kind-4444 event addressed to `recipient` (64 hex digits), signed by a fresh key.
inline event::Event signed_event(const std::string& recipient, const std::string& content,
                                 uint64_t created_at = platform::unix_seconds()) {
  auto key = key::EphemeralNostrKey::generate().value();
  return event::Event::sign(key.keypair(), 4444, created_at, {{"p", recipient}}, content).value();
}

inline std::string recipient_hex(uint8_t fill) { return std::string(64, "0123456789abcdef"[fill & 15]); }

}  // namespace quorvane::net::nostr::relay::fx
