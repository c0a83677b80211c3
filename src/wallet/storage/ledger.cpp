/*
 * Turns the ledger's in-memory state into the sealed ledger.bin and back, and manages that file.
 * serialize_ledger writes a 10-byte header (version, Phase-0 flag, key counter, coin count) and
 * then, for each coin, 68 fixed bytes ending in a flags byte, followed by the optional tails those
 * flags announce; parse_ledger reads the same layout strictly. create and open first take the lock
 * and then build a Ledger whose file key comes from the platform key. open decrypts, parses, and
 * fills the coins, counter, flag and on_disk_. persist reverses that path: serialize, seal,
 * durable write, and keep the sealed bytes in on_disk_ for rollback.
 */
#include "wallet/storage/ledger.h"

#include <algorithm>

#include "crypto/hash.h"
#include "crypto/storage.h"
#include "encoding/bytes.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/random.h"

namespace quorvane::wallet::ledger {

namespace fs = std::filesystem;

namespace {

// Each tail bit announces a tail after a coin's fixed part, and tails are written and read in bit
// order: parent, lease, split tx, attempts, keys searched. The marker bit carries only the boolean
// and has no tail.
constexpr uint8_t kFlagMarker = 0x01;
constexpr uint8_t kFlagParent = 0x02;
constexpr uint8_t kFlagLease = 0x04;
constexpr uint8_t kFlagSplitTx = 0x08;
constexpr uint8_t kFlagAttempts = 0x10;
constexpr uint8_t kFlagKeysSearched = 0x20;
// The union of the six bits; parse refuses a flags byte with any higher bit set.
constexpr uint8_t kFlagsKnown = 0x3F;

// The one text for every read that runs out of bytes, except the split and attempt bodies, which
// name themselves.
Error truncated() {
  return Error::validation("ledger truncated");
}

}  // namespace

std::string_view to_string(CoinClass c) {
  switch (c) {
    case CoinClass::Deposit:
      return "Deposit";
    case CoinClass::PreEncumbrance:
      return "PreEncumbrance";
    case CoinClass::OnboardingChange:
      return "OnboardingChange";
    case CoinClass::Reserve:
      return "Reserve";
    case CoinClass::Swapped:
      return "Swapped";
  }
  // A value outside the enumerators falls through the switch and prints as an empty string.
  return "";
}

std::string_view to_string(CoinState s) {
  switch (s) {
    case CoinState::Unspent:
      return "Unspent";
    case CoinState::PendingConfirm:
      return "PendingConfirm";
    case CoinState::SplitPending:
      return "SplitPending";
    case CoinState::Leased:
      return "Leased";
    case CoinState::Spent:
      return "Spent";
    case CoinState::OffChain:
      return "OffChain";
  }
  return "";
}

std::string_view shown_class(const CoinRecord& c, bool refund_paid) {
  // Only a Swapped coin is ever renamed; refund_paid has no effect on any other class.
  if (refund_paid && c.coin_class == CoinClass::Swapped) return "Refund";
  return to_string(c.coin_class);
}

uint64_t SystemClock::now_unix() const {
  return platform::unix_seconds();
}

// ---- Plaintext codec -------------------------------------------------------------------------

std::vector<uint8_t> serialize_ledger(const LedgerContents& c) {
  encoding::Writer w;
  // These four writes form the 10-byte header whose size parse_ledger checks before reading the
  // counter and count.
  w.u8(kLedgerVersion);
  w.u8(c.phase0_acknowledged ? 1 : 0);
  w.u32le(c.next_key_index);
  w.u32le(static_cast<uint32_t>(c.coins.size()));
  for (const auto& coin : c.coins) {
    w.bytes(coin.txid);
    w.u32le(coin.vout);
    w.u64le(coin.value_sats);
    w.u8(static_cast<uint8_t>(coin.coin_class));
    w.u8(static_cast<uint8_t>(coin.state));
    w.u8(static_cast<uint8_t>(coin.purpose));
    w.u32le(coin.key_index);
    w.u32le(coin.confirm_height);
    w.u64le(coin.onboarding_secs);
    w.u32le(coin.maturity_height);
    uint8_t flags = 0;
    if (coin.marker) flags |= kFlagMarker;
    if (coin.parent) flags |= kFlagParent;
    if (coin.lease_holder) flags |= kFlagLease;
    if (coin.split_tx) flags |= kFlagSplitTx;
    if (!coin.attempts.empty()) flags |= kFlagAttempts;
    if (coin.keys_searched != 0) flags |= kFlagKeysSearched;
    w.u8(flags);
    if (coin.parent) {
      w.bytes(coin.parent->txid);
      w.u32le(coin.parent->vout);
    }
    if (coin.lease_holder) w.bytes(*coin.lease_holder);
    if (coin.split_tx) {
      // The split transaction is length-prefixed with a u32, so the parser knows where the next
      // tail starts.
      w.u32le(static_cast<uint32_t>(coin.split_tx->size()));
      w.bytes(*coin.split_tx);
    }
    if (!coin.attempts.empty()) {
      // A deposit never holds more than 16 attempts, so the count fits its byte.
      w.u8(static_cast<uint8_t>(coin.attempts.size()));
      for (const auto& a : coin.attempts) {
        w.bytes(a.txid);
        w.u32le(static_cast<uint32_t>(a.tx.size()));
        w.bytes(a.tx);
      }
    }
    if (coin.keys_searched != 0) w.u32le(coin.keys_searched);
  }
  return w.take();
}

Result<LedgerContents> parse_ledger(std::span<const uint8_t> p) {
  // The version is checked before the second byte exists, so a one-byte file with the wrong
  // version reports "unknown version", not truncation.
  if (p.empty()) return fail(truncated());
  if (p[0] != kLedgerVersion) return fail(Error::validation("ledger: unknown version"));
  if (p.size() < 2) return fail(truncated());
  if (p[1] > 1) return fail(Error::validation("ledger: malformed flag"));
  // With 10 bytes present, the two u32 reads below cannot fail, which is why they are dereferenced
  // unchecked.
  if (p.size() < 10) return fail(truncated());

  encoding::Reader r(p.subspan(2));
  LedgerContents out;
  out.phase0_acknowledged = p[1] == 1;
  out.next_key_index = *r.u32le();
  uint32_t count = *r.u32le();
  // A corrupt count must not make us reserve memory for entries that are not there: every coin
  // takes at least its fixed part, so the bytes left bound how many can follow.
  out.coins.reserve(std::min<size_t>({count, kParseReserveCap, r.remaining() / kCoinFixedSize}));

  for (uint32_t i = 0; i < count; ++i) {
    CoinRecord c;
    auto txid = r.array<32>();
    if (!txid) return fail(truncated());
    c.txid = *txid;
    auto vout = r.u32le();
    if (!vout) return fail(truncated());
    c.vout = *vout;
    auto value = r.u64le();
    if (!value) return fail(truncated());
    c.value_sats = *value;
    auto cls = r.u8();
    if (!cls) return fail(truncated());
    // 4 is Swapped, the highest CoinClass.
    if (*cls > 4) return fail(Error::validation("ledger: unknown coin class"));
    c.coin_class = static_cast<CoinClass>(*cls);
    auto state = r.u8();
    if (!state) return fail(truncated());
    if (*state > static_cast<uint8_t>(CoinState::OffChain))
      return fail(Error::validation("ledger: unknown coin state"));
    c.state = static_cast<CoinState>(*state);
    auto purpose = r.u8();
    if (!purpose) return fail(truncated());
    // Values above 4 are refused as key purposes.
    if (*purpose > 4) return fail(Error::validation("ledger: unknown key purpose"));
    c.purpose = static_cast<KeyPurpose>(*purpose);
    auto key_index = r.u32le();
    if (!key_index) return fail(truncated());
    c.key_index = *key_index;
    auto confirm = r.u32le();
    if (!confirm) return fail(truncated());
    c.confirm_height = *confirm;
    auto secs = r.u64le();
    if (!secs) return fail(truncated());
    c.onboarding_secs = *secs;
    auto maturity = r.u32le();
    if (!maturity) return fail(truncated());
    c.maturity_height = *maturity;
    auto flags = r.u8();
    if (!flags) return fail(truncated());
    if (*flags > kFlagsKnown) return fail(Error::validation("ledger: unknown flag bits"));
    c.marker = (*flags & kFlagMarker) != 0;

    if (*flags & kFlagParent) {
      auto ptxid = r.array<32>();
      // The vout is read only when the txid was present, so a short parent tail of either length
      // reports truncation.
      auto pvout = ptxid ? r.u32le() : std::nullopt;
      if (!pvout) return fail(truncated());
      c.parent = OutPoint{*ptxid, *pvout};
    }
    if (*flags & kFlagLease) {
      auto holder = r.array<32>();
      if (!holder) return fail(truncated());
      c.lease_holder = *holder;
    }
    if (*flags & kFlagSplitTx) {
      auto len = r.u32le();
      if (!len) return fail(truncated());
      size_t pos = r.position();
      // Refuses a length whose end position would not fit in size_t, before the reader is asked
      // for the bytes.
      if (pos > SIZE_MAX - *len) return fail(Error::validation("ledger: split length overflow"));
      auto body = r.bytes(*len);
      if (!body) return fail(Error::validation("ledger truncated (split tx)"));
      c.split_tx.emplace(body->begin(), body->end());
    }
    if (*flags & kFlagAttempts) {
      auto n = r.u8();
      if (!n) return fail(truncated());
      // The writer sets the flag only for a non-empty list; one stored form per ledger.
      if (*n == 0) return fail(Error::validation("ledger: empty attempt list"));
      // 36 is the smallest possible attempt (32-byte txid plus 4-byte length). For example, 16
      // announced attempts with 72 bytes left reserve 2.
      c.attempts.reserve(std::min<size_t>(*n, r.remaining() / 36));  // txid and length each
      for (uint8_t k = 0; k < *n; ++k) {
        SplitAttempt a;
        auto atxid = r.array<32>();
        if (!atxid) return fail(truncated());
        a.txid = *atxid;
        auto len = r.u32le();
        if (!len) return fail(truncated());
        auto body = r.bytes(*len);
        if (!body) return fail(Error::validation("ledger truncated (attempt tx)"));
        a.tx.assign(body->begin(), body->end());
        c.attempts.push_back(std::move(a));
      }
    }
    if (*flags & kFlagKeysSearched) {
      auto searched = r.u32le();
      if (!searched) return fail(truncated());
      // The writer sets the flag only for an index past 0; one stored form per ledger.
      if (*searched == 0) return fail(Error::validation("ledger: empty key search"));
      c.keys_searched = *searched;
    }
    out.coins.push_back(std::move(c));
  }
  // Every byte must belong to a coin, so appended data is refused rather than ignored.
  if (!r.at_end()) return fail(Error::validation("ledger: trailing bytes"));
  return out;
}

crypto::SecretArray<32> ledger_file_key(const crypto::SecretArray<32>& platform_key) {
  // The ledger's file key depends on both the platform key and the hash of this fixed label.
  auto salt = crypto::sha256(std::string_view("morvel-ledger-v1"));
  return crypto::storage::derive_tek(platform_key.span(), salt);
}

Result<uint64_t> sample_range_u64(uint64_t lo, uint64_t hi) {
  if (hi < lo) return fail(Error::validation("sample range inverted"));
  std::array<uint8_t, 8> buf{};
  QV_CHECK(platform::fill_random(buf));
  uint64_t r = 0;
  // The eight random bytes are assembled little-endian into r, then wiped.
  for (int i = 0; i < 8; ++i) r |= static_cast<uint64_t>(buf[i]) << (8 * i);
  crypto::wipe(buf);
  uint64_t span = hi - lo + 1;  // callers never ask for the full 64-bit range
  // span is 0 only for lo = 0 and hi = UINT64_MAX, where hi - lo + 1 wraps; r is then returned
  // unreduced.
  if (span == 0) return r;
  // For example, lo = 10, hi = 19, r = 123: span 10, result 10 + 3 = 13.
  return lo + (r % span);
}

// ---- File, lock and persistence -------------------------------------------------------------

Result<platform::FileLock> Ledger::acquire_lock(const fs::path& dir) {
  auto lock = platform::FileLock::acquire(dir / kLedgerLockFile);
  if (!lock) {
    // Only a lock held by another process gets the single-instance text; any other lock failure is
    // "unavailable".
    if (lock.error().failure == platform::FileLock::Failure::Held) {
      return fail(Error::abort("another process holds this ledger (single-instance)"));
    }
    return fail(Error::abort("ledger lock file unavailable"));
  }
  return std::move(*lock);
}

Result<Ledger> Ledger::create(const fs::path& data_dir, const store::EnclaveKeyProvider& keys) {
  if (!platform::ensure_dir(data_dir)) return fail(Error::abort("ledger dir unavailable"));
  // The lock is taken before the existence check, so the check and the first write happen with no
  // other process holding the lock.
  auto lock = QV_TRY(acquire_lock(data_dir));
  std::error_code ec;
  // Anything at the name counts, even a dangling link; a failed query counts as absent.
  if (fs::exists(fs::symlink_status(data_dir / kLedgerFile, ec)))
    return fail(Error::abort("ledger already exists (refusing to clobber)"));
  // The new value is Durable with an empty on_disk_, so persist writes, and a directory-sync
  // failure removes the file instead of restoring it.
  Ledger ledger(data_dir, ledger_file_key(keys.platform_key()), std::move(lock));
  // On failure the half-built ledger is dropped here, releasing its lock.
  QV_CHECK(ledger.persist());
  return ledger;
}

Result<Ledger> Ledger::open(const fs::path& data_dir, const store::EnclaveKeyProvider& keys,
                            WriteMode mode) {
  auto lock = QV_TRY(acquire_lock(data_dir));
  auto read = platform::read_file(data_dir / kLedgerFile);
  if (read.outcome != platform::ReadOutcome::Ok) {
    return fail(Error::abort("ledger missing/unreadable (restore from backup)"));
  }
  Ledger ledger(data_dir, ledger_file_key(keys.platform_key()), std::move(lock));
  // Authentication failure and a different platform key are not told apart; both give the same
  // text.
  auto plain = crypto::storage::open(ledger.file_key_, read.bytes);
  if (!plain) return fail(Error::abort("ledger corrupt or foreign-keyed (restore from backup)"));
  // Parse refusals pass through as they are, with their Validation texts.
  auto contents = QV_TRY(parse_ledger(plain->span()));
  ledger.coins_ = std::move(contents.coins);
  ledger.next_key_index_ = contents.next_key_index;
  ledger.phase0_acknowledged_ = contents.phase0_acknowledged;
  // The bytes just read are the rollback image if the first persist cannot be made durable.
  ledger.on_disk_ = std::move(read.bytes);
  // The mode is set only once reading succeeded; it affects persist alone.
  ledger.mode_ = mode;
  return ledger;
}

Status Ledger::persist() {
  // Dry run writes nothing and leaves on_disk_ as it was, so it keeps describing the real file.
  if (mode_ == WriteMode::DryRun) return {};
  LedgerContents view;
  view.phase0_acknowledged = phase0_acknowledged_;
  view.next_key_index = next_key_index_;
  // Serialize without copying the coin list: swap it in and out of the view.
  view.coins.swap(coins_);
  crypto::SecretBytes plain(std::span<const uint8_t>(serialize_ledger(view)));
  // The coins are swapped back before the fallible seal below, so an early return from QV_TRY
  // never leaves coins_ empty.
  view.coins.swap(coins_);
  auto blob = QV_TRY(crypto::storage::seal(file_key_, plain.span()));

  // The blob goes to ledger.bin.tmp first and is then renamed over ledger.bin; the failing step is
  // reported in written.error().
  auto written = platform::write_durable_steps(path_, blob, dir_ / kLedgerTmpFile);
  if (!written) {
    using platform::FileStep;
    switch (written.error().step) {
      case FileStep::Create:
        return fail(Error::abort("ledger tmp create failed"));
      case FileStep::Rename:
        return fail(Error::abort("ledger rename failed"));
      case FileStep::SyncDir:
        // The new file is in place but not durable. The caller is told the change failed, so
        // put the previous content back rather than leave a file that disagrees with memory.
        if (!on_disk_.empty()) {
          (void)platform::write_durable(path_, on_disk_, dir_ / kLedgerTmpFile);
        } else {
          platform::remove_quietly(path_);  // a failed create leaves no ledger behind
        }
        return fail(Error::abort("ledger write/sync failed"));
      // Failures at any other step share the generic text and need no restore here.
      default:
        return fail(Error::abort("ledger write/sync failed"));
    }
  }
  // Only after a fully durable write does on_disk_ advance, so a later sync failure restores this
  // version.
  on_disk_ = std::move(blob);
  return {};
}

const CoinRecord* Ledger::find(const OutPoint& op) const {
  // A linear scan that returns the first match; a later coin with the same outpoint is never
  // found.
  for (const auto& c : coins_) {
    if (c.txid == op.txid && c.vout == op.vout) return &c;
  }
  return nullptr;
}

CoinRecord* Ledger::find_mut(const OutPoint& op) {
  // The same scan as find, returning a mutable pointer for changes made inside a transaction.
  for (auto& c : coins_) {
    if (c.txid == op.txid && c.vout == op.vout) return &c;
  }
  return nullptr;
}

}  // namespace quorvane::wallet::ledger
