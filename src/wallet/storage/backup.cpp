/*
 * Builds and restores backup bundles of a wallet data directory. backup_data_dir takes every
 * existing wallet lock and collects the files whose names pass durable_backup_name. It writes
 * magic, a u32 count, then for each member a u16 name length, the name, a u64 size and the bytes,
 * and finally a SHA-256 of everything before it, through a temporary moved into place.
 * parse_bundle checks magic, length and hash before any structure, then checks every name against
 * the same durable set. restore_data_dir stages the members in a sibling directory, syncs it,
 * verifies the keystore and renames it over an absent or empty target.
 */
#include "wallet/storage/backup.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <system_error>

#include "crypto/hash.h"
#include "encoding/bytes.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "wallet/storage/keystore.h"

namespace quorvane::wallet::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKeystore = "keystore.bin";
constexpr std::string_view kLedger = "ledger.bin";
constexpr std::string_view kLeasesDir = "leases";
// The length of the lowercase hex prefix that per-swap and lease file names carry.
constexpr size_t kHexLen = 64;
// The upper bound on a member name's length when a bundle is parsed.
constexpr size_t kMaxNameLen = 255;
constexpr size_t kMinMemberSize = 2 + 1 + 8;  // name length, a one-byte name, size

// The locks a running wallet holds, probed in this order.
constexpr std::array<std::string_view, 4> kWalletLocks = {".store.lock", ".ledger.lock",
                                                          ".manifest.lock", ".hygiene.lock"};

// Only lowercase letters count, so a name with uppercase hex is not durable.
bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool starts_with_hex64(std::string_view s) {
  // Only the first 64 characters are checked; the caller decides what may follow.
  return s.size() >= kHexLen && std::all_of(s.begin(), s.begin() + kHexLen, is_lower_hex);
}

bool all_digits(std::string_view s) {
  // An empty string gives false, so a quarantine suffix with no digits after it is not durable.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::span<const uint8_t> s) {
  // Example: C0 80 decodes to U+0000 in two bytes, which is below 0x80 and so rejected as
  // overlong. ED A0 80 decodes to U+D800, a surrogate, and is also rejected.
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = s[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is rejected before its continuation bytes are
    // read.
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// True when `inner` is `outer` or lies somewhere below it (both canonical).
bool same_or_below(const fs::path& inner, const fs::path& outer) {
  // Walks outer's components and requires inner to match each one. Example: with outer /data/w,
  // the inner /data/w/sub gives true, /data runs out and gives false, and /data/wx gives false
  // because "wx" is not "w".
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Every entry name (any kind) of a directory. Absent is told apart from unreadable.
enum class Listing : uint8_t { Ok, Absent, Unreadable };
Listing list_entry_names(const fs::path& dir, std::vector<std::string>& names) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return ec == std::errc::no_such_file_or_directory ? Listing::Absent : Listing::Unreadable;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while advancing discards the listing as Unreadable, so callers never act on a
    // partial list.
    if (ec) return Listing::Unreadable;
    names.push_back(it->path().filename().string());
  }
  if (ec) return Listing::Unreadable;
  return Listing::Ok;
}

void remove_tree_quietly(const fs::path& p) {
  std::error_code ec;
  // Errors are ignored, because this only cleans up after a failure that is already being
  // reported.
  fs::remove_all(p, ec);
}

}  // namespace

uint64_t BackupSummary::total_bytes() const {
  uint64_t total = 0;
  for (const auto& m : members) {
    // The total saturates at the maximum instead of wrapping.
    total = m.size > std::numeric_limits<uint64_t>::max() - total
                ? std::numeric_limits<uint64_t>::max()
                : total + m.size;
  }
  return total;
}

// Examples: "leases/" plus 64 hex is durable, and so is a 64-hex name followed by
// ".swap.quarantine12". The same name followed by ".swap.quarantine" alone is not durable (no
// digits), nor is any name with uppercase hex.
bool durable_backup_name(std::string_view name) {
  if (name == "keystore.bin" || name == "ledger.bin" || name == "hygiene.bin" ||
      name == "manifest.current" || name == "manifest.floor") {
    return true;
  }
  constexpr std::string_view kLeasePrefix = "leases/";
  if (name.starts_with(kLeasePrefix)) {
    std::string_view rest = name.substr(kLeasePrefix.size());
    // Exactly 64 characters with nothing after them, so no deeper path can sit under leases.
    return rest.size() == kHexLen && starts_with_hex64(rest);
  }
  if (!starts_with_hex64(name)) return false;
  const std::string_view suffix = name.substr(kHexLen);
  if (suffix == ".swap" || suffix == ".possession" || suffix == ".artifacts") return true;
  constexpr std::string_view kQuarantine = ".swap.quarantine";
  return suffix.starts_with(kQuarantine) && all_digits(suffix.substr(kQuarantine.size()));
}

fs::path member_path(const fs::path& dir, std::string_view name) {
  fs::path out = dir;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    // Each '/'-separated part is appended as its own component. Example: "leases/<hex>" becomes
    // dir/leases/<hex> with the platform's separator.
    out /= std::string(name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

Result<BackupSummary> backup_data_dir(const fs::path& data_dir, const fs::path& destination) {
  std::error_code ec;
  // A status error also lands here, since is_directory then returns false.
  if (!fs::is_directory(data_dir, ec)) {
    return fail(Error::validation("backup: data dir does not exist"));
  }

  // A bundle inside the data directory would be lost with it (and a bare file name, run from
  // inside the data directory, lands there too).
  {
    fs::path parent = destination.parent_path();
    // A bare file name has an empty parent, which means the current directory.
    if (parent.empty()) parent = ".";
    std::error_code e1, e2;
    const fs::path data_canon = fs::canonical(data_dir, e1);
    const fs::path parent_canon = fs::canonical(parent, e2);
    // If either path cannot be canonicalized, for instance because the destination's parent does
    // not exist yet, this check is skipped and the create below decides.
    if (!e1 && !e2 && same_or_below(parent_canon, data_canon)) {
      return fail(Error::validation("backup: destination must live OUTSIDE the data dir"));
    }
  }

  // Holding every existing lock proves that no wallet process runs, and keeps one from
  // starting until the bundle is complete. Missing lock files are not created.
  std::vector<platform::FileLock> held;
  // Locks are tried in the kWalletLocks order and kept in `held`. A held lock refuses, and the
  // locks already taken are released as `held` is destroyed.
  for (std::string_view lock_name : kWalletLocks) {
    auto lock = platform::FileLock::acquire_existing(data_dir / lock_name);
    if (lock) {
      held.push_back(std::move(*lock));
      continue;
    }
    switch (lock.error().failure) {
      case platform::FileLock::Failure::Absent:
        continue;
      case platform::FileLock::Failure::Held:
        return fail(Error::validation(
            "backup: the wallet is running (a store lock is held) — stop it, then back up"));
      case platform::FileLock::Failure::Io:
        return fail(Error::abort("backup: could not open a wallet lock file"));
    }
  }

  std::vector<std::string> members;
  // Regular files only: symlinks and directories are passed over.
  auto files = platform::list_files(data_dir);
  if (!files) return fail(Error::abort("backup: data dir unreadable"));
  for (auto& name : *files) {
    if (durable_backup_name(name)) members.push_back(std::move(name));
  }

  std::vector<std::string> leases;
  // A missing leases directory simply adds no members.
  switch (list_entry_names(data_dir / kLeasesDir, leases)) {
    case Listing::Absent:
      break;
    case Listing::Unreadable:
      return fail(Error::abort("backup: leases dir unreadable"));
    case Listing::Ok:
      for (const auto& entry : leases) {
        std::string name = std::string(kLeasesDir) + "/" + entry;
        if (durable_backup_name(name)) members.push_back(std::move(name));
      }
      break;
  }

  // Sorting fixes the bundle's member order and is required by the binary_search calls.
  std::sort(members.begin(), members.end());
  if (!std::binary_search(members.begin(), members.end(), kKeystore) ||
      !std::binary_search(members.begin(), members.end(), kLedger)) {
    return fail(Error::validation(
        "backup: no complete wallet here (keystore.bin + ledger.bin required); an unfinished "
        "first run is covered by its mnemonic, not a bundle"));
  }
  // Both required files are checked before the count cap, so the message names the more basic
  // problem first.
  if (members.size() > kMaxMembers) {
    return fail(Error::validation("backup: too many durable files for one bundle"));
  }

  encoding::Writer w;
  // The magic is written as raw bytes, with no length prefix.
  w.bytes(std::span(reinterpret_cast<const uint8_t*>(kBundleMagic.data()), kBundleMagic.size()));
  w.u32le(static_cast<uint32_t>(members.size()));
  BackupSummary summary;
  summary.members.reserve(members.size());
  for (const auto& name : members) {
    platform::FileRead read = platform::read_file(member_path(data_dir, name));
    if (read.outcome != platform::ReadOutcome::Ok) {
      return fail(Error::abort("backup: a wallet file could not be read"));
    }
    w.u16le(static_cast<uint16_t>(name.size()));
    w.bytes(std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
    w.u64le(read.bytes.size());
    w.bytes(read.bytes);
    summary.members.push_back({name, read.bytes.size()});
  }
  // The digest covers the magic, the count and every member, and is appended as the final 32
  // bytes.
  const crypto::Hash32 trailer = crypto::sha256(w.data());
  w.bytes(trailer);

  // The bundle is written beside the destination and moved there only once complete and
  // flushed, so an interrupted or failed backup never leaves a partial bundle under its name.
  platform::CreateResult created =
      platform::create_exclusive_via_temporary(destination, w.data(), 0600);
  // The cause text is built in every case but used only in the failure messages.
  const std::string cause =
      " (" + std::string(platform::step_name(created.step)) + ": " + created.detail + ")";
  // An existing destination is never overwritten.
  switch (created.outcome) {
    case platform::CreateOutcome::Created:
      break;
    case platform::CreateOutcome::AlreadyExists:
      return fail(
          Error::validation("backup: destination file already exists — refusing to overwrite"));
    case platform::CreateOutcome::Failed:
      if (created.step == platform::FileStep::Create) {
        return fail(Error::abort("backup: destination file could not be created" + cause));
      }
      return fail(Error::abort("backup: bundle write/sync failed" + cause));
  }
  return summary;  // `held` releases the locks
}

Result<std::vector<BundleMember>> parse_bundle(std::span<const uint8_t> bundle) {
  // Magic and minimum length are checked first, then the hash, and only then the structure, so
  // corrupt input is refused before any length field is trusted.
  if (bundle.size() < kMinBundleSize ||
      !std::equal(kBundleMagic.begin(), kBundleMagic.end(), bundle.begin(),
                  [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; })) {
    return fail(Error::validation("restore: not a quorvane backup bundle (bad magic/length)"));
  }
  // The last 32 bytes are the digest, and body_len is everything before them.
  const size_t body_len = bundle.size() - 32;
  const crypto::Hash32 digest = crypto::sha256(bundle.first(body_len));
  if (!std::equal(digest.begin(), digest.end(), bundle.begin() + body_len)) {
    return fail(
        Error::validation("restore: bundle failed its integrity hash (corrupt or truncated)"));
  }

  // The reader sees only the bytes between magic and digest, so the digest is never read as member
  // data.
  encoding::Reader r(bundle.subspan(kBundleMagic.size(), body_len - kBundleMagic.size()));
  const uint32_t count = *r.u32le();  // present: the length check above guarantees 4 bytes
  // A bundle with zero members is refused.
  if (count < 1 || count > kMaxMembers) {
    return fail(Error::validation("restore: bundle file count out of range"));
  }

  const auto malformed = [] {
    return fail(Error::validation("restore: bundle structure malformed"));
  };
  std::vector<BundleMember> members;
  // The count is the sender's word: reserve no more than the bytes left can hold.
  members.reserve(std::min<size_t>(count, r.remaining() / kMinMemberSize));
  std::set<std::string, std::less<>> seen;
  for (uint32_t i = 0; i < count; ++i) {
    auto name_len = r.u16le();
    // A name length of 0 or over 255 is malformed.
    if (!name_len || *name_len == 0 || *name_len > kMaxNameLen) return malformed();
    auto name_bytes = r.bytes(*name_len);
    if (!name_bytes || !valid_utf8(*name_bytes)) return malformed();
    std::string name(name_bytes->begin(), name_bytes->end());
    // Only the fixed names, "leases/" plus 64 hex, and the 64-hex per-swap forms pass. No accepted
    // name can contain ".." or start with '/', so member_path keeps it inside the staging
    // directory.
    if (!durable_backup_name(name)) {
      return fail(
          Error::validation("restore: bundle names a file outside the wallet's durable set"));
    }
    if (!seen.insert(name).second) {
      return fail(Error::validation("restore: bundle lists a file twice"));
    }
    auto size = r.u64le();
    // The size is checked against the remaining bytes before the read, so the read cannot fall
    // short and the cast to size_t cannot truncate.
    if (!size || *size > r.remaining()) return malformed();
    auto content = r.bytes(static_cast<size_t>(*size));
    members.push_back({std::move(name), *content});
  }
  // Bytes left after the declared members make the bundle malformed.
  if (!r.at_end()) return malformed();

  // A bundle lacking either file is refused even when everything else is well formed.
  if (!seen.contains(kKeystore) || !seen.contains(kLedger)) {
    return fail(Error::validation(
        "restore: bundle is missing keystore.bin or ledger.bin — not a restorable wallet"));
  }
  return members;
}

namespace {

// The target's last component, ignoring trailing separators ("wallet/" names "wallet").
std::optional<fs::path> final_component(const fs::path& target) {
  // Example: "a/wallet/" has no filename, so its parent "a/wallet" is used. "/", "." and ".." have
  // no usable name and give nullopt.
  fs::path p = target;
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return p;
}

}  // namespace

Result<BackupSummary> restore_data_dir(const fs::path& bundle_path, const fs::path& target) {
  platform::FileRead read = platform::read_file(bundle_path);
  if (read.outcome != platform::ReadOutcome::Ok) {
    return fail(Error::abort("restore: bundle file unreadable"));
  }
  const std::vector<BundleMember> members = QV_TRY(parse_bundle(read.bytes));

  std::vector<std::string> existing;
  // The target must be absent or empty, and an unreadable target is refused.
  switch (list_entry_names(target, existing)) {
    case Listing::Absent:
      break;
    case Listing::Unreadable:
      return fail(Error::abort("restore: target data dir unreadable"));
    case Listing::Ok:
      if (!existing.empty()) {
        return fail(Error::validation(
            "restore: target data dir exists and is not empty — restore only into a fresh dir"));
      }
      break;
  }

  const std::optional<fs::path> dir = final_component(target);
  if (!dir) return fail(Error::validation("restore: data dir path has no final component"));
  // The staging directory is a sibling of the target under the same parent, so the final move is a
  // rename within one directory.
  const fs::path staging =
      dir->parent_path() / (dir->filename().string() + std::string(kStagingSuffix));
  // A relative one-component target has its parent in the current directory, which is what the
  // final sync uses.
  const fs::path parent = dir->parent_path().empty() ? fs::path(".") : dir->parent_path();

  // A staging directory left by an interrupted restore is never trusted: start over.
  std::error_code ec;
  // The stale entry is probed without following a symlink, so a link named like the staging
  // directory is removed as a link.
  if (fs::exists(fs::symlink_status(staging, ec))) {
    fs::remove_all(staging, ec);
    if (ec) return fail(Error::abort("restore: could not clear a stale staging dir"));
  }
  if (!platform::ensure_dir(staging, 0700)) {
    return fail(Error::abort("restore: could not create the staging dir"));
  }

  // Every member is flushed, and every directory that gained an entry synced, before the
  // staging directory is moved into place.
  auto stage = [&]() -> Status {
    for (const auto& m : members) {
      const fs::path path = member_path(staging, m.name);
      // Only lease members need a subdirectory; everything else lies directly in the staging
      // directory.
      if (path.parent_path() != staging && !platform::ensure_dir(path.parent_path(), 0700)) {
        return fail(Error::abort("restore: could not stage a member dir"));
      }
      platform::CreateResult created =
          platform::create_exclusive(path, m.content, 0600, /*sync_parent=*/false);
      if (created.outcome == platform::CreateOutcome::Created) continue;
      if (created.outcome == platform::CreateOutcome::Failed &&
          created.step != platform::FileStep::Create) {
        return fail(Error::abort("restore: staging write/sync failed"));
      }
      // AlreadyExists, for instance from a name staged twice, and a failed create both end here.
      return fail(Error::abort("restore: could not stage a member file"));
    }
    // One sync per directory instead of one per file.
    std::error_code leases_ec;
    if (fs::is_directory(staging / kLeasesDir, leases_ec) &&
        !platform::sync_dir(staging / kLeasesDir)) {
      return fail(Error::abort("restore: staging write/sync failed"));
    }
    if (!platform::sync_dir(staging)) {
      return fail(Error::abort("restore: staging write/sync failed"));
    }
    // An intact hash proves the bundle is consistent, not that its keystore is usable, so the
    // staged file is probed before anything is moved into place.
    if (keystore::probe_keystore_file(staging) != keystore::KeystoreProbe::Present) {
      return fail(
          Error::validation("restore: the bundle's keystore.bin is not a valid keystore file"));
    }
    return {};
  };
  // Any staging failure removes the whole staging tree before the error is returned.
  if (Status staged = stage(); !staged) {
    remove_tree_quietly(staging);
    return fail(std::move(staged).error());
  }

  if (fs::exists(fs::symlink_status(*dir, ec))) {
    // Only an empty directory goes (checked above); a file that appeared meanwhile stops us.
    if (!fs::remove(*dir, ec) || ec) {
      return fail(Error::abort("restore: could not replace the empty target dir"));
    }
  }
  // On failure the staging tree is removed, so nothing half-restored remains beside the target.
  fs::rename(staging, *dir, ec);
  if (ec) {
    remove_tree_quietly(staging);
    return fail(Error::abort(
        "restore: could not move the staged wallet into place (did the target dir just appear?)"));
  }
  // Make the rename durable. Should this sync fail, a power cut can only bring back the complete
  // staging directory, which the next restore clears, so the restore still counts as done.
  (void)platform::sync_dir(parent);

  // The summary lists the parsed members, with sizes taken from the bundle contents.
  BackupSummary summary;
  summary.members.reserve(members.size());
  for (const auto& m : members) summary.members.push_back({m.name, m.content.size()});
  return summary;
}

}  // namespace quorvane::wallet::backup
