// A scripted node: an RpcTransport that records every (method, params) it is asked and answers
// from a table. Exact (method, params) rules win over per-method rules; a call nobody scripted
// fails as a transport error naming the call, so a test sees unexpected RPCs in its assertions.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

  // Blocks are scripted by a stand-in hash (any 32 bytes a test picks), while a reader checks
  // that a block's header hashes to the hash asked. So the script seals every block it is given
  // for "getblock" (seal_block, its parent the sealed block scripted under its stand-in parent
  // hash), and every header it is given for "getblockheader" without the fields its hash is taken
  // of (seal_header; a header of a block scripted whole takes that block's fields), and shows the
  // reader the sealed hash wherever a reply names the stand-in; the hashes the reader sends back
  // are turned into their stand-ins again before the rules are matched and the call recorded. A
  // block scripted whole also answers "getblock" at verbosity 1. Tests keep naming blocks by
  // their stand-ins.
  // The hash the reader sees for the block scripted under `stand_in` (itself when none is).
  std::array<uint8_t, 32> real_hash(const std::array<uint8_t, 32>& stand_in) const;

  static RpcResult<Json> node_error(int64_t code, std::string message) {
    return std::unexpected(RpcClientError::rpc(code, std::move(message)));
  }
  static RpcResult<Json> transport_error(std::string text) {
    return std::unexpected(RpcClientError::transport(std::move(text)));
  }

 private:
  // real_hash's and the translations' work, with the lock held.
  std::optional<std::string> real_hex_locked(const std::string& stand_in_hex, int depth) const;
  // The header scripted for "getblockheader" under `stand_in_hex` (a sketch without the fields its
  // hash is taken of), sealed; none when there is no such rule.
  std::optional<Json> sealed_header_locked(const std::string& stand_in_hex, int depth) const;
  Json to_real_locked(Json v) const;
  Json to_stand_in_locked(Json v) const;

  mutable std::mutex mu_;
  // Sealed hashes (display hex) by stand-in, and stand-ins by sealed hash; the first is dropped
  // whenever a rule changes.
  mutable std::map<std::string, std::string> sealed_;
  mutable std::map<std::string, std::string> stand_ins_;
  std::map<std::pair<std::string, std::string>, RpcResult<Json>> exact_;
  std::map<std::string, RpcResult<Json>> any_;
  std::map<std::string, std::function<RpcResult<Json>(const Json&)>> fns_;
  std::vector<Call> calls_;
  bool offline_ = false;
  std::chrono::microseconds delay_{0};
};

// A verbose block (verbosity 2) as a node would give it, from a test's sketch of it: its "hash" is
// what its header hashes to; "merkleroot" is its transactions' (each given by its "hex"), its
// header fields are filled in where missing (previousblockhash, when the sketch names one, is
// `parent_hex` when given), and a first transaction without bytes is replaced by a coinbase
// of the block's height that commits to the witnesses of the others.
Json seal_block(Json sketch, std::optional<std::string> parent_hex = std::nullopt);

// A header reply as "getblockheader" gives it, from a test's sketch of it (its "hash" a stand-in,
// its height and confirmations): the fields its hash is taken of filled in (its parent
// `parent_hex`, named when its height is above 0), and "hash" what they hash to.
Json seal_header(Json sketch, const std::string& parent_hex);

// Readable failure output: `method [params]`.
inline void PrintTo(const ScriptedRpc::Call& c, std::ostream* os) {
  *os << c.method << " " << c.params.dump();
}

}  // namespace quorvane::testing
