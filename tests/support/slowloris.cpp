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

struct Conn {
  int fd = -1;
  Clock::time_point opened{};
};

// A blocking connect to 127.0.0.1:port that gives up after a second; -1 on failure.
int open_conn(uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return -1;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Whether the server has closed or answered the connection (an answer ends it too).
bool server_done(int fd) {
  char buf[512];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  return true;
}

}  // namespace

Slowloris::Slowloris(uint16_t port, int connections)
    : thread_([this, port, connections] { run(port, connections); }) {}

Slowloris::~Slowloris() {
  stop();
}

void Slowloris::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::chrono::milliseconds Slowloris::longest_held() const {
  std::lock_guard lock(mu_);
  return longest_;
}

void Slowloris::run(uint16_t port, int connections) {
  const std::string head =
      "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ";
  std::vector<Conn> conns(static_cast<size_t>(connections));
  // Each connection is visited once a second, the visits spread evenly over the second.
  const auto step = std::chrono::microseconds(1'000'000 / std::max(connections, 1));
  auto next = Clock::now();
  for (size_t i = 0; !stop_; i = (i + 1) % conns.size()) {
    Conn& c = conns[i];
    if (c.fd >= 0 && server_done(c.fd)) {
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
    if (c.fd < 0) {
      c.fd = open_conn(port);
      if (c.fd >= 0) {
        c.opened = Clock::now();
        ++opened_;
        (void)!::send(c.fd, head.data(), head.size(), MSG_NOSIGNAL);
      }
    } else {
      (void)!::send(c.fd, "a", 1, MSG_NOSIGNAL);
    }
    next += step;
    std::this_thread::sleep_until(next);
    // Behind by more than a round (a busy machine): start the pacing afresh.
    if (Clock::now() - next > std::chrono::seconds(1)) next = Clock::now();
  }
  for (auto& c : conns)
    if (c.fd >= 0) ::close(c.fd);
}

}  // namespace quorvane::testing
