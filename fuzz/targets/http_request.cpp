// The loopback API's request reader over one end of a local socket pair (no network), then the
// origin check, the router and the response writer, as a connection thread runs them. A peer
// thread plays the client: it sends the input, closes its sending side and reads the answer.
// A request the reader accepts must have the method and path a plain split of its first line
// gives, a header block that ended within the allowance (so its Host and Origin were read), a
// body within the cap and valid UTF-8; every answer must be one well-formed response
// whose body is JSON (empty for 204) of the length it declares.
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "encoding/utf8.h"
#include "fuzz_support.h"
#include "platform/socket.h"
#include "wallet/api/api.h"
#include "wallet/api/http.h"

using namespace quorvane;
namespace api = wallet::api;

namespace {

constexpr uint16_t kPort = 3316;

void play_client(int fd, std::string_view request, std::string& answer) {
  while (!request.empty()) {
    const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    request.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The first two white-space separated pieces of the input's first line.
std::pair<std::string_view, std::string_view> first_two(std::string_view in) {
  const std::string_view line = in.substr(0, in.find('\n'));
  std::string_view out[2];
  size_t i = 0;
  for (auto& piece : out) {
    while (i < line.size() && is_space(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    piece = line.substr(start, i - start);
  }
  return {out[0], out[1]};
}

// Whether the header block ends within the read allowance: a line after the first that is only
// white space and whose line feed lies inside the allowance, or an input the allowance never
// reaches (its end closes the block).
bool header_block_within_allowance(std::string_view in) {
  if (in.size() < api::kRequestAllowance) return true;
  const std::string_view window = in.substr(0, api::kRequestAllowance);
  for (size_t at = window.find('\n'); at != std::string_view::npos;) {
    const size_t end = window.find('\n', at + 1);
    if (end == std::string_view::npos) return false;
    const std::string_view line = window.substr(at + 1, end - at - 1);
    if (std::all_of(line.begin(), line.end(), is_space)) return true;
    at = end;
  }
  return false;
}

// The shared state with something in every part a request can read.
void seed_state(api::ApiState& state) {
  state.status_json = R"({"ready":true})";
  state.push_trace("api: swap accepted");
  state.push_trace("a line with \"quotes\", a \\ and a \x01 control, é");
  state.swap_views["pending-1"] = api::SwapView{"pending-1", "offering", std::nullopt};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::text(data, size);
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  std::string answer;
  std::thread client([fd = fds[1], in, &answer] { play_client(fd, in, answer); });

  api::Response response{400, R"({"error":"bad request"})"};
  {
    platform::TcpStream stream{platform::Socket(fds[0])};
    FUZZ_CHECK(stream.set_read_timeout(std::chrono::seconds(5)).has_value());
    auto request = api::read_request(stream);
    if (request) {
      fuzz::accepted();
      const auto [method, path] = first_two(in);
      FUZZ_CHECK(request->method == method && request->path == path);
      FUZZ_CHECK(header_block_within_allowance(in));
      FUZZ_CHECK(request->body.size() <= api::kMaxBody && request->body.size() < size);
      FUZZ_CHECK(encoding::is_valid_utf8(request->body));
      api::ApiState state;
      {
        std::lock_guard lock(state.mu);
        seed_state(state);
      }
      auto [sender, receiver] = api::make_channel();
      if (!api::origin_allowed(*request, kPort))
        response = {403, api::err_json("forbidden origin")};
      else
        response = api::route(state, sender, request->method, request->path, request->body);
    }
    FUZZ_CHECK(api::write_response(stream, response.status, response.body).has_value());
    stream.shutdown_both();
  }
  client.join();
  ::close(fds[1]);

  // One response: status line, the fixed headers, the declared length, then exactly the body.
  const std::string head = "HTTP/1.1 " + std::to_string(response.status) + " ";
  FUZZ_CHECK(answer.starts_with(head));
  const size_t end = answer.find("\r\n\r\n");
  FUZZ_CHECK(end != std::string::npos);
  const std::string body = answer.substr(end + 4);
  FUZZ_CHECK(body == response.body);
  FUZZ_CHECK(answer.substr(0, end + 2).find("\r\nContent-Length: " + std::to_string(body.size()) +
                                           "\r\n") != std::string::npos);
  if (response.status == 204) {
    FUZZ_CHECK(body.empty());
  } else {
    FUZZ_CHECK(nlohmann::json::accept(body));
  }
  return 0;
}
