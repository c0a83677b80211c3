#include "net/nostr/relay_connection.h"

#include <cerrno>

#include <algorithm>
#include <array>

#include "crypto/hash.h"
#include "encoding/base64.h"
#include "encoding/utf8.h"
#include "net/onion/onion.h"
#include "net/onion/socks5.h"
#include "platform/random.h"

namespace quorvane::net::nostr::relay {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kWebsocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

uint64_t read_be(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of the header `name` (lower case, with its colon) in a lower-cased response, taken
// from the original text at the same place; nothing when the header is absent.
std::optional<std::string_view> header_value(std::string_view original, std::string_view lowered,
                                             std::string_view name) {
  size_t pos = 0;
  while ((pos = lowered.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    if (lowered.substr(pos, name.size()) != name) continue;
    size_t start = pos + name.size();
    size_t end = lowered.find("\r\n", start);
    std::string_view v = original.substr(start, end - start);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  }
  return std::nullopt;
}

}  // namespace

std::string websocket_accept_token(std::string_view key) {
  std::string joined(key);
  joined += kWebsocketGuid;
  return encoding::base64_encode(crypto::sha1(joined));
}

std::chrono::seconds relay_backoff(uint32_t consecutive_failures) {
  const uint32_t exp = std::min<uint32_t>(consecutive_failures, 5);
  return std::chrono::seconds(std::min<uint32_t>(1u << exp, 60));
}

Result<RelayConnection> RelayConnection::connect(std::string_view socks_addr, const RelayUrl& url,
                                                 std::chrono::milliseconds io_timeout) {
  if (url.tls) {
    return fail(Error::unimplemented(
        "relay: wss:// needs a TLS stack this build does not carry — use a ws:// relay endpoint "
        "(the Tor circuit already carries the confidentiality)"));
  }
  // Each relay on its own circuit: a relay operator cannot link our connections to others.
  const std::string tag = QV_TRY(onion::fresh_isolation_tag());
  auto stream = onion::socks5_connect_isolated(socks_addr, url.host, url.port, tag);
  if (!stream) return fail(Error::abort("relay: SOCKS connect to the relay failed"));
  if (!stream->set_read_timeout(io_timeout) || !stream->set_write_timeout(io_timeout)) {
    return fail(Error::abort("relay: could not set socket timeouts"));
  }
  RelayConnection conn(url, std::move(*stream));
  QV_CHECK(conn.handshake());
  return conn;
}

Result<RelayConnection> RelayConnection::from_stream(RelayUrl url, platform::TcpStream stream,
                                                     std::chrono::milliseconds io_timeout) {
  (void)stream.set_read_timeout(io_timeout);
  (void)stream.set_write_timeout(io_timeout);
  RelayConnection conn(std::move(url), std::move(stream));
  QV_CHECK(conn.handshake());
  return conn;
}

Status RelayConnection::write_all(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = stream_.write_some(bytes);
    if (!n) {
      if (n.error() == EINTR) continue;
      return fail(Error::abort("write"));
    }
    if (*n == 0) return fail(Error::abort("write"));
    bytes = bytes.subspan(*n);
  }
  return {};
}

Status RelayConnection::handshake() {
  std::array<uint8_t, 16> nonce{};
  QV_CHECK(platform::fill_random(nonce));
  const std::string key = encoding::base64_encode(nonce);

  const std::string request = "GET " + url_.path + " HTTP/1.1\r\nHost: " + url_.host +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: " +
                              key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!write_all({reinterpret_cast<const uint8_t*>(request.data()), request.size()})) {
    return fail(Error::abort("relay: could not send the upgrade request"));
  }

  std::string response;
  while (!response.ends_with("\r\n\r\n")) {
    if (response.size() > kMaxUpgradeResponseBytes) {
      return fail(Error::validation("relay: upgrade response exceeds the cap"));
    }
    uint8_t byte = 0;
    auto n = stream_.read_some({&byte, 1});
    if (!n && n.error() == EINTR) continue;
    if (!n) return fail(Error::abort("relay: upgrade response read failed"));
    if (*n == 0) return fail(Error::abort("relay: connection closed during the upgrade"));
    response.push_back(static_cast<char>(byte));
  }
  if (response.size() > kMaxUpgradeResponseBytes) {
    return fail(Error::validation("relay: upgrade response exceeds the cap"));
  }

  // Invalid UTF-8 and case only matter to the ASCII tests below, so lower-casing ASCII in place
  // (which keeps every offset) is all the decoding they need.
  std::string lowered = response;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), ascii_lower);
  if (!lowered.starts_with("http/1.1 101")) {
    return fail(Error::abort("relay: the relay refused the websocket upgrade"));
  }
  if (lowered.find("upgrade: websocket") == std::string::npos) {
    return fail(Error::abort("relay: upgrade response is missing its upgrade header"));
  }
  // A server that did not read our key (a proxy or a stray HTTP service answering 101) cannot
  // produce the token; RFC 6455 has the client fail such a connection.
  auto accept = header_value(response, lowered, "sec-websocket-accept:");
  if (!accept || *accept != websocket_accept_token(key)) {
    return fail(Error::abort("relay: upgrade response does not answer our websocket key"));
  }
  return {};
}

Status RelayConnection::send_text(std::string_view text) {
  if (text.size() > kMaxOutboundMessageBytes) {
    return fail(Error::validation("relay: outbound message exceeds the cap"));
  }
  std::array<uint8_t, 4> mask{};
  QV_CHECK(platform::fill_random(mask));

  std::vector<uint8_t> frame;
  frame.reserve(text.size() + 14);
  frame.push_back(0x81);
  const uint64_t len = text.size();
  if (len <= 125) {
    frame.push_back(static_cast<uint8_t>(0x80 | len));
  } else if (len <= 65535) {
    frame.push_back(0xFE);
    frame.push_back(static_cast<uint8_t>(len >> 8));
    frame.push_back(static_cast<uint8_t>(len));
  } else {
    frame.push_back(0xFF);
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(len >> shift));
  }
  frame.insert(frame.end(), mask.begin(), mask.end());
  for (size_t i = 0; i < text.size(); ++i) {
    frame.push_back(static_cast<uint8_t>(text[i]) ^ mask[i % 4]);
  }
  if (!write_all(frame)) return fail(Error::abort("relay: send failed"));
  return {};
}

std::optional<Result<std::string>> RelayConnection::parse_buffered() {
  auto whole = [](std::vector<uint8_t> bytes) -> Result<std::string> {
    std::string text(bytes.begin(), bytes.end());
    if (!encoding::is_valid_utf8(text)) {
      return fail(Error::validation("relay: text message is not valid UTF-8"));
    }
    return text;
  };

  while (inbound_.size() >= 2) {
    const uint8_t b0 = inbound_[0];
    const uint8_t b1 = inbound_[1];
    if (b1 & 0x80) return fail(Error::validation("relay: server sent a masked frame"));

    size_t header = 2;
    uint64_t len = b1 & 0x7F;
    if (len == 126) {
      header = 4;
      if (inbound_.size() < header) return std::nullopt;
      len = read_be({inbound_.data() + 2, 2});
    } else if (len == 127) {
      header = 10;
      if (inbound_.size() < header) return std::nullopt;
      len = read_be({inbound_.data() + 2, 8});
      if (len > kMaxInboundFrameBytes) {
        return fail(Error::validation("relay: frame declares a payload over the cap"));
      }
    }
    if (inbound_.size() < header + len) return std::nullopt;

    const bool fin = b0 & 0x80;
    const uint8_t opcode = b0 & 0x0F;
    if (opcode >= 8 && !fin) return fail(Error::validation("relay: fragmented control frame"));

    std::vector<uint8_t> payload(inbound_.begin() + static_cast<ptrdiff_t>(header),
                                 inbound_.begin() + static_cast<ptrdiff_t>(header + len));
    inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<ptrdiff_t>(header + len));

    switch (opcode) {
      case 0: {
        if (!fragment_) {
          return fail(Error::validation("relay: continuation frame with nothing to continue"));
        }
        if (fragment_->size() + payload.size() > kMaxInboundMessageBytes) {
          fragment_.reset();
          return fail(Error::validation("relay: fragmented message exceeds the cap"));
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
        if (fragment_) {
          fragment_.reset();
          return fail(Error::validation("relay: a new message began mid-fragment"));
        }
        if (fin) return whole(std::move(payload));
        fragment_ = std::move(payload);
        break;
      case 2:
        fragment_.reset();
        return fail(Error::validation("relay: binary frame"));
      case 8:
        return fail(Error::abort("relay: peer sent close"));
      case 9: {
        // A pong echoes at most a control frame's worth; a failed write shows up on the next read.
        const size_t n = std::min(payload.size(), kMaxPongPayloadBytes);
        std::vector<uint8_t> pong{0x8A, static_cast<uint8_t>(0x80 | n), 0, 0, 0, 0};
        pong.insert(pong.end(), payload.begin(), payload.begin() + static_cast<ptrdiff_t>(n));
        (void)write_all(pong);
        break;
      }
      case 10:
        break;
      default:
        return fail(Error::validation("relay: unknown websocket opcode"));
    }
  }
  return std::nullopt;
}

Result<std::string> RelayConnection::recv_text(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto message = parse_buffered()) return std::move(*message);

    const auto now = Clock::now();
    if (now >= deadline) return fail(Error::abort("relay: no message before the deadline"));
    auto remaining = std::chrono::ceil<std::chrono::microseconds>(deadline - now);
    remaining = std::max(remaining, std::chrono::microseconds(1000));
    if (!stream_.set_read_timeout(remaining)) {
      return fail(Error::abort("relay: could not arm the read deadline"));
    }
    std::array<uint8_t, kSocketReadBytes> buf{};
    auto n = stream_.read_some(buf);
    if (!n && n.error() == EINTR) continue;
    if (!n) return fail(Error::abort("relay: read failed or timed out"));
    if (*n == 0) return fail(Error::abort("relay: connection closed"));
    inbound_.insert(inbound_.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    if (inbound_.size() > kMaxInboundBufferBytes) {
      return fail(Error::validation("relay: inbound buffer exceeded the cap"));
    }
  }
}

Result<RelayAck> RelayConnection::publish(const event::Event& ev,
                                          std::chrono::milliseconds timeout) {
  QV_CHECK(send_text("[\"EVENT\"," + ev.to_json() + "]"));
  const auto deadline = Clock::now() + timeout;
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
    if (!text) {
      if (auth_seen || Clock::now() >= deadline) return fail(no_ok());
      return fail(std::move(text).error());
    }
    auto message = RelayMessage::parse(*text);
    if (!message) {
      unreadable_seen = true;
      continue;
    }
    if (const auto* ok = message->get<RelayMessage::Ok>(); ok && ok->event_id == ev.id) {
      return RelayAck{ok->accepted, sanitize_relay_reason(ok->message)};
    }
    if (message->get<RelayMessage::Auth>()) auth_seen = true;
  }
}

Status RelayConnection::subscribe(std::string_view subscription_id, std::string_view filter_json) {
  bool ok = subscription_id.size() <= kMaxSubscriptionIdChars;
  for (char c : subscription_id) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-');
  }
  if (!ok) return fail(Error::validation("relay: subscription id has an invalid shape"));
  std::string req = "[\"REQ\",\"";
  req += subscription_id;
  req += "\",";
  req += filter_json;
  req += "]";
  return send_text(req);
}

std::string RelayConnection::debug() const {
  return "RelayConnection(" + url_.host + ":" + std::to_string(url_.port) + ")";
}

std::ostream& operator<<(std::ostream& os, const RelayConnection& c) { return os << c.debug(); }

}  // namespace quorvane::net::nostr::relay
