// The backstop's decisions and the reserve-paid CPFP bump, on the simulated chain with a real
// sealed ledger: the reserve is spent into pending change on success and never stays leased.
#include <gtest/gtest.h>

#include "crypto/storage.h"
#include "drivers_fixture.h"
#include "platform/fs.h"
#include "support/fake_chain.h"
#include "support/test_env.h"
#include "wallet/swap/backstop_driver.h"
#include "wallet/storage/ledger.h"
#include "wallet/storage/manifest.h"
#include "wallet/storage/store.h"

namespace quorvane::wallet_drivers_test {
namespace {

using testing::FakeChain;
using wallet::backstop_driver::BackstopDriver;
using wallet::backstop_driver::BackstopTick;
using wallet::backstop_driver::bump_budget;
using wallet::backstop_driver::BumpOutcome;
using wallet::backstop_driver::BumpRequest;
using wallet::backstop_driver::BumpTarget;
using wallet::backstop_driver::run_cpfp_bump;
using wallet::ledger::CoinClass;
using wallet::ledger::CoinRecord;
using wallet::ledger::CoinState;
using wallet::ledger::Ledger;
using wallet::store::Role;
using wallet::store::SwapPhase;
using wallet::store::SwapRecord;
using wallet::watchtower_driver::refund_parent_meta;
using wallet::watchtower_driver::WatchtowerDriver;
using Kind = BackstopTick::Kind;
namespace keys = wallet::keys;
using keys::KeyPurpose;

class PlatformKey final : public wallet::store::EnclaveKeyProvider {
 public:
  PlatformKey() {
    std::array<uint8_t, 32> k;
    k.fill(0x42);
    key_ = crypto::SecretArray<32>(std::span<const uint8_t, 32>(k));
  }
  const crypto::SecretArray<32>& platform_key() const override { return key_; }

 private:
  crypto::SecretArray<32> key_;
};

keys::ModeledKeySource test_keys() {
  std::array<uint8_t, 32> master;
  master.fill(0x07);
  return keys::ModeledKeySource(std::span<const uint8_t, 32>(master));
}

// Fails every derivation from the n-th on (1-based).
class FailingKeys final : public keys::KeySource {
 public:
  explicit FailingKeys(int from) : inner_(test_keys()), from_(from) {}
  Result<keys::SecretKey> derive_seckey(KeyPurpose p, uint32_t i) const override {
    if (++calls_ >= from_) return fail(Error::abort("test key source failure"));
    return inner_.derive_seckey(p, i);
  }

 private:
  keys::ModeledKeySource inner_;
  int from_;
  mutable int calls_ = 0;
};

constexpr uint32_t kReserveIndex = 7;
constexpr uint32_t kChangeIndex = 9;
constexpr uint64_t kReserveValue = 25'000;
const std::array<uint8_t, 32> kSwapId = [] {
  std::array<uint8_t, 32> s;
  s.fill(0x5E);
  return s;
}();

CoinRecord reserve_coin(const OutPoint& at, uint64_t value = kReserveValue) {
  CoinRecord c;
  c.txid = at.txid;
  c.vout = at.vout;
  c.value_sats = value;
  c.coin_class = CoinClass::Reserve;
  c.state = CoinState::Unspent;
  c.purpose = KeyPurpose::Reserve;
  c.key_index = kReserveIndex;
  c.confirm_height = 900;
  c.marker = true;
  return c;
}

// A data directory whose ledger holds the given coins.
struct LedgerDir {
  explicit LedgerDir(std::vector<CoinRecord> coins) {
    wallet::ledger::LedgerContents contents;
    contents.next_key_index = 20;
    contents.coins = std::move(coins);
    auto plain = wallet::ledger::serialize_ledger(contents);
    auto blob =
        crypto::storage::seal(wallet::ledger::ledger_file_key(key.platform_key()), plain).value();
    EXPECT_TRUE(platform::write_durable(dir.path() / "ledger.bin", blob).has_value());
    auto opened = Ledger::open(dir.path(), key);
    EXPECT_TRUE(opened.has_value()) << opened.error();
    ledger.emplace(std::move(opened).value());
  }
  const CoinRecord* find(const OutPoint& o) const { return ledger->find(o); }
  // What a fresh open reads back: the change is durable, not only in memory.
  std::vector<CoinRecord> on_disk() {
    ledger.reset();
    auto again = Ledger::open(dir.path(), key).value();
    auto coins = again.coins();
    ledger.emplace(std::move(again));
    return coins;
  }

  quorvane::testing::TempDir dir;
  PlatformKey key;
  std::optional<Ledger> ledger;
};

BumpRequest refund_bump(const FundedEscrow& f, uint64_t feerate) {
  const auto& bytes = f.refund.signed_tx();
  const auto [fee, vsize] = refund_parent_meta(bytes, kEscrowValue).value();
  BumpRequest q;
  q.swap_session_id = kSwapId;
  q.parent_tx = bytes;
  q.anchor_value = kAnchor;
  q.parent_fee = fee;
  q.parent_vsize = vsize;
  q.feerate = feerate;
  q.parent_txid = txid_of_raw(bytes);
  q.anchor_vout = 1;
  q.change_key_index = kChangeIndex;
  return q;
}

SwapRecord record(SwapPhase phase, Role role) {
  SwapRecord r;
  r.swap_session_id = kSwapId;
  r.role = role;
  r.phase = phase;
  r.params = wallet::manifest::baseline_params();
  return r;
}

TEST(Backstop, CongestedRefundIsBumpedByPackageAndTheLedgerRecordsTheSpend) {
  SimChain c(999);
  const FundedEscrow f = fund_escrow(c, 144);
  const OutPoint reserve = op(0xD0);
  const auto keys = test_keys();
  const auto reserve_x = keys.derive_xonly(KeyPurpose::Reserve, kReserveIndex).value();
  ASSERT_TRUE(
      c.fund_with_spk(reserve, 900, kReserveValue, tx::pre_encumbrance_spk(reserve_x).value())
          .has_value());
  LedgerDir ld({reserve_coin(reserve)});
  const auto driver = WatchtowerDriver::arm(f.refund, f.escrow_op, receipt_for(f.refund)).value();
  SwapRecord rec = record(SwapPhase::AbortRefund, Role::SH);
  rec.our_escrow = f.escrow_op;
  rec.refund = f.refund;

  c.advance(143);
  EXPECT_EQ(BackstopDriver::tick(driver, rec, c, true, true), BackstopTick::of(Kind::Idle));
  c.advance(1);
  c.set_congestion(kRefundFee + 3'000);
  // The refund alone is refused by policy: a bump candidate.
  auto t = BackstopDriver::tick(driver, rec, c, true, true);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, BackstopTick::bump(BumpTarget::Refund));
  EXPECT_EQ(t->debug(), "Bump { target: Refund }");
  EXPECT_EQ(BackstopDriver::tick(driver, rec, c, true, false), BackstopTick::of(Kind::KeepWaiting));

  const BumpRequest q = refund_bump(f, 30);
  const uint64_t budget = bump_budget(q);
  ASSERT_GE(budget + kRefundFee, kRefundFee + 3'000);
  auto out = run_cpfp_bump(*ld.ledger, keys, c, q);
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_EQ(out->kind, BumpOutcome::Kind::Submitted) << out->debug();
  EXPECT_EQ(out->reserve_outpoint, reserve);
  EXPECT_FALSE(out->deposit_linked);
  EXPECT_EQ(out->change_outpoint, (OutPoint{out->child_txid, 0}));
  EXPECT_EQ(out->change_amount_sats, kReserveValue + kAnchor - budget);

  // The chain holds the package.
  EXPECT_EQ(c.spend_txid(f.escrow_op), txid_of_raw(f.refund.signed_tx()));
  EXPECT_EQ(c.spend_txid(reserve), out->child_txid);
  // The ledger, as reopened from disk: reserve spent, change pending as a new reserve.
  const auto coins = ld.on_disk();
  ASSERT_EQ(coins.size(), 2u);
  EXPECT_EQ(coins[0].outpoint(), reserve);
  EXPECT_EQ(coins[0].state, CoinState::Spent);
  EXPECT_EQ(coins[1].outpoint(), out->change_outpoint);
  EXPECT_EQ(coins[1].coin_class, CoinClass::Reserve);
  EXPECT_EQ(coins[1].state, CoinState::PendingConfirm);
  EXPECT_EQ(coins[1].value_sats, out->change_amount_sats);
  EXPECT_EQ(coins[1].key_index, kChangeIndex);
  EXPECT_EQ(coins[1].parent, reserve);
  EXPECT_EQ(coins[1].marker, true);
  EXPECT_FALSE(coins[1].lease_holder.has_value());
  EXPECT_EQ(c.funding_spk(out->change_outpoint), std::nullopt);  // not mined yet

  // Next tick: our refund sits in the mempool as the escrow's spender.
  EXPECT_EQ(BackstopDriver::tick(driver, rec, c, true, false), BackstopTick::of(Kind::KeepWaiting));
  c.mine();
  EXPECT_EQ(BackstopDriver::tick(driver, rec, c, true, true), BackstopTick::of(Kind::Idle));
  EXPECT_EQ(c.funding_amount(out->change_outpoint), out->change_amount_sats);
  EXPECT_EQ(c.funding_spk(out->change_outpoint),
            tx::pre_encumbrance_spk(keys.derive_xonly(KeyPurpose::Reserve, kChangeIndex).value())
                .value());
}

TEST(Backstop, ARefusedPackageReleasesTheReserve) {
  SimChain c(999);
  const FundedEscrow f = fund_escrow(c, 144);
  const OutPoint reserve = op(0xD0);
  ASSERT_TRUE(c.fund_with_spk(reserve, 900, kReserveValue, key_path_spk(0x24)).has_value());
  LedgerDir ld({reserve_coin(reserve)});
  c.advance(144);
  c.set_congestion(100'000);  // far beyond what the budget pays

  auto out = run_cpfp_bump(*ld.ledger, test_keys(), c, refund_bump(f, 20));
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, BumpOutcome::no_bump());
  EXPECT_EQ(out->debug(), "NoBump");
  const auto coins = ld.on_disk();
  ASSERT_EQ(coins.size(), 1u);
  EXPECT_EQ(coins[0], reserve_coin(reserve));  // Unspent, no holder, nothing else changed
  EXPECT_EQ(c.spend_status(reserve), SpendStatus::unspent());
  EXPECT_EQ(c.spend_status(f.escrow_op), SpendStatus::unspent());
}

TEST(Backstop, EveryFailureAfterTheLeaseHandsTheReserveBack) {
  FakeChain chain;
  chain.set_tip(1200);
  SimChain sim(999);
  const FundedEscrow f = fund_escrow(sim, 144);
  const OutPoint reserve = op(0xD1);

  struct Case {
    const char* name;
    std::function<void(FakeChain&)> script;
    int fail_keys_from;  // 0: keys never fail
    uint64_t feerate;
    CoinState after;
  };
  const Case cases[] = {
      {"package refused",
       [](FakeChain& ch) {
         ch.fail_next_packages({Error::deadline("package: fee below the current relay threshold")});
       },
       0, 20, CoinState::Unspent},
      {"node unreachable",
       [](FakeChain& ch) { ch.fail_next_packages({Error::rpc("transport: connection refused")}); },
       0, 20, CoinState::Unspent},
      {"reserve key fails", [](FakeChain&) {}, 2, 20, CoinState::Unspent},
      {"signing fails", [](FakeChain&) {}, 3, 20, CoinState::Unspent},
      {"zero budget refused by the builder", [](FakeChain&) {}, 0, 0, CoinState::Unspent},
      {"budget above the ceiling", [](FakeChain&) {}, 0, 1000, CoinState::Unspent},
      {"refused, reserve already spent in the mempool",
       [&](FakeChain& ch) {
         ch.fail_next_packages({Error::abort("package: conflict")});
         ch.set_spend(reserve, SpendStatus::in_mempool(), op(0x99).txid);
       },
       0, 20, CoinState::Spent},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeChain ch;
    ch.set_tip(1200);
    k.script(ch);
    LedgerDir ld({reserve_coin(reserve, 150'000)});
    auto out = k.fail_keys_from
                   ? run_cpfp_bump(*ld.ledger, FailingKeys(k.fail_keys_from), ch,
                                   refund_bump(f, k.feerate))
                   : run_cpfp_bump(*ld.ledger, test_keys(), ch, refund_bump(f, k.feerate));
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, BumpOutcome::no_bump());
    const auto coins = ld.on_disk();
    ASSERT_EQ(coins.size(), 1u);
    EXPECT_EQ(coins[0].state, k.after);
    EXPECT_FALSE(coins[0].lease_holder.has_value());
  }
  (void)chain;
}

TEST(Backstop, NoLeaseWhenTheParentIsConfirmedOrNoReserveFitsAndLedgerErrorsPassThrough) {
  SimChain c(999);
  const FundedEscrow f = fund_escrow(c, 144);
  const OutPoint reserve = op(0xD2);
  c.advance(144);
  ASSERT_TRUE(c.broadcast(f.refund.signed_tx()).has_value());
  c.mine();
  {
    LedgerDir ld({reserve_coin(reserve)});
    auto out = run_cpfp_bump(*ld.ledger, test_keys(), c, refund_bump(f, 20));
    EXPECT_EQ(out, BumpOutcome::no_bump());
    EXPECT_EQ(ld.on_disk()[0], reserve_coin(reserve));
  }
  FakeChain ch;
  {
    LedgerDir ld({reserve_coin(reserve, 1'000)});  // smaller than the budget
    EXPECT_EQ(run_cpfp_bump(*ld.ledger, test_keys(), ch, refund_bump(f, 20)),
              BumpOutcome::no_bump());
    EXPECT_EQ(ld.on_disk()[0], reserve_coin(reserve, 1'000));
  }
  {
    LedgerDir ld({reserve_coin(reserve)});
    BumpRequest q = refund_bump(f, 20);
    q.deposit_linked = true;  // without the acknowledgement
    auto out = run_cpfp_bump(*ld.ledger, test_keys(), ch, q);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), Error::ordering("bumping a completion from reserve requires the "
                                           "linkage acknowledgement"));
    EXPECT_EQ(ld.on_disk()[0], reserve_coin(reserve));
  }
}

TEST(Backstop, BudgetArithmetic) {
  BumpRequest q;
  q.parent_vsize = 200;
  q.parent_fee = 250;
  q.feerate = 3;
  EXPECT_EQ(bump_budget(q), 809u);  // 3 x (200 + 153) - 250: the feerate on both sizes
  q.parent_fee = 5'000;
  EXPECT_EQ(bump_budget(q), 0u);
  q.feerate = UINT64_MAX;
  EXPECT_EQ(bump_budget(q), UINT64_MAX - 5'000);
  q.feerate = 2;
  q.parent_vsize = UINT64_MAX;
  q.parent_fee = 0;
  EXPECT_EQ(bump_budget(q), UINT64_MAX);
}

TEST(Backstop, RecordClassificationUnderFeePressure) {
  // The watchtower sees nothing to do (escrow unconfirmed), so the record decides.
  auto junk = PreArmedRefund::from_signed_tx(Bytes{1}, 5).value();
  const auto driver = WatchtowerDriver::arm(junk, op(0xE0), receipt_for(junk)).value();
  const OutPoint ours = op(0xE0), theirs = op(0xE1);
  const Txid foreign = op(0x0F).txid;
  struct Case {
    const char* name;
    SwapPhase phase;
    Role role;
    std::optional<SpendStatus> our_spend;
    std::optional<SpendStatus> their_spend;
    Kind no_reserve;  // with pressure, without a reserve
  };
  const Case cases[] = {
      {"funding", SwapPhase::Funding, Role::SH, {}, {}, Kind::AbortBeforeLock},
      {"released SL, ours spent by a stranger",
       SwapPhase::Released,
       Role::SL,
       SpendStatus::in_mempool(),
       {},
       Kind::KeepFighting},
      {"released SL, ours unspent", SwapPhase::Released, Role::SL, {}, {}, Kind::Idle},
      {"released SH", SwapPhase::Released, Role::SH, SpendStatus::in_mempool(), {}, Kind::Idle},
      {"completing, theirs confirmed",
       SwapPhase::Completing,
       Role::SL,
       {},
       SpendStatus::confirmed(5),
       Kind::Idle},
      {"completing SL", SwapPhase::Completing, Role::SL, {}, {}, Kind::KeepFighting},
      {"completing SH, theirs in mempool",
       SwapPhase::Completing,
       Role::SH,
       {},
       SpendStatus::in_mempool(),
       Kind::KeepFighting},
      {"completing SH, theirs unspent",
       SwapPhase::Completing,
       Role::SH,
       {},
       {},
       Kind::FallbackToRefund},
      {"completed, theirs confirmed",
       SwapPhase::Completed,
       Role::SH,
       {},
       SpendStatus::confirmed(5),
       Kind::Idle},
      {"completed, not yet confirmed",
       SwapPhase::Completed,
       Role::SH,
       {},
       SpendStatus::in_mempool(),
       Kind::KeepFighting},
      {"signing", SwapPhase::Signing, Role::SH, {}, {}, Kind::Idle},
      {"abort refund", SwapPhase::AbortRefund, Role::SH, {}, {}, Kind::Idle},
      {"refunded", SwapPhase::Refunded, Role::SH, {}, {}, Kind::Idle},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeChain ch;
    ch.set_tip(100);
    if (k.our_spend) ch.set_spend(ours, *k.our_spend, foreign);
    if (k.their_spend) ch.set_spend(theirs, *k.their_spend, foreign);
    SwapRecord r = record(k.phase, k.role);
    r.our_escrow = ours;
    r.their_escrow = theirs;
    r.refund = junk;
    EXPECT_EQ(BackstopDriver::tick(driver, r, ch, true, false), BackstopTick::of(k.no_reserve));
    EXPECT_EQ(BackstopDriver::tick(driver, r, ch, false, false), BackstopTick::of(Kind::Idle));
    EXPECT_EQ(BackstopDriver::tick(driver, r, ch, false, true), BackstopTick::of(Kind::Idle));
    const auto with_reserve = BackstopDriver::tick(driver, r, ch, true, true).value();
    if (k.no_reserve == Kind::Idle) {
      EXPECT_EQ(with_reserve, BackstopTick::of(Kind::Idle));
    } else {
      EXPECT_EQ(with_reserve, BackstopTick::needs_consent(BumpTarget::Completion));
      EXPECT_EQ(with_reserve.debug(), "NeedsConsent { target: Completion }");
    }
  }
}

TEST(Backstop, ReleasedSlWhoseEscrowOurOwnRefundSpentIsIdle) {
  SimChain c(999);
  const FundedEscrow f = fund_escrow(c, 144);
  const auto driver = WatchtowerDriver::arm(f.refund, f.escrow_op, receipt_for(f.refund)).value();
  SwapRecord r = record(SwapPhase::Released, Role::SL);
  r.our_escrow = f.escrow_op;
  r.refund = f.refund;
  c.advance(144);
  ASSERT_TRUE(c.broadcast(f.refund.signed_tx()).has_value());
  // Without pressure the watchtower does not look in the mempool; the spender is our refund.
  EXPECT_EQ(BackstopDriver::tick(driver, r, c, false, false), BackstopTick::of(Kind::Idle));
  EXPECT_EQ(BackstopDriver::tick(driver, r, c, true, false), BackstopTick::of(Kind::KeepWaiting));
  // A record whose refund bytes cannot be named counts the spender as foreign.
  r.refund = PreArmedRefund::from_signed_tx(Bytes{1}, 5).value();
  EXPECT_EQ(wallet::backstop_driver::our_refund_txid(r), std::nullopt);
  const auto junk_driver =
      WatchtowerDriver::arm(*r.refund, f.escrow_op, receipt_for(*r.refund)).value();
  EXPECT_EQ(BackstopDriver::tick(junk_driver, r, c, true, false),
            BackstopTick::of(Kind::KeepFighting));
}

TEST(Backstop, RefundOnlyTick) {
  SimChain c(999);
  const FundedEscrow f = fund_escrow(c, 144);
  const auto driver = WatchtowerDriver::arm(f.refund, f.escrow_op, receipt_for(f.refund)).value();
  EXPECT_EQ(BackstopDriver::tick_refund_only(driver, c, true, true), BackstopTick::of(Kind::Idle));
  c.advance(144);
  EXPECT_EQ(BackstopDriver::tick_refund_only(driver, c, true, true),
            BackstopTick::of(Kind::FiredRefund));
  EXPECT_EQ(BackstopDriver::tick_refund_only(driver, c, true, true),
            BackstopTick::bump(BumpTarget::Refund));
  EXPECT_EQ(BackstopDriver::tick_refund_only(driver, c, false, true),
            BackstopTick::of(Kind::KeepWaiting));
  EXPECT_EQ(BackstopDriver::tick_refund_only(driver, c, true, false), BackstopTick::of(Kind::Idle));
}

}  // namespace
}  // namespace quorvane::wallet_drivers_test
