// What earlier spend lookups learnt, kept in the data directory so that a later pass or run does
// not scan the same blocks again: per outpoint, the highest block known to hold no spender of it
// (its height and hash): the last block a scan read without finding one, or the tip at which the
// node's UTXO set still held the output.
//
// A kept block stands for "no spender at or below this height" only while the node still has
// that block at that height: the reader checks it before it skips anything, and a block that
// left the chain sends the lookup back to the funding block. The file is a cache: one that is
// missing, unreadable or damaged (checksum, size, version) is read as empty, and the only cost is
// a scan from the funding block again. It is replaced atomically, holds at most kMaxEntries
// entries (the lowest heights are dropped first), and a write that fails changes nothing but the
// next run's cost. Changes are written when the memory goes away, and on a change at most every
// kWriteEverySecs meanwhile, so a long-running loop keeps its progress even when it is killed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>

#include "chain/chain_view.h"

namespace quorvane::chain {

class ScanMemory {
 public:
  static constexpr size_t kMaxEntries = 1024;
  static constexpr uint64_t kWriteEverySecs = 10;
  // The file's name in a wallet's data directory.
  static constexpr const char* kFileName = "spend-scans.bin";

  // Reads `file`. `writable` false: it is only read (a dry run leaves the directory as it was).
  ScanMemory(std::filesystem::path file, bool writable);
  // Writes what changed since the last write.
  ~ScanMemory();
  ScanMemory(const ScanMemory&) = delete;
  ScanMemory& operator=(const ScanMemory&) = delete;

  // The last block scanned without finding `op`'s spender, when one is kept.
  std::optional<BlockRef> clean_through(const OutPoint& op) const;
  // Keeps `block` for `op` (replacing what was kept).
  void remember(const OutPoint& op, const BlockRef& block);
  // Drops what was kept for `op`.
  void forget(const OutPoint& op);
  // Writes the file now when anything changed since the last write.
  void flush();

  size_t size() const { return entries_.size(); }
  // The highest block kept for any output: how far the latest lookups read the chain.
  std::optional<BlockRef> highest() const;
  // Whether the latest write reached the disk (true before any write).
  bool last_write_ok() const { return write_ok_; }

 private:
  void changed();

  std::filesystem::path file_;
  bool writable_;
  bool write_ok_ = true;
  bool dirty_ = false;
  uint64_t written_at_ms_ = 0;
  std::map<OutPoint, BlockRef> entries_;
};

}  // namespace quorvane::chain
