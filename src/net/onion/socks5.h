// A SOCKS5 client (RFC 1928, with RFC 1929 username/password) for Tor's SOCKS port: CONNECT by
// domain name, so names are resolved by Tor and never by the wallet, and Tor's stream isolation
// through the credential (connections with different credentials never share a circuit).
//
// Failures are I/O errors with a kind, as the dialer's retry policy decides by kind.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket.h"

namespace quorvane::net::onion {

enum class IoKind : uint8_t {
  InvalidInput,
  InvalidData,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  HostUnreachable,
  NetworkUnreachable,
  WouldBlock,
  TimedOut,
  BrokenPipe,
  UnexpectedEof,
  Other,
};

struct IoError {
  IoKind kind;
  std::string message;

  // An OS failure: the kind its errno stands for, and the OS text.
  static IoError from_errno(int err);
  bool operator==(const IoError&) const = default;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// Read and write time-out of a SOCKS connection while it is negotiated (and after, until the
// caller sets its own).
inline constexpr std::chrono::seconds kSocksIoTimeout{120};

// The text for a SOCKS5 reply code other than 0 ("general failure (Tor could not reach the
// onion)", ...; 9 and above: "unknown SOCKS5 failure").
std::string_view socks5_reply_text(uint8_t code);

// Connects through the proxy at `proxy_addr` ("127.0.0.1:<port>") to `host`:`port`. With a tag
// of 1 to 255 bytes, username/password authentication is offered with the tag as both; a proxy
// that picks "no authentication" instead is accepted. The host (1 to 255 bytes) is checked
// before anything is opened. The stream comes back with 120 s time-outs and no-delay on.
IoResult<platform::TcpStream> socks5_connect_isolated(std::string_view proxy_addr,
                                                      std::string_view host, uint16_t port,
                                                      std::optional<std::string_view> tag);
// The same without a tag.
IoResult<platform::TcpStream> socks5_connect(std::string_view proxy_addr, std::string_view host,
                                             uint16_t port);

}  // namespace quorvane::net::onion
