// The funding of one swap, one tick at a time: whether this wallet broadcasts its Setup now,
// keeps waiting, abandons the swap, or hands over to settlement once both escrows confirmed.
// The hand-off reads the chain through a PinnedFundingView, so the go-signal and the
// settlement's own funding check judge the same heights.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <ostream>
#include <string_view>
#include <utility>
#include <vector>

#include "chain/chain_view.h"
#include "crypto/validated.h"
#include "error.h"
#include "settlement/params.h"
#include "settlement/state_machine.h"
#include "tx/outpoint.h"
#include "wallet/storage/manifest.h"
#include "wallet/swap/orchestrator.h"

namespace quorvane::wallet::funding_driver {

using orchestrator::FundingOrder;
using settlement::params::Params;

inline constexpr std::string_view kNotAgreedEscrow =
    "counterparty escrow scriptPubKey is not the agreed 2-of-2 escrow; abort";
inline constexpr std::string_view kVerificationStall =
    "verification stall outlived the refund maturity; the pre-armed refund is the exit";

enum class EscrowScriptCheck : uint8_t { Agreed = 0, NotAgreed = 1, Unverifiable = 2 };

// What one tick asks of the per-swap application.
struct FundingTick {
  enum class Kind : uint8_t {
    Wait = 0,                  // nothing to do this tick
    BroadcastSetup = 1,        // hand our Setup to the node now
    AwaitingVerification = 2,  // both escrows confirmed, the counterparty's not yet verified
    Terminate = 3,             // end the swap through the abort path with `text`
    Handoff = 4,               // both escrows funded and agreed: run handoff() now
  };
  Kind kind = Kind::Wait;
  std::string_view text;
  bool operator==(const FundingTick&) const = default;
};

// Why a hand-off did not happen. Refused: nothing was consumed, the caller keeps driver and
// funding state (an Abort ends the swap with its text, anything else means "re-drive the
// tick"). Fatal: the settlement's funding check failed; the swap's tick fails with it.
struct HandoffError {
  enum class Kind : uint8_t { Refused = 0, Fatal = 1 };
  Kind kind;
  Error error;
};
std::ostream& operator<<(std::ostream& os, const HandoffError& e);  // "Refused(..)" / "Fatal(..)"

// A ChainView that pins the first funding_height and the first verified_funding_reading of
// each outpoint for its own life (absent answers too); everything else is forwarded live, except
// the fee estimate, which it never offers. Not for sharing between threads.
class PinnedFundingView final : public chain::ChainView {
 public:
  explicit PinnedFundingView(const chain::ChainView& inner) : inner_(inner) {}

  chain::Height tip_height() const override { return inner_.tip_height(); }
  chain::BlockRef tip_block() const override { return inner_.tip_block(); }
  std::optional<chain::Height> funding_height(const chain::OutPoint& op) const override;
  std::optional<chain::Amount> funding_amount(const chain::OutPoint& op) const override {
    return inner_.funding_amount(op);
  }
  std::optional<chain::Script> funding_spk(const chain::OutPoint& op) const override {
    return inner_.funding_spk(op);
  }
  chain::SpendStatus spend_status(const chain::OutPoint& op) const override {
    return inner_.spend_status(op);
  }
  std::vector<chain::SpendReading> spend_statuses(
      std::span<const chain::OutPoint> ops) const override {
    return inner_.spend_statuses(ops);
  }
  std::optional<chain::Txid> spend_txid(const chain::OutPoint& op) const override {
    return inner_.spend_txid(op);
  }
  std::optional<chain::FundingReading> verified_funding_reading(
      const chain::OutPoint& op) const override;
  std::optional<chain::Height> authoritative_funding_height(
      const chain::OutPoint& op) const override {
    return inner_.authoritative_funding_height(op);
  }
  std::optional<std::array<uint8_t, 64>> spending_witness_sig(
      const chain::OutPoint& op) const override {
    return inner_.spending_witness_sig(op);
  }
  std::optional<chain::BlockHash> block_hash_at(chain::Height height) const override {
    return inner_.block_hash_at(height);
  }
  std::optional<std::vector<uint8_t>> indexed_tx(const chain::Txid& txid) const override {
    return inner_.indexed_tx(txid);
  }
  chain::BlockStanding block_standing(const chain::BlockHash& hash,
                                      chain::Height height) const override {
    return inner_.block_standing(hash, height);
  }
  std::optional<chain::BlockRef> spend_block(const chain::OutPoint& op) const override {
    return inner_.spend_block(op);
  }
  std::optional<std::vector<uint8_t>> funding_tx_bytes(const chain::OutPoint& op) const override {
    return inner_.funding_tx_bytes(op);
  }
  std::optional<chain::MempoolPackage> mempool_package(const chain::Txid& txid) const override {
    return inner_.mempool_package(txid);
  }
  bool node_online() const override { return inner_.node_online(); }
  uint64_t unanswered_requests() const override { return inner_.unanswered_requests(); }
  std::optional<std::string> last_rpc_error() const override { return inner_.last_rpc_error(); }
  Result<chain::Txid> broadcast(std::span<const uint8_t> raw) const override {
    return inner_.broadcast(raw);
  }
  Result<std::pair<chain::Txid, chain::Txid>> submit_package(
      std::span<const uint8_t> parent, std::span<const uint8_t> child) const override {
    return inner_.submit_package(parent, child);
  }

 private:
  const chain::ChainView& inner_;
  mutable std::map<chain::OutPoint, std::optional<chain::Height>> pinned_heights_;
  mutable std::map<chain::OutPoint, std::optional<chain::FundingReading>> pinned_readings_;
};

class FundingDriver {
 public:
  // Orders the parties by session key (equal keys: Error::Validation "both parties presented
  // the same session pubkey"), caps the jitter at the manifest's maximum, and accepts the
  // counterparty escrow built with either refund delay (delta_early or delta_early + margin;
  // Error::Deadline "delta_late exceeds the CSV height field" when that sum overflows 32 bits).
  // Key aggregation and escrow errors are returned unchanged.
  static Result<FundingDriver> begin(const manifest::SignedManifest& manifest,
                                     const crypto::ValidatedPoint& our_key,
                                     const crypto::ValidatedPoint& their_key,
                                     const tx::OutPoint& our_escrow,
                                     const tx::OutPoint& their_escrow, uint32_t deadline_height,
                                     uint32_t requested_jitter);

  // Whether the counterparty escrow's on-chain script is one of the agreed ones (read live).
  EscrowScriptCheck verify_their_escrow_spk(const chain::ChainView& chain) const;

  // One pre-funding tick over the live view. `refund_maturity` is the height at which our
  // pre-armed refund matures: a verification wait that reaches it ends the swap. Abandon texts
  // are latched: every later tick terminates with the same text. Errors: the coordinator's.
  Result<FundingTick> tick(const chain::ChainView& chain, uint32_t refund_maturity);

  // The hand-off into settlement. Decides again through a fresh pinned view (delay forced
  // elapsed); only BothFunded with an agreed counterparty script goes on to
  // Funding::await_funded over the same pinned view, which consumes `funding`. Any refusal
  // before that leaves `funding` untouched.
  std::expected<settlement::state_machine::Funded, HandoffError> handoff(
      settlement::state_machine::Funding& funding, const chain::ChainView& chain);

  // The per-swap application sets this when it hands our Setup to the node; it stays set.
  void set_locked() { locked_ = true; }
  bool locked() const { return locked_; }
  FundingOrder order() const { return order_; }
  uint32_t deadline_height() const { return deadline_height_; }
  uint32_t jitter() const { return jitter_; }
  std::optional<uint32_t> funding_clock_start() const { return funding_clock_start_; }
  std::optional<std::string_view> abandon_reason() const { return abandon_reason_; }
  const std::vector<std::vector<uint8_t>>& accepted_escrow_spks() const {
    return accepted_escrow_spks_;
  }
  const tx::OutPoint& our_escrow() const { return our_escrow_; }
  const tx::OutPoint& their_escrow() const { return their_escrow_; }

 private:
  FundingDriver(const crypto::ValidatedPoint& ours, const crypto::ValidatedPoint& theirs)
      : our_session_key_(ours), their_session_key_(theirs) {}

  std::vector<std::vector<uint8_t>> accepted_escrow_spks_;
  std::optional<uint32_t> funding_clock_start_;
  Params params_;
  uint32_t cofunding_jitter_max_ = 0;
  crypto::ValidatedPoint our_session_key_;
  crypto::ValidatedPoint their_session_key_;
  std::optional<std::string_view> abandon_reason_;
  tx::OutPoint our_escrow_;
  tx::OutPoint their_escrow_;
  uint32_t deadline_height_ = 0;
  uint32_t jitter_ = 0;
  FundingOrder order_ = FundingOrder::First;
  bool locked_ = false;
};

}  // namespace quorvane::wallet::funding_driver
