#include "wallet/api/http.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "encoding/decimal.h"
#include "encoding/utf8.h"

namespace quorvane::wallet::api {

namespace {

// A buffered reader that lets `allowance` bytes through in total and then reads as the end of
// the stream.
class LimitedReader {
 public:
  explicit LimitedReader(platform::TcpStream& stream) : stream_(stream) {}

  // One byte; nothing at the end of the stream or of the allowance.
  Result<std::optional<uint8_t>> next() {
    if (left_ == 0) return std::nullopt;
    if (pos_ == len_) {
      for (;;) {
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

 private:
  platform::TcpStream& stream_;
  uint8_t buf_[kReadBuffer];
  size_t pos_ = 0, len_ = 0;
  size_t left_ = kRequestAllowance;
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

Result<Request> read_request(platform::TcpStream& stream) {
  LimitedReader reader(stream);
  Request req;
  const std::string first = QV_TRY(reader.line());
  const auto parts = pieces(first);
  if (parts.empty()) return std::unexpected(Error::validation("missing method"));
  if (parts.size() < 2) return std::unexpected(Error::validation("missing path"));
  req.method = parts[0];
  req.path = parts[1];

  uint64_t length = 0;
  for (;;) {
    const std::string raw = QV_TRY(reader.line());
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
      req.host = std::string(value);
    } else if (iequals(name, "origin")) {
      req.origin = std::string(value);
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

Status write_response(platform::TcpStream& stream, uint16_t status, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) +
                    "\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
                    "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
                    "Access-Control-Allow-Headers: Content-Type\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out.append(body);
  std::span<const uint8_t> left(reinterpret_cast<const uint8_t*>(out.data()), out.size());
  while (!left.empty()) {
    auto n = stream.write_some(left);
    if (!n && n.error() == EINTR) continue;
    if (!n) return std::unexpected(Error::abort(std::strerror(n.error())));
    left = left.subspan(*n);
  }
  return {};
}

bool origin_allowed(const Request& request, uint16_t port) {
  const std::string p = std::to_string(port);
  if (request.host) {
    const std::string& h = *request.host;
    if (h != "127.0.0.1:" + p && h != "localhost:" + p && h != "[::1]:" + p) return false;
  }
  if (request.origin) {
    const std::string& o = *request.origin;
    if (o == "null") return true;
    for (const char* host : {"127.0.0.1", "localhost", "[::1]"}) {
      const std::string base = std::string("http://") + host;
      if (o == base) return true;
      if (o.starts_with(base + ":")) {
        if (encoding::parse_decimal<uint16_t>(std::string_view(o).substr(base.size() + 1)))
          return true;
      }
    }
    return false;
  }
  return true;
}

}  // namespace quorvane::wallet::api
