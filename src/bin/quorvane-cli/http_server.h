// The HTTP side of `serve`: the accept thread and one short-lived thread per connection. Each
// connection is read, routed against the shared ApiState and answered, then closed; wallet work
// travels to the scheduler as ApiCmd values. When the accept thread ends, it releases its sender,
// so the scheduler sees the channel disconnect once the last connection thread has finished.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/socket.h"
#include "wallet/api/api.h"

namespace quorvane_cli {

// Connections served at once. At the cap, the connection that has waited longest for its
// request bytes (or whose answer is overdue) gives way to the new one; past what that allows a
// connection is answered 503 and closed, so a local flood, a slowloris or a slow reader can
// neither exhaust threads (and stall the scheduler that guards escrows) nor lock the page out.
inline constexpr size_t kMaxConnections = 64;
// A connection must have delivered its whole request this long after its accept.
inline constexpr auto kRequestDeadline = std::chrono::seconds(10);
// The whole answer must have been written this long after writing began; then the connection is
// closed, however steadily its client keeps reading a little. Answers are bounded in bytes, so a
// client that reads at all takes one in a fraction of this.
inline constexpr auto kReplyDeadline = std::chrono::seconds(5);
// Pause of the accept loop when the process or the system is out of descriptors or socket
// memory: the waiting connection stays queued, so retrying at once would only spin.
inline constexpr auto kDescriptorPause = std::chrono::milliseconds(100);

// The connections that connection threads serve, each reading its request or, once it has it,
// being answered. At the cap, admitting a new connection evicts the first admitted of those still
// reading or past their answer's deadline. A reader's socket has its reading side shut down, so
// its thread's blocked read returns at once and it answers 503 instead of routing anything; an
// overdue answer's socket is shut down both ways, so its blocked write ends. The table keeps a
// pointer to each stream; the connection's thread leaves the table before the stream is closed,
// and evictions happen under the table's lock, so a descriptor is never shut down after it was
// closed (and perhaps reused). Evicted connections whose threads have not ended yet are capped at
// the same number again, which bounds the threads alive at twice the cap.
class ConnTable {
 public:
  explicit ConnTable(size_t cap = kMaxConnections) : cap_(cap) {}
  ConnTable(const ConnTable&) = delete;
  ConnTable& operator=(const ConnTable&) = delete;

  // Admits a new connection, evicting the longest waiting reader when the table is full.
  // Nothing when it is full of connections being answered, or too many evicted ones are still
  // ending: the caller refuses the connection.
  std::optional<uint64_t> admit(quorvane::platform::TcpStream& stream);
  // The connection has read its request (or given up reading): from now on it is evicted only
  // once its answer is overdue. False when it was evicted first; it must then route nothing.
  bool done_reading(uint64_t id);
  // The connection's answer is being written and is due by `due`; past it the connection may
  // give way to a new one.
  void replying(uint64_t id, std::chrono::steady_clock::time_point due);
  // The connection's thread is done with the stream, which may be closed once this returns.
  void leave(uint64_t id);
  // Connections admitted and not yet left, evicted ones included.
  size_t live() const;
  // Connections evicted so far.
  uint64_t evictions() const;

 private:
  struct Entry {
    quorvane::platform::TcpStream* stream = nullptr;
    bool reading = true;
    bool evicted = false;
    std::optional<std::chrono::steady_clock::time_point> reply_due;
  };
  const size_t cap_;
  mutable std::mutex mu_;
  std::map<uint64_t, Entry> entries_;  // keyed by admission order, the oldest first
  size_t evicted_live_ = 0;
  uint64_t next_id_ = 0;
  uint64_t evictions_ = 0;
};

// What the accept thread and every connection thread share.
struct HttpSide {
  std::shared_ptr<quorvane::wallet::api::ApiState> state;
  uint16_t port = 0;
  std::shared_ptr<ConnTable> conns = std::make_shared<ConnTable>();
};

// The accept thread's two calls into the system. An empty member means the real call: accept4 on
// the listener, and a detached std::thread.
struct AcceptSteps {
  std::function<quorvane::platform::SysResult<quorvane::platform::TcpStream>(
      quorvane::platform::TcpListener&)>
      accept;
  // Runs `body` on a new detached thread; false when the system refuses one.
  std::function<bool(std::function<void()> body)> start_thread;
};

// The real start_thread step: `body` on a new detached thread; false when the system refuses one.
bool start_detached(std::function<void()> body);

// The steps `serve` runs its accept thread with: the real ones. Kept in a file of its own so a
// test build of the program can link steps that fail on cue; the shipped program cannot.
AcceptSteps serve_accept_steps();

// Serves one admitted connection: one request, due by `deadline` (each read waits at most 5 s),
// then one answer (400 {"error":"bad request"} for anything the reader refuses, 403 for a
// foreign Host or Origin, 503 {"error":"too many connections"} when the connection was evicted
// while reading), written whole within kReplyDeadline (each write waits at most 5 s); then both
// directions shut down. Leaving the table is the caller's part.
void handle_conn(quorvane::platform::TcpStream& stream, const HttpSide& side,
                 const quorvane::wallet::api::CmdSender& sender, uint64_t id,
                 std::chrono::steady_clock::time_point deadline);

// The accept thread's body. Accepts until the listener fails for good (a descriptor that is no
// listening socket any more), the system refuses a connection thread or memory runs out (no
// exception leaves this thread or a connection thread); then returns, which
// closes the listener and releases this thread's state handle and sender. Per-connection accept
// failures are retried at once; running out of descriptors or socket memory pauses
// kDescriptorPause first. A connection the table refuses gets 503 {"error":"too many
// connections"} from this thread and is closed.
void accept_loop(quorvane::platform::TcpListener listener, HttpSide side,
                 quorvane::wallet::api::CmdSender sender, AcceptSteps steps = {});

}  // namespace quorvane_cli
