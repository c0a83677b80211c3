/*
 * Speaks tor's control protocol over one stream. connect opens a loopback connection, reads the
 * 32-byte cookie file and sends AUTHENTICATE through command. command writes a line, reads chunks
 * until control_reply_complete sees a final line, then hands the decoded text to
 * parse_control_reply. bootstrap_progress and parse_service_id pull single fields out of a parsed
 * reply.
 */
#include "net/tor/control.h"

#include <cerrno>
#include <charconv>

#include "encoding/hex.h"
#include "encoding/utf8.h"
#include "platform/fs.h"

namespace quorvane::net::tor {

namespace {

// Bytes asked for per read; the buffer lives on the stack.
constexpr size_t kReadChunk = 512;
constexpr size_t kCookieLen = 32;

// The CR LF-separated pieces of `text`, empty ones skipped.
std::vector<std::string_view> reply_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The "<=" also keeps a final piece that has no CR LF. For "250 OK\r\n", the first pass keeps
  // "250 OK" and sets start to 8. The second pass finds nothing past 8, and start then becomes 10,
  // which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

// The first `n` characters of a line as bytes, or nothing when the n-th boundary falls inside a
// multi-byte character.
size_t char_boundary(std::string_view s, size_t chars) {
  size_t i = 0;
  for (size_t c = 0; c < chars; ++c) {
    if (i >= s.size()) return std::string_view::npos;
    uint8_t b = static_cast<uint8_t>(s[i]);
    i += b < 0x80 ? 1 : (b >= 0xF0 ? 4 : (b >= 0xE0 ? 3 : 2));
  }
  return i <= s.size() ? i : std::string_view::npos;
}

}  // namespace

bool control_reply_complete(std::string_view text) {
  // Without a trailing CR LF more bytes are still due.
  if (!text.ends_with("\r\n")) return false;
  auto lines = reply_lines(text);
  if (lines.empty()) return false;
  const auto last = lines.back();
  // The fourth character must exist and be a space. A "250-key=value" last line returns false, and
  // command keeps reading.
  const size_t fourth = char_boundary(last, 3);
  return fourth != std::string_view::npos && fourth < last.size() && last[fourth] == ' ' &&
         char_boundary(last, 4) != std::string_view::npos;
}

Result<ControlReply> parse_control_reply(std::string_view text) {
  // An empty text passes this cap and fails later with "carried no lines".
  if (text.size() > kControlReplyCap) {
    return fail(Error::validation("tor control: reply is empty or over the size cap"));
  }
  ControlReply reply;
  bool first = true;
  for (std::string_view line : reply_lines(text)) {
    if (line.size() < 4) return fail(Error::validation("tor control: reply line is too short"));
    const size_t code_end = char_boundary(line, 3);
    // A multi-byte character among the first three makes the offset differ from 3, which is
    // rejected.
    if (code_end != 3) return fail(Error::validation("tor control: reply line has no status code"));
    std::string_view digits = line.substr(0, 3);
    if (digits.front() == '+') digits.remove_prefix(1);
    uint16_t code = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    // from_chars must consume every digit, so "25x" is refused.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return fail(Error::validation("tor control: reply line has no status code"));
    }
    if (first) {
      reply.code = code;
      first = false;
    } else if (code != reply.code) {
      return fail(Error::validation("tor control: reply mixes status codes"));
    }
    const char sep = line[3];
    if (sep != ' ' && sep != '-' && sep != '+') {
      return fail(Error::validation("tor control: reply line has a bad separator"));
    }
    // Drops the code and the separator and keeps the rest of the line.
    reply.lines.emplace_back(line.substr(4));
  }
  if (first) return fail(Error::validation("tor control: reply carried no lines"));
  return reply;
}

// Returns the first "PROGRESS=" value whose digits fit a uint8_t. "PROGRESS=300" overflows and the
// search moves to the next line. A value from 101 to 255 is clamped to 100.
uint8_t bootstrap_progress(const ControlReply& reply) {
  constexpr std::string_view kKey = "PROGRESS=";
  for (const auto& line : reply.lines) {
    const size_t at = line.find(kKey);
    if (at == std::string::npos) continue;
    const char* p = line.data() + at + kKey.size();
    const char* end = line.data() + line.size();
    const char* q = p;
    while (q < end && *q >= '0' && *q <= '9') ++q;
    uint8_t value = 0;
    auto [stop, ec] = std::from_chars(p, q, value);
    if (q == p || ec != std::errc() || stop != q) continue;
    return value > 100 ? 100 : value;
  }
  return 0;
}

bool is_v3_service_id(std::string_view id) {
  if (id.size() != 56) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

Result<std::string> parse_service_id(const ControlReply& reply) {
  constexpr std::string_view kKey = "ServiceID=";
  for (const auto& raw : reply.lines) {
    // Only the first ServiceID line counts. An invalid id fails at once, and later lines are not
    // searched.
    std::string_view line = encoding::trim_whitespace(raw);
    if (!line.starts_with(kKey)) continue;
    std::string_view id = encoding::trim_whitespace(line.substr(kKey.size()));
    if (!is_v3_service_id(id)) {
      return fail(Error::validation(
          "tor control: ADD_ONION ServiceID is not a v3 onion (56 base32 chars)"));
    }
    return std::string(id);
  }
  return fail(Error::validation("tor control: ADD_ONION reply carried no ServiceID"));
}

std::string authenticate_command(std::span<const uint8_t> cookie) {
  return "AUTHENTICATE " + encoding::to_hex(cookie);
}

Result<ControlConn> ControlConn::connect(uint16_t control_port,
                                         const std::filesystem::path& data_dir) {
  auto stream = platform::TcpStream::connect(platform::SocketAddress::loopback_v4(control_port));
  if (!stream) return fail(Error::abort("tor control: could not connect to the control port"));
  if (!stream->set_read_timeout(kControlIoTimeout) || !stream->set_write_timeout(kControlIoTimeout)) {
    return fail(Error::abort("tor control: could not set socket timeouts"));
  }
  // conn now owns the stream, so every early return below closes it.
  ControlConn conn(std::move(*stream));
  auto cookie = platform::read_file(data_dir / kCookieFileName);
  if (cookie.outcome != platform::ReadOutcome::Ok) {
    return fail(Error::abort("tor control: could not read the control auth cookie"));
  }
  // A cookie of any other length is never sent.
  if (cookie.bytes.size() != kCookieLen) {
    return fail(Error::validation("tor control: auth cookie has the wrong length"));
  }
  auto reply = QV_TRY(conn.command(authenticate_command(cookie.bytes)));
  // Any code other than 250 counts as a refusal.
  if (reply.code != 250) return fail(Error::abort("tor control: authentication was refused"));
  return conn;
}

Result<ControlReply> ControlConn::command(std::string_view command) {
  std::string out(command);
  out += "\r\n";
  // Partial writes are continued from where they stopped, and EINTR is retried.
  std::span<const uint8_t> left(reinterpret_cast<const uint8_t*>(out.data()), out.size());
  while (!left.empty()) {
    auto n = stream_.write_some(left);
    if (!n) {
      if (n.error() == EINTR) continue;
      return fail(Error::abort("tor control: write failed"));
    }
    left = left.subspan(*n);
  }

  std::string buf;
  std::string text;
  uint8_t chunk[kReadChunk];
  for (;;) {
    auto n = stream_.read_some(chunk);
    if (!n) {
      if (n.error() == EINTR) continue;
      return fail(Error::abort("tor control: read failed or timed out"));
    }
    // A zero-byte read means the peer closed before a final line arrived.
    if (*n == 0) return fail(Error::abort("tor control: connection closed mid-reply"));
    buf.append(reinterpret_cast<const char*>(chunk), *n);
    // The cap applies to the raw bytes, before decoding.
    if (buf.size() > kControlReplyCap) {
      return fail(Error::validation("tor control: reply exceeded the size cap"));
    }
    // The whole buffer is decoded again on every pass. A multi-byte character split across reads
    // is therefore decoded correctly once its last byte arrives.
    text = encoding::to_utf8_lossy(buf);
    if (control_reply_complete(text)) break;
  }
  return parse_control_reply(text);
}

}  // namespace quorvane::net::tor
