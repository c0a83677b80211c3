// A websocket server on 127.0.0.1 that behaves as each test scripts it: an honest upgrade or any
// other answer (or none), then whatever frames the script writes — over-cap frames, a thousand
// fragments, binary frames, a close in the middle of a message, invalid UTF-8, silence, floods.
// Each accepted connection runs the script on its own thread. Destruction shuts every socket
// down (waking a script blocked in a read) and joins all threads, so no server outlives its test.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvane::testing {

// One frame as the client sent it, unmasked.
struct ClientFrame {
  uint8_t first_byte = 0;  // FIN, reserved bits and opcode
  uint8_t length_byte = 0;  // mask bit and 7-bit length (126/127 announce the longer forms)
  bool masked = false;
  uint8_t mask[4] = {0, 0, 0, 0};
  std::string payload;
  uint8_t opcode() const { return first_byte & 0x0F; }
};

class ScriptedRelay {
 public:
  // The server side of one connection.
  class Peer {
   public:
    explicit Peer(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
    const std::string& request() const { return request_; }
    // The request's Sec-WebSocket-Key, as sent.
    const std::string& key() const { return key_; }
    bool stopping() const { return stopping_.load(); }

    bool send_raw(std::string_view bytes);
    // One frame: `first_byte` (FIN/opcode) and `payload`, length in the shortest form unless
    // `length_form` is 126 or 127; `mask` sets the mask bit (with a zero key), which no server
    // may do.
    bool send_frame(uint8_t first_byte, std::string_view payload, int length_form = 0,
                    bool mask = false);
    bool send_text(std::string_view text) { return send_frame(0x81, text); }
    // The next client frame; nothing once the client closed or the server stops.
    std::optional<ClientFrame> read_frame();
    // The next client text message (control frames skipped); nothing at the end.
    std::optional<std::string> read_text();
    // Blocks until the client hangs up or the server stops.
    void wait_closed();

   private:
    friend class ScriptedRelay;
    bool read_exact(void* out, size_t n);
    int fd_;
    const std::atomic<bool>& stopping_;
    std::string request_;
    std::string key_;
  };

  using Script = std::function<void(Peer&)>;
  // Given the request head and its key, the response to write; nothing writes no response at
  // all (the relay that never answers the upgrade); an empty response writes nothing and runs
  // the script, which answers the upgrade itself (a relay that drips its answer).
  using Upgrade = std::function<std::optional<std::string>(const std::string& request,
                                                           const std::string& key)>;

  // The upgrade answer of an honest websocket server for `key`.
  static std::string honest_upgrade(const std::string& key);

  explicit ScriptedRelay(Script script, Upgrade upgrade = nullptr);
  ~ScriptedRelay();
  ScriptedRelay(const ScriptedRelay&) = delete;
  ScriptedRelay& operator=(const ScriptedRelay&) = delete;

  uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port>/"
  std::string url() const;
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void accept_loop();
  void serve(int fd);

  Script script_;
  Upgrade upgrade_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> peer_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace quorvane::testing
