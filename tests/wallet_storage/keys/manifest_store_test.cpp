// The manifest store: open reports, the floor, quarantine, ingest and the single-instance lock.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "support/test_env.h"
#include "wallet/storage/manifest_store.h"

namespace manifest_store_test {
namespace {

using namespace quorvane;
namespace qt = quorvane::testing;
using namespace quorvane::wallet::manifest;
namespace fs = std::filesystem;

// A file that cannot be opened yields an empty vector; the tests compare against that as well.
std::vector<uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Truncates and rewrites p; it is used to plant manifests, floor files and blocking files.
void write_all(const fs::path& p, std::span<const uint8_t> data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Encodes a floor value as 4 little-endian bytes, so 9 becomes 09 00 00 00; this is the only
// floor-file length the tests expect to be read as a real floor.
std::vector<uint8_t> floor_bytes(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Starts from the baseline and changes only version and quorum, so two manifests can share a
// version and still differ.
SignedManifest manifest_v(uint32_t version, uint16_t quorum = 3) {
  auto m = baseline_manifest();
  m.version = version;
  m.quorum_q = quorum;
  return m;
}

std::vector<uint8_t> envelope(const SignedManifest& m) {
  // Signs with the test secret of ModeledTrustRoot, which the fixture's root_ is expected to
  // accept.
  auto env = sign_manifest(m, ModeledTrustRoot::test_secret());
  EXPECT_TRUE(env) << env.error();
  return {env->begin(), env->end()};
}
std::vector<uint8_t> envelope(uint32_t version, uint16_t quorum = 3) {
  return envelope(manifest_v(version, quorum));
}

// Returns 0 if stat fails. Comparing inodes shows whether the file was replaced, since a rename
// puts a new inode at the path.
ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Each test gets a fresh temporary directory; the data subdirectory is created only by plant or by
// the store's open.
class Store : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "data"; }
  fs::path current() const { return dir() / "manifest.current"; }
  fs::path floor_file() const { return dir() / "manifest.floor"; }
  // Moves the opened store out; while the returned object lives, it holds the single-instance
  // lock.
  OpenedManifestStore open_ok() {
    auto r = ManifestStore::open(dir(), root_);
    EXPECT_TRUE(r) << r.error();
    return std::move(*r);
  }
  // Writes a signed manifest of the given version as manifest.current; a nullopt floor leaves no
  // floor file at all.
  void plant(uint32_t version, std::optional<uint32_t> floor) {
    fs::create_directories(dir());
    write_all(current(), envelope(version));
    if (floor) write_all(floor_file(), floor_bytes(*floor));
  }
  qt::TempDir tmp_;
  ModeledTrustRoot root_;
};

TEST_F(Store, FreshDirectory) {
  // With nothing on disk, the baseline becomes active at floor 0. Open creates the lock file but
  // writes no floor file.
  auto opened = open_ok();
  EXPECT_EQ(opened.report, ManifestOpenReport(ProvisionalFresh{}));
  EXPECT_FALSE(is_alarm(opened.report));
  EXPECT_EQ(opened.store.active(), baseline_manifest());
  EXPECT_EQ(opened.store.floor(), 0u);
  EXPECT_TRUE(fs::exists(dir() / ".manifest.lock"));
  EXPECT_FALSE(fs::exists(floor_file()));
  EXPECT_EQ(debug_string(opened.report), "ProvisionalFresh");
}

TEST_F(Store, FloorFilesOfOtherLengthsCountAsZero) {
  // Each iteration's store is destroyed at the end of the loop body, releasing the lock before the
  // next open.
  for (size_t len : {0u, 3u, 5u}) {
    plant(2, std::nullopt);
    // A floor file that is not exactly 4 bytes is read as floor 0, so version 2 loads, and the
    // floor is rewritten as 4 bytes of value 2.
    write_all(floor_file(), std::vector<uint8_t>(len, 0x09));
    auto opened = open_ok();
    EXPECT_EQ(opened.report, ManifestOpenReport(Loaded{2})) << len;
    EXPECT_EQ(opened.store.floor(), 2u);
    EXPECT_EQ(read_all(floor_file()), floor_bytes(2)) << "loading raises the floor";
  }
}

TEST_F(Store, LoadsAtOrAboveTheFloor) {
  plant(7, 7);
  {
    auto opened = open_ok();
    EXPECT_EQ(opened.report, ManifestOpenReport(Loaded{7}));
    EXPECT_EQ(opened.store.active(), manifest_v(7));
    EXPECT_EQ(opened.store.floor(), 7u);
    EXPECT_EQ(debug_string(opened.report), "Loaded { version: 7 }");
  }
  // A floor below the manifest's version still loads, and the floor file is raised to match, 3 →
  // 7.
  write_all(floor_file(), floor_bytes(3));
  auto opened = open_ok();
  EXPECT_EQ(opened.report, ManifestOpenReport(Loaded{7}));
  EXPECT_EQ(read_all(floor_file()), floor_bytes(7));
  EXPECT_EQ(opened.store.report(), opened.report);
}

TEST_F(Store, RollbackIsQuarantinedAndTheFloorHolds) {
  // Version 7 below floor 9 counts as a rollback.
  plant(7, 9);
  fs::create_directories(dir());
  // bad0 is taken, so quarantine must pick the next free suffix, bad1.
  write_all(dir() / "manifest.current.bad0", std::vector<uint8_t>{1});  // taken already
  auto opened = open_ok();
  const auto bad1 = dir() / "manifest.current.bad1";
  EXPECT_EQ(opened.report, ManifestOpenReport(RollbackDetected{bad1, 9}));
  EXPECT_TRUE(is_alarm(opened.report));
  EXPECT_EQ(debug_string(opened.report),
            "RollbackDetected { quarantined: \"" + bad1.string() + "\", floor: 9 }");
  EXPECT_FALSE(fs::exists(current()));
  EXPECT_EQ(read_all(bad1), envelope(7));
  // After a rollback the baseline is active, but the floor stays at 9.
  EXPECT_EQ(opened.store.active(), baseline_manifest());
  EXPECT_EQ(opened.store.floor(), 9u);

  auto& store = opened.store;
  const Error downgrade =
      Error::ordering("manifest version must strictly increase (downgrade/replay refused)");
  // An ingest must exceed the floor: 8 and 9 are refused, and 10 is installed. Both files are
  // written through .tmp names that are gone afterwards.
  EXPECT_EQ(store.ingest(envelope(8), root_).error(), downgrade);
  EXPECT_EQ(store.ingest(envelope(9), root_).error(), downgrade);
  EXPECT_FALSE(fs::exists(current()));
  auto installed = store.ingest(envelope(10), root_);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->version, 10u);
  EXPECT_EQ(store.active(), manifest_v(10));
  EXPECT_EQ(store.floor(), 10u);
  EXPECT_EQ(read_all(current()), envelope(10));
  EXPECT_EQ(read_all(floor_file()), floor_bytes(10));
  EXPECT_FALSE(fs::exists(dir() / "manifest.current.tmp"));
  EXPECT_FALSE(fs::exists(dir() / "manifest.floor.tmp"));
}

TEST_F(Store, TamperedManifestFallsBackOnce) {
  plant(4, std::nullopt);
  auto env = envelope(4);
  // One flipped bit breaks the signature, so open quarantines the file as bad0 and falls back to
  // the baseline.
  env[50] ^= 0x10;
  write_all(current(), env);
  {
    auto opened = open_ok();
    const auto bad0 = dir() / "manifest.current.bad0";
    EXPECT_EQ(opened.report, ManifestOpenReport(ProvisionalFallback{bad0}));
    EXPECT_EQ(opened.store.active(), baseline_manifest());
    EXPECT_EQ(read_all(bad0), env);
  }
  // The bad file has been moved away, so the next open sees a fresh store: the fallback happens
  // once.
  EXPECT_EQ(open_ok().report, ManifestOpenReport(ProvisionalFresh{}));
}

TEST_F(Store, UnreadableManifestIsLeftInPlace) {
  fs::create_directories(current());  // a directory cannot be read as a file
  {
    auto opened = open_ok();
    // A read failure is treated as transient. The path is reported as an alarm but not
    // quarantined, so a later open can retry it.
    EXPECT_EQ(opened.report, ManifestOpenReport(ProvisionalTransient{current()}));
    EXPECT_TRUE(is_alarm(opened.report));
  }
  EXPECT_TRUE(fs::is_directory(current()));
  EXPECT_FALSE(fs::exists(dir() / "manifest.current.bad0"));
}

TEST_F(Store, FullQuarantineNamespaceLeavesTheFileWhereItIs) {
  plant(1, std::nullopt);
  // A file of zero bytes that cannot verify, so open will try to quarantine it.
  write_all(current(), std::vector<uint8_t>(169, 0));
  // bad0 through bad999 are all taken, exhausting the names quarantine can use.
  for (int n = 0; n < 1000; ++n) {
    write_all(dir() / ("manifest.current.bad" + std::to_string(n)), std::vector<uint8_t>{});
  }
  EXPECT_EQ(quarantine_manifest(current()).error(),
            Error::abort("manifest quarantine namespace exhausted"));
  // A missing source fails with a different error than an exhausted namespace.
  EXPECT_EQ(quarantine_manifest(dir() / "missing").error(),
            Error::abort("manifest quarantine failed"));
  auto opened = open_ok();
  // Because quarantine failed, the fallback report names manifest.current itself, and the file
  // stays unchanged.
  EXPECT_EQ(opened.report, ManifestOpenReport(ProvisionalFallback{current()}));
  EXPECT_EQ(read_all(current()), std::vector<uint8_t>(169, 0));
}

TEST_F(Store, IngestOfEqualAndSameVersionManifests) {
  plant(3, 3);
  auto opened = open_ok();
  auto& store = opened.store;
  // The inode is recorded so the test can tell whether the identical ingest rewrites the file.
  const ino_t before = inode(current());
  auto again = store.ingest(envelope(3), root_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, manifest_v(3));
  EXPECT_EQ(inode(current()), before) << "an identical manifest writes nothing";
  // Same version with a different quorum is refused: an equal version is accepted only when the
  // manifest is identical.
  EXPECT_EQ(store.ingest(envelope(3, 4), root_).error(),
            Error::ordering("manifest version must strictly increase (downgrade/replay refused)"));
  EXPECT_EQ(store.ingest(envelope(2), root_).error().kind(), ErrorKind::Ordering);
  EXPECT_EQ(read_all(current()), envelope(3));

  // Verification errors come back unchanged and change nothing.
  auto forged = envelope(5);
  // Damaging byte 120 breaks verification; the verifier's error is passed through unchanged.
  forged[120] ^= 1;
  EXPECT_EQ(store.ingest(forged, root_).error(),
            Error::verification("manifest: signature does not verify"));
  // Ten bytes fail the envelope length check, which yields a validation error rather than a
  // verification error.
  EXPECT_EQ(store.ingest(std::vector<uint8_t>(10), root_).error(),
            Error::validation("manifest: wrong envelope length"));
  EXPECT_EQ(store.active(), manifest_v(3));
  EXPECT_EQ(read_all(floor_file()), floor_bytes(3));
}

TEST_F(Store, VersionZeroAgainstTheBaseline) {
  auto opened = open_ok();
  auto& store = opened.store;
  // An envelope with version 0 and quorum 4 differs from the baseline without a higher version, so
  // it is refused as an ordering error.
  EXPECT_EQ(store.ingest(envelope(0, 4), root_).error().kind(), ErrorKind::Ordering);
  // The baseline itself counts as identical, so it is accepted without writing either file.
  auto same = store.ingest(envelope(baseline_manifest()), root_);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(*same, baseline_manifest());
  EXPECT_FALSE(fs::exists(current()));
  EXPECT_FALSE(fs::exists(floor_file()));
}

TEST_F(Store, FailedWriteLeavesStoreAndFilesUnchanged) {
  plant(1, 1);
  auto opened = open_ok();
  auto& store = opened.store;
  fs::create_directories(dir() / "manifest.current.tmp");  // blocks the temporary file
  auto r = store.ingest(envelope(2), root_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::abort("manifest tmp create failed"));
  EXPECT_EQ(store.active(), manifest_v(1));
  EXPECT_EQ(read_all(current()), envelope(1));

  // The envelope lands, the floor does not: the error is the floor's; memory stays put.
  fs::remove(dir() / "manifest.current.tmp");
  fs::create_directories(dir() / "manifest.floor.tmp");
  r = store.ingest(envelope(2), root_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::abort("floor tmp create failed"));
  EXPECT_EQ(store.active(), manifest_v(1));
  EXPECT_EQ(read_all(current()), envelope(2));
  // write_floor on its own fails the same way while the .tmp directory is in place.
  EXPECT_EQ(write_floor(floor_file(), 5).error(), Error::abort("floor tmp create failed"));
}

TEST_F(Store, WriteAndRenameFailuresOfIngest) {
  // A directory where the manifest should go: the rename fails, the temporary is cleaned up.
  fs::create_directories(current() / "occupied");
  {
    auto opened = open_ok();
    // A non-empty directory at manifest.current cannot be read, so open reports it as transient.
    EXPECT_EQ(opened.report, ManifestOpenReport(ProvisionalTransient{current()}));
    auto r = opened.store.ingest(envelope(1), root_);
    ASSERT_FALSE(r);
    // The temporary is written, but renaming it over a non-empty directory fails. Memory, the
    // floor and the floor file stay untouched.
    EXPECT_EQ(r.error(), Error::abort("manifest rename failed"));
    EXPECT_EQ(opened.store.active(), baseline_manifest());
    EXPECT_EQ(opened.store.floor(), 0u);
    EXPECT_FALSE(fs::exists(floor_file()));
  }
  // Clears the blocking directory so the child starts with no manifest file.
  fs::remove_all(current());

  // A file-size limit below the envelope: the write fails (in a child, which owns the limit).
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The store is opened before the limit is set, so only the ingest meets the limit; exit code 2
    // marks a failed open.
    auto opened = ManifestStore::open(dir(), root_);
    if (!opened) ::_exit(2);
    // 100 bytes is below the size of the envelope, so the write of the temporary fails.
    struct rlimit lim {
      100, 100
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = opened->store.ingest(envelope(1), root_);
    const bool ok = !r && r.error() == Error::abort("manifest write/sync failed") &&
                    opened->store.active() == baseline_manifest() && !fs::exists(current());
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Store, SecondOpenIsRefusedUntilTheFirstCloses) {
  const Error held = Error::abort("another process holds this manifest store (single-instance)");
  {
    auto first = open_ok();
    // Even within the same process, a second open is refused while the first store lives.
    EXPECT_EQ(ManifestStore::open(dir(), root_).error(), held);

    // Another process is refused too.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The forked child must be refused as well; it reports through its exit status.
      auto r = ManifestStore::open(dir(), root_);
      ::_exit(!r && r.error() == held ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Once the first store is destroyed, the lock is free and open succeeds.
  EXPECT_TRUE(ManifestStore::open(dir(), root_));
}

TEST_F(Store, OpenFailsOnlyForTheDirectoryAndTheLock) {
  write_all(tmp_.path() / "file", std::vector<uint8_t>{1});
  // A regular file in the path means the store directory cannot be created.
  EXPECT_EQ(ManifestStore::open(tmp_.path() / "file" / "sub", root_).error(),
            Error::abort("manifest store dir unavailable"));
  // A directory at the lock path prevents the lock file from being opened.
  fs::create_directories(dir() / ".manifest.lock");
  EXPECT_EQ(ManifestStore::open(dir(), root_).error(),
            Error::abort("manifest lock file unavailable"));
}

TEST_F(Store, PeerComparison) {
  plant(6, std::nullopt);
  auto opened = open_ok();
  const auto& store = opened.store;
  const auto id = manifest_v(6).id();
  // Same version and same id: the swap is allowed. A lower version is refused, and so is the same
  // version with a different id.
  EXPECT_FALSE(store.refuses_swap_with(6, id));
  EXPECT_TRUE(store.refuses_swap_with(5, id));
  EXPECT_TRUE(store.refuses_swap_with(6, manifest_v(6, 4).id()));
}

}  // namespace
}  // namespace manifest_store_test
