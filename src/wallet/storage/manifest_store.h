// The data directory's active signed manifest and its anti-rollback floor.
//
// Files: "manifest.current" (the 169-byte envelope as ingested), "manifest.floor" (u32 LE, the
// highest version ever accepted here), ".manifest.lock" (held while a store is open), and
// "manifest.current.bad<n>" (n = 0..999) for manifests moved aside. A bad or missing manifest
// never stops the wallet: the store falls back to the compiled baseline and says so in its
// open report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "error.h"
#include "platform/lock.h"
#include "wallet/storage/manifest.h"
#include "wallet/storage/write_mode.h"

namespace quorvane::wallet::manifest {

inline constexpr std::string_view kCurrentFile = "manifest.current";
inline constexpr std::string_view kFloorFile = "manifest.floor";
inline constexpr std::string_view kLockFile = ".manifest.lock";

// What open found. The last three variants are alarms.
struct ProvisionalFresh {
  bool operator==(const ProvisionalFresh&) const = default;
};
struct Loaded {
  uint32_t version = 0;
  bool operator==(const Loaded&) const = default;
};
struct ProvisionalFallback {
  std::filesystem::path offending;  // the quarantine name, or the unmoved file
  bool operator==(const ProvisionalFallback&) const = default;
};
struct RollbackDetected {
  std::filesystem::path quarantined;
  uint32_t floor = 0;
  bool operator==(const RollbackDetected&) const = default;
};
struct ProvisionalTransient {
  std::filesystem::path path;
  bool operator==(const ProvisionalTransient&) const = default;
};
using ManifestOpenReport = std::variant<ProvisionalFresh, Loaded, ProvisionalFallback,
                                        RollbackDetected, ProvisionalTransient>;

// True for ProvisionalFallback, RollbackDetected and ProvisionalTransient.
bool is_alarm(const ManifestOpenReport& r);
// The variant name and its fields: `Loaded { version: 7 }`,
// `RollbackDetected { quarantined: "/d/manifest.current.bad0", floor: 9 }`, `ProvisionalFresh`.
std::string debug_string(const ManifestOpenReport& r);
std::ostream& operator<<(std::ostream& os, const ManifestOpenReport& r);

class ManifestStore;
struct OpenedManifestStore;

class ManifestStore {
 public:
  // Creates the directory (Error::Abort "manifest store dir unavailable"), takes the exclusive
  // lock on ".manifest.lock" (Error::Abort "manifest lock file unavailable", or "another process
  // holds this manifest store (single-instance)" when held, also by this process), reads the
  // floor (anything but 4 bytes counts as 0) and the current manifest. Problems with the
  // manifest files never fail the open: they select the baseline and the report says why. A
  // manifest that fails verification or lies below the floor is moved aside; a loaded manifest
  // above the floor raises the floor (a failed floor write is ignored). Under WriteMode::DryRun
  // nothing is moved or written: the report names the manifest where it lies and the raised
  // floor lives in memory only.
  static Result<OpenedManifestStore> open(const std::filesystem::path& dir,
                                          const ManifestTrustRoot& root,
                                          WriteMode mode = WriteMode::Durable);

  // Installs a newer manifest. Verification errors come back unchanged; an envelope equal to
  // the active manifest returns it and writes nothing; otherwise the version must exceed both
  // the active version and the floor, else Error::Ordering "manifest version must strictly
  // increase (downgrade/replay refused)". The envelope replaces "manifest.current" durably, then
  // the floor is raised. On any failure the store in memory is unchanged.
  Result<SignedManifest> ingest(std::span<const uint8_t> envelope, const ManifestTrustRoot& root);

  // True when a peer's manifest differs from ours in version or id.
  bool refuses_swap_with(uint32_t peer_version, const ManifestId& peer_id) const;

  const SignedManifest& active() const { return active_; }
  uint32_t floor() const { return floor_; }
  const ManifestOpenReport& report() const { return report_; }
  const std::filesystem::path& current_path() const { return current_path_; }
  const std::filesystem::path& floor_path() const { return floor_path_; }

 private:
  ManifestStore(std::filesystem::path current, std::filesystem::path floor_path,
                platform::FileLock lock)
      : current_path_(std::move(current)),
        floor_path_(std::move(floor_path)),
        lock_(std::move(lock)) {}

  std::filesystem::path current_path_;
  std::filesystem::path floor_path_;
  SignedManifest active_ = baseline_manifest();
  platform::FileLock lock_;
  uint32_t floor_ = 0;
  ManifestOpenReport report_ = ProvisionalFresh{};
};

struct OpenedManifestStore {
  ManifestStore store;
  ManifestOpenReport report;
};

// Durably replaces the floor file with `version` (4 bytes LE) through "<floor>.tmp". Errors:
// Error::Abort "floor tmp create failed", "floor write/sync failed", "floor rename failed".
Status write_floor(const std::filesystem::path& floor_path, uint32_t version);

// Moves the file to the first free "<current>.bad<n>", n = 0..999, and returns that path.
// Error::Abort "manifest quarantine failed" when the rename fails, "manifest quarantine
// namespace exhausted" when every name is taken.
Result<std::filesystem::path> quarantine_manifest(const std::filesystem::path& current_path);

}  // namespace quorvane::wallet::manifest
