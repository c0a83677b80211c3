/*
 * Each MemoryTransport forwards to the shared MemoryLink with its side number; the link holds all
 * state under one mutex and one condition variable that every change notifies. A send logs the
 * frame, runs the sender's hook unlocked, then queues the resulting frames in the other side's
 * inbox, and recv pops from its own inbox. Closing a side, which the transport's destructor does,
 * wakes all waiters so the peer's recv fails once its inbox is empty.
 */
#include "support/memory_transport.h"

namespace quorvane::testing {

MemoryTransport::~MemoryTransport() {
  link_->close(side_);
}

Status MemoryTransport::send(std::span<const uint8_t> frame) {
  return link_->send(side_, frame);
}

Result<std::vector<uint8_t>> MemoryTransport::recv() {
  return link_->recv(side_);
}

void MemoryLink::set_send_hook(int side, SendHook hook) {
  std::lock_guard lk(mu_);
  hooks_[side] = std::move(hook);
}

std::vector<Frame> MemoryLink::sent_by(int side) const {
  std::lock_guard lk(mu_);
  return sent_[side];
}

std::vector<Frame> MemoryLink::delivered_from(int side) const {
  std::lock_guard lk(mu_);
  return delivered_[side];
}

std::optional<Frame> MemoryLink::wait_sent(int side, size_t n,
                                           std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return sent_[side].size() > n || closed_[side]; }))
    return std::nullopt;
  // The wait also ends when the side closed, since no more frames can come; this check then
  // returns nothing.
  if (sent_[side].size() <= n) return std::nullopt;
  return sent_[side][n];
}

bool MemoryLink::closed(int side) const {
  std::lock_guard lk(mu_);
  return closed_[side];
}

Status MemoryLink::send(int side, std::span<const uint8_t> frame) {
  Frame f(frame.begin(), frame.end());
  SendHook hook;
  size_t index;
  {
    std::lock_guard lk(mu_);
    if (closed_[side]) return fail(Error::abort("transport: link closed"));
    // The index is the frame's position in the sent log and is what the hook receives: a side's
    // first send is 0.
    index = sent_[side].size();
    sent_[side].push_back(f);
    hook = hooks_[side];
  }
  cv_.notify_all();
  std::vector<Frame> out;
  if (hook) {
    // The hook runs outside the lock: it may wait for the other end's frames.
    auto r = hook(index, f);
    if (!r) return fail(r.error());
    out = std::move(*r);
  } else {
    out.push_back(std::move(f));
  }
  {
    std::lock_guard lk(mu_);
    const int other = 1 - side;
    // Frames already logged as sent are not delivered if the peer closed while the hook ran.
    if (closed_[other]) return fail(Error::abort("transport: peer closed the link"));
    for (auto& x : out) {
      delivered_[side].push_back(x);
      inbox_[other].push_back(std::move(x));
    }
  }
  cv_.notify_all();
  return {};
}

Result<Frame> MemoryLink::recv(int side) {
  std::unique_lock lk(mu_);
  const int other = 1 - side;
  bool ready =
      cv_.wait_for(lk, recv_timeout, [&] { return !inbox_[side].empty() || closed_[other]; });
  // A queued frame is returned even after the peer closed or the timeout passed, so frames sent
  // before a close are still drained.
  if (!inbox_[side].empty()) {
    Frame f = std::move(inbox_[side].front());
    inbox_[side].pop_front();
    return f;
  }
  if (!ready) return fail(Error::abort("transport: timed out"));
  return fail(Error::abort("transport: peer closed the link"));
}

void MemoryLink::close(int side) {
  {
    std::lock_guard lk(mu_);
    closed_[side] = true;
  }
  cv_.notify_all();
}

std::pair<std::unique_ptr<MemoryTransport>, std::unique_ptr<MemoryTransport>>
memory_transport_pair() {
  auto link = std::make_shared<MemoryLink>();
  return {std::make_unique<MemoryTransport>(link, 0), std::make_unique<MemoryTransport>(link, 1)};
}

}  // namespace quorvane::testing
