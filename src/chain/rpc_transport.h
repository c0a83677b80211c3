// The node's JSON-RPC transport: one JSON-RPC 1.0 request per HTTP POST, HTTP Basic credentials
// from the configuration or from the node's cookie file, replies read under a 64 MiB cap.
//
// The transport knows nothing of what the methods mean; the chain view is its only caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::chain {

using Json = nlohmann::json;

// Why a call gave no JSON result. `Transport`: no usable JSON-RPC answer (the HTTP exchange
// failed, credentials were refused, the body was too large, not UTF-8 or not JSON, or the cookie
// file was unusable). `Rpc`: the node answered with a JSON-RPC error object. The chain view reads
// `Rpc` as "the node is reachable" and `Transport` as "it is not".
struct RpcClientError {
  enum class Kind : uint8_t { Transport, Rpc };
  Kind kind = Kind::Transport;
  int64_t code = 0;     // Rpc only
  std::string message;  // Transport: the failure text; Rpc: the node's message

  static RpcClientError transport(std::string text) {
    return {Kind::Transport, 0, std::move(text)};
  }
  static RpcClientError rpc(int64_t code, std::string message) {
    return {Kind::Rpc, code, std::move(message)};
  }
  bool is_rpc() const { return kind == Kind::Rpc; }
  bool is_rpc_code(int64_t c) const { return kind == Kind::Rpc && code == c; }
  // "transport: <text>" or "node error <code>: <message>".
  std::string display() const;
  bool operator==(const RpcClientError&) const = default;
};

template <class T>
using RpcResult = std::expected<T, RpcClientError>;

// One JSON-RPC exchange: method name and ordered parameters in, the "result" value out.
class RpcTransport {
 public:
  virtual ~RpcTransport() = default;
  virtual RpcResult<Json> call(std::string_view method, const std::vector<Json>& params) = 0;
};

// Largest reply body is one byte below this; a body of exactly this size is refused too.
inline constexpr size_t kMaxResponseBytes = 64u * 1024u * 1024u;
inline constexpr std::chrono::milliseconds kRequestDeadline{15000};

// "Basic " + base64(user ":" password).
std::string basic_auth(std::string_view user, std::string_view password);

// Reads the node's cookie file ("user:password", white space around it ignored, split at the
// first colon) and returns its Basic header. An unreadable or non-UTF-8 file gives
// Transport "cookie file: <os text>" (for a missing file followed by its path and that the node,
// which writes it at start-up, may not be running); a text without a colon "cookie file:
// expected user:pass".
RpcResult<std::string> cookie_auth(const std::filesystem::path& path);

// The exact request text: {"id":"quorvane","jsonrpc":"1.0","method":...,"params":[...]} in
// compact form with keys in ascending byte order.
std::string request_body(std::string_view method, const std::vector<Json>& params);

// Turns a reply (status as reported by the HTTP layer, body text) into the call's answer:
// 401/403 are credential refusals, a non-JSON body is undecodable, a non-null "error" member is
// an Rpc error (code 0 when it is not an integer that fits i64), otherwise "result" or null.
RpcResult<Json> interpret_reply(uint16_t status, std::string_view body);

// The libcurl transport. Plain HTTP only (an https:// URL fails every request), no redirects,
// no proxy, one overall deadline per request (15 s), bodies capped below 64 MiB.
//
// Failures carry their cause after the HTTP client's or the fixed text: a refused connection or
// an unknown host adds that the node cannot be reached at the URL and may not be running; the
// deadline adds that the node did not answer in time; a 401 or 403 adds which credentials the
// node refused and where they came from (describe_credentials).
class HttpTransport final : public RpcTransport {
 public:
  // Credentials from the configuration. Cannot fail. The password is held only inside the
  // header text, which is wiped when replaced or dropped.
  static std::unique_ptr<HttpTransport> create(std::string url, std::string_view user,
                                               std::string_view password);
  // Credentials from the node's cookie file, read once now; on a 401 the file is read again once
  // and the request re-sent when its header changed.
  static RpcResult<std::unique_ptr<HttpTransport>> from_cookie_file(std::string url,
                                                                    std::filesystem::path path);
  // As from_cookie_file, for a process that waits for the node: a cookie file that is not
  // there (the node writes it when it starts) is no failure. Until it is there, each request is
  // answered with the missing-cookie error without being sent, and the file is looked for again
  // at the next request.
  static RpcResult<std::unique_ptr<HttpTransport>> awaiting_cookie_file(std::string url,
                                                                        std::filesystem::path path);
  ~HttpTransport() override;
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  RpcResult<Json> call(std::string_view method, const std::vector<Json>& params) override;

  // Where the credentials came from, as a refusal of them names it ("the cookie file <path>",
  // "rpc_user/rpc_password in <config file>", ...). Defaults to the cookie file's path, or
  // "the configured rpc_user/rpc_password".
  void describe_credentials(std::string where);
  // Tests shorten the per-request deadline; production keeps 15 seconds.
  void set_deadline(std::chrono::milliseconds d) { deadline_ = d; }
  // The Authorization value the next request will carry.
  std::string auth_header() const;

  struct Reply {
    uint16_t status = 0;
    std::string body;
  };

 private:
  HttpTransport(std::string url, std::string header, std::optional<std::filesystem::path> cookie);
  RpcResult<Reply> send(const std::string& header, const std::string& body);

  std::string url_;
  std::optional<std::filesystem::path> cookie_path_;
  std::string credentials_;
  std::chrono::milliseconds deadline_ = kRequestDeadline;
  mutable std::mutex auth_mu_;
  std::string auth_header_;
  // One idle libcurl handle kept for connection reuse; concurrent calls make their own.
  std::mutex handle_mu_;
  void* idle_handle_ = nullptr;
};

}  // namespace quorvane::chain
