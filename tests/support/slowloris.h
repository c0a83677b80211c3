// A slowloris against a loopback HTTP server: many connections that each send a request line and
// then one byte of a never-ending header per second, reopening every connection the server
// closes. Runs on one thread of its own until stopped; every socket is closed when it stops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace quorvane::testing {

class Slowloris {
 public:
  // Starts `connections` slow connections to 127.0.0.1:port.
  Slowloris(uint16_t port, int connections);
  ~Slowloris();
  Slowloris(const Slowloris&) = delete;
  Slowloris& operator=(const Slowloris&) = delete;

  // Closes every connection and ends the thread.
  void stop();

  // Connections opened so far, reopenings included.
  long opened() const { return opened_.load(); }
  // Connections the server closed (or answered) so far.
  long closed_by_server() const { return closed_.load(); }
  // The longest a closed connection had been open, as seen by this side (whose checks come about
  // once a second, so the figure runs up to a second late).
  std::chrono::milliseconds longest_held() const;

 private:
  void run(uint16_t port, int connections);

  std::atomic<bool> stop_{false};
  std::atomic<long> opened_{0}, closed_{0};
  mutable std::mutex mu_;
  std::chrono::milliseconds longest_{0};
  std::thread thread_;
};

}  // namespace quorvane::testing
