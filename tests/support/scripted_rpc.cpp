#include "support/scripted_rpc.h"

#include <thread>

#include "crypto/hash.h"
#include "encoding/hex.h"
#include "tx/block.h"
#include "tx/transaction.h"

namespace quorvane::testing {

namespace {
// Each handle forwards to answer through a plain pointer, so the ScriptedRpc must outlive every
// handle it gives out.
class Forwarder final : public chain::RpcTransport {
 public:
  explicit Forwarder(ScriptedRpc* s) : s_(s) {}
  RpcResult<Json> call(std::string_view method, const std::vector<Json>& params) override {
    return s_->answer(method, params);
  }

 private:
  ScriptedRpc* s_;
};
// Only 64-character strings that decode as hex are treated as hashes to look up.
bool is_hash_hex(const std::string& s) {
  return s.size() == 64 && encoding::from_hex(s).has_value();
}
}  // namespace

// Turns a block sketch into a block whose hash holds. Transactions are decoded from their hex, a
// coinbase is made for a first entry without hex, and the header fields are computed and written
// back. A sketch without a tx array, with an empty one, or with a later entry that does not decode
// comes back unchanged.
Json seal_block(Json b, std::optional<std::string> parent_hex) {
  if (!b.is_object() || !b.contains("tx") || !b["tx"].is_array()) return b;
  if (parent_hex && b.contains("previousblockhash")) b["previousblockhash"] = *parent_hex;
  // Only an unsigned height counts; a missing or negative one gives 0.
  const uint32_t height =
      b.contains("height") && b["height"].is_number_unsigned() ? b["height"].get<uint32_t>() : 0;
  std::vector<tx::Transaction> txs;
  for (size_t i = 0; i < b["tx"].size(); ++i) {
    const Json& t = b["tx"][i];
    if (t.is_object() && t.contains("hex") && t["hex"].is_string()) {
      if (auto raw = encoding::from_hex(t["hex"].get<std::string>()))
        if (auto d = tx::Transaction::decode(*raw)) {
          txs.push_back(*d);
          continue;
        }
    }
    if (i != 0) return b;              // a sketch that no node could give: left as it is
    txs.push_back(tx::Transaction{});  // the coinbase, made below
  }
  if (txs.empty()) return b;
  const Json& first = b["tx"][0];
  if (!(first.is_object() && first.contains("hex"))) {
    tx::Transaction cb;
    cb.version = 1;
    tx::TxIn in;
    in.prevout = tx::OutPoint{tx::Txid{}, 0xFFFFFFFF};
    // The height, and the hash the sketch stands under, make each coinbase its block's own (two
    // sketches of one content under two hashes are two blocks).
    in.script_sig = {0x04, static_cast<uint8_t>(height), static_cast<uint8_t>(height >> 8),
                     static_cast<uint8_t>(height >> 16), static_cast<uint8_t>(height >> 24)};
    if (b.contains("hash") && b["hash"].is_string())
      if (auto id = encoding::from_hex(b["hash"].get<std::string>()))
        in.script_sig.insert(in.script_sig.end(), id->begin(), id->end());
    cb.inputs.push_back(in);
    cb.outputs.push_back(tx::TxOut{0, {0x51}});
    // A witness commitment is added only when some later transaction carries a witness.
    const bool witnesses = std::any_of(txs.begin() + 1, txs.end(),
                                       [](const tx::Transaction& t) { return t.has_witness(); });
    if (witnesses) {
      // The coinbase witness is 32 zero bytes and its own wtxid counts as zero; the commitment is
      // sha256d of the witness root followed by those 32 zero bytes, hence the resize to 64.
      cb.inputs[0].witness = {std::vector<uint8_t>(32, 0)};
      std::vector<tx::Txid> wtxids{tx::Txid{}};
      for (size_t i = 1; i < txs.size(); ++i) wtxids.push_back(txs[i].wtxid());
      const auto root = tx::merkle_root(wtxids).value_or(tx::Txid{});
      std::vector<uint8_t> both(root.begin(), root.end());
      both.resize(64, 0);
      const auto commitment = crypto::sha256d(both);
      // An OP_RETURN output holding the commitment header bytes and then the 32-byte commitment.
      std::vector<uint8_t> script{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
      script.insert(script.end(), commitment.begin(), commitment.end());
      cb.outputs.push_back(tx::TxOut{0, script});
    }
    txs[0] = cb;
    // Other fields the test wrote on the first entry are kept; only txid and hex are overwritten.
    Json c = first.is_object() ? first : Json::object();
    c["txid"] = encoding::to_hex_reversed(cb.txid());
    c["hex"] = encoding::to_hex(cb.encode());
    b["tx"][0] = c;
  }
  std::vector<tx::Txid> ids;
  for (const auto& t : txs) ids.push_back(t.txid());
  tx::BlockHeader h;
  h.version = 0x20000000;
  h.merkle_root = tx::merkle_root(ids).value_or(tx::Txid{});
  // Time and nonce follow from the height alone, so one sketch always seals to one hash: height 5
  // gets time 1,700,000,005.
  h.time = 1'700'000'000 + height;
  h.bits = 0x207fffff;
  h.nonce = 0;
  // A previousblockhash that is not valid hex leaves prev at its default but stays in the reply as
  // written.
  if (b.contains("previousblockhash") && b["previousblockhash"].is_string())
    if (auto p = tx::txid_from_hex(b["previousblockhash"].get<std::string>())) h.prev = *p;
  b["version"] = h.version;
  b["merkleroot"] = encoding::to_hex_reversed(h.merkle_root);
  b["time"] = h.time;
  b["bits"] = "207fffff";
  b["nonce"] = h.nonce;
  b["hash"] = encoding::to_hex_reversed(tx::block_hash(h));
  return b;
}

namespace {
constexpr const char* kHeaderFields[] = {"version", "merkleroot", "time", "bits", "nonce"};

// Whether `v` is a header as "getblockheader" gives it (a hash, a height, confirmations) that
// lacks the fields its hash is taken of: a sketch to seal. One that carries them all is left as
// the test wrote it.
bool is_header_sketch(const Json& v) {
  if (!v.is_object() || v.contains("tx") || !v.contains("hash") || !v["hash"].is_string() ||
      !v.contains("height") || !v.contains("confirmations"))
    return false;
  return std::ranges::any_of(kHeaderFields, [&](const char* f) { return !v.contains(f); });
}
}  // namespace

Json seal_header(Json h, const std::string& parent_hex) {
  const uint32_t height =
      h.contains("height") && h["height"].is_number_unsigned() ? h["height"].get<uint32_t>() : 0;
  tx::BlockHeader header;
  header.version = 0x20000000;
  // A root of the stand-in's own, so that two sketches at one height are two blocks.
  if (auto id = tx::txid_from_hex(h["hash"].get<std::string>()))
    header.merkle_root = crypto::sha256d(std::span<const uint8_t>(id->data(), id->size()));
  header.time = 1'700'000'000 + height;
  header.bits = 0x207fffff;
  if (auto p = tx::txid_from_hex(parent_hex)) header.prev = *p;
  h["version"] = header.version;
  h["merkleroot"] = encoding::to_hex_reversed(header.merkle_root);
  h["time"] = header.time;
  h["bits"] = "207fffff";
  h["nonce"] = header.nonce;
  // A height-0 sketch without a previousblockhash keeps none in the reply, though its hash still
  // commits to parent_hex.
  if (height > 0 || h.contains("previousblockhash")) h["previousblockhash"] = parent_hex;
  h["hash"] = encoding::to_hex_reversed(tx::block_hash(header));
  return h;
}

std::optional<Json> ScriptedRpc::sealed_header_locked(const std::string& stand_in,
                                                      int depth) const {
  const auto rule = exact_.find({"getblockheader", Json::array({stand_in}).dump()});
  if (depth > 4096 || rule == exact_.end() || !rule->second || !is_header_sketch(*rule->second) ||
      (*rule->second)["hash"] != stand_in)
    return std::nullopt;
  const Json& sketch = *rule->second;
  // Its parent: the one it names (sealed in turn), else one of its own.
  std::string parent;
  if (sketch.contains("previousblockhash") && sketch["previousblockhash"].is_string()) {
    const std::string p = sketch["previousblockhash"].get<std::string>();
    parent = real_hex_locked(p, depth + 1).value_or(p);
  } else {
    std::vector<uint8_t> seed(stand_in.begin(), stand_in.end());
    parent = encoding::to_hex_reversed(crypto::sha256d(seed));
  }
  return seal_header(sketch, parent);
}

std::optional<std::string> ScriptedRpc::real_hex_locked(const std::string& stand_in,
                                                        int depth) const {
  if (auto it = sealed_.find(stand_in); it != sealed_.end()) return it->second;
  const auto rule = exact_.find({"getblock", Json::array({stand_in, 2}).dump()});
  if (depth <= 4096 && (rule == exact_.end() || !rule->second || !rule->second->is_object() ||
                        !rule->second->contains("tx"))) {
    // No block scripted under it: a header may be.
    const auto header = sealed_header_locked(stand_in, depth);
    if (!header) return std::nullopt;
    const std::string real = (*header)["hash"].get<std::string>();
    sealed_[stand_in] = real;
    stand_ins_[real] = stand_in;
    return real;
  }
  if (depth > 4096) return std::nullopt;
  const Json& sketch = *rule->second;
  std::optional<std::string> parent;
  if (sketch.contains("previousblockhash") && sketch["previousblockhash"].is_string()) {
    const std::string p = sketch["previousblockhash"].get<std::string>();
    parent = real_hex_locked(p, depth + 1).value_or(p);
  }
  const Json sealed = seal_block(sketch, parent);
  // seal_block hands an unsealable sketch back unchanged; without a string hash there is nothing
  // to map.
  if (!sealed.contains("hash") || !sealed["hash"].is_string()) return std::nullopt;
  const std::string real = sealed["hash"].get<std::string>();
  sealed_[stand_in] = real;
  stand_ins_[real] = stand_in;
  return real;
}

// Rewrites a result recursively. Hash strings that name a scripted block or header become real
// hashes. Whole-block sketches are sealed, and header sketches are sealed or aligned with their
// block. Other objects and arrays are walked element by element, and unknown 64-hex strings stay
// as they are.
Json ScriptedRpc::to_real_locked(Json v) const {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (is_hash_hex(s))
      if (auto real = real_hex_locked(s, 0)) return *real;
    return v;
  }
  if (v.is_object() && v.contains("tx") && v["tx"].is_array() && v.contains("hash")) {
    std::optional<std::string> parent;
    if (v.contains("previousblockhash") && v["previousblockhash"].is_string()) {
      const std::string p = v["previousblockhash"].get<std::string>();
      parent = real_hex_locked(p, 0).value_or(p);
    }
    return seal_block(std::move(v), parent);
  }
  if (is_header_sketch(v)) {
    const std::string stand_in = v["hash"].get<std::string>();
    // The header of a block scripted whole: that block's fields; else the header scripted under
    // its hash, sealed; else this sketch sealed on its own.
    const auto block = exact_.find({"getblock", Json::array({stand_in, 2}).dump()});
    if (block != exact_.end() && block->second && block->second->is_object() &&
        block->second->contains("tx")) {
      // The header takes the sealed block's fields, so getblockheader and getblock agree on its
      // hash.
      const Json sealed = to_real_locked(*block->second);
      for (const char* f : kHeaderFields) v[f] = sealed[f];
      if (sealed.contains("previousblockhash"))
        v["previousblockhash"] = sealed["previousblockhash"];
      v["hash"] = sealed["hash"];
      return v;
    }
    if (const auto header = sealed_header_locked(stand_in, 0)) {
      const Json confirmations = v["confirmations"], height = v["height"];
      Json sealed = *header;
      // The reply's own standing: a rule may answer for one block with another's header.
      sealed["confirmations"] = confirmations;
      sealed["height"] = height;
      // Fields the rule's reply has and the sealed header lacks are carried over.
      for (auto it = v.begin(); it != v.end(); ++it)
        if (!sealed.contains(it.key())) sealed[it.key()] = it.value();
      return sealed;
    }
    std::vector<uint8_t> seed(stand_in.begin(), stand_in.end());
    return seal_header(std::move(v), encoding::to_hex_reversed(crypto::sha256d(seed)));
  }
  if (v.is_object() || v.is_array())
    for (auto& e : v) e = to_real_locked(std::move(e));
  return v;
}

// Only strings found in stand_ins_ map back; every other string passes through unchanged.
Json ScriptedRpc::to_stand_in_locked(Json v) const {
  if (v.is_string()) {
    if (auto it = stand_ins_.find(v.get_ref<const std::string&>()); it != stand_ins_.end())
      return it->second;
    return v;
  }
  if (v.is_object() || v.is_array())
    for (auto& e : v) e = to_stand_in_locked(std::move(e));
  return v;
}

// A hash that names no scripted sketch comes back unchanged.
std::array<uint8_t, 32> ScriptedRpc::real_hash(const std::array<uint8_t, 32>& stand_in) const {
  std::lock_guard lock(mu_);
  const auto real = real_hex_locked(encoding::to_hex_reversed(stand_in), 0);
  if (!real) return stand_in;
  return *tx::txid_from_hex(*real);
}

void ScriptedRpc::on(const std::string& method, Json params, RpcResult<Json> answer) {
  std::lock_guard lock(mu_);
  sealed_.clear();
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
  sealed_.clear();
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
  for (const auto& p : params) arr.push_back(to_stand_in_locked(p));
  calls_.push_back({std::string(method), arr});
  if (offline_) return transport_error("Couldn't connect to server");
  // Every successful answer passes through to_real_locked; errors pass untouched.
  const auto shown = [&](RpcResult<Json> r) -> RpcResult<Json> {
    if (r) return to_real_locked(std::move(*r));
    return r;
  };
  // Precedence: the exact rule, then the verbosity-1 view of a whole block, then on_fn, then
  // on_any.
  if (auto it = exact_.find({std::string(method), arr.dump()}); it != exact_.end())
    return shown(it->second);
  // A block scripted whole answers at verbosity 1 too, its transactions by id.
  if (method == "getblock" && arr.size() == 2 && arr[1] == 1)
    if (auto it = exact_.find({"getblock", Json::array({arr[0], 2}).dump()});
        it != exact_.end()) {
      auto whole = shown(it->second);
      if (whole && whole->is_object() && whole->contains("tx") && (*whole)["tx"].is_array()) {
        Json ids = Json::array();
        // Object entries become their txid, or an empty string when they have none; string entries
        // stay.
        for (const Json& t : (*whole)["tx"])
          ids.push_back(t.is_object() ? Json(t.value("txid", "")) : t);
        (*whole)["tx"] = ids;
      }
      return whole;
    }
  if (auto it = fns_.find(std::string(method)); it != fns_.end()) return shown(it->second(arr));
  if (auto it = any_.find(std::string(method)); it != any_.end()) return shown(it->second);
  // With no rule at all, the call fails as a transport error naming the method and its parameters.
  return transport_error("no scripted answer for " + std::string(method) + " " + arr.dump());
}

// Each call hands out a new forwarder onto this object.
std::unique_ptr<chain::RpcTransport> ScriptedRpc::handle() {
  return std::make_unique<Forwarder>(this);
}

}  // namespace quorvane::testing
