// A scripted node: an RpcTransport that records every (method, params) it is asked and answers
// from a table. Exact (method, params) rules win over per-method rules; a call nobody scripted
// fails as a transport error naming the call, so a test sees unexpected RPCs in its assertions.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "chain/rpc_transport.h"

namespace quorvane::testing {

using chain::Json;
using chain::RpcClientError;
using chain::RpcResult;

class ScriptedRpc {
 public:
  struct Call {
    std::string method;
    Json params;  // always an array
    bool operator==(const Call&) const = default;
  };

  // Answer for exactly this method and parameter array (replaces an earlier rule).
  void on(const std::string& method, Json params, RpcResult<Json> answer);
  // Answer for this method whatever its parameters.
  void on_any(const std::string& method, RpcResult<Json> answer);
  // Answer for this method worked out from its parameter array (after exact rules, before
  // per-method ones), for a question whose parameters a test cannot list in advance. `fn` runs
  // with the script locked: it must not call the script.
  void on_fn(const std::string& method, std::function<RpcResult<Json>(const Json& params)> fn);
  // Drops every rule.
  void clear_rules();
  // While offline every call fails as a transport error ("connection refused").
  void set_offline(bool offline);
  // Each call waits this long (outside the script's own lock) before it is answered, so that
  // callers on several threads would interleave unless something serialises them.
  void set_call_delay(std::chrono::microseconds d);

  std::vector<Call> calls() const;
  std::vector<std::string> methods() const;
  void clear_calls();

  RpcResult<Json> answer(std::string_view method, const std::vector<Json>& params);

  // A transport handle for the view to own; it forwards to this script, which must outlive it.
  std::unique_ptr<chain::RpcTransport> handle();

  static RpcResult<Json> node_error(int64_t code, std::string message) {
    return std::unexpected(RpcClientError::rpc(code, std::move(message)));
  }
  static RpcResult<Json> transport_error(std::string text) {
    return std::unexpected(RpcClientError::transport(std::move(text)));
  }

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, RpcResult<Json>> exact_;
  std::map<std::string, RpcResult<Json>> any_;
  std::map<std::string, std::function<RpcResult<Json>(const Json&)>> fns_;
  std::vector<Call> calls_;
  bool offline_ = false;
  std::chrono::microseconds delay_{0};
};

// Readable failure output: `method [params]`.
inline void PrintTo(const ScriptedRpc::Call& c, std::ostream* os) {
  *os << c.method << " " << c.params.dump();
}

}  // namespace quorvane::testing
