// A counting proxy between a wallet program and a regtest node: a loopback HTTP server that
// forwards every JSON-RPC request to the node and counts the requests by method, so a test or a
// benchmark can see how many node requests a whole run of the program makes. Requests are served
// one at a time; each reply closes its connection.
//
// Nothing here uses GoogleTest, so benchmarks can link it too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chain/rpc_transport.h"
#include "support/http_stub.h"

namespace quorvane::testing {

// The same count in process: a transport that forwards to another (say a node's HttpTransport)
// and counts every request by method into the caller's map.
class CountingTransport final : public chain::RpcTransport {
 public:
  CountingTransport(std::unique_ptr<chain::RpcTransport> inner, std::map<std::string, int>& counts)
      : inner_(std::move(inner)), counts_(counts) {}
  chain::RpcResult<chain::Json> call(std::string_view method,
                                     const std::vector<chain::Json>& params) override {
    ++counts_[std::string(method)];
    return inner_->call(method, params);
  }

 private:
  std::unique_ptr<chain::RpcTransport> inner_;
  std::map<std::string, int>& counts_;
};

class RpcCountProxy {
 public:
  // Forwards to the node at `node_url`, authenticating with its cookie file. Throws
  // std::runtime_error when the cookie file cannot be read.
  RpcCountProxy(const std::string& node_url, const std::filesystem::path& cookie_file);

  // A [node] section for quorvane.toml that points at the proxy (cookie authentication with the
  // node's cookie file, which the proxy does not check).
  std::string node_section() const;

  // While offline every request is dropped unanswered (the program sees a transport failure, as
  // with a node that went away); requests are still counted.
  void set_offline(bool offline);
  // Requests for `method` (none: no method) are dropped unanswered, the others forwarded: a node
  // that never hears, say, a wallet's broadcasts.
  void set_dropped_method(std::optional<std::string> method);

  // From now on the node's "getblockchaininfo" answers name `chain` (say "testnet4" or "main")
  // in place of its own: the one thing a regtest node cannot be made to say. Empty: its own.
  void claim_chain(std::string chain);

  // While set, every request is answered as a node still loading its blocks answers it: error
  // -28 "Loading block index…" (the window in which a starting node can be caught).
  void set_warming_up(bool warming);
  // While set, the node's "getblockchaininfo" answers lose their "chain" member.
  void omit_chain(bool omit);

  // A node that answers with an error where it should answer: requests for `method` (empty: of
  // any method), every `every`-th of them, get the JSON-RPC error {code, message} instead of the
  // node's answer; they still reach the node. With another `reply`, they get no error but a
  // "result" that is null, missing, or of a type no method answers with (true).
  enum class Reply : uint8_t { Error, NullResult, NoResult, WrongType };
  struct ErrorFault {
    std::string method;
    int every = 1;
    int64_t code = -1;
    std::string message = "proxy: injected error";
    Reply reply = Reply::Error;
  };
  void set_error_fault(std::optional<ErrorFault> fault);

  // A node whose reply is not what was asked: the result the node gave to a request for `method`
  // whose parameters `asked` accepts (none: every request for it) is replaced by what `change`
  // makes of it, for the next `times` such requests; then the node's own results again. A request
  // the node answered with an error keeps its error, unless `over_errors` is set: then `change`
  // gets a null result and its answer replaces the error (a reply the node would never give, say
  // a transaction it does not have). `change` runs on the proxy's thread and may ask the node
  // itself through the transport it is handed.
  struct ReplyChange {
    std::string method;
    std::function<bool(const std::vector<chain::Json>& params)> asked = {};  // every request
    std::function<chain::Json(chain::RpcTransport& node, const std::vector<chain::Json>& params,
                              chain::Json result)>
        change;
    int times = 1;
    bool over_errors = false;
  };
  void set_reply_change(std::optional<ReplyChange> change);
  // Several changes at once (a lie told across several requests); the first whose method and
  // parameters match a request changes its reply. Replaces the change(s) set before.
  void set_reply_changes(std::vector<ReplyChange> changes);
  // How many replies the current change(s) have changed.
  int replies_changed() const;

  // Requests forwarded since the last reset, by method, and all together.
  std::map<std::string, int> counts() const;
  int total() const;
  // The methods of the requests that reached the node since the last reset, in order (those
  // dropped while offline, or answered as loading, are not among them).
  std::vector<std::string> forwarded() const;
  void reset();

 private:
  HttpStub::Response forward(const HttpStub::Request& request);

  std::filesystem::path cookie_;
  std::unique_ptr<chain::RpcTransport> node_;
  mutable std::mutex mu_;
  std::map<std::string, int> counts_;
  std::vector<std::string> forwarded_;
  bool offline_ = false;
  std::string chain_;
  bool warming_ = false;
  bool omit_chain_ = false;
  std::optional<std::string> dropped_;
  std::optional<ErrorFault> error_fault_;
  int fault_matches_ = 0;
  std::vector<ReplyChange> reply_changes_;
  std::vector<int> change_counts_;  // replies changed by each of them
  int replies_changed_ = 0;
  std::unique_ptr<HttpStub> stub_;  // last: its thread stops before the members above go
};

// Request counts as one line, "method=N " for each method in order, for a test's messages.
std::string describe_counts(const std::map<std::string, int>& counts);

}  // namespace quorvane::testing
