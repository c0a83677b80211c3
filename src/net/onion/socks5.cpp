#include "net/onion/socks5.h"

#include <cerrno>
#include <vector>

#include "platform/fs.h"

namespace quorvane::net::onion {

namespace {

IoError io(IoKind kind, std::string message) { return IoError{kind, std::move(message)}; }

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

IoResult<platform::TcpStream> open_proxy(std::string_view proxy_addr) {
  auto addrs = platform::resolve(proxy_addr);
  if (!addrs) return std::unexpected(io(IoKind::InvalidInput, addrs.error()));
  int last = ECONNREFUSED;
  for (const auto& a : *addrs) {
    auto s = platform::TcpStream::connect(a);
    if (s) return std::move(*s);
    last = s.error();
  }
  return std::unexpected(IoError::from_errno(last));
}

// The negotiation on an open connection; the caller drops the stream on failure.
IoResult<void> negotiate(platform::TcpStream& s, std::string_view host, uint16_t port,
                         std::optional<std::string_view> tag) {
  const bool offer_auth = tag && !tag->empty() && tag->size() <= 255;
  const std::vector<uint8_t> greeting =
      offer_auth ? std::vector<uint8_t>{0x05, 0x02, 0x00, 0x02} : std::vector<uint8_t>{0x05, 0x01, 0x00};
  if (auto r = write_all(s, greeting); !r) return r;

  uint8_t choice[2];
  if (auto r = read_exact(s, choice); !r) return r;
  if (choice[0] != 0x05) return std::unexpected(io(IoKind::InvalidData, "socks5: bad greeting version"));
  if (choice[1] == 0x02 && offer_auth) {
    std::vector<uint8_t> auth{0x01, static_cast<uint8_t>(tag->size())};
    auth.insert(auth.end(), tag->begin(), tag->end());
    auth.push_back(static_cast<uint8_t>(tag->size()));
    auth.insert(auth.end(), tag->begin(), tag->end());
    if (auto r = write_all(s, auth); !r) return r;
    uint8_t verdict[2];
    if (auto r = read_exact(s, verdict); !r) return r;
    if (verdict[0] != 0x01 || verdict[1] != 0x00) {
      return std::unexpected(io(IoKind::ConnectionRefused,
                                "socks5: proxy rejected the stream-isolation credential"));
    }
  } else if (choice[1] != 0x00) {
    return std::unexpected(
        io(IoKind::ConnectionRefused, "socks5: proxy selected a method we did not offer"));
  }

  std::vector<uint8_t> req{0x05, 0x01, 0x00, 0x03, static_cast<uint8_t>(host.size())};
  req.insert(req.end(), host.begin(), host.end());
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port & 0xff));
  if (auto r = write_all(s, req); !r) return r;

  uint8_t head[4];
  if (auto r = read_exact(s, head); !r) return r;
  if (head[0] != 0x05) return std::unexpected(io(IoKind::InvalidData, "socks5: bad reply version"));
  if (head[1] != 0x00) {
    return std::unexpected(io(IoKind::ConnectionRefused, std::string(socks5_reply_text(head[1]))));
  }
  size_t skip = 0;
  switch (head[3]) {
    case 0x01:
      skip = 6;
      break;
    case 0x03: {
      uint8_t n = 0;
      if (auto r = read_exact(s, std::span<uint8_t>(&n, 1)); !r) return r;
      skip = size_t{n} + 2;
      break;
    }
    case 0x04:
      skip = 18;
      break;
    default:
      return std::unexpected(io(IoKind::InvalidData, "socks5: bad reply address type"));
  }
  std::vector<uint8_t> bound(skip);
  return read_exact(s, bound);
}

}  // namespace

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
  if (host.empty() || host.size() > 255) {
    return std::unexpected(io(IoKind::InvalidInput, "socks5: host length out of range"));
  }
  auto stream = open_proxy(proxy_addr);
  if (!stream) return stream;
  if (auto r = stream->set_read_timeout(kSocksIoTimeout); !r) {
    return std::unexpected(IoError::from_errno(r.error()));
  }
  if (auto r = stream->set_write_timeout(kSocksIoTimeout); !r) {
    return std::unexpected(IoError::from_errno(r.error()));
  }
  if (auto r = stream->set_nodelay(true); !r) return std::unexpected(IoError::from_errno(r.error()));
  if (auto r = negotiate(*stream, host, port, tag); !r) return std::unexpected(r.error());
  return stream;
}

IoResult<platform::TcpStream> socks5_connect(std::string_view proxy_addr, std::string_view host,
                                             uint16_t port) {
  return socks5_connect_isolated(proxy_addr, host, port, std::nullopt);
}

}  // namespace quorvane::net::onion
