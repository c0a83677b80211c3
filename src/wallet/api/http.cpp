#include "wallet/api/http.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "encoding/decimal.h"
#include "encoding/utf8.h"
#include "platform/clock.h"

namespace quorvane::wallet::api {

namespace {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

enum class Direction : uint8_t { Read, Write };

// With a deadline, the next read or write waits at most `per_call` and not past the deadline;
// once it has passed, the socket's time-out text.
Status bound_next_call(platform::TcpStream& stream, Deadline deadline, Direction direction,
                       std::chrono::microseconds per_call) {
  if (!deadline) return {};
  const auto now = platform::monotonic_now();
  if (now >= *deadline) return std::unexpected(Error::validation(std::strerror(ETIMEDOUT)));
  const auto left = std::chrono::ceil<std::chrono::microseconds>(*deadline - now);
  const std::chrono::microseconds wait = std::min(left, per_call);
  auto st =
      direction == Direction::Read ? stream.set_read_timeout(wait) : stream.set_write_timeout(wait);
  if (!st) return std::unexpected(Error::validation(std::strerror(st.error())));
  return {};
}

// A buffered reader that lets `allowance` bytes through in total and then reads as the end of
// the stream.
class LimitedReader {
 public:
  LimitedReader(platform::TcpStream& stream, Deadline deadline)
      : stream_(stream), deadline_(deadline) {}

  // One byte; nothing at the end of the stream or of the allowance.
  Result<std::optional<uint8_t>> next() {
    if (left_ == 0) {
      spent_ = true;
      return std::nullopt;
    }
    if (pos_ == len_) {
      for (;;) {
        QV_CHECK(bound_next_call(stream_, deadline_, Direction::Read, kReadTimeout));
        auto n = stream_.read_some(std::span(buf_, sizeof buf_));
        if (!n && n.error() == EINTR) continue;
        if (!n) return std::unexpected(Error::validation(std::strerror(n.error())));
        if (*n == 0) return std::nullopt;
        pos_ = 0;
        len_ = *n;
        break;
      }
    }
    --left_;
    return buf_[pos_++];
  }

  // Up to and including the first line feed, or to the end.
  Result<std::string> line() {
    std::string out;
    for (;;) {
      auto b = next();
      if (!b) return std::unexpected(b.error());
      if (!*b) break;
      out.push_back(static_cast<char>(**b));
      if (**b == '\n') break;
    }
    if (!encoding::is_valid_utf8(out)) return std::unexpected(Error::validation("request not utf-8"));
    return out;
  }

  // Whether a read ran into the end of the allowance (not merely up to it).
  bool spent() const { return spent_; }

 private:
  platform::TcpStream& stream_;
  Deadline deadline_;
  uint8_t buf_[kReadBuffer];
  size_t pos_ = 0, len_ = 0;
  size_t left_ = kRequestAllowance;
  bool spent_ = false;
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The white-space separated pieces of a request line. The request line must be UTF-8; Unicode
// white space other than ASCII separates nothing a browser would send, so ASCII suffices there.
std::vector<std::string_view> pieces(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Result<Request> read_request(platform::TcpStream& stream,
                             std::optional<std::chrono::steady_clock::time_point> deadline) {
  LimitedReader reader(stream, deadline);
  Request req;
  const std::string first = QV_TRY(reader.line());
  // A line cut off by the allowance is no line: what follows it was never read, so the request
  // cannot be judged (its Host and Origin may be further on).
  if (reader.spent()) return std::unexpected(Error::validation("header block too long"));
  const auto parts = pieces(first);
  if (parts.empty()) return std::unexpected(Error::validation("missing method"));
  if (parts.size() < 2) return std::unexpected(Error::validation("missing path"));
  req.method = parts[0];
  req.path = parts[1];

  uint64_t length = 0;
  for (;;) {
    const std::string raw = QV_TRY(reader.line());
    if (reader.spent()) return std::unexpected(Error::validation("header block too long"));
    std::string_view line = raw;
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "content-length")) {
      auto n = encoding::parse_decimal<uint64_t>(value);
      if (!n) return std::unexpected(Error::validation("bad content-length"));
      length = *n;
    } else if (iequals(name, "host")) {
      req.hosts.emplace_back(value);
    } else if (iequals(name, "origin")) {
      req.origins.emplace_back(value);
    }
  }
  if (length > kMaxBody) return std::unexpected(Error::validation("body too long"));
  req.body.reserve(length);
  for (uint64_t i = 0; i < length; ++i) {
    auto b = QV_TRY(reader.next());
    if (!b) return std::unexpected(Error::validation("request ended early"));
    req.body.push_back(static_cast<char>(*b));
  }
  if (!encoding::is_valid_utf8(req.body)) return std::unexpected(Error::validation("body not utf-8"));
  return req;
}

std::string_view reason_phrase(uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 428: return "Precondition Required";
    case 503: return "Service Unavailable";
    default: return "OK";
  }
}

Status write_response(platform::TcpStream& stream, uint16_t status, std::string_view body,
                      Deadline deadline) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) +
                    "\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
                    "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
                    "Access-Control-Allow-Headers: Content-Type\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out.append(body);
  std::span<const uint8_t> left(reinterpret_cast<const uint8_t*>(out.data()), out.size());
  while (!left.empty()) {
    if (auto st = bound_next_call(stream, deadline, Direction::Write, kWriteTimeout); !st)
      return std::unexpected(Error::abort(st.error().message()));
    auto n = stream.write_some(left);
    if (!n && n.error() == EINTR) continue;
    if (!n) return std::unexpected(Error::abort(std::strerror(n.error())));
    left = left.subspan(*n);
  }
  return {};
}

namespace {

constexpr std::string_view kLoopbackHosts[] = {"127.0.0.1", "localhost", "[::1]"};

// Whether `rest`, what follows the host of an origin, is nothing or ":" and one to five ASCII
// digits whose value fits a port.
bool port_suffix_ok(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  rest.remove_prefix(1);
  if (rest.empty() || rest.size() > 5) return false;
  uint32_t v = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v <= 65535;
}

// The loopback name `text` starts with (compared without regard to ASCII case), and the rest.
std::optional<std::string_view> after_loopback_name(std::string_view text) {
  for (std::string_view name : kLoopbackHosts)
    if (text.size() >= name.size() && iequals(text.substr(0, name.size()), name))
      return text.substr(name.size());
  return std::nullopt;
}

bool host_allowed(std::string_view host, uint16_t port) {
  const auto rest = after_loopback_name(host);
  if (!rest) return false;
  // Browsers leave the default port out of Host; any other port must be named.
  if (rest->empty()) return port == 80;
  // The port as a browser writes it: no leading zeros, no sign.
  return *rest == ":" + std::to_string(port);
}

bool origin_is_loopback(std::string_view origin) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() < kScheme.size() || !iequals(origin.substr(0, kScheme.size()), kScheme))
    return false;
  const auto rest = after_loopback_name(origin.substr(kScheme.size()));
  return rest && port_suffix_ok(*rest);
}

}  // namespace

bool origin_allowed(const Request& request, uint16_t port) {
  if (request.hosts.size() != 1 || !host_allowed(request.hosts.front(), port)) return false;
  // "null" is refused too: a file:// page sends it, but so does a sandboxed frame on any website.
  return std::ranges::all_of(request.origins, origin_is_loopback);
}

}  // namespace quorvane::wallet::api
