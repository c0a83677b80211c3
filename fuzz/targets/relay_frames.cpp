// The relay connection's websocket reader over one end of a local socket pair (no network). A
// peer thread plays the relay: it answers the upgrade request, then sends the input and closes
// its sending side. An input whose first byte is odd is sent as the whole upgrade response
// instead (the response reader's refusals); otherwise a correct response comes first and the
// rest of the input is the frames, read as text messages until the reader gives up.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "fuzz_support.h"
#include "net/nostr/relay_connection.h"
#include "net/nostr/relay_url.h"
#include "platform/socket.h"

using namespace quorvane;
namespace relay = net::nostr::relay;

namespace {

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads the client's upgrade request and returns its key (empty if the request never ends).
std::string read_request_key(int fd) {
  std::string req;
  char c;
  while (!req.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) req.push_back(c);
  const std::string_view name = "Sec-WebSocket-Key: ";
  const size_t at = req.find(name);
  if (at == std::string::npos) return {};
  const size_t end = req.find("\r\n", at);
  return req.substr(at + name.size(), end - at - name.size());
}

void play_relay(int fd, std::string_view in) {
  const bool raw_response = !in.empty() && (static_cast<uint8_t>(in[0]) & 1);
  const std::string key = read_request_key(fd);
  if (!raw_response) {
    const std::string response =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        relay::websocket_accept_token(key) + "\r\n\r\n";
    send_all(fd, response);
  }
  send_all(fd, in.empty() ? in : in.substr(1));
  ::shutdown(fd, SHUT_WR);
  // Drain what the client writes back (pongs) until it closes its end.
  char sink[512];
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::text(data, size);
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  std::thread peer([fd = fds[1], in] { play_relay(fd, in); });
  {
    auto url = relay::RelayUrl::parse("ws://127.0.0.1:7777");
    FUZZ_CHECK(url.has_value());
    platform::TcpStream stream{platform::Socket(fds[0])};
    auto conn = relay::RelayConnection::from_stream(*url, std::move(stream), std::chrono::seconds(5));
    if (conn) {
      for (int i = 0; i < 256; ++i) {
        auto text = conn->recv_text(std::chrono::seconds(5));
        // A message past the cap is dropped as it came, and the reading goes on after it.
        if (!text && text.error() == relay::message_over_cap()) {
          FUZZ_CHECK(!conn->failure());
          continue;
        }
        if (!text) break;
        fuzz::accepted();
        FUZZ_CHECK(text->size() <= relay::kMaxInboundMessageBytes);
      }
    }
  }  // the client's end closes here, which ends the peer's drain
  peer.join();
  ::close(fds[1]);
  return 0;
}
