// The small HTTP/1.1 subset of the loopback API: one request per connection, a body only by
// Content-Length, every response closing the connection. A request costs at most 65536 bytes
// (request line, headers and body together) and one 8192-byte read buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/socket.h"

namespace quorvane::wallet::api {

inline constexpr size_t kRequestAllowance = 65536;
inline constexpr size_t kMaxBody = 65536;
inline constexpr size_t kReadBuffer = 8192;

struct Request {
  std::string method;
  std::string path;  // the target as sent, query included
  std::string body;
  // The Host and Origin headers, when sent (the last of each counts); only the origin check
  // reads them.
  std::optional<std::string> host;
  std::optional<std::string> origin;
};

// Reads one request from `stream`. Failures (Error::Validation): "missing method", "missing
// path", "bad content-length", "body too long", "body not utf-8", "request not utf-8", "request
// ended early", or the socket's error text.
Result<Request> read_request(platform::TcpStream& stream);

// Writes one complete response with the fixed headers (JSON, any origin, GET/POST/OPTIONS,
// Content-Type, the length, Connection: close). The first write failure is returned.
Status write_response(platform::TcpStream& stream, uint16_t status, std::string_view body);

// The reason phrase of a status code ("OK" for codes without one of their own).
std::string_view reason_phrase(uint16_t status);

// Whether a request may reach the router of a server listening on loopback `port`: a Host
// header, when sent, names 127.0.0.1, localhost or [::1] with that port; an Origin header, when
// sent, is "null" or an http origin on one of those hosts. A browser page from anywhere else,
// or a rebinding name pointed at loopback, is refused.
bool origin_allowed(const Request& request, uint16_t port);

}  // namespace quorvane::wallet::api
