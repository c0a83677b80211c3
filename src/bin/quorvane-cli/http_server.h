// The HTTP side of `serve`: the accept thread and one short-lived thread per connection. Each
// connection is read, routed against the shared ApiState and answered, then closed; wallet work
// travels to the scheduler as ApiCmd values. When the accept thread ends, it releases its sender,
// so the scheduler sees the channel disconnect once the last connection thread has finished.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/socket.h"
#include "wallet/api/api.h"

namespace quorvane_cli {

// Connection threads alive at once; past this a connection is answered 503 and closed, so a
// local flood cannot exhaust threads and stall the scheduler that guards escrows.
inline constexpr int kMaxConnections = 64;
// Pause of the accept loop when the process or the system is out of descriptors or socket
// memory: the waiting connection stays queued, so retrying at once would only spin.
inline constexpr auto kDescriptorPause = std::chrono::milliseconds(100);

// What the accept thread and every connection thread share.
struct HttpSide {
  std::shared_ptr<quorvane::wallet::api::ApiState> state;
  uint16_t port = 0;
  std::shared_ptr<std::atomic<int>> live_conns = std::make_shared<std::atomic<int>>(0);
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

// Serves one accepted connection: 5-second read and write time-outs, one request, one answer
// (400 {"error":"bad request"} for anything the reader refuses, 403 for a foreign Host or
// Origin), then both directions shut down.
void handle_conn(quorvane::platform::TcpStream stream, const HttpSide& side,
                 const quorvane::wallet::api::CmdSender& sender);

// The accept thread's body. Accepts until the listener fails for good (a descriptor that is no
// listening socket any more), the system refuses a connection thread or memory runs out (no
// exception leaves this thread or a connection thread); then returns, which
// closes the listener and releases this thread's state handle and sender. Per-connection accept
// failures are retried at once; running out of descriptors or socket memory pauses
// kDescriptorPause first. Past kMaxConnections live connection threads a connection gets
// 503 {"error":"too many connections"} from this thread and is closed.
void accept_loop(quorvane::platform::TcpListener listener, HttpSide side,
                 quorvane::wallet::api::CmdSender sender, AcceptSteps steps = {});

}  // namespace quorvane_cli
