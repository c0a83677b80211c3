// An in-memory peer link for protocol tests: two Transport ends joined by two unbounded queues.
// Each end is meant to be used from its own thread. send never blocks (the frame is queued for
// the other end); recv waits until a frame arrives, the other end is gone, or a timeout passes.
//
// The link keeps a log of every frame each end handed to send, so a test can see what was (or
// was not) sent, and each end can be scripted: a send hook sees every outgoing frame and decides
// what is delivered instead (nothing, the frame, other frames) or makes the send fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "error.h"
#include "settlement/transport.h"

namespace quorvane::testing {

using Frame = std::vector<uint8_t>;

// What a send hook asks for: the frames to deliver in place of the one sent (possibly none,
// possibly several), or an error that send returns (nothing is delivered then).
using SendHook = std::function<Result<std::vector<Frame>>(size_t index, const Frame& frame)>;

class MemoryLink;

class MemoryTransport : public settlement::state_machine::Transport {
 public:
  MemoryTransport(std::shared_ptr<MemoryLink> link, int side)
      : link_(std::move(link)), side_(side) {}
  ~MemoryTransport() override;  // closes this end: the other end's recv fails once drained

  Status send(std::span<const uint8_t> frame) override;
  Result<std::vector<uint8_t>> recv() override;

  int side() const { return side_; }
  const std::shared_ptr<MemoryLink>& link() const { return link_; }

 private:
  std::shared_ptr<MemoryLink> link_;
  int side_;
};

// The shared state of one link. Side 0 and side 1 name the two ends.
class MemoryLink {
 public:
  // recv gives up after this long with Error::abort("transport: timed out").
  std::chrono::milliseconds recv_timeout{10000};

  // Installs a hook on the frames that `side` sends (set it before the threads start).
  void set_send_hook(int side, SendHook hook);
  // Every frame `side` handed to send (before any hook), in order.
  std::vector<Frame> sent_by(int side) const;
  // The frames actually delivered to the other end of `side` (after hooks).
  std::vector<Frame> delivered_from(int side) const;
  // Waits until `side` has sent at least n + 1 frames and returns frame n, or nothing after the
  // timeout. Lets a hook on one end react to what the other end sent.
  std::optional<Frame> wait_sent(
      int side, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool closed(int side) const;

 private:
  friend class MemoryTransport;
  Status send(int side, std::span<const uint8_t> frame);
  Result<Frame> recv(int side);
  void close(int side);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Frame> inbox_[2];       // frames waiting for side i
  std::vector<Frame> sent_[2];       // frames side i sent
  std::vector<Frame> delivered_[2];  // frames delivered from side i
  bool closed_[2] = {false, false};
  SendHook hooks_[2];
};

// A fresh link and its two ends (side 0, side 1).
std::pair<std::unique_ptr<MemoryTransport>, std::unique_ptr<MemoryTransport>>
memory_transport_pair();

}  // namespace quorvane::testing
