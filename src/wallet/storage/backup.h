// Backup bundles: one self-checking file that carries every durable file of a stopped wallet's
// data directory, byte for byte as stored (sealed files stay sealed; the bundle adds no
// encryption, only a SHA-256 trailer against corruption).
//
// Bundle, integers little-endian:
//   "morvel-backup-v1\n" | u32 member count N (1..65536) |
//   N x (u16 name length | name | u64 size | content) | SHA-256 of every preceding byte.
// Members are written in ascending byte order of their names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quorvane::wallet::backup {

inline constexpr std::string_view kBundleMagic = "morvel-backup-v1\n";
// Magic, count and trailer: the smallest well-formed length.
inline constexpr size_t kMinBundleSize = 17 + 4 + 32;
inline constexpr uint32_t kMaxMembers = 65536;
// Suffix of the restore staging directory, a sibling of the target.
inline constexpr std::string_view kStagingSuffix = ".restore-tmp";

struct BackupMember {
  std::string name;
  uint64_t size = 0;
  bool operator==(const BackupMember&) const = default;
};

// The members of a bundle in bundle order.
struct BackupSummary {
  std::vector<BackupMember> members;
  // Sum of the member sizes (saturating).
  uint64_t total_bytes() const;
};

// The allow-list of durable names, applied when writing and when reading a bundle:
// "keystore.bin", "ledger.bin", "hygiene.bin", "manifest.current", "manifest.floor",
// <hex>".swap", <hex>".possession", <hex>".artifacts", <hex>".swap.quarantine"<digits>, and
// "leases/"<hex>, where <hex> is exactly 64 lower-case hex digits. Everything else
// (temporaries, locks, refused manifests, upper-case hex) is not durable.
bool durable_backup_name(std::string_view name);

// One member of a parsed bundle; `content` points into the bundle.
struct BundleMember {
  std::string name;
  std::span<const uint8_t> content;
};

// The checks restore makes on a bundle image before it writes anything: magic and length,
// trailer hash, count (1..65536), structure, allow-list, no repeated name, keystore.bin and
// ledger.bin present ("restore: ..." Validation texts). Reserves no more members than the
// bytes left can hold, whatever the count says.
Result<std::vector<BundleMember>> parse_bundle(std::span<const uint8_t> bundle);

// The path of member `name` under `dir` ("leases/<hex>" becomes dir/leases/<hex>).
std::filesystem::path member_path(const std::filesystem::path& dir, std::string_view name);

// Writes a bundle of `data_dir` to `destination`, which must not exist and must lie outside the
// data directory (a bare file name lies in the current directory). Refuses while any of the
// wallet's lock files (.store.lock, .ledger.lock, .manifest.lock, .hygiene.lock) is held,
// holding the existing ones itself until the bundle is written; creates no lock file. Requires
// keystore.bin and ledger.bin. The bundle is written to a temporary sibling, flushed, and moved
// to the destination without replacing anything there (platform::create_exclusive_via_temporary):
// a failure, SIGINT or SIGTERM removes the temporary, and no kill leaves a partial bundle under
// the destination's name. Refusals are Error::Validation, file-system failures Error::Abort, each
// with a "backup: " text; a failed create or write names its step and the system's reason in
// parentheses after the text.
Result<BackupSummary> backup_data_dir(const std::filesystem::path& data_dir,
                                      const std::filesystem::path& destination);

// Checks the whole bundle (magic, trailer hash, count, structure, allow-list, no repeated
// name, keystore.bin and ledger.bin present), then requires `target` to be absent or empty,
// stages every member under the sibling "<target>.restore-tmp" (a stale one is cleared first),
// flushes it, probes the staged keystore.bin and renames the staging directory over the target.
// On failure the target is untouched and no staging directory is left (except when removing
// the empty target failed). Bundle errors are Error::Validation, file-system failures
// Error::Abort, each with a "restore: " text.
Result<BackupSummary> restore_data_dir(const std::filesystem::path& bundle_path,
                                       const std::filesystem::path& target);

}  // namespace quorvane::wallet::backup
