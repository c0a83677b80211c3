// ChainView over a Bitcoin Core node. Every operation takes the view's one mutex before its
// first RPC and holds it until it returns, so requests through one view go out one at a time
// (each bounded by the transport's deadline). Reads never fail: node failures become absent
// answers or the last known tip; node_online and last_rpc_error tell the front end why.
//
// Two caches live as long as the view: confirmed funding transactions (keyed by txid) and the
// spenders found by spend resolution (keyed by outpoint). Both are re-checked against the node's
// active chain on every read and dropped when their block leaves it.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chain/chain_view.h"
#include "chain/rpc_transport.h"
#include "chain/scan_memory.h"
#include "tx/transaction.h"

namespace quorvane::chain {

struct FundingEntry {
  tx::Transaction tx;
  BlockHash block_hash{};
  Height height = 0;
};

struct SpendConfirmation {
  Height height = 0;
  BlockHash block_hash{};
};

struct SpendEntry {
  // Absent for a spender the scan memory named, until something asks for its bytes.
  std::optional<tx::Transaction> tx;
  std::optional<SpendConfirmation> confirmation;  // absent while only in the mempool
  Txid txid{};
  uint32_t input = 0;  // the index of its input that spends the output
};

// What a wallet has already seen of the chain, as its own files show it: the highest block they
// name (its coins' confirmations, its kept exits), and the blocks among them it knows by hash.
struct WalletSeen {
  Height height = 0;
  std::vector<BlockRef> blocks;
};

// The node's replies that the view reads member by member, each through one reader (below) that
// the answer check of every request (lacks_answer) and the view's operations share.

// A verbose "getblockheader" reply: the block's hash, its height, its confirmations (0 or below
// for a block outside the active chain).
struct HeaderReply {
  BlockHash hash{};
  Height height = 0;
  int64_t confirmations = 0;
};

// A "gettxout" reply that names an output: the block the node read it at, its confirmations (0
// for an output of a transaction in the mempool), its value and its script.
struct TxOutReply {
  BlockHash best{};
  int64_t confirmations = 0;
  Amount value = 0;
  Script script;
};

// A verbose "getblock" reply: the block's hash, height and parent (none for the genesis block
// only), and its transactions, which begin with its coinbase. Its header's fields hash to its
// hash, and its transactions' ids to the header's merkle root (and their witnesses to the
// coinbase's commitment): the transactions are the block's.
struct BlockReply {
  BlockHash hash{};
  Height height = 0;
  std::optional<BlockHash> parent;
  // Verbosity 2 and above: the transactions decoded from the reply's bytes, and their ids as
  // those bytes give them, in block order. What a reader uses of the block is read from these,
  // never from the reply's other members.
  std::vector<tx::Transaction> txs;
  std::vector<Txid> ids;
};

struct FundingConfirmation {
  enum class Kind : uint8_t { InBlock, Unconfirmed, NotFound, NodeFailure };
  Kind kind = Kind::NotFound;
  Height height = 0;                    // InBlock only
  std::optional<BlockHash> block_hash;  // InBlock only, when known
};

// What the node answered in one pass (see BitcoinCoreChainView::begin_pass). Each request is sent
// once a pass: a request asked again (the same method with the same parameters) gets the answer the
// node gave it, and each funding transaction's confirmation is read once for all its outputs. What
// one pass reads is so one chain: a block is believed in the best chain only where the node named
// it at its height in that pass ("getblockhash"), never by its own header's word. Only answers are
// kept (a result, or the method's own "not there"); they are dropped when the pass ends, after
// every send (the mempool may have changed), and when a reading met the chain moving under it.
struct PassAnswers {
  std::map<std::string, RpcResult<Json>> replies;
  std::map<Txid, FundingConfirmation> fundings;
  // The blocks the node named at their height in this pass, by hash.
  std::map<BlockHash, Height> named;
};

// The view's mutable state, all behind one mutex.
struct IndexState {
  // "<method>: <error display>" of the latest failed RPC; never cleared by a success.
  std::optional<std::string> last_rpc_error;
  std::map<OutPoint, SpendEntry> spends;
  std::map<Txid, FundingEntry> fundings;
  Height tip = 0;
  // The latest tip the node named with its hash ("getblockchaininfo"): a UTXO answer read at that
  // block is known to stand up to its height.
  std::optional<BlockRef> tip_seen;
  // The tip the node gave in the open pass (since begin_pass): no block of its best chain stands
  // above it, so a reply that puts one there proves nothing (see above_tip).
  std::optional<Height> pass_tip;
  // The tip read during the spend reading under way (read_settled), which its block scan reads up
  // to rather than asking again.
  std::optional<Height> reading_tip;
  bool node_online = true;
  uint64_t unanswered = 0;  // requests with no answer (see is_own_answer)
  // The chain the node must follow (empty: any), whether it has said it does, and, once it named
  // another one, the refusal every later request gets instead of reaching it.
  std::string required_chain;
  bool chain_confirmed = false;
  // Whether the node must keep a synced transaction index, and whether it has said it does.
  bool require_tx_index = false;
  bool index_confirmed = false;
  // The node's block count as it said when it named its chain: its index must have reached it.
  std::optional<Height> synced_blocks;
  // The refusal of a node on another chain or without the index, while it stands.
  std::optional<std::string> chain_refusal;
  // What the wallet has already seen of the chain (require_caught_up), and whether the node has
  // shown it caught up with that since it last came back.
  std::optional<WalletSeen> seen;
  bool seen_confirmed = false;
  // The node answered "gettxspendingprevout" with "no such method" (older than Bitcoin Core 24):
  // mempool spenders are found by reading the mempool. Asked again once the node comes back.
  bool lacks_spending_prevout = false;
  // While a pass is open (begin_pass), the unanswered count it began at: once a request of the
  // pass goes unanswered, the pass asks the node nothing more.
  std::optional<uint64_t> pass_base;
  // What the open pass read (none outside a pass: there each reading stands alone).
  std::optional<PassAnswers> pass;
  // Set by a spend reading that met the node saying "not there" of a block the same reading had
  // just seen it hold (a height at or below the tip it gave, a block it named), or two of its
  // answers that contradict each other: the chain moved, or the node's answers say nothing.
  bool chain_moved = false;
  // What the reading met, when it was a contradiction (else the chain moved under a scan).
  std::optional<std::string> moved_why;
  // The unanswered count the spend reading under way began at.
  uint64_t reading_base = 0;
  // Whether a spend reading is under way (read_settled): a contradiction it meets is read again.
  bool in_reading = false;
  // The outputs of transactions the view read by their id (checked against the id their bytes
  // give): what an answer about one of those outputs must name.
  std::map<Txid, std::vector<tx::TxOut>> outputs;
};

// What the node said when asked which chain it follows.
struct ChainCheck {
  enum class Kind : uint8_t {
    Matches,     // the required chain (or none is required)
    Other,       // another chain: `detail` names both, and the view asks the node nothing more
    Unanswered,  // no answer naming a chain (node unreachable, an error, no "chain"): `detail`
  };
  Kind kind = Kind::Unanswered;
  std::string detail;
};

// Outcome of a single-object read: a non-null value, absent (null, or -5 where it applies), or
// any other failure.
struct FetchOutcome {
  enum class Kind : uint8_t { Value, Absent, Failed };
  Kind kind = Kind::Failed;
  Json value;
};

// A "gettxout" read: the output the node names (Value), its "not there" (Absent), or no answer.
struct TxOutOutcome {
  FetchOutcome::Kind kind = FetchOutcome::Kind::Failed;
  TxOutReply out;  // Value only
};

enum class HeaderStatus : uint8_t { Active, Stale, NoSuchBlock, Failed };
struct HeaderInfo {
  HeaderStatus status = HeaderStatus::Failed;
  Height height = 0;  // Active and Stale only
  // Active and Stale: the node holds the block itself ("nTx" above 0), not only its header.
  bool has_block = false;
};

// A block read with its transaction ids ("getblock" at verbosity 1): where it stands, as a header
// probe says it, and the ids of its transactions (their merkle root its header's, its header's
// fields its hash). Read where a spend or a funding is decided by the block that holds it.
struct BlockIds {
  HeaderInfo info;
  std::vector<Txid> ids;
  bool holds(const Txid& id) const { return std::ranges::find(ids, id) != ids.end(); }
};

class BitcoinCoreChainView final : public ChainView {
 public:
  explicit BitcoinCoreChainView(std::unique_ptr<RpcTransport> transport);
  // Settles the open pass's spend memory (see begin_pass) before the memory is written.
  ~BitcoinCoreChainView() override;

  Height tip_height() const override;
  // "getblockchaininfo": "blocks" and "bestblockhash", one request; a reply without them falls
  // back to tip_height (no hash).
  BlockRef tip_block() const override;
  std::optional<Height> funding_height(const OutPoint& op) const override;
  std::optional<Amount> funding_amount(const OutPoint& op) const override;
  // Smart fee estimate (2 blocks, conservative) raised to the mempool and relay floors.
  std::optional<FeeRate> estimated_feerate_sat_vb() const override;
  // The estimate as above, and the floor: the larger of "mempoolminfee" and "minrelaytxfee" (none
  // when "getmempoolinfo" fails). Two requests, under one lock.
  FeeReading fee_reading() const override;
  std::optional<Script> funding_spk(const OutPoint& op) const override;
  SpendStatus spend_status(const OutPoint& op) const override;
  // Many outputs, one reading: cached spenders re-checked once per block or spender they share;
  // for the others each funding transaction's confirmation once (none for an output whose scan
  // memory still holds), every mempool spender in one "gettxspendingprevout", and one block scan
  // from the lowest block any of them still needs, each block read once for all and the progress
  // kept in the scan memory. Where that scan would cost more requests than asking "gettxout" of
  // the outputs below some height, those are asked instead, and an unspent answer is remembered
  // as far as the tip. The answers are cached as spend_status caches them.
  std::vector<SpendReading> spend_statuses(std::span<const OutPoint> ops) const override;
  std::optional<Txid> spend_txid(const OutPoint& op) const override;
  // First 64 bytes of the first witness element of the input spending `op`, when that element
  // has at least 64 bytes.
  std::optional<std::array<uint8_t, 64>> spending_witness_sig(const OutPoint& op) const override;
  // "getblockhash"; absent above the tip or when the node does not answer.
  std::optional<BlockHash> block_hash_at(Height height) const override;
  // "getblockheader" of `hash`: in the active chain (confirmations above 0); OffBestChain when
  // the node holds that block outside its active chain ("nTx" above 0), whatever else it is doing;
  // else (no such block, or only its header) read with "getblockchaininfo": Syncing while the
  // node says it is still downloading (still_syncing), NotKnownYet otherwise. `height` is not
  // asked.
  BlockStanding block_standing(const BlockHash& hash, Height height) const override;
  // The block spend resolution found the spender in (re-checked against the active chain).
  std::optional<BlockRef> spend_block(const OutPoint& op) const override;
  // The funding transaction as the funding reads found it (confirmed in the active chain), else
  // the node's copy of a transaction still in its mempool.
  std::optional<std::vector<uint8_t>> funding_tx_bytes(const OutPoint& op) const override;
  // "getrawtransaction" of `txid` without a block: the node's transaction index answers for
  // blocks that left the best chain too. The bytes only when they decode as that transaction.
  std::optional<std::vector<uint8_t>> indexed_tx(const Txid& txid) const override;
  // "getmempoolentry" (fees in BTC: "fees.base", "fees.descendant"; "vsize", "descendantsize")
  // and the incremental relay fee of "getmempoolinfo".
  std::optional<MempoolPackage> mempool_package(const Txid& txid) const override;
  // The spender that spend resolution found (and keeps), serialized with its witnesses.
  std::optional<std::vector<uint8_t>> spending_tx(const OutPoint& op) const override;
  // One "getblockhash" and one "getblock" (verbosity 2): the outputs whose script's hex is the
  // hex of `spk`. None when the node cannot answer or has no block at that height.
  std::vector<OutPoint> block_outputs_paying(Height height, const Script& spk) const override;
  // Decodes the bytes first (Validation "broadcast: undecodable transaction", no RPC); a node
  // that already holds or has confirmed the transaction counts as success. Returns the locally
  // computed txid.
  Result<Txid> broadcast(std::span<const uint8_t> raw_tx) const override;
  // Relays parent + child through "submitpackage"; returns the local ids. No refusal counts as
  // success; -32601 is Unimplemented "submitpackage requires Bitcoin Core 26+".
  Result<std::pair<Txid, Txid>> submit_package(std::span<const uint8_t> parent,
                                               std::span<const uint8_t> child) const override;

  // Whether the node answered the latest RPC (a result, or an error that is the method's own
  // answer: see is_own_answer).
  bool node_online() const override;
  // RPCs that got no JSON-RPC answer (transport failures), counted over the view's life.
  uint64_t unanswered_requests() const override;
  // "<method>: <error>" of the latest failed RPC, if any.
  std::optional<std::string> last_rpc_error() const override;

  // The chain the node must follow, as Bitcoin Core names it ("regtest", "testnet4"). From then
  // on the view asks the node which chain it follows ("getblockchaininfo", member "chain") before
  // any other request, until it gets an answer; the node is asked that once. While it has not
  // answered, a request fails as that question did (last_rpc_error names the request). A node
  // that names another chain gets no further request: every read answers as for an unreachable
  // node, every broadcast fails, and last_rpc_error says which chain it follows and which this
  // wallet needs.
  //
  // The node is asked again whenever it comes back: after a request it did not answer (the
  // transport failed, or the node is still loading, error -28), the next request is preceded by
  // the question. An error reply to the question, or an answer naming no chain, counts as no
  // answer (node_online false, unanswered_requests grows).
  void require_chain(std::string chain);
  // From now on the node must also keep a transaction index, and have caught up with it: once it
  // has named the required chain it is asked ("getindexinfo" "txindex") before anything else, and
  // asked again whenever it comes back, as for the chain. A node without the index is refused as
  // a node of another chain is (the refusal names -txindex=1); one still building it, or an
  // error reply, is no answer.
  void require_tx_index();
  // The node must also have caught up: one that says it is still downloading (still_syncing), or
  // whose transaction index lags its blocks, has not answered yet (asked again, as a node still
  // building its index is). Headers it holds without their blocks hold nothing back.
  //
  // Asks now, when the node has not said yet (the wallet's requirement of require_caught_up
  // included). Without a required chain or wallet: Matches, no request.
  ChainCheck check_chain() const;
  // From now on the node must also have caught up with what the wallet has seen: `seen`, and the
  // highest block the scan memory keeps (remember_scans). Once the node has followed the required
  // chain (and index), and again whenever it comes back, its tip is compared with the highest
  // block seen (no request while the tip it named with its chain reaches it). A tip below it is a
  // node that has not caught up, and it has not answered yet (asked again, as a node still
  // syncing is), unless the node holds the highest block the wallet knows by hash outside its best
  // chain: it has been there and left it, a reorganisation the wallet answers like any other.
  void require_caught_up(WalletSeen seen);
  // For loops that go on while the node is refused: a node that named another chain is asked
  // once more which chain it follows (and nothing else); one back on the required chain is used
  // again. No request in any other state.
  void ask_chain_again() const;
  // The refusal of a node that named another chain (or keeps no transaction index, when one is
  // required), while it stands.
  std::optional<std::string> chain_refusal() const;

  // From now on a spend lookup that scans blocks for a confirmed spender starts after the last
  // block an earlier lookup (of this view or of an earlier run with the same memory) knew to hold
  // none, once the node shows that block still at its height; it keeps its own progress there.
  // Without a memory every scan starts at the funding block.
  //
  // The memory keeps only what a whole pass proved: what the lookups of a pass read is kept when
  // the pass ends (the next begin_pass, or the view going away) with every request of it answered,
  // and dropped otherwise; outside a pass, each lookup is a pass of its own. What the memory held
  // of an output that a pass found it cannot stand for (its block left the chain, the node's
  // answers about it contradict each other) is dropped at once.
  void remember_scans(std::unique_ptr<ScanMemory> memory);

  // A pass: from begin_pass on (until the next begin_pass opens a new one), once a request goes
  // unanswered (or the node's answers contradict each other), every later request of the pass is
  // answered as unanswered without being sent, so a node that fails keeps a pass short. Within a
  // pass the node is asked each thing once (PassAnswers): a pass costs a request per transaction,
  // block and output it reads, however often its steps ask. Before the first begin_pass every
  // request is sent. Ends the pass before it (see remember_scans).
  void begin_pass();
  // Whether the node left a request of the open pass unanswered.
  bool pass_unanswered() const;

  // Runs `fn` with the view's lock held, for callers (the serve scheduler) that resolve spends
  // directly; `fn` receives a handle whose resolve_spend runs without re-locking.
  class Locked {
   public:
    SpendStatus resolve_spend(const OutPoint& op) { return view_.resolve_spend(op); }

   private:
    friend class BitcoinCoreChainView;
    explicit Locked(const BitcoinCoreChainView& v) : view_(v) {}
    const BitcoinCoreChainView& view_;
  };
  template <class Fn>
  auto with_lock(Fn&& fn) const {
    std::lock_guard lock(mu_);
    Locked handle(*this);
    return fn(handle);
  }

 private:
  // Everything below runs with mu_ held.
  // Every request of the view goes through here: the chain check first, then send.
  RpcResult<Json> call(const char* method, std::vector<Json> params) const;
  // One request with the bookkeeping of node_online, unanswered and last_rpc_error.
  RpcResult<Json> send(const char* method, std::vector<Json> params) const;
  // Nothing once the node is known to follow the required chain; else asks it, and answers the
  // failure that stands in for the caller's request while the chain is not confirmed.
  std::optional<RpcClientError> chain_gate(const char* method) const;
  // Nothing once the node is known to have caught up with the wallet (or none is required); else
  // asks it (require_caught_up), and answers the failure that stands in for the caller's request
  // while it has not.
  std::optional<RpcClientError> wallet_gate(const char* method) const;
  // The node's failure to say what a gate asked, standing for `method`, the request it kept from
  // being sent: no answer (node_online false, unanswered grows), the next request asks again.
  RpcClientError unanswered_for(const char* method, std::string why) const;
  Height tip() const;
  // The key a request's answer is kept under in the pass: its method and parameters.
  static std::string reply_key(const char* method, const std::vector<Json>& params);
  // Forgets what the open pass read (a send may have changed the mempool, or the chain moved).
  void forget_pass() const;
  // The pass learnt that the best chain holds block `hash` at `height` (the node named it so).
  void name_block(Height height, const BlockHash& hash) const;
  // "getblockhash" of `height`, once a pass: the block the best chain holds there, or none for the
  // node's "no block at that height"; `answered` goes false when the node did not answer.
  std::optional<BlockHash> best_block_at(Height height, bool& answered) const;
  // Whether the best chain holds `hash` at `height`, as "getblockhash" of that height says in this
  // pass. A reply of `method` that put the block there when the best chain has another block (or
  // none) there is no answer: counted as unanswered, saying why.
  bool in_best_chain(const BlockHash& hash, Height height, const char* method) const;
  // Whether the node's best chain cannot hold a block at `h`: it stands above the tip the node gave
  // in this pass, read again when it does (one "getblockcount"). Such a reply of `method` (or a
  // tip the node did not give) is no answer: counted as unanswered, saying why.
  bool above_tip(Height h, const char* method) const;
  // "getblockheader" of `hash`. A header the node puts in its best chain above its tip is Failed.
  HeaderInfo header_info(const BlockHash& hash) const;
  // "getblock" of `hash` at verbosity 1: as header_info for where it stands (a block of the best
  // chain above the tip is Failed), with its transaction ids.
  BlockIds block_ids(const BlockHash& hash) const;
  // After "getblockhash" of `height` failed with `e`: when that was the node's "no block at that
  // height" for a height at or below the tip it gave before, and the tip read again still covers
  // it, the chain moved between the reads and the answer counts as none.
  void no_block_at(Height height, const RpcClientError& e) const;
  // block_standing with the lock held.
  BlockStanding standing_of(const BlockHash& hash) const;
  // "gettxout" of `op`. An output it names must be `op`'s (its value and script): checked when
  // the view knows `op`'s transaction, and with `prove` when it does not (its transaction read by
  // its id first, one request). Another output, or one the transaction does not have, is no
  // answer (Failed).
  TxOutOutcome fetch_txout(const OutPoint& op, bool include_mempool, bool prove = false) const;
  // `op`'s output as the view knows it from its transaction, read by its id (`fetch`: asked now
  // when not known yet). None when not known, or (with `known` false) when the node did not give
  // the transaction; `known` true and none: the transaction has no such output.
  std::optional<tx::TxOut> output_of(const OutPoint& op, bool fetch, bool& known) const;
  // Counts what `method` answered as no answer, saying `why`.
  void no_answer(const char* method, const std::string& why) const;
  // Whether a "gettxout" reply names `expected` (its value and script); when it does not (or
  // there is no such output), the reply counts as no answer.
  bool is_output(const TxOutReply& reply, const tx::TxOut* expected) const;
  // The node said `op` is gone from its UTXO set, yet no spender of it is anywhere up to its tip:
  // the answers contradict each other. The reading is read again (the chain may have moved
  // between them) and, if that goes on, counts as unanswered; what the memory kept of `op` is
  // dropped. Answers unspent.
  SpendStatus contradicted(const OutPoint& op) const;
  // Ends the open pass's memory (see remember_scans): kept when `answered`, else dropped.
  void settle_scans(bool answered) const;
  FetchOutcome fetch_tx_verbose(const Txid& txid) const;
  FetchOutcome fetch_tx_in_block(const Txid& txid, const BlockHash& hash) const;
  // Where `op`'s transaction stands, read once a pass for all its outputs (read_funding).
  FundingConfirmation funding_confirmation(const OutPoint& op) const;
  FundingConfirmation read_funding(const OutPoint& op) const;
  std::optional<tx::TxOut> funding_output(const OutPoint& op) const;
  // Answers read once in one spend reading (of one output or many), each with whether the node
  // answered it: block headers by hash, verbose transactions by id, block hashes by height.
  struct ReadMemo;
  SpendStatus resolve_spend(const OutPoint& op) const;
  // The cached spender of `op` checked against the node: its answer, or none when there is no
  // entry or the entry was just dropped. `answered` goes false when a read it rests on did not.
  std::optional<SpendStatus> resolve_cached(const OutPoint& op, ReadMemo& memo,
                                            bool& answered) const;
  // The spender the scan memory keeps for `op`, once its block is shown still at its height (the
  // view then caches it as if found now): confirmed there. None when nothing is kept or the block
  // left the chain (the kept spend is dropped); unspent with `answered` false when the node did
  // not say.
  std::optional<SpendStatus> resolve_kept(const OutPoint& op, ReadMemo& memo, bool& answered) const;
  // Keeps, from a UTXO answer that holds `op` in a block ("gettxout", checked to name `op`), that
  // no block up to the one it was read at spends it, when that block is the tip the node last
  // named (its height known). Whether it was kept.
  bool keep_unspent(const OutPoint& op, const TxOutReply& txout) const;
  SpendStatus resolve_uncached(const OutPoint& op) const;
  // The spender kept for `op` with its bytes, read from its block when the memory named it.
  const tx::Transaction* spender_tx(const OutPoint& op) const;
  std::vector<SpendReading> resolve_spends(std::span<const OutPoint> ops) const;
  // A spend reading (`read`), read again (at most three readings in all) while the chain moved
  // under it; when it still moves, the reading counts as unanswered.
  template <class Read>
  auto read_settled(Read read) const;
  // The mempool spenders of `ops` (each checked to be a transaction that spends its output),
  // named by the node in one request or, on a node without "gettxspendingprevout", found by one
  // read of its mempool for all. `answered` goes false when a request went unanswered.
  std::map<OutPoint, std::pair<tx::Transaction, Txid>> mempool_spenders(
      std::span<const OutPoint> ops, bool& answered) const;

  std::unique_ptr<RpcTransport> transport_;
  mutable std::mutex mu_;
  mutable IndexState state_;
  std::unique_ptr<ScanMemory> scans_;  // guarded by mu_ like state_
};

// The error a node answers every request with while it loads its block index and wallets.
inline constexpr int64_t kNodeWarmingUp = -28;

// ---- Decoders and mappings shared by the view's operations (exposed for tests) ----------------

// Whether the node's error to `method` is that method's own answer ("not there": -5 for a
// transaction or block it does not have, -8 for a height above its tip; a refusal of a
// transaction; -32601 from a method a node may lack). Every other error, and every transport
// failure, is no answer: the view counts it as unanswered and nothing is decided on it.
bool is_own_answer(std::string_view method, const RpcClientError& e);
// What a reply of `method` (asked with `params`) lacks to be an answer: none when its result is
// what the method returns, for what was asked (a height; a block hash; the header, or the block,
// of the hash asked, a block holding its coinbase; the transaction of the id asked; an output
// with its best block, confirmations, value and script; one answer per output asked, ...) or
// that method's own "not there" (a null output of "gettxout"); else the text that says what it
// lacks. A null or missing result where a value is due is no answer.
std::optional<std::string> lacks_answer(std::string_view method, const std::vector<Json>& params,
                                        const Json& result);
// Why a node's "getblockchaininfo" answer shows it still syncing, or none: the one rule every
// command and check follows. A node is still syncing only when it says it is downloading (initial
// block download); more headers than blocks is no reason (a block announced before it arrives, or
// withheld). Members it leaves out say nothing either way; a chain of the genesis block alone with
// no header beyond it (a fresh regtest node) has nothing to download. (A transaction index behind
// its blocks is the chain check's other reason to wait: require_tx_index.)
std::optional<std::string> still_syncing(const Json& chain_info);

// Whether a verbose "getblockheader" reply's header fields (version, parent, merkle root, time,
// bits, nonce) hash to `hash`: only then is it the header of that block.
bool header_hashes_to(const Json& reply, const BlockHash& hash, Height height);

// The readers of the node's replies (see HeaderReply, TxOutReply, BlockReply): none when a member
// is missing or malformed. A block of `verbosity` 1 lists its transactions by id, of 2 or more as
// objects with their bytes ("hex"), whose first must be its coinbase; either way the ids must
// give the header's merkle root and the header's fields the block's hash. `lacking` says what
// the block reply lacks.
std::optional<HeaderReply> read_header(const Json& v);
std::optional<TxOutReply> read_txout(const Json& v);
std::optional<BlockReply> read_block(const Json& v, int64_t verbosity,
                                     std::string* lacking = nullptr);

// A JSON string of hex that consensus-decodes as one transaction using every byte.
std::optional<tx::Transaction> tx_from_hex(const Json& v);
// A JSON string of exactly 64 hex digits in display order.
std::optional<BlockHash> parse_blockhash(const Json& v);
// True when "vin" holds an input spending (txid_hex, vout); coinbase inputs never match.
bool vin_spends(const Json& verbose_tx, std::string_view txid_hex, uint32_t vout);
// BTC/kvB (a number in [0, 1]) to sat/vB, rounded up, at least 1.
std::optional<FeeRate> btc_per_kvb_to_sat_vb(const Json* v);
// The reject table, matched in row order on ASCII-lower-cased text.
std::optional<Error> classify_reject(std::string_view lower_text);
// A node refusal of "sendrawtransaction": already-known answers are success (the local txid).
Result<Txid> map_send_error(const Txid& txid, int64_t code, std::string_view message);
// A "submitpackage" answer whose package_msg is not "success".
Error map_package_result(const Json& answer);
// The refusal of a node on chain `actual` (as the node wrote it, cut to 40 bytes) for a wallet
// that needs `required`.
std::string chain_mismatch_text(std::string_view actual, std::string_view required);

}  // namespace quorvane::chain
