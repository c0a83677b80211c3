// The chain interface through which the protocol and the engine read the chain and relay
// transactions. Implemented by the Bitcoin Core client and the simulated chain, wrapped by the
// funding driver's pinned view.
//
// Only broadcast and submit_package report errors; every read folds a failure into an absent
// answer (tip_height: the last known tip), and callers read "absent" as "not yet".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "tx/outpoint.h"

namespace quorvane::chain {

using Height = uint32_t;
using Amount = uint64_t;
using FeeRate = uint64_t;  // sat/vB
using tx::OutPoint;
using tx::Txid;
using Script = std::vector<uint8_t>;
// A block's hash in the txid's byte form (display order reversed, as txids are).
using BlockHash = std::array<uint8_t, 32>;

// One block of the active chain: its height and hash.
struct BlockRef {
  Height height = 0;
  BlockHash hash{};
  bool operator==(const BlockRef&) const = default;
};

struct SpendStatus {
  enum class Tag : uint32_t { Unspent = 0, InMempool = 1, Confirmed = 2 };
  Tag tag = Tag::Unspent;
  Height height = 0;  // meaningful for Confirmed only

  static SpendStatus unspent() { return {Tag::Unspent, 0}; }
  static SpendStatus in_mempool() { return {Tag::InMempool, 0}; }
  static SpendStatus confirmed(Height h) { return {Tag::Confirmed, h}; }
  bool operator==(const SpendStatus& o) const {
    return tag == o.tag && (tag != Tag::Confirmed || height == o.height);
  }
};

// Where the node places a block it was asked about by its hash.
struct BlockStanding {
  enum class Kind : uint8_t {
    InBestChain,   // a block of the node's best chain, at `height`
    OffBestChain,  // a block the node knows and says is not in its best chain: a reorganisation
    NotKnownYet,   // the node has no such block: it is behind it (`tip` below `height` asked)
    Syncing,       // the node is still getting the blocks of its best chain: it cannot say yet
    NoAnswer,      // the node did not answer
  };
  Kind kind = Kind::NoAnswer;
  Height height = 0;  // InBestChain and OffBestChain: the block's height
  Height tip = 0;     // the node's tip as read beside the answer
  bool operator==(const BlockStanding&) const = default;
};

// One output's spend status read among many: the answer spend_status gives, and whether every
// request it rests on was answered. "Unspent" from a source that did not answer proves nothing.
struct SpendReading {
  SpendStatus status;
  bool answered = true;
  bool operator==(const SpendReading&) const = default;
};

// A confirmation height with the output's value when it could be read.
struct FundingReading {
  Height height = 0;
  std::optional<Amount> amount;
  bool operator==(const FundingReading&) const = default;
};

// The text of a broadcast or package the node refused for its fee (below its relay or mempool
// floor), carried by Error::Deadline.
inline constexpr std::string_view kFeeBelowFloor =
    "broadcast: fee below the current relay threshold";

// A transaction waiting in the node's mempool with everything that hangs on it: a replacement of
// it evicts the whole package, so it must pay more than `descendant_fees` and, on top, the
// node's incremental relay rate for its own size.
struct MempoolPackage {
  Amount fee = 0;                  // the transaction's own fee
  uint64_t vsize = 0;              // its own virtual size
  Amount descendant_fees = 0;      // its fee and its descendants' (all evicted with it)
  uint64_t descendant_vsize = 0;   // its size and its descendants'
  FeeRate incremental_rate = 1;    // sat/vB the node asks of a replacement for its own size
  // The same rate as the node reports it, in sat per 1,000 vbytes (not rounded up to whole
  // sat/vB: a node may ask a tenth of one).
  uint64_t incremental_sat_per_kvb = 1000;
  // The tip's height when the transaction entered the mempool, as the node says; absent when it
  // does not say. A reader takes it as no later than the tip it reads.
  std::optional<uint32_t> entry_height;
  bool operator==(const MempoolPackage&) const = default;
};

// What the source says of fee rates: its estimate for a confirmation soon, and its floor, the
// lowest rate at which it relays a transaction at all. Either may be absent.
struct FeeReading {
  std::optional<FeeRate> estimate;
  std::optional<FeeRate> floor;
  bool operator==(const FeeReading&) const = default;
};

class ChainView {
 public:
  virtual ~ChainView() = default;

  virtual Height tip_height() const = 0;
  // The tip with its block's hash, read together: a competing block of more work at the same
  // height changes the hash alone. Default: tip_height with no hash (all zeros), for views that
  // know no blocks.
  virtual BlockRef tip_block() const { return {tip_height(), {}}; }
  virtual std::optional<Height> funding_height(const OutPoint& op) const = 0;
  virtual std::optional<Amount> funding_amount(const OutPoint& op) const = 0;
  // Default: no estimate.
  virtual std::optional<FeeRate> estimated_feerate_sat_vb() const { return std::nullopt; }
  // The estimate and the floor, read together. A fee below the floor is never relayed, whatever
  // the estimate says. Default: estimated_feerate_sat_vb and no floor.
  virtual FeeReading fee_reading() const { return {estimated_feerate_sat_vb(), std::nullopt}; }
  virtual std::optional<Script> funding_spk(const OutPoint& op) const = 0;
  virtual SpendStatus spend_status(const OutPoint& op) const = 0;
  // The spend status of each of `ops`, in their order, read together: a source that answers for
  // many outputs at once (one question for every mempool spender, each block read once for all)
  // costs a pass the same however many coins it asks about. Later spend_txid, spend_block and
  // spending_witness_sig calls on the same outputs cost what they cost after spend_status.
  // Default: spend_status of each in turn, unanswered_requests compared around each.
  virtual std::vector<SpendReading> spend_statuses(std::span<const OutPoint> ops) const;
  virtual std::optional<Txid> spend_txid(const OutPoint& op) const = 0;
  // Default: funding_height, then (only when confirmed) funding_amount.
  virtual std::optional<FundingReading> verified_funding_reading(const OutPoint& op) const {
    auto h = funding_height(op);
    if (!h) return std::nullopt;
    return FundingReading{*h, funding_amount(op)};
  }
  // Default: funding_height. Never served from pinned readings.
  virtual std::optional<Height> authoritative_funding_height(const OutPoint& op) const {
    return funding_height(op);
  }
  virtual std::optional<std::array<uint8_t, 64>> spending_witness_sig(const OutPoint& op) const = 0;
  // The hash of the active chain's block at `height`; absent above the tip or when the source
  // cannot say. Default: absent, for views that know no blocks.
  virtual std::optional<BlockHash> block_hash_at(Height height) const {
    (void)height;
    return std::nullopt;
  }
  // Where the node places the block `hash` that once stood at `height`. Default, for views that
  // keep no block index: InBestChain while block_hash_at(height) is `hash`, OffBestChain when
  // another block stands there, NotKnownYet above the tip.
  virtual BlockStanding block_standing(const BlockHash& hash, Height height) const;
  // The block of the active chain that holds the confirmed spender of `op`; absent while the
  // spend is unconfirmed or unknown, or when the source cannot say. Default: absent.
  virtual std::optional<BlockRef> spend_block(const OutPoint& op) const {
    (void)op;
    return std::nullopt;
  }
  // The consensus bytes (witness included) of the transaction that creates `op`, while it is
  // confirmed in the active chain or waiting in the mempool; absent otherwise or when the source
  // cannot say. Default: absent.
  virtual std::optional<std::vector<uint8_t>> funding_tx_bytes(const OutPoint& op) const {
    (void)op;
    return std::nullopt;
  }
  // The consensus bytes (witness included) of the transaction `txid` wherever the source's index
  // holds it: in a block of the best chain, in a block that left it (a transaction index keeps
  // those), or in the mempool. Absent when it knows no such transaction or cannot say. Default:
  // absent, for views that keep no index.
  virtual std::optional<std::vector<uint8_t>> indexed_tx(const Txid& txid) const {
    (void)txid;
    return std::nullopt;
  }
  // The mempool entry of `txid` with its descendants; absent when it is not in the mempool or the
  // source cannot say. Default: absent, for views that keep no mempool.
  virtual std::optional<MempoolPackage> mempool_package(const Txid& txid) const {
    (void)txid;
    return std::nullopt;
  }
  // The transaction that spends `op` (in the mempool or in a block), serialized with its
  // witnesses. Default: none, for views that keep no spender.
  virtual std::optional<std::vector<uint8_t>> spending_tx(const OutPoint& op) const {
    (void)op;
    return std::nullopt;
  }
  // The outputs that pay `spk` in the active chain's block at `height`. Default: none, for views
  // that keep no blocks.
  virtual std::vector<OutPoint> block_outputs_paying(Height height, const Script& spk) const {
    (void)height;
    (void)spk;
    return {};
  }
  // Whether the source answered the latest query. An unreachable node reads as "unspent" and
  // "not confirmed", so a decision that acts on such an answer asks this right after it.
  // Default: true, for views whose source cannot go away (the simulated chain, test fakes).
  virtual bool node_online() const { return true; }
  // How many requests so far got no answer from the source (unreachable, timed out, an empty or
  // unreadable reply). Reads fold those into absent answers, so a caller that must not act on a
  // folded answer compares this count before and after its reads. Default: 0, for views whose
  // source cannot go away.
  virtual uint64_t unanswered_requests() const { return 0; }
  // "<method>: <error>" of the latest request that failed, when the view keeps one.
  virtual std::optional<std::string> last_rpc_error() const { return std::nullopt; }
  virtual Result<Txid> broadcast(std::span<const uint8_t> raw_tx) const = 0;
  // (parent id, child id)
  virtual Result<std::pair<Txid, Txid>> submit_package(std::span<const uint8_t> parent,
                                                       std::span<const uint8_t> child) const = 0;
};

// The node did not answer a request that a decision needed: "node did not answer (<detail>)",
// the detail being the view's last failed request or "no detail".
Error node_unanswered(const ChainView& chain);

// Whether a broadcast that failed may still have reached the node: the request went unanswered
// (`unanswered_before` is the view's count taken right before it), as opposed to a refusal the
// node gave.
bool broadcast_outcome_unknown(const ChainView& chain, uint64_t unanswered_before);

}  // namespace quorvane::chain
