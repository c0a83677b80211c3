/*
 * Runs a websocket client to one Nostr relay through a Tor SOCKS5 proxy, usable with blocking
 * calls or from an outside poll loop. A connection passes through the phases Socks, Upgrade and
 * Open, each opening phase with its own deadline. `open` and `upgrade_later` start it without
 * blocking, and `connect` and `from_stream` then wait in `wait_open`. Outgoing bytes queue in
 * `outbound_` (with `sent_` marking how far they are written) under a cap. Incoming bytes gather
 * in `inbound_`, and `parse_buffered` turns them into text messages, dropping oversize messages
 * frame by frame. `fail_with` stores the first fatal error, and every later call returns it.
 */
#include "net/nostr/relay_connection.h"

#include <cerrno>

#include <algorithm>
#include <array>

#include "crypto/hash.h"
#include "encoding/ascii.h"
#include "encoding/base64.h"
#include "encoding/utf8.h"
#include "net/onion/onion.h"
#include "net/onion/socks5.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace quorvane::net::nostr::relay {

namespace {

// RFC 6455 constant appended to the client key before hashing.
constexpr std::string_view kWebsocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Big-endian decode; for example, {0x01, 0x00} gives 256.
uint64_t read_be(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

// The value of the header `name` (lower case, with its colon) in a lower-cased response, taken
// from the original text at the same place; nothing when the header is absent.
std::optional<std::string_view> header_value(std::string_view original, std::string_view lowered,
                                             std::string_view name) {
  // Searching only after each CRLF means the status line is never taken for a header, and a name
  // must begin its line. Example: "\r\nSec-WebSocket-Accept:  abc \r\n" gives "abc".
  size_t pos = 0;
  while ((pos = lowered.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    if (lowered.substr(pos, name.size()) != name) continue;
    size_t start = pos + name.size();
    size_t end = lowered.find("\r\n", start);
    // The slice comes from `original`, so the value keeps its case. A header on the last line with
    // no CRLF runs to the end of the text.
    std::string_view v = original.substr(start, end - start);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  }
  return std::nullopt;
}

Error socks_failed() {
  // Each SOCKS-phase failure (connect, write, read, handshake, timeout) shares this one text.
  return Error::abort("relay: SOCKS connect to the relay failed");
}
Error write_too_late() {
  return Error::abort("relay: a write did not finish before the deadline");
}
Error still_connecting() {
  return Error::abort("relay: still connecting");
}

// Whole milliseconds from now until `d`, rounded up (zero once it has passed).
std::chrono::milliseconds until(Deadline d) {
  // Rounded up, so a poll never wakes just before the deadline and spins.
  return platform::millis_until(d, platform::monotonic_now());
}

bool would_block(int err) {
  // EINTR is grouped with would-block; `flush_now` retries it at once, while the read paths wait
  // for the next poll.
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

}  // namespace

std::string websocket_accept_token(std::string_view key) {
  // The expected Sec-WebSocket-Accept value is base64(SHA-1(key + GUID)).
  std::string joined(key);
  joined += kWebsocketGuid;
  return encoding::base64_encode(crypto::sha1(joined));
}

std::chrono::seconds relay_backoff(uint32_t consecutive_failures) {
  // Worked values: 0 failures gives 1 s, 3 gives 8 s, and 5 or more gives 32 s. Clamping the
  // exponent also keeps the shift small.
  const uint32_t exp = std::min<uint32_t>(consecutive_failures, 5);
  return std::chrono::seconds(std::min<uint32_t>(1u << exp, 60));
}

RelayConnection::RelayConnection(RelayUrl url, platform::TcpStream stream,
                                 std::chrono::milliseconds io_timeout)
    : url_(std::move(url)), stream_(std::move(stream)), io_timeout_(io_timeout) {}

RelayConnection::RelayConnection(RelayConnection&&) noexcept = default;
RelayConnection& RelayConnection::operator=(RelayConnection&&) noexcept = default;
RelayConnection::~RelayConnection() = default;

Result<RelayConnection> RelayConnection::open(std::string_view socks_addr, const RelayUrl& url,
                                              std::chrono::milliseconds io_timeout) {
  // Refused before any proxy connection or isolation tag is made.
  if (url.tls) {
    return fail(Error::unimplemented(
        "relay: wss:// needs a TLS stack this build does not carry — use a ws:// relay endpoint "
        "(the Tor circuit already carries the confidentiality)"));
  }
  // Each relay on its own circuit: a relay operator cannot link our connections to others.
  const std::string tag = QV_TRY(onion::fresh_isolation_tag());
  // An empty host, or one longer than 255 bytes, cannot be sent as a SOCKS5 domain name, whose
  // length is one byte.
  if (url.host.empty() || url.host.size() > 255) return fail(socks_failed());
  auto stream = onion::socks5_open_proxy(socks_addr);
  if (!stream) return fail(socks_failed());
  (void)stream->set_nodelay(true);
  RelayConnection conn(url, std::move(*stream), io_timeout);
  // Returns without blocking after the first SOCKS bytes; the caller drives the rest through
  // `poll_item`, `on_writable` and `on_readable`.
  conn.phase_ = Phase::Socks;
  // Tor may take its whole SOCKS time-out to reach an onion; the upgrade has its own bound.
  conn.phase_deadline_ = platform::deadline_after(
      Clock::now(), std::max<std::chrono::milliseconds>(io_timeout, onion::kSocksIoTimeout));
  // Host, port and the fresh isolation tag go to the handshake, so Tor builds a separate circuit
  // for this relay.
  conn.socks_ = std::make_unique<onion::Socks5Handshake>(url.host, url.port, tag);
  // Whatever the nonblocking flush cannot write stays queued for `on_writable`.
  QV_CHECK(conn.queue_bytes(conn.socks_->take_output()));
  QV_CHECK(conn.flush_now());
  return conn;
}

Result<RelayConnection> RelayConnection::connect(std::string_view socks_addr, const RelayUrl& url,
                                                 std::chrono::milliseconds io_timeout) {
  RelayConnection conn = QV_TRY(open(socks_addr, url, io_timeout));
  // `Deadline::max()` leaves the phase deadlines as the only bound on the wait.
  QV_CHECK(conn.wait_open(Deadline::max()));
  return conn;
}

// For a stream already connected to the relay: no SOCKS phase, and the upgrade request goes out at
// once.
Result<RelayConnection> RelayConnection::upgrade_later(RelayUrl url, platform::TcpStream stream,
                                                       std::chrono::milliseconds io_timeout) {
  (void)stream.set_nodelay(true);
  RelayConnection conn(std::move(url), std::move(stream), io_timeout);
  QV_CHECK(conn.begin_upgrade());
  return conn;
}

Result<RelayConnection> RelayConnection::from_stream(RelayUrl url, platform::TcpStream stream,
                                                     std::chrono::milliseconds io_timeout) {
  RelayConnection conn = QV_TRY(upgrade_later(std::move(url), std::move(stream), io_timeout));
  QV_CHECK(conn.wait_open(Deadline::max()));
  return conn;
}

Error RelayConnection::fail_with(Error e) {
  // Only the first error is kept and returned, so a later failure reports the cause that ended the
  // connection.
  if (!failure_) failure_ = std::move(e);
  return *failure_;
}

Status RelayConnection::begin_upgrade() {
  std::array<uint8_t, 16> nonce{};
  // A failed draw fails the connection, so that its owner sees why and never reads on.
  if (auto drawn = platform::fill_random(nonce); !drawn) return fail(fail_with(drawn.error()));
  // 16 random bytes give a 24-character base64 key, the form RFC 6455 requires.
  upgrade_key_ = encoding::base64_encode(nonce);
  phase_ = Phase::Upgrade;
  phase_deadline_ = platform::deadline_after(Clock::now(), io_timeout_);
  // The Host header carries the host name without a port.
  const std::string request = "GET " + url_.path + " HTTP/1.1\r\nHost: " + url_.host +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: " +
                              upgrade_key_ + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  QV_CHECK(queue_bytes({reinterpret_cast<const uint8_t*>(request.data()), request.size()}));
  return flush_now();
}

Status RelayConnection::queue_bytes(std::span<const uint8_t> bytes) {
  if (failure_) return fail(*failure_);
  // Only bytes not yet written count against the cap. For example, with 10 of 50 queued bytes
  // written, 40 plus the new bytes must fit.
  if (outbound_.size() - sent_ + bytes.size() > kMaxOutboundBufferBytes) {
    return fail(fail_with(Error::abort("relay: the relay does not read what we send")));
  }
  // Written bytes are dropped before the queue grows, so it never holds more than its cap.
  if (sent_ > 0) {
    // Sent bytes are dropped only when new bytes arrive, so `sent_` stays an index into
    // `outbound_` between calls.
    outbound_.erase(outbound_.begin(), outbound_.begin() + static_cast<ptrdiff_t>(sent_));
    sent_ = 0;
  }
  outbound_.insert(outbound_.end(), bytes.begin(), bytes.end());
  return {};
}

Status RelayConnection::flush_now() {
  if (failure_) return fail(*failure_);
  // Writes until the socket would block; the rest waits for the next writable event.
  while (write_pending()) {
    auto n = stream_.write_nowait(std::span<const uint8_t>(outbound_).subspan(sent_));
    if (!n && would_block(n.error())) {
      // An interrupted write is retried at once, while EAGAIN ends this pass with bytes still
      // queued.
      if (n.error() == EINTR) continue;
      break;
    }
    // A zero-byte write counts as a failure; the error text depends on the phase, so the caller
    // sees what could not be sent.
    if (!n || *n == 0) {
      if (phase_ == Phase::Socks) return fail(fail_with(socks_failed()));
      if (phase_ == Phase::Upgrade) {
        return fail(fail_with(Error::abort("relay: could not send the upgrade request")));
      }
      return fail(fail_with(Error::abort("relay: send failed")));
    }
    sent_ += *n;
  }
  // Once everything is written, the buffer is emptied so it does not keep growing.
  if (!write_pending()) {
    outbound_.clear();
    sent_ = 0;
  }
  return {};
}

Status RelayConnection::flush_until(Deadline deadline) {
  // Alternates nonblocking writes with polls for writability until the queue is empty or the
  // deadline passes. A missed deadline fails the connection, since a half-written frame cannot be
  // taken back.
  for (;;) {
    QV_CHECK(flush_now());
    if (!write_pending()) return {};
    if (Clock::now() >= deadline) return fail(fail_with(write_too_late()));
    platform::PollItem item{.fd = stream_.fd(), .want_write = true};
    if (!platform::poll_items({&item, 1}, until(deadline))) {
      return fail(fail_with(Error::abort("relay: send failed")));
    }
  }
}

Status RelayConnection::check_deadline(Deadline now) {
  if (failure_) return fail(*failure_);
  // An open connection has no phase deadline. During the upgrade, unsent request bytes mean the
  // send stalled; otherwise the relay never answered.
  if (phase_ == Phase::Open || now < phase_deadline_) return {};
  if (phase_ == Phase::Socks) return fail(fail_with(socks_failed()));
  return fail(fail_with(write_pending() ? Error::abort("relay: could not send the upgrade request")
                                        : Error::abort("relay: upgrade response timed out")));
}

platform::PollItem RelayConnection::poll_item() const {
  // A failed connection asks for no events; writability is requested only while bytes wait.
  return {.fd = stream_.fd(), .want_read = !failure_, .want_write = !failure_ && write_pending()};
}

Status RelayConnection::on_writable() {
  return flush_now();
}

Status RelayConnection::flush(Deadline deadline) {
  return flush_until(deadline);
}

Status RelayConnection::on_readable() {
  if (failure_) return fail(*failure_);
  // Outside the opening phases a read only appends to `inbound_`; messages are taken later through
  // `next_message` or `recv_text`.
  if (opening()) return read_opening();
  QV_CHECK(read_available(kSocketReadBytes));
  return {};
}

Status RelayConnection::read_opening() {
  if (phase_ == Phase::Socks) {
    // Asks for at most `socks_->wanted()` bytes, so the read is sized by the handshake.
    std::vector<uint8_t> buf(socks_->wanted());
    auto n = stream_.read_nowait(buf);
    if (!n && would_block(n.error())) return {};
    if (!n || *n == 0) return fail(fail_with(socks_failed()));
    buf.resize(*n);
    if (!socks_->feed(buf)) return fail(fail_with(socks_failed()));
    QV_CHECK(queue_bytes(socks_->take_output()));
    QV_CHECK(flush_now());
    if (!socks_->done()) return {};
    // When the SOCKS handshake is done it is released, and the HTTP upgrade goes out on the same
    // stream.
    socks_.reset();
    return begin_upgrade();
  }

  // Never more than one byte past the cap, so that an endless header block ends at the cap;
  // whatever follows the header block stays for the frame parser.
  std::array<uint8_t, kSocketReadBytes> buf{};
  // Example: with cap C and nothing buffered, a read takes at most min(buffer size, C + 1) bytes,
  // so one byte over the cap proves the overflow.
  const size_t room = std::min(buf.size(), kMaxUpgradeResponseBytes + 1 - upgrade_response_.size());
  auto n = stream_.read_nowait({buf.data(), room});
  if (!n && would_block(n.error())) return {};
  if (!n) return fail(fail_with(Error::abort("relay: upgrade response read failed")));
  if (*n == 0) return fail(fail_with(Error::abort("relay: connection closed during the upgrade")));
  // Starting 3 bytes back finds a CRLFCRLF split across two reads.
  const size_t searched_from = upgrade_response_.size() < 3 ? 0 : upgrade_response_.size() - 3;
  upgrade_response_.append(reinterpret_cast<const char*>(buf.data()), *n);
  const size_t end = upgrade_response_.find("\r\n\r\n", searched_from);
  // A terminator that ends past the cap is refused as well, because the buffer must then already
  // exceed the cap.
  if (end == std::string::npos || end + 4 > kMaxUpgradeResponseBytes) {
    if (upgrade_response_.size() > kMaxUpgradeResponseBytes) {
      return fail(fail_with(Error::validation("relay: upgrade response exceeds the cap")));
    }
    return {};
  }
  // Bytes after the header block are the relay's first frame bytes, so they start `inbound_`.
  inbound_.assign(upgrade_response_.begin() + static_cast<ptrdiff_t>(end + 4),
                  upgrade_response_.end());
  upgrade_response_.resize(end + 4);
  return finish_upgrade();
}

Status RelayConnection::finish_upgrade() {
  const std::string response = std::exchange(upgrade_response_, {});
  // Invalid UTF-8 and case only matter to the ASCII tests below, so lower-casing ASCII in place
  // (which keeps every offset) is all the decoding they need.
  std::string lowered = response;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), encoding::ascii_lower);
  // The status check is case-insensitive through the lowered copy; only status 101 on HTTP/1.1 is
  // accepted.
  if (!lowered.starts_with("http/1.1 101")) {
    return fail(fail_with(Error::abort("relay: the relay refused the websocket upgrade")));
  }
  // The upgrade header may appear anywhere in the lowered text.
  if (lowered.find("upgrade: websocket") == std::string::npos) {
    return fail(fail_with(Error::abort("relay: upgrade response is missing its upgrade header")));
  }
  // A server that did not read our key (a proxy or a stray HTTP service answering 101) cannot
  // produce the token; RFC 6455 has the client fail such a connection.
  auto accept = header_value(response, lowered, "sec-websocket-accept:");
  // The token is compared against the original text, because base64 is case-sensitive and
  // lower-casing would break the match.
  if (!accept || *accept != websocket_accept_token(upgrade_key_)) {
    return fail(
        fail_with(Error::abort("relay: upgrade response does not answer our websocket key")));
  }
  phase_ = Phase::Open;
  return {};
}

Status RelayConnection::wait_open(Deadline deadline) {
  while (opening()) {
    const auto now = Clock::now();
    QV_CHECK(check_deadline(now));
    // The caller's own deadline returns "still connecting" without storing a failure, so the
    // connection can be waited on again.
    if (now >= deadline) return fail(still_connecting());
    platform::PollItem item = poll_item();
    // The poll waits until the earlier of the caller's deadline and the phase deadline, so
    // `check_deadline` runs in time.
    if (!platform::poll_items({&item, 1}, until(std::min(deadline, phase_deadline_)))) {
      return fail(fail_with(Error::abort("relay: read failed or timed out")));
    }
    if (item.writable) QV_CHECK(on_writable());
    if (item.readable) QV_CHECK(on_readable());
  }
  if (failure_) return fail(*failure_);
  return {};
}

Result<size_t> RelayConnection::read_available(size_t at_most) {
  if (failure_) return fail(*failure_);
  std::array<uint8_t, kSocketReadBytes> buf{};
  // One read of at most `at_most` bytes and the stack buffer. 0 means nothing is available yet,
  // while end of stream fails the connection.
  auto n = stream_.read_nowait({buf.data(), std::min(at_most, buf.size())});
  if (!n && would_block(n.error())) return 0;
  if (!n) return fail(fail_with(Error::abort("relay: read failed or timed out")));
  if (*n == 0) return fail(fail_with(Error::abort("relay: connection closed")));
  inbound_.insert(inbound_.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  // The cap is checked after the append, so the buffer can hold one read past the cap before the
  // connection fails.
  if (inbound_.size() > kMaxInboundBufferBytes) {
    return fail(fail_with(Error::validation("relay: inbound buffer exceeded the cap")));
  }
  return *n;
}

Status RelayConnection::queue_frame(std::string_view text) {
  if (failure_) return fail(*failure_);
  if (opening()) return fail(still_connecting());
  // An oversize text is refused without failing the connection.
  if (text.size() > kMaxOutboundMessageBytes) {
    return fail(Error::validation("relay: outbound message exceeds the cap"));
  }
  std::array<uint8_t, 4> mask{};
  if (auto drawn = platform::fill_random(mask); !drawn) return fail(fail_with(drawn.error()));

  std::vector<uint8_t> frame;
  frame.reserve(text.size() + 14);
  // 0x81 is a final text frame. Client frames set the mask bit, 0x80, in the length byte.
  frame.push_back(0x81);
  const uint64_t len = text.size();
  // Lengths up to 125 fit the length byte. Up to 65535, 126 (0xFE with the mask bit) is followed
  // by 2 bytes; beyond that, 127 (0xFF) is followed by 8 bytes. Example: a 300-byte text gives
  // 0x81 0xFE 0x01 0x2C.
  if (len <= 125) {
    frame.push_back(static_cast<uint8_t>(0x80 | len));
  } else if (len <= 65535) {
    frame.push_back(0xFE);
    frame.push_back(static_cast<uint8_t>(len >> 8));
    frame.push_back(static_cast<uint8_t>(len));
  } else {
    frame.push_back(0xFF);
    for (int shift = 56; shift >= 0; shift -= 8)
      frame.push_back(static_cast<uint8_t>(len >> shift));
  }
  frame.insert(frame.end(), mask.begin(), mask.end());
  // Each payload byte is XORed with mask byte i mod 4, as RFC 6455 requires of client frames.
  for (size_t i = 0; i < text.size(); ++i) {
    frame.push_back(static_cast<uint8_t>(text[i]) ^ mask[i % 4]);
  }
  // Writing what is already queued first leaves fewer unsent bytes, so the new frame is less
  // likely to hit the queue cap.
  QV_CHECK(flush_now());
  QV_CHECK(queue_bytes(frame));
  return flush_now();
}

Status RelayConnection::send_text(std::string_view text) {
  return send_text(text, platform::deadline_after(Clock::now(), io_timeout_));
}

Status RelayConnection::send_text(std::string_view text, Deadline deadline) {
  // The same deadline bounds the opening, the queueing and the write.
  if (opening()) QV_CHECK(wait_open(deadline));
  QV_CHECK(queue_frame(text));
  return flush_until(deadline);
}

std::optional<Result<std::string>> RelayConnection::parse_buffered() {
  // Returns nothing when more bytes are needed, a message when one is complete, or an error for
  // the frame just consumed.
  if (failure_) return fail(*failure_);
  auto whole = [](std::vector<uint8_t> bytes) -> Result<std::string> {
    std::string text(bytes.begin(), bytes.end());
    // A message that is not UTF-8 is refused without failing the connection; its frames are
    // already consumed.
    if (!encoding::is_valid_utf8(text)) {
      return fail(Error::validation("relay: text message is not valid UTF-8"));
    }
    return text;
  };
  // Keeps what fits of `n` bytes of a dropped message's payload as its head.
  auto keep_head = [this](const uint8_t* bytes, size_t n) {
    // `skipped_head_` never grows past `kSkippedHeadBytes`, however many frames the dropped
    // message spans.
    const size_t room = kSkippedHeadBytes - std::min(kSkippedHeadBytes, skipped_head_.size());
    skipped_head_.append(reinterpret_cast<const char*>(bytes), std::min(n, room));
  };

  // The errors that leave a frame in the buffer, or end the stream, fail the connection; the
  // others consume their frame and the next call reads on.
  for (;;) {
    if (dropping_frame_) {
      // Drops what has arrived of the frame being discarded, and keeps the first bytes as the
      // message head.
      const auto n = static_cast<size_t>(std::min<uint64_t>(drop_bytes_, inbound_.size()));
      keep_head(inbound_.data(), n);
      inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<ptrdiff_t>(n));
      drop_bytes_ -= n;
      if (drop_bytes_ > 0) return std::nullopt;
      dropping_frame_ = false;
      // Its last frame is gone: one message this build could not read, and nothing else.
      if (!dropping_message_) return fail(message_over_cap());
      continue;
    }
    if (inbound_.size() < 2) return std::nullopt;
    const uint8_t b0 = inbound_[0];
    const uint8_t b1 = inbound_[1];
    // RFC 6455 forbids masked server frames.
    if (b1 & 0x80) return fail(fail_with(Error::validation("relay: server sent a masked frame")));

    size_t header = 2;
    uint64_t len = b1 & 0x7F;
    // 126 and 127 announce 2- and 8-byte big-endian lengths; the frame waits until those bytes are
    // buffered.
    if (len == 126) {
      header = 4;
      if (inbound_.size() < header) return std::nullopt;
      len = read_be({inbound_.data() + 2, 2});
    } else if (len == 127) {
      header = 10;
      if (inbound_.size() < header) return std::nullopt;
      len = read_be({inbound_.data() + 2, 8});
    }

    const bool fin = b0 & 0x80;
    const uint8_t opcode = b0 & 0x0F;
    // RFC 6455 does not allow control frames to be fragmented.
    if (opcode >= 8 && !fin) {
      return fail(fail_with(Error::validation("relay: fragmented control frame")));
    }

    // A text message that goes past what this build reads is dropped as it arrives, frame by
    // frame, whatever length its frames declare: it costs that message, never the connection.
    const bool drops_on = opcode == 0 && dropping_message_;
    const bool too_long =
        opcode == 1 && !fragment_ && !dropping_message_ && len > kMaxInboundMessageBytes;
    const bool grows_too_long =
        opcode == 0 && fragment_ && len > kMaxInboundMessageBytes - fragment_->size();
    if (drops_on || too_long || grows_too_long) {
      // A new dropped message starts a new head; a continuation keeps adding to the head already
      // kept.
      if (!drops_on) skipped_head_.clear();
      if (grows_too_long) {
        // The fragment already buffered becomes the start of the dropped message's head.
        keep_head(fragment_->data(), fragment_->size());
        fragment_.reset();
      }
      inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<ptrdiff_t>(header));
      dropping_frame_ = true;
      drop_bytes_ = len;
      dropping_message_ = !fin;
      continue;
    }
    // Frames that are not dropped, such as control, binary or fitting text frames, must still fit
    // the per-frame cap before they are buffered whole.
    if (len > kMaxInboundFrameBytes) {
      return fail(fail_with(Error::validation("relay: frame declares a payload over the cap")));
    }
    // Nothing is consumed until the whole frame has arrived.
    if (inbound_.size() < header + len) return std::nullopt;

    std::vector<uint8_t> payload(inbound_.begin() + static_cast<ptrdiff_t>(header),
                                 inbound_.begin() + static_cast<ptrdiff_t>(header + len));
    inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<ptrdiff_t>(header + len));

    switch (opcode) {
      case 0: {
        if (!fragment_) {
          // The stray frame is already consumed, so only this message fails, not the connection.
          return fail(Error::validation("relay: continuation frame with nothing to continue"));
        }
        fragment_->insert(fragment_->end(), payload.begin(), payload.end());
        if (fin) {
          std::vector<uint8_t> message = std::move(*fragment_);
          fragment_.reset();
          return whole(std::move(message));
        }
        break;
      }
      case 1:
        // The old partial message is given up and the new frame refused, which leaves the stream
        // at a frame boundary.
        if (fragment_ || dropping_message_) {
          fragment_.reset();
          dropping_message_ = false;
          return fail(Error::validation("relay: a new message began mid-fragment"));
        }
        if (fin) return whole(std::move(payload));
        fragment_ = std::move(payload);
        break;
      case 2:
        // Binary frames cannot carry relay messages; any partial text message is given up with
        // them.
        fragment_.reset();
        dropping_message_ = false;
        return fail(Error::validation("relay: binary frame"));
      case 8:
        // A close from the relay ends the connection; no close frame is sent back.
        return fail(fail_with(Error::abort("relay: peer sent close")));
      case 9: {
        // A pong echoes at most a control frame's worth. It is queued: the relay takes it when it
        // reads, and a relay that never does fills the queue and fails the connection.
        const size_t n = std::min(payload.size(), kMaxPongPayloadBytes);
        // 0x8A is a final pong frame; the second byte sets the mask bit with the echoed length n,
        // and four mask bytes follow.
        std::vector<uint8_t> pong{0x8A, static_cast<uint8_t>(0x80 | n), 0, 0, 0, 0};
        pong.insert(pong.end(), payload.begin(), payload.begin() + static_cast<ptrdiff_t>(n));
        if (auto queued = queue_bytes(pong); !queued) return fail(queued.error());
        if (auto written = flush_now(); !written) return fail(written.error());
        break;
      }
      case 10:
        // Unsolicited pongs are ignored.
        break;
      default:
        return fail(Error::validation("relay: unknown websocket opcode"));
    }
  }
}

std::optional<Result<std::string>> RelayConnection::next_message() {
  // For poll loops: a connection still opening has no messages yet.
  if (failure_) return fail(*failure_);
  if (opening()) return std::nullopt;
  return parse_buffered();
}

Result<std::string> RelayConnection::recv_text(std::chrono::milliseconds timeout) {
  const auto deadline = platform::deadline_after(Clock::now(), timeout);
  if (opening()) QV_CHECK(wait_open(deadline));
  for (;;) {
    // Buffered messages are returned before any socket read, so nothing already received waits on
    // the network.
    if (auto message = parse_buffered()) return std::move(*message);
    // Also writes queued pongs on each pass.
    QV_CHECK(flush_now());
    if (Clock::now() >= deadline) {
      // Pongs the relay never took: it does not read, and the connection cannot go on.
      if (write_pending()) return fail(fail_with(write_too_late()));
      return fail(Error::abort("relay: no message before the deadline"));
    }
    platform::PollItem item = poll_item();
    if (!platform::poll_items({&item, 1}, until(deadline))) {
      return fail(fail_with(Error::abort("relay: read failed or timed out")));
    }
    if (item.writable) QV_CHECK(flush_now());
    // Reads one chunk; the next pass parses it.
    if (item.readable) QV_CHECK(read_available(kSocketReadBytes));
  }
}

Status RelayConnection::discard_pending() {
  if (failure_) return fail(*failure_);
  // While opening, takes one nonblocking step of the handshake and returns.
  if (opening()) {
    QV_CHECK(check_deadline(Clock::now()));
    platform::PollItem item = poll_item();
    if (platform::poll_items({&item, 1}, std::chrono::milliseconds(0))) {
      if (item.writable) QV_CHECK(on_writable());
      if (item.readable) QV_CHECK(on_readable());
    }
    return {};
  }
  QV_CHECK(flush_now());
  // Bounded, so that a relay that never stops sending cannot keep the caller here.
  size_t taken = 0;
  for (;;) {
    while (auto message = parse_buffered()) {
      // With a stored failure, `parse_buffered` would return the same error forever, so the loop
      // ends here.
      if (failure_) return fail(*failure_);
    }
    if (taken >= kMaxInboundBufferBytes) break;
    const size_t n = QV_TRY(read_available(kSocketReadBytes));
    if (n == 0) break;
    taken += n;
  }
  return flush_now();
}

Result<RelayAck> RelayConnection::publish(const event::Event& ev,
                                          std::chrono::milliseconds timeout) {
  const auto deadline = platform::deadline_after(Clock::now(), timeout);
  // The event goes out as ["EVENT", <event json>] under the same deadline that bounds the wait for
  // its OK.
  QV_CHECK(send_text("[\"EVENT\"," + ev.to_json() + "]", deadline));
  bool unreadable_seen = false;
  bool auth_seen = false;
  auto no_ok = [&] {
    if (auth_seen) {
      return Error::abort("relay: demanded a NIP-42 AUTH challenge instead of an OK");
    }
    if (unreadable_seen) {
      return Error::abort("relay: sent a message this build cannot read instead of an OK");
    }
    return Error::abort("relay: no OK before the deadline");
  };
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return fail(no_ok());
    auto text = recv_text(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    // Compared with the over-cap error, which leaves the connection usable, so the wait goes on.
    if (!text && text.error() == message_over_cap()) {
      // A message too long to read (another subscription's event, say) is no OK either.
      unreadable_seen = true;
      continue;
    }
    if (!text) {
      // Once an AUTH challenge has arrived, a later error or timeout is reported as that demand,
      // which explains the missing OK.
      if (auth_seen || Clock::now() >= deadline) return fail(no_ok());
      return fail(std::move(text).error());
    }
    auto message = RelayMessage::parse(*text);
    if (!message) {
      unreadable_seen = true;
      continue;
    }
    // Only an OK for this event's id answers; OKs for other events are skipped. The relay's reason
    // is sanitized before it is returned.
    if (const auto* ok = message->get<RelayMessage::Ok>(); ok && ok->event_id == ev.id) {
      return RelayAck{ok->accepted, sanitize_relay_reason(ok->message)};
    }
    if (message->get<RelayMessage::Auth>()) auth_seen = true;
  }
}

namespace {

Status check_subscription_id(std::string_view id) {
  // At most `kMaxSubscriptionIdChars` ASCII letters, digits and hyphens; an empty id passes. The
  // id goes into JSON unescaped, so this character set keeps it a valid string.
  bool ok = id.size() <= kMaxSubscriptionIdChars;
  for (char c : id) {
    ok = ok &&
         ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
  }
  if (!ok) return fail(Error::validation("relay: subscription id has an invalid shape"));
  return {};
}

std::string req_text(std::string_view id, std::string_view filter_json) {
  std::string req = "[\"REQ\",\"";
  req += id;
  req += "\",";
  // The filter is inserted verbatim, so the caller must pass it as well-formed JSON.
  req += filter_json;
  req += "]";
  return req;
}

}  // namespace

Status RelayConnection::subscribe(std::string_view subscription_id, std::string_view filter_json) {
  // Uses the connection's I/O timeout as the deadline.
  return subscribe(subscription_id, filter_json,
                   platform::deadline_after(Clock::now(), io_timeout_));
}

Status RelayConnection::subscribe(std::string_view subscription_id, std::string_view filter_json,
                                  Deadline deadline) {
  QV_CHECK(check_subscription_id(subscription_id));
  return send_text(req_text(subscription_id, filter_json), deadline);
}

Status RelayConnection::queue_subscribe(std::string_view subscription_id,
                                        std::string_view filter_json) {
  QV_CHECK(check_subscription_id(subscription_id));
  // Queues without waiting; `queue_frame` refuses while the connection is still opening.
  return queue_frame(req_text(subscription_id, filter_json));
}

Status RelayConnection::queue_close(std::string_view subscription_id) {
  QV_CHECK(check_subscription_id(subscription_id));
  // Builds ["CLOSE", "<id>"], with the id already checked.
  std::string close = "[\"CLOSE\",\"";
  close += subscription_id;
  close += "\"]";
  return queue_frame(close);
}

std::string RelayConnection::debug() const {
  // Shows only host and port.
  return "RelayConnection(" + url_.host + ":" + std::to_string(url_.port) + ")";
}

std::ostream& operator<<(std::ostream& os, const RelayConnection& c) {
  return os << c.debug();
}

}  // namespace quorvane::net::nostr::relay
