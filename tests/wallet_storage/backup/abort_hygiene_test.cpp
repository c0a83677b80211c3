#include "wallet/storage/abort_hygiene.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "crypto/hash.h"
#include "crypto/storage.h"
#include "encoding/bytes.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "support/alloc_probe.h"
#include "support/test_env.h"

namespace quorvane::wallet::abort_hygiene {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Bytes = std::vector<uint8_t>;

class FixedKey final : public store::EnclaveKeyProvider {
 public:
  explicit FixedKey(uint8_t fill) {
    std::array<uint8_t, 32> k;
    k.fill(fill);
    key_ = crypto::SecretArray<32>(std::span<const uint8_t, 32>(k));
  }
  const crypto::SecretArray<32>& platform_key() const override {
    ++calls;
    return key_;
  }
  mutable int calls = 0;

 private:
  crypto::SecretArray<32> key_;
};

tx::OutPoint op(uint8_t b, uint32_t vout = 0) {
  tx::OutPoint o;
  o.txid.fill(b);
  o.txid[31] = static_cast<uint8_t>(b + 1);  // internal order differs from display order
  o.vout = vout;
  return o;
}

HygienePolicy policy(uint64_t max_backoff = 3600) {
  HygienePolicy p;
  p.base_backoff = 60;
  p.max_backoff = max_backoff;
  p.ban = 86400;
  p.retention = 1000;
  p.strike_limit = 5;
  p.clean_forgiveness = 1;
  return p;
}

GriefingLedger open_ok(const fs::path& dir, const FixedKey& key, const HygienePolicy& p) {
  auto t = GriefingLedger::open(dir, key, p);
  EXPECT_TRUE(t.has_value()) << t.error().debug();
  return std::move(*t);
}

Bytes file_bytes(const fs::path& p) {
  auto r = platform::read_file(p);
  return r.outcome == platform::ReadOutcome::Ok ? r.bytes : Bytes{};
}

// Seals `plain` the way hygiene.bin is sealed, under `key`.
void write_sealed(const fs::path& file, const FixedKey& key, const Bytes& plain) {
  auto salt = crypto::sha256(std::string_view("morvel-abort-hygiene-v1"));
  auto tek = crypto::storage::derive_tek(key.platform_key().span(), salt);
  auto blob = crypto::storage::seal(tek, plain);
  ASSERT_TRUE(blob.has_value());
  ASSERT_TRUE(platform::write_durable(file, *blob).has_value());
}

Bytes plaintext(uint8_t version, uint32_t count,
                const std::vector<std::pair<tx::OutPoint, PeerRecord>>& entries) {
  encoding::Writer w;
  w.u8(version);
  w.u32le(count);
  for (const auto& [o, r] : entries) {
    w.bytes(o.txid);
    w.u32le(o.vout);
    w.u32le(r.strikes);
    w.u32le(r.clean);
    w.u64le(r.blocked_until);
    w.u64le(r.last_seen);
  }
  return w.take();
}

TEST(AbortHygiene, BackoffDoublesToTheCapThenBans) {
  TempDir tmp;
  FixedKey key(7);
  auto t = open_ok(tmp.path(), key, policy());
  EXPECT_EQ(key.calls, 1);
  const auto o = op(1);
  EXPECT_TRUE(t.is_allowed(o, 0));
  EXPECT_EQ(t.blocked_until(o, 0), std::nullopt);

  uint64_t now = 1'000'000;
  const std::vector<uint64_t> want = {60, 120, 240, 480, 86400, 86400};
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(t.record_outcome(o, HygieneOutcome::StrikeA, now).has_value());
    EXPECT_EQ(t.blocked_until(o, now), now + want[i]) << "strike " << i + 1;
    EXPECT_FALSE(t.is_allowed(o, now + want[i] - 1));
    // Exactly at the end of the block the outpoint is allowed again.
    EXPECT_TRUE(t.is_allowed(o, now + want[i]));
    EXPECT_EQ(t.blocked_until(o, now + want[i]), std::nullopt);
    EXPECT_EQ(t.find(o)->strikes, i + 1);
    EXPECT_EQ(t.find(o)->last_seen, now);
    now += want[i];
  }
  EXPECT_EQ(key.calls, 1);  // the platform key is read once, at open

  // The cap applies before the ban; StrikeB counts like StrikeA.
  TempDir tmp2;
  auto capped = open_ok(tmp2.path(), key, policy(100));
  for (uint64_t want_block : {60u, 100u, 100u, 100u, 86400u}) {
    ASSERT_TRUE(capped.record_outcome(o, HygieneOutcome::StrikeB, 5000).has_value());
    EXPECT_EQ(capped.blocked_until(o, 5000), 5000 + want_block);
  }

  // Saturation: huge back-offs and a `now` near the end of time stay at the maximum.
  TempDir tmp3;
  HygienePolicy big = policy(std::numeric_limits<uint64_t>::max());
  big.base_backoff = uint64_t{1} << 62;
  big.strike_limit = std::numeric_limits<uint32_t>::max();
  auto sat = open_ok(tmp3.path(), key, big);
  const uint64_t late = std::numeric_limits<uint64_t>::max() - 10;
  ASSERT_TRUE(sat.record_outcome(o, HygieneOutcome::StrikeA, late).has_value());
  EXPECT_EQ(sat.find(o)->blocked_until, std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(sat.record_outcome(o, HygieneOutcome::StrikeA, 0).has_value());
  EXPECT_EQ(sat.find(o)->blocked_until, uint64_t{1} << 63);
  ASSERT_TRUE(sat.record_outcome(o, HygieneOutcome::StrikeA, 0).has_value());
  EXPECT_EQ(sat.find(o)->blocked_until, std::numeric_limits<uint64_t>::max());  // 2^62 x 4
}

TEST(AbortHygiene, CleanOutcomesForgive) {
  TempDir tmp;
  FixedKey key(7);
  auto t = open_ok(tmp.path(), key, policy());
  const auto o = op(2);

  // Two strikes, one clean: one strike left and the block kept.
  ASSERT_TRUE(t.record_outcome(o, HygieneOutcome::StrikeA, 100).has_value());
  ASSERT_TRUE(t.record_outcome(o, HygieneOutcome::StrikeA, 100).has_value());
  ASSERT_TRUE(t.record_outcome(o, HygieneOutcome::Clean, 110).has_value());
  EXPECT_EQ(t.find(o)->strikes, 1u);
  EXPECT_EQ(t.find(o)->clean, 1u);
  EXPECT_EQ(t.find(o)->last_seen, 110u);
  EXPECT_EQ(t.blocked_until(o, 110), 220u);

  // The next clean clears the strike and the block; the record is dropped at once.
  ASSERT_TRUE(t.record_outcome(o, HygieneOutcome::Clean, 120).has_value());
  EXPECT_EQ(t.find(o), nullptr);
  EXPECT_TRUE(t.is_allowed(o, 120));

  // A clean outcome for an untracked outpoint leaves it untracked, but the file is written.
  TempDir fresh;
  auto u = open_ok(fresh.path(), key, policy());
  EXPECT_FALSE(fs::exists(fresh / "hygiene.bin"));
  ASSERT_TRUE(u.record_outcome(op(3), HygieneOutcome::Clean, 5).has_value());
  EXPECT_EQ(u.size(), 0u);
  EXPECT_TRUE(fs::exists(fresh / "hygiene.bin"));

  // Forgiveness larger than the strikes also clears them.
  HygienePolicy generous = policy();
  generous.clean_forgiveness = 10;
  TempDir g;
  auto v = open_ok(g.path(), key, generous);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(v.record_outcome(o, HygieneOutcome::StrikeA, 1).has_value());
  EXPECT_FALSE(v.is_allowed(o, 2));
  ASSERT_TRUE(v.record_outcome(o, HygieneOutcome::Clean, 2).has_value());
  EXPECT_TRUE(v.is_allowed(o, 2));
  EXPECT_EQ(v.size(), 0u);
}

TEST(AbortHygiene, NoVerdictChangesAndWritesNothing) {
  TempDir tmp;
  FixedKey key(7);
  auto t = open_ok(tmp.path(), key, policy());
  ASSERT_TRUE(t.record_outcome(op(4), HygieneOutcome::NoVerdict, 10).has_value());
  EXPECT_FALSE(fs::exists(tmp / "hygiene.bin"));
  EXPECT_EQ(t.size(), 0u);

  ASSERT_TRUE(t.record_outcome(op(4), HygieneOutcome::StrikeA, 10).has_value());
  const Bytes sealed = file_bytes(tmp / "hygiene.bin");
  const PeerRecord rec = *t.find(op(4));
  ASSERT_TRUE(t.record_outcome(op(4), HygieneOutcome::NoVerdict, 50).has_value());
  // Every write seals under a fresh nonce, so unchanged bytes prove nothing was written.
  EXPECT_EQ(file_bytes(tmp / "hygiene.bin"), sealed);
  EXPECT_EQ(*t.find(op(4)), rec);
}

TEST(AbortHygiene, FailedPersistLeavesAnswersUnchanged) {
  TempDir tmp;
  FixedKey key(7);
  auto t = open_ok(tmp.path(), key, policy());
  const auto known = op(5), fresh = op(6);
  ASSERT_TRUE(t.record_outcome(known, HygieneOutcome::StrikeA, 1000).has_value());
  const Bytes on_disk = file_bytes(tmp / "hygiene.bin");

  // A directory planted at the temporary path makes every write fail at its first step.
  fs::create_directories(tmp / "hygiene.bin.tmp" / "blocker");
  auto expect_abort = [](const Status& s, std::string_view text) {
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), ErrorKind::Abort);
    EXPECT_EQ(s.error().message(), text);
  };
  for (auto outcome : {HygieneOutcome::StrikeA, HygieneOutcome::StrikeB, HygieneOutcome::Clean}) {
    expect_abort(t.record_outcome(known, outcome, 1010), "hygiene tmp create failed");
    expect_abort(t.record_outcome(fresh, outcome, 1010), "hygiene tmp create failed");
    EXPECT_FALSE(t.is_allowed(known, 1059));
    EXPECT_EQ(t.blocked_until(known, 1010), 1060u);
    EXPECT_EQ(t.find(known)->strikes, 1u);
    EXPECT_EQ(t.find(known)->last_seen, 1000u);
    EXPECT_EQ(t.find(known)->clean, 0u);
    EXPECT_TRUE(t.is_allowed(fresh, 1010));
    EXPECT_EQ(t.blocked_until(fresh, 1010), std::nullopt);
    EXPECT_EQ(t.find(fresh), nullptr);
  }
  // A failed prune keeps what it meant to drop.
  expect_abort(t.prune(1'000'000), "hygiene tmp create failed");
  EXPECT_NE(t.find(known), nullptr);
  EXPECT_EQ(file_bytes(tmp / "hygiene.bin"), on_disk);
  fs::remove_all(tmp / "hygiene.bin.tmp");

  // A non-empty directory at hygiene.bin makes the rename fail; the temporary is removed.
  TempDir other;
  auto u = open_ok(other.path(), key, policy());
  fs::create_directories(other / "hygiene.bin" / "blocker");
  expect_abort(u.record_outcome(fresh, HygieneOutcome::StrikeA, 5), "hygiene rename failed");
  EXPECT_TRUE(u.is_allowed(fresh, 5));
  EXPECT_FALSE(fs::exists(other / "hygiene.bin.tmp"));

  // Once the obstacle is gone the same call goes through and reaches the file.
  ASSERT_TRUE(t.record_outcome(fresh, HygieneOutcome::StrikeA, 1010).has_value());
  EXPECT_FALSE(t.is_allowed(fresh, 1010));
  EXPECT_NE(file_bytes(tmp / "hygiene.bin"), on_disk);
}

TEST(AbortHygiene, PruneDropsOnlyOldUnblockedRecords) {
  TempDir tmp;
  FixedKey key(7);
  HygienePolicy p = policy();
  p.retention = 500;
  auto t = open_ok(tmp.path(), key, p);
  const auto banned = op(7), struck = op(8), recent = op(9);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(t.record_outcome(banned, HygieneOutcome::StrikeA, 0).has_value());
  ASSERT_TRUE(t.record_outcome(struck, HygieneOutcome::StrikeA, 0).has_value());    // until 60
  ASSERT_TRUE(t.record_outcome(recent, HygieneOutcome::StrikeA, 400).has_value());  // until 460

  ASSERT_TRUE(t.prune(499).has_value());  // nothing old enough: nothing written
  EXPECT_EQ(t.size(), 3u);
  const Bytes before = file_bytes(tmp / "hygiene.bin");
  ASSERT_TRUE(t.prune(499).has_value());
  EXPECT_EQ(file_bytes(tmp / "hygiene.bin"), before);

  // At 500 the unblocked record with a strike goes; the banned one stays however old it is.
  ASSERT_TRUE(t.prune(500).has_value());
  EXPECT_EQ(t.find(struck), nullptr);
  EXPECT_NE(t.find(banned), nullptr);
  EXPECT_NE(t.find(recent), nullptr);
  ASSERT_TRUE(t.prune(86'399).has_value());
  EXPECT_NE(t.find(banned), nullptr);
  EXPECT_EQ(t.find(recent), nullptr);
  ASSERT_TRUE(t.prune(86'400).has_value());
  EXPECT_EQ(t.size(), 0u);
}

TEST(AbortHygiene, FileRoundTripsAndBadFilesOpenEmpty) {
  TempDir tmp;
  FixedKey key(7);
  {
    auto t = open_ok(tmp.path(), key, policy());
    ASSERT_TRUE(t.record_outcome(op(1, 0), HygieneOutcome::StrikeA, 100).has_value());
    ASSERT_TRUE(t.record_outcome(op(1, 7), HygieneOutcome::StrikeA, 100).has_value());
    ASSERT_TRUE(t.record_outcome(op(1, 7), HygieneOutcome::StrikeA, 100).has_value());
    ASSERT_TRUE(t.record_outcome(op(1, 7), HygieneOutcome::Clean, 150).has_value());
    EXPECT_FALSE(fs::exists(tmp / "hygiene.bin.tmp"));
  }
  {
    auto t = open_ok(tmp.path(), key, policy());
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(*t.find(op(1, 0)), (PeerRecord{160, 100, 1, 0}));
    EXPECT_EQ(*t.find(op(1, 7)), (PeerRecord{220, 150, 1, 1}));
  }

  // The plaintext layout, checked against a hand-made file: later entries win, any order.
  const PeerRecord a{900, 800, 3, 2}, b{0, 5, 1, 0}, a2{901, 801, 4, 9};
  write_sealed(tmp / "hygiene.bin", key,
               plaintext(1, 3, {{op(9, 1), a}, {op(8, 2), b}, {op(9, 1), a2}}));
  {
    auto t = open_ok(tmp.path(), key, policy());
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(*t.find(op(9, 1)), a2);
    EXPECT_EQ(*t.find(op(8, 2)), b);
    // What we write parses to the same records.
    ASSERT_TRUE(t.persist().has_value());
  }
  {
    auto t = open_ok(tmp.path(), key, policy());
    EXPECT_EQ(*t.find(op(9, 1)), a2);
  }

  // Malformed plaintexts, a foreign key, garbage and a directory all open as empty trackers.
  const std::vector<std::pair<std::string, Bytes>> bad = {
      {"version 2", plaintext(2, 1, {{op(1), a}})},
      {"count above entries", plaintext(1, 2, {{op(1), a}})},
      {"trailing byte",
       [&] {
         Bytes p = plaintext(1, 1, {{op(1), a}});
         p.push_back(0);
         return p;
       }()},
      {"header only 4 bytes", Bytes{1, 0, 0, 0}},
      {"empty", Bytes{}},
  };
  for (const auto& [what, plain] : bad) {
    SCOPED_TRACE(what);
    write_sealed(tmp / "hygiene.bin", key, plain);
    auto t = open_ok(tmp.path(), key, policy());
    EXPECT_EQ(t.size(), 0u);
  }
  write_sealed(tmp / "hygiene.bin", FixedKey(8), plaintext(1, 1, {{op(1), a}}));
  EXPECT_EQ(open_ok(tmp.path(), key, policy()).size(), 0u);
  ASSERT_TRUE(platform::write_durable(tmp / "hygiene.bin", Bytes{1, 2, 3}).has_value());
  EXPECT_EQ(open_ok(tmp.path(), key, policy()).size(), 0u);
  fs::remove(tmp / "hygiene.bin");
  fs::create_directories(tmp / "hygiene.bin");
  EXPECT_EQ(open_ok(tmp.path(), key, policy()).size(), 0u);

  // The parser's own errors.
  struct Case {
    Bytes plain;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {{}, "hygiene truncated"},
           {{2}, "hygiene: unknown version"},
           {{1, 0, 0}, "hygiene truncated"},
           {plaintext(1, 1, {}), "hygiene truncated"},
           {[&] {
              Bytes p = plaintext(1, 0, {});
              p.push_back(9);
              return p;
            }(),
            "hygiene: trailing bytes"},
       }) {
    auto r = parse_hygiene(c.plain);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
    EXPECT_EQ(r.error().message(), c.text);
  }
  // A count far beyond the data fails cleanly without reserving for it.
  for (const auto& p : {plaintext(1, 0xFFFFFFFF, {{op(1), a}}), plaintext(1, 65536, {})}) {
    std::optional<Result<HygieneRecords>> parsed;
    const auto largest = testing::largest_allocation([&] { parsed.emplace(parse_hygiene(p)); });
    ASSERT_FALSE(parsed->has_value());
    EXPECT_EQ(parsed->error().message(), "hygiene truncated");
    if (!largest) continue;  // observable under the sanitizer allocator only
    // Room for the one entry present, not for 65,536 (half a megabyte of buckets).
    EXPECT_LE(*largest, 1024u);
  }
}

TEST(AbortHygiene, OneTrackerPerDataDirectory) {
  TempDir tmp;
  FixedKey key(7);
  const fs::path dir = tmp / "new" / "data";
  {
    auto first = open_ok(dir, key, policy());  // missing parents are created
    EXPECT_TRUE(fs::exists(dir / ".hygiene.lock"));
    auto second = GriefingLedger::open(dir, key, policy());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), ErrorKind::Abort);
    EXPECT_EQ(second.error().message(), "another process holds the hygiene tracker");
    // A moved tracker keeps the lock.
    GriefingLedger moved = std::move(first);
    EXPECT_FALSE(GriefingLedger::open(dir, key, policy()).has_value());
  }
  EXPECT_TRUE(GriefingLedger::open(dir, key, policy()).has_value());

  std::ofstream(tmp / "file") << "x";
  auto not_dir = GriefingLedger::open(tmp / "file", key, policy());
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().message(), "hygiene dir unavailable");
  fs::create_directories(tmp / "d" / ".hygiene.lock");
  auto lock_dir = GriefingLedger::open(tmp / "d", key, policy());
  ASSERT_FALSE(lock_dir.has_value());
  EXPECT_EQ(lock_dir.error().message(), "hygiene lock file unavailable");
}

TEST(AbortHygiene, SystemClockReadsWholeSeconds) {
  SystemClock clock;
  const Clock& c = clock;
  const uint64_t now = c.now_unix();
  EXPECT_GT(now, 1'700'000'000u);
  EXPECT_LE(now, platform::unix_seconds());
}

}  // namespace
}  // namespace quorvane::wallet::abort_hygiene
