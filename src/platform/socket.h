// TCP sockets: the only place that calls the OS socket API.
//
// Every descriptor is close-on-exec (SOCK_CLOEXEC, accept4), so a child process (tor, a pluggable
// transport) never inherits a peer connection. Writes use MSG_NOSIGNAL: a peer that hung up gives
// EPIPE, never a SIGPIPE that would kill the wallet. Streams are blocking with optional socket
// time-outs; a receive or send that runs into its time-out reports ETIMEDOUT (the kernel says
// EAGAIN there, which would otherwise read as "would block").
//
// Failures carry the errno; the layers above turn it into their own messages.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::platform {

// A value, or the errno of the call that failed.
template <class T>
using SysResult = std::expected<T, int>;
using SysStatus = std::expected<void, int>;

// Owns one descriptor and closes it on destruction. Move-only.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// An IPv4 or IPv6 socket address.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;

  // 127.0.0.1:port.
  static SocketAddress loopback_v4(uint16_t port);
  // A numeric IPv4 or IPv6 address (no brackets) and a port; nothing for anything else.
  static std::optional<SocketAddress> from_ip(std::string_view ip, uint16_t port);
  uint16_t port() const;
  // "127.0.0.1:3317" or "[::1]:3317".
  std::string to_string() const;
};

// Resolves "host:port": a host name, an IPv4 literal or a bracketed IPv6 literal, and a decimal
// port. The addresses in the resolver's order, or a text saying why there are none (a malformed
// text, or the resolver's own message).
std::expected<std::vector<SocketAddress>, std::string> resolve(std::string_view host_port);

// How a socket failure looks to a peer protocol.
enum class SocketErrorKind : uint8_t {
  HungUp,    // ECONNRESET, ECONNABORTED, EPIPE (an unexpected end of stream is the same)
  TimedOut,  // EAGAIN/EWOULDBLOCK, ETIMEDOUT
  Other,
};
SocketErrorKind classify_socket_error(int err);
// Connect failures worth another attempt: refused, reset, host or network unreachable, aborted,
// would block, timed out.
bool is_transient_connect_errno(int err);

// A connected TCP stream.
class TcpStream {
 public:
  explicit TcpStream(Socket sock) : sock_(std::move(sock)) {}

  // One blocking connect (the kernel's own connect time-out applies).
  static SysResult<TcpStream> connect(const SocketAddress& addr);
  // One connect bounded by `timeout` (> 0; zero is EINVAL). The stream comes back blocking.
  static SysResult<TcpStream> connect_timeout(const SocketAddress& addr,
                                              std::chrono::milliseconds timeout);

  SysStatus set_nodelay(bool on);
  // SO_RCVTIMEO / SO_SNDTIMEO. Nothing means block without limit; a zero duration is EINVAL
  // (the kernel would read it as "no limit").
  SysStatus set_read_timeout(std::optional<std::chrono::microseconds> t);
  SysStatus set_write_timeout(std::optional<std::chrono::microseconds> t);
  SysStatus set_nonblocking(bool on);
  SysResult<bool> is_nonblocking() const;

  // One recv: the count read (0 at the end of the stream). A time-out is ETIMEDOUT; EINTR is
  // returned to the caller, which decides whether to retry.
  SysResult<size_t> read_some(std::span<uint8_t> buf);
  // One send with MSG_NOSIGNAL: the count written. A time-out is ETIMEDOUT; EINTR is returned.
  SysResult<size_t> write_some(std::span<const uint8_t> buf);
  // The same, never blocking (MSG_DONTWAIT): EAGAIN when nothing can be read or written now.
  SysResult<size_t> read_nowait(std::span<uint8_t> buf);
  SysResult<size_t> write_nowait(std::span<const uint8_t> buf);
  // True when the next thing the peer sent is the end of the stream, or the connection was
  // reset: the peer has closed its side and left. Never blocks and consumes nothing; unread
  // bytes in front of a close hide it (false).
  bool peer_closed() const;
  // Shuts both directions down; the result is ignored.
  void shutdown_both();
  // Shuts the receiving side down: a read blocked on the stream in another thread returns at
  // once with the end of the stream, while writes still work. The result is ignored.
  void shutdown_read();

  SysResult<SocketAddress> local_addr() const;
  SysResult<SocketAddress> peer_addr() const;
  int fd() const { return sock_.fd(); }

 private:
  Socket sock_;
};

// A listening TCP socket.
class TcpListener {
 public:
  // socket, SO_REUSEADDR, bind, listen. Port 0 picks a free port (see local_addr).
  static SysResult<TcpListener> bind(const SocketAddress& addr, int backlog = 64);
  static SysResult<TcpListener> bind_loopback(uint16_t port = 0) {
    return bind(SocketAddress::loopback_v4(port));
  }

  // One accept4(SOCK_CLOEXEC). On a non-blocking listener with nobody waiting this is EAGAIN;
  // EINTR is returned to the caller.
  SysResult<TcpStream> accept();
  // Sleeps in the kernel until a connection waits to be accepted or `timeout` has passed:
  // true when one waits (an accept may still find it gone), false at the time-out. Interrupted
  // waits resume with what is left.
  SysResult<bool> wait_acceptable(std::chrono::milliseconds timeout) const;
  SysStatus set_nonblocking(bool on);
  SysResult<bool> is_nonblocking() const;
  SysResult<SocketAddress> local_addr() const;
  int fd() const { return sock_.fd(); }

 private:
  explicit TcpListener(Socket sock) : sock_(std::move(sock)) {}
  Socket sock_;
};

// One descriptor to wait on, what to wait for, and what was found.
struct PollItem {
  int fd = -1;
  bool want_read = false;
  bool want_write = false;
  bool readable = false;  // data, the end of the stream or an error waits to be read
  bool writable = false;  // a write would not block (or would report an error)
};

// Waits until one of `items` is ready or `timeout` has passed (zero only looks), and marks each
// item's readiness. Returns the number of ready items. Interrupted waits resume with what is
// left; an item with a negative fd is ignored.
SysResult<size_t> poll_items(std::span<PollItem> items, std::chrono::milliseconds timeout);

// Ignores SIGPIPE for the whole process (programs call it at start; MSG_NOSIGNAL already covers
// our own sends, this covers libraries that write to sockets or pipes).
void ignore_sigpipe();

}  // namespace quorvane::platform
