/*
 * Wraps POSIX sockets for TCP: addresses are parsed or resolved into SocketAddress,
 * TcpStream::connect, connect_timeout and TcpListener::bind and accept produce objects that own a
 * Socket, and the stream methods read, write, time out and probe it. Every socket is created
 * close-on-exec. Failures come back as errno values, with blocking receive and send time-outs
 * turned into ETIMEDOUT, which classify_socket_error and is_transient_connect_errno sort.
 * poll_items waits on several descriptors at once against a deadline on the monotonic clock.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "platform/clock.h"

namespace quorvane::platform {

namespace {

SysStatus set_flag_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(errno);
  int next = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  // The second fcntl is skipped when the flag is already as asked, e.g. turning O_NONBLOCK off on
  // a socket that never had it.
  if (next != flags && ::fcntl(fd, F_SETFL, next) < 0) return std::unexpected(errno);
  return {};
}

SysResult<bool> get_flag_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(errno);
  return (flags & O_NONBLOCK) != 0;
}

SysStatus set_timeout(int fd, int opt, std::optional<std::chrono::microseconds> t) {
  // Stays all zero when t is empty, which SO_RCVTIMEO and SO_SNDTIMEO read as no time-out at all.
  timeval tv{};
  if (t) {
    // A zero or negative duration is refused, because a zero timeval would mean wait forever
    // rather than not at all.
    if (t->count() <= 0) return std::unexpected(EINVAL);
    // Beyond a year is as good as no limit, and keeps the value far from time_t's edge.
    constexpr int64_t kMaxMicros = int64_t{365} * 24 * 3600 * 1000000;
    int64_t us = t->count() > kMaxMicros ? kMaxMicros : t->count();
    // For example 1500000 microseconds becomes tv_sec 1 and tv_usec 500000.
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  }
  if (::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) < 0) return std::unexpected(errno);
  return {};
}

SysResult<SocketAddress> sock_name(int fd, bool peer) {
  SocketAddress a;
  // len goes in as the buffer size and comes back as the length the kernel filled.
  a.len = sizeof a.storage;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.len);
  if (rc < 0) return std::unexpected(errno);
  return a;
}

// A socket's timed-out receive or send shows up as EAGAIN; say what it is.
int timeout_errno(int err) { return (err == EAGAIN || err == EWOULDBLOCK) ? ETIMEDOUT : err; }

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    // The descriptor this socket owned is closed before it takes the other's, and the source is
    // left at -1 so that a later close() on it does nothing.
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Socket::close() {
  // close(2) must not be retried on EINTR on Linux: the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

SocketAddress SocketAddress::loopback_v4(uint16_t port) {
  SocketAddress a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.len = sizeof(sockaddr_in);
  return a;
}

// Accepts only numeric IPv4 or IPv6 text, IPv4 tried first, and never looks a name up; `text` is
// the null-terminated copy inet_pton needs.
std::optional<SocketAddress> SocketAddress::from_ip(std::string_view ip, uint16_t port) {
  std::string text(ip);
  SocketAddress a;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  if (::inet_pton(AF_INET, text.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
    return a;
  }
  // Clears whatever the failed IPv4 attempt may have written before trying IPv6.
  a = SocketAddress{};
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

uint16_t SocketAddress::port() const {
  if (storage.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  }
  if (storage.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  // Any other family, an empty address among them, answers port 0.
  return 0;
}

std::string SocketAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port());
  }
  if (storage.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, buf,
                sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(port());
  }
  return "<unknown address>";
}

std::expected<std::vector<SocketAddress>, std::string> resolve(std::string_view host_port) {
  // Splits at the last colon, so "[::1]:8080" gives host "::1" and port 8080, while "::1:8080" is
  // refused below because its unbracketed host still holds a colon.
  size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("invalid socket address");
  std::string_view host = host_port.substr(0, colon);
  std::string_view port_text = host_port.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::unexpected("invalid socket address");  // IPv6 without brackets
  }
  uint16_t port = 0;
  // Parsing into uint16_t refuses a port above 65535, and the end check refuses trailing text such
  // as "80x".
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (host.empty() || port_text.empty() || ec != std::errc() ||
      end != port_text.data() + port_text.size()) {
    return std::unexpected("invalid socket address");
  }
  // A literal IP address skips getaddrinfo and yields exactly one address.
  if (auto literal = SocketAddress::from_ip(host, port)) return std::vector{*literal};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is already numeric, so AI_NUMERICSERV spares a service-name lookup.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string host_z(host);
  std::string port_z = std::to_string(port);
  int rc = ::getaddrinfo(host_z.c_str(), port_z.c_str(), &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno; every other code has its own text from gai_strerror.
    return std::unexpected(rc == EAI_SYSTEM ? std::string(std::strerror(errno))
                                            : std::string(::gai_strerror(rc)));
  }
  std::vector<SocketAddress> out;
  for (addrinfo* p = list; p; p = p->ai_next) {
    // Keeps only IPv4 and IPv6 entries that fit the storage, so the memcpy below stays inside it.
    if ((p->ai_family != AF_INET && p->ai_family != AF_INET6) ||
        p->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    SocketAddress a;
    std::memcpy(&a.storage, p->ai_addr, p->ai_addrlen);
    a.len = p->ai_addrlen;
    out.push_back(a);
  }
  ::freeaddrinfo(list);
  // Reached when getaddrinfo succeeded but every entry it gave was skipped.
  if (out.empty()) return std::unexpected("no address for the host");
  return out;
}

// EAGAIN counts as a time-out because that is how a blocking receive or send ends when its socket
// time-out runs out; the #if avoids a duplicate case label where both constants are equal.
SocketErrorKind classify_socket_error(int err) {
  switch (err) {
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
      return SocketErrorKind::HungUp;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
      return SocketErrorKind::TimedOut;
    default:
      return SocketErrorKind::Other;
  }
}

// The errors listed answer true; any other errno, such as EACCES or EADDRNOTAVAIL, answers false.
bool is_transient_connect_errno(int err) {
  switch (err) {
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ECONNABORTED:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

SysResult<TcpStream> TcpStream::connect(const SocketAddress& addr) {
  Socket s(::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return std::unexpected(errno);
  int rc = ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.len);
  if (rc < 0 && errno == EINTR) {
    // The connect goes on in the background; wait for its outcome as for a non-blocking one.
    pollfd p{s.fd(), POLLOUT, 0};
    while ((rc = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {
    }
    if (rc < 0) return std::unexpected(errno);
    int so_err = 0;
    socklen_t len = sizeof so_err;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &so_err, &len) < 0) {
      return std::unexpected(errno);
    }
    // SO_ERROR holds the connect's own outcome, e.g. ECONNREFUSED; zero means the connection
    // stands.
    if (so_err != 0) return std::unexpected(so_err);
    return TcpStream(std::move(s));
  }
  if (rc < 0) return std::unexpected(errno);
  return TcpStream(std::move(s));
}

SysResult<TcpStream> TcpStream::connect_timeout(const SocketAddress& addr,
                                                std::chrono::milliseconds timeout) {
  // A zero or negative time-out is refused before any socket is made.
  if (timeout.count() <= 0) return std::unexpected(EINVAL);
  Socket s(::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return std::unexpected(errno);
  int rc = ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.len);
  // EINPROGRESS is the usual answer of a non-blocking connect, and EINTR also leaves the attempt
  // running, so both go on to wait for the socket to become writable.
  if (rc < 0 && errno != EINPROGRESS && errno != EINTR) return std::unexpected(errno);
  if (rc < 0) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Rounded up, so a remainder of 0.3 ms still waits 1 ms instead of polling with 0 and
      // spinning.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(ETIMEDOUT);
      pollfd p{s.fd(), POLLOUT, 0};
      int n = ::poll(&p, 1, left.count() > INT32_MAX ? INT32_MAX : static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno);
      if (n == 0) return std::unexpected(ETIMEDOUT);
      break;
    }
    int so_err = 0;
    socklen_t len = sizeof so_err;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &so_err, &len) < 0) {
      return std::unexpected(errno);
    }
    if (so_err != 0) return std::unexpected(so_err);
  }
  // The stream is handed back in blocking mode, as connect gives it.
  if (auto r = set_flag_nonblocking(s.fd(), false); !r) return std::unexpected(r.error());
  return TcpStream(std::move(s));
}

SysStatus TcpStream::set_nodelay(bool on) {
  int v = on ? 1 : 0;
  if (::setsockopt(fd(), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) < 0) return std::unexpected(errno);
  return {};
}

SysStatus TcpStream::set_read_timeout(std::optional<std::chrono::microseconds> t) {
  return set_timeout(fd(), SO_RCVTIMEO, t);
}

SysStatus TcpStream::set_write_timeout(std::optional<std::chrono::microseconds> t) {
  return set_timeout(fd(), SO_SNDTIMEO, t);
}

SysStatus TcpStream::set_nonblocking(bool on) { return set_flag_nonblocking(fd(), on); }
SysResult<bool> TcpStream::is_nonblocking() const { return get_flag_nonblocking(fd()); }

SysResult<size_t> TcpStream::read_some(std::span<uint8_t> buf) {
  // A result of 0 means the peer closed its side; recv blocks here unless the socket was made
  // non-blocking.
  ssize_t n = ::recv(fd(), buf.data(), buf.size(), 0);
  if (n < 0) return std::unexpected(timeout_errno(errno));
  return static_cast<size_t>(n);
}

SysResult<size_t> TcpStream::write_some(std::span<const uint8_t> buf) {
  // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
  ssize_t n = ::send(fd(), buf.data(), buf.size(), MSG_NOSIGNAL);
  if (n < 0) return std::unexpected(timeout_errno(errno));
  return static_cast<size_t>(n);
}

SysResult<size_t> TcpStream::read_nowait(std::span<uint8_t> buf) {
  ssize_t n = ::recv(fd(), buf.data(), buf.size(), MSG_DONTWAIT);
  // Unlike read_some, EAGAIN is passed on unchanged: here it means nothing is waiting, not a
  // time-out.
  if (n < 0) return std::unexpected(errno);
  return static_cast<size_t>(n);
}

SysResult<size_t> TcpStream::write_nowait(std::span<const uint8_t> buf) {
  ssize_t n = ::send(fd(), buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) return std::unexpected(errno);
  return static_cast<size_t>(n);
}

// Peeks one byte without consuming it or blocking: 0 is an orderly close and a reset counts as
// HungUp, while waiting data or EAGAIN means the peer is still there.
bool TcpStream::peer_closed() const {
  uint8_t b = 0;
  ssize_t n;
  do {
    n = ::recv(fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return true;
  return n < 0 && classify_socket_error(errno) == SocketErrorKind::HungUp;
}

void TcpStream::shutdown_both() { (void)::shutdown(fd(), SHUT_RDWR); }
void TcpStream::shutdown_read() {
  (void)::shutdown(fd(), SHUT_RD);
}

SysResult<size_t> poll_items(std::span<PollItem> items, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // Results are cleared first, so an item that is not ready this round answers false rather than
    // an earlier answer.
    items[i].readable = items[i].writable = false;
    fds[i].fd = items[i].fd;
    fds[i].events =
        static_cast<short>((items[i].want_read ? POLLIN : 0) | (items[i].want_write ? POLLOUT : 0));
  }
  const auto deadline = deadline_after(monotonic_now(), timeout);
  for (;;) {
    const auto left = millis_until(deadline, monotonic_now());
    // A deadline already passed still polls once with 0, so a zero time-out checks readiness
    // without waiting.
    const int wait =
        left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
    const int n = ::poll(fds.data(), fds.size(), wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    // A wait longer than poll takes in one go goes on to its end.
    if (n == 0 && left.count() > INT32_MAX) continue;
    size_t ready = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      const short got = fds[i].revents;
      // An error or a hang-up shows to whichever side is waited for; the call that follows
      // reports it.
      const bool trouble = (got & (POLLERR | POLLHUP | POLLNVAL)) != 0;
      items[i].readable = items[i].want_read && ((got & POLLIN) != 0 || trouble);
      items[i].writable = items[i].want_write && ((got & POLLOUT) != 0 || trouble);
      if (items[i].readable || items[i].writable) ++ready;
    }
    // The number of items ready on either side, 0 when the time ran out.
    return ready;
  }
}

SysResult<SocketAddress> TcpStream::local_addr() const { return sock_name(fd(), false); }
SysResult<SocketAddress> TcpStream::peer_addr() const { return sock_name(fd(), true); }

SysResult<TcpListener> TcpListener::bind(const SocketAddress& addr, int backlog) {
  Socket s(::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return std::unexpected(errno);
  int one = 1;
  // SO_REUSEADDR lets a restarted listener bind a port whose old connections still linger in
  // TIME_WAIT.
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
    return std::unexpected(errno);
  }
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.len) < 0) {
    return std::unexpected(errno);
  }
  if (::listen(s.fd(), backlog) < 0) return std::unexpected(errno);
  return TcpListener(std::move(s));
}

SysResult<TcpStream> TcpListener::accept() {
  // The peer's address is not asked for here; peer_addr on the returned stream gives it.
  int fd = ::accept4(sock_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return TcpStream(Socket(fd));
}

SysResult<bool> TcpListener::wait_acceptable(std::chrono::milliseconds timeout) const {
  // Counted from the start rather than as a deadline: now + a huge time-out would overflow the
  // clock's nanoseconds.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto spent =
        std::chrono::floor<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // A zero time-out answers false at once without polling.
    if (spent >= timeout) return false;
    const auto left = timeout - spent;
    pollfd p{fd(), POLLIN, 0};
    const int n =
        ::poll(&p, 1, left.count() > INT32_MAX ? INT32_MAX : static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n > 0) return true;
    // A wait longer than poll can take in one go goes on; the check above ends it on time.
  }
}

SysStatus TcpListener::set_nonblocking(bool on) { return set_flag_nonblocking(fd(), on); }
SysResult<bool> TcpListener::is_nonblocking() const { return get_flag_nonblocking(fd()); }
SysResult<SocketAddress> TcpListener::local_addr() const { return sock_name(fd(), false); }

// Process-wide: from here on a write to a closed socket without MSG_NOSIGNAL fails with EPIPE
// rather than ending the process.
void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace quorvane::platform
