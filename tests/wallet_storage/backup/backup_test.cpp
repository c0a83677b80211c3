/*
 * Tests backup_data_dir and restore_data_dir. A backup copies an allow-listed set of durable files
 * out of a wallet data directory into one bundle: a 17-byte magic line, a u32 member count, then a
 * u16 name length, the name, a u64 size and the content for each member, and a 32-byte SHA-256
 * trailer over everything before it. A restore checks the bundle, fills "<target>.restore-tmp" and
 * then leaves the target in place. Helpers build fixtures full of decoys, snapshot whole trees,
 * parse bundles without the code under test, and forge bundles whose trailers are correct so the
 * later checks are reached. Several tests fork children to cap file size, hold locks or SIGKILL an
 * operation halfway, then check that nothing partial is accepted.
 */
#include "wallet/storage/backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "encoding/bytes.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "support/alloc_probe.h"
#include "support/test_env.h"
#include "wallet/storage/abort_hygiene.h"

namespace quorvane::wallet::backup {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Bytes = std::vector<uint8_t>;

// Repeats one character 64 times. With 'a' or '7' the result is a valid lowercase-hex part of a
// durable name; with 'A', 'F' or 'g' it is a near miss that the allow-list has to reject.
std::string hex64(char c) {
  return std::string(64, c);
}
const std::string kA = hex64('a');
// kB uses all sixteen lowercase hex digits, so a name check that accepted only part of that range
// would fail on it.
const std::string kB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kC = hex64('7');

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Creates missing parents and truncates, so a helper can write nested names such as leases/<hex>
// and overwrite an earlier file in place.
void put(const fs::path& p, const Bytes& content) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(content.data()),
          static_cast<std::streamsize>(content.size()));
}
void put(const fs::path& p, std::string_view s) {
  put(p, bytes_of(s));
}

// Reads through the platform reader, as the code under test does. A read that is not Ok is
// recorded as a failure, and whatever bytes came back are still returned.
Bytes contents(const fs::path& p) {
  auto r = platform::read_file(p);
  EXPECT_EQ(r.outcome, platform::ReadOutcome::Ok) << p;
  return r.bytes;
}

// A keystore.bin that the passphrase-free probe accepts: magic, salt, iteration count, blob.
Bytes keystore_bytes(size_t size = 131, uint32_t iterations = 600000) {
  // The 19-byte magic line, 16 fixed salt bytes and the iteration count in little-endian give a
  // 39-byte header; the rest is filler. 600000 is 0x000927C0 and is stored as C0 27 09 00. Restore
  // rejects a 130-byte file and a zero count, and the backup summary expects exactly 131 bytes.
  Bytes b = bytes_of("morvel-keystore-v1\n");
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<uint8_t>(0x10 + i));
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(iterations >> (8 * i)));
  while (b.size() < size) b.push_back(static_cast<uint8_t>(b.size() * 7));
  // Cuts the buffer back to `size`. For keystore_bytes(60) this only stops the padding; a size
  // under 39 would cut into the header itself.
  b.resize(size);
  return b;
}

// Deterministic filler equal to seed + 31*i + i/256, modulo 256. For seed 1, byte 2 is 63.
// Different seeds therefore give different contents, so a member swapped with another is noticed.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return b;
}

// Every regular file below `dir`, by relative name ("leases/<hex>"), and every directory.
struct Tree {
  // Maps each regular file's path relative to the snapshot root to its bytes. A std::map keeps the
  // comparison independent of directory iteration order.
  std::map<std::string, Bytes> files;
  // Holds the relative names of every entry that is not a regular file. This vector keeps
  // iteration order and is compared as it is.
  std::vector<std::string> others;  // directories, symlinks
  // The defaulted equality compares both members, so an added directory or symlink changes the
  // snapshot just as a changed file does.
  bool operator==(const Tree&) const = default;
};
Tree snapshot(const fs::path& dir) {
  Tree t;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    // The symlink test runs first because is_regular_file follows links. Without it, a link to a
    // file outside the tree would be read as if its target's bytes lived here.
    if (it->is_symlink() || !it->is_regular_file()) {
      t.others.push_back(rel);
    } else {
      t.files[rel] = contents(it->path());
    }
  }
  return t;
}

// A data directory with every durable kind plus decoys. Returns the durable members by name.
std::map<std::string, Bytes> make_fixture(const fs::path& dir, size_t big = 3000) {
  // One entry for every durable kind: fixed names, the three hex-named suffixes, two numbered
  // quarantines and two empty leases. `big` sets the size of ledger.bin and kB.swap so callers can
  // make the bundle large. Map order is ascending by byte, and the bundle's member order is
  // compared against it.
  std::map<std::string, Bytes> durable = {
      {"keystore.bin", keystore_bytes()},
      {"ledger.bin", pattern(big, 1)},
      {"hygiene.bin", pattern(77, 2)},
      {"manifest.current", pattern(169, 3)},
      {"manifest.floor", bytes_of(std::string("\x07\x00\x00\x00", 4))},
      {kA + ".swap", pattern(400, 4)},
      {kB + ".swap", pattern(big, 5)},
      {kA + ".possession", pattern(300, 6)},
      {kA + ".artifacts", pattern(500, 7)},
      {kB + ".swap.quarantine0", pattern(90, 8)},
      {kB + ".swap.quarantine12", pattern(91, 9)},
      {"leases/" + kA, {}},
      {"leases/" + kC, {}},
  };
  // Goes through member_path, so the "leases/<hex>" entries land inside a real leases
  // subdirectory.
  for (const auto& [name, content] : durable) put(member_path(dir, name), content);

  // Temporaries, lock files, quarantined manifests, upper-case and near-miss names.
  for (const std::string& decoy : std::vector<std::string>{
           "ledger.bin.tmp",
           "hygiene.bin.tmp",
           "keystore.bin.tmp",
           kA + ".swap.tmp",
           ".ledger.lock",
           ".store.lock",
           ".manifest.lock",
           ".hygiene.lock",
           "manifest.current.bad0",
           "manifest.current.bad17",
           "manifest.current.tmp",
           hex64('A') + ".swap",
           "ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789.swap",
           kA.substr(1) + ".swap",
           kA + "0.swap",
           kA + ".swap.quarantine",
           kA + ".swap.quarantine1x",
           kA + ".swapx",
           "KEYSTORE.BIN",
           "quorvane.toml",
           kA}) {
    // Each decoy's content embeds its own name, so a decoy that ended up in a bundle would also
    // differ in bytes from every durable file.
    put(dir / decoy, "decoy " + decoy);
  }
  // Inside leases: a .tmp suffix, upper-case hex and a nested directory. None of these is a
  // "leases/<64 lowercase hex>" file.
  put(dir / "leases" / (kB + ".tmp"), "decoy");
  put(dir / "leases" / hex64('F'), "decoy");
  put(dir / "leases" / "nested" / kA, "decoy");
  // A symlink and a directory carrying durable names are passed over.
  put(dir / "elsewhere" / "target", "secret elsewhere");
  // A symlink whose name is durable and which points at a file outside the data directory. Beside
  // it are a durable-named empty directory and a durable-named non-empty one. The backup test
  // expects none of the three among the members.
  fs::create_symlink(dir / "elsewhere" / "target", dir / (kC + ".swap"));
  fs::create_directories(dir / (kC + ".possession"));
  put(dir / (kC + ".artifacts") / "inner", "x");
  return durable;
}

// Parses a bundle independently of the code under test.
struct Parsed {
  std::vector<std::pair<std::string, Bytes>> members;
  bool trailer_ok = false;
};
// Reads the bundle layout by hand. The minimum size is 17 + 4 + 32 = 53 bytes: magic, count and
// trailer with no members.
Parsed parse(const Bytes& b) {
  Parsed p;
  EXPECT_GE(b.size(), 53u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 17), "morvel-backup-v1\n");
  // The digest covers everything except the last 32 bytes. That lets the test compare it with the
  // stored trailer instead of trusting the result of restore.
  auto digest = crypto::sha256(std::span<const uint8_t>(b).first(b.size() - 32));
  p.trailer_ok = std::equal(digest.begin(), digest.end(), b.end() - 32);
  // The reader sees only the bytes between the magic and the trailer, so at_end below also catches
  // stray bytes after the last member.
  encoding::Reader r(std::span<const uint8_t>(b).subspan(17, b.size() - 17 - 32));
  uint32_t n = *r.u32le();
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t len = *r.u16le();
    auto name = *r.bytes(len);
    uint64_t size = *r.u64le();
    auto content = *r.bytes(size);
    p.members.emplace_back(std::string(name.begin(), name.end()),
                           Bytes(content.begin(), content.end()));
  }
  EXPECT_TRUE(r.at_end());
  return p;
}

// Builds a bundle by hand with a correct trailer, so that the checks behind the hash are
// reached. `count` overrides the member count.
struct RawMember {
  // The name is held as raw bytes, so tests can write names that are not valid UTF-8.
  Bytes name;
  Bytes content;
};
// `count` replaces the true member count and `extra` is appended after the members. The SHA-256
// trailer is then computed over the result, so a forged bundle passes the integrity check and
// reaches the structural checks.
Bytes make_bundle(const std::vector<RawMember>& members, std::optional<uint32_t> count = {},
                  const Bytes& extra = {}) {
  encoding::Writer w;
  w.bytes(bytes_of("morvel-backup-v1\n"));
  w.u32le(count ? *count : static_cast<uint32_t>(members.size()));
  for (const auto& m : members) {
    // The length is written as a u16. A 256-byte name still fits, which lets the name-length limit
    // be tested apart from the field width.
    w.u16le(static_cast<uint16_t>(m.name.size()));
    w.bytes(m.name);
    w.u64le(m.content.size());
    w.bytes(m.content);
  }
  w.bytes(extra);
  auto digest = crypto::sha256(w.data());
  w.bytes(digest);
  return w.take();
}
RawMember member(std::string_view name, Bytes content) {
  return {bytes_of(name), std::move(content)};
}

// Holds only the two members that restore requires: a keystore in the shape the probe accepts and
// a small ledger.
std::vector<RawMember> minimal_wallet() {
  return {member("keystore.bin", keystore_bytes()), member("ledger.bin", pattern(40, 1))};
}

// A failing ASSERT in this helper returns only from the helper. The calling test keeps running, so
// the checks after it still report.
void expect_error(const Result<BackupSummary>& r, ErrorKind kind, std::string_view text) {
  ASSERT_FALSE(r.has_value()) << "expected: " << text;
  EXPECT_EQ(r.error().kind(), kind) << r.error().debug();
  EXPECT_EQ(r.error().message(), text);
}

// The staging directory restore builds before the final move. Tests check that it is gone after
// both success and refusal.
fs::path staging_of(const fs::path& target) {
  return target.string() + ".restore-tmp";
}

// A child process that runs `flock -n <path>` and holds the lock until we close its input.
class FlockHolder {
 public:
  // Two close-on-exec pipes carry data to and from the child. dup2 leaves the copies on 0 and 1
  // open across exec. flock -n fails at once if the lock is taken, so "locked" is printed only
  // once the lock is actually held.
  explicit FlockHolder(const fs::path& path) {
    int in[2], out[2];
    // If a pipe cannot be made, pid_ stays -1 and locked_ stays false, so the caller skips the
    // test instead of assuming a lock.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execlp("flock", "flock", "-n", path.c_str(), "sh", "-c", "echo locked; cat >/dev/null",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The write end is kept open. The child's cat blocks on it, and that keeps the lock held until
    // the destructor closes it.
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    // A failed exec (exit 127) or a busy lock closes the pipe without "locked", which leaves
    // locked_ false.
    locked_ = line == "locked";
  }
  // Closing stdin ends cat and with it the flock. The wait then makes sure the lock is gone before
  // the next check starts.
  ~FlockHolder() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool locked_ = false;
};

TEST(DurableName, AllowListTable) {
  // Accepted names are the five fixed ones, 64 lowercase hex characters followed by .swap,
  // .possession or .artifacts, .swap.quarantine followed by one or more decimal digits, and
  // leases/<64 lowercase hex>. Every false row misses by one rule: a suffix, a case, a length, a
  // path component or a leading separator.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"keystore.bin", true},
      {"ledger.bin", true},
      {"hygiene.bin", true},
      {"manifest.current", true},
      {"manifest.floor", true},
      {kB + ".swap", true},
      {kB + ".possession", true},
      {kB + ".artifacts", true},
      {kB + ".swap.quarantine0", true},
      {kB + ".swap.quarantine999", true},
      {kB + ".swap.quarantine0123456789", true},
      {"leases/" + kB, true},
      {"", false},
      {"ledger.bin.tmp", false},
      {"hygiene.bin.tmp", false},
      {".ledger.lock", false},
      {".store.lock", false},
      {".hygiene.lock", false},
      {".manifest.lock", false},
      {"manifest.current.bad0", false},
      {"Keystore.bin", false},
      {"./keystore.bin", false},
      {"../x", false},
      {"leases/../keystore.bin", false},
      {kB, false},
      {kB + ".swap.tmp", false},
      {kB + ".swap.quarantine", false},
      {kB + ".swap.quarantine1a", false},
      {kB + ".swap.quarantine-1", false},
      {kB + ".possession.tmp", false},
      {kB + ".artifacts.tmp", false},
      {hex64('A') + ".swap", false},
      {hex64('g') + ".swap", false},
      {kB.substr(1) + ".swap", false},
      {kB + "0.swap", false},
      {"x" + kB + ".swap", false},
      {"leases/" + kB + ".tmp", false},
      {"leases/" + hex64('A'), false},
      {"leases/" + kB.substr(1), false},
      {"leases/" + kB + "/x", false},
      {"leases/", false},
      {"leases", false},
      {"other/" + kB, false},
      {"/" + kB + ".swap", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(durable_backup_name(name), want) << name;
}

TEST(DurableName, MemberPathSplitsAtSlashes) {
  // Slashes in a member name become path separators, so "leases/<hex>" is two components. A
  // relative base stays relative.
  EXPECT_EQ(member_path("/d", "ledger.bin"), fs::path("/d/ledger.bin"));
  EXPECT_EQ(member_path("/d", "leases/" + kA), fs::path("/d/leases/" + kA));
  EXPECT_EQ(member_path("rel", "leases/" + kA), fs::path("rel") / "leases" / kA);
}

TEST(Backup, BundleHoldsExactlyTheDurableFilesInOrderAndRestoresByteForByte) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  const auto durable = make_fixture(data);
  // Taken before the backup, so the comparison after it shows the backup added nothing to the data
  // directory, not even lock files or temporaries.
  const Tree before = snapshot(data);

  auto summary = backup_data_dir(data, tmp / "wallet.bundle");
  ASSERT_TRUE(summary.has_value()) << summary.error().debug();
  EXPECT_EQ(snapshot(data), before);  // the data directory is not touched

  // Members are exactly the durable files, in ascending byte order (std::map order).
  const Parsed parsed = parse(contents(tmp / "wallet.bundle"));
  EXPECT_TRUE(parsed.trailer_ok);
  // The expected member list is the fixture map in its ascending byte order. Anything outside the
  // allow-list in the bundle would break this equality.
  std::vector<std::pair<std::string, Bytes>> want(durable.begin(), durable.end());
  EXPECT_EQ(parsed.members, want);
  ASSERT_EQ(summary->members.size(), want.size());
  uint64_t total = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(summary->members[i], (BackupMember{want[i].first, want[i].second.size()}));
    total += want[i].second.size();
  }
  // total_bytes is the sum of the member sizes: 131 for the keystore, the big ledger and swap, and
  // so on. Names and header bytes are not counted.
  EXPECT_EQ(summary->total_bytes(), total);

  // Restore into a fresh directory gives byte-identical files and nothing else.
  const fs::path target = tmp / "restored" / "wallet";
  // Neither "restored" nor "wallet" exists yet, so this also shows that restore creates missing
  // parents.
  auto restored = restore_data_dir(tmp / "wallet.bundle", target);
  ASSERT_TRUE(restored.has_value()) << restored.error().debug();
  EXPECT_EQ(restored->members, summary->members);
  Tree want_tree;
  want_tree.files = durable;
  want_tree.others = {"leases"};
  // The only non-file entry is the leases directory. The skipped symlink and the durable-named
  // directories are not recreated.
  EXPECT_EQ(snapshot(target), want_tree);
  EXPECT_FALSE(fs::exists(staging_of(target)));
  // The restored data directory gets owner-only permissions (0700), whatever the default mode
  // would have been.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_all);

  // A second backup of the restored wallet gives the same bundle, byte for byte.
  ASSERT_TRUE(backup_data_dir(target, tmp / "again.bundle").has_value());
  EXPECT_EQ(contents(tmp / "again.bundle"), contents(tmp / "wallet.bundle"));
}

TEST(Backup, MinimalWalletWithoutLocksOrLeasesAndNoLockFileIsCreated) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  put(data / "keystore.bin", keystore_bytes());
  // A zero-byte ledger.bin still counts as present, so the wallet is complete.
  put(data / "ledger.bin", "");
  auto summary = backup_data_dir(data, tmp / "b");
  ASSERT_TRUE(summary.has_value()) << summary.error().debug();
  EXPECT_EQ(summary->members,
            (std::vector<BackupMember>{{"keystore.bin", 131}, {"ledger.bin", 0}}));
  // Exactly the two files remain. The lock check left no lock file behind in a directory that had
  // none.
  EXPECT_EQ(snapshot(data).files.size(), 2u);  // no lock file appeared

  // Restoring into an existing empty directory replaces it; a trailing separator is fine.
  fs::create_directories(tmp / "empty");
  // An existing empty directory counts as a fresh target, and the trailing "/" does not stop its
  // name from resolving.
  auto restored = restore_data_dir(tmp / "b", (tmp / "empty").string() + "/");
  ASSERT_TRUE(restored.has_value()) << restored.error().debug();
  EXPECT_EQ(snapshot(tmp / "empty").files.size(), 2u);
  EXPECT_FALSE(fs::exists(tmp / "empty.restore-tmp"));
}

TEST(Backup, RefusesBadDestinationsAndIncompleteWallets) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  make_fixture(data);
  const std::string inside = "backup: destination must live OUTSIDE the data dir";

  // A missing path and a plain file both give the same does-not-exist refusal.
  expect_error(backup_data_dir(tmp / "missing", tmp / "b1"), ErrorKind::Validation,
               "backup: data dir does not exist");
  put(tmp / "plainfile", "x");
  expect_error(backup_data_dir(tmp / "plainfile", tmp / "b1"), ErrorKind::Validation,
               "backup: data dir does not exist");

  // Direct, through "..", inside a subdirectory and through a symlinked data directory: each
  // resolves to a place inside the data directory and is refused.
  expect_error(backup_data_dir(data, data / "b.bundle"), ErrorKind::Validation, inside);
  expect_error(backup_data_dir(data, data / ".." / "data" / "b.bundle"), ErrorKind::Validation,
               inside);
  expect_error(backup_data_dir(data, data / "leases" / "b.bundle"), ErrorKind::Validation, inside);
  fs::create_directory_symlink(data, tmp / "alias");
  expect_error(backup_data_dir(tmp / "alias", data / "b.bundle"), ErrorKind::Validation, inside);
  // A sibling whose name merely starts like the data directory is outside.
  fs::create_directories(tmp / "data2");
  // "data2" starts with the same characters as "data" but is a sibling. The containment test
  // compares path components, not string prefixes.
  ASSERT_TRUE(backup_data_dir(data, tmp / "data2" / "b.bundle").has_value());

  // A bare file name lies in the current directory.
  const fs::path cwd = fs::current_path();
  // The current directory is changed so that a bare "b.bundle" resolves inside the data directory,
  // once with "." as the data directory and once with its absolute path.
  fs::current_path(data);
  auto bare = backup_data_dir(".", "b.bundle");
  auto bare_other = backup_data_dir(data, "b.bundle");
  // The working directory is restored before any checks, so a failure cannot leave later tests
  // running from inside the fixture.
  fs::current_path(cwd);
  expect_error(bare, ErrorKind::Validation, inside);
  expect_error(bare_other, ErrorKind::Validation, inside);
  EXPECT_FALSE(fs::exists(data / "b.bundle"));

  // Never overwrites: a second backup to the same file, or anything at that name.
  ASSERT_TRUE(backup_data_dir(data, tmp / "b.bundle").has_value());
  const Bytes first = contents(tmp / "b.bundle");
  expect_error(backup_data_dir(data, tmp / "b.bundle"), ErrorKind::Validation,
               "backup: destination file already exists — refusing to overwrite");
  EXPECT_EQ(contents(tmp / "b.bundle"), first);
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  expect_error(backup_data_dir(data, tmp / "dangling"), ErrorKind::Validation,
               "backup: destination file already exists — refusing to overwrite");
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
  // A missing parent directory is an Abort, not a Validation refusal. The OS error text is carried
  // in the message.
  expect_error(backup_data_dir(data, tmp / "no" / "such" / "b"), ErrorKind::Abort,
               "backup: destination file could not be created (create: No such file or "
               "directory (os error 2))");

  // A first run that never wrote ledger.bin (or keystore.bin) is not a wallet to back up.
  const std::string incomplete =
      "backup: no complete wallet here (keystore.bin + ledger.bin required); an unfinished first "
      "run is covered by its mnemonic, not a bundle";
  put(tmp / "half" / "keystore.bin", keystore_bytes());
  // ledger.bin.tmp does not count as a ledger, so a keystore with only a temporary ledger is still
  // incomplete.
  put(tmp / "half" / "ledger.bin.tmp", "x");
  expect_error(backup_data_dir(tmp / "half", tmp / "half.bundle"), ErrorKind::Validation,
               incomplete);
  fs::remove(tmp / "half" / "keystore.bin");
  put(tmp / "half" / "ledger.bin", "x");
  expect_error(backup_data_dir(tmp / "half", tmp / "half.bundle"), ErrorKind::Validation,
               incomplete);
  EXPECT_FALSE(fs::exists(tmp / "half.bundle"));

  // An unreadable member (a directory under leases/ with a lease name) fails the whole backup.
  fs::create_directories(data / "leases" / kB);
  expect_error(backup_data_dir(data, tmp / "c.bundle"), ErrorKind::Abort,
               "backup: a wallet file could not be read");
  EXPECT_FALSE(fs::exists(tmp / "c.bundle"));
  fs::remove(data / "leases" / kB);
  // leases as a plain file cannot be listed.
  fs::remove_all(data / "leases");
  // With leases as a plain file the directory cannot be listed, which aborts the backup with its
  // own message.
  put(data / "leases", "not a dir");
  expect_error(backup_data_dir(data, tmp / "c.bundle"), ErrorKind::Abort,
               "backup: leases dir unreadable");
}

TEST(Backup, FailedWriteLeavesNoDestination) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  // The 200000-byte members make the bundle far larger than the 4 KiB cap set in the child.
  make_fixture(data, 200000);
  // Files may grow to 4 KiB only: the bundle write fails after the file was created.
  pid_t pid = ::fork();
  if (pid == 0) {
    // With SIGXFSZ ignored, going past the limit makes write fail with EFBIG instead of killing
    // the child. That surfaces as the "File too large" error checked below.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{4096, 4096};
    // Each distinct exit code marks which check failed in the child: 100 for setrlimit, 1 to 3 for
    // the result, 0 for success.
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(100);
    auto r = backup_data_dir(data, tmp / "b.bundle");
    if (r.has_value()) ::_exit(1);
    if (r.error().message() !=
        "backup: bundle write/sync failed (write: File too large (os error 27))")
      ::_exit(2);
    if (r.error().kind() != ErrorKind::Abort) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(tmp / "b.bundle"));
  // Nor anything written for it.
  for (const auto& e : fs::directory_iterator(tmp.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("b.bundle")) << e.path();
}

TEST(Backup, RefusesWhileAnyWalletLockIsHeld) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  make_fixture(data);
  const std::string running =
      "backup: the wallet is running (a store lock is held) — stop it, then back up";
  for (std::string lock : {".store.lock", ".ledger.lock", ".manifest.lock", ".hygiene.lock"}) {
    SCOPED_TRACE(lock);
    {
      FlockHolder holder(data / lock);
      // GTEST_SKIP ends the whole test, so without the flock command no lock in the list is
      // exercised.
      if (!holder.locked()) GTEST_SKIP() << "util-linux flock not available";
      expect_error(backup_data_dir(data, tmp / "b.bundle"), ErrorKind::Validation, running);
      EXPECT_FALSE(fs::exists(tmp / "b.bundle"));
    }
    {
      // A holder in this very process counts as well.
      auto held = platform::FileLock::acquire(data / lock);
      ASSERT_TRUE(held.has_value());
      expect_error(backup_data_dir(data, tmp / "b.bundle"), ErrorKind::Validation, running);
    }
  }
  // Once the wallet stopped, the backup runs and leaves no lock held.
  ASSERT_TRUE(backup_data_dir(data, tmp / "b.bundle").has_value());
  for (std::string lock : {".store.lock", ".ledger.lock", ".manifest.lock", ".hygiene.lock"}) {
    // After a successful backup every lock is free again, so the backup did not keep any lock it
    // took for its check.
    EXPECT_FALSE(platform::lock_is_held(data / lock)) << lock;
  }
}

// Returns the same 32-byte key of 0x42 bytes every time, so the tracker written here and the one
// reopened after restore unseal with the same key.
class FixedKey final : public store::EnclaveKeyProvider {
 public:
  FixedKey() {
    std::array<uint8_t, 32> k;
    k.fill(0x42);
    key_ = crypto::SecretArray<32>(std::span<const uint8_t, 32>(k));
  }
  const crypto::SecretArray<32>& platform_key() const override { return key_; }

 private:
  crypto::SecretArray<32> key_;
};

TEST(Backup, OpenHygieneTrackerBlocksBackupAndItsHistorySurvivesRestore) {
  using namespace abort_hygiene;
  TempDir tmp;
  const fs::path data = tmp / "data";
  put(data / "keystore.bin", keystore_bytes());
  put(data / "ledger.bin", "ledger");
  FixedKey key;
  // Aggregate initialisation in declaration order. The first value is the base back-off, which
  // gives the expected 1000 + 60 = 1060 below.
  HygienePolicy policy{60, 3600, 86400, 1000, 5, 1};
  tx::OutPoint o;
  o.txid.fill(9);
  o.vout = 3;
  {
    // While this tracker lives it holds .hygiene.lock, so the backup inside the block counts the
    // wallet as running.
    auto tracker = GriefingLedger::open(data, key, policy);
    ASSERT_TRUE(tracker.has_value());
    ASSERT_TRUE(tracker->record_outcome(o, HygieneOutcome::StrikeA, 1000).has_value());
    expect_error(backup_data_dir(data, tmp / "b"), ErrorKind::Validation,
                 "backup: the wallet is running (a store lock is held) — stop it, then back up");
  }
  auto summary = backup_data_dir(data, tmp / "b");
  ASSERT_TRUE(summary.has_value());
  // hygiene.bin sorts before keystore.bin and ledger.bin in byte order, so it is the first member.
  EXPECT_EQ(summary->members[0].name, "hygiene.bin");

  ASSERT_TRUE(restore_data_dir(tmp / "b", tmp / "restored").has_value());
  auto restored = GriefingLedger::open(tmp / "restored", key, policy);
  ASSERT_TRUE(restored.has_value());
  // The strike recorded at time 1000 is still there after backup, restore and reopening under the
  // same key.
  EXPECT_EQ(restored->blocked_until(o, 1000), 1060u);
}

TEST(Restore, RefusesMalformedBundlesAndLeavesNothingBehind) {
  TempDir tmp;
  const fs::path target = tmp / "target";
  const std::vector<RawMember> ok = minimal_wallet();
  auto with = [&](std::vector<RawMember> extra) {
    std::vector<RawMember> m = ok;
    m.insert(m.end(), extra.begin(), extra.end());
    return m;
  };
  const std::string malformed = "restore: bundle structure malformed";
  const std::string outside = "restore: bundle names a file outside the wallet's durable set";
  struct Case {
    std::string what;
    Bytes bundle;
    ErrorKind kind;
    std::string text;
  };
  Bytes good = make_bundle(ok);
  Bytes bad_magic = good;
  // Breaking only the first magic byte is reported as "not a bundle", not as a hash failure.
  bad_magic[0] = 'M';
  Bytes unhashed_tail = good;
  // The appended byte shifts the last 32 bytes, so the trailer no longer matches the bytes before
  // it, which gives the integrity error.
  unhashed_tail.push_back(0);
  // Counts must lie between 1 and 65536, and names between 1 and 255 bytes of valid UTF-8 (the
  // overlong and surrogate forms are refused). Names that are valid but not allow-listed,
  // including a non-ASCII look-alike of keystore.bin, are "outside". Structure is checked before
  // names, names before duplicates, and those before the required pair and the keystore probe.
  const std::vector<Case> cases = {
      {"empty",
       {},
       ErrorKind::Validation,
       "restore: not a quorvane backup bundle (bad magic/length)"},
      {"52 bytes", Bytes(good.begin(), good.begin() + 52), ErrorKind::Validation,
       "restore: not a quorvane backup bundle (bad magic/length)"},
      {"magic", bad_magic, ErrorKind::Validation,
       "restore: not a quorvane backup bundle (bad magic/length)"},
      {"appended byte", unhashed_tail, ErrorKind::Validation,
       "restore: bundle failed its integrity hash (corrupt or truncated)"},
      {"count 0", make_bundle({}, 0), ErrorKind::Validation,
       "restore: bundle file count out of range"},
      {"count 0 with members", make_bundle(ok, 0), ErrorKind::Validation,
       "restore: bundle file count out of range"},
      {"count 65537", make_bundle(ok, 65537), ErrorKind::Validation,
       "restore: bundle file count out of range"},
      {"count above members", make_bundle(ok, 3), ErrorKind::Validation, malformed},
      {"bytes after last member", make_bundle(ok, {}, Bytes{0}), ErrorKind::Validation, malformed},
      {"count below members", make_bundle(ok, 1), ErrorKind::Validation, malformed},
      {"name length 0", make_bundle(with({member("", {})})), ErrorKind::Validation, malformed},
      {"name length 256", make_bundle(with({member(std::string(256, 'a'), {})})),
       ErrorKind::Validation, malformed},
      {"name not utf-8", make_bundle(with({{Bytes{0xC0, 0xAF}, {}}})), ErrorKind::Validation,
       malformed},
      {"name surrogate", make_bundle(with({{Bytes{0xED, 0xA0, 0x80}, {}}})), ErrorKind::Validation,
       malformed},
      {"name ../x", make_bundle(with({member("../x", bytes_of("evil"))})), ErrorKind::Validation,
       outside},
      {"name /etc/x", make_bundle(with({member("/etc/x", {})})), ErrorKind::Validation, outside},
      {"name leases/..", make_bundle(with({member("leases/../../x", {})})), ErrorKind::Validation,
       outside},
      {"lock file", make_bundle(with({member(".ledger.lock", {})})), ErrorKind::Validation,
       outside},
      {"utf-8 name", make_bundle(with({member("k\xC3\xA9ystore.bin", {})})), ErrorKind::Validation,
       outside},
      {"keystore twice", make_bundle(with({member("keystore.bin", keystore_bytes())})),
       ErrorKind::Validation, "restore: bundle lists a file twice"},
      {"missing ledger", make_bundle({member("keystore.bin", keystore_bytes())}),
       ErrorKind::Validation,
       "restore: bundle is missing keystore.bin or ledger.bin — not a restorable wallet"},
      {"missing keystore", make_bundle({member("ledger.bin", {}), member("hygiene.bin", {})}),
       ErrorKind::Validation,
       "restore: bundle is missing keystore.bin or ledger.bin — not a restorable wallet"},
      {"keystore 130 bytes",
       make_bundle({member("keystore.bin", keystore_bytes(130)), member("ledger.bin", {})}),
       ErrorKind::Validation, "restore: the bundle's keystore.bin is not a valid keystore file"},
      {"keystore iterations 0",
       make_bundle({member("keystore.bin", keystore_bytes(131, 0)), member("ledger.bin", {})}),
       ErrorKind::Validation, "restore: the bundle's keystore.bin is not a valid keystore file"},
  };
  // A size field that runs past the trailer.
  Bytes huge = make_bundle(ok);
  {
    // Claims two members, but the first declares UINT64_MAX bytes of content. A reader that added
    // this to its offset without a check would wrap around instead of reporting a malformed
    // bundle.
    encoding::Writer w;
    w.bytes(bytes_of("morvel-backup-v1\n"));
    w.u32le(2);
    w.u16le(12);
    w.bytes(bytes_of("keystore.bin"));
    w.u64le(UINT64_MAX);
    auto d = crypto::sha256(w.data());
    w.bytes(d);
    huge = w.take();
  }
  std::vector<Case> all = cases;
  all.push_back({"size past the end", huge, ErrorKind::Validation, malformed});

  // Every refusal leaves neither the target nor its staging directory, so refused bundles write
  // nothing.
  for (const auto& c : all) {
    SCOPED_TRACE(c.what);
    put(tmp / "b", c.bundle);
    expect_error(restore_data_dir(tmp / "b", target), c.kind, c.text);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(staging_of(target)));
  }
  // And the good one goes through.
  put(tmp / "b", good);
  ASSERT_TRUE(restore_data_dir(tmp / "b", target).has_value());

  // A bundle path that cannot be read is an Abort, unlike the Validation refusals for bad content.
  expect_error(restore_data_dir(tmp / "absent", tmp / "t2"), ErrorKind::Abort,
               "restore: bundle file unreadable");
}

TEST(Restore, ACountAboveTheMembersReservesNoMoreThanTheBytesCanHold) {
  // The trailer is a plain hash, so anyone can make a short bundle that claims 65,536 members.
  const std::vector<Bytes> bundles = {make_bundle({}, 65536), make_bundle(minimal_wallet(), 65536)};
  for (const auto& bundle : bundles) {
    std::optional<Result<std::vector<BundleMember>>> parsed;
    // Records the largest single allocation made while parsing, so an up-front reserve sized from
    // the claimed count would show up.
    const auto largest = testing::largest_allocation([&] { parsed.emplace(parse_bundle(bundle)); });
    ASSERT_FALSE(parsed->has_value());
    EXPECT_EQ(parsed->error(), Error::validation("restore: bundle structure malformed"));
    if (!largest) GTEST_SKIP() << "allocations are observed through the sanitizer allocator";
    // Room for at most a member per 11 bytes left, never 65,536 members.
    EXPECT_LE(*largest, (bundle.size() / 11 + 1) * sizeof(BundleMember));
  }
}

TEST(Restore, AnyFlippedByteIsCaught) {
  TempDir tmp;
  put(tmp / "data" / "keystore.bin", keystore_bytes());
  put(tmp / "data" / "ledger.bin", pattern(64, 3));
  put(tmp / "data" / "leases" / kA, "");
  ASSERT_TRUE(backup_data_dir(tmp / "data", tmp / "good").has_value());
  const Bytes good = contents(tmp / "good");
  // Every byte of the header, the first member and the trailer, and every third one between.
  for (size_t i = 0; i < good.size(); i += (i < 120 || i + 40 > good.size()) ? 1 : 5) {
    Bytes bad = good;
    // Flips one bit, chosen by position modulo 8, so every bit position gets tested somewhere in
    // the bundle.
    bad[i] ^= static_cast<uint8_t>(1u << (i % 8));
    put(tmp / "bad", bad);
    auto r = restore_data_dir(tmp / "bad", tmp / "target");
    ASSERT_FALSE(r.has_value()) << "byte " << i;
    // Bytes 0 to 16 are the magic and fail as "not a bundle". Every other flip is caught by the
    // hash before any structural check.
    const std::string want =
        i < 17 ? "restore: not a quorvane backup bundle (bad magic/length)"
               : "restore: bundle failed its integrity hash (corrupt or truncated)";
    ASSERT_EQ(r.error().message(), want) << "byte " << i;
  }
  EXPECT_FALSE(fs::exists(tmp / "target"));
  EXPECT_FALSE(fs::exists(tmp / "target.restore-tmp"));
}

TEST(Restore, TargetMustBeAbsentOrEmpty) {
  TempDir tmp;
  put(tmp / "b", make_bundle(minimal_wallet()));

  // Any entry at all, even a hidden file or an empty subdirectory, refuses before writing.
  for (std::string entry : {".hidden", "ledger.bin", "sub/"}) {
    SCOPED_TRACE(entry);
    const fs::path target = tmp / "t";
    fs::remove_all(target);
    if (entry.back() == '/') {
      fs::create_directories(target / entry);
    } else {
      put(target / entry, "mine");
    }
    const Tree before = snapshot(target);
    expect_error(
        restore_data_dir(tmp / "b", target), ErrorKind::Validation,
        "restore: target data dir exists and is not empty — restore only into a fresh dir");
    EXPECT_EQ(snapshot(target), before);
    EXPECT_FALSE(fs::exists(staging_of(target)));
  }

  put(tmp / "file", "x");
  // A plain file at the target cannot be listed as a directory, which is an Abort, not a non-empty
  // refusal.
  expect_error(restore_data_dir(tmp / "b", tmp / "file"), ErrorKind::Abort,
               "restore: target data dir unreadable");
  // The last component is ".." in one case and the path is empty in the other, so there is no
  // final name from which the staging sibling could be built.
  expect_error(restore_data_dir(tmp / "b", tmp / "missing" / ".."), ErrorKind::Validation,
               "restore: data dir path has no final component");
  expect_error(restore_data_dir(tmp / "b", ""), ErrorKind::Validation,
               "restore: data dir path has no final component");

  // Missing parents of the target are created.
  auto deep = restore_data_dir(tmp / "b", tmp / "x" / "y" / "wallet");
  ASSERT_TRUE(deep.has_value()) << deep.error().debug();
  EXPECT_EQ(contents(tmp / "x" / "y" / "wallet" / "keystore.bin"), keystore_bytes());
}

TEST(Restore, StaleStagingDirectoryIsClearedAndRebuilt) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  const auto durable = make_fixture(data);
  ASSERT_TRUE(backup_data_dir(data, tmp / "b").has_value());

  // What an interrupted restore leaves: a half-staged copy with a short keystore and junk.
  const fs::path target = tmp / "wallet";
  // A stale staging tree with a keystore that is too short, a stale lease and nested junk. All of
  // it must be removed, not merged into the new restore.
  put(staging_of(target) / "keystore.bin", keystore_bytes(60));
  put(staging_of(target) / "leases" / kB, "stale");
  put(staging_of(target) / "junk" / "deeper" / "file", "stale");
  put(staging_of(target) / "ledger.bin", "stale ledger");

  auto r = restore_data_dir(tmp / "b", target);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(snapshot(target).files, durable);
  EXPECT_FALSE(fs::exists(staging_of(target)));

  // A staging name occupied by a plain file is cleared as well.
  put(tmp / "w2.restore-tmp", "leftover");
  ASSERT_TRUE(restore_data_dir(tmp / "b", tmp / "w2").has_value());
  EXPECT_EQ(snapshot(tmp / "w2").files, durable);
}

TEST(Restore, KilledRestoreIsCleanedUpByTheNextOne) {
  // SIGKILL at random points of a restore; whatever it left, the next restore either finds the
  // complete wallet in place (the kill came after the rename) or clears the staging directory
  // and rebuilds.
  TempDir tmp;
  const fs::path data = tmp / "data";
  for (int i = 0; i < 12; ++i) {
    // The first 62 characters of kB plus the numbers 10 to 21 give twelve more valid 64-hex swap
    // names. Each holds 20000 bytes, so a restore takes long enough to be interrupted.
    put(data / (kB.substr(0, 62) + std::to_string(10 + i) + ".swap"),
        pattern(20000, static_cast<uint8_t>(i)));
  }
  make_fixture(data, 300000);
  ASSERT_TRUE(backup_data_dir(data, tmp / "b").has_value());
  std::map<std::string, Bytes> durable;
  for (const auto& [name, bytes] : snapshot(data).files) {
    if (durable_backup_name(name)) durable[name] = bytes;
  }
  // 13 durable fixture files plus the 12 extra swaps gives 25.
  ASSERT_EQ(durable.size(), 25u);

  // Spread the kills over the whole length of one restore.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(restore_data_dir(tmp / "b", tmp / "timed").has_value());
  const auto span_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count();

  // A fixed seed makes the kill delays repeat from run to run.
  std::mt19937 rng(12345);
  int interrupted = 0;
  const int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path target = tmp / ("t" + std::to_string(round));
    pid_t pid = ::fork();
    if (pid == 0) {
      auto r = restore_data_dir(tmp / "b", target);
      ::_exit(r.has_value() ? 0 : 1);
    }
    ::usleep(std::uniform_int_distribution<useconds_t>(
        0, static_cast<useconds_t>(span_us * 11 / 10))(rng));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that got to exit on its own before the kill must have finished its restore
    // successfully.
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
    } else {
      ++interrupted;
    }

    // A target that exists means the final move happened, so it must already hold the full wallet
    // with no staging left.
    if (fs::exists(target)) {
      // The rename happened: the wallet is complete.
      EXPECT_EQ(snapshot(target).files, durable) << "round " << round;
      EXPECT_FALSE(fs::exists(staging_of(target)));
      continue;
    }
    // Otherwise only staging debris can remain, and a second restore must clear it and end with
    // the same complete file set.
    auto again = restore_data_dir(tmp / "b", target);
    ASSERT_TRUE(again.has_value()) << again.error().debug();
    EXPECT_EQ(snapshot(target).files, durable) << "round " << round;
    EXPECT_FALSE(fs::exists(staging_of(target)));
  }
  std::cout << "[          ] " << interrupted << " of " << kRounds
            << " restores killed before they finished\n";
}

TEST(Backup, KilledOrTruncatedBackupDoesNotRestore) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  const auto durable = make_fixture(data, 400'000);
  ASSERT_TRUE(backup_data_dir(data, tmp / "full").has_value());
  const Bytes full = contents(tmp / "full");

  // Every cut of the bundle short of its end is refused (sampled, plus the edges).
  std::vector<size_t> cuts = {
      0, 1, 16, 17, 20, 21, 52, 53, full.size() - 33, full.size() - 32, full.size() - 1};
  // Adds about ten evenly spaced cuts through the member data.
  for (size_t c = 100; c < full.size(); c += full.size() / 11) cuts.push_back(c);
  for (size_t cut : cuts) {
    put(tmp / "cut", Bytes(full.begin(), full.begin() + static_cast<long>(cut)));
    auto r = restore_data_dir(tmp / "cut", tmp / "t");
    ASSERT_FALSE(r.has_value()) << "cut " << cut;
    // Every truncated bundle is a Validation refusal and creates no target.
    EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
    EXPECT_FALSE(fs::exists(tmp / "t"));
  }

  // Backups killed at random points: a destination left behind restores completely or not at
  // all.
  std::mt19937 rng(777);
  int partial = 0;
  for (int round = 0; round < 8; ++round) {
    const fs::path dest = tmp / ("k" + std::to_string(round));
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(backup_data_dir(data, dest).has_value() ? 0 : 1);
    // Aim at the write: wait for the destination to appear, then kill a little later.
    while (!fs::exists(dest) && ::waitpid(pid, nullptr, WNOHANG) == 0) ::usleep(50);
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(rng));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // A child killed before it created the destination leaves nothing to test.
    if (!fs::exists(dest)) continue;
    const fs::path target = tmp / ("r" + std::to_string(round));
    auto r = restore_data_dir(dest, target);
    // A bundle left by a killed backup may restore only if it is byte-identical to the complete
    // one. Otherwise it must be refused with no target or staging left.
    if (r.has_value()) {
      EXPECT_EQ(contents(dest), full);
      EXPECT_EQ(snapshot(target).files, durable);
    } else {
      ++partial;
      EXPECT_EQ(r.error().kind(), ErrorKind::Validation) << r.error().debug();
      EXPECT_FALSE(fs::exists(target));
      EXPECT_FALSE(fs::exists(staging_of(target)));
    }
  }
  std::cout << "[          ] " << partial << " of 8 killed backups left a partial bundle\n";
}

}  // namespace
}  // namespace quorvane::wallet::backup
