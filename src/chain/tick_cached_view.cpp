/*
 * Wraps another ChainView so that each tick reads the node at most once per question. Every read
 * first passes through tick_tip, which compares the tip with the one the block-stable answers were
 * read at and drops those answers when it differs. memo then looks in the stable answers, then in
 * this tick's, and only then asks the inner view. An answer is kept only when the node stayed
 * online and no request went unanswered during the read. mu_ guards all shared state, and the
 * private helpers expect it to be held already.
 */
#include "chain/tick_cached_view.h"

namespace quorvane::chain {

void TickCachedView::begin_tick() const {
  std::lock_guard lock(mu_);
  // Only the per-tick answers are cleared here; stable_ and stable_tip_ survive until tick_tip
  // sees a different tip.
  tick_tip_.reset();
  tick_fee_.reset();
  tick_ = {};
}

BlockRef TickCachedView::tick_tip() const {
  // A tip already read this tick stands for the rest of the tick, so every answer in one tick
  // refers to the same block.
  if (tick_tip_) return *tick_tip_;
  const BlockRef tip = inner_.tip_block();
  // tick_tip_ stays empty on this path, so the next read in the same tick asks the tip again, and
  // memo and spend_statuses will not promote anything to stable_.
  if (!inner_.node_online()) {
    // Unknown whether a block arrived: nothing read before may stand in.
    stable_ = {};
    stable_tip_.reset();
    return tip;
  }
  tick_tip_ = tip;
  // Any difference in height or hash drops the block-stable answers: a replaced block at the same
  // height changes what counted as confirmed.
  if (stable_tip_ != tip) {
    stable_ = {};
    stable_tip_ = tip;
  }
  return tip;
}

template <class T, class Read, class Stable>
T TickCachedView::memo(std::map<OutPoint, T> Answers::*slot, const OutPoint& op, Read read,
                       Stable stable) const {
  // Reads the tip before the lookups, so stable answers from a superseded tip are already gone
  // when stable_ is searched.
  tick_tip();
  if (auto it = (stable_.*slot).find(op); it != (stable_.*slot).end()) return it->second;
  if (auto it = (tick_.*slot).find(op); it != (tick_.*slot).end()) return it->second;
  // An answer read while the node left a request unanswered (or contradicted itself) is no
  // answer: never kept, not even for the tick.
  const uint64_t unanswered = inner_.unanswered_requests();
  T v = read();
  if (!inner_.node_online() || inner_.unanswered_requests() != unanswered) return v;
  (tick_.*slot)[op] = v;
  // Promotion needs both a tip read online this tick and the caller's stable test, e.g. a
  // Confirmed spend status or a present height.
  if (tick_tip_ && stable(v)) (stable_.*slot)[op] = v;
  return v;
}

namespace {
template <class T>
bool present(const std::optional<T>& v) {
  return v.has_value();
}
}  // namespace

Height TickCachedView::tip_height() const {
  std::lock_guard lock(mu_);
  return tick_tip().height;
}

BlockRef TickCachedView::tip_block() const {
  std::lock_guard lock(mu_);
  return tick_tip();
}

std::optional<FeeRate> TickCachedView::estimated_feerate_sat_vb() const {
  return fee_reading().estimate;
}

FeeReading TickCachedView::fee_reading() const {
  std::lock_guard lock(mu_);
  if (tick_fee_) return *tick_fee_;
  auto v = inner_.fee_reading();
  // A reading taken while offline is returned but not kept, so the next call in the same tick asks
  // the node again.
  if (inner_.node_online()) tick_fee_ = v;
  return v;
}

std::optional<Height> TickCachedView::funding_height(const OutPoint& op) const {
  std::lock_guard lock(mu_);
  return memo(&Answers::funding_height, op, [&] { return inner_.funding_height(op); },
              present<Height>);
}

bool TickCachedView::funding_confirmed(const OutPoint& op) const {
  // A kept verified reading already proves the output confirmed at this tip.
  if (stable_.verified_reading.contains(op)) return true;
  // True only when the height is present and memo also promoted it to stable_. A height read this
  // tick with no tip read online stays per-tick and does not count.
  return memo(&Answers::funding_height, op, [&] { return inner_.funding_height(op); },
              present<Height>)
             .has_value() &&
         stable_.funding_height.contains(op);
}

std::optional<Amount> TickCachedView::funding_amount(const OutPoint& op) const {
  std::lock_guard lock(mu_);
  return memo(&Answers::funding_amount, op, [&] { return inner_.funding_amount(op); },
              [&](const std::optional<Amount>& v) { return v && funding_confirmed(op); });
}

std::optional<Script> TickCachedView::funding_spk(const OutPoint& op) const {
  std::lock_guard lock(mu_);
  return memo(&Answers::funding_spk, op, [&] { return inner_.funding_spk(op); },
              [&](const std::optional<Script>& v) { return v && funding_confirmed(op); });
}

std::optional<FundingReading> TickCachedView::verified_funding_reading(const OutPoint& op) const {
  std::lock_guard lock(mu_);
  return memo(&Answers::verified_reading, op, [&] { return inner_.verified_funding_reading(op); },
              present<FundingReading>);
}

std::optional<Height> TickCachedView::authoritative_funding_height(const OutPoint& op) const {
  std::lock_guard lock(mu_);
  // No caching: the reorganisation check compares this live value with what was seen before.
  return inner_.authoritative_funding_height(op);
}

SpendStatus TickCachedView::spend_status(const OutPoint& op) const {
  std::lock_guard lock(mu_);
  return memo(&Answers::spend_status, op, [&] { return inner_.spend_status(op); },
              [](const SpendStatus& s) { return s.tag == SpendStatus::Tag::Confirmed; });
}

std::vector<SpendReading> TickCachedView::spend_statuses(std::span<const OutPoint> ops) const {
  std::lock_guard lock(mu_);
  tick_tip();
  // Positions missed by both caches are gathered with their indices. For example, with ops {a,b,c}
  // and only b cached, ask is {a,c} and where is {0,2}, so read[1] fills out[2].
  std::vector<SpendReading> out(ops.size());
  std::vector<OutPoint> ask;
  std::vector<size_t> where;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (auto it = stable_.spend_status.find(ops[i]); it != stable_.spend_status.end()) {
      out[i] = {it->second, true};
    } else if (auto t = tick_.spend_status.find(ops[i]); t != tick_.spend_status.end()) {
      out[i] = {t->second, true};
    } else {
      ask.push_back(ops[i]);
      where.push_back(i);
    }
  }
  if (ask.empty()) return out;
  const auto read = inner_.spend_statuses(ask);
  const bool online = inner_.node_online();
  for (size_t j = 0; j < ask.size(); ++j) {
    out[where[j]] = read[j];
    // Here the per-entry answered flag decides whether an entry is kept, in place of the
    // unanswered-request counter that memo checks.
    if (!online || !read[j].answered) continue;
    tick_.spend_status[ask[j]] = read[j].status;
    if (tick_tip_ && read[j].status.tag == SpendStatus::Tag::Confirmed)
      stable_.spend_status[ask[j]] = read[j].status;
  }
  return out;
}

bool TickCachedView::spend_confirmed(const OutPoint& op) const {
  // Runs with mu_ already held, from the stable test of spend_txid or spending_witness_sig. It is
  // true only if the spend is Confirmed and that status was promoted to stable_.
  return memo(&Answers::spend_status, op, [&] { return inner_.spend_status(op); },
              [](const SpendStatus& s) { return s.tag == SpendStatus::Tag::Confirmed; })
                 .tag == SpendStatus::Tag::Confirmed &&
         stable_.spend_status.contains(op);
}

std::optional<Txid> TickCachedView::spend_txid(const OutPoint& op) const {
  std::lock_guard lock(mu_);
  return memo(&Answers::spend_txid, op, [&] { return inner_.spend_txid(op); },
              [&](const std::optional<Txid>& v) { return v && spend_confirmed(op); });
}

std::optional<std::array<uint8_t, 64>> TickCachedView::spending_witness_sig(
    const OutPoint& op) const {
  std::lock_guard lock(mu_);
  return memo(&Answers::witness_sig, op, [&] { return inner_.spending_witness_sig(op); },
              [&](const std::optional<std::array<uint8_t, 64>>& v) {
                return v && spend_confirmed(op);
              });
}

Result<Txid> TickCachedView::broadcast(std::span<const uint8_t> raw_tx) const {
  std::lock_guard lock(mu_);
  // A new transaction can change what the mempool decides, so this tick's answers and the fee
  // reading are dropped. Block-stable answers stay.
  tick_ = {};
  tick_fee_.reset();
  return inner_.broadcast(raw_tx);
}

Result<std::pair<Txid, Txid>> TickCachedView::submit_package(
    std::span<const uint8_t> parent, std::span<const uint8_t> child) const {
  std::lock_guard lock(mu_);
  tick_ = {};
  tick_fee_.reset();
  return inner_.submit_package(parent, child);
}

}  // namespace quorvane::chain
