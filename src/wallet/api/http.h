// The small HTTP/1.1 subset of the loopback API: one request per connection, a body only by
// Content-Length, every response closing the connection. A request costs at most 65536 bytes
// (request line, headers and body together) and one 8192-byte read buffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/socket.h"

namespace quorvane::wallet::api {

inline constexpr size_t kRequestAllowance = 65536;
inline constexpr size_t kMaxBody = 65536;
inline constexpr size_t kReadBuffer = 8192;
// Each read of a request waits at most this long for bytes.
inline constexpr std::chrono::seconds kReadTimeout{5};
// Each write of a response waits at most this long for room.
inline constexpr std::chrono::seconds kWriteTimeout{5};

struct Request {
  std::string method;
  std::string path;  // the target as sent, query included
  std::string body;
  // The values of every Host and every Origin header, in the order sent; only the origin check
  // reads them.
  std::vector<std::string> hosts;
  std::vector<std::string> origins;
};

// Reads one request from `stream`. The request line and the header block must end (with a blank
// line, or with the end of the stream) within the allowance: a request cut off by it is never
// taken as complete. Failures (Error::Validation): "missing method", "missing path", "header
// block too long", "bad content-length", "body too long", "body not utf-8", "request not utf-8",
// "request ended early", or the socket's error text.
//
// With a `deadline`, the whole request must have arrived by then (a client that trickles bytes
// never runs into the per-read time-out): each read waits at most kReadTimeout and never past the
// deadline, and a read due after it fails with the socket's time-out text. Without one, the
// stream's own read time-out applies to each read.
Result<Request> read_request(platform::TcpStream& stream,
                             std::optional<std::chrono::steady_clock::time_point> deadline = {});

// Writes one complete response with the fixed headers (JSON, any origin, GET/POST/OPTIONS,
// Content-Type, the length, Connection: close). The first write failure is returned.
//
// With a `deadline`, the whole response must have been written by then (a client that keeps
// taking a few bytes never runs into the per-write time-out): each write waits at most
// kWriteTimeout and never past the deadline, and a write due after it fails with the socket's
// time-out text. Without one, the stream's own write time-out applies to each write.
Status write_response(platform::TcpStream& stream, uint16_t status, std::string_view body,
                      std::optional<std::chrono::steady_clock::time_point> deadline = {});

// The reason phrase of a status code ("OK" for codes without one of their own).
std::string_view reason_phrase(uint16_t status);

// Whether a request may reach the router of a server listening on loopback `port`: exactly one
// Host header, naming 127.0.0.1, localhost or [::1] (any ASCII case) with that port (left out
// only when the port is 80, as browsers write it); every Origin header, when sent, is an http
// origin on one of those hosts. A browser page from anywhere else, a rebinding name pointed at
// loopback, and the origin "null" (a file:// page, but also a sandboxed frame on any website)
// are refused.
bool origin_allowed(const Request& request, uint16_t port);

}  // namespace quorvane::wallet::api
