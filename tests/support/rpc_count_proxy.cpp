/*
 * Runs the counting proxy. The constructor opens a transport to the node, then an HttpStub whose
 * handler is forward. Each setter changes state under mu_, and forward copies that state once per
 * request. forward counts the request and lets offline, dropped or warming state answer in place
 * of the node; otherwise it calls the node. It then applies an injected fault, a matching reply
 * change and the chain override, in that order, before it wraps the result as a JSON-RPC reply.
 */
#include "support/rpc_count_proxy.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quorvane::testing {

using chain::Json;

namespace {
HttpStub::Response reply(int status, std::string body) {
  HttpStub::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}
}  // namespace

RpcCountProxy::RpcCountProxy(const std::string& node_url, const std::filesystem::path& cookie_file)
    : cookie_(cookie_file) {
  auto http = chain::HttpTransport::from_cookie_file(node_url, cookie_file);
  if (!http) throw std::runtime_error("proxy: " + http.error().display());
  node_ = std::move(*http);
  // Made only after node_ is set, because its handler calls forward, which reaches the node
  // through node_.
  stub_ = std::make_unique<HttpStub>([this](const HttpStub::Request& r) { return forward(r); });
}

std::string RpcCountProxy::node_section() const {
  // The cookie path goes in single quotes, a TOML literal string, so backslashes in it are kept as
  // written.
  return "[node]\nrpc_url = \"" + stub_->url() + "\"\nrpc_cookie_file = '" + cookie_.string() +
         "'\n";
}

std::map<std::string, int> RpcCountProxy::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

int RpcCountProxy::total() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [method, c] : counts_) n += c;
  return n;
}

void RpcCountProxy::set_offline(bool offline) {
  std::lock_guard lock(mu_);
  offline_ = offline;
}

void RpcCountProxy::claim_chain(std::string chain) {
  std::lock_guard lock(mu_);
  chain_ = std::move(chain);
}

void RpcCountProxy::set_dropped_method(std::optional<std::string> method) {
  std::lock_guard lock(mu_);
  dropped_ = std::move(method);
}

void RpcCountProxy::set_warming_up(bool warming) {
  std::lock_guard lock(mu_);
  warming_ = warming;
}

void RpcCountProxy::omit_chain(bool omit) {
  std::lock_guard lock(mu_);
  omit_chain_ = omit;
}

void RpcCountProxy::set_error_fault(std::optional<ErrorFault> fault) {
  std::lock_guard lock(mu_);
  error_fault_ = std::move(fault);
  // Matches count afresh: with every = 3, the third matching request after this call is the first
  // to get the fault.
  fault_matches_ = 0;
}

void RpcCountProxy::set_reply_change(std::optional<ReplyChange> change) {
  std::vector<ReplyChange> changes;
  if (change) changes.push_back(std::move(*change));
  set_reply_changes(std::move(changes));
}

void RpcCountProxy::set_reply_changes(std::vector<ReplyChange> changes) {
  std::lock_guard lock(mu_);
  reply_changes_ = std::move(changes);
  // One counter per change, kept parallel to reply_changes_ and starting at zero, so each change's
  // `times` counts from this call.
  change_counts_.assign(reply_changes_.size(), 0);
  replies_changed_ = 0;
}

int RpcCountProxy::replies_changed() const {
  std::lock_guard lock(mu_);
  return replies_changed_;
}

std::vector<std::string> RpcCountProxy::forwarded() const {
  std::lock_guard lock(mu_);
  return forwarded_;
}

void RpcCountProxy::reset() {
  std::lock_guard lock(mu_);
  // Clears only the counts and the forwarded list; faults, reply changes and replies_changed_ stay
  // as they are.
  counts_.clear();
  forwarded_.clear();
}

HttpStub::Response RpcCountProxy::forward(const HttpStub::Request& request) {
  // Parsed without throwing: a malformed body gives a discarded value and an HTTP 400 parse-error
  // reply, and it is not counted.
  const Json body = Json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("method") ||
      !body["method"].is_string())
    return reply(
        400, R"({"result":null,"error":{"code":-32700,"message":"proxy: bad request"},"id":null})");
  const std::string method = body["method"].get<std::string>();
  std::vector<Json> params;
  if (body.contains("params") && body["params"].is_array())
    for (const auto& p : body["params"]) params.push_back(p);
  // The shared state forward needs is copied under the lock once, so the node call below runs
  // without holding mu_; the count is taken first, so offline, dropped and warming requests are
  // counted too.
  bool offline = false, warming = false, omit = false;
  std::string chain;
  std::optional<ErrorFault> injected;
  {
    std::lock_guard lock(mu_);
    ++counts_[method];
    offline = offline_ || dropped_ == method;
    warming = warming_;
    omit = omit_chain_;
    chain = chain_;
    if (!offline && !warming) forwarded_.push_back(method);
    // Only requests of the fault's method (or of any method, when it is empty) advance
    // fault_matches_; an `every` below 1 acts as 1.
    if (error_fault_ && (error_fault_->method.empty() || error_fault_->method == method) &&
        ++fault_matches_ % std::max(error_fault_->every, 1) == 0)
      injected = error_fault_;
  }
  const Json id = body.contains("id") ? body["id"] : Json();
  auto answer =
      offline   ? chain::RpcResult<Json>(
                    std::unexpected(chain::RpcClientError::transport("proxy: offline")))
      : warming ? chain::RpcResult<Json>(
                      std::unexpected(chain::RpcClientError::rpc(-28, "Loading block index…")))
                : node_->call(method, params);
  // An injected fault applies only to a request that reached the node. Error replaces the answer
  // and goes on; the other kinds return at once, so no reply change or chain override touches
  // them.
  if (injected && !offline && !warming) {
    switch (injected->reply) {
      case Reply::Error:
        answer = std::unexpected(chain::RpcClientError::rpc(injected->code, injected->message));
        break;
      case Reply::NullResult:
        return reply(200, Json{{"result", nullptr}, {"error", nullptr}, {"id", id}}.dump());
      case Reply::NoResult:
        return reply(200, Json{{"error", nullptr}, {"id", id}}.dump());
      case Reply::WrongType:
        return reply(200, Json{{"result", true}, {"error", nullptr}, {"id", id}}.dump());
    }
  }
  // Reply changes run on a node answer, or on an error the node itself gave; never on offline,
  // warming or injected errors.
  if (answer || (!offline && !warming && !injected)) {
    // Taken under the lock, run outside it: the change may ask the node.
    decltype(ReplyChange::change) change;
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < reply_changes_.size(); ++i) {
        const ReplyChange& c = reply_changes_[i];
        // A change is skipped once it has been used `times` times, on a node error unless
        // over_errors is set, or when its `asked` filter rejects the parameters; the first change
        // left wins.
        if (c.method != method || change_counts_[i] >= c.times || (!answer && !c.over_errors) ||
            (c.asked && !c.asked(params)))
          continue;
        ++change_counts_[i];
        ++replies_changed_;
        change = c.change;
        break;
      }
    }
    // A node error reaches the change as a null result, and whatever the change returns replaces
    // the error.
    if (change) answer = change(*node_, params, answer ? std::move(*answer) : Json());
  }
  // Applied after any reply change, so a change cannot undo a claimed chain; omission comes last
  // and wins over a claim.
  if (answer && method == "getblockchaininfo" && answer->is_object()) {
    if (!chain.empty()) (*answer)["chain"] = chain;
    if (omit) answer->erase("chain");
  }
  if (answer) return reply(200, Json{{"result", *answer}, {"error", nullptr}, {"id", id}}.dump());
  // Node errors and the warming answer (-28) go back as HTTP 500 with the JSON-RPC error; other
  // errors, such as the offline transport failure, reach the empty raw reply below.
  if (answer.error().is_rpc())
    return reply(
        500, Json{{"result", nullptr},
                  {"error", {{"code", answer.error().code}, {"message", answer.error().message}}},
                  {"id", id}}
                 .dump());
  // The node itself did not answer: so does the proxy.
  HttpStub::Response gone;
  gone.raw = "";
  return gone;
}

// Walks the map in key order and leaves a trailing space: {getblock: 2, getblockcount: 1} gives
// "getblock=2 getblockcount=1 ".
std::string describe_counts(const std::map<std::string, int>& counts) {
  std::string s;
  for (const auto& [method, c] : counts) s += method + "=" + std::to_string(c) + " ";
  return s;
}

}  // namespace quorvane::testing
