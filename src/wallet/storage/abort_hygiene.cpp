/*
 * Implements the sealed per-outpoint strike tracker. A GriefingLedger holds the hygiene lock for
 * its whole life, loads hygiene.bin once at open, and keeps the records in an unordered map. Every
 * mutating call rewrites the whole map through persist. record_outcome and prune change memory
 * first, then persist, and roll memory back when the write fails, so map and file agree.
 * serialize_hygiene and parse_hygiene fix the plaintext layout, and sealing uses a key derived
 * from the platform key. No clock is read inside the tracker: callers pass now.
 */
#include "wallet/storage/abort_hygiene.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "crypto/hash.h"
#include "crypto/storage.h"
#include "encoding/bytes.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace quorvane::wallet::abort_hygiene {

namespace fs = std::filesystem;

namespace {

// Bytes per entry: 32 for the txid, then 4 each for vout, strikes and clean, then 8 each for
// blocked_until and last_seen, for 60 in all.
constexpr size_t kEntrySize = 60;
// The header is the version byte plus the u32 count.
constexpr size_t kHeaderSize = 5;
// This caps the up-front reservation whatever count the file states.
constexpr uint32_t kMaxReserve = 65536;

// Saturates instead of wrapping, so a huge ban added to now gives the maximum rather than a small
// deadline that would unblock at once.
uint64_t add_sat(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// A counter stuck at the maximum stays there instead of wrapping to 0, which would wipe its
// strikes.
uint32_t inc_sat(uint32_t v) {
  return v == std::numeric_limits<uint32_t>::max() ? v : v + 1;
}

// min(max_backoff, base_backoff x 2^min(strikes-1, 31)), the product saturating.
uint64_t backoff_for(const HygienePolicy& p, uint32_t strikes) {
  // From strike_limit on, the ban replaces the doubling, and with strike_limit 0 every strike is a
  // ban. Example: with base 60, max 3600 and limit 5, strikes 1 to 4 block for 60, 120, 240 and
  // 480, and strike 5 gets the ban.
  if (strikes >= p.strike_limit) return p.ban;
  // Strikes 0 is treated like 1. The exponent is capped at 31 so the shift stays well inside 64
  // bits.
  const uint32_t e = std::min<uint32_t>(strikes == 0 ? 0 : strikes - 1, 31);
  const uint64_t factor = uint64_t{1} << e;
  // Overflow is tested by division: if base exceeds max/factor, the product would overflow, so it
  // saturates.
  const uint64_t scaled = p.base_backoff > std::numeric_limits<uint64_t>::max() / factor
                              ? std::numeric_limits<uint64_t>::max()
                              : p.base_backoff * factor;
  return std::min(p.max_backoff, scaled);
}

// The key is derived anew on each use from the platform key and a hash of the fixed tag, so
// opening and sealing always agree.
crypto::storage::FileKey file_key(const crypto::SecretArray<32>& platform_key) {
  const crypto::Hash32 salt = crypto::sha256(kHygieneSaltTag);
  return crypto::storage::derive_tek(platform_key.span(), salt);
}

}  // namespace

uint64_t SystemClock::now_unix() const {
  return platform::unix_seconds();
}

size_t OutPointHash::operator()(const tx::OutPoint& op) const noexcept {
  // Txids are hashes already: their first bytes spread well enough.
  uint64_t h;
  // Reads the first 8 txid bytes in host byte order; memcpy avoids an unaligned load.
  std::memcpy(&h, op.txid.data(), sizeof h);
  // The vout is multiplied by a fixed constant and XORed in, so different outputs of one
  // transaction mix differently into the hash.
  return static_cast<size_t>(h ^ (uint64_t{op.vout} * 0x9E3779B97F4A7C15ull));
}

// Entries follow unordered_map iteration order, so equal maps may serialize to different bytes.
// Only duplicates make order matter to the parser.
std::vector<uint8_t> serialize_hygiene(const HygieneRecords& records) {
  encoding::Writer w;
  w.u8(kHygieneVersion);
  w.u32le(static_cast<uint32_t>(records.size()));
  for (const auto& [op, rec] : records) {
    w.bytes(op.txid);
    w.u32le(op.vout);
    w.u32le(rec.strikes);
    w.u32le(rec.clean);
    w.u64le(rec.blocked_until);
    w.u64le(rec.last_seen);
  }
  return w.take();
}

Result<HygieneRecords> parse_hygiene(std::span<const uint8_t> plaintext) {
  const auto truncated = [] { return fail(Error::validation("hygiene truncated")); };
  // The order of checks picks the message. Example: the one-byte file {1} reports truncated, while
  // {2} reports an unknown version.
  if (plaintext.empty()) return truncated();
  if (plaintext[0] != kHygieneVersion) return fail(Error::validation("hygiene: unknown version"));
  if (plaintext.size() < kHeaderSize) return truncated();
  encoding::Reader r(plaintext.subspan(1));
  // This dereference cannot fail: size is at least 5, so four bytes follow the version.
  const uint32_t count = *r.u32le();
  HygieneRecords records;
  // The count is the file's word: reserve no more than the bytes left can hold.
  records.reserve(std::min<size_t>({count, kMaxReserve, r.remaining() / kEntrySize}));
  // Each entry is checked for 60 remaining bytes before reading, so the dereferences below cannot
  // fail. A count larger than the data ends as truncated.
  for (uint32_t i = 0; i < count; ++i) {
    if (r.remaining() < kEntrySize) return truncated();
    tx::OutPoint op;
    op.txid = *r.array<32>();
    op.vout = *r.u32le();
    PeerRecord rec;
    rec.strikes = *r.u32le();
    rec.clean = *r.u32le();
    rec.blocked_until = *r.u64le();
    rec.last_seen = *r.u64le();
    records.insert_or_assign(op, rec);  // a later entry for the same outpoint wins
  }
  // A count smaller than the data refuses, instead of ignoring the extra entries.
  if (!r.at_end()) return fail(Error::validation("hygiene: trailing bytes"));
  return records;
}

Result<GriefingLedger> GriefingLedger::open(const fs::path& data_dir,
                                            const store::EnclaveKeyProvider& keys,
                                            const HygienePolicy& policy) {
  // The directory is created and the lock taken before the file is read, so no other tracker can
  // rewrite it while it loads.
  if (!platform::ensure_dir(data_dir)) return fail(Error::abort("hygiene dir unavailable"));
  auto lock = platform::FileLock::acquire(data_dir / kHygieneLockFile);
  if (!lock) {
    if (lock.error().failure == platform::FileLock::Failure::Held) {
      return fail(Error::abort("another process holds the hygiene tracker"));
    }
    return fail(Error::abort("hygiene lock file unavailable"));
  }

  GriefingLedger tracker(data_dir, std::move(*lock), keys.platform_key().clone(), policy);

  // Anything wrong with the file only costs its history: start empty and let the next write
  // replace it.
  platform::FileRead read = platform::read_file(data_dir / kHygieneFile);
  if (read.outcome == platform::ReadOutcome::Ok) {
    auto plain = crypto::storage::open(file_key(tracker.platform_key_), read.bytes);
    if (plain) {
      auto parsed = parse_hygiene(plain->span());
      // Records are taken only when the whole plaintext parses; one bad entry discards them all.
      if (parsed) tracker.records_ = std::move(*parsed);
    }
  }
  return tracker;
}

const PeerRecord* GriefingLedger::find(const tx::OutPoint& outpoint) const {
  auto it = records_.find(outpoint);
  return it == records_.end() ? nullptr : &it->second;
}

bool GriefingLedger::is_allowed(const tx::OutPoint& outpoint, uint64_t now) const {
  const PeerRecord* rec = find(outpoint);
  // The block's end is exclusive: at now == blocked_until the outpoint is already allowed.
  return rec == nullptr || now >= rec->blocked_until;
}

std::optional<uint64_t> GriefingLedger::blocked_until(const tx::OutPoint& outpoint,
                                                      uint64_t now) const {
  const PeerRecord* rec = find(outpoint);
  if (rec == nullptr || now >= rec->blocked_until) return std::nullopt;
  return rec->blocked_until;
}

Status GriefingLedger::record_outcome(const tx::OutPoint& outpoint, HygieneOutcome outcome,
                                      uint64_t now) {
  // NoVerdict leaves even last_seen untouched and writes nothing.
  if (outcome == HygieneOutcome::NoVerdict) return {};

  // The record is copied before mutation, because operator[] below inserts a default record for a
  // new outpoint. The rollback must tell a record that existed from one just created.
  const std::optional<PeerRecord> before =
      find(outpoint) ? std::optional<PeerRecord>(*find(outpoint)) : std::nullopt;
  PeerRecord& rec = records_[outpoint];
  rec.last_seen = now;
  if (outcome == HygieneOutcome::Clean) {
    rec.clean = inc_sat(rec.clean);
    // Example: with forgiveness 2, three strikes become 1 and the running block is left as it was,
    // while two strikes clear both strikes and block. A clean outcome that leaves strikes never
    // shortens a block.
    if (policy_.clean_forgiveness >= rec.strikes) {
      rec.strikes = 0;
      rec.blocked_until = 0;
    } else {
      rec.strikes -= policy_.clean_forgiveness;
    }
  } else {
    rec.strikes = inc_sat(rec.strikes);
    // The block restarts from now and overwrites the previous deadline.
    rec.blocked_until = add_sat(now, backoff_for(policy_, rec.strikes));
  }
  // A record with nothing left to enforce is erased together with its clean count. Example: a
  // clean outcome that clears all strikes sets blocked_until to 0, so the record goes.
  if (rec.strikes == 0 && now >= rec.blocked_until) records_.erase(outpoint);

  // A failed write restores the snapshot, or removes a record that did not exist before, so
  // queries answer as before the call.
  if (Status written = persist(); !written) {
    if (before) {
      records_.insert_or_assign(outpoint, *before);
    } else {
      records_.erase(outpoint);
    }
    return written;
  }
  return {};
}

Status GriefingLedger::prune(uint64_t now) {
  std::vector<std::pair<tx::OutPoint, PeerRecord>> removed;
  // Removals are collected first and erased afterwards, so the map is not changed while the
  // range-for walks it.
  for (const auto& [op, rec] : records_) {
    // If now is earlier than last_seen, the age clamps to 0, so such a record counts as fresh
    // unless retention is 0.
    const uint64_t age = now > rec.last_seen ? now - rec.last_seen : 0;
    if (now >= rec.blocked_until && age >= policy_.retention) removed.emplace_back(op, rec);
  }
  // Nothing removed means no write and no chance of a write error.
  if (removed.empty()) return {};
  for (const auto& [op, rec] : removed) records_.erase(op);
  if (Status written = persist(); !written) {
    for (const auto& [op, rec] : removed) records_.insert_or_assign(op, rec);
    return written;
  }
  return {};
}

Status GriefingLedger::persist() {
  const std::vector<uint8_t> plain = serialize_hygiene(records_);
  // A sealing error returns before any file is touched.
  const std::vector<uint8_t> blob = QV_TRY(crypto::storage::seal(file_key(platform_key_), plain));

  const fs::path target = dir_ / kHygieneFile;
  const fs::path tmp = dir_ / kHygieneTmpFile;
  // Kept so that a failed directory sync can put the previous file back: the caller is told
  // the write failed, and memory and file must then still agree.
  platform::FileRead previous = platform::read_file(target);
  auto written = platform::write_durable_steps(target, blob, tmp, 0600);
  if (written) return {};
  // Each failed step of the durable write maps to its own abort message.
  switch (written.error().step) {
    case platform::FileStep::Create:
      return fail(Error::abort("hygiene tmp create failed"));
    case platform::FileStep::Rename:
      return fail(Error::abort("hygiene rename failed"));
    case platform::FileStep::SyncDir:
      // Putting the previous file back is best effort, and its own result is ignored. A previous
      // file that existed is rewritten, and one that was absent is removed. Any other read outcome
      // leaves the new file in place.
      if (previous.outcome == platform::ReadOutcome::Ok) {
        (void)platform::write_durable(target, previous.bytes, tmp, 0600);
      } else if (previous.outcome == platform::ReadOutcome::Absent) {
        platform::remove_quietly(target);
      }
      return fail(Error::abort("hygiene write/sync failed"));
    default:
      // The remaining steps, such as writing or flushing the temporary file, share this message.
      return fail(Error::abort("hygiene write/sync failed"));
  }
}

}  // namespace quorvane::wallet::abort_hygiene
