// Raw bytes to a loopback HTTP server, for the malformed requests no well-behaved client sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::testing {

// A TCP connection to 127.0.0.1:port (close-on-exec), or -1 when it could not be made.
int connect_loopback(uint16_t port);

// Sends `bytes` as they are to 127.0.0.1:port, half-closes the sending side when `close_after`,
// and reads the whole answer (until the server closes or `wait` passes without a byte).
std::string raw(uint16_t port, std::string_view bytes, bool close_after = true,
                std::chrono::seconds wait = std::chrono::seconds(20));
// The status code of a raw answer ("HTTP/1.1 400 ..." -> 400), 0 when there is none.
int raw_status(const std::string& answer);
// The body of a raw answer (after the blank line).
std::string raw_body(const std::string& answer);

}  // namespace quorvane::testing
