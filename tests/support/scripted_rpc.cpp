#include "support/scripted_rpc.h"

#include <thread>

namespace quorvane::testing {

namespace {
class Forwarder final : public chain::RpcTransport {
 public:
  explicit Forwarder(ScriptedRpc* s) : s_(s) {}
  RpcResult<Json> call(std::string_view method, const std::vector<Json>& params) override {
    return s_->answer(method, params);
  }

 private:
  ScriptedRpc* s_;
};
}  // namespace

void ScriptedRpc::on(const std::string& method, Json params, RpcResult<Json> answer) {
  std::lock_guard lock(mu_);
  exact_.insert_or_assign({method, params.dump()}, std::move(answer));
}

void ScriptedRpc::on_any(const std::string& method, RpcResult<Json> answer) {
  std::lock_guard lock(mu_);
  any_.insert_or_assign(method, std::move(answer));
}

void ScriptedRpc::on_fn(const std::string& method,
                        std::function<RpcResult<Json>(const Json& params)> fn) {
  std::lock_guard lock(mu_);
  fns_.insert_or_assign(method, std::move(fn));
}

void ScriptedRpc::clear_rules() {
  std::lock_guard lock(mu_);
  exact_.clear();
  any_.clear();
  fns_.clear();
}

void ScriptedRpc::set_offline(bool offline) {
  std::lock_guard lock(mu_);
  offline_ = offline;
}

void ScriptedRpc::set_call_delay(std::chrono::microseconds d) {
  std::lock_guard lock(mu_);
  delay_ = d;
}

std::vector<ScriptedRpc::Call> ScriptedRpc::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> ScriptedRpc::methods() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.method);
  return out;
}

void ScriptedRpc::clear_calls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

RpcResult<Json> ScriptedRpc::answer(std::string_view method, const std::vector<Json>& params) {
  std::chrono::microseconds delay;
  {
    std::lock_guard lock(mu_);
    delay = delay_;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::lock_guard lock(mu_);
  Json arr = Json::array();
  for (const auto& p : params) arr.push_back(p);
  calls_.push_back({std::string(method), arr});
  if (offline_) return transport_error("Couldn't connect to server");
  if (auto it = exact_.find({std::string(method), arr.dump()}); it != exact_.end())
    return it->second;
  if (auto it = fns_.find(std::string(method)); it != fns_.end()) return it->second(arr);
  if (auto it = any_.find(std::string(method)); it != any_.end()) return it->second;
  return transport_error("no scripted answer for " + std::string(method) + " " + arr.dump());
}

std::unique_ptr<chain::RpcTransport> ScriptedRpc::handle() {
  return std::make_unique<Forwarder>(this);
}

}  // namespace quorvane::testing
