// The settlement of one swap as a sequence of move-only states:
//
//   Funding --await_funded / funded_manual--> Funded --run_adaptor_exchange--> Possessing
//
// Each transition is called on an rvalue (`std::move(state).await_funded(...)`) and empties the
// state it was called on whatever the outcome, so a state that has been left can never be used
// again; on failure the state, and with it the peer link, is dropped. Possessing (which no longer
// holds the link) then completes SH's transaction or SL's claim; SL's Possessing can also be
// rebuilt from its possession record after a restart (possession.h).
//
// Also here: the swap session id, the canonical order and MuSig2 aggregation of the two session
// keys, the Taproot tweak check, and the peer session that seals and opens every message.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "chain/chain_view.h"
#include "crypto/adaptor.h"
#include "crypto/musig2.h"
#include "crypto/secret.h"
#include "crypto/validated.h"
#include "error.h"
#include "settlement/params.h"
#include "settlement/refund.h"
#include "settlement/role.h"
#include "settlement/transport.h"
#include "tx/outpoint.h"
#include "wire/message.h"

namespace quorvane::settlement::state_machine {

using Hash32 = std::array<uint8_t, 32>;
using SessionId = std::array<uint8_t, 32>;
using Sig64 = std::array<uint8_t, 64>;
using crypto::musig2::KeyAggContext;
using params::Params;

const char* role_name(Role r);  // "SH" / "SL"

// ---- Session keys -------------------------------------------------------------------------------

// SHA-256 over both 33-byte compressed keys, the lower first: the same for both parties whatever
// the argument order. Error::Validation "both parties presented the same pubkey" for equal keys.
Result<SessionId> swap_session_id(const crypto::ValidatedPoint& a, const crypto::ValidatedPoint& b);

// (lower, higher) by compressed encoding; the same refusal for equal keys.
Result<std::pair<crypto::ValidatedPoint, crypto::ValidatedPoint>> canonical_pair(
    const crypto::ValidatedPoint& a, const crypto::ValidatedPoint& b);

// BIP-327 KeyAgg over (lower, higher). Errors: the equal-key refusal; Error::Validation "key
// aggregation failed".
Result<KeyAggContext> canonical_key_agg(const crypto::ValidatedPoint& a,
                                        const crypto::ValidatedPoint& b);

// The untweaked aggregate key: the escrows' Taproot internal key.
Result<crypto::Point> canonical_internal_key(const crypto::ValidatedPoint& a,
                                             const crypto::ValidatedPoint& b);

// A copy of `ctx` with the BIP-341 Taproot tweak for `merkle_root` applied. No root: an unchanged
// copy, and `expected_output_key` is not looked at. Errors: Error::Validation "taproot tweak
// (exchange)" when the tweak cannot be applied; Error::Verification "taproot tweak: signing key
// does not match the funded output key" when an expected key is given and differs.
Result<KeyAggContext> tweak_ctx(const KeyAggContext& ctx, const std::optional<Hash32>& merkle_root,
                                const std::optional<Hash32>& expected_output_key);

// ---- Peer session ---------------------------------------------------------------------------

// The peer link of one swap: the owned transport and the session id every envelope carries.
// Dropping the session closes the link.
class PeerSession {
 public:
  PeerSession(std::unique_ptr<Transport> transport, const SessionId& session_id)
      : transport_(std::move(transport)), session_id_(session_id) {}
  PeerSession(PeerSession&&) = default;
  PeerSession& operator=(PeerSession&&) = default;

  // Seals the message for the session id and sends it as one frame; transport errors unchanged.
  Status send_msg(const wire::Message& m);
  // Receives one frame and opens it against the session id; transport and envelope errors
  // unchanged. The frame buffer is released either way.
  Result<wire::Message> recv_msg();

  Transport& transport() { return *transport_; }
  const SessionId& session_id() const { return session_id_; }
  bool connected() const { return transport_ != nullptr; }

 private:
  std::unique_ptr<Transport> transport_;
  SessionId session_id_;
};

class Funded;
class Possessing;

// ---- Funding --------------------------------------------------------------------------------

// Before both escrows confirmed: the peer link and the swap's parameters.
class Funding {
 public:
  Funding(PeerSession peer, const Params& params) : peer_(std::move(peer)), params_(params) {}
  Funding(Funding&&) = default;
  Funding& operator=(Funding&&) = default;

  // Reads both escrows' confirmations and derives the role. Checks, first failure returned:
  // Params::validate (unchanged); our escrow unconfirmed, Error::Deadline "our escrow not yet
  // confirmed"; theirs, "counterparty escrow not yet confirmed"; heights further apart than
  // cofunding_window, Error::Deadline "co-funding window exceeded; abandon and refund" (equal to
  // the window passes); same txid, Error::Validation "both escrows share a funding txid"; same
  // key, Error::Validation "both parties presented the same session pubkey".
  // S = the later height. Role hash = SHA-256("morvel-role" || lower txid || higher txid ||
  // S as u32 big-endian), txids compared in their consensus byte order; with b = bit 0 of its
  // last byte, the lower key is SH when b = 0 and the higher key is SH when b = 1. The sweep
  // escrow height is the counterparty escrow's height. "not yet confirmed" is the ordinary answer
  // while waiting; the caller asks again with a fresh Funding.
  Result<Funded> await_funded(const chain::ChainView& chain, const tx::OutPoint& our_escrow,
                              const tx::OutPoint& their_escrow,
                              const crypto::ValidatedPoint& our_key,
                              const crypto::ValidatedPoint& their_key) &&;

  // Params::validate, then Funded with both heights = `height` and the given role (tools, tests).
  Result<Funded> funded_manual(Role role, uint32_t height) &&;

  const Params& params() const { return params_; }

 private:
  PeerSession peer_;
  Params params_;
};

// The role hash of two escrow txids (any order) and the baseline height S.
Hash32 role_hash(const tx::Txid& a, const tx::Txid& b, uint32_t s);
// The role of the party holding `our_key` for a role hash.
Role role_from_hash(const Hash32& role_hash, const crypto::ValidatedPoint& our_key,
                    const crypto::ValidatedPoint& their_key);
// The same, from whether our compressed session key sorts before the counterparty's.
Role role_from_hash(const Hash32& role_hash, bool ours_is_lower);

// ---- Adaptor exchange inputs ------------------------------------------------------------------

// What the engine hands to the exchange. Session A is the SH completion (spends the SL party's
// escrow, pays SH), session B the SL completion (spends the SH party's escrow, pays SL), for both
// parties alike.
struct ExchangeInputs {
  refund::PreArmedRefund pre_armed_refund;         // this party's own escrow; moves into Possessing
  std::optional<std::filesystem::path> lease_dir;  // none: the default lease directory
  std::optional<std::filesystem::path> possession_store;  // required for SL
  crypto::SecretArray<32> platform_key;                   // seals the possession record (SL)
  crypto::SecretArray<32> session_secret;
  crypto::ValidatedPoint counterparty_key;
  Hash32 sh_message{};                                  // signature hash of the SH completion
  Hash32 sl_message{};                                  // signature hash of the SL completion
  std::optional<crypto::AdaptorSecret> adaptor_secret;  // required for SH
  std::optional<Hash32> sh_tweak;       // merkle root of the escrow the SH completion spends
  std::optional<Hash32> sh_output_key;  // its funded output key
  std::optional<Hash32> sl_tweak;       // the same for the escrow the SL completion spends
  std::optional<Hash32> sl_output_key;
};

// ---- Funded ---------------------------------------------------------------------------------

class Funded {
 public:
  Funded(Funded&&) = default;
  Funded& operator=(Funded&&) = default;

  // Runs the two MuSig2 adaptor sessions over the peer link and returns Possessing. Consumes the
  // state and the inputs; the link is closed when the call returns, whatever the outcome.
  // Message order: both send NonceCommitment then receive one, both send Nonces then receive
  // them; SH sends AdaptorPoint and ShPartials and receives SlEnablingPartial; SL receives the
  // two, writes its possession record and only then releases SlEnablingPartial (guard G1).
  // Errors (Ordering unless said): "expected NonceCommitment message", "expected Nonces
  // message", Verification "counterparty nonces do not match their commitment
  // (concurrent-session interlock)", Verification "counterparty reflected our nonce", "SH must
  // supply its adaptor secret", "expected AdaptorPoint message", "expected ShPartials message",
  // "expected SlEnablingPartial message", Verification "counterparty partial failed
  // PartialSigVerify", "SL requires a possession_store: presigs must be durable before
  // release"; the errors of key aggregation, tweak, lease, sessions, signing, assembly, the
  // possession record, the transport and the envelope unchanged. SL returns Possessing even
  // when sending its enabling partial fails: its record is durable and its claim needs only t.
  Result<Possessing> run_adaptor_exchange(ExchangeInputs in) &&;

  const Params& params() const { return params_; }
  uint32_t baseline_height() const { return s_; }
  uint32_t sweep_escrow_height() const { return sweep_height_; }
  Role role() const { return role_; }
  const SessionId& session_id() const { return peer_.session_id(); }

 private:
  friend class Funding;
  Funded(PeerSession peer, const Params& params, uint32_t s, uint32_t sweep, Role role)
      : peer_(std::move(peer)), params_(params), s_(s), sweep_height_(sweep), role_(role) {}
  PeerSession peer_;
  Params params_;
  uint32_t s_ = 0;
  uint32_t sweep_height_ = 0;
  Role role_ = Role::SH;
};

// ---- Possessing -----------------------------------------------------------------------------

// Complete adaptor pre-signatures, ready to broadcast (SH) or to claim after the reveal (SL).
class Possessing {
 public:
  // SH: its own completion's pre-signature and t. SL: the SH completion's pre-signature (to read
  // t from the chain) and its own claim's, kept in its own heap allocation.
  using RoleSecret = std::variant<crypto::AdaptorSecret, std::unique_ptr<crypto::CompletePreSig>>;

  Possessing(crypto::CompletePreSig sh_presig, refund::PreArmedRefund refund, RoleSecret secret,
             const Params& params, const crypto::AdaptorPoint& t, uint32_t s, uint32_t sweep)
      : sh_presig_(std::move(sh_presig)),
        refund_(std::move(refund)),
        secret_(std::move(secret)),
        params_(params),
        t_(t),
        s_(s),
        sweep_height_(sweep) {}
  Possessing(Possessing&&) = default;
  Possessing& operator=(Possessing&&) = default;

  // Rebuilds SL's state from its possession record (possession.cpp has the checks).
  static Result<Possessing> restore_secret_learner(const std::filesystem::path& record,
                                                   const SessionId& session_id,
                                                   std::span<const uint8_t, 32> platform_key);
  // The same from the opened plaintext of a record: every check after the seal.
  static Result<Possessing> from_record_plaintext(std::span<const uint8_t> plaintext);

  // SH: the final signature of its completion. Checks, in order: SL calling, Error::Ordering
  // "only SH broadcasts Comp->SH"; tip >= S + delta_early - delta_buffer (64-bit), Error::Deadline
  // "inside delta_buffer: do not broadcast; fall back to pre-armed refund"; the receipt differs
  // from the refund's SHA-256, Error::Deadline "watchtower receipt does not cover the pre-armed
  // refund; refuse to broadcast (G2)"; then CompletePreSig::complete_with's errors unchanged.
  // Broadcasts nothing; the state is unchanged, so a refused call may be repeated later.
  Result<Sig64> broadcast_completion(uint32_t tip, std::span<const uint8_t, 32> receipt) const;

  // SL: reads t from SH's final signature found on chain and completes its own claim. Errors:
  // SH calling, Error::Ordering "only SL claims after reveal"; Verification "final signature
  // unrelated to this pre-signature" (also for bytes that are no BIP-340 signature) / "extracted
  // adaptor secret is zero"; Abort "extracted secret does not open the published T; aborting";
  // completion errors unchanged. t is wiped when the call returns.
  Result<Sig64> extract_and_complete_claim(std::span<const uint8_t, 64> counterparty_sig) const;

  // SL after a restart: the claim as above plus a random delay in [0, ceiling] (no draw when the
  // ceiling is 0). The random source's Error::Abort passes through.
  Result<std::pair<Sig64, uint32_t>> claim_after_reveal(
      std::span<const uint8_t, 64> counterparty_sig, uint32_t tip) const;

  // Blocks SL may hold its claim back at `tip`: sweep height + delta_early + margin -
  // claim_confirm_allowance - 1 - tip, every subtraction stopping at zero (64-bit).
  uint64_t claim_delay_ceiling(uint32_t tip) const;

  Role role() const {
    return std::holds_alternative<crypto::AdaptorSecret>(secret_) ? Role::SH : Role::SL;
  }
  const crypto::CompletePreSig& sh_presig() const { return sh_presig_; }
  // SL only: its own claim's pre-signature (nullptr for SH).
  const crypto::CompletePreSig* sl_presig() const;
  const refund::PreArmedRefund& pre_armed_refund() const { return refund_; }
  const Params& params() const { return params_; }
  const crypto::AdaptorPoint& adaptor_point() const { return t_; }
  uint32_t baseline_height() const { return s_; }
  uint32_t sweep_escrow_height() const { return sweep_height_; }

 private:
  crypto::CompletePreSig sh_presig_;
  refund::PreArmedRefund refund_;
  RoleSecret secret_;
  Params params_;
  crypto::AdaptorPoint t_;
  uint32_t s_ = 0;
  uint32_t sweep_height_ = 0;
};

}  // namespace quorvane::settlement::state_machine
