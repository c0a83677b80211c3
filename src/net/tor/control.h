// Tor's control port: one authenticated connection per operation, the line-based reply reader,
// and the two reply fields the wallet reads (bootstrap progress, onion service id).
//
// Only single-line replies ("250 OK", "250-key=value" ... "250 OK") are read; a data reply
// ("250+key=" followed by raw lines) is refused, and none of the commands we send produce one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/socket.h"

namespace quorvane::net::tor {

// Reply texts above this many bytes are refused.
inline constexpr size_t kControlReplyCap = 8192;
// Read and write time-out of a control connection.
inline constexpr std::chrono::seconds kControlIoTimeout{20};
// Name of the cookie file Tor writes into its data directory.
inline constexpr std::string_view kCookieFileName = "control_auth_cookie";

struct ControlReply {
  uint16_t code = 0;               // the status code every line carries
  std::vector<std::string> lines;  // each line without its 4-character prefix, in order

  bool operator==(const ControlReply&) const = default;
};

// True once `text` holds a whole reply: it ends with CR LF and its last non-empty line has a
// space as its fourth character.
bool control_reply_complete(std::string_view text);
// Splits a whole reply (already decoded) into code and lines. Errors are Error::Validation with
// a "tor control: " text.
Result<ControlReply> parse_control_reply(std::string_view text);

// The first "PROGRESS=<digits>" value of a "GETINFO status/bootstrap-phase" reply that fits in
// 0..255, capped at 100; 0 when there is none.
uint8_t bootstrap_progress(const ControlReply& reply);
// The v3 service id of an ADD_ONION reply (the reply code is checked by the caller).
Result<std::string> parse_service_id(const ControlReply& reply);
// True for 56 characters of "a"-"z" and "2"-"7".
bool is_v3_service_id(std::string_view id);

class ControlConn {
 public:
  // Connects to 127.0.0.1:`control_port`, sets 20 s read and write time-outs, reads the 32-byte
  // cookie from `data_dir` and authenticates with it. The connection is closed on any failure.
  static Result<ControlConn> connect(uint16_t control_port, const std::filesystem::path& data_dir);
  // An unauthenticated connection over an open stream (used by connect and by the teardown,
  // which authenticates on its own terms).
  explicit ControlConn(platform::TcpStream stream) : stream_(std::move(stream)) {}

  // Sends `command` + CR LF and reads one reply, assembled across as many reads as it takes.
  Result<ControlReply> command(std::string_view command);

 private:
  platform::TcpStream stream_;
};

// "AUTHENTICATE <cookie as lower-case hex>".
std::string authenticate_command(std::span<const uint8_t> cookie);

}  // namespace quorvane::net::tor
