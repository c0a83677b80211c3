// One websocket to one Nostr relay: ws:// over a TCP stream (through Tor's SOCKS port in the
// program, any connected stream in tests). Only what a Nostr client needs: the HTTP/1.1 upgrade,
// masked text frames out, text messages in (fragmented or not, with pings answered), and the
// relay conversation on top (publish one event and wait for its OK, send a subscription).
//
// Everything the relay sends is hostile input: every length is capped and every malformed frame
// ends the call with a fixed error. An error never closes the connection; the buffers keep their
// state, so a caller may keep reading after a time-out. The stream is closed when the connection
// is released (no close frame is sent).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "net/nostr/event.h"
#include "net/nostr/relay_message.h"
#include "net/nostr/relay_url.h"
#include "platform/socket.h"

namespace quorvane::net::nostr::relay {

inline constexpr size_t kMaxUpgradeResponseBytes = 8192;
inline constexpr size_t kMaxOutboundMessageBytes = 65536;
inline constexpr size_t kMaxInboundFrameBytes = 65536;
inline constexpr size_t kMaxInboundMessageBytes = 65536;
inline constexpr size_t kMaxInboundBufferBytes = 131072;
inline constexpr size_t kSocketReadBytes = 4096;
inline constexpr size_t kMaxPongPayloadBytes = 125;
inline constexpr size_t kMaxSubscriptionIdChars = 64;
// Socket read and write time-out of a relay stream.
inline constexpr std::chrono::milliseconds kRelayIoTimeout{60'000};

class RelayConnection {
 public:
  // Dials the relay through Tor's SOCKS port ("127.0.0.1:<port>") with a fresh isolation tag, so
  // each relay gets its own circuit, then upgrades. A wss:// URL is refused at once
  // (Error::Unimplemented); any SOCKS failure is Error::Abort "relay: SOCKS connect to the relay
  // failed". `io_timeout` is the socket read and write time-out (tests shorten it).
  static Result<RelayConnection> connect(std::string_view socks_addr, const RelayUrl& url,
                                         std::chrono::milliseconds io_timeout = kRelayIoTimeout);
  // Upgrades an already connected stream. Sets its read and write time-outs to `io_timeout`
  // (a failure to set them is ignored), then runs the handshake.
  static Result<RelayConnection> from_stream(RelayUrl url, platform::TcpStream stream,
                                             std::chrono::milliseconds io_timeout = kRelayIoTimeout);

  RelayConnection(RelayConnection&&) noexcept = default;
  RelayConnection& operator=(RelayConnection&&) noexcept = default;
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;

  // Sends `text` as one unfragmented text frame under a fresh random mask. More than 65536 bytes
  // is refused before anything is written.
  Status send_text(std::string_view text);
  // The next whole text message (valid UTF-8), answering pings on the way. Frames already
  // buffered are parsed before the deadline is looked at.
  Result<std::string> recv_text(std::chrono::milliseconds timeout);

  // Sends ["EVENT",<event>] and waits up to `timeout` for the relay's OK for this event id;
  // other messages are skipped. The relay's reason comes back cleaned. Without an OK the
  // failure says why (Error::Abort): the relay demanded NIP-42 AUTH (never answered here), sent
  // only messages this build cannot read, or sent nothing in time.
  Result<RelayAck> publish(const event::Event& ev, std::chrono::milliseconds timeout);
  // Sends ["REQ","<id>",<filter>] with the filter text inserted verbatim. The id is at most 64
  // ASCII letters, digits and "-" (empty allowed).
  Status subscribe(std::string_view subscription_id, std::string_view filter_json);

  const RelayUrl& url() const { return url_; }
  // "RelayConnection(host:port)".
  std::string debug() const;

 private:
  RelayConnection(RelayUrl url, platform::TcpStream stream)
      : url_(std::move(url)), stream_(std::move(stream)) {}

  // Key, request, response (read one byte at a time so nothing after the header block is
  // consumed), status line, Upgrade header and accept token.
  Status handshake();
  // Parses one buffered frame. Nothing when more bytes are needed; otherwise a whole message,
  // or the frame's error. Control frames are handled here and parsing goes on.
  std::optional<Result<std::string>> parse_buffered();
  Status write_all(std::span<const uint8_t> bytes);

  RelayUrl url_;
  platform::TcpStream stream_;
  std::vector<uint8_t> inbound_;
  std::optional<std::vector<uint8_t>> fragment_;
};

std::ostream& operator<<(std::ostream& os, const RelayConnection& c);

// The accept token a server must answer to `key`: base64 of SHA-1 over the key and the
// protocol's fixed GUID.
std::string websocket_accept_token(std::string_view key);

// Pause before retrying a relay after n consecutive failures: 2^min(n,5) seconds, at most 60.
std::chrono::seconds relay_backoff(uint32_t consecutive_failures);

}  // namespace quorvane::net::nostr::relay
