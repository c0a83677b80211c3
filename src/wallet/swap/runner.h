// The runner's shared pieces: the handshake's params digest, the recovery sidecar that keeps the
// transactions a swap record does not hold whole, and the small helpers that recovery and the
// front end share (stored refund bytes, the move to Refunded, the completion rebuild, txids of
// stored bytes, hex of 32-byte ids, the deposit script of a derived key).
//
// Sidecar "<hex32 session id>.artifacts" in the data directory, written once at the end of a
// negotiation through "<hex32>.artifacts.tmp" (flushed, renamed, directory synced) and only read
// afterwards. Plaintext: it holds transactions and a script, no secret. Layout, integers
// little-endian:
//   "QVART01\0" | L1 setup | L2 SH completion | L3 SL completion | L4 signed refund |
//   L5 destination script | SH sighash [32] | SL sighash [32] | destination key index [4]
// where each "Lk x" is a 4-byte length and that many bytes. Nothing may follow the key index.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encoding/hex.h"
#include "error.h"
#include "settlement/params.h"
#include "tx/escrow.h"
#include "chain/chain_view.h"
#include "tx/outpoint.h"
#include "wallet/storage/keys.h"
#include "wallet/storage/store.h"

namespace quorvane::wallet::engine {
class SwapEngine;
}

namespace quorvane::wallet::runner {

using settlement::params::Params;
using SessionId = std::array<uint8_t, 32>;

// SHA-256 over "morvel-cli-handshake-params-v1", the network byte and the 68-byte serialized
// params: what the hello and the ticket carry to prove both sides run the same signed params.
std::array<uint8_t, 32> params_digest(uint8_t network, const Params& params);

using encoding::hex32;

// What the sidecar holds for one swap. The completions are ordered by session key as the
// negotiation orders them (SH pays the higher-key side, SL the lower-key side).
struct SwapArtifacts {
  std::vector<uint8_t> setup_tx;          // signed setup transaction
  tx::SpendTx sh_completion;              // unsigned, with its signature hash
  tx::SpendTx sl_completion;              // unsigned, with its signature hash
  std::vector<uint8_t> pre_armed_refund;  // signed refund transaction
  std::vector<uint8_t> destination_spk;   // our swap destination scriptPubKey
  SessionId session_id{};                 // not stored: it is the file's name
  uint32_t destination_key_index = 0;

  bool operator==(const SwapArtifacts& o) const {
    return setup_tx == o.setup_tx && sh_completion.tx == o.sh_completion.tx &&
           sh_completion.sighash == o.sh_completion.sighash &&
           sl_completion.tx == o.sl_completion.tx &&
           sl_completion.sighash == o.sl_completion.sighash &&
           pre_armed_refund == o.pre_armed_refund && destination_spk == o.destination_spk &&
           session_id == o.session_id && destination_key_index == o.destination_key_index;
  }
};

inline constexpr char kArtifactsMagic[8] = {'Q', 'V', 'A', 'R', 'T', '0', '1', '\0'};

// data_dir / "<hex32 id>.artifacts".
std::filesystem::path artifacts_path(const std::filesystem::path& data_dir, const SessionId& id);
// The ids of every file "<64 lower-case hex><suffix>" in `data_dir`, in name order.
// Error::Abort "data dir unreadable" when the directory cannot be listed.
Result<std::vector<SessionId>> ids_named(const std::filesystem::path& data_dir,
                                         std::string_view suffix);
// The ids of every sidecar in `data_dir` ("<64 lower-case hex>.artifacts"), in name order.
// Error::Abort "data dir unreadable" when the directory cannot be listed.
Result<std::vector<SessionId>> sidecar_ids(const std::filesystem::path& data_dir);
// The file image of the layout above.
std::vector<uint8_t> encode_artifacts(const SwapArtifacts& artifacts);
// Writes the sidecar durably, replacing an earlier one. Error::Abort "could not write the
// artifacts sidecar" when the temporary file cannot be created, written or flushed, "could not
// commit the artifacts sidecar" when the rename or the directory sync fails.
Status persist_artifacts(const std::filesystem::path& data_dir, const SwapArtifacts& artifacts);
// Strict parse of a file image (Error::Validation "artifacts sidecar malformed" for any
// violation: magic, a blob running past the end, anything but exactly 68 bytes after the fifth
// blob, a completion that is not exactly one transaction). `id` becomes the session id.
Result<SwapArtifacts> decode_artifacts(std::span<const uint8_t> image, const SessionId& id);
// Reads the sidecar: nothing when no file exists; Error::Abort "artifacts sidecar unreadable"
// for any other read failure; then decode_artifacts.
Result<std::optional<SwapArtifacts>> load_artifacts(const std::filesystem::path& data_dir,
                                                    const SessionId& id);

// The txid of bytes that must be exactly one transaction; else Error::Validation "persisted tx
// bytes do not decode".
Result<tx::Txid> txid_of(std::span<const uint8_t> tx_bytes);

// The pre-encumbrance scriptPubKey of the key (purpose, index); key derivation errors unchanged.
Result<std::vector<uint8_t>> derived_spk(const keys::KeySource& keys, keys::KeyPurpose purpose,
                                         uint32_t index);

// Whether the sidecar's destination script is this wallet's swap-destination key at the
// sidecar's key index. Every sidecar this wallet wrote pays it; a sidecar that does not pays keys
// this wallet does not hold. Key derivation errors unchanged.
Result<bool> destination_is_ours(const keys::KeySource& keys, const SwapArtifacts& artifacts);

// The two halves of a sidecar's swap, told apart by the escrow each completion spends: our escrow
// is the pre-armed refund's input; our completion sweeps the counterparty's escrow and theirs
// spends ours. The SL completion spends the escrow of the side whose session key sorts higher, so
// `ours_is_higher` is the key order the negotiation settled. Nothing when the refund does not
// decode or the completions do not spend our escrow and one other escrow.
struct SidecarSides {
  tx::OutPoint our_escrow;
  tx::OutPoint their_escrow;
  const tx::SpendTx* our_completion = nullptr;  // points into the artifacts
  bool ours_is_higher = false;
};
std::optional<SidecarSides> sides_of(const SwapArtifacts& artifacts);

// Where the runner steps, the recovery and the watch mode send their progress lines: one owned
// line per call. The caller decides where lines go (standard error, the API event log).
using ProgressSink = std::function<void(std::string)>;

// The caller's options, read by every step and recovery action.
struct StepOptions {
  std::optional<uint64_t> feerate_override;  // sat/vB for the backstop
  bool dry_run = false;                      // decide and print; never broadcast or write
  bool assume_congested = false;             // treat a relayed refund as below the fee floor
};

// What every live step and every recovery action works with besides the swap itself: the
// wallet, the chain, where progress lines go, the data directory that holds the sidecars and the
// caller's options. The engine and the chain are borrowed and must outlive the context.
struct StepContext {
  engine::SwapEngine& engine;
  const chain::ChainView& chain;
  ProgressSink sink;
  std::filesystem::path data_dir;
  StepOptions options;
};

// Printed after the swap id when a settlement output cannot be registered for want of a sidecar.
inline constexpr std::string_view kNoSidecarNotRegistered =
    ": no artifacts sidecar — received output NOT registered in the ledger (recover it by "
    "SwapDestination key derivation)";

// Printed after the swap id when the sidecar's destination is not a key of this wallet.
inline constexpr std::string_view kForeignDestinationNotRegistered =
    ": ALARM — the recovery sidecar's destination is not a key of this wallet — the output it "
    "names is NOT registered as a coin";

// The fee rate a refund bump or backstop pass uses and its label for the progress lines: the
// override ("override"), else the node's estimate ("estimate"), else 2 sat/vB ("fallback"); any
// of them below the node's floor is raised to the floor ("node floor"). One fee reading.
std::pair<uint64_t, std::string_view> chosen_feerate(const chain::ChainView& chain,
                                                     std::optional<uint64_t> feerate_override);

// The signed pre-armed refund stored in the swap record; empty when there is no record or the
// record holds no refund. Store errors unchanged.
Result<std::vector<uint8_t>> rec_refund_bytes(const store::SwapStore& store, const SessionId& id);

// Moves the record to Refunded along the phase table once our refund is confirmed: AbortRefund
// -> Refunded; any earlier phase, Completed included (our completion never took their escrow),
// through AbortRefund (two writes; a failure between them leaves AbortRefund). True when the
// record is Refunded now (the recovery driver may have moved it already in the same pass); false
// without a record. Store errors unchanged.
Result<bool> advance_to_refunded(store::SwapStore& store, const SessionId& id);

// Our signed completion rebuilt from the sidecar's template (SL completion for an SL record, SH
// otherwise) and our 64-byte final signature. Nothing when there is no sidecar. Sidecar errors
// unchanged; Error::Ordering "completion recovery on a vanished record" without a record.
Result<std::optional<std::vector<uint8_t>>> recovered_completion_bytes(
    const store::SwapStore& store, const std::filesystem::path& data_dir, const SessionId& id,
    std::span<const uint8_t, 64> final_sig);

}  // namespace quorvane::wallet::runner
