// The swap engine's shared records. SwapContext: everything the negotiation settled for one swap,
// built once at its end, owned by the per-swap application until the swap is over and read by
// the engine in each settlement operation. In memory only: what must survive a crash goes to
// the swap record and the recovery sidecar.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <type_traits>

#include "crypto/adaptor.h"
#include "crypto/secret.h"
#include "crypto/validated.h"
#include "error.h"
#include "settlement/refund.h"
#include "tx/outpoint.h"

namespace quorvane::wallet::engine {

using Hash32 = std::array<uint8_t, 32>;

// An aggregate, built field by field by the negotiation. Move-only: our session secret and the
// adaptor secret t wipe themselves when dropped or moved from, and a copy of either would outlive
// the swap. Holds no Params and no role: the params come from the signed manifest and the role from
// the chain once both escrows confirm.
struct SwapContext {
  settlement::refund::PreArmedRefund pre_armed_refund;  // our own escrow's refund
  std::filesystem::path lease_dir;                      // <data dir>/leases
  std::filesystem::path possession_dir;                 // the data directory
  crypto::SecretArray<32> our_session_secret;
  crypto::ValidatedPoint their_session_pubkey;
  uint64_t escrow_value = 0;   // value of each escrow output
  Hash32 sh_completion_msg{};  // signature hashes of the completions
  Hash32 sl_completion_msg{};
  Hash32 sh_escrow_tweak{};       // the escrow the SH completion spends: Taproot tweak
  Hash32 sh_escrow_output_key{};  //   and x-only output key
  Hash32 sl_escrow_tweak{};       // the same for the escrow the SL completion spends
  Hash32 sl_escrow_output_key{};
  settlement::refund::WatchtowerReceipt watchtower_receipt;
  tx::OutPoint our_escrow{};
  tx::OutPoint their_escrow{};
  tx::OutPoint sh_completion_outpoint{};  // the one the secret-learning side watches for the reveal
  tx::OutPoint leased_coin{};
  // Present exactly when our compressed session key sorts after the counterparty's.
  std::optional<crypto::AdaptorSecret> adaptor_secret;

  // Our session public key, from the secret (Error::Validation "scalar out of range [1, n-1]"
  // for a secret that is no key).
  Result<crypto::ValidatedPoint> our_session_pubkey() const;
  // The swap session id recomputed from both session keys (never stored here).
  Result<Hash32> swap_session_id() const;
  // Moves t out for the adaptor exchange; the context holds none afterwards.
  std::optional<crypto::AdaptorSecret> take_adaptor_secret();
};

static_assert(!std::is_copy_constructible_v<SwapContext> &&
              !std::is_copy_assignable_v<SwapContext>);
static_assert(std::is_nothrow_move_constructible_v<SwapContext> ||
              std::is_move_constructible_v<SwapContext>);

}  // namespace quorvane::wallet::engine
