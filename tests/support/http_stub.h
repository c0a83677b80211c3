// A loopback HTTP/1.1 server for transport tests: listens on 127.0.0.1 at an ephemeral port,
// serves one connection at a time on its own thread, records every request and answers with
// whatever the test's handler returns. Every response closes its connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane::testing {

class HttpStub {
 public:
  struct Request {
    std::string head;  // request line and headers exactly as received, without the blank line
    std::string request_line;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;
    std::optional<std::string> header(const std::string& name) const;  // case-insensitive
  };
  struct Response {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // When set, these bytes are written instead of a well-formed response.
    std::optional<std::string> raw;
    // Stall this long before answering (the stub stops stalling when it is destroyed).
    int delay_ms = 0;
  };
  using Handler = std::function<Response(const Request&)>;

  explicit HttpStub(Handler handler);
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<Request> requests() const;

 private:
  void run();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// A loopback port with nothing listening on it (bound, then closed).
uint16_t unused_loopback_port();

}  // namespace quorvane::testing
