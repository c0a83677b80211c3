// The loopback API's origin check in process: raw request bytes go through the request reader
// over a local socket pair and the check judges what it read, for a server on port 80 (where a
// browser leaves the port out of Host) and on any other port.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "wallet/api/http.h"

namespace quorvane::wallet::api {
namespace {

// What the server on `port` makes of a GET with these header lines: 400 when the reader
// refuses it, 403 when the origin check does, else 200.
int judged(uint16_t port, const std::vector<std::string>& headers) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  std::string bytes = "GET /status HTTP/1.1\r\n";
  for (const auto& h : headers) bytes += h + "\r\n";
  bytes += "\r\n";
  std::thread client([fd = fds[1], bytes] {
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
  });
  platform::TcpStream stream{platform::Socket(fds[0])};
  (void)stream.set_read_timeout(std::chrono::seconds(5));
  auto request = read_request(stream);
  client.join();
  ::close(fds[1]);
  if (!request) return 400;
  return origin_allowed(*request, port) ? 200 : 403;
}

TEST(ApiOrigin, HostAndOriginOnPort80AndElsewhere) {
  struct Case {
    uint16_t port;
    std::vector<std::string> headers;
    int want;
  } cases[] = {
      {80, {"Host: 127.0.0.1"}, 200},
      {80, {"Host: localhost"}, 200},
      {80, {"Host: [::1]"}, 200},
      {80, {"Host: 127.0.0.1:80"}, 200},
      {80, {"Host: LOCALHOST", "Origin: http://localhost"}, 200},
      {80, {"Host: localhost:"}, 403},
      {80, {"Host: localhost:8080"}, 403},
      {80, {"Host: evil.example"}, 403},
      {3316, {"Host: 127.0.0.1:3316"}, 200},
      {3316, {"Host:   localhost:3316  "}, 200},
      {3316, {"host: Localhost:3316"}, 200},
      {3316, {"Host: 127.0.0.1"}, 403},
      {3316, {"Host: localhost:80"}, 403},
      {3316, {"Host: 127.0.0.1:03316"}, 403},
      {3316, {"Host: ::1:3316"}, 403},
      {3316, {"Host: "}, 403},
      {3316, {}, 403},
      {3316, {"Host: 127.0.0.1:3316", "HOST: 127.0.0.1:3316"}, 403},
      {3316, {"Host: 127.0.0.1:3316", "Origin: null"}, 403},
      {3316, {"Host: 127.0.0.1:3316", "Origin: file://"}, 403},
      {3316, {"Host: 127.0.0.1:3316", "Origin: http://127.0.0.1:65535"}, 200},
      {3316, {"Host: 127.0.0.1:3316", "Origin: http://127.0.0.1:65536"}, 403},
      {3316, {"Host: 127.0.0.1:3316", "Origin: http://127.0.0.1:"}, 403},
      {3316, {"Host: 127.0.0.1:3316", "Origin: http://127.0.0.1/"}, 403},
      {3316, {"Host: 127.0.0.1:3316", "Origin: http://user@127.0.0.1"}, 403},
  };
  for (const auto& c : cases) {
    std::string shown = std::to_string(c.port) + ":";
    for (const auto& h : c.headers) shown += " [" + h + "]";
    EXPECT_EQ(judged(c.port, c.headers), c.want) << shown;
  }
}

}  // namespace
}  // namespace quorvane::wallet::api
