#include "chain/bitcoin_core_view.h"

#include <algorithm>

#include "chain/json_read.h"
#include "encoding/hex.h"
#include "tx/block.h"

namespace quorvane::chain {

using detail::as_i64;
using detail::as_u32;
using detail::hash_hex;
using detail::member;

std::optional<tx::Transaction> tx_from_hex(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  auto bytes = encoding::from_hex(v.get_ref<const std::string&>());
  if (!bytes) return std::nullopt;
  auto decoded = tx::Transaction::decode(*bytes);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::optional<BlockHash> parse_blockhash(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != 64) return std::nullopt;
  return tx::txid_from_hex(s);  // same 32-byte display-order form as a txid
}

std::optional<HeaderReply> read_header(const Json& v) {
  const Json* hash = member(v, "hash");
  const Json* h = member(v, "height");
  const Json* c = member(v, "confirmations");
  const auto parsed = hash ? parse_blockhash(*hash) : std::nullopt;
  const auto height = h ? as_u32(*h) : std::nullopt;
  const auto confs = c ? as_i64(*c) : std::nullopt;
  if (!parsed || !height || !confs) return std::nullopt;
  return HeaderReply{*parsed, *height, *confs};
}

std::optional<TxOutReply> read_txout(const Json& v) {
  const Json* best = member(v, "bestblock");
  const Json* c = member(v, "confirmations");
  const Json* spk = member(v, "scriptPubKey");
  const Json* hex = spk ? member(*spk, "hex") : nullptr;
  const auto hash = best ? parse_blockhash(*best) : std::nullopt;
  const auto confs = c ? as_i64(*c) : std::nullopt;
  const auto value = detail::btc_to_sats(member(v, "value"));
  auto script = hex && hex->is_string() ? encoding::from_hex(hex->get_ref<const std::string&>())
                                        : std::nullopt;
  if (!hash || !confs || *confs < 0 || !value || !script) return std::nullopt;
  return TxOutReply{*hash, *confs, *value, std::move(*script)};
}

namespace {
// The header of a verbose block reply, from its own members; none when one is missing.
std::optional<tx::BlockHeader> header_of_reply(const Json& v,
                                               const std::optional<BlockHash>& prev) {
  const Json* version = member(v, "version");
  const Json* root = member(v, "merkleroot");
  const Json* time = member(v, "time");
  const Json* bits = member(v, "bits");
  const Json* nonce = member(v, "nonce");
  const auto ver = version ? as_i64(*version) : std::nullopt;
  const auto merkle = root ? parse_blockhash(*root) : std::nullopt;
  const auto t = time ? as_u32(*time) : std::nullopt;
  const auto n = nonce ? as_u32(*nonce) : std::nullopt;
  // "bits" is the compact target as 8 hex digits, most significant first.
  std::optional<uint32_t> b;
  if (bits && bits->is_string() && bits->get_ref<const std::string&>().size() == 8)
    if (auto raw = encoding::from_hex(bits->get_ref<const std::string&>()))
      b = (uint32_t{(*raw)[0]} << 24) | (uint32_t{(*raw)[1]} << 16) | (uint32_t{(*raw)[2]} << 8) |
          uint32_t{(*raw)[3]};
  if (!ver || *ver < INT32_MIN || *ver > INT32_MAX || !merkle || !t || !b || !n)
    return std::nullopt;
  tx::BlockHeader h;
  h.version = static_cast<int32_t>(*ver);
  h.prev = prev.value_or(BlockHash{});
  h.merkle_root = *merkle;
  h.time = *t;
  h.bits = *b;
  h.nonce = *n;
  return h;
}

bool is_coinbase(const tx::Transaction& t) {
  return t.inputs.size() == 1 && t.inputs.front().prevout.txid == Txid{} &&
         t.inputs.front().prevout.vout == UINT32_MAX;
}
}  // namespace

std::optional<BlockReply> read_block(const Json& v, int64_t verbosity, std::string* lacking) {
  const auto lacks = [&](const char* what) -> std::optional<BlockReply> {
    if (lacking) *lacking = what;
    return std::nullopt;
  };
  constexpr const char* kNoCoinbase = "whole block (its transactions do not begin with a coinbase)";
  const Json* hash = member(v, "hash");
  const Json* h = member(v, "height");
  const Json* p = member(v, "previousblockhash");
  const Json* txs = member(v, "tx");
  const auto parsed = hash ? parse_blockhash(*hash) : std::nullopt;
  const auto height = h ? as_u32(*h) : std::nullopt;
  const auto parent = p ? parse_blockhash(*p) : std::nullopt;
  if (!parsed || !height || (p && !parent) || (*height > 0 && !parent) || !txs || !txs->is_array())
    return lacks("block");
  // Every block begins with its coinbase: a block without one is not the block asked, whatever
  // else it holds (a block emptied of its transactions would hide a spend in it).
  if (txs->empty()) return lacks(kNoCoinbase);
  const auto header = header_of_reply(v, parent);
  if (!header) return lacks("block header");
  // The hash asked is the header's: the reply's other header members are the block's own.
  if (tx::block_hash(*header) != *parsed)
    return lacks("block of the hash asked (its header's fields do not hash to it)");
  BlockReply block{*parsed, *height, parent, {}, {}};
  block.ids.reserve(txs->size());
  if (verbosity < 2) {
    for (const Json& t : *txs) {
      const auto id = t.is_string() && t.get_ref<const std::string&>().size() == 64
                          ? tx::txid_from_hex(t.get_ref<const std::string&>())
                          : std::nullopt;
      if (!id) return lacks("block");
      block.ids.push_back(*id);
    }
  } else {
    // The transactions are what their bytes say, and the ids those bytes give: a member the node
    // wrote beside them ("txid", "vin", "vout") proves nothing.
    block.txs.reserve(txs->size());
    for (const Json& t : *txs) {
      const Json* raw = member(t, "hex");
      auto decoded = raw ? tx_from_hex(*raw) : std::nullopt;
      if (!decoded) return lacks("whole block (a transaction without its bytes)");
      block.ids.push_back(decoded->txid());
      block.txs.push_back(std::move(*decoded));
    }
    if (!is_coinbase(block.txs.front())) return lacks(kNoCoinbase);
  }
  // Another block's transactions, some left out or some added, give another root.
  if (tx::merkle_root(block.ids) != header->merkle_root)
    return lacks("block whose transactions are its own (their merkle root is not its header's)");
  if (verbosity >= 2 && !tx::witnesses_committed(block.txs))
    return lacks("block whose witnesses are its own (the coinbase does not commit to them)");
  return block;
}

bool header_hashes_to(const Json& reply, const BlockHash& hash, Height height) {
  const Json* p = member(reply, "previousblockhash");
  const auto parent = p ? parse_blockhash(*p) : std::nullopt;
  // Every block but the first names its parent.
  if ((p && !parent) || (height > 0 && !parent)) return false;
  const auto header = header_of_reply(reply, parent);
  return header && tx::block_hash(*header) == hash;
}

BitcoinCoreChainView::BitcoinCoreChainView(std::unique_ptr<RpcTransport> transport)
    : transport_(std::move(transport)) {}

BitcoinCoreChainView::~BitcoinCoreChainView() {
  // The memory writes what it keeps when it goes away, after this: the open pass ends here.
  if (scans_) settle_scans(!state_.pass_base || state_.unanswered == *state_.pass_base);
}

void BitcoinCoreChainView::settle_scans(bool answered) const {
  if (!scans_) return;
  if (answered)
    scans_->commit();
  else
    scans_->discard();
}

std::string chain_mismatch_text(std::string_view actual, std::string_view required) {
  // The node's own word, cut short and shown only as printable ASCII: it reaches a terminal.
  std::string shown(actual.substr(0, 40));
  for (char& c : shown)
    if (c < 0x20 || c > 0x7e) c = '?';
  const std::string want(required);
  return "node follows the \"" + shown + "\" chain, but this wallet runs on " + want +
         " — refused; point [node] at a " + want + " node";
}

void BitcoinCoreChainView::require_chain(std::string chain) {
  std::lock_guard lock(mu_);
  state_.required_chain = std::move(chain);
  state_.chain_confirmed = false;
  state_.chain_refusal.reset();
}

void BitcoinCoreChainView::require_tx_index() {
  std::lock_guard lock(mu_);
  state_.require_tx_index = true;
  state_.index_confirmed = false;
}

void BitcoinCoreChainView::require_caught_up(WalletSeen seen) {
  std::lock_guard lock(mu_);
  state_.seen = std::move(seen);
  state_.seen_confirmed = false;
}

void BitcoinCoreChainView::remember_scans(std::unique_ptr<ScanMemory> memory) {
  std::lock_guard lock(mu_);
  scans_ = std::move(memory);
}

ChainCheck BitcoinCoreChainView::check_chain() const {
  std::lock_guard lock(mu_);
  auto refused = chain_gate("getblockchaininfo");
  if (!refused) refused = wallet_gate("getblockchaininfo");
  if (!refused) return {ChainCheck::Kind::Matches, {}};
  if (state_.chain_refusal) return {ChainCheck::Kind::Other, *state_.chain_refusal};
  return {ChainCheck::Kind::Unanswered, "getblockchaininfo: " + refused->display()};
}

void BitcoinCoreChainView::ask_chain_again() const {
  std::lock_guard lock(mu_);
  if (!state_.chain_refusal) return;
  state_.chain_refusal.reset();
  (void)chain_gate("getblockchaininfo");
}

std::optional<std::string> BitcoinCoreChainView::chain_refusal() const {
  std::lock_guard lock(mu_);
  return state_.chain_refusal;
}

std::optional<std::string> still_syncing(const Json& chain_info) {
  const Json* ibd = member(chain_info, "initialblockdownload");
  const Json* b = member(chain_info, "blocks");
  const Json* h = member(chain_info, "headers");
  const auto blocks = b ? as_u32(*b) : std::nullopt;
  const auto headers = h ? as_u32(*h) : std::nullopt;
  // A node whose chain is its genesis block alone, with no header beyond it, has nothing to
  // download that it knows of (a regtest node before its first block reports initial block
  // download). Whether it has caught up with a wallet is another question (require_caught_up).
  const bool empty = blocks == 0u && headers == 0u;
  // Only the node's own word: a header above its blocks is a block announced before it arrives,
  // or one a peer withholds for as long as it likes, and says nothing of what the node holds.
  const bool downloading = ibd && ibd->is_boolean() && ibd->get<bool>() && !empty;
  if (!downloading) return std::nullopt;
  std::string where;
  if (blocks) where = " (at block " + std::to_string(*blocks);
  if (blocks && headers) where += " of " + std::to_string(*headers) + " headers";
  if (blocks) where += ")";
  return "the node is still syncing" + where +
         ", in initial block download — nothing it says of the chain is read until it has caught "
         "up; asked again";
}

std::string no_tx_index_text() {
  return "the node keeps no transaction index — refused: this wallet looks transactions up by "
         "their id; restart the node with -txindex=1 (a pruned node cannot keep one)";
}

RpcClientError BitcoinCoreChainView::unanswered_for(const char* method, std::string why) const {
  RpcClientError e = RpcClientError::transport(std::move(why));
  if (state_.node_online) {
    state_.node_online = false;
    ++state_.unanswered;
  }
  state_.last_rpc_error = std::string(method) + ": " + e.display();
  return e;
}

std::optional<RpcClientError> BitcoinCoreChainView::chain_gate(const char* method) const {
  const bool ask_chain = !state_.required_chain.empty() && !state_.chain_confirmed;
  const bool ask_index = state_.require_tx_index && !state_.index_confirmed;
  if (!ask_chain && !ask_index && !state_.chain_refusal) return std::nullopt;
  // The node's failure to say stands for the caller's request, which it kept from being sent.
  const auto unsaid = [&](std::string why) { return unanswered_for(method, std::move(why)); };
  if (!state_.chain_refusal && ask_chain) {
    auto info = send("getblockchaininfo", {});
    if (!info && !info.error().is_rpc()) {
      state_.last_rpc_error = std::string(method) + ": " + info.error().display();
      return std::move(info).error();
    }
    const Json* chain = info ? member(*info, "chain") : nullptr;
    if (!chain || !chain->is_string()) {
      // An error, or an answer that names no chain, is no answer: nothing the node says is
      // believed yet.
      const std::string why = info ? "its answer names none" : info.error().display();
      return unsaid("the node did not say which chain it follows (" + why + ")");
    }
    const auto& name = chain->get_ref<const std::string&>();
    if (name == state_.required_chain) {
      // A node still catching up answers from a chain it has not finished reading: an output it
      // has not reached reads as never made, a spend as never made.
      if (auto syncing = still_syncing(*info)) return unsaid(std::move(*syncing));
      const Json* blocks = member(*info, "blocks");
      state_.synced_blocks = blocks ? as_u32(*blocks) : std::nullopt;
      if (state_.synced_blocks) state_.pass_tip = *state_.synced_blocks;
      const Json* best = member(*info, "bestblockhash");
      if (const auto hash = best ? parse_blockhash(*best) : std::nullopt;
          hash && state_.synced_blocks)
        name_block(*state_.synced_blocks, *hash);
      state_.chain_confirmed = true;
    } else {
      state_.chain_refusal = chain_mismatch_text(name, state_.required_chain);
    }
  }
  if (!state_.chain_refusal && ask_index) {
    // Spent outputs are found by their transaction's id: without the index the node cannot find a
    // confirmed transaction whose outputs it no longer holds, and each such coin would read as
    // gone from the chain.
    auto info = send("getindexinfo", {"txindex"});
    if (!info && !info.error().is_rpc()) {
      state_.last_rpc_error = std::string(method) + ": " + info.error().display();
      return std::move(info).error();
    }
    if (!info && info.error().is_rpc_code(-32601)) {
      state_.chain_refusal =
          "the node cannot say whether it keeps a transaction index (it has no getindexinfo) — "
          "refused: this wallet needs Bitcoin Core 28 or later started with -txindex=1";
    } else if (!info) {
      return unsaid("the node did not say whether it keeps a transaction index (" +
                    info.error().display() + ")");
    } else if (!info->is_object()) {
      return unsaid("the node did not say whether it keeps a transaction index (its answer is "
                    "no object)");
    } else if (const Json* index = member(*info, "txindex"); !index) {
      state_.chain_refusal = no_tx_index_text();
    } else {
      const Json* synced = member(*index, "synced");
      const Json* best = member(*index, "best_block_height");
      const auto height = best ? as_u32(*best) : std::nullopt;
      const bool behind = height && state_.synced_blocks && *height < *state_.synced_blocks;
      if (!synced || !synced->is_boolean() || !synced->get<bool>() || behind) {
        // Until it has caught up, what it says of a transaction's absence means nothing.
        return unsaid("the node is still building its transaction index" +
                      (height ? " (at block " + std::to_string(*height) + ")" : std::string()) +
                      " — asked again until it is synced");
      }
      state_.index_confirmed = true;
    }
  }
  if (!state_.chain_refusal) return std::nullopt;
  // A node on another chain, or without what this wallet asks of it, is treated as one that
  // cannot be reached: nothing it would say is believed, and nothing is sent to it.
  RpcClientError e = RpcClientError::transport(*state_.chain_refusal);
  state_.node_online = false;
  ++state_.unanswered;
  state_.last_rpc_error = std::string(method) + ": " + e.display();
  return e;
}

std::optional<RpcClientError> BitcoinCoreChainView::wallet_gate(const char* method) const {
  if (!state_.seen || state_.seen_confirmed) return std::nullopt;
  // The highest block the wallet has seen, and the highest of those it knows by hash.
  Height seen = state_.seen->height;
  std::optional<BlockRef> latest;
  const auto consider = [&](const BlockRef& b) {
    seen = std::max(seen, b.height);
    if (!latest || b.height > latest->height) latest = b;
  };
  for (const BlockRef& b : state_.seen->blocks) consider(b);
  if (scans_)
    if (const auto top = scans_->highest()) consider(*top);
  if (seen == 0 || (state_.synced_blocks && *state_.synced_blocks >= seen)) {
    state_.seen_confirmed = true;
    return std::nullopt;
  }
  // The requests below are the node's answer to this question: they pass this gate.
  state_.seen_confirmed = true;
  const auto not_yet = [&](std::string why) {
    state_.seen_confirmed = false;
    return unanswered_for(method, std::move(why));
  };
  // Its tip now (the one it named with its chain may be older), never kept as the view's tip: a
  // node that has not caught up says nothing of the chain.
  auto count = call("getblockcount", {});
  if (!count) {
    state_.seen_confirmed = false;
    state_.last_rpc_error = std::string(method) + ": " + count.error().display();
    return std::move(count).error();
  }
  const Height tip = as_u32(*count).value_or(0);  // the reply was checked to carry one
  if (tip >= seen) return std::nullopt;
  // Below blocks the wallet has seen. A node that holds the latest of them outside its best chain
  // has been there and left it: a reorganisation, answered like any other. A node that lacks it,
  // or holds only its header, has not got there yet.
  if (latest && latest->height > tip) {
    const BlockStanding standing = standing_of(latest->hash);
    if (standing.kind == BlockStanding::Kind::OffBestChain) return std::nullopt;
    if (standing.kind == BlockStanding::Kind::NoAnswer) {
      // The failed request was counted as it failed; it stands for the caller's.
      state_.seen_confirmed = false;
      RpcClientError e = RpcClientError::transport(state_.last_rpc_error.value_or("no detail"));
      state_.last_rpc_error = std::string(method) + ": " + e.display();
      return e;
    }
    if (standing.kind == BlockStanding::Kind::InBestChain)
      return not_yet("the chain changed between two reads (a block at height " +
                     std::to_string(standing.height) + " above the tip " + std::to_string(tip) +
                     " just read is in its best chain) — read again");
  }
  return not_yet("the node has not caught up with this wallet: its tip " + std::to_string(tip) +
                 " is below block " + std::to_string(seen) +
                 ", which this wallet has already seen — nothing it says of the chain is read "
                 "until it has; asked again");
}

void BitcoinCoreChainView::begin_pass() {
  std::lock_guard lock(mu_);
  if (state_.pass_base) settle_scans(state_.unanswered == *state_.pass_base);
  state_.pass_base = state_.unanswered;
  state_.pass_tip.reset();
  state_.pass.emplace();
}

std::string BitcoinCoreChainView::reply_key(const char* method, const std::vector<Json>& params) {
  return std::string(method) + Json(params).dump();
}

void BitcoinCoreChainView::forget_pass() const {
  if (state_.pass) state_.pass.emplace();
}

void BitcoinCoreChainView::name_block(Height height, const BlockHash& hash) const {
  if (!state_.pass) return;
  state_.pass->replies.insert_or_assign(reply_key("getblockhash", {height}),
                                        RpcResult<Json>(hash_hex(hash)));
  state_.pass->named.insert_or_assign(hash, height);
}

bool BitcoinCoreChainView::pass_unanswered() const {
  std::lock_guard lock(mu_);
  return state_.pass_base && state_.unanswered != *state_.pass_base;
}

RpcResult<Json> BitcoinCoreChainView::call(const char* method, std::vector<Json> params) const {
  if (state_.pass_base && state_.unanswered != *state_.pass_base) {
    // The node already failed this pass: whatever it would say now cannot make the pass an answer.
    // The request counts as unanswered; the failure it stands behind stays the one named.
    state_.node_online = false;
    ++state_.unanswered;
    return std::unexpected(RpcClientError::transport(
        std::string(method) + " not asked: the node did not answer earlier in this pass"));
  }
  if (auto refused = chain_gate(method)) return std::unexpected(std::move(*refused));
  if (auto refused = wallet_gate(method)) return std::unexpected(std::move(*refused));
  // What the chain and the mempool hold is asked once a pass; the tip, fee rates and the chain's
  // own state are read afresh whenever asked (a pass reads the tip again before it refuses a block
  // above it), and sends are never kept.
  const std::string_view m(method);
  const bool kept =
      state_.pass && (m == "getblockhash" || m == "getblockheader" || m == "getblock" ||
                      m == "getrawtransaction" || m == "gettxout" || m == "gettxspendingprevout" ||
                      m == "getmempoolentry" || m == "getrawmempool");
  if (!kept) return send(method, std::move(params));
  std::string key = reply_key(method, params);
  if (const auto it = state_.pass->replies.find(key); it != state_.pass->replies.end()) {
    state_.node_online = true;
    return it->second;
  }
  const std::optional<Height> height =
      m == "getblockhash" && !params.empty() ? as_u32(params[0]) : std::nullopt;
  auto r = send(method, std::move(params));
  // Only an answer is kept: a pass the node left unanswered asks nothing more anyway.
  if (state_.pass && (r || is_own_answer(method, r.error()))) {
    if (height && r)
      if (const auto hash = parse_blockhash(*r))
        state_.pass->named.insert_or_assign(*hash, *height);
    state_.pass->replies.emplace(std::move(key), r);
  }
  return r;
}

bool is_own_answer(std::string_view method, const RpcClientError& e) {
  if (!e.is_rpc()) return false;
  // The errors by which each method says "not there" (or, for the relays, "refused"): the node
  // looked and told us. -5: no such transaction or block; -8: no block at that height; -22, -25,
  // -26, -27: a transaction refused, or already held; -32601: no such method, for the methods
  // that a node may lack.
  const int64_t c = e.code;
  if (method == "getrawtransaction" || method == "getblockheader" || method == "getblock" ||
      method == "getmempoolentry")
    return c == -5;
  if (method == "getblockhash") return c == -8;
  if (method == "sendrawtransaction") return c == -22 || c == -25 || c == -26 || c == -27;
  if (method == "submitpackage")
    return c == -8 || c == -22 || c == -25 || c == -26 || c == -32601;
  if (method == "gettxspendingprevout" || method == "getindexinfo") return c == -32601;
  return false;
}

namespace {
// The verbosity `params[i]` asks for (true counts 1, false 0), else `dflt`.
int64_t verbosity_param(const std::vector<Json>& params, size_t i, int64_t dflt) {
  if (params.size() <= i) return dflt;
  const Json& p = params[i];
  if (p.is_boolean()) return p.get<bool>() ? 1 : 0;
  if (p.is_number_integer()) return p.get<int64_t>();
  return dflt;
}

// Whether `params[i]` asks for the verbose form (an integer above 0 or true), else `dflt`.
bool verbose_param(const std::vector<Json>& params, size_t i, bool dflt) {
  return verbosity_param(params, i, dflt ? 1 : 0) > 0;
}

// The block hash (or transaction id) a request asked about: its first parameter.
std::optional<BlockHash> asked_hash(const std::vector<Json>& params) {
  return params.empty() ? std::nullopt : parse_blockhash(params[0]);
}

bool is_array_of_objects(const Json& v) {
  return v.is_array() && std::ranges::all_of(v, [](const Json& e) { return e.is_object(); });
}
}  // namespace

std::optional<std::string> lacks_answer(std::string_view method, const std::vector<Json>& params,
                                        const Json& result) {
  const auto shown = [&]() -> std::string {
    if (result.is_null()) return "no result";
    return std::string("a result of type ") + result.type_name();
  };
  const auto lacks = [&](const char* what) -> std::optional<std::string> {
    return "its reply carries no " + std::string(what) + " (" + shown() + ")";
  };
  if (method == "getblockcount") {
    if (!as_u32(result)) return lacks("block height");
  } else if (method == "getblockhash") {
    if (!parse_blockhash(result)) return lacks("block hash");
  } else if (method == "getblockheader") {
    if (!verbose_param(params, 1, true)) {
      if (!result.is_string()) return lacks("block header");
    } else {
      const auto header = read_header(result);
      if (!header) return lacks("block header");
      if (asked_hash(params) != header->hash)
        return "its reply is the header of another block than the one asked (" +
               hash_hex(header->hash) + ")";
      // A reply that names the hash asked is that block's header only when its fields hash to it.
      if (!header_hashes_to(result, header->hash, header->height))
        return lacks("header of the block asked (its fields do not hash to it)");
    }
  } else if (method == "getblock") {
    const int64_t verbosity = verbosity_param(params, 1, 1);
    if (verbosity <= 0) {
      if (!result.is_string()) return lacks("block");
    } else {
      std::string lacking;
      const auto block = read_block(result, verbosity, &lacking);
      if (!block) return lacks(lacking.c_str());
      if (asked_hash(params) != block->hash)
        return "its reply is another block than the one asked (" + hash_hex(block->hash) + ")";
    }
  } else if (method == "getrawtransaction") {
    if (verbose_param(params, 1, false) ? !result.is_object() : !result.is_string())
      return lacks("transaction");
    if (result.is_object()) {
      const Json* id = member(result, "txid");
      const auto named = id ? parse_blockhash(*id) : std::nullopt;
      if (!named) return lacks("transaction");
      if (asked_hash(params) != named)
        return "its reply is another transaction than the one asked (" + hash_hex(*named) + ")";
    }
    // Bytes that decode are the transaction asked only when they give its id: a reply naming one
    // transaction over the bytes of another proves nothing of either.
    const Json* hex = result.is_object() ? member(result, "hex") : &result;
    if (const auto decoded = hex ? tx_from_hex(*hex) : std::nullopt;
        decoded && asked_hash(params) != decoded->txid())
      return "its reply carries the bytes of another transaction than the one asked (" +
             tx::txid_hex(decoded->txid()) + ")";
  } else if (method == "gettxspendingprevout") {
    const size_t asked = !params.empty() && params[0].is_array() ? params[0].size() : 0;
    if (!is_array_of_objects(result) || result.size() != asked)
      return lacks("answer for each output asked");
  } else if (method == "gettxout") {
    // null is this method's "not there": the output is spent or never was. Anything else must
    // name the output (its value and script) and where the node read it.
    if (!result.is_null() && !read_txout(result)) return lacks("output");
  } else if (method == "getrawmempool") {
    if (!result.is_array()) return lacks("transaction list");
  } else if (method == "getmempoolentry") {
    if (!result.is_object()) return lacks("mempool entry");
  } else if (method == "sendrawtransaction") {
    // A send the node took names the transaction's id; anything else leaves its outcome unknown.
    if (!parse_blockhash(result)) return lacks("transaction id");
  } else if (method == "submitpackage") {
    if (!result.is_object()) return lacks("package result");
  }
  return std::nullopt;
}

RpcResult<Json> BitcoinCoreChainView::send(const char* method, std::vector<Json> params) const {
  auto r = transport_->call(method, params);
  if (r) {
    if (auto lacking = lacks_answer(method, params, *r)) {
      // A reply without what the method returns says nothing, as an error does: nothing is
      // decided on it. It came from the node that was asked, so it is not asked again which chain
      // it follows.
      RpcClientError e = RpcClientError::transport("the node did not answer: " + *lacking);
      state_.node_online = false;
      ++state_.unanswered;
      state_.last_rpc_error = std::string(method) + ": " + e.display();
      return std::unexpected(std::move(e));
    }
    state_.node_online = true;
    return r;
  }
  // Any other error is no answer, whatever its code: a node still loading its blocks (-28), one
  // whose block files are pruned ("Block not available", -1), an internal error. Nothing is
  // decided on it, and the node is asked again.
  const bool answered = is_own_answer(method, r.error());
  state_.node_online = answered;
  if (!answered) ++state_.unanswered;
  if (!r.error().is_rpc() || r.error().is_rpc_code(kNodeWarmingUp)) {
    // Gone, or restarted: whatever answers next may be another node (or this one on another
    // chain, or without its index). It says which chain it follows, and whether it keeps the
    // index, before it is asked anything else. A node that replied with an error is still the
    // node that was asked.
    state_.chain_confirmed = false;
    state_.index_confirmed = false;
    state_.seen_confirmed = false;
    state_.lacks_spending_prevout = false;
  }
  state_.last_rpc_error = std::string(method) + ": " + r.error().display();
  return r;
}

Height BitcoinCoreChainView::tip() const {
  auto r = call("getblockcount", {});
  if (r) {
    if (auto h = as_u32(*r)) {
      state_.tip = *h;
      state_.pass_tip = *h;
      state_.reading_tip = *h;
    }
  }
  return state_.tip;
}

bool BitcoinCoreChainView::above_tip(Height h, const char* method) const {
  if (state_.pass_tip && h <= *state_.pass_tip) return false;
  // The chain may have grown since the tip was read: it is read again before anything is refused.
  const uint64_t before = state_.unanswered;
  const Height now = tip();
  if (state_.unanswered != before) return true;  // no tip: nothing stands on the reply
  if (h <= now) return false;
  no_answer(method, "its reply puts a block of its best chain at height " + std::to_string(h) +
                        ", above its tip " + std::to_string(now) +
                        " (a height no block has shown)");
  return true;
}

namespace {
// Where a block stands by its "confirmations" (0 or below: outside the best chain) and whether
// the node holds it ("nTx": a block received counts its transactions, a header alone none).
HeaderInfo standing_in(const Json& reply, int64_t confirmations, Height height) {
  const Json* n = member(reply, "nTx");
  const auto txs = n ? as_i64(*n) : std::nullopt;
  return {confirmations > 0 ? HeaderStatus::Active : HeaderStatus::Stale, height, txs && *txs > 0};
}
}  // namespace

std::optional<BlockHash> BitcoinCoreChainView::best_block_at(Height height, bool& answered) const {
  const uint64_t before = state_.unanswered;
  auto r = call("getblockhash", {height});
  if (state_.unanswered != before) answered = false;
  if (!r) return std::nullopt;
  return parse_blockhash(*r);
}

bool BitcoinCoreChainView::in_best_chain(const BlockHash& hash, Height height,
                                         const char* method) const {
  bool answered = true;
  const auto named = best_block_at(height, answered);
  if (!answered) return false;
  if (named == hash) return true;
  const std::string why = "its reply puts block " + hash_hex(hash) +
                          " in its best chain at height " + std::to_string(height) +
                          ", where its best chain holds " +
                          (named ? "block " + hash_hex(*named) : std::string("no block"));
  if (state_.in_reading) {
    // A spend reading reads again: the chain may have moved between the two answers. One that
    // goes on saying so is no answer.
    state_.chain_moved = true;
    state_.moved_why =
        std::string(method) + ": the chain changed between two reads (" + why + ") — read again";
  } else {
    no_answer(method, why);
  }
  return false;
}

HeaderInfo BitcoinCoreChainView::header_info(const BlockHash& hash) const {
  // A block the node named at its height in this pass stands there: nothing to ask.
  if (state_.pass)
    if (const auto it = state_.pass->named.find(hash); it != state_.pass->named.end())
      return {HeaderStatus::Active, it->second, true};
  auto r = call("getblockheader", {hash_hex(hash)});
  if (!r) {
    return {r.error().is_rpc_code(-5) ? HeaderStatus::NoSuchBlock : HeaderStatus::Failed, 0};
  }
  const auto header = read_header(*r);
  if (!header) return {HeaderStatus::Failed, 0};
  // A height the best chain has not reached is believed of no block in it, and kept nowhere; a
  // block of the best chain is one the node names at its height, whatever its header says.
  if (header->confirmations > 0 && (above_tip(header->height, "getblockheader") ||
                                    !in_best_chain(hash, header->height, "getblockheader")))
    return {HeaderStatus::Failed, 0};
  return standing_in(*r, header->confirmations, header->height);
}

BlockIds BitcoinCoreChainView::block_ids(const BlockHash& hash) const {
  auto r = call("getblock", {hash_hex(hash), 1});
  if (!r) {
    BlockIds none;
    none.info.status = r.error().is_rpc_code(-5) ? HeaderStatus::NoSuchBlock : HeaderStatus::Failed;
    return none;
  }
  // The reply was checked to be the block asked (its header's fields give the hash, its ids the
  // header's merkle root): its ids are the block's transactions.
  auto block = read_block(*r, 1);
  const Json* c = member(*r, "confirmations");
  const auto confs = c ? as_i64(*c) : std::nullopt;
  if (!block || !confs) {
    no_answer("getblock", "its reply carries no confirmations");
    return {};
  }
  if (*confs > 0 &&
      (above_tip(block->height, "getblock") || !in_best_chain(hash, block->height, "getblock")))
    return {};
  return {standing_in(*r, *confs, block->height), std::move(block->ids)};
}

void BitcoinCoreChainView::no_answer(const char* method, const std::string& why) const {
  ++state_.unanswered;
  state_.node_online = false;
  state_.last_rpc_error = std::string(method) + ": the node did not answer: " + why;
}

bool BitcoinCoreChainView::is_output(const TxOutReply& reply, const tx::TxOut* expected) const {
  if (expected && expected->value == reply.value && expected->script_pubkey == reply.script)
    return true;
  // Another output's answer (even a true one) says nothing of the one asked.
  no_answer("gettxout", "its reply is another output than the one asked (" +
                            std::to_string(reply.value) + " sats to script " +
                            encoding::to_hex(reply.script).substr(0, 80) + ")");
  return false;
}

std::optional<tx::TxOut> BitcoinCoreChainView::output_of(const OutPoint& op, bool fetch,
                                                         bool& known) const {
  const auto from = [&](const std::vector<tx::TxOut>& outs) -> std::optional<tx::TxOut> {
    known = true;
    return op.vout < outs.size() ? std::optional(outs[op.vout]) : std::nullopt;
  };
  known = false;
  if (auto f = state_.fundings.find(op.txid); f != state_.fundings.end())
    return from(f->second.tx.outputs);
  if (auto o = state_.outputs.find(op.txid); o != state_.outputs.end()) return from(o->second);
  if (!fetch) return std::nullopt;
  // By its id, from the node's transaction index: only the transaction whose bytes give that id.
  auto raw = call("getrawtransaction", {tx::txid_hex(op.txid), 0});
  if (!raw) {
    // "No such transaction" of an output the node has just named: its answers contradict.
    if (is_own_answer("getrawtransaction", raw.error()))
      no_answer("gettxout", "it names an output of a transaction it does not have");
    return std::nullopt;
  }
  auto decoded = tx_from_hex(*raw);
  if (!decoded || decoded->txid() != op.txid) {
    no_answer("getrawtransaction", "its reply is not the transaction asked");
    return std::nullopt;
  }
  return from(state_.outputs[op.txid] = std::move(decoded->outputs));
}

TxOutOutcome BitcoinCoreChainView::fetch_txout(const OutPoint& op, bool include_mempool,
                                               bool prove) const {
  using K = FetchOutcome::Kind;
  auto r = call("gettxout", {tx::txid_hex(op.txid), op.vout, include_mempool});
  if (!r) return {K::Failed, {}};
  if (r->is_null()) return {K::Absent, {}};
  auto out = read_txout(*r);
  if (!out) return {K::Failed, {}};  // lacks_answer let no such reply through
  // Read at the tip the node last named: no output there has more confirmations than that chain
  // has blocks.
  if (state_.tip_seen && out->best == state_.tip_seen->hash &&
      static_cast<uint64_t>(out->confirmations) > uint64_t{state_.tip_seen->height} + 1) {
    no_answer("gettxout", "its reply counts " + std::to_string(out->confirmations) +
                              " confirmations at a best block of height " +
                              std::to_string(state_.tip_seen->height) +
                              ", more than that chain holds");
    return {K::Failed, {}};
  }
  // The output it names must be the one asked: another output's answer (even a true one) says
  // nothing of this one.
  const uint64_t before = state_.unanswered;
  bool known = false;
  const auto expected = output_of(op, prove, known);
  if (state_.unanswered != before) return {K::Failed, {}};
  if (known && !is_output(*out, expected ? &*expected : nullptr)) return {K::Failed, {}};
  return {K::Value, std::move(*out)};
}

namespace {
FetchOutcome tx_outcome(RpcResult<Json> r) {
  if (!r) {
    return {r.error().is_rpc_code(-5) ? FetchOutcome::Kind::Absent : FetchOutcome::Kind::Failed,
            {}};
  }
  return {FetchOutcome::Kind::Value, std::move(*r)};
}

const tx::TxOut* output_at(const tx::Transaction& t, uint32_t vout) {
  return vout < t.outputs.size() ? &t.outputs[vout] : nullptr;
}
}  // namespace

FetchOutcome BitcoinCoreChainView::fetch_tx_verbose(const Txid& txid) const {
  return tx_outcome(call("getrawtransaction", {tx::txid_hex(txid), 1}));
}

FetchOutcome BitcoinCoreChainView::fetch_tx_in_block(const Txid& txid,
                                                     const BlockHash& hash) const {
  return tx_outcome(call("getrawtransaction", {tx::txid_hex(txid), 1, hash_hex(hash)}));
}

FundingConfirmation BitcoinCoreChainView::funding_confirmation(const OutPoint& op) const {
  using K = FundingConfirmation::Kind;
  // Where a transaction stands is read once a pass, for every output of it.
  if (state_.pass)
    if (const auto read = state_.pass->fundings.find(op.txid);
        read != state_.pass->fundings.end()) {
      bool known = false;
      const auto out = output_of(op, false, known);
      if (known && !out) return {K::NotFound, 0, std::nullopt};
      return read->second;
    }
  const FundingConfirmation fc = read_funding(op);
  // Kept only where it stands for the whole transaction: not for no answer, nor for an output
  // the view cannot tell its transaction has.
  bool whole = fc.kind == K::InBlock || fc.kind == K::Unconfirmed;
  if (fc.kind == K::NotFound) {
    bool known = false;
    whole = output_of(op, false, known).has_value();
  }
  if (state_.pass && whole) state_.pass->fundings.insert_or_assign(op.txid, fc);
  return fc;
}

FundingConfirmation BitcoinCoreChainView::read_funding(const OutPoint& op) const {
  using K = FundingConfirmation::Kind;
  // A cached confirmation stands while the best chain holds its block at its height.
  if (auto it = state_.fundings.find(op.txid); it != state_.fundings.end()) {
    if (op.vout >= it->second.tx.outputs.size()) return {K::NotFound, 0, std::nullopt};
    const BlockHash hash = it->second.block_hash;
    const Height height = it->second.height;
    bool answered = true;
    const auto named = best_block_at(height, answered);
    // The node cannot answer now; the cache stands in.
    if (!answered || named == hash) return {K::InBlock, height, hash};
    state_.fundings.erase(it);
  }

  // The UTXO view answers for confirmed unspent outputs only.
  const TxOutOutcome out = fetch_txout(op, false);
  if (out.kind == FetchOutcome::Kind::Failed) return {K::NodeFailure, 0, std::nullopt};

  if (out.kind == FetchOutcome::Kind::Value) {
    // Height from the best block and the confirmation count.
    const int64_t confs = out.out.confirmations;
    if (confs <= 0) return {K::NotFound, 0, std::nullopt};
    HeaderInfo bi = header_info(out.out.best);
    // A node that could not read its own best block has said nothing about the output.
    if (bi.status == HeaderStatus::Failed) return {K::NodeFailure, 0, std::nullopt};
    // An output read at a best block the node says it does not have, or with more confirmations
    // than the chain up to that block holds, contradicts the chain it came with: the node has said
    // nothing of the output (it is not "not found").
    if (bi.status == HeaderStatus::NoSuchBlock) {
      no_answer("gettxout", "its reply names a best block the node says it does not have (" +
                                hash_hex(out.out.best) + ")");
      return {K::NodeFailure, 0, std::nullopt};
    }
    uint64_t top = static_cast<uint64_t>(bi.height) + 1;
    if (static_cast<uint64_t>(confs) > top) {
      no_answer("gettxout", "its reply counts " + std::to_string(confs) +
                                " confirmations at a best block of height " +
                                std::to_string(bi.height) + ", more than that chain holds");
      return {K::NodeFailure, 0, std::nullopt};
    }
    Height h = static_cast<Height>(top - static_cast<uint64_t>(confs));

    auto bh = call("getblockhash", {h});
    std::optional<BlockHash> hash = bh ? parse_blockhash(*bh) : std::nullopt;
    if (!hash) return {K::InBlock, h, std::nullopt};

    FetchOutcome t = fetch_tx_in_block(op.txid, *hash);
    if (t.kind == FetchOutcome::Kind::Failed) return {K::InBlock, h, std::nullopt};
    if (t.kind == FetchOutcome::Kind::Absent) {
      // Not in the block the node just named as holding it: the chain moved between the reads,
      // and they say nothing together.
      ++state_.unanswered;
      state_.node_online = false;
      state_.last_rpc_error =
          "getrawtransaction: the chain changed between two reads of a "
          "funding transaction's block (a reorganisation) — read again";
      return {K::NodeFailure, 0, std::nullopt};
    }
    if (const Json* hex = member(t.value, "hex")) {
      if (auto decoded = tx_from_hex(*hex); decoded && decoded->txid() == op.txid) {
        // The output the UTXO answer named must be this transaction's.
        if (!is_output(out.out, output_at(*decoded, op.vout)))
          return {K::NodeFailure, 0, std::nullopt};
        state_.fundings[op.txid] = FundingEntry{std::move(*decoded), *hash, h};
      }
    }
    return {K::InBlock, h, hash};
  }

  // Spent, unconfirmed or unknown to the UTXO view: look the transaction up by id.
  FetchOutcome t = fetch_tx_verbose(op.txid);
  if (t.kind == FetchOutcome::Kind::Failed) return {K::NodeFailure, 0, std::nullopt};
  if (t.kind == FetchOutcome::Kind::Absent) return {K::NotFound, 0, std::nullopt};
  const Json* vout = member(t.value, "vout");
  if (!vout || !vout->is_array() || vout->size() <= op.vout) return {K::NotFound, 0, std::nullopt};
  const Json* bh = member(t.value, "blockhash");
  auto hash = bh ? parse_blockhash(*bh) : std::nullopt;
  if (!hash) return {K::Unconfirmed, 0, std::nullopt};
  HeaderInfo hi = header_info(*hash);
  if (hi.status == HeaderStatus::Failed) return {K::NodeFailure, 0, std::nullopt};
  if (hi.status != HeaderStatus::Active) return {K::NotFound, 0, std::nullopt};
  if (const Json* hex = member(t.value, "hex")) {
    if (auto decoded = tx_from_hex(*hex); decoded && decoded->txid() == op.txid) {
      state_.fundings[op.txid] = FundingEntry{std::move(*decoded), *hash, hi.height};
    }
  }
  return {K::InBlock, hi.height, hash};
}

std::optional<tx::TxOut> BitcoinCoreChainView::funding_output(const OutPoint& op) const {
  FundingConfirmation fc = funding_confirmation(op);
  if (fc.kind != FundingConfirmation::Kind::InBlock) return std::nullopt;
  if (auto it = state_.fundings.find(op.txid); it != state_.fundings.end()) {
    const tx::TxOut* o = output_at(it->second.tx, op.vout);
    return o ? std::optional<tx::TxOut>(*o) : std::nullopt;
  }
  auto r = call("getrawtransaction", {tx::txid_hex(op.txid), 0});
  if (!r) {
    if (!fc.block_hash) return std::nullopt;
    r = call("getrawtransaction", {tx::txid_hex(op.txid), 0, hash_hex(*fc.block_hash)});
    if (!r) return std::nullopt;
  }
  auto decoded = tx_from_hex(*r);
  if (!decoded || decoded->txid() != op.txid) return std::nullopt;
  std::optional<tx::TxOut> out;
  if (const tx::TxOut* o = output_at(*decoded, op.vout)) out = *o;
  if (fc.block_hash) {
    state_.fundings[op.txid] = FundingEntry{std::move(*decoded), *fc.block_hash, fc.height};
  }
  return out;
}

Height BitcoinCoreChainView::tip_height() const {
  std::lock_guard lock(mu_);
  return tip();
}

BlockRef BitcoinCoreChainView::tip_block() const {
  std::lock_guard lock(mu_);
  auto r = call("getblockchaininfo", {});
  if (r) {
    const Json* blocks = member(*r, "blocks");
    const Json* best = member(*r, "bestblockhash");
    const auto height = blocks ? as_u32(*blocks) : std::nullopt;
    const auto hash = best ? parse_blockhash(*best) : std::nullopt;
    if (height && hash) {
      state_.tip = *height;
      state_.pass_tip = *height;
      state_.tip_seen = BlockRef{*height, *hash};
      name_block(*height, *hash);
      return {*height, *hash};
    }
    return {tip(), {}};
  }
  return {state_.tip, {}};
}

std::optional<Height> BitcoinCoreChainView::funding_height(const OutPoint& op) const {
  std::lock_guard lock(mu_);
  FundingConfirmation fc = funding_confirmation(op);
  if (fc.kind != FundingConfirmation::Kind::InBlock) return std::nullopt;
  return fc.height;
}

std::optional<Amount> BitcoinCoreChainView::funding_amount(const OutPoint& op) const {
  std::lock_guard lock(mu_);
  auto out = funding_output(op);
  if (!out) return std::nullopt;
  return out->value;
}

std::optional<Script> BitcoinCoreChainView::funding_spk(const OutPoint& op) const {
  std::lock_guard lock(mu_);
  auto out = funding_output(op);
  if (!out) return std::nullopt;
  return std::move(out->script_pubkey);
}

void BitcoinCoreChainView::no_block_at(Height height, const RpcClientError& e) const {
  if (!is_own_answer("getblockhash", e) || height > state_.tip) return;
  // "No block at that height", at or below a tip it gave: a shorter chain now, or it moved.
  const uint64_t before = state_.unanswered;
  const Height now = tip();
  if (state_.unanswered != before || height > now) return;
  ++state_.unanswered;
  state_.node_online = false;
  state_.last_rpc_error = "getblockhash: the chain changed between two reads (no block at height " +
                          std::to_string(height) + ", yet the tip is at " + std::to_string(now) +
                          ") — read again";
}

std::optional<BlockHash> BitcoinCoreChainView::block_hash_at(Height height) const {
  std::lock_guard lock(mu_);
  auto r = call("getblockhash", {height});
  if (!r) {
    no_block_at(height, r.error());
    return std::nullopt;
  }
  return parse_blockhash(*r);
}

std::optional<std::vector<uint8_t>> BitcoinCoreChainView::indexed_tx(const Txid& txid) const {
  std::lock_guard lock(mu_);
  const FetchOutcome got = fetch_tx_verbose(txid);
  if (got.kind != FetchOutcome::Kind::Value) return std::nullopt;
  const Json* hex = member(got.value, "hex");
  auto decoded = hex ? tx_from_hex(*hex) : std::nullopt;
  if (!decoded || decoded->txid() != txid) return std::nullopt;
  return decoded->encode();
}

BlockStanding BitcoinCoreChainView::standing_of(const BlockHash& hash) const {
  using K = BlockStanding::Kind;
  const HeaderInfo hi = header_info(hash);
  if (hi.status == HeaderStatus::Active) return {K::InBestChain, hi.height, state_.tip};
  if (hi.status == HeaderStatus::Failed) return {K::NoAnswer, 0, state_.tip};
  // A block the node holds and says is not in its best chain: it has left it, a reorganisation,
  // whatever else the node is doing (more headers than blocks, still downloading).
  if (hi.status == HeaderStatus::Stale && hi.has_block)
    return {K::OffBestChain, hi.height, state_.tip};
  // No such block, or only its header: the node has not got there. It says itself whether it is
  // still downloading.
  auto info = call("getblockchaininfo", {});
  const Json* blocks = info ? member(*info, "blocks") : nullptr;
  const auto tip = blocks ? as_u32(*blocks) : std::nullopt;
  if (!tip) return {K::NoAnswer, 0, state_.tip};
  if (still_syncing(*info)) return {K::Syncing, 0, *tip};
  return {K::NotKnownYet, 0, *tip};
}

BlockStanding BitcoinCoreChainView::block_standing(const BlockHash& hash, Height height) const {
  std::lock_guard lock(mu_);
  (void)height;
  return standing_of(hash);
}

std::optional<std::vector<uint8_t>> BitcoinCoreChainView::funding_tx_bytes(
    const OutPoint& op) const {
  std::lock_guard lock(mu_);
  const FundingConfirmation fc = funding_confirmation(op);
  std::optional<tx::Transaction> found;
  if (fc.kind == FundingConfirmation::Kind::InBlock) {
    if (auto it = state_.fundings.find(op.txid); it != state_.fundings.end()) {
      found = it->second.tx;
    } else if (fc.block_hash) {
      auto r = call("getrawtransaction", {tx::txid_hex(op.txid), 0, hash_hex(*fc.block_hash)});
      if (r) found = tx_from_hex(*r);
    }
  } else if (fc.kind == FundingConfirmation::Kind::Unconfirmed) {
    auto r = call("getrawtransaction", {tx::txid_hex(op.txid), 0});
    if (r) found = tx_from_hex(*r);
  }
  // Only the transaction that really creates the output: its own id and an output at the index.
  if (!found || found->txid() != op.txid || op.vout >= found->outputs.size()) return std::nullopt;
  return found->encode();
}

std::vector<OutPoint> BitcoinCoreChainView::block_outputs_paying(Height height,
                                                                 const Script& spk) const {
  std::lock_guard lock(mu_);
  std::vector<OutPoint> found;
  auto bh = call("getblockhash", {height});
  if (!bh) {
    no_block_at(height, bh.error());
    return found;
  }
  auto hash = parse_blockhash(*bh);
  if (!hash) return found;
  auto block = call("getblock", {hash_hex(*hash), 2});
  if (!block && is_own_answer("getblock", block.error())) {
    // Not found, the block it just named at that height: the chain moved between the two reads.
    ++state_.unanswered;
    state_.node_online = false;
    state_.last_rpc_error =
        "getblock: the chain changed between two reads (the block just named "
        "at height " +
        std::to_string(height) + " is not found) — read again";
    return found;
  }
  const auto read = block ? read_block(*block, 2) : std::nullopt;
  if (!read) return found;
  if (read->height != height) {
    // The block named at that height says it stands at another: the chain moved between reads.
    ++state_.unanswered;
    state_.node_online = false;
    state_.last_rpc_error =
        "getblock: the chain changed between two reads (the block just named "
        "at height " +
        std::to_string(height) + " stands at " + std::to_string(read->height) + ") — read again";
    return found;
  }
  for (size_t i = 0; i < read->txs.size(); ++i) {
    const auto& outs = read->txs[i].outputs;
    for (size_t n = 0; n < outs.size(); ++n)
      if (outs[n].script_pubkey == spk)
        found.push_back(OutPoint{read->ids[i], static_cast<uint32_t>(n)});
  }
  return found;
}

bool BitcoinCoreChainView::node_online() const {
  std::lock_guard lock(mu_);
  return state_.node_online;
}

uint64_t BitcoinCoreChainView::unanswered_requests() const {
  std::lock_guard lock(mu_);
  return state_.unanswered;
}

std::optional<std::string> BitcoinCoreChainView::last_rpc_error() const {
  std::lock_guard lock(mu_);
  return state_.last_rpc_error;
}

}  // namespace quorvane::chain
