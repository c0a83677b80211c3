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

constexpr std::array<uint8_t, 8> kScanMagic = {'Q', 'V', 'S', 'C', 'A', 'N', 0x00, 0x01};
constexpr size_t kScanEntryBytes = 32 + 4 + 4 + 32;

// The entries of a file's bytes; empty when anything about them is off.
std::map<OutPoint, BlockRef> decode_scan_file(std::span<const uint8_t> bytes) {
  std::map<OutPoint, BlockRef> out;
  if (bytes.size() < kScanMagic.size() + 4 + 32) return out;
  const auto body = bytes.first(bytes.size() - 32);
  const auto sum = crypto::sha256(body);
  if (!std::equal(sum.begin(), sum.end(), bytes.end() - 32)) return out;
  encoding::Reader r(body);
  const auto magic = r.array<8>();
  const auto count = r.u32le();
  if (!magic || *magic != kScanMagic || !count || *count > ScanMemory::kMaxEntries ||
      r.remaining() != *count * kScanEntryBytes)
    return out;
  for (uint32_t i = 0; i < *count; ++i) {
    OutPoint op;
    op.txid = *r.array<32>();
    op.vout = *r.u32le();
    BlockRef block;
    block.height = *r.u32le();
    block.hash = *r.array<32>();
    out[op] = block;
  }
  return out;
}

}  // namespace

ScanMemory::ScanMemory(std::filesystem::path file, bool writable)
    : file_(std::move(file)), writable_(writable) {
  const platform::FileRead read = platform::read_file(file_);
  if (read.outcome == platform::ReadOutcome::Ok) entries_ = decode_scan_file(read.bytes);
  written_at_ms_ = platform::monotonic_millis();
}

ScanMemory::~ScanMemory() {
  flush();
}

std::optional<BlockRef> ScanMemory::clean_through(const OutPoint& op) const {
  const auto it = entries_.find(op);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<BlockRef> ScanMemory::highest() const {
  if (entries_.empty()) return std::nullopt;
  return std::ranges::max_element(entries_, {}, [](const auto& e) { return e.second.height; })
      ->second;
}

void ScanMemory::remember(const OutPoint& op, const BlockRef& block) {
  if (const auto it = entries_.find(op); it != entries_.end() && it->second == block) return;
  entries_[op] = block;
  while (entries_.size() > kMaxEntries) {
    entries_.erase(std::ranges::min_element(entries_, {}, [](const auto& e) {
      return e.second.height;
    }));
  }
  changed();
}

void ScanMemory::forget(const OutPoint& op) {
  if (entries_.erase(op) > 0) changed();
}

void ScanMemory::changed() {
  dirty_ = true;
  if (platform::monotonic_millis() - written_at_ms_ >= kWriteEverySecs * 1000) flush();
}

void ScanMemory::flush() {
  if (!writable_ || !dirty_) return;
  dirty_ = false;
  written_at_ms_ = platform::monotonic_millis();
  // Only into a data directory that exists: a cache never creates one.
  if (!platform::directory_at(file_.parent_path().empty() ? "." : file_.parent_path())) {
    write_ok_ = false;
    return;
  }
  encoding::Writer w;
  w.bytes(kScanMagic);
  w.u32le(static_cast<uint32_t>(entries_.size()));
  for (const auto& [op, block] : entries_) {
    w.bytes(op.txid);
    w.u32le(op.vout);
    w.u32le(block.height);
    w.bytes(block.hash);
  }
  const auto sum = crypto::sha256(w.data());
  w.bytes(sum);
  write_ok_ = platform::write_durable(file_, w.data()).has_value();
}

}  // namespace quorvane::chain
