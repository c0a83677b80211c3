// Abort hygiene: per coin outpoint, a short history of how swaps involving it ended. Repeated
// bad outcomes block the outpoint for an exponentially growing time and, at the strike limit,
// for a long ban; clean outcomes wear strikes off again.
//
// Files in the data directory: "hygiene.bin", one sealed blob (key from the platform key, salt
// SHA-256("morvel-abort-hygiene-v1")) over the plaintext
//   u8 version 1 | u32 count | count x (32-byte txid (internal order) | u32 vout | u32 strikes |
//   u32 clean | u64 blocked_until | u64 last_seen), all little-endian;
// and ".hygiene.lock", held for the tracker's whole life.
//
// Nothing in the wallet's own flow consults the tracker; it is offered to tests and tools. Its
// file names still belong to the data directory's layout (backup bundles carry hygiene.bin and
// refuse while .hygiene.lock is held).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crypto/secret.h"
#include "error.h"
#include "platform/lock.h"
#include "tx/outpoint.h"
#include "wallet/storage/keys.h"

namespace quorvane::wallet::abort_hygiene {

inline constexpr std::string_view kHygieneFile = "hygiene.bin";
inline constexpr std::string_view kHygieneTmpFile = "hygiene.bin.tmp";
inline constexpr std::string_view kHygieneLockFile = ".hygiene.lock";
inline constexpr std::string_view kHygieneSaltTag = "morvel-abort-hygiene-v1";
inline constexpr uint8_t kHygieneVersion = 1;

// How one swap involving an outpoint ended. StrikeA and StrikeB count alike.
enum class HygieneOutcome : uint8_t { Clean = 0, StrikeA = 1, StrikeB = 2, NoVerdict = 3 };

// One tracked outpoint. The outpoint is refused while now < blocked_until (0: not blocked).
struct PeerRecord {
  uint64_t blocked_until = 0;
  uint64_t last_seen = 0;
  uint32_t strikes = 0;  // bad outcomes not yet worn off
  uint32_t clean = 0;    // clean outcomes ever recorded
  bool operator==(const PeerRecord&) const = default;
};

// Supplied by the caller; there are no defaults. Times are in the unit of the `now` values.
struct HygienePolicy {
  uint64_t base_backoff = 0;  // block after the first strike
  uint64_t max_backoff = 0;   // cap of the doubling back-off
  uint64_t ban = 0;           // block once strike_limit is reached
  uint64_t retention = 0;     // how long an unblocked record stays after last_seen
  uint32_t strike_limit = 0;
  uint32_t clean_forgiveness = 0;  // strikes removed by one clean outcome
};

// Wall clock in whole seconds since the Unix epoch. No tracker operation reads a clock: callers
// pass `now` explicitly.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t now_unix() const = 0;
};

// The system wall clock; 0 when it reads earlier than 1970.
class SystemClock final : public Clock {
 public:
  uint64_t now_unix() const override;
};

struct OutPointHash {
  size_t operator()(const tx::OutPoint& op) const noexcept;
};
using HygieneRecords = std::unordered_map<tx::OutPoint, PeerRecord, OutPointHash>;

// The plaintext of hygiene.bin for `records`, in their iteration order.
std::vector<uint8_t> serialize_hygiene(const HygieneRecords& records);
// Parses a plaintext; of two entries for one outpoint the later wins. Error::Validation
// "hygiene truncated", "hygiene: unknown version" or "hygiene: trailing bytes".
Result<HygieneRecords> parse_hygiene(std::span<const uint8_t> plaintext);

class GriefingLedger {
 public:
  // Creates the directory (Error::Abort "hygiene dir unavailable"), takes ".hygiene.lock"
  // (Error::Abort "hygiene lock file unavailable", or "another process holds the hygiene
  // tracker" when it is held, also by this process), keeps a copy of the platform key and
  // loads hygiene.bin. A missing, undecryptable or malformed file is not an error: the tracker
  // starts empty and the next write replaces the file.
  static Result<GriefingLedger> open(const std::filesystem::path& data_dir,
                                     const store::EnclaveKeyProvider& keys,
                                     const HygienePolicy& policy);

  GriefingLedger(GriefingLedger&&) noexcept = default;
  GriefingLedger& operator=(GriefingLedger&&) noexcept = default;
  GriefingLedger(const GriefingLedger&) = delete;
  GriefingLedger& operator=(const GriefingLedger&) = delete;

  // True when the outpoint has no record or now >= its blocked_until.
  bool is_allowed(const tx::OutPoint& outpoint, uint64_t now) const;
  // The running block's end, or nothing when the outpoint is not blocked at `now`.
  std::optional<uint64_t> blocked_until(const tx::OutPoint& outpoint, uint64_t now) const;

  // Records one outcome and writes the file. NoVerdict changes and writes nothing. A strike
  // blocks for base_backoff x 2^(strikes-1) capped at max_backoff, or for `ban` from the
  // strike_limit-th strike on; a clean outcome removes clean_forgiveness strikes and, when none
  // remain, the block. A record with no strikes and no running block is dropped. When the write
  // fails, the tracker answers exactly as before the call and the write error is returned.
  Status record_outcome(const tx::OutPoint& outpoint, HygieneOutcome outcome, uint64_t now);

  // Drops every unblocked record whose last outcome is at least `retention` old, strikes or not;
  // writes the file only when something was dropped, and on a failed write keeps them all.
  Status prune(uint64_t now);

  // Writes every record: hygiene.bin.tmp, flushed, renamed over hygiene.bin, directory synced.
  // Error::Abort "hygiene tmp create failed", "hygiene write/sync failed" (also a failed
  // directory sync, after which the previous file is put back) or "hygiene rename failed";
  // a sealing error unchanged.
  Status persist();

  // Read-only views, for tools and tests.
  const PeerRecord* find(const tx::OutPoint& outpoint) const;
  size_t size() const { return records_.size(); }
  const HygienePolicy& policy() const { return policy_; }

 private:
  GriefingLedger(std::filesystem::path dir, platform::FileLock lock,
                 crypto::SecretArray<32> platform_key, const HygienePolicy& policy)
      : dir_(std::move(dir)),
        lock_(std::move(lock)),
        platform_key_(std::move(platform_key)),
        policy_(policy) {}

  std::filesystem::path dir_;
  platform::FileLock lock_;
  crypto::SecretArray<32> platform_key_;
  HygienePolicy policy_;
  HygieneRecords records_;
};

}  // namespace quorvane::wallet::abort_hygiene
