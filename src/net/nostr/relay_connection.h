// One websocket to one Nostr relay: ws:// over a TCP stream (through Tor's SOCKS port in the
// program, any connected stream in tests). Only what a Nostr client needs: the HTTP/1.1 upgrade,
// masked text frames out, text messages in (fragmented or not, with pings answered), and the
// relay conversation on top (publish one event and wait for its OK, open and close a
// subscription).
//
// Everything the relay sends is hostile input: every length is capped and every malformed frame
// ends the call with a fixed error. Nothing the relay does can hold a call past its deadline:
// reads and writes wait in poll with the time that is left, writes go through a bounded queue
// (a pong never blocks a read), and the opening (SOCKS, then the upgrade) is bound as a whole.
//
// Most errors leave the connection usable (the buffers keep their state, so a caller may keep
// reading after a time-out or a refused frame). The connection fails for good when the relay
// closed it, an I/O call failed, a write could not finish by its deadline, the relay stopped
// reading what we send, or a frame left the stream unreadable; `failure()` then says why, every
// later call returns that error, and the caller reopens the relay. The stream is closed when the
// connection is released (no close frame is sent).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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

namespace quorvane::net::onion {
class Socks5Handshake;
}

namespace quorvane::net::nostr::relay {

inline constexpr size_t kMaxUpgradeResponseBytes = 8192;
inline constexpr size_t kMaxOutboundMessageBytes = 65536;
// A text message from the relay (all its frames together) is read up to the length of the longest
// relay message this build reads. One that goes past it is dropped as it arrives, frame by frame,
// and costs that message alone (message_over_cap(), the connection goes on); any other frame past
// it fails the connection.
inline constexpr size_t kMaxInboundFrameBytes = kMaxRelayMessageBytes;
inline constexpr size_t kMaxInboundMessageBytes = kMaxRelayMessageBytes;
// Received bytes not yet consumed: a whole message and the start of the next.
inline constexpr size_t kMaxInboundBufferBytes = 2 * kMaxRelayMessageBytes;
// The first bytes of a message dropped for its length that are kept (skipped_head()).
inline constexpr size_t kSkippedHeadBytes = 512;
// Bytes queued for the relay and not yet taken by it (one whole message and the pongs around
// it); a relay that lets more pile up does not read what we send.
inline constexpr size_t kMaxOutboundBufferBytes = 131072;
inline constexpr size_t kSocketReadBytes = 4096;
inline constexpr size_t kMaxPongPayloadBytes = 125;
inline constexpr size_t kMaxSubscriptionIdChars = 64;
// How long the opening may take: the SOCKS negotiation, then the websocket upgrade as a whole;
// and the deadline of a write that has none of its own.
inline constexpr std::chrono::milliseconds kRelayIoTimeout{60'000};

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

class RelayConnection {
 public:
  // Dials the relay through Tor's SOCKS port ("127.0.0.1:<port>") with a fresh isolation tag, so
  // each relay gets its own circuit, and upgrades: the SOCKS step within the longer of
  // `io_timeout` and tor's SOCKS time-out, the upgrade as a whole within `io_timeout`. A wss:// URL
  // is refused at once (Error::Unimplemented); any SOCKS failure is Error::Abort "relay: SOCKS
  // connect to the relay failed".
  static Result<RelayConnection> connect(std::string_view socks_addr, const RelayUrl& url,
                                         std::chrono::milliseconds io_timeout = kRelayIoTimeout);
  // The same without waiting: the stream to the SOCKS port is open and the negotiation queued;
  // the rest happens as the caller drives the connection (`opening()`, `advance`, `wait_open`).
  static Result<RelayConnection> open(std::string_view socks_addr, const RelayUrl& url,
                                      std::chrono::milliseconds io_timeout = kRelayIoTimeout);
  // Upgrades an already connected stream within `io_timeout`.
  static Result<RelayConnection> from_stream(
      RelayUrl url, platform::TcpStream stream,
      std::chrono::milliseconds io_timeout = kRelayIoTimeout);
  // The same without waiting: the upgrade request is queued.
  static Result<RelayConnection> upgrade_later(
      RelayUrl url, platform::TcpStream stream,
      std::chrono::milliseconds io_timeout = kRelayIoTimeout);

  RelayConnection(RelayConnection&&) noexcept;
  RelayConnection& operator=(RelayConnection&&) noexcept;
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;
  ~RelayConnection();

  // Sends `text` as one unfragmented text frame under a fresh random mask, written completely by
  // `deadline` (or within the I/O time-out); a write that cannot finish in time fails the
  // connection. More than 65536 bytes is refused before anything is written.
  Status send_text(std::string_view text);
  Status send_text(std::string_view text, Deadline deadline);
  // The next whole text message (valid UTF-8), answering pings on the way. Frames already
  // buffered are parsed before the deadline is looked at. Pongs that the relay does not take
  // by the deadline fail the connection. A message longer than this build reads is dropped as it
  // arrives and comes back as message_over_cap(), the connection left as it was.
  Result<std::string> recv_text(std::chrono::milliseconds timeout);

  // Sends ["EVENT",<event>] and waits up to `timeout` (the write included) for the relay's OK
  // for this event id; other messages are skipped. The relay's reason comes back cleaned.
  // Without an OK the failure says why (Error::Abort): the relay demanded NIP-42 AUTH (never
  // answered here), sent only messages this build cannot read, or sent nothing in time.
  Result<RelayAck> publish(const event::Event& ev, std::chrono::milliseconds timeout);
  // Sends ["REQ","<id>",<filter>] with the filter text inserted verbatim. The id is at most 64
  // ASCII letters, digits and "-" (empty allowed).
  Status subscribe(std::string_view subscription_id, std::string_view filter_json);
  Status subscribe(std::string_view subscription_id, std::string_view filter_json,
                   Deadline deadline);

  // ---- for callers that wait on many relays in one poll ----------------------------------
  // The same two requests queued without waiting (what the socket takes now is written at
  // once); `on_writable` writes the rest. ["CLOSE","<id>"] ends a subscription.
  Status queue_subscribe(std::string_view subscription_id, std::string_view filter_json);
  Status queue_close(std::string_view subscription_id);
  // What a poll should wait for. The descriptor is the stream's; a failed connection wants
  // nothing.
  platform::PollItem poll_item() const;
  // After poll: reads what arrived (during the opening this advances it), or writes what the
  // socket takes. Both fail the connection on an I/O failure or the end of the stream.
  Status on_readable();
  Status on_writable();
  // Writes what is queued by `deadline` (only what the socket takes at once when it has passed);
  // bytes left over fail the connection.
  Status flush(Deadline deadline);
  // Fails the connection when its opening has run past its deadline.
  Status check_deadline(Deadline now);
  // One whole buffered message, answering buffered pings on the way; nothing when more bytes
  // are needed (or while opening). A message dropped for its length: message_over_cap().
  std::optional<Result<std::string>> next_message();
  // The first bytes (at most kSkippedHeadBytes) of the last message dropped for its length: where
  // an event's own fields begin, enough to show its date.
  const std::string& skipped_head() const { return skipped_head_; }
  // Drives the opening alone until it is done or `deadline` passes; an opening that is not done
  // by then is not failed (Error::Abort "relay: still connecting" and it goes on next time).
  Status wait_open(Deadline deadline);
  // Without waiting: writes what the socket takes, reads what has arrived (at most
  // kMaxInboundBufferBytes), answers pings and drops whole messages (between passes nothing the
  // relay says is wanted any more). Returns the failure when the relay closed the connection.
  Status discard_pending();

  bool opening() const { return phase_ != Phase::Open; }
  bool write_pending() const { return sent_ < outbound_.size(); }
  // Set once the connection can no longer be used; every call then returns it.
  const std::optional<Error>& failure() const { return failure_; }

  const RelayUrl& url() const { return url_; }
  // "RelayConnection(host:port)".
  std::string debug() const;

 private:
  enum class Phase : uint8_t { Socks, Upgrade, Open };

  RelayConnection(RelayUrl url, platform::TcpStream stream, std::chrono::milliseconds io_timeout);

  Error fail_with(Error e);
  Status begin_upgrade();
  Status read_opening();
  Status finish_upgrade();
  Status queue_frame(std::string_view text);
  Status queue_bytes(std::span<const uint8_t> bytes);
  Status flush_now();
  Status flush_until(Deadline deadline);
  // Parses one buffered frame. Nothing when more bytes are needed; otherwise a whole message,
  // or the frame's error. Control frames are handled here and parsing goes on.
  std::optional<Result<std::string>> parse_buffered();
  Result<size_t> read_available(size_t at_most);

  RelayUrl url_;
  platform::TcpStream stream_;
  std::chrono::milliseconds io_timeout_;
  Phase phase_ = Phase::Open;
  Deadline phase_deadline_{};
  std::unique_ptr<onion::Socks5Handshake> socks_;
  std::string upgrade_key_;
  std::string upgrade_response_;
  std::vector<uint8_t> inbound_;
  std::optional<std::vector<uint8_t>> fragment_;
  // A text message past kMaxInboundMessageBytes being dropped: a frame of it is being dropped
  // (`drop_bytes_` of its payload still to come), and the message goes on past that frame.
  bool dropping_frame_ = false;
  uint64_t drop_bytes_ = 0;
  bool dropping_message_ = false;
  std::string skipped_head_;
  std::vector<uint8_t> outbound_;
  size_t sent_ = 0;  // bytes of `outbound_` already written
  std::optional<Error> failure_;
};

std::ostream& operator<<(std::ostream& os, const RelayConnection& c);

// The accept token a server must answer to `key`: base64 of SHA-1 over the key and the
// protocol's fixed GUID.
std::string websocket_accept_token(std::string_view key);

// Pause before retrying a relay after n consecutive failures: 2^min(n,5) seconds, at most 60.
std::chrono::seconds relay_backoff(uint32_t consecutive_failures);

}  // namespace quorvane::net::nostr::relay
