/*
 * Drives slow clients from one background thread that cycles through a fixed set of connection
 * slots, visiting one slot per step so that each is visited once per round. A visit that finds the
 * server has closed or answered closes the socket, records how long it was held and reopens the
 * slot on the same step. The slowloris client grows one unfinished header by a byte per visit. The
 * slow reader sends a whole request, then drains at most its buffer size per visit into a counter
 * shared with its owner.
 */
#include "support/slowloris.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "support/raw_http.h"

namespace quorvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

// One slot: fd is -1 when empty, and opened is when the current socket was connected, the start of
// its held time.
struct Conn {
  int fd = -1;
  Clock::time_point opened{};
};

// Gives a blocking socket a one-second limit on each send, so a stalled server never stalls the
// visits to the other connections.
int with_send_limit(int fd) {
  if (fd < 0) return -1;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

void send_all(int fd, const std::string& bytes) {
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Whether the server has closed or answered the connection (an answer ends it too).
bool server_done(int fd) {
  char buf[512];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  // Nothing pending (EAGAIN) means the server still holds the connection; any other error, a read
  // of 0 (closed) or any bytes (an answer) all end it.
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  return true;
}

// A connection to 127.0.0.1:port whose receive buffer is `buffer` bytes, set before the connect
// so the window the client offers is small from the start; -1 on failure.
int connect_small(uint16_t port, int buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SlowConnections::SlowConnections(int connections, std::chrono::milliseconds round, Client client)
    : thread_([this, connections, round, client = std::move(client)] {
        run(connections, round, client);
      }) {}

SlowConnections::~SlowConnections() {
  stop();
}

void SlowConnections::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::chrono::milliseconds SlowConnections::longest_held() const {
  std::lock_guard lock(mu_);
  return longest_;
}

void SlowConnections::run(int connections, std::chrono::milliseconds round, const Client& client) {
  // At least one slot, so the step division and the modulo below never divide by zero.
  std::vector<Conn> conns(static_cast<size_t>(std::max(connections, 1)));
  // For example, a one-second round over four slots gives 250000 microseconds per step.
  const auto step = std::chrono::duration_cast<std::chrono::microseconds>(round) /
                    static_cast<long>(conns.size());
  auto next = Clock::now();
  for (size_t i = 0; !stop_; i = (i + 1) % conns.size()) {
    Conn& c = conns[i];
    if (c.fd >= 0 && !client.visit(c.fd)) {
      const auto held =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - c.opened);
      {
        std::lock_guard lock(mu_);
        longest_ = std::max(longest_, held);
      }
      ++closed_;
      ::close(c.fd);
      c.fd = -1;
    }
    // Also retries a slot whose earlier open failed.
    if (c.fd < 0) {
      c.fd = client.open();
      if (c.fd >= 0) {
        c.opened = Clock::now();
        ++opened_;
      }
    }
    // Deadlines are absolute, so time spent in a visit or an open does not push later visits back.
    next += step;
    std::this_thread::sleep_until(next);
    // Behind by more than a round (a busy machine): start the pacing afresh.
    if (Clock::now() - next > round) next = Clock::now();
  }
  for (auto& c : conns)
    if (c.fd >= 0) ::close(c.fd);
}

Slowloris::Slowloris(uint16_t port, int connections)
    : SlowConnections(connections, std::chrono::seconds(1),
                      Client{[port] {
                               // with_send_limit passes -1 through, so a failed connect sends
                               // nothing and the slot stays empty until its next step.
                               const int fd = with_send_limit(connect_loopback(port));
                               if (fd >= 0)
                                 send_all(fd, "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                  std::to_string(port) + "\r\nX-Slow: ");
                               return fd;
                             },
                             [](int fd) {
                               if (server_done(fd)) return false;
                               send_all(fd, "a");
                               return true;
                             }}) {}

// The counter is made here and passed down, because the base constructor starts the thread with a
// visit that captures it before taken_ is initialised.
SlowReaders::SlowReaders(uint16_t port, int connections, const std::string& target,
                         std::chrono::milliseconds every, int buffer)
    : SlowReaders(port, connections, target, every, buffer,
                  std::make_shared<std::atomic<long long>>(0)) {}

SlowReaders::SlowReaders(uint16_t port, int connections, const std::string& target,
                         std::chrono::milliseconds every, int buffer,
                         std::shared_ptr<std::atomic<long long>> taken)
    : SlowConnections(connections, every,
                      Client{[port, target, buffer] {
                               const int fd = with_send_limit(connect_small(port, buffer));
                               if (fd >= 0)
                                 send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                  std::to_string(port) + "\r\n\r\n");
                               return fd;
                             },
                             [taken, buffer](int fd) {
                               // At most buffer bytes per visit; with the defaults that is 4096
                               // bytes every three seconds per connection.
                               std::string buf(static_cast<size_t>(buffer), '\0');
                               const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
                               if (n > 0) {
                                 *taken += n;
                                 return true;
                               }
                               // Zero is an orderly close by the server; no data yet keeps the
                               // connection, and any other error ends it.
                               if (n == 0) return false;
                               return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
                             }}),
      taken_(std::move(taken)) {}

}  // namespace quorvane::testing
