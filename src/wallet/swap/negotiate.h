// The negotiation of one swap between two freshly connected wallets: one blocking, symmetric call
// (maker and taker run the same steps, each sending before it receives). It checks handshake
// version, network and signed params, derives the swap session id, builds both escrows, leases a
// coin, builds and signs the setup transaction, exchanges escrow outpoints and destinations,
// builds both completions, arms the pre-armed refund, draws t on the higher-key side and writes
// the recovery sidecar. Nothing is broadcast here.
//
// Hello frame (68 bytes): version 1 | kind 1 | network | params digest [32] | session key [33].
// Offer frame (40 + n, 1 <= n <= 64): version 1 | kind 2 | escrow txid [32] | vout LE32 |
// n LE16 | destination scriptPubKey [n]. Both travel as raw transport frames.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "chain/chain_view.h"
#include "error.h"
#include "settlement/transport.h"
#include "tx/outpoint.h"
#include "wallet/swap/swap_context.h"
#include "wallet/storage/ledger.h"
#include "wallet/swap/runner.h"
#include "wallet/swap/swap_engine.h"

namespace quorvane::wallet::runner {

inline constexpr uint8_t kHandshakeVersion = 1;
inline constexpr uint8_t kHelloKind = 1;
inline constexpr uint8_t kOfferKind = 2;
inline constexpr size_t kHelloSize = 68;
inline constexpr size_t kOfferHeaderSize = 40;
inline constexpr size_t kMaxDestinationSpk = 64;

// The 68-byte hello.
std::array<uint8_t, kHelloSize> encode_hello(uint8_t network, std::span<const uint8_t, 32> digest,
                                             std::span<const uint8_t, 33> session_key);
// The peer's 33-byte session key (not yet checked as a point). Error::Validation, checked in
// order: "handshake: hello frame has the wrong length", "handshake: peer speaks a different
// handshake version", "handshake: expected a hello frame", "handshake: peer is on a different
// network", "handshake: peer runs different signed params (manifest mismatch)".
Result<std::array<uint8_t, 33>> decode_hello(std::span<const uint8_t> frame, uint8_t network,
                                             std::span<const uint8_t, 32> digest);
// The offer of our escrow outpoint and destination. Error::Validation "handshake: destination
// spk length out of bounds" for a script of length 0 or above 64.
Result<std::vector<uint8_t>> encode_offer(const tx::OutPoint& escrow,
                                          std::span<const uint8_t> destination_spk);
// The peer's escrow outpoint and a copy of its destination. Error::Validation, in order:
// "handshake: offer frame truncated", "... different handshake version", "handshake: expected
// an offer frame", "handshake: destination spk length out of bounds", "handshake: offer frame
// has the wrong length".
Result<std::pair<tx::OutPoint, std::vector<uint8_t>>> decode_offer(std::span<const uint8_t> frame);

// What a successful negotiation settled.
struct NegotiatedSwap {
  engine::SwapContext context;
  SwapArtifacts artifacts;
  SessionId session_id{};
};

// Runs the whole handshake over `transport` (each send and receive bounded by the transport's
// own per-frame deadline). Durable effects, not undone on a later failure: the coin lease, the
// issued destination key, the "leases" directory and the sidecar. The session secret is only
// borrowed (copied into the context). Errors: those listed above, "not a valid compressed
// secp256k1 point", "handshake: peer echoed our own session pubkey", "no mature pre-encumbrance
// coin to fund the swap — onboard a deposit first", "handshake: peer echoed our own escrow
// outpoint", Abort "could not create the nonce-lease directory", and the errors of the
// transport, the params, the builders, the ledger, the key source and the sidecar unchanged.
Result<NegotiatedSwap> negotiate_swap(settlement::state_machine::Transport& transport,
                                      engine::SwapEngine& engine, const chain::ChainView& chain,
                                      const ledger::WalletClock& clock, uint8_t network,
                                      const std::filesystem::path& data_dir,
                                      std::span<const uint8_t, 32> session_secret);

}  // namespace quorvane::wallet::runner
