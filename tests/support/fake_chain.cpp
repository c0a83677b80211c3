/*
 * Implements the scriptable chain: setters fill maps under mu_, and most ChainView answers take
 * mu_, pass through down() to count the call and fold an unreachable node into an absent answer,
 * then read the maps. Block hashes are computed from a height and the branch covering it, so
 * reorganise_from only records where a branch starts and which hashes left. Accepted broadcasts
 * and packages are recorded, and scripted failures come from FIFO queues. Methods that fall back
 * to ChainView's defaults release mu_ first.
 */
#include "support/fake_chain.h"

#include "crypto/hash.h"
#include "tx/transaction.h"

namespace quorvane::testing {

namespace {
// The real txid when the bytes decode as a transaction, else a stand-in hash of the bytes.
Txid id_of(std::span<const uint8_t> raw) {
  // A failed decode falls back to a double SHA-256 of the bytes, so the same bytes get the same id
  // either way.
  auto tx = tx::Transaction::decode(raw);
  if (tx) return tx->txid();
  return crypto::sha256d(raw);
}
}  // namespace

void FakeChain::set_tip(Height h) {
  std::lock_guard lk(mu_);
  tip_ = h;
}

void FakeChain::confirm(const OutPoint& op, Height h, std::optional<Amount> value,
                        std::optional<Script> spk) {
  std::lock_guard lk(mu_);
  // Replaces any earlier record for op; unconfirm removes it so every funding read answers
  // nothing.
  outputs_[op] = Output{h, value, std::move(spk)};
}

void FakeChain::unconfirm(const OutPoint& op) {
  std::lock_guard lk(mu_);
  outputs_.erase(op);
}

void FakeChain::set_fee_rate(std::optional<uint64_t> rate) {
  std::lock_guard lk(mu_);
  fee_rate_ = rate;
}

void FakeChain::set_fee_floor(std::optional<uint64_t> floor) {
  std::lock_guard lk(mu_);
  fee_floor_ = floor;
}

void FakeChain::set_spend(const OutPoint& op, SpendStatus status, std::optional<Txid> txid,
                          std::optional<std::array<uint8_t, 64>> witness_sig) {
  std::lock_guard lk(mu_);
  spends_[op] = Spend{status, txid, witness_sig};
}

void FakeChain::set_authoritative(const OutPoint& op, std::optional<Height> h) {
  std::lock_guard lk(mu_);
  authoritative_[op] = h;
}

void FakeChain::reorganise_from(Height h) {
  std::lock_guard lk(mu_);
  // Collects the hashes from h to the tip before the branch table changes, so hash_at still gives
  // the old hashes that are leaving; block_standing then reports them OffBestChain.
  for (Height at = h; at <= tip_; ++at) left_.insert(hash_at(at));
  // Branches starting at h or above are dropped and h opens one numbered one past the remaining
  // count: with {10: 1}, reorganise_from(20) gives {10: 1, 20: 2}, so heights 10 to 19 keep their
  // hashes.
  branches_.erase(branches_.lower_bound(h), branches_.end());
  branches_[h] = static_cast<uint32_t>(branches_.size() + 1);
}

void FakeChain::set_funding_tx(const OutPoint& op, std::vector<uint8_t> bytes) {
  std::lock_guard lk(mu_);
  funding_txs_[op] = std::move(bytes);
}

chain::BlockHash FakeChain::hash_at(Height h) const {
  uint32_t branch = 0;
  // The branch is the entry with the greatest start at or below h; heights below every start are
  // branch 0. Takes no lock: callers hold mu_.
  if (auto it = branches_.upper_bound(h); it != branches_.begin()) branch = std::prev(it)->second;
  chain::BlockHash hash;
  hash.fill(0xBB);
  // Bytes 0 to 3 hold the height and 4 to 7 the branch, least significant first: height 2 on
  // branch 1 differs from height 2 on branch 0 only in byte 4.
  for (int i = 0; i < 4; ++i) {
    hash[i] = static_cast<uint8_t>(h >> (8 * i));
    hash[4 + i] = static_cast<uint8_t>(branch >> (8 * i));
  }
  return hash;
}

chain::BlockStanding FakeChain::block_standing(const chain::BlockHash& hash, Height height) const {
  using K = chain::BlockStanding::Kind;
  std::lock_guard lk(mu_);
  // Order matters: an unreachable node answers NoAnswer before any lookup, and a hash counts as in
  // the best chain only at a height no higher than the tip.
  if (down(kBlockHash)) return {K::NoAnswer, 0, tip_};
  if (height <= tip_ && hash_at(height) == hash) return {K::InBestChain, height, tip_};
  if (left_.contains(hash)) return {K::OffBestChain, height, tip_};
  return {K::NotKnownYet, 0, tip_};
}

std::optional<chain::BlockHash> FakeChain::block_hash_at(Height height) const {
  std::lock_guard lk(mu_);
  if (down(kBlockHash) || height > tip_) return std::nullopt;
  return hash_at(height);
}

std::optional<chain::BlockRef> FakeChain::spend_block(const OutPoint& op) const {
  std::lock_guard lk(mu_);
  if (down(kSpendBlock)) return std::nullopt;
  auto it = spends_.find(op);
  // Only a Confirmed spend has a block; its hash follows the current branch, so after a
  // reorganisation over that height the answer changes.
  if (it == spends_.end() || it->second.status.tag != SpendStatus::Tag::Confirmed)
    return std::nullopt;
  const Height h = it->second.status.height;
  return chain::BlockRef{h, hash_at(h)};
}

std::optional<std::vector<uint8_t>> FakeChain::funding_tx_bytes(const OutPoint& op) const {
  std::lock_guard lk(mu_);
  if (down(kFundingTx)) return std::nullopt;
  auto it = funding_txs_.find(op);
  if (it == funding_txs_.end()) return std::nullopt;
  return it->second;
}

void FakeChain::fail_next_broadcasts(std::vector<Error> errors) {
  std::lock_guard lk(mu_);
  for (auto& e : errors) broadcast_failures_.push_back(std::move(e));
}

void FakeChain::fail_next_packages(std::vector<Error> errors) {
  std::lock_guard lk(mu_);
  for (auto& e : errors) package_failures_.push_back(std::move(e));
}

void FakeChain::set_unreachable(bool down) {
  std::lock_guard lk(mu_);
  unreachable_ = down;
}

void FakeChain::lose_next_broadcast_reply() {
  std::lock_guard lk(mu_);
  lose_reply_ = true;
}

bool FakeChain::down(Op op) const {
  // Every read counts, reachable or not, and online_ follows the latest read; callers must hold
  // mu_.
  count(op);
  online_ = !unreachable_;
  if (!unreachable_) return false;
  ++unanswered_;
  last_error_ = "fake: transport: Couldn't connect to server";
  return true;
}

bool FakeChain::node_online() const {
  std::lock_guard lk(mu_);
  return online_;
}

uint64_t FakeChain::unanswered_requests() const {
  std::lock_guard lk(mu_);
  return unanswered_;
}

std::optional<std::string> FakeChain::last_rpc_error() const {
  std::lock_guard lk(mu_);
  return last_error_;
}

// Observation reads take mu_ but never go through down, so they neither count nor change online_.
size_t FakeChain::calls(Op op) const {
  std::lock_guard lk(mu_);
  return calls_[op];
}

size_t FakeChain::total_calls() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto c : calls_) n += c;
  return n;
}

std::vector<std::vector<uint8_t>> FakeChain::broadcasts() const {
  std::lock_guard lk(mu_);
  return broadcasts_;
}

std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> FakeChain::packages() const {
  std::lock_guard lk(mu_);
  return packages_;
}

Height FakeChain::tip_height() const {
  std::lock_guard lk(mu_);
  // The reachability result is ignored: the set tip is answered even while unreachable, though the
  // read still counts.
  down(kTip);
  return tip_;
}

chain::BlockRef FakeChain::tip_block() const {
  std::lock_guard lk(mu_);
  if (down(kTip)) return {tip_, {}};
  return {tip_, hash_at(tip_)};
}

std::optional<Height> FakeChain::funding_height(const OutPoint& op) const {
  std::lock_guard lk(mu_);
  if (down(kFundingHeight)) return std::nullopt;
  auto it = outputs_.find(op);
  if (it == outputs_.end()) return std::nullopt;
  return it->second.height;
}

std::optional<Amount> FakeChain::funding_amount(const OutPoint& op) const {
  std::lock_guard lk(mu_);
  if (down(kFundingAmount)) return std::nullopt;
  auto it = outputs_.find(op);
  if (it == outputs_.end()) return std::nullopt;
  return it->second.value;
}

std::optional<chain::FeeRate> FakeChain::estimated_feerate_sat_vb() const {
  {
    std::lock_guard lk(mu_);
    if (down(kFeeRate)) return std::nullopt;
    if (fee_rate_) return fee_rate_;
  }
  return ChainView::estimated_feerate_sat_vb();
}

chain::FeeReading FakeChain::fee_reading() const {
  // estimated_feerate_sat_vb takes mu_ itself, so it runs before the lock here; the floor stays
  // absent while unreachable.
  chain::FeeReading out{estimated_feerate_sat_vb(), std::nullopt};
  std::lock_guard lk(mu_);
  if (!unreachable_) out.floor = fee_floor_;
  return out;
}

std::optional<Script> FakeChain::funding_spk(const OutPoint& op) const {
  std::lock_guard lk(mu_);
  if (down(kFundingSpk)) return std::nullopt;
  auto it = outputs_.find(op);
  if (it == outputs_.end()) return std::nullopt;
  return it->second.spk;
}

SpendStatus FakeChain::spend_status(const OutPoint& op) const {
  std::lock_guard lk(mu_);
  if (down(kSpendStatus)) return SpendStatus::unspent();
  auto it = spends_.find(op);
  if (it == spends_.end()) return SpendStatus::unspent();
  return it->second.status;
}

std::optional<Txid> FakeChain::spend_txid(const OutPoint& op) const {
  std::lock_guard lk(mu_);
  if (down(kSpendTxid)) return std::nullopt;
  auto it = spends_.find(op);
  if (it == spends_.end()) return std::nullopt;
  return it->second.txid;
}

std::optional<chain::FundingReading> FakeChain::verified_funding_reading(const OutPoint& op) const {
  {
    std::lock_guard lk(mu_);
    // Counted without down, so this call alone adds no unanswered request; the reads inside the
    // default do.
    count(kVerifiedReading);
  }
  // The default body, which itself calls (and counts) funding_height and funding_amount.
  return ChainView::verified_funding_reading(op);
}

std::optional<Height> FakeChain::authoritative_funding_height(const OutPoint& op) const {
  {
    std::lock_guard lk(mu_);
    if (down(kAuthoritativeHeight)) return std::nullopt;
    auto it = authoritative_.find(op);
    if (it != authoritative_.end()) return it->second;
  }
  return ChainView::authoritative_funding_height(op);
}

std::optional<std::array<uint8_t, 64>> FakeChain::spending_witness_sig(const OutPoint& op) const {
  std::lock_guard lk(mu_);
  if (down(kWitnessSig)) return std::nullopt;
  auto it = spends_.find(op);
  if (it == spends_.end()) return std::nullopt;
  return it->second.sig;
}

Result<Txid> FakeChain::broadcast(std::span<const uint8_t> raw_tx) const {
  std::lock_guard lk(mu_);
  if (down(kBroadcast))
    return fail(Error::rpc("sendrawtransaction: transport: Couldn't connect to server"));
  // A lost reply is checked before the scripted failures and consumes none; the transaction is
  // kept as accepted, the flag clears, and online_ stays false until the next read finds the node
  // reachable.
  if (lose_reply_) {
    lose_reply_ = false;
    broadcasts_.emplace_back(raw_tx.begin(), raw_tx.end());
    ++unanswered_;
    online_ = false;
    last_error_ = "sendrawtransaction: transport: Empty reply from server";
    return fail(Error::rpc("sendrawtransaction: transport: Empty reply from server"));
  }
  if (!broadcast_failures_.empty()) {
    // Scripted failures come out first in, first out, one per call, and record nothing.
    Error e = std::move(broadcast_failures_.front());
    broadcast_failures_.pop_front();
    return fail(std::move(e));
  }
  broadcasts_.emplace_back(raw_tx.begin(), raw_tx.end());
  return id_of(raw_tx);
}

Result<std::pair<Txid, Txid>> FakeChain::submit_package(std::span<const uint8_t> parent,
                                                        std::span<const uint8_t> child) const {
  std::lock_guard lk(mu_);
  if (down(kSubmitPackage))
    return fail(Error::rpc("submitpackage: transport: Couldn't connect to server"));
  if (!package_failures_.empty()) {
    Error e = std::move(package_failures_.front());
    package_failures_.pop_front();
    return fail(std::move(e));
  }
  // Packages have no lost-reply path; an accepted pair is recorded and each side gets its own id.
  packages_.emplace_back(std::vector<uint8_t>(parent.begin(), parent.end()),
                         std::vector<uint8_t>(child.begin(), child.end()));
  return std::pair<Txid, Txid>{id_of(parent), id_of(child)};
}

}  // namespace quorvane::testing
