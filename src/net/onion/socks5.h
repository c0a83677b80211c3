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
#include <vector>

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

// The client's side of the negotiation (greeting, the optional credential, CONNECT by name and
// the reply) as steps without I/O, so that a caller can drive it with blocking calls or from a
// poll loop over many streams: write everything `take_output` gives, then read exactly `wanted`
// bytes and `feed` them, until `done` or an error. With a tag of 1 to 255 bytes,
// username/password authentication is offered with the tag as both.
class Socks5Handshake {
 public:
  Socks5Handshake(std::string_view host, uint16_t port, std::optional<std::string_view> tag);

  // Bytes to write before reading on; empty when there is nothing to write. Taken: a second call
  // gives nothing until more bytes are fed.
  std::vector<uint8_t> take_output();
  // How many bytes the current step reads; 0 once done.
  size_t wanted() const;
  // Exactly the bytes read for the current step (no more than `wanted`; fewer simply wait for
  // the rest). A refusal or a malformed reply ends the negotiation with its error.
  IoResult<void> feed(std::span<const uint8_t> bytes);
  bool done() const { return step_ == Step::Done; }

 private:
  enum class Step : uint8_t { Choice, Verdict, ReplyHead, ReplyNameLength, ReplyBound, Done };
  void expect(Step step, size_t bytes);

  std::string host_;
  uint16_t port_;
  std::optional<std::string> tag_;  // offered when set
  Step step_ = Step::Choice;
  std::vector<uint8_t> output_;
  std::vector<uint8_t> input_;
  size_t wanted_ = 0;
};

// The client's side of the negotiation on an already open stream to the proxy (greeting, the
// optional credential, CONNECT by name and the reply); the caller drops the stream on failure.
IoResult<void> socks5_negotiate(platform::TcpStream& s, std::string_view host, uint16_t port,
                                std::optional<std::string_view> tag);

// A TCP stream to the proxy at `proxy_addr` ("127.0.0.1:<port>"), nothing negotiated yet.
IoResult<platform::TcpStream> socks5_open_proxy(std::string_view proxy_addr);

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
