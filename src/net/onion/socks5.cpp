/*
 * A SOCKS5 client for Tor, built from a step machine and blocking helpers. The step machine,
 * Socks5Handshake, turns reply bytes into the next request; the helpers open the proxy stream, set
 * its time-outs and drive the machine over it. Each step states how many bytes it needs, and feed
 * buffers input until that count is reached. The full reply is then checked, and the step either
 * queues the next request, sets the next read size or ends in Done. OS failures are mapped from
 * errno to an IoKind, so the dialer can tell transient failures from final ones.
 */
#include "net/onion/socks5.h"

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/fs.h"

namespace quorvane::net::onion {

namespace {

IoError io(IoKind kind, std::string message) { return IoError{kind, std::move(message)}; }

// Loops because a write may take only part of the span. EINTR retries the same bytes, and any
// other errno ends the write.
IoResult<void> write_all(platform::TcpStream& s, std::span<const uint8_t> data) {
  while (!data.empty()) {
    auto n = s.write_some(data);
    if (!n) {
      if (n.error() == EINTR) continue;
      return std::unexpected(IoError::from_errno(n.error()));
    }
    data = data.subspan(*n);
  }
  return {};
}

// A zero-byte read before the buffer is full means the proxy closed the stream mid-reply, reported
// as UnexpectedEof.
IoResult<void> read_exact(platform::TcpStream& s, std::span<uint8_t> buf) {
  while (!buf.empty()) {
    auto n = s.read_some(buf);
    if (!n) {
      if (n.error() == EINTR) continue;
      return std::unexpected(IoError::from_errno(n.error()));
    }
    if (*n == 0) return std::unexpected(io(IoKind::UnexpectedEof, "unexpected end of stream"));
    buf = buf.subspan(*n);
  }
  return {};
}

}  // namespace

Socks5Handshake::Socks5Handshake(std::string_view host, uint16_t port,
                                 std::optional<std::string_view> tag)
    : host_(host), port_(port) {
  // A tag that is empty or over 255 bytes cannot fill the one-byte length fields of the
  // credential. It is dropped, and only "no authentication" is offered.
  if (tag && !tag->empty() && tag->size() <= 255) tag_ = std::string(*tag);
  // The greeting is version 5, the method count, then the methods: 0x00 for no authentication and,
  // with a tag, 0x02 for username/password.
  output_ =
      tag_ ? std::vector<uint8_t>{0x05, 0x02, 0x00, 0x02} : std::vector<uint8_t>{0x05, 0x01, 0x00};
  // The method-choice reply is two bytes: the version and the chosen method.
  expect(Step::Choice, 2);
}

void Socks5Handshake::expect(Step step, size_t bytes) {
  step_ = step;
  // Each step starts with an empty buffer, so bytes of the previous reply never count toward the
  // next.
  input_.clear();
  wanted_ = bytes;
}

std::vector<uint8_t> Socks5Handshake::take_output() {
  return std::exchange(output_, {});
}

size_t Socks5Handshake::wanted() const {
  // The remainder of the current step: with wanted_ 6 and 4 bytes buffered, 2 more are asked for.
  return done() ? 0 : wanted_ - input_.size();
}

IoResult<void> Socks5Handshake::feed(std::span<const uint8_t> bytes) {
  // Refusing extra bytes keeps a step from swallowing the start of the next reply.
  if (bytes.size() > wanted()) {
    return std::unexpected(io(IoKind::InvalidInput, "socks5: more reply bytes than asked for"));
  }
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  // A partial step returns without output, and step_ is unchanged, so the next feed continues it.
  if (input_.size() < wanted_) return {};
  const std::vector<uint8_t> in = std::exchange(input_, {});
  const auto connect_request = [this] {
    // The CONNECT request is version 5, command 1, reserved 0, address type 3 (domain name), the
    // name's length and the name. The port follows high byte first, so 9735 goes out as 0x26,
    // 0x07.
    std::vector<uint8_t> req{0x05, 0x01, 0x00, 0x03, static_cast<uint8_t>(host_.size())};
    req.insert(req.end(), host_.begin(), host_.end());
    req.push_back(static_cast<uint8_t>(port_ >> 8));
    req.push_back(static_cast<uint8_t>(port_ & 0xff));
    output_ = std::move(req);
    expect(Step::ReplyHead, 4);
  };
  switch (step_) {
    case Step::Choice:
      if (in[0] != 0x05) {
        return std::unexpected(io(IoKind::InvalidData, "socks5: bad greeting version"));
      }
      // Username/password subnegotiation, version 1, with the tag as both name and password, each
      // preceded by its length.
      if (in[1] == 0x02 && tag_) {
        std::vector<uint8_t> auth{0x01, static_cast<uint8_t>(tag_->size())};
        auth.insert(auth.end(), tag_->begin(), tag_->end());
        auth.push_back(static_cast<uint8_t>(tag_->size()));
        auth.insert(auth.end(), tag_->begin(), tag_->end());
        output_ = std::move(auth);
        expect(Step::Verdict, 2);
      } else if (in[1] != 0x00) {
        return std::unexpected(
            io(IoKind::ConnectionRefused, "socks5: proxy selected a method we did not offer"));
      } else {
        connect_request();
      }
      return {};
    case Step::Verdict:
      // The credential verdict is version 1 and then status 0 for success.
      if (in[0] != 0x01 || in[1] != 0x00) {
        return std::unexpected(io(IoKind::ConnectionRefused,
                                  "socks5: proxy rejected the stream-isolation credential"));
      }
      connect_request();
      return {};
    case Step::ReplyHead:
      if (in[0] != 0x05) {
        return std::unexpected(io(IoKind::InvalidData, "socks5: bad reply version"));
      }
      if (in[1] != 0x00) {
        return std::unexpected(
            io(IoKind::ConnectionRefused, std::string(socks5_reply_text(in[1]))));
      }
      // The bound address is read only to keep the stream aligned. IPv4 is 4 bytes plus a 2-byte
      // port (6), IPv6 is 16 plus 2 (18), and a domain name comes after its own length byte.
      switch (in[3]) {
        case 0x01:
          expect(Step::ReplyBound, 6);
          return {};
        case 0x03:
          expect(Step::ReplyNameLength, 1);
          return {};
        case 0x04:
          expect(Step::ReplyBound, 18);
          return {};
        default:
          return std::unexpected(io(IoKind::InvalidData, "socks5: bad reply address type"));
      }
    case Step::ReplyNameLength:
      // The name length plus the 2 port bytes, so a length of 10 asks for 12.
      expect(Step::ReplyBound, size_t{in[0]} + 2);
      return {};
    case Step::ReplyBound:
      // The bound address and port are discarded; the reply is complete and the handshake ends.
      expect(Step::Done, 0);
      return {};
    case Step::Done:
      return {};
  }
  return {};
}

IoResult<platform::TcpStream> socks5_open_proxy(std::string_view proxy_addr) {
  auto addrs = platform::resolve(proxy_addr);
  // A resolve failure becomes InvalidInput, which the dialer does not retry.
  if (!addrs) return std::unexpected(io(IoKind::InvalidInput, addrs.error()));
  // If resolving yields no addresses, the result is a refused connection. Otherwise it is the
  // errno of the last address that failed.
  int last = ECONNREFUSED;
  for (const auto& a : *addrs) {
    auto s = platform::TcpStream::connect(a);
    if (s) return std::move(*s);
    last = s.error();
  }
  return std::unexpected(IoError::from_errno(last));
}

IoResult<void> socks5_negotiate(platform::TcpStream& s, std::string_view host, uint16_t port,
                                std::optional<std::string_view> tag) {
  Socks5Handshake h(host, port, tag);
  while (!h.done()) {
    // The queued output is written before each read. take_output empties it, so a step that queues
    // nothing writes nothing.
    if (auto r = write_all(s, h.take_output()); !r) return r;
    // Sized to exactly what the current step needs, so read_exact never reads into the next reply.
    std::vector<uint8_t> in(h.wanted());
    if (auto r = read_exact(s, in); !r) return r;
    if (auto r = h.feed(in); !r) return r;
  }
  return {};
}

IoError IoError::from_errno(int err) {
  IoKind kind = IoKind::Other;
  switch (err) {
    case EINVAL:
      kind = IoKind::InvalidInput;
      break;
    case ECONNREFUSED:
      kind = IoKind::ConnectionRefused;
      break;
    case ECONNRESET:
      kind = IoKind::ConnectionReset;
      break;
    case ECONNABORTED:
      kind = IoKind::ConnectionAborted;
      break;
    case EHOSTUNREACH:
      kind = IoKind::HostUnreachable;
      break;
    case ENETUNREACH:
      kind = IoKind::NetworkUnreachable;
      break;
    // Where EWOULDBLOCK equals EAGAIN, a second case label with the same value would not compile,
    // hence the guard.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      kind = IoKind::WouldBlock;
      break;
    case ETIMEDOUT:
      kind = IoKind::TimedOut;
      break;
    case EPIPE:
      kind = IoKind::BrokenPipe;
      break;
    default:
      break;
  }
  return IoError{kind, platform::errno_text(err)};
}

std::string_view socks5_reply_text(uint8_t code) {
  switch (code) {
    case 0x01:
      return "general failure (Tor could not reach the onion)";
    case 0x02:
      return "connection not allowed by ruleset";
    case 0x03:
      return "network unreachable";
    case 0x04:
      return "host unreachable (onion descriptor not found — the service may be down)";
    case 0x05:
      return "connection refused (the onion is up but nothing is listening on that port)";
    case 0x06:
      return "TTL expired";
    case 0x07:
      return "command not supported";
    case 0x08:
      return "address type not supported";
    default:
      return "unknown SOCKS5 failure";
  }
}

IoResult<platform::TcpStream> socks5_connect_isolated(std::string_view proxy_addr,
                                                      std::string_view host, uint16_t port,
                                                      std::optional<std::string_view> tag) {
  // Checked before any socket is opened, because the name must fit CONNECT's one-byte length
  // field.
  if (host.empty() || host.size() > 255) {
    return std::unexpected(io(IoKind::InvalidInput, "socks5: host length out of range"));
  }
  auto stream = socks5_open_proxy(proxy_addr);
  if (!stream) return stream;
  // The time-outs are set before negotiating, so a proxy that stops answering ends the read or
  // write with an error instead of holding it.
  if (auto r = stream->set_read_timeout(kSocksIoTimeout); !r) {
    return std::unexpected(IoError::from_errno(r.error()));
  }
  if (auto r = stream->set_write_timeout(kSocksIoTimeout); !r) {
    return std::unexpected(IoError::from_errno(r.error()));
  }
  if (auto r = stream->set_nodelay(true); !r) return std::unexpected(IoError::from_errno(r.error()));
  // On any negotiation failure the stream is dropped here, closing the connection to the proxy.
  if (auto r = socks5_negotiate(*stream, host, port, tag); !r) return std::unexpected(r.error());
  return stream;
}

IoResult<platform::TcpStream> socks5_connect(std::string_view proxy_addr, std::string_view host,
                                             uint16_t port) {
  return socks5_connect_isolated(proxy_addr, host, port, std::nullopt);
}

}  // namespace quorvane::net::onion
