#include "chain/rpc_transport.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "chain/json_read.h"
#include "encoding/base64.h"
#include "platform/fs.h"

namespace quorvane::chain {

using detail::member;

namespace {

void wipe_string(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Wipes a local copy of the credentials header when it goes out of scope.
struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() { wipe_string(s); }
};

// Decodes one UTF-8 sequence at `i` (strict: no overlongs, surrogates or values above
// U+10FFFF). Returns the code point and advances `i`, or nothing on a malformed sequence.
std::optional<char32_t> next_code_point(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Replies are almost all ASCII: skip eight ASCII bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (!next_code_point(s, i)) return false;
  }
  return true;
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trims white space from both ends of valid UTF-8 text.
std::string_view trim_unicode(std::string_view s) {
  size_t start = 0;
  size_t end = s.size();
  while (start < end) {
    size_t i = start;
    auto cp = next_code_point(s, i);
    if (!cp || !is_unicode_space(*cp)) break;
    start = i;
  }
  while (end > start) {
    size_t k = end - 1;
    while (k > start && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80) --k;
    size_t i = k;
    auto cp = next_code_point(s, i);
    if (!cp || i != end || !is_unicode_space(*cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string unauthorized_text(uint16_t status) {
  return "http " + std::to_string(status) +
         " unauthorized — check RPC credentials (stale cookie? wrong rpcuser/rpcpassword?)";
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  CURL* handle = nullptr;
  std::string body;
  bool over_cap = false;
  bool sized = false;
};

size_t write_body(char* data, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * nmemb;
  // Reaching the cap exactly is already too much: the largest accepted body is cap - 1 bytes.
  if (sink->body.size() + n >= kMaxResponseBytes) {
    sink->over_cap = true;
    return 0;  // aborts the transfer
  }
  try {
    if (!sink->sized) {
      // Size the buffer once from Content-Length (bounded by the cap) instead of regrowing it.
      sink->sized = true;
      curl_off_t len = -1;
      if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK &&
          len > 0) {
        sink->body.reserve(static_cast<size_t>(std::min<curl_off_t>(len, kMaxResponseBytes)));
      }
    }
    sink->body.append(data, n);
  } catch (...) {
    return 0;
  }
  return n;
}

}  // namespace

std::string RpcClientError::display() const {
  if (kind == Kind::Transport) return "transport: " + message;
  return "node error " + std::to_string(code) + ": " + message;
}

std::string basic_auth(std::string_view user, std::string_view password) {
  std::string plain;
  WipeOnExit wipe{plain};
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user);
  plain.push_back(':');
  plain.append(password);
  return "Basic " + encoding::base64_encode(std::span<const uint8_t>(
                        reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
}

RpcResult<std::string> cookie_auth(const std::filesystem::path& path) {
  auto read = platform::read_file(path);
  if (read.outcome == platform::ReadOutcome::Absent) {
    // The node writes its cookie when it starts and removes it when it stops.
    return std::unexpected(RpcClientError::transport(
        "cookie file: " + platform::errno_text(ENOENT) + " — there is no cookie at " +
        path.string() + ": the node writes it when it starts, so it may not be running (or " +
        "rpc_cookie_file names another path)"));
  }
  if (read.outcome == platform::ReadOutcome::Unreadable) {
    return std::unexpected(RpcClientError::transport("cookie file: " + read.detail));
  }
  std::string text(read.bytes.begin(), read.bytes.end());
  OPENSSL_cleanse(read.bytes.data(), read.bytes.size());
  WipeOnExit wipe{text};
  if (!valid_utf8(text)) {
    return std::unexpected(
        RpcClientError::transport("cookie file: stream did not contain valid UTF-8"));
  }
  std::string_view trimmed = trim_unicode(text);
  size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(RpcClientError::transport("cookie file: expected user:pass"));
  }
  return basic_auth(trimmed.substr(0, colon), trimmed.substr(colon + 1));
}

std::string request_body(std::string_view method, const std::vector<Json>& params) {
  // nlohmann's default object is an ordered std::map, so dump() writes keys in ascending byte
  // order, which is the member order the node sees.
  Json req = Json::object();
  req["id"] = "quorvane";
  req["jsonrpc"] = "1.0";
  req["method"] = std::string(method);
  req["params"] = Json::array();
  for (const auto& p : params) req["params"].push_back(p);
  return req.dump(-1, ' ', false, Json::error_handler_t::replace);
}

RpcResult<Json> interpret_reply(uint16_t status, std::string_view body) {
  if (status == 401 || status == 403) {
    return std::unexpected(RpcClientError::transport(unauthorized_text(status)));
  }
  Json reply;
  try {
    reply = Json::parse(body);
  } catch (const std::exception& e) {
    return std::unexpected(RpcClientError::transport("undecodable JSON-RPC response (http " +
                                                     std::to_string(status) + "): " + e.what()));
  }
  const Json* err = member(reply, "error");
  if (err && !err->is_null()) {
    int64_t code = 0;
    if (const Json* c = member(*err, "code")) code = detail::as_i64(*c).value_or(0);
    std::string message;
    if (const Json* m = member(*err, "message"); m && m->is_string())
      message = m->get<std::string>();
    return std::unexpected(RpcClientError::rpc(code, std::move(message)));
  }
  // Moved out, not copied: copying a JSON value recurses through its nesting, and a hostile or
  // broken reply may nest deeply enough to exhaust the stack.
  if (reply.is_object()) {
    if (auto it = reply.find("result"); it != reply.end()) return std::move(*it);
  }
  return Json(nullptr);
}

HttpTransport::HttpTransport(std::string url, std::string header,
                             std::optional<std::filesystem::path> cookie)
    : url_(std::move(url)), cookie_path_(std::move(cookie)), auth_header_(std::move(header)) {
  credentials_ = cookie_path_ ? "the cookie file " + cookie_path_->string()
                              : std::string("the configured rpc_user/rpc_password");
  init_curl_once();
}

void HttpTransport::describe_credentials(std::string where) {
  credentials_ = std::move(where);
}

HttpTransport::~HttpTransport() {
  wipe_string(auth_header_);
  if (idle_handle_) curl_easy_cleanup(static_cast<CURL*>(idle_handle_));
}

std::unique_ptr<HttpTransport> HttpTransport::create(std::string url, std::string_view user,
                                                     std::string_view password) {
  return std::unique_ptr<HttpTransport>(
      new HttpTransport(std::move(url), basic_auth(user, password), std::nullopt));
}

RpcResult<std::unique_ptr<HttpTransport>> HttpTransport::from_cookie_file(
    std::string url, std::filesystem::path path) {
  auto header = cookie_auth(path);
  if (!header) return std::unexpected(header.error());
  return std::unique_ptr<HttpTransport>(
      new HttpTransport(std::move(url), std::move(*header), std::move(path)));
}

RpcResult<std::unique_ptr<HttpTransport>> HttpTransport::awaiting_cookie_file(
    std::string url, std::filesystem::path path) {
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found)
    return from_cookie_file(std::move(url), std::move(path));
  return std::unique_ptr<HttpTransport>(
      new HttpTransport(std::move(url), std::string(), std::move(path)));
}

std::string HttpTransport::auth_header() const {
  std::lock_guard lock(auth_mu_);
  return auth_header_;
}

RpcResult<HttpTransport::Reply> HttpTransport::send(const std::string& header,
                                                    const std::string& body) {
  CURL* h = nullptr;
  {
    std::lock_guard lock(handle_mu_);
    h = static_cast<CURL*>(std::exchange(idle_handle_, nullptr));
  }
  if (h) {
    curl_easy_reset(h);
  } else {
    h = curl_easy_init();
    if (!h)
      return std::unexpected(RpcClientError::transport("cannot create an HTTP client handle"));
  }

  std::string auth_line = "Authorization: " + header;
  WipeOnExit wipe_line{auth_line};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, auth_line.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // Keep the request to the headers we mean to send.
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");

  BodySink sink;
  sink.handle = h;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // the node is reached directly, never via a proxy
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline_.count()));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  {
    std::lock_guard lock(handle_mu_);
    if (!idle_handle_) {
      idle_handle_ = h;
      h = nullptr;
    }
  }
  if (h) curl_easy_cleanup(h);

  if (sink.over_cap)
    return std::unexpected(RpcClientError::transport("response exceeds the 64 MiB cap"));
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // A status line arrived, so the failure happened while the body was being read.
    if (code > 0) return std::unexpected(RpcClientError::transport("read response: " + text));
    // What the failure means for the user: a node that is not there, or one that is stuck.
    if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST)
      text += " — the node cannot be reached at " + url_ + "; it may not be running";
    else if (rc == CURLE_OPERATION_TIMEDOUT)
      text += " — the node at " + url_ + " did not answer within " +
              (deadline_.count() % 1000 == 0 ? std::to_string(deadline_.count() / 1000) + " s"
                                             : std::to_string(deadline_.count()) + " ms");
    return std::unexpected(RpcClientError::transport(std::move(text)));
  }
  if (!valid_utf8(sink.body)) {
    return std::unexpected(RpcClientError::transport("response is not valid UTF-8"));
  }
  uint16_t status = (code >= 400 && code <= 65535) ? static_cast<uint16_t>(code) : 200;
  return Reply{status, std::move(sink.body)};
}

RpcResult<Json> HttpTransport::call(std::string_view method, const std::vector<Json>& params) {
  std::string body = request_body(method, params);
  std::string sent = auth_header();
  WipeOnExit wipe_sent{sent};
  if (sent.empty() && cookie_path_) {
    // No cookie was there yet: the node writes it when it starts.
    auto first = cookie_auth(*cookie_path_);
    if (!first) return std::unexpected(first.error());
    sent = *first;
    std::lock_guard lock(auth_mu_);
    if (auth_header_.empty()) auth_header_ = *first;
    wipe_string(*first);
  }
  auto reply = send(sent, body);
  if (!reply) return std::unexpected(reply.error());

  if (reply->status == 401 && cookie_path_) {
    // The node writes a new cookie on every restart; one re-read covers that without retrying
    // a password that is simply wrong.
    auto fresh = cookie_auth(*cookie_path_);
    if (fresh && *fresh != sent) {
      std::string next = *fresh;
      WipeOnExit wipe_next{next};
      {
        std::lock_guard lock(auth_mu_);
        wipe_string(auth_header_);
        auth_header_ = *fresh;
      }
      wipe_string(*fresh);
      auto again = send(next, body);
      if (!again) return std::unexpected(again.error());
      reply = std::move(again);
    } else if (fresh) {
      wipe_string(*fresh);
    }
  }
  auto answer = interpret_reply(reply->status, reply->body);
  if (!answer && (reply->status == 401 || reply->status == 403)) {
    // Name the credentials that were refused, and where they came from.
    answer.error().message += " — the node refused the credentials (HTTP " +
                              std::to_string(reply->status) + "): " + credentials_;
    if (reply->status == 401 && cookie_path_) answer.error().message += ", read again once";
  }
  return answer;
}

}  // namespace quorvane::chain
