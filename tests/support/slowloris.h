// Slow clients against a loopback HTTP server, each on one thread of its own until stopped, every
// socket closed when it stops. A slowloris: many connections that each send a request line and
// then one byte of a never-ending header per second. Slow readers: many connections with a small
// receive buffer that each send a whole request and then take a few bytes of the answer every few
// seconds. Both reopen every connection the server closes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quorvane::testing {

// Connections to 127.0.0.1:port, each visited once a round (the visits spread evenly over the
// round) and reopened whenever the server has closed it.
class SlowConnections {
 public:
  // One kind of slow client: how it opens a connection (its first bytes sent; -1 when none could
  // be made) and what one visit does (false once the server has closed or answered it).
  struct Client {
    std::function<int()> open;
    std::function<bool(int fd)> visit;
  };
  SlowConnections(int connections, std::chrono::milliseconds round, Client client);
  ~SlowConnections();
  SlowConnections(const SlowConnections&) = delete;
  SlowConnections& operator=(const SlowConnections&) = delete;

  // Closes every connection and ends the thread.
  void stop();

  // Connections opened so far, reopenings included.
  long opened() const { return opened_.load(); }
  // Connections the server closed (or answered) so far.
  long closed_by_server() const { return closed_.load(); }
  // The longest a closed connection had been open, as seen by this side (whose checks come once a
  // round, so the figure runs up to a round late).
  std::chrono::milliseconds longest_held() const;

 private:
  void run(int connections, std::chrono::milliseconds round, const Client& client);

  std::atomic<bool> stop_{false};
  std::atomic<long> opened_{0}, closed_{0};
  mutable std::mutex mu_;
  std::chrono::milliseconds longest_{0};
  std::thread thread_;
};

// `connections` slowloris connections to 127.0.0.1:port, a byte a second each.
class Slowloris : public SlowConnections {
 public:
  Slowloris(uint16_t port, int connections);
};

// `connections` connections to 127.0.0.1:port with a receive buffer of `buffer` bytes, each
// sending `target` as a whole GET request and then taking at most `buffer` bytes of the answer
// every `every`.
class SlowReaders : public SlowConnections {
 public:
  SlowReaders(uint16_t port, int connections, const std::string& target,
              std::chrono::milliseconds every = std::chrono::seconds(3), int buffer = 4096);
  // Answer bytes taken so far.
  long long taken() const { return taken_->load(); }

 private:
  SlowReaders(uint16_t port, int connections, const std::string& target,
              std::chrono::milliseconds every, int buffer,
              std::shared_ptr<std::atomic<long long>> taken);
  // Shared with the reading thread, which the base starts before this member is made.
  std::shared_ptr<std::atomic<long long>> taken_;
};

}  // namespace quorvane::testing
