#include "http_server.h"

#include <cerrno>
#include <thread>

#include "wallet/api/http.h"

namespace quorvane_cli {

namespace api = quorvane::wallet::api;
using quorvane::platform::SysResult;
using quorvane::platform::TcpListener;
using quorvane::platform::TcpStream;

namespace {

constexpr auto kConnTimeout = std::chrono::seconds(5);

// Accept failures that leave the connection queued until some resource frees up.
bool out_of_resources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Accept failures after which the listener can never yield a connection again.
bool listener_broken(int err) {
  return err == EBADF || err == ENOTSOCK || err == EINVAL || err == EOPNOTSUPP;
}

}  // namespace

bool start_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (...) {
    return false;
  }
}

void handle_conn(TcpStream stream, const HttpSide& side, const api::CmdSender& sender) {
  if (!stream.set_read_timeout(kConnTimeout) || !stream.set_write_timeout(kConnTimeout)) return;
  auto request = api::read_request(stream);
  api::Response answer{400, R"({"error":"bad request"})"};
  if (request) {
    if (!api::origin_allowed(*request, side.port))
      answer = {403, api::err_json("forbidden origin")};
    else
      answer = api::route(*side.state, sender, request->method, request->path, request->body);
  }
  (void)api::write_response(stream, answer.status, answer.body);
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
    if (side.live_conns->load() >= kMaxConnections) {
      (void)conn->set_write_timeout(std::chrono::seconds(1));
      (void)api::write_response(*conn, 503, api::err_json("too many connections"));
      conn->shutdown_both();
      continue;
    }
    side.live_conns->fetch_add(1);
    // The stream is shared so that it is still ours to close when no thread takes it.
    auto stream = std::make_shared<TcpStream>(std::move(*conn));
    const bool started = steps.start_thread([stream, side, sender] {
      try {
        handle_conn(std::move(*stream), side, sender);
      } catch (...) {
        // Out of memory mid-request: the connection closes unanswered.
      }
      side.live_conns->fetch_sub(1);
    });
    if (!started) {
      // Stop serving: the listener closes as this returns, and the scheduler notices once the
      // running connections have finished.
      side.live_conns->fetch_sub(1);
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
