#include "http_server.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/clock.h"
#include "wallet/api/http.h"

namespace quorvane_cli {

namespace api = quorvane::wallet::api;
using quorvane::platform::SysResult;
using quorvane::platform::TcpListener;
using quorvane::platform::TcpStream;

namespace {

constexpr auto kWriteTimeout = std::chrono::seconds(5);

// Accept failures that leave the connection queued until some resource frees up.
bool out_of_resources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Accept failures after which the listener can never yield a connection again.
bool listener_broken(int err) {
  return err == EBADF || err == ENOTSOCK || err == EINVAL || err == EOPNOTSUPP;
}

std::string too_many_connections() {
  return api::err_json("too many connections");
}

}  // namespace

std::optional<uint64_t> ConnTable::admit(TcpStream& stream) {
  std::lock_guard lock(mu_);
  if (entries_.size() - evicted_live_ >= cap_) {
    if (evicted_live_ >= cap_) return std::nullopt;
    const auto now = quorvane::platform::monotonic_now();
    auto oldest = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) {
      const Entry& c = e.second;
      return !c.evicted && (c.reading || (c.reply_due && now >= *c.reply_due));
    });
    if (oldest == entries_.end()) return std::nullopt;
    oldest->second.evicted = true;
    ++evicted_live_;
    ++evictions_;
    if (oldest->second.reading)
      oldest->second.stream->shutdown_read();
    else
      oldest->second.stream->shutdown_both();
  }
  Entry entry;
  entry.stream = &stream;
  entries_.emplace(next_id_, entry);
  return next_id_++;
}

bool ConnTable::done_reading(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.evicted) return false;
  it->second.reading = false;
  return true;
}

void ConnTable::replying(uint64_t id, std::chrono::steady_clock::time_point due) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second.reply_due = due;
}

void ConnTable::leave(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (it->second.evicted) --evicted_live_;
  entries_.erase(it);
}

size_t ConnTable::live() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

uint64_t ConnTable::evictions() const {
  std::lock_guard lock(mu_);
  return evictions_;
}

bool start_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (...) {
    return false;
  }
}

void handle_conn(TcpStream& stream, const HttpSide& side, const api::CmdSender& sender, uint64_t id,
                 std::chrono::steady_clock::time_point deadline) {
  if (!stream.set_write_timeout(kWriteTimeout)) {
    stream.shutdown_both();
    return;
  }
  auto request = api::read_request(stream, deadline);
  api::Response answer{400, R"({"error":"bad request"})"};
  if (!side.conns->done_reading(id)) {
    // Evicted for a newer connection: whatever was read is not acted on.
    answer = {503, too_many_connections()};
  } else if (request) {
    if (!api::origin_allowed(*request, side.port))
      answer = {403, api::err_json("forbidden origin")};
    else
      answer = api::route(*side.state, sender, request->method, request->path, request->body);
  }
  const auto due =
      quorvane::platform::deadline_after(quorvane::platform::monotonic_now(), kReplyDeadline);
  side.conns->replying(id, due);
  (void)api::write_response(stream, answer.status, answer.body, due);
  stream.shutdown_both();
}

namespace {

// Until the listener fails for good or no connection thread can be started. An exception out of
// a detached thread would end the whole process, and with it the scheduler that guards escrows.
void accept_until_stopped(TcpListener& listener, const HttpSide& side, const api::CmdSender& sender,
                          const AcceptSteps& steps) {
  for (;;) {
    SysResult<TcpStream> conn = steps.accept(listener);
    if (!conn) {
      if (listener_broken(conn.error())) return;
      if (out_of_resources(conn.error())) std::this_thread::sleep_for(kDescriptorPause);
      continue;
    }
    const auto deadline =
        quorvane::platform::deadline_after(quorvane::platform::monotonic_now(), kRequestDeadline);
    // The stream is shared so that it is still ours to close when no thread takes it; whoever
    // holds it last closes it, always after the connection has left the table.
    auto stream = std::make_shared<TcpStream>(std::move(*conn));
    const std::optional<uint64_t> id = side.conns->admit(*stream);
    if (!id) {
      (void)stream->set_write_timeout(std::chrono::seconds(1));
      (void)api::write_response(*stream, 503, too_many_connections());
      stream->shutdown_both();
      continue;
    }
    const bool started = steps.start_thread([stream, side, sender, id = *id, deadline] {
      try {
        handle_conn(*stream, side, sender, id, deadline);
      } catch (...) {
        // Out of memory mid-request: the connection closes unanswered.
      }
      side.conns->leave(id);
    });
    if (!started) {
      // Stop serving: the listener closes as this returns, and the scheduler notices once the
      // running connections have finished.
      side.conns->leave(*id);
      return;
    }
  }
}

}  // namespace

void accept_loop(TcpListener listener, HttpSide side, api::CmdSender sender, AcceptSteps steps) {
  if (!steps.accept) steps.accept = [](TcpListener& l) { return l.accept(); };
  if (!steps.start_thread) steps.start_thread = start_detached;
  try {
    accept_until_stopped(listener, side, sender, steps);
  } catch (...) {
    // Stops serving like a refused thread does.
  }
}

}  // namespace quorvane_cli
