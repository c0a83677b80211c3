// The swap-record store: one sealed record per swap in the data directory ("<hex id>.swap"),
// written only through `put`, which enforces the phase-transition table and the write-once
// rules. Opening repairs records a crash left in Signing and quarantines unopenable ones.
// ".store.lock" admits one store per directory across processes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/secret.h"
#include "encoding/hex.h"
#include "error.h"
#include "platform/lock.h"
#include "settlement/params.h"
#include "settlement/refund.h"
#include "settlement/role.h"
#include "tx/outpoint.h"
#include "wallet/storage/keys.h"
#include "wallet/storage/write_mode.h"

namespace quorvane::wallet::store {

using settlement::params::Params;
using settlement::refund::PreArmedRefund;
using tx::OutPoint;
using SwapId = std::array<uint8_t, 32>;

enum class SwapPhase : uint8_t {
  Funding = 0,
  Signing = 1,
  Released = 2,
  Completing = 3,
  Completed = 4,
  AbortRefund = 5,
  Refunded = 6,
};

// The enumerator name ("Funding", ...), as status output, API JSON and watch lines show it.
std::string_view to_string(SwapPhase p);

// Whether a put may move a stored record from `from` to `to` (`from` == `to` is a re-put).
bool phase_transition_allowed(SwapPhase from, SwapPhase to);

// Stored as its one-byte value.
using settlement::state_machine::Role;

inline constexpr uint8_t kSwapRecordVersion = 5;
// Version 6 (written by earlier builds): the version-5 form with a settled exit that names no
// block. Version 7: the version-5 form with the counterparty's raw Setup and a settled exit that
// names its block, each optional. A record with neither keeps its version-5 bytes, which older
// builds read too.
inline constexpr uint8_t kSwapRecordExitVersion = 6;
inline constexpr uint8_t kSwapRecordBlockVersion = 7;
// Version 8: the version-7 form (its exit's block optional) followed by what a swap whose secret
// may be out keeps: whether the node ever accepted our completion, and the counterparty's
// completion signature seen on our escrow. Written only when one of them is there, so a record
// without them keeps the bytes earlier builds read.
inline constexpr uint8_t kSwapRecordOwedVersion = 8;
inline constexpr size_t kSwapRecordFixedSize = 112;
inline constexpr std::string_view kStoreLockFile = ".store.lock";

using BlockHash = std::array<uint8_t, 32>;  // the txid's byte form

// The spend that finished a swap, kept in its record once it is buried deep enough that a later
// process needs one request, shared by every settled swap, to see that it is still there: the
// escrow it spent (theirs for our completion, ours for our refund), the spending transaction, and
// the height and hash of its block. An exit stored by an earlier build names no block: nothing
// proves it is still in the chain, so recovery opens it again.
struct SettledExit {
  OutPoint escrow;
  tx::Txid spender{};
  uint32_t height = 0;
  std::optional<BlockHash> block_hash;
  bool operator==(const SettledExit&) const = default;
};

// One swap's durable record. A plain value; copies are deep.
struct SwapRecord {
  SwapId swap_session_id{};
  Role role = Role::SH;
  SwapPhase phase = SwapPhase::Funding;
  Params params;
  uint32_t s_height = 0;             // co-funding baseline S; 0 = not set
  uint32_t sweep_escrow_height = 0;  // 0 = not set
  std::optional<OutPoint> our_escrow;
  std::optional<OutPoint> their_escrow;
  std::optional<PreArmedRefund> refund;
  std::optional<std::string> possession_path;  // UTF-8 path of the SL's possession record
  std::optional<std::vector<uint8_t>> completion;
  std::optional<std::vector<uint8_t>> setup_tx;
  // The counterparty's signed Setup, which anyone may relay: kept so that a reorganisation that
  // takes it out of the chain cannot leave our escrow to come back alone.
  std::optional<std::vector<uint8_t>> their_setup_tx;
  std::optional<SettledExit> settled_exit;  // Completed or Refunded records only
  // The node accepted our completion at least once: it may have revealed the secret, so from then
  // on our completion is our only way back and our own escrow is owed (never set back).
  bool completion_accepted = false;
  // The counterparty's completion signature as it spent our escrow (the learner's, kept when it
  // extracted its claim from it): that completion is public and final, so it is ours to send
  // again whenever the chain loses it. Write-once.
  std::optional<std::vector<uint8_t>> their_completion;
  // Rebuilt from the recovery sidecar after the record was lost: its phase is not this wallet's
  // history, so nothing in it shows how far the adaptor exchange got, and the counterparty is
  // taken to be able to complete on our escrow (never set back).
  bool rebuilt = false;

  // The record invariants, first failure returned: Params::validate, then the G1/G2 and signing
  // phase requirements (Deadline / Ordering), then non-empty completion and setup transactions, a
  // UTF-8 possession path, and a settled exit only on a finished record and of one of its
  // escrows, naming its block whenever the record holds the counterparty's Setup (Validation).
  Status check() const;
  // The plaintext: version 8 when the record holds completion_accepted, their_completion or
  // rebuilt, version 7 when it holds the counterparty's Setup or an exit that names its block,
  // version 6 for an earlier build's exit, else version 5.
  std::vector<uint8_t> to_bytes() const;
  // Strict parse of the plaintext (Validation "swap record..." texts), then check().
  static Result<SwapRecord> from_bytes(std::span<const uint8_t> plaintext);

  bool operator==(const SwapRecord&) const = default;
};

// The outpoint our stored Setup spends (our unit), when the record holds a Setup that decodes.
std::optional<OutPoint> setup_unit(const SwapRecord& record);

// Whether the record ended with nothing of the swap coming back to us: Refunded, with a kept exit
// that is not our refund (our escrow taken by another transaction, the counterparty's
// completion), that is the counterparty's escrow (taken by another transaction than our
// completion, their refund), or that is an input of the counterparty's Setup (spent elsewhere,
// so their escrow can never confirm, while their completion took ours). Such a record is written
// only once both spends are in blocks.
bool ended_lost(const SwapRecord& record);

// Whether the record ended before its escrow could lock anything: Refunded, with the spend of
// our unit by another transaction than our Setup (our own spend-back, or anything else) as its
// kept exit. The unit's value went to that transaction.
bool ended_unwound(const SwapRecord& record);

class SwapStore;
// The holder's completion was accepted by the node: written into the record once (a record that
// says so already, a learner's and a missing one are left alone). The store's error when the
// write is refused.
Status note_completion_accepted(SwapStore& store, const SwapId& id);

// What SwapStore::open did about one record.
struct RecoveryAction {
  enum class Kind : uint8_t {
    AbortedLiveSigning = 0,   // Signing rewritten as AbortRefund
    RestoredPostRelease = 1,  // Signing (SL, possession record authenticates) rewritten as Released
    Quarantined = 2,          // unopenable record moved to `path`
    Unreadable = 3,           // unreadable, or its quarantine move failed; left at `path`
    RewriteFailed = 4,        // a Signing record could not be rewritten; still Signing on disk
  };
  Kind kind;
  SwapId swap_session_id{};    // AbortedLiveSigning, RestoredPostRelease, RewriteFailed
  std::filesystem::path path;  // Quarantined, Unreadable

  // `AbortedLiveSigning { swap_session_id: <hex> }`, `Quarantined { path: "<path>" }`, ...
  std::string debug() const;
  bool operator==(const RecoveryAction&) const = default;
};

using encoding::hex32;

class SwapStore {
 public:
  struct Opened;
  struct Listing {
    std::vector<SwapRecord> records;
    std::vector<std::filesystem::path> unreadable;
  };

  // Makes the directory ("swap store dir unavailable"), takes ".store.lock" ("swap store lock
  // file unavailable", "another process holds this swap store (single-instance)"), lists the
  // directory ("swap store dir unreadable"), quarantines records that do not open, parse, check
  // or match their file name, and rewrites Signing records as Released (SL with an
  // authenticating possession record) or AbortRefund. Per-record trouble becomes a
  // RecoveryAction, never an error of open.
  //
  // Under WriteMode::DryRun the store never touches a record file: an unopenable record stays
  // where it is (Unreadable), and every write (the open's Signing repair, each put) goes to an
  // in-memory overlay that get and list read first, so later decisions of the same process see
  // what a real run would have written.
  static Result<Opened> open(const std::filesystem::path& dir, const EnclaveKeyProvider& keys,
                             WriteMode mode = WriteMode::Durable);

  SwapStore(SwapStore&&) noexcept = default;
  SwapStore& operator=(SwapStore&&) noexcept = default;

  // The record of a swap; nothing when no file exists. "swap record unreadable" (Abort), the
  // sealed-file errors, the parse errors, "swap record: filename/identity mismatch".
  Result<std::optional<SwapRecord>> get(const SwapId& id) const;
  // The only way to create or change a record: check(), then under the gate the phase table and
  // the write-once rules against the stored record (Ordering), then a durable write. A failed
  // put leaves the stored record as it was. A finished record takes puts in its own phase that
  // add or drop its settled exit, or add the counterparty's Setup, and change nothing else; an
  // exit is never replaced by another in one put.
  Status put(const SwapRecord& record);
  // Every readable record and the paths of record files that fail to load, in listing order.
  Result<Listing> list() const;
  // True when the record names a possession record that opens under the record's own key. A
  // stored path that no longer exists (the wallet moved or restored elsewhere) falls back to
  // "<dir>/<hex id>.possession".
  bool possession_record_authenticates(const SwapRecord& record) const;
  // Where the SL's possession record of `record` is read: its stored path, or
  // "<dir>/<hex id>.possession" when nothing exists at the stored path (the same fallback as
  // possession_record_authenticates). Nothing without a stored path.
  std::optional<std::filesystem::path> possession_file(const SwapRecord& record) const;
  // The platform key the possession records are sealed under (recovery restores the SL's state
  // from them). Borrowed; callers must not copy it out.
  const crypto::SecretArray<32>& platform_key() const { return platform_key_; }

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path record_path(const SwapId& id) const;
  // The id of a record file name ("<64 lower-case hex>.swap"), or nothing.
  static std::optional<SwapId> sid_from_path(const std::filesystem::path& path);

 private:
  struct Gate {
    std::mutex mutex;
    bool poisoned = false;
  };

  SwapStore(std::filesystem::path dir, crypto::SecretArray<32> key, platform::FileLock lock,
            WriteMode mode)
      : dir_(std::move(dir)),
        platform_key_(std::move(key)),
        lock_(std::move(lock)),
        mode_(mode),
        gate_(std::make_unique<Gate>()) {}

  // The durable write, or under a dry run the overlay's copy.
  Status store_record(const SwapRecord& record);
  Status write_record(const SwapRecord& record) const;
  Result<SwapRecord> decode_file(const SwapId& id, std::span<const uint8_t> blob) const;
  Status check_rules(const SwapRecord& old, const SwapRecord& next) const;

  std::filesystem::path dir_;
  crypto::SecretArray<32> platform_key_;
  platform::FileLock lock_;
  WriteMode mode_ = WriteMode::Durable;
  std::map<SwapId, SwapRecord> held_;  // dry run: the records a real run would have written
  std::unique_ptr<Gate> gate_;
};

struct SwapStore::Opened {
  SwapStore store;
  std::vector<RecoveryAction> actions;
};

}  // namespace quorvane::wallet::store
