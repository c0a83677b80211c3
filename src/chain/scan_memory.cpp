/*
 * Keeps per-outpoint spend-scan results in a checksummed file using two maps: `entries_`, which
 * lookups read and `remember`/`remember_spend` change, and `kept_`, which `commit` copies from
 * `entries_` and `flush` writes. The constructor decodes the file into both maps, and `decode`
 * returns an empty map on any mismatch rather than a partial one. `put` keeps either map within
 * kMaxEntries. Forgetting changes both maps and marks the memory dirty, `changed` writes at most
 * once per kWriteEverySecs, and the destructor flushes.
 */
#include "chain/scan_memory.h"

#include <algorithm>
#include <array>
#include <vector>

#include "crypto/hash.h"
#include "encoding/bytes.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace quorvane::chain {

namespace {

// The earlier format: a clean block per outpoint. Read, never written.
constexpr std::array<uint8_t, 8> kScanMagicClean = {'Q', 'V', 'S', 'C', 'A', 'N', 0x00, 0x01};
// Txid 32, vout 4, height 4, hash 32: 72 bytes per entry in the earlier format.
constexpr size_t kScanCleanEntryBytes = 32 + 4 + 4 + 32;
// The format written: per outpoint a byte of what follows (kHasClean, kHasSpend), then the clean
// block (height, hash), then the spend (its block's height and hash, the spender's id, the input).
constexpr std::array<uint8_t, 8> kScanMagic = {'Q', 'V', 'S', 'C', 'A', 'N', 0x00, 0x02};
constexpr uint8_t kHasClean = 0x01;
constexpr uint8_t kHasSpend = 0x02;

// The file's body (its bytes without the checksum at the end) once the checksum holds.
std::optional<std::span<const uint8_t>> checked_body(std::span<const uint8_t> bytes) {
  // The smallest file is 8 magic + 4 count + 32 checksum = 44 bytes, which holds zero entries.
  if (bytes.size() < kScanMagic.size() + 4 + 32) return std::nullopt;
  const auto body = bytes.first(bytes.size() - 32);
  const auto sum = crypto::sha256(body);
  if (!std::equal(sum.begin(), sum.end(), bytes.end() - 32)) return std::nullopt;
  return body;
}

}  // namespace

std::map<OutPoint, ScanMemory::Entry> ScanMemory::decode(std::span<const uint8_t> bytes) {
  std::map<OutPoint, Entry> out;
  const auto body = checked_body(bytes);
  if (!body) return out;
  encoding::Reader r(*body);
  const auto magic = r.array<8>();
  const auto count = r.u32le();
  // A count above kMaxEntries rejects the file before any entry is read.
  if (!magic || !count || *count > kMaxEntries) return out;
  const auto block = [&]() -> std::optional<BlockRef> {
    const auto height = r.u32le();
    const auto hash = r.array<32>();
    if (!height || !hash) return std::nullopt;
    return BlockRef{*height, *hash};
  };
  if (*magic == kScanMagicClean) {
    // The exact length is checked first, so the loop below dereferences its reads unchecked; for
    // example, a count of 2 needs exactly 144 bytes remaining.
    if (r.remaining() != *count * kScanCleanEntryBytes) return out;
    for (uint32_t i = 0; i < *count; ++i) {
      OutPoint op;
      op.txid = *r.array<32>();
      op.vout = *r.u32le();
      // In the earlier format a repeated outpoint overwrites the earlier one; the format below
      // rejects duplicates.
      out[op].clean = block();
    }
    return out;
  }
  if (*magic != kScanMagic) return out;
  for (uint32_t i = 0; i < *count; ++i) {
    const auto txid = r.array<32>();
    const auto vout = r.u32le();
    const auto has = r.u8();
    // The flag byte must be 1, 2 or 3; zero or unknown bits reject the whole file.
    if (!txid || !vout || !has || *has == 0 || (*has & ~(kHasClean | kHasSpend)) != 0) return {};
    Entry e;
    if (*has & kHasClean) {
      e.clean = block();
      if (!e.clean) return {};
    }
    if (*has & kHasSpend) {
      const auto at = block();
      const auto spender = r.array<32>();
      const auto input = r.u32le();
      if (!at || !spender || !input) return {};
      e.spent = KeptSpend{*at, *spender, *input};
      // A clean block at or above the spender's would contradict it.
      if (e.clean && e.clean->height >= at->height) return {};
    }
    if (!out.emplace(OutPoint{*txid, *vout}, e).second) return {};
  }
  // Trailing bytes after the last entry reject the file.
  if (!r.at_end()) return {};
  return out;
}

ScanMemory::ScanMemory(std::filesystem::path file, bool writable)
    : file_(std::move(file)), writable_(writable) {
  const platform::FileRead read = platform::read_file(file_);
  // A missing or unreadable file leaves both maps empty.
  if (read.outcome == platform::ReadOutcome::Ok) entries_ = decode(read.bytes);
  kept_ = entries_;
  // The write timer starts here, so the first periodic write comes at least kWriteEverySecs after
  // opening.
  written_at_ms_ = platform::monotonic_millis();
}

ScanMemory::~ScanMemory() {
  flush();
}

std::optional<BlockRef> ScanMemory::clean_through(const OutPoint& op) const {
  const auto it = entries_.find(op);
  if (it == entries_.end()) return std::nullopt;
  return it->second.clean;
}

std::optional<KeptSpend> ScanMemory::spent_in(const OutPoint& op) const {
  const auto it = entries_.find(op);
  if (it == entries_.end()) return std::nullopt;
  return it->second.spent;
}

void ScanMemory::put(std::map<OutPoint, Entry>& entries, const OutPoint& op, Entry e) {
  if (!e.clean && !e.spent) {
    entries.erase(op);
    return;
  }
  // The entry is inserted before trimming, so a new entry whose top height is lowest can itself be
  // evicted. Missing blocks count as height 0, and on ties the first key in map order goes.
  entries[op] = e;
  // The entry whose highest block is lowest goes first: it is the one a scan would cost least.
  const auto top = [](const auto& kv) {
    const Entry& x = kv.second;
    return std::max(x.clean ? x.clean->height : 0, x.spent ? x.spent->block.height : 0);
  };
  while (entries.size() > kMaxEntries) entries.erase(std::ranges::min_element(entries, {}, top));
}

// Reads `kept_`, so what was learnt but not committed is not counted.
std::optional<BlockRef> ScanMemory::highest() const {
  std::optional<BlockRef> top;
  const auto consider = [&](const BlockRef& b) {
    if (!top || b.height > top->height) top = b;
  };
  for (const auto& [op, e] : kept_) {
    if (e.clean) consider(*e.clean);
    if (e.spent) consider(e.spent->block);
  }
  return top;
}

void ScanMemory::remember(const OutPoint& op, const BlockRef& block) {
  Entry e = entries_.contains(op) ? entries_.at(op) : Entry{};
  e.clean = block;
  // For example, a spend kept at height 500 followed by a clean block at 520 drops the spend.
  if (e.spent && e.spent->block.height <= block.height) e.spent.reset();
  put(entries_, op, e);
}

void ScanMemory::remember_spend(const OutPoint& op, const KeptSpend& spend) {
  Entry e = entries_.contains(op) ? entries_.at(op) : Entry{};
  e.spent = spend;
  // For example, a clean block at 600 is dropped by a spend found at 600 or below.
  if (e.clean && e.clean->height >= spend.block.height) e.clean.reset();
  put(entries_, op, e);
}

template <class Drop>
void ScanMemory::drop_in_both(const OutPoint& op, Drop drop) {
  // `changed` runs only for `kept_`, so dropping something only learnt never triggers a write.
  for (auto* entries : {&entries_, &kept_}) {
    const auto it = entries->find(op);
    if (it == entries->end()) continue;
    Entry e = it->second;
    drop(e);
    // An unchanged entry is skipped, so `forget_spend` with a different spend marks nothing dirty.
    if (e == it->second) continue;
    put(*entries, op, e);
    if (entries == &kept_) changed();
  }
}

void ScanMemory::forget(const OutPoint& op) {
  drop_in_both(op, [](Entry& e) { e = Entry{}; });
}

void ScanMemory::forget_spend(const OutPoint& op, const KeptSpend& spend) {
  drop_in_both(op, [&](Entry& e) {
    if (e.spent == spend) e.spent.reset();
  });
}

void ScanMemory::commit() {
  // Equal maps return early, which keeps a repeated commit from marking the file dirty.
  if (kept_ == entries_) return;
  kept_ = entries_;
  changed();
}

void ScanMemory::discard() {
  // Forget calls changed both maps, so restoring from `kept_` does not bring back what was
  // forgotten.
  entries_ = kept_;
}

void ScanMemory::changed() {
  dirty_ = true;
  // Writes once 10000 ms have passed since the last write attempt.
  if (platform::monotonic_millis() - written_at_ms_ >= kWriteEverySecs * 1000) flush();
}

void ScanMemory::flush() {
  if (!writable_ || !dirty_) return;
  // The flag and timer are reset before writing, so a failed write is retried only after the next
  // change.
  dirty_ = false;
  written_at_ms_ = platform::monotonic_millis();
  // Only into a data directory that exists: a cache never creates one.
  if (!platform::directory_at(file_.parent_path().empty() ? "." : file_.parent_path())) {
    write_ok_ = false;
    return;
  }
  encoding::Writer w;
  w.bytes(kScanMagic);
  // `put` caps `kept_` at 1024 entries, so the count fits in 32 bits.
  w.u32le(static_cast<uint32_t>(kept_.size()));
  for (const auto& [op, e] : kept_) {
    w.bytes(op.txid);
    w.u32le(op.vout);
    w.u8(static_cast<uint8_t>((e.clean ? kHasClean : 0) | (e.spent ? kHasSpend : 0)));
    if (e.clean) {
      w.u32le(e.clean->height);
      w.bytes(e.clean->hash);
    }
    if (e.spent) {
      w.u32le(e.spent->block.height);
      w.bytes(e.spent->block.hash);
      w.bytes(e.spent->spender);
      w.u32le(e.spent->input);
    }
  }
  // The checksum covers magic, count and entries, which is exactly the body that `checked_body`
  // verifies.
  const auto sum = crypto::sha256(w.data());
  w.bytes(sum);
  write_ok_ = platform::write_durable(file_, w.data()).has_value();
}

}  // namespace quorvane::chain
