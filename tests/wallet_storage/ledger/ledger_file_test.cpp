// ledger.bin: the plaintext layout, create/open, refusals, rollback of failed transactions.
#include <gtest/gtest.h>

#include "encoding/bytes.h"
#include "ledger_fixture.h"
#include "support/alloc_probe.h"

namespace quorvane::wallet::ledger::test {
namespace {


// Sets every optional tail and non-zero fixed fields, so each part of the coin encoding is
// exercised. Multi-byte values such as 0x0102030405060708 make the byte order visible.
CoinRecord full_coin() {
  CoinRecord c;
  c.txid.fill(0xA1);
  c.vout = 7;
  c.value_sats = 123456789;
  c.coin_class = CoinClass::Deposit;
  c.state = CoinState::SplitPending;
  c.purpose = KeyPurpose::Deposit;
  c.key_index = 41;
  c.confirm_height = 800;
  c.onboarding_secs = 0x0102030405060708ull;
  c.maturity_height = 0x0A0B0C0D;
  c.marker = true;
  c.parent = op(0xB2, 3);
  c.lease_holder = swap_id(0xC3);
  c.split_tx = std::vector<uint8_t>{1, 2, 3, 4, 5};
  c.attempts.push_back({{9, 9}, {}});
  c.attempts.back().txid.fill(0xD4);
  c.attempts.push_back({{}, {}});  // an empty transaction body is carried as it is
  c.attempts.back().txid.fill(0xD5);
  // A non-zero index makes the writer emit the key-search tail. An index of 0 is never written.
  c.keys_searched = 0x11223344;
  return c;
}

TEST(LedgerFile, EmptyLedgerIsTenBytesAndRoundTrips) {
  LedgerContents empty;
  empty.next_key_index = 0x01020304;
  empty.phase0_acknowledged = true;
  auto bytes = serialize_ledger(empty);
  // Header layout: version 3 at byte 0, a flag byte (1 for phase0_acknowledged), next_key_index
  // little-endian at bytes 2 to 5, then a coin count little-endian at bytes 6 to 9 (0 here).
  EXPECT_EQ(bytes, (std::vector<uint8_t>{3, 1, 4, 3, 2, 1, 0, 0, 0, 0}));
  auto back = parse_ledger(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, empty);
}

// A coin off the chain is stored as state 5 and read back; every state a ledger written before
// that state existed holds (0-4) reads as it always did.
TEST(LedgerFile, EveryCoinStateRoundTrips) {
  LedgerContents c;
  for (uint8_t s = 0; s <= 5; ++s) {
    CoinRecord r;
    r.txid.fill(s);
    r.state = static_cast<CoinState>(s);
    c.coins.push_back(r);
  }
  const auto bytes = serialize_ledger(c);
  // A coin with no tails occupies exactly 68 bytes after the 10-byte header, with its state byte
  // at offset 45. The coin of state 3 sits at 10 + 204 + 45 = 259.
  for (uint8_t s = 0; s <= 5; ++s) EXPECT_EQ(bytes[10 + 68 * s + 45], s);
  auto back = parse_ledger(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);
  EXPECT_EQ(to_string(CoinState::OffChain), "OffChain");
}

TEST(LedgerFile, CoinWithEveryTailRoundTripsInBitOrder) {
  LedgerContents c;
  c.coins.push_back(full_coin());
  CoinRecord plain;
  plain.txid.fill(0x11);
  c.coins.push_back(plain);
  auto bytes = serialize_ledger(c);

  // Fixed part, then the tails in bit order: parent, lease holder, split tx, attempts, keys
  // searched.
  const size_t coin0 = 10;
  // 0x3F sets six flag bits. As the refusal tests below show, 0x10 is the attempt bit and 0x20 is
  // the key-search bit.
  EXPECT_EQ(bytes[coin0 + 67], 0x3F);
  // Tail offsets: the parent takes 36 bytes (txid and vout) and the lease holder 32, so the split
  // length starts at +68. The 5-byte split body puts the attempt count at +77.
  size_t pos = coin0 + 68;
  EXPECT_EQ(bytes[pos], 0xB2);       // parent txid
  EXPECT_EQ(bytes[pos + 32], 3);     // parent vout
  EXPECT_EQ(bytes[pos + 36], 0xC3);  // lease holder
  EXPECT_EQ(bytes[pos + 68], 5);     // split length
  EXPECT_EQ(bytes[pos + 72], 1);     // split bytes
  EXPECT_EQ(bytes[pos + 77], 2);     // attempt count
  EXPECT_EQ(bytes[pos + 78], 0xD4);  // first attempt txid
  // Each attempt is a 32-byte txid, a 4-byte length and the body. The first has 2 body bytes and
  // the second none, giving 38 + 36 = 74 bytes before keys searched.
  const size_t searched = pos + 78 + (32 + 4 + 2) + (32 + 4);
  EXPECT_EQ(bytes[searched], 0x44);  // keys searched, little-endian
  EXPECT_EQ(bytes[searched + 3], 0x11);
  const size_t coin1 = searched + 4;
  // The plain coin ends at its fixed part, so the buffer ends exactly 68 bytes after coin1.
  EXPECT_EQ(bytes[coin1 + 67], 0x00);  // no tails, no attempt byte
  EXPECT_EQ(bytes.size(), coin1 + 68);

  auto back = parse_ledger(bytes);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, c);

  // Through the sealed file as well.
  TempDir dir;
  TestPlatformKey key;
  {
    auto l = Ledger::create(dir.path(), key);
    ASSERT_TRUE(l.has_value()) << l.error();
  }
  // This overwrites ledger.bin with these bytes sealed under the ledger file key, so open must
  // parse exactly this plaintext.
  write_sealed_ledger(dir.path(), key, bytes);
  auto l = Ledger::open(dir.path(), key);
  ASSERT_TRUE(l.has_value()) << l.error();
  EXPECT_EQ(l->coins(), c.coins);
}

TEST(LedgerFile, AttemptBitWithZeroCountIsRefused) {
  // The writer sets the attempt bit only for a non-empty list: a count of 0 would be a second
  // stored form of a coin without attempts.
  LedgerContents c;
  CoinRecord coin;
  c.coins.push_back(coin);
  auto bytes = serialize_ledger(c);
  // Sets only the attempt bit on a coin that has no attempts. The appended 0 is the one-byte
  // count.
  bytes[10 + 67] = 0x10;
  bytes.push_back(0);  // count 0
  auto back = parse_ledger(bytes);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error(), Error::validation("ledger: empty attempt list"));
  // A count of 1 gets past the empty-list check, then fails on the missing entry.
  bytes.back() = 1;  // one attempt, cut short
  EXPECT_EQ(parse_ledger(bytes).error(), Error::validation("ledger truncated"));
}

TEST(LedgerFile, KeySearchBitWithIndexZeroIsRefused) {
  // The writer sets the key-search bit only for an index past 0 (0 is "nothing left to search"):
  // an index of 0 would be a second stored form of a coin without it.
  LedgerContents c;
  c.coins.push_back(CoinRecord{});
  auto bytes = serialize_ledger(c);
  // 0x20 is the key-search bit, followed by a 4-byte little-endian index that is all zeros here.
  bytes[10 + 67] = 0x20;
  for (int i = 0; i < 4; ++i) bytes.push_back(0);
  EXPECT_EQ(parse_ledger(bytes).error(), Error::validation("ledger: empty key search"));
  // The bytes 00 00 00 01 read little-endian give 0x01000000, which is non-zero and therefore
  // accepted.
  bytes.back() = 1;
  auto back = parse_ledger(bytes);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->coins.front().keys_searched, 0x01000000u);
  bytes.pop_back();  // cut short
  EXPECT_EQ(parse_ledger(bytes).error(), Error::validation("ledger truncated"));
}

TEST(LedgerFile, CraftedPlaintextsAreRefused) {
  LedgerContents one;
  one.coins.push_back(full_coin());
  const auto good = serialize_ledger(one);
  const size_t c0 = 10;
  // Copies the valid plaintext and changes one byte.
  auto with = [&](size_t at, uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  // Keeps only the first n bytes of the valid plaintext.
  auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
  // Overwrites the little-endian coin count at bytes 6 to 9.
  auto count = [](std::vector<uint8_t> b, uint32_t n) {
    for (int i = 0; i < 4; ++i) b[6 + i] = static_cast<uint8_t>(n >> (8 * i));
    return b;
  };
  // Offsets inside coin 0's tails.
  const size_t tails = c0 + 68;
  // The split length follows the parent (36 bytes) and the lease holder (32 bytes).
  const size_t split_len = tails + 36 + 32;
  // The attempt count follows the 4-byte split length and full_coin's 5-byte split body.
  const size_t attempts = split_len + 4 + 5;

  struct Case {
    const char* name;
    std::vector<uint8_t> plaintext;
    const char* message;
  };
  // A split length of 0xFFFFFFFF must be refused as a split truncation, not acted on as a size.
  std::vector<uint8_t> big_split = good;
  big_split[split_len] = 0xFF;
  big_split[split_len + 1] = 0xFF;
  big_split[split_len + 2] = 0xFF;
  big_split[split_len + 3] = 0xFF;
  // attempts + 1 + 32 is the low byte of the first attempt's length. Setting it to 0xFF claims 255
  // body bytes where only 2 follow.
  auto bad_attempt_len = with(attempts + 1 + 32, 0xFF);
  const std::vector<Case> cases = {
      {"empty", {}, "ledger truncated"},
      {"version 2", with(0, 2), "ledger: unknown version"},
      {"version 4", with(0, 4), "ledger: unknown version"},
      {"only the version", cut(1), "ledger truncated"},
      {"flag 2", with(1, 2), "ledger: malformed flag"},
      {"header cut", cut(9), "ledger truncated"},
      {"class 5", with(c0 + 44, 5), "ledger: unknown coin class"},
      {"state 6", with(c0 + 45, 6), "ledger: unknown coin state"},
      {"purpose 5", with(c0 + 46, 5), "ledger: unknown key purpose"},
      {"flags 64", with(c0 + 67, 64), "ledger: unknown flag bits"},
      {"class checked before state",
       [&] {
         // Both the class and the state are invalid, and the class error must win.
         auto b = with(c0 + 44, 9);
         b[c0 + 45] = 9;
         return b;
       }(),
       "ledger: unknown coin class"},
      {"fixed part cut", cut(c0 + 40), "ledger truncated"},
      {"parent cut", cut(tails + 20), "ledger truncated"},
      {"lease holder cut", cut(tails + 36 + 10), "ledger truncated"},
      {"split length cut", cut(split_len + 2), "ledger truncated"},
      {"split body short", cut(split_len + 4 + 2), "ledger truncated (split tx)"},
      {"split length huge", big_split, "ledger truncated (split tx)"},
      {"attempt count missing", cut(attempts), "ledger truncated"},
      {"attempt txid cut", cut(attempts + 1 + 10), "ledger truncated"},
      {"attempt length cut", cut(attempts + 1 + 32 + 2), "ledger truncated"},
      {"attempt body short", cut(attempts + 1 + 32 + 4 + 1), "ledger truncated (attempt tx)"},
      {"attempt length huge", bad_attempt_len, "ledger truncated (attempt tx)"},
      {"keys searched cut", cut(good.size() - 2), "ledger truncated"},
      {"one byte past the last coin",
       [&] {
         auto b = good;
         b.push_back(0);
         return b;
       }(),
       "ledger: trailing bytes"},
      {"count one too many", count(good, 2), "ledger truncated"},
      {"count 2^32-1 without entries", count(cut(10), 0xFFFFFFFFu), "ledger truncated"},
  };
  TempDir dir;
  TestPlatformKey key;
  ASSERT_TRUE(Ledger::create(dir.path(), key).has_value());
  // Ledger::open must return the parser's validation error unchanged rather than reporting the
  // file as corrupt.
  for (const auto& c : cases) {
    auto parsed = parse_ledger(c.plaintext);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error(), Error::validation(c.message)) << c.name;
    // The same refusal through the sealed file.
    write_sealed_ledger(dir.path(), key, c.plaintext);
    auto opened = Ledger::open(dir.path(), key);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error(), Error::validation(c.message)) << c.name;
  }
}

TEST(LedgerFile, CorruptCountReservesNoMoreThanTheBytesCanHold) {
  auto with_count = [](std::vector<uint8_t> b, uint32_t n) {
    for (int i = 0; i < 4; ++i) b[6 + i] = static_cast<uint8_t>(n >> (8 * i));
    return b;
  };
  const auto header = serialize_ledger(LedgerContents{});
  LedgerContents one;
  one.coins.emplace_back();
  const auto one_coin = serialize_ledger(one);
  ASSERT_EQ(one_coin.size(), 10 + kCoinFixedSize);
  struct Case {
    const char* name;
    std::vector<uint8_t> plaintext;
    size_t coins_room;  // coins the remaining bytes can hold
  };
  const std::vector<Case> cases = {
      {"ten bytes claiming 65,536 coins", with_count(header, 65536), 0},
      {"ten bytes claiming 2^32-1 coins", with_count(header, 0xFFFFFFFFu), 0},
      {"one coin's bytes claiming 65,536 coins", with_count(one_coin, 65536), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Result<LedgerContents>> parsed;
    // Only the parse runs inside the probe, so the measurement covers its allocations alone. The
    // result is kept in an optional to be read afterwards.
    const auto largest =
        testing::largest_allocation([&] { parsed.emplace(parse_ledger(c.plaintext)); });
    ASSERT_FALSE(parsed->has_value());
    EXPECT_EQ(parsed->error(), Error::validation("ledger truncated"));
    // When largest_allocation reports nothing, the allocation bound cannot be checked, so the case
    // is skipped after its error has been verified.
    if (!largest) GTEST_SKIP() << "allocations are observed through the sanitizer allocator";
    // Any reservation driven by the count must fit the coins the remaining bytes can hold, with a
    // floor of 64 bytes. Ten bytes claiming 65,536 coins may allocate at most 64 bytes.
    EXPECT_LE(*largest, std::max<size_t>(c.coins_room * sizeof(CoinRecord), 64));
  }
}

TEST(LedgerFile, CreateOpenAndTheirRefusals) {
  TempDir dir;
  TestPlatformKey key;
  const fs::path data = dir / "a" / "b";  // missing ancestors are made
  {
    auto l = Ledger::create(data, key);
    ASSERT_TRUE(l.has_value()) << l.error();
    EXPECT_EQ(l->next_key_index(), 0u);
    EXPECT_FALSE(l->phase0_acknowledged());
    // The raised floor is persisted, so the reopened ledger reads 9.
    ASSERT_TRUE(l->raise_key_index_floor(9).has_value());
  }
  const auto before = file_bytes(data / "ledger.bin");
  auto again = Ledger::create(data, key);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), Error::abort("ledger already exists (refusing to clobber)"));
  // A refused create leaves the existing file byte-for-byte intact.
  EXPECT_EQ(file_bytes(data / "ledger.bin"), before);

  auto reopened = Ledger::open(data, key);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  EXPECT_EQ(reopened->next_key_index(), 9u);
  // Replacing the value destroys the Ledger and releases its lock, so later opens in this process
  // are not refused.
  reopened = std::unexpected(Error::abort("drop"));

  TestPlatformKey other(0x43);
  // The file is sealed under a key derived from the platform key, so a different platform key
  // reads it as corrupt or foreign.
  auto foreign = Ledger::open(data, other);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error(), Error::abort("ledger corrupt or foreign-keyed (restore from backup)"));

  // dir/"a" exists but holds no ledger.bin.
  auto missing = Ledger::open(dir / "a", key);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), Error::abort("ledger missing/unreadable (restore from backup)"));

  // A file at the data directory's name: the directory cannot be made.
  ASSERT_TRUE(platform::write_durable(dir / "file", std::vector<uint8_t>{1}).has_value());
  auto blocked = Ledger::create(dir / "file", key);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), Error::abort("ledger dir unavailable"));
}

TEST(LedgerFile, OneHolderPerDirectoryInsideAProcess) {
  TempDir dir;
  TestPlatformKey key;
  auto first = Ledger::create(dir.path(), key);
  ASSERT_TRUE(first.has_value());
  auto second = Ledger::open(dir.path(), key);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), Error::abort("another process holds this ledger (single-instance)"));
  first = std::unexpected(Error::abort("drop"));
  // The lock file stays on disk after release, and its presence alone does not block the next
  // open.
  EXPECT_TRUE(fs::exists(dir / ".ledger.lock"));
  EXPECT_TRUE(Ledger::open(dir.path(), key).has_value());
  // A failed create releases the lock it took.
  EXPECT_FALSE(Ledger::create(dir.path(), key).has_value());
  EXPECT_TRUE(Ledger::open(dir.path(), key).has_value());
}

TEST(LedgerFile, FailedWritesLeaveMemoryAndFileUnchanged) {
  TempDir dir;
  TestPlatformKey key;
  auto keys = test_keys();
  auto l = Ledger::create(dir.path(), key);
  ASSERT_TRUE(l.has_value());
  ASSERT_TRUE(l->register_deposit(op(1), 5000000, 100, 3, deposit_spk(keys, 3), keys, true));
  const auto coins = l->coins();
  const auto bytes = file_bytes(dir / "ledger.bin");

  // A directory planted at the temporary path makes every persist fail at its first step.
  fs::create_directory(dir / "ledger.bin.tmp");
  auto expect_unchanged = [&](const char* what) {
    EXPECT_EQ(l->coins(), coins) << what;
    // These are the values register_deposit left behind: counter 4 and phase0 acknowledged, where
    // create started at 0 and false.
    EXPECT_EQ(l->next_key_index(), 4u) << what;
    EXPECT_TRUE(l->phase0_acknowledged()) << what;
    EXPECT_EQ(file_bytes(dir / "ledger.bin"), bytes) << what;
  };
  const Error tmp_failed = Error::abort("ledger tmp create failed");
  // Every mutating operation below hits the same temporary-file failure. Each must restore its
  // in-memory changes as well as leave the file untouched.
  EXPECT_EQ(l->next_deposit_address(keys).error(), tmp_failed);
  expect_unchanged("issuance");
  EXPECT_EQ(l->split_deposit(op(1), baseline_params(), 500, keys).error(), tmp_failed);
  expect_unchanged("split");
  EXPECT_EQ(l->record_swapped_output(op(2), 1000, 90, 10, false).error(), tmp_failed);
  expect_unchanged("swapped output");
  EXPECT_EQ(l->mark_spent(op(1)).error(), tmp_failed);
  expect_unchanged("mark spent");
  EXPECT_EQ(l->raise_key_index_floor(1000).error(), tmp_failed);
  expect_unchanged("floor");

  fs::remove(dir / "ledger.bin.tmp");
  // Once the temporary path is clear the same call succeeds, so the earlier failures left nothing
  // behind.
  ASSERT_TRUE(l->raise_key_index_floor(1000).has_value());
  EXPECT_EQ(l->next_key_index(), 1000u);
}

TEST(LedgerFile, KeySourceFailureMidSplitRollsEverythingBack) {
  TempDir dir;
  TestPlatformKey key;
  FlakyKeys keys;
  auto l = Ledger::create(dir.path(), key);
  ASSERT_TRUE(l.has_value());
  auto spk = deposit_spk(keys, 0);
  ASSERT_TRUE(l->register_deposit(op(1), 3100000, 100, 0, spk, keys, true));
  const auto coins = l->coins();
  const uint32_t counter = l->next_key_index();
  const auto bytes = file_bytes(dir / "ledger.bin");

  // fail_at also resets the call count, so counting restarts with this split.
  keys.fail_at(3);  // the third output's key
  auto r = l->split_deposit(op(1), baseline_params(), 500, keys);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::abort("test key source failure"));
  EXPECT_EQ(l->coins(), coins);
  EXPECT_EQ(l->next_key_index(), counter);
  EXPECT_EQ(l->find(op(1))->state, CoinState::Unspent);
  EXPECT_EQ(file_bytes(dir / "ledger.bin"), bytes);

  // The signing step fails too late for any key to be kept either.
  keys.fail_at(0);
  auto ok = l->split_deposit(op(1), baseline_params(), 500, keys);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(l->next_key_index(), counter + 5);  // three units, a reserve and the change
}

TEST(LedgerFile, SampleRangeAndFind) {
  // Both bounds are inclusive, so an equal pair yields that value.
  EXPECT_EQ(sample_range_u64(5, 5).value(), 5u);
  EXPECT_EQ(sample_range_u64(6, 5).error(), Error::validation("sample range inverted"));
  for (int i = 0; i < 50; ++i) {
    auto v = sample_range_u64(10, 12);
    ASSERT_TRUE(v.has_value());
    EXPECT_GE(*v, 10u);
    EXPECT_LE(*v, 12u);
  }
  TempDir dir;
  TestPlatformKey key;
  auto l = Ledger::create(dir.path(), key);
  ASSERT_TRUE(l.has_value());
  ASSERT_TRUE(l->record_swapped_output(op(4, 1), 1000, 0, 10, false));
  // find matches the txid and the vout exactly. Neighbouring vouts of the same txid are not found.
  EXPECT_NE(l->find(op(4, 1)), nullptr);
  EXPECT_EQ(l->find(op(4, 0)), nullptr);
  EXPECT_EQ(l->find(op(4, 2)), nullptr);
}

TEST(LedgerFile, NamesOfClassesAndStates) {
  EXPECT_EQ(to_string(CoinClass::OnboardingChange), "OnboardingChange");
  EXPECT_EQ(to_string(CoinClass::Swapped), "Swapped");
  EXPECT_EQ(to_string(CoinState::PendingConfirm), "PendingConfirm");
  EXPECT_EQ(to_string(CoinState::SplitPending), "SplitPending");
  FixedClock c(5);
  EXPECT_EQ(c.now_unix(), 5u);
  // The system clock must read later than the lower bound kClockWindowLo.
  EXPECT_GT(SystemClock().now_unix(), kClockWindowLo);
}

}  // namespace
}  // namespace quorvane::wallet::ledger::test
