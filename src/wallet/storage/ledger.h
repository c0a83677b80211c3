// The coin ledger: every output the wallet tracks and the one key-index counter from which every
// wallet key is issued, kept in the sealed file ledger.bin of the data directory and held
// exclusively through ".ledger.lock" for the life of the Ledger value.
//
// Every change runs in one transaction (`transact`): applied in memory, the whole file rewritten
// when anything changed, and on any failure memory put back exactly as it was, so memory and disk
// never disagree.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "chain/chain_view.h"
#include "crypto/secret.h"
#include "error.h"
#include "platform/lock.h"
#include "settlement/params.h"
#include "tx/outpoint.h"
#include "tx/transaction.h"
#include "wallet/storage/keys.h"
#include "wallet/storage/write_mode.h"

namespace quorvane::wallet::ledger {

using keys::KeyPurpose;
using keys::KeySource;
using settlement::params::Params;
using tx::OutPoint;
using tx::Txid;
using SwapId = std::array<uint8_t, 32>;

enum class CoinClass : uint8_t {
  Deposit = 0,
  PreEncumbrance = 1,
  OnboardingChange = 2,
  Reserve = 3,
  Swapped = 4,
};

enum class CoinState : uint8_t {
  Unspent = 0,
  PendingConfirm = 1,
  SplitPending = 2,
  Leased = 3,
  Spent = 4,
  // The coin's transaction is neither in a block of the best chain nor in the node's mempool (a
  // reorganisation took it out, an input of it or of an ancestor was spent elsewhere, or the node
  // never took it): it counts for nothing until its transaction is back.
  OffChain = 5,
};

// The names status output and the local API print ("Deposit", "PendingConfirm", ...).
std::string_view to_string(CoinClass c);
std::string_view to_string(CoinState s);

// One signed split transaction of a deposit.
struct SplitAttempt {
  std::vector<uint8_t> tx;
  Txid txid{};
  bool operator==(const SplitAttempt&) const = default;
};

// One tracked output. `coin_class` is the stored "class" field (a C++ keyword).
struct CoinRecord {
  Txid txid{};
  uint32_t vout = 0;
  uint64_t value_sats = 0;
  CoinClass coin_class = CoinClass::Deposit;
  CoinState state = CoinState::Unspent;
  KeyPurpose purpose = KeyPurpose::Deposit;
  uint32_t key_index = 0;
  uint32_t confirm_height = 0;
  // Pre-encumbrance units: the delay in seconds until the split confirms, then the Unix time at
  // which the unit matures. 0 for every other class.
  uint64_t onboarding_secs = 0;
  uint32_t maturity_height = 0;
  bool marker = false;  // stored and carried; decides nothing
  std::optional<OutPoint> parent;
  std::optional<SwapId> lease_holder;
  std::optional<std::vector<uint8_t>> split_tx;
  std::vector<SplitAttempt> attempts;
  // Deposits only: while the split the best chain holds (`split_tx`) pays outputs to no key this
  // wallet found, the first key index not yet searched for them (the search resumes there once the
  // next index rises); 0 otherwise.
  uint32_t keys_searched = 0;

  OutPoint outpoint() const { return {txid, vout}; }
  bool operator==(const CoinRecord&) const = default;
};

// The class a listing shows for a coin: its stored class, except that a coin registered as
// Swapped whose transaction is a swap's own pre-armed refund (`refund_paid`, which the caller
// derives from the swap records) shows as "Refund": our own unit's value come back, linked to our
// deposit, not a coin received from the partner. The stored class is left as it is, so ledger
// files read and write as ever.
std::string_view shown_class(const CoinRecord& c, bool refund_paid);

// The wall clock as seconds since the Unix epoch. The front end passes a fast-forwarded one on
// regtest.
class WalletClock {
 public:
  virtual ~WalletClock() = default;
  virtual uint64_t now_unix() const = 0;
};

// The system clock; 0 when it reads before the epoch.
class SystemClock final : public WalletClock {
 public:
  uint64_t now_unix() const override;
};

// Result of a split or a split fee bump.
struct SplitPlan {
  std::vector<uint8_t> tx;            // signed, ready to broadcast
  std::vector<uint64_t> delays_secs;  // per unit, in output order
  std::optional<uint32_t> change_vout;
  std::optional<uint32_t> reserve_vout;
  Txid txid{};
  uint64_t change_sats = 0;
  uint64_t reserve_sats = 0;
  uint32_t units = 0;
};

// One coin that follow_chain or follow_splits moved: off the chain (`counts` false, `why` says
// what the node showed) or back on it (`counts` true, now in `state`). With `alarm` set nothing
// moved: `coin` is a deposit and `why` the whole ALARM text (what its split paid that this wallet
// could not find).
struct CoinMove {
  OutPoint coin;
  CoinClass coin_class = CoinClass::Deposit;
  uint64_t value_sats = 0;
  bool counts = false;
  CoinState state = CoinState::OffChain;
  std::string why;
  bool alarm = false;
};

// Whether `build` spends `deposit` as only this wallet (or a copy of it) can: its one input is the
// deposit, signed by the deposit's key over the deposit's value and script. A transaction anyone
// else made, however it names itself, is not.
bool signed_by_deposit_key(const tx::Transaction& build, const CoinRecord& deposit,
                           const KeySource& keys);

// Result of reconcile_leases_with_chain; both lists in ledger order.
struct LeaseReconcile {
  std::vector<OutPoint> spent;
  std::vector<OutPoint> released;
};

// The decoded plaintext of ledger.bin.
struct LedgerContents {
  bool phase0_acknowledged = false;
  uint32_t next_key_index = 0;
  std::vector<CoinRecord> coins;
  bool operator==(const LedgerContents&) const = default;
};

inline constexpr std::string_view kLedgerFile = "ledger.bin";
inline constexpr std::string_view kLedgerTmpFile = "ledger.bin.tmp";
inline constexpr std::string_view kLedgerLockFile = ".ledger.lock";
inline constexpr uint8_t kLedgerVersion = 3;
inline constexpr uint32_t kKeyIndexMax = 0xFFFFFFFFu;  // never issued
inline constexpr size_t kParseReserveCap = 65536;
inline constexpr size_t kCoinFixedSize = 68;  // a coin without tails

// Split limits.
inline constexpr uint64_t kSplitFeeMax = 100000;
inline constexpr uint32_t kMaxUnitsPerSplit = 64;
inline constexpr uint64_t kChangeDustFloor = 330;
inline constexpr size_t kMaxSplitAttempts = 16;
inline constexpr uint64_t kClockWindowLo = 1600000000;
inline constexpr uint64_t kClockWindowHi = 7258118400;

// The plaintext of ledger.bin (version 3, little-endian). Tails follow the 68 fixed bytes of a
// coin in flag-bit order; bit 4 is written only for a non-empty attempt list, bit 5 (a deposit's
// `keys_searched`, u32) only for an index past 0, so a ledger without either reads as before.
std::vector<uint8_t> serialize_ledger(const LedgerContents& contents);
// Strict parse; every refusal is Error::Validation with its fixed "ledger..." text. Reserves room
// up front for at most 65,536 coins, and never for more than the remaining bytes can hold,
// whatever the stored count says. An attempt flag with a count of 0 is refused ("ledger: empty
// attempt list"), as is a key-search flag with index 0 ("ledger: empty key search"): the writer
// never produces them.
Result<LedgerContents> parse_ledger(std::span<const uint8_t> plaintext);

// The file key of ledger.bin: the sealed-file key of the platform key under the salt
// SHA-256("morvel-ledger-v1").
crypto::SecretArray<32> ledger_file_key(const crypto::SecretArray<32>& platform_key);

// What split_deposit refuses about a deposit of `value` split at `fee`, asked before the deposit
// is registered so that a deposit that can never be split is never tracked: Params::validate's
// errors, "ledger: split fee out of sane range", "ledger: fee exceeds deposit", "ledger: deposit
// too small for one pre-encumbrance unit" (Validation), "ledger: tier overflow".
Status check_deposit_splits(uint64_t value, const Params& params, uint64_t fee);

// lo + (r mod (hi - lo + 1)) for one OS random u64 r. hi < lo: Error::Validation "sample range
// inverted"; a random source failure is its Abort. The span must fit in 64 bits.
Result<uint64_t> sample_range_u64(uint64_t lo, uint64_t hi);

class Ledger {
 public:
  // A new, empty ledger for a data directory (first run only): makes the directory ("ledger dir
  // unavailable"), takes the lock, refuses when anything exists at ledger.bin ("ledger already
  // exists (refusing to clobber)") and persists the empty ledger. All failures are Abort; the
  // lock is released with the half-built value.
  static Result<Ledger> create(const std::filesystem::path& data_dir,
                               const store::EnclaveKeyProvider& keys);
  // The existing ledger: takes the lock, reads ("ledger missing/unreadable (restore from
  // backup)"), opens the sealed blob ("ledger corrupt or foreign-keyed (restore from backup)")
  // and parses it (parse_ledger's Validation texts). Under WriteMode::DryRun every change is made
  // in memory only: persist() writes nothing.
  static Result<Ledger> open(const std::filesystem::path& data_dir,
                             const store::EnclaveKeyProvider& keys,
                             WriteMode mode = WriteMode::Durable);

  Ledger(Ledger&&) noexcept = default;
  Ledger& operator=(Ledger&&) noexcept = default;
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // The first coin with that outpoint, or null. The pointer lives until the next change.
  const CoinRecord* find(const OutPoint& op) const;
  const std::vector<CoinRecord>& coins() const { return coins_; }
  uint32_t next_key_index() const { return next_key_index_; }
  bool phase0_acknowledged() const { return phase0_acknowledged_; }
  const std::filesystem::path& path() const { return path_; }

  // Runs `mutation(*this)` (returning Result<T> or Status) and persists. On a failure of either
  // the coins, the key counter and the Phase-0 flag are put back exactly as before and the error
  // is returned; ledger.bin then holds what the last successful persist wrote.
  template <class F>
  auto transact(F&& mutation) -> std::invoke_result_t<F&, Ledger&> {
    Snapshot snap{coins_, next_key_index_, phase0_acknowledged_};
    auto result = mutation(*this);
    if (!result) {
      restore(std::move(snap));
      return result;
    }
    // A transaction that changed nothing leaves the file alone.
    if (snap.coins == coins_ && snap.next_key_index == next_key_index_ &&
        snap.phase0_acknowledged == phase0_acknowledged_)
      return result;
    if (auto st = persist(); !st) {
      restore(std::move(snap));
      return fail(std::move(st).error());
    }
    return result;
  }

  // Seals the current state and replaces ledger.bin durably (ledger.bin.tmp, flush, rename,
  // directory sync). "ledger tmp create failed", "ledger write/sync failed", "ledger rename
  // failed" (Abort). A failure leaves ledger.bin as it was. Under WriteMode::DryRun nothing is
  // written and the answer is success.
  Status persist();

  // ---- Deposits, the onboarding split and key issuance ---------------------------------------

  // Tracks a confirmed deposit after checking that `reported_spk` is the key-path output of
  // (Deposit, claimed_index). The first deposit needs the Phase-0 acknowledgement.
  Status register_deposit(const OutPoint& op, uint64_t value, uint32_t confirm_height,
                          uint32_t claimed_index, std::span<const uint8_t> reported_spk,
                          const KeySource& keys, bool phase0_ack);
  // Cuts an unspent deposit into k units of tier_d + delta_fee, an optional reserve and an
  // optional change output (dust change goes to the fee), each on a fresh key, with a random
  // onboarding delay per unit; signs the split with the deposit's key. The deposit becomes
  // SplitPending and the outputs PendingConfirm coins.
  Result<SplitPlan> split_deposit(const OutPoint& deposit, const Params& params, uint64_t fee,
                                  const KeySource& keys);
  // Re-signs a pending split at a strictly higher fee, reusing the latest attempt's key indices
  // and delays. Earlier attempts' coins stay until confirm_split settles which one won.
  Result<SplitPlan> bump_split_fee(const OutPoint& deposit, uint64_t new_fee, const Params& params,
                                   const KeySource& keys);
  // Settles the split attempt `split_txid` at `height`: its outputs (waiting, or off the chain)
  // count, units get their matures-at time anchored to the clock and their maturity height the
  // first time; the other attempts' waiting outputs no longer count (OffChain: follow_splits drops
  // them once the split is settled); the deposit becomes Spent.
  Status confirm_split(const Txid& split_txid, uint32_t height, const WalletClock& clock);
  // Fresh key of the purpose: (index, key-path scriptPubKey). The counter advances only when the
  // whole issuance succeeded. "ledger key index space exhausted" at 2^32 - 1.
  Result<std::pair<uint32_t, std::vector<uint8_t>>> next_deposit_address(const KeySource& keys);
  Result<std::pair<uint32_t, std::vector<uint8_t>>> next_reserve_key(const KeySource& keys);
  Result<std::pair<uint32_t, std::vector<uint8_t>>> next_swap_destination(const KeySource& keys);
  // next_key_index = max(next_key_index, floor); writes the file also when nothing changed.
  Status raise_key_index_floor(uint32_t floor);

  // ---- Leases, spends and chain reconciliation -------------------------------------------------

  // Leases the first mature Unspent unit of exactly `amount` (matured by clock and by tip) to
  // the swap; returns a copy of it. No unit at all: nothing. Units that exist but are still in
  // their delay: Error::Deadline.
  Result<std::optional<CoinRecord>> lease_pre_encumbrance(uint64_t amount, const WalletClock& clock,
                                                          uint32_t tip, const SwapId& swap_id);
  // Leases the largest Unspent reserve of at least `least` (the last one among equals).
  Result<std::optional<CoinRecord>> lease_reserve(bool deposit_linked, uint64_t least,
                                                  bool linkage_acknowledged, const SwapId& swap_id);
  bool has_leasable_reserve(uint64_t amount) const;
  Status release_lease(const OutPoint& op);
  Status mark_spent(const OutPoint& op);
  // The coins a CPFP child may take, in the order it takes them: Unspent reserves, largest
  // first; then, with `other_coins`, Unspent onboarding change and swapped coins no swap holds,
  // largest first. Units and deposits are never among them.
  std::vector<CoinRecord> bump_candidates(bool other_coins) const;
  // Leases every coin of `coins` to the swap: all of them Unspent, or Error::Ordering and none is
  // leased. Linkage as lease_reserve.
  Result<std::vector<CoinRecord>> lease_coins(std::span<const OutPoint> coins, bool deposit_linked,
                                              bool linkage_acknowledged, const SwapId& swap_id);
  // A child paid from several coins: each becomes Spent (a coin already Spent stays so: the child
  // it replaces spent it too), the change of the child it replaces (`replaced`) leaves the ledger,
  // and its own change enters as PendingConfirm, on a reserve key, whose parent is the first coin:
  // a Reserve when every coin was a reserve, else OnboardingChange (merged with onboarding change
  // or a swapped coin, it is no fee reserve; later pushes spend reserve coins first). Either
  // settles like a bump's change (heal_pending_reserve_changes). Each coin of `freed` (a coin the
  // replaced child spent and this one does not) that reads Spent is Unspent again.
  Status spend_coins_into_change(std::span<const OutPoint> coins, const OutPoint& change,
                                 uint64_t change_value, uint32_t change_key_index,
                                 uint32_t change_confirm_height, bool marker,
                                 std::optional<OutPoint> replaced,
                                 std::span<const OutPoint> freed = {});
  // The reserve becomes Spent and the bump's change enters as a PendingConfirm Reserve whose
  // parent is the reserve.
  Status spend_reserve_into_change(const OutPoint& reserve, const OutPoint& change,
                                   uint64_t change_value, uint32_t change_key_index,
                                   uint32_t change_confirm_height, bool marker);
  // A unit spent back to a reserve key of ours (its Setup must never confirm): the unit becomes
  // Spent whatever it read (Leased to its swap, or Spent by the Setup that left the chain) and the
  // new output enters as a PendingConfirm Reserve whose parent is the unit, settled like a bump's
  // change. A spend-back sent again at a higher fee replaces the earlier one in the node: every
  // earlier PendingConfirm output of this unit's spend-backs becomes OffChain (it counts for
  // nothing, and counts again should its transaction come back).
  Status spend_unit_back(const OutPoint& unit, const OutPoint& back, uint64_t value,
                         uint32_t key_index);
  // Units whose spender left the chain and the mempool: each back to Leased for the given swap,
  // or to Unspent without one. Units not read Spent are left as they are.
  Status return_units(std::span<const std::pair<OutPoint, std::optional<SwapId>>> units);
  Status record_swapped_output(const OutPoint& op, uint64_t value, uint32_t key_index,
                               uint32_t confirm_height, bool marker);
  Status promote_change_to_reserve(const OutPoint& op);
  // Releases every lease whose holder is not live; writes also when nothing changed.
  Result<std::vector<OutPoint>> reconcile_leases(std::span<const SwapId> live);
  // Marks Spent the units and reserves the chain shows spent in a block, and releases the other
  // leases whose holder is not live, each only once a node that answered says the coin is
  // unspent (a spend waiting in the mempool, or no answer, keeps the lease). Writes also when
  // nothing changed.
  Result<LeaseReconcile> reconcile_leases_with_chain(std::span<const SwapId> live,
                                                     const chain::ChainView& chain);
  // Settles the reserves the chain shows dead: Spent when spent in a block; OffChain when
  // unconfirmed while their parent was spent in a block by another transaction (their own
  // transaction can never confirm; nothing spent them). Writes only when it marks something.
  Result<std::vector<OutPoint>> sweep_spent_reserves(const chain::ChainView& chain);
  // Settles the pending change of bumps (a Reserve, or the OnboardingChange of a child that also
  // spent other coins) and of spend-backs: confirmed -> Unspent; abandoned (the
  // parent is unspent by the word of a node that answered) -> removed and the parent Unspent
  // again. Without an answer from the node nothing is removed. Writes only when it changes
  // something.
  Status heal_pending_reserve_changes(const chain::ChainView& chain);
  // Every coin follows the chain, except the coins of transactions in `settled` (the exits of swaps
  // settled deep, whose blocks the caller checks against the chain first). A coin that counts
  // (Unspent or Leased of any class, and the PendingConfirm output of a bump or spend-back whose
  // input another transaction spent) becomes OffChain, keeping its lease, when its transaction is
  // neither in a block of the best chain nor in the mempool and nothing spends it there. An
  // OffChain coin whose transaction is back becomes Spent when something spends it, PendingConfirm
  // when it is a bump's or spend-back's output still in the mempool, Leased when it kept a lease,
  // else Unspent. Split outputs waiting for their split are left to confirm_split. Every coin also
  // follows the transactions that spent it: a Spent coin (not a unit: units follow their swaps)
  // whose spender is in neither the best chain nor the mempool is held again (Unspent; a bump's
  // or spend-back's output still in the mempool PendingConfirm; a deposit with a signed split
  // SplitPending), or is OffChain when its own transaction is gone too; a free reserve,
  // onboarding change or swapped coin that a transaction spends, in a block or in the mempool,
  // becomes Spent, as does a deposit held again once its split is back. Only a node that
  // answered every request moves anything: otherwise nothing changes and the answer is
  // chain::node_unanswered. Writes only when it moves a coin; the moves come back in ledger order
  // (the coins that follow a spend after the others).
  Result<std::vector<CoinMove>> follow_chain(const chain::ChainView& chain,
                                             std::span<const Txid> settled = {});

  // How far above the next key index the search for a split's keys goes, from index 0 up, while
  // an output of the split is not found: another copy of the wallet may have issued many more keys
  // than this one.
  static constexpr uint32_t kSplitKeySearch = 10'000;
  // The most builds a deposit keeps (its own splits and fee bumps, and the splits of other copies
  // it adopted): what its stored count can say.
  static constexpr size_t kMaxSplitBuilds = 255;
  // A deposit's coins follow whichever build of its split the best chain holds, back and forth,
  // and its builds' outputs stay known until the chain settles it: a build is settled once its
  // block is `settled_depth` deep.
  //
  // Read is every deposit whose build the chain may still change: one whose split waits
  // (SplitPending); one whose split is not settled (its block not that deep), has an output off the
  // chain or waiting, or pays outputs to no key found. When the chain shows one's input spent in a
  // block of the best chain by a build the deposit keeps, or by another transaction whose bytes
  // give its id and spend the deposit with this wallet's signature (another copy of this wallet
  // won: that split is adopted and kept among the builds), that transaction is the deposit's split,
  // whatever command sees it (as `onboard` finishes it): its outputs paying this wallet's unit,
  // change and reserve keys are held at that block's height, a unit with the onboarding delay it
  // was anchored with, else anchored at `clock` as confirm_split anchors it (a unit the ledger
  // never held draws its own from `params`); the keys of outputs it does not hold are found by
  // their scripts, searched from index 0 up to kSplitKeySearch above the next index (a later pass
  // goes on from there once the next index rises); the other builds' outputs no longer count
  // (OffChain, their lease kept) and leave the ledger once the split is settled (their bytes stay
  // among the builds, to be held again should the chain take one back); the deposit is Spent with
  // the split's bytes. An output of the split paying no key found is an ALARM on every pass that
  // reads it (one move with `alarm` set per deposit, with their sum). One move per coin that left
  // or came; nothing moves unless the node answered every request (else chain::node_unanswered).
  Result<std::vector<CoinMove>> follow_splits(const chain::ChainView& chain, const KeySource& keys,
                                              const Params& params, const WalletClock& clock,
                                              uint32_t settled_depth);

 private:
  struct Snapshot {
    std::vector<CoinRecord> coins;
    uint32_t next_key_index;
    bool phase0_acknowledged;
  };

  Ledger(std::filesystem::path dir, crypto::SecretArray<32> file_key, platform::FileLock lock)
      : dir_(std::move(dir)),
        path_(dir_ / kLedgerFile),
        file_key_(std::move(file_key)),
        lock_(std::move(lock)) {}

  static Result<platform::FileLock> acquire_lock(const std::filesystem::path& dir);
  void restore(Snapshot snap) {
    coins_ = std::move(snap.coins);
    next_key_index_ = snap.next_key_index;
    phase0_acknowledged_ = snap.phase0_acknowledged;
  }
  CoinRecord* find_mut(const OutPoint& op);
  Result<uint32_t> issue_index();
  Result<std::pair<uint32_t, std::vector<uint8_t>>> issue_key(KeyPurpose purpose,
                                                              const KeySource& keys);

  std::filesystem::path dir_;
  std::filesystem::path path_;
  crypto::SecretArray<32> file_key_;
  platform::FileLock lock_;
  WriteMode mode_ = WriteMode::Durable;
  std::vector<CoinRecord> coins_;
  uint32_t next_key_index_ = 0;
  bool phase0_acknowledged_ = false;
  // The sealed bytes ledger.bin holds, to put back when a write lands but cannot be made durable.
  std::vector<uint8_t> on_disk_;
};

}  // namespace quorvane::wallet::ledger
