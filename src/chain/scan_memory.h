// What earlier spend lookups learnt, kept in the data directory so that a later pass or run does
// not scan the same blocks again. Per outpoint:
// - the highest block known to hold no spender of it (its height and hash): the last block a scan
//   read without finding one, or the tip at which the node's UTXO set still held the output;
// - once a spender was found in a block: that spender (its id and the index of its input that
//   spends the output) and its block (height and hash).
//
// A kept block stands for what it says only while the node still has that block at that height:
// the reader checks it before it skips anything or answers from it. A clean block that left the
// chain sends the lookup back to the funding block; a spender's block that left it has the spend
// read from the node again, from the clean block below it when that one still stands. The file is
// a cache: one that is missing, unreadable or damaged (checksum, size, version) is read as empty,
// and the only cost is a scan from the funding block again; a file of the earlier format (clean
// blocks only) is read as such. It is replaced atomically, holds at most kMaxEntries entries (those
// whose highest block is lowest are dropped first), and a write that fails changes nothing but the
// next run's cost.
//
// What the lookups learn is kept only once the caller says it was proven (commit: every request
// they rest on was answered); until then it serves the lookups that follow and is dropped by
// discard. Dropping what was kept of an output (forget, forget_spend) takes effect at once: it
// only ever costs a scan. What is kept is written when the memory goes away, and on a change at
// most every kWriteEverySecs meanwhile, so a long-running loop keeps its progress even when it is
// killed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>

#include "chain/chain_view.h"

namespace quorvane::chain {

// A spender found in a block: its id, the index of its input that spends the output, the block.
struct KeptSpend {
  BlockRef block;
  Txid spender{};
  uint32_t input = 0;
  bool operator==(const KeptSpend&) const = default;
};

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
  // The spender of `op` found in a block, when one is kept.
  std::optional<KeptSpend> spent_in(const OutPoint& op) const;
  // Keeps `block` as the last one known to hold no spender of `op` (replacing the clean block
  // kept). A kept spend at or below it is dropped: the chain no longer holds it.
  void remember(const OutPoint& op, const BlockRef& block);
  // Keeps `spend` as `op`'s spender (replacing the spend kept); a clean block kept at or above its
  // block is dropped.
  void remember_spend(const OutPoint& op, const KeptSpend& spend);
  // Drops what was kept for `op`.
  void forget(const OutPoint& op);
  // Drops the spend kept for `op`, when it is `spend` (the clean block below it stays).
  void forget_spend(const OutPoint& op, const KeptSpend& spend);
  // Keeps what was learnt since the last commit or discard.
  void commit();
  // Drops what was learnt since the last commit or discard (what was forgotten stays forgotten).
  void discard();
  // Writes the file now when what is kept changed since the last write.
  void flush();

  // What is kept (learnt and not yet committed aside).
  size_t size() const { return kept_.size(); }
  // The highest block kept for any output: how far the latest lookups read the chain.
  std::optional<BlockRef> highest() const;
  // Whether the latest write reached the disk (true before any write).
  bool last_write_ok() const { return write_ok_; }

 private:
  struct Entry {
    std::optional<BlockRef> clean;
    std::optional<KeptSpend> spent;
    bool operator==(const Entry&) const = default;
  };

  // The entries of a file's bytes; empty when anything about them is off.
  static std::map<OutPoint, Entry> decode(std::span<const uint8_t> bytes);
  void changed();
  // Sets `e` for `op` in `entries` (an empty one drops it), within kMaxEntries.
  static void put(std::map<OutPoint, Entry>& entries, const OutPoint& op, Entry e);
  // Applies `drop` to the entry of `op` in both the learnt and the kept entries.
  template <class Drop>
  void drop_in_both(const OutPoint& op, Drop drop);

  std::filesystem::path file_;
  bool writable_;
  bool write_ok_ = true;
  bool dirty_ = false;
  uint64_t written_at_ms_ = 0;
  // What the lookups read from (`entries_`: the kept entries and what was learnt since), and what
  // is kept and written (`kept_`).
  std::map<OutPoint, Entry> entries_;
  std::map<OutPoint, Entry> kept_;
};

}  // namespace quorvane::chain
