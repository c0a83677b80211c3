/*
 * Keeps the active signed manifest and a monotonic version floor in one directory, guarded by an
 * exclusive file lock. open reads the floor, then the current envelope, and sorts the outcome into
 * a report variant; it quarantines files that fail verification or fall below the floor. ingest
 * accepts only verified envelopes whose version is strictly newer, writing the envelope file
 * durably before the floor. refuses_swap_with compares a peer's version and id against the active
 * manifest.
 */
#include "wallet/storage/manifest_store.h"

#include <sstream>
#include <system_error>

#include "platform/fs.h"

namespace quorvane::wallet::manifest {
namespace {

namespace fs = std::filesystem;

// Appends the suffix to the whole path string, so a file x gets the sibling x.tmp in the same
// directory.
fs::path sibling(const fs::path& p, std::string_view suffix) {
  return fs::path(p.string() + std::string(suffix));
}

// Our texts for a failed durable replacement of `what` ("manifest" or "floor"). A failed
// directory sync comes after the rename: the new file is in place but not yet safe, which is
// reported as a failed sync.
Error durable_write_error(const platform::DurableFailure& f, std::string_view what) {
  const std::string w(what);
  switch (f.step) {
    case platform::FileStep::Create:
      return Error::abort(w + " tmp create failed");
    case platform::FileStep::Rename:
      return Error::abort(w + " rename failed");
    default:
      return Error::abort(w + " write/sync failed");
  }
}

// A missing, unreadable or wrong-length file yields 0. Otherwise the 4 bytes are little-endian, so
// 05 00 00 00 gives 5.
uint32_t read_floor(const fs::path& floor_path) {
  platform::FileRead r = platform::read_file(floor_path);
  if (r.outcome != platform::ReadOutcome::Ok || r.bytes.size() != 4) return 0;
  const auto& b = r.bytes;
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

}  // namespace

bool is_alarm(const ManifestOpenReport& r) {
  return std::holds_alternative<ProvisionalFallback>(r) ||
         std::holds_alternative<RollbackDetected>(r) ||
         std::holds_alternative<ProvisionalTransient>(r);
}

std::string debug_string(const ManifestOpenReport& r) {
  std::ostringstream os;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ProvisionalFresh>) {
          os << "ProvisionalFresh";
        } else if constexpr (std::is_same_v<T, Loaded>) {
          os << "Loaded { version: " << v.version << " }";
        } else if constexpr (std::is_same_v<T, ProvisionalFallback>) {
          os << "ProvisionalFallback { offending: " << v.offending << " }";
        } else if constexpr (std::is_same_v<T, RollbackDetected>) {
          os << "RollbackDetected { quarantined: " << v.quarantined << ", floor: " << v.floor
             << " }";
        } else {
          os << "ProvisionalTransient { path: " << v.path << " }";
        }
      },
      r);
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const ManifestOpenReport& r) {
  return os << debug_string(r);
}

// Writes the little-endian layout that read_floor expects, going through a sibling .tmp file.
Status write_floor(const fs::path& floor_path, uint32_t version) {
  const std::array<uint8_t, 4> bytes = {
      static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8),
      static_cast<uint8_t>(version >> 16), static_cast<uint8_t>(version >> 24)};
  auto written = platform::write_durable_steps(floor_path, bytes, sibling(floor_path, ".tmp"));
  if (!written) return fail(durable_write_error(written.error(), "floor"));
  return {};
}

// Moves the current file aside under a ".bad" suffix and returns the new path. Running out of free
// names gets its own error message.
Result<fs::path> quarantine_manifest(const fs::path& current_path) {
  auto moved = platform::move_aside(current_path, ".bad");
  if (moved) return std::move(*moved);
  if (moved.error() == platform::MoveAsideFailure::NoFreeName)
    return fail(Error::abort("manifest quarantine namespace exhausted"));
  return fail(Error::abort("manifest quarantine failed"));
}

Result<OpenedManifestStore> ManifestStore::open(const fs::path& dir, const ManifestTrustRoot& root,
                                                WriteMode mode) {
  // A dry run reads and classifies the files but moves no file and writes no floor.
  const bool dry_run = mode == WriteMode::DryRun;
  if (!platform::ensure_dir(dir)) return fail(Error::abort("manifest store dir unavailable"));
  auto lock = platform::FileLock::acquire(dir / kLockFile);
  if (!lock) {
    if (lock.error().failure == platform::FileLock::Failure::Held) {
      return fail(Error::abort("another process holds this manifest store (single-instance)"));
    }
    return fail(Error::abort("manifest lock file unavailable"));
  }
  ManifestStore store(dir / kCurrentFile, dir / kFloorFile, std::move(*lock));
  // The floor is read first so that the rollback check below compares against the stored value.
  store.floor_ = read_floor(store.floor_path_);

  ManifestOpenReport report = ProvisionalFresh{};
  platform::FileRead current = platform::read_file(store.current_path_);
  if (current.outcome == platform::ReadOutcome::Absent) {
    report = ProvisionalFresh{};
  } else if (current.outcome == platform::ReadOutcome::Unreadable) {
    report = ProvisionalTransient{store.current_path_};
  } else if (auto verified = verify_manifest(current.bytes, root); !verified) {
    auto moved =
        dry_run ? Result<fs::path>(store.current_path_) : quarantine_manifest(store.current_path_);
    report = ProvisionalFallback{moved ? *moved : store.current_path_};
  } else if (verified->version < store.floor_) {
    auto moved =
        dry_run ? Result<fs::path>(store.current_path_) : quarantine_manifest(store.current_path_);
    report = RollbackDetected{moved ? *moved : store.current_path_, store.floor_};
  } else {
    // Only this branch sets active_. A version equal to the floor loads without a floor write.
    store.active_ = *verified;
    report = Loaded{verified->version};
    if (verified->version > store.floor_) {
      // The file itself already proves the version; a failed floor write is caught up on the
      // next open.
      if (!dry_run) (void)write_floor(store.floor_path_, verified->version);
      store.floor_ = verified->version;
    }
  }
  store.report_ = report;
  return OpenedManifestStore{std::move(store), std::move(report)};
}

Result<SignedManifest> ManifestStore::ingest(std::span<const uint8_t> envelope,
                                             const ManifestTrustRoot& root) {
  SignedManifest m = QV_TRY(verify_manifest(envelope, root));
  // Re-sending the active manifest returns it with no write. The same version with different
  // fields falls through to the refusal below.
  if (m.version == active_.version && m == active_) return active_;
  // The version must exceed both active_ and floor_. With active 4 and floor 6, version 5 is
  // refused and version 7 is accepted.
  if (m.version > active_.version && m.version > floor_) {
    // The envelope is made durable before the floor. If write_floor then fails, the error is
    // returned with active_ and floor_ unchanged, and the next open raises the floor from the new
    // file.
    auto written =
        platform::write_durable_steps(current_path_, envelope, sibling(current_path_, ".tmp"));
    if (!written) return fail(durable_write_error(written.error(), "manifest"));
    QV_CHECK(write_floor(floor_path_, m.version));
    floor_ = m.version;
    active_ = m;
    return active_;
  }
  return fail(
      Error::ordering("manifest version must strictly increase (downgrade/replay refused)"));
}

// True when either the version or the id differs. The id is recomputed from active_ on every call.
bool ManifestStore::refuses_swap_with(uint32_t peer_version, const ManifestId& peer_id) const {
  return peer_version != active_.version || peer_id != active_.id();
}

}  // namespace quorvane::wallet::manifest
