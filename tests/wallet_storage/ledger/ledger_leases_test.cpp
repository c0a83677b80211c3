// Leases, spends, swapped outputs and the chain reconciliations.
#include <gtest/gtest.h>

#include <functional>

#include "ledger_fixture.h"

namespace quorvane::wallet::ledger::test {
namespace {

constexpr uint64_t kUnit = 1005000;

// A ledger whose coins are written straight into the file, so each test starts from the exact
// state it describes.
struct Fixture {
  TempDir dir;
  TestPlatformKey key;
  std::optional<Ledger> ledger;

  explicit Fixture(std::vector<CoinRecord> coins, uint32_t next_index = 100) {
    { EXPECT_TRUE(Ledger::create(dir.path(), key).has_value()); }
    LedgerContents c;
    c.next_key_index = next_index;
    c.coins = std::move(coins);
    write_sealed_ledger(dir.path(), key, serialize_ledger(c));
    auto l = Ledger::open(dir.path(), key);
    EXPECT_TRUE(l.has_value());
    ledger.emplace(std::move(*l));
  }
  Ledger* operator->() { return &*ledger; }
  std::vector<uint8_t> bytes() const { return file_bytes(dir / "ledger.bin"); }
  // The ledger as a fresh process would read it.
  std::vector<CoinRecord> on_disk() {
    auto plain = crypto::storage::open(ledger_file_key(key.platform_key()), bytes());
    EXPECT_TRUE(plain.has_value());
    return parse_ledger(plain->span())->coins;
  }
};

CoinRecord coin(uint8_t tag, CoinClass cls, CoinState state, uint64_t value, uint32_t vout = 0) {
  CoinRecord c;
  c.txid = op(tag).txid;
  c.vout = vout;
  c.value_sats = value;
  c.coin_class = cls;
  c.state = state;
  if (state == CoinState::Leased) c.lease_holder = swap_id(0xEE);
  return c;
}

CoinRecord unit(uint8_t tag, uint64_t matures_at, uint32_t maturity_height,
                uint64_t value = kUnit) {
  auto c = coin(tag, CoinClass::PreEncumbrance, CoinState::Unspent, value);
  c.purpose = KeyPurpose::PreEncumbrance;
  c.onboarding_secs = matures_at;
  c.maturity_height = maturity_height;
  return c;
}

TEST(LedgerLeases, PreEncumbranceLeasesTheFirstMatureUnit) {
  Fixture f({unit(1, 1000, 50), unit(2, 1000, 50), unit(3, 0, 0, kUnit + 1)});
  FixedClock clock(1000);
  auto a = f->lease_pre_encumbrance(kUnit, clock, 50, swap_id(0xA));
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(a->has_value());
  EXPECT_EQ((*a)->outpoint(), op(1));
  EXPECT_EQ((*a)->state, CoinState::Leased);
  EXPECT_EQ((*a)->lease_holder, swap_id(0xA));
  auto b = f->lease_pre_encumbrance(kUnit, clock, 50, swap_id(0xB));
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_EQ((*b)->outpoint(), op(2));
  // The larger unit is never leased; no candidate left: no coin and no write.
  auto before = f.bytes();
  auto c = f->lease_pre_encumbrance(kUnit, clock, 50, swap_id(0xC));
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->has_value());
  EXPECT_EQ(f.bytes(), before);
  EXPECT_EQ(f.on_disk(), f->coins());
}

TEST(LedgerLeases, UnitsInTheirDelayAreADeadlineError) {
  Fixture f({unit(1, 1000, 50)});
  const Error waiting =
      Error::deadline("pre-encumbrance coins exist but are still in their onboarding delay");
  EXPECT_EQ(f->lease_pre_encumbrance(kUnit, FixedClock(1000), 49, swap_id(1)).error(), waiting);
  EXPECT_EQ(f->lease_pre_encumbrance(kUnit, FixedClock(999), 50, swap_id(1)).error(), waiting);
  EXPECT_EQ(f->find(op(1))->state, CoinState::Unspent);
  auto ok = f->lease_pre_encumbrance(kUnit, FixedClock(1000), 50, swap_id(1));
  ASSERT_TRUE(ok.has_value() && ok->has_value());
}

TEST(LedgerLeases, ReserveLeaseTakesTheLargestAndTheLastAmongEquals) {
  auto r1 = coin(1, CoinClass::Reserve, CoinState::Unspent, 30000);
  auto r2 = coin(2, CoinClass::Reserve, CoinState::Unspent, 50000);
  auto r3 = coin(3, CoinClass::Reserve, CoinState::Unspent, 50000);
  Fixture f({r1, r2, r3});
  EXPECT_FALSE(f->has_leasable_reserve(60000));
  auto none = f->lease_reserve(false, 60000, false, swap_id(1));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(f->has_leasable_reserve(40000));
  auto got = f->lease_reserve(false, 40000, false, swap_id(1));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->outpoint(), op(3));
  EXPECT_EQ(f.on_disk(), f->coins());

  // The linkage refusal comes first, even with no reserve to lease.
  Fixture empty({});
  const Error linkage =
      Error::ordering("bumping a completion from reserve requires the linkage acknowledgement");
  EXPECT_EQ(empty->lease_reserve(true, 1, false, swap_id(1)).error(), linkage);
  auto acked = f->lease_reserve(true, 40000, true, swap_id(2));
  ASSERT_TRUE(acked.has_value() && acked->has_value());
  EXPECT_EQ((*acked)->outpoint(), op(2));
}

TEST(LedgerLeases, ReleaseSpendPromoteAndSwappedOutputs) {
  auto change = coin(4, CoinClass::OnboardingChange, CoinState::Unspent, 9000);
  change.purpose = KeyPurpose::OnboardingChange;
  Fixture f({unit(1, 0, 0), coin(2, CoinClass::Reserve, CoinState::Leased, 30000),
             coin(3, CoinClass::Deposit, CoinState::Spent, 1), change});
  const auto start = f->coins();
  struct Refusal {
    const char* name;
    Status result;
    Error error;
  };
  std::vector<Refusal> refusals;
  refusals.push_back(
      {"release unspent", f->release_lease(op(1)), Error::ordering("ledger: coin is not leased")});
  refusals.push_back(
      {"release unknown", f->release_lease(op(9)), Error::validation("ledger: unknown outpoint")});
  refusals.push_back(
      {"spend spent", f->mark_spent(op(3)), Error::ordering("ledger: coin is not spendable")});
  refusals.push_back(
      {"spend unknown", f->mark_spent(op(9)), Error::validation("ledger: unknown outpoint")});
  refusals.push_back(
      {"promote unit", f->promote_change_to_reserve(op(1)),
       Error::ordering("ledger: only unspent onboarding change can become reserve")});
  refusals.push_back({"promote unknown", f->promote_change_to_reserve(op(9)),
                      Error::validation("ledger: unknown outpoint")});
  refusals.push_back({"swapped twice", f->record_swapped_output(op(1), 5, 1, 1, false),
                      Error::validation("ledger: outpoint already tracked")});
  for (const auto& r : refusals) {
    ASSERT_FALSE(r.result.has_value()) << r.name;
    EXPECT_EQ(r.result.error(), r.error) << r.name;
  }
  EXPECT_EQ(f->coins(), start);

  ASSERT_TRUE(f->release_lease(op(2)).has_value());
  EXPECT_EQ(f->find(op(2))->state, CoinState::Unspent);
  EXPECT_FALSE(f->find(op(2))->lease_holder.has_value());
  ASSERT_TRUE(f->mark_spent(op(1)).has_value());
  EXPECT_EQ(f->find(op(1))->state, CoinState::Spent);
  ASSERT_TRUE(f->promote_change_to_reserve(op(4)).has_value());
  EXPECT_EQ(f->find(op(4))->coin_class, CoinClass::Reserve);
  EXPECT_EQ(f->find(op(4))->purpose, KeyPurpose::OnboardingChange);

  ASSERT_TRUE(f->record_swapped_output(op(5, 1), 777, 150, 88, true).has_value());
  const auto* s = f->find(op(5, 1));
  EXPECT_EQ(s->coin_class, CoinClass::Swapped);
  EXPECT_EQ(s->state, CoinState::Unspent);
  EXPECT_EQ(s->purpose, KeyPurpose::SwapDestination);
  EXPECT_EQ(s->confirm_height, 88u);
  EXPECT_TRUE(s->marker);
  EXPECT_EQ(f->next_key_index(), 151u);
  EXPECT_EQ(f->record_swapped_output(op(5, 1), 777, 150, 88, false).error(),
            Error::validation("ledger: outpoint already tracked"));
  EXPECT_EQ(f.on_disk(), f->coins());
}

TEST(LedgerLeases, SpendReserveIntoChange) {
  auto r = coin(1, CoinClass::Reserve, CoinState::Leased, 30000);
  r.marker = true;
  Fixture f({r, coin(2, CoinClass::Reserve, CoinState::Spent, 30000)});
  const auto start = f->coins();
  EXPECT_EQ(f->spend_reserve_into_change(op(1), op(2), 1, 5, 5, false).error(),
            Error::validation("ledger: change outpoint already tracked"));
  EXPECT_EQ(f->spend_reserve_into_change(op(9), op(3), 1, 5, 5, false).error(),
            Error::validation("ledger: unknown reserve outpoint"));
  EXPECT_EQ(f->spend_reserve_into_change(op(2), op(3), 1, 5, 5, false).error(),
            Error::ordering("ledger: reserve is not spendable"));
  EXPECT_EQ(f->coins(), start);

  ASSERT_TRUE(f->spend_reserve_into_change(op(1), op(3, 1), 29000, 300, 812, true).has_value());
  EXPECT_EQ(f->find(op(1))->state, CoinState::Spent);
  EXPECT_FALSE(f->find(op(1))->lease_holder.has_value());
  const auto* c = f->find(op(3, 1));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->coin_class, CoinClass::Reserve);
  EXPECT_EQ(c->state, CoinState::PendingConfirm);
  EXPECT_EQ(c->purpose, KeyPurpose::Reserve);
  EXPECT_EQ(c->parent, op(1));
  EXPECT_EQ(c->confirm_height, 812u);
  EXPECT_EQ(c->key_index, 300u);
  EXPECT_TRUE(c->marker);
  EXPECT_EQ(f->next_key_index(), 301u);
}

// A unit spent back, then again at a higher fee (the node took the second over the first): the
// ledger counts the coin the node holds, and the one it replaced counts for nothing, on disk too.
TEST(LedgerLeases, ASpendBackSentAgainReplacesTheOneBefore) {
  auto u = unit(1, 0, 0);
  u.state = CoinState::Leased;
  u.lease_holder = swap_id(0xEE);
  Fixture f({u, coin(7, CoinClass::Reserve, CoinState::Unspent, 25'000)});
  ASSERT_TRUE(f->spend_unit_back(op(1), op(2), kUnit - 1'500, 300).has_value());
  EXPECT_EQ(f->find(op(1))->state, CoinState::Spent);
  EXPECT_FALSE(f->find(op(1))->lease_holder.has_value());
  EXPECT_EQ(f->find(op(2))->state, CoinState::PendingConfirm);
  EXPECT_EQ(f->find(op(2))->parent, op(1));

  ASSERT_TRUE(f->spend_unit_back(op(1), op(3), kUnit - 101'000, 300).has_value());
  EXPECT_EQ(f->find(op(2))->state, CoinState::OffChain);
  EXPECT_EQ(f->find(op(3))->state, CoinState::PendingConfirm);
  EXPECT_EQ(f->find(op(3))->value_sats, kUnit - 101'000);
  // The reserve that is no spend-back of this unit is left alone.
  EXPECT_EQ(f->find(op(7))->state, CoinState::Unspent);
  EXPECT_EQ(f.on_disk(), f->coins());
  // The same spend-back twice is refused and changes nothing.
  const auto before = f->coins();
  EXPECT_FALSE(f->spend_unit_back(op(1), op(3), kUnit - 101'000, 300).has_value());
  EXPECT_EQ(f->coins(), before);
}

TEST(LedgerLeases, ReconcileLeasesReleasesEveryLeaseNotLive) {
  auto held = coin(1, CoinClass::PreEncumbrance, CoinState::Leased, kUnit);
  held.lease_holder = swap_id(1);
  auto orphan = coin(2, CoinClass::Reserve, CoinState::Leased, 30000);
  orphan.lease_holder.reset();  // a lease without a holder is released too
  auto other = coin(3, CoinClass::PreEncumbrance, CoinState::Leased, kUnit);
  other.lease_holder = swap_id(2);
  Fixture f({held, orphan, other});
  const SwapId live[] = {swap_id(1)};
  auto released = f->reconcile_leases(live);
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(*released, (std::vector<OutPoint>{op(2), op(3)}));
  EXPECT_EQ(f->find(op(1))->state, CoinState::Leased);
  EXPECT_EQ(f->find(op(3))->state, CoinState::Unspent);

  // Nothing leased changes nothing, and writes nothing (a rewrite would be a fresh seal).
  Fixture quiet({unit(1, 0, 0)});
  auto before = quiet.bytes();
  ASSERT_TRUE(quiet->reconcile_leases({}).has_value());
  EXPECT_EQ(quiet.bytes(), before);
}

TEST(LedgerLeases, ReconcileWithChainPrefersSpentOverReleased) {
  auto live_unit = coin(1, CoinClass::PreEncumbrance, CoinState::Leased, kUnit);
  live_unit.lease_holder = swap_id(1);
  auto dead_lease = coin(2, CoinClass::PreEncumbrance, CoinState::Leased, kUnit);
  dead_lease.lease_holder = swap_id(2);
  auto swapped = coin(3, CoinClass::Swapped, CoinState::Unspent, 5000);
  Fixture f({live_unit, dead_lease, swapped, coin(4, CoinClass::Reserve, CoinState::Unspent, 1)});
  FakeChain chain;
  chain.spends[op(1)] = chain::SpendStatus::confirmed(10);
  chain.spends[op(3)] = chain::SpendStatus::confirmed(10);  // not a class the check covers
  chain.spends[op(4)] = chain::SpendStatus::in_mempool();   // a mempool spend does not count
  const SwapId live[] = {swap_id(1)};
  auto r = f->reconcile_leases_with_chain(live, chain);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->spent, (std::vector<OutPoint>{op(1)}));
  EXPECT_EQ(r->released, (std::vector<OutPoint>{op(2)}));
  EXPECT_EQ(f->find(op(1))->state, CoinState::Spent);
  EXPECT_FALSE(f->find(op(1))->lease_holder.has_value());
  EXPECT_EQ(f->find(op(3))->state, CoinState::Unspent);
  EXPECT_EQ(f->find(op(4))->state, CoinState::Unspent);
  EXPECT_EQ(f.on_disk(), f->coins());
}

// A lease whose swap is over goes only on the chain's word that its coin is unspent: a spend in
// the mempool (its Setup waiting for a block) or an unanswered read keeps it.
TEST(LedgerLeases, ReconcileWithChainReleasesOnlyOnTheChainsWord) {
  std::vector<CoinRecord> coins;
  for (uint8_t i = 1; i <= 3; ++i) {
    auto c = coin(i, CoinClass::PreEncumbrance, CoinState::Leased, kUnit);
    c.lease_holder = swap_id(i);
    coins.push_back(c);
  }
  Fixture f(coins);
  FakeChain chain;
  chain.spends[op(1)] = chain::SpendStatus::in_mempool();
  chain.silent.insert(op(2));
  auto r = f->reconcile_leases_with_chain({}, chain);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->spent.empty());
  EXPECT_EQ(r->released, (std::vector<OutPoint>{op(3)}));
  EXPECT_EQ(f->find(op(1))->state, CoinState::Leased);
  EXPECT_EQ(f->find(op(2))->state, CoinState::Leased);
  EXPECT_EQ(f->find(op(2))->lease_holder, swap_id(2));
  EXPECT_EQ(f->find(op(3))->state, CoinState::Unspent);
  EXPECT_EQ(f.on_disk(), f->coins());
}

// A pass reads the spends of all the coins it checks together (a node answers them with requests
// that do not grow with the coins), in ledger order, and decides each as before.
TEST(LedgerLeases, APassReadsTheSpendsOfAllItsCoinsTogether) {
  std::vector<CoinRecord> coins;
  for (uint8_t i = 1; i <= 6; ++i) {
    auto c = coin(i, CoinClass::PreEncumbrance, i % 2 ? CoinState::Unspent : CoinState::Leased,
                  kUnit);
    if (c.state == CoinState::Leased) c.lease_holder = swap_id(i);
    coins.push_back(c);
  }
  coins.push_back(coin(7, CoinClass::Reserve, CoinState::Unspent, 30'000));
  coins.push_back(coin(8, CoinClass::Swapped, CoinState::Unspent, 5'000));
  coins.push_back(coin(9, CoinClass::PreEncumbrance, CoinState::Spent, kUnit));
  coins.push_back(coin(10, CoinClass::Reserve, CoinState::Leased, 40'000));
  Fixture f(coins);
  FakeChain chain;
  chain.spends[op(2)] = chain::SpendStatus::confirmed(10);
  chain.spends[op(4)] = chain::SpendStatus::in_mempool();
  chain.spends[op(10)] = chain::SpendStatus::confirmed(11);
  chain.silent.insert(op(6));

  auto swept = f->sweep_spent_reserves(chain);
  ASSERT_TRUE(swept.has_value());
  EXPECT_EQ(*swept, (std::vector<OutPoint>{op(10)}));
  ASSERT_EQ(chain.batches.size(), 1u);
  EXPECT_EQ(chain.batches[0], (std::vector<OutPoint>{op(7), op(10)}));

  auto r = f->reconcile_leases_with_chain({}, chain);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(chain.batches.size(), 2u);
  EXPECT_EQ(chain.batches[1], (std::vector<OutPoint>{op(1), op(2), op(3), op(4), op(5), op(6),
                                                     op(7)}));
  EXPECT_EQ(r->spent, (std::vector<OutPoint>{op(2)}));
  // The mempool spend and the unanswered read keep their leases.
  EXPECT_TRUE(r->released.empty());
  EXPECT_EQ(f->find(op(4))->state, CoinState::Leased);
  EXPECT_EQ(f->find(op(6))->state, CoinState::Leased);
  EXPECT_EQ(f.on_disk(), f->coins());
}

TEST(LedgerLeases, SweepSpentReserves) {
  auto leased = coin(1, CoinClass::Reserve, CoinState::Leased, 30000);
  // Bump change whose transaction never confirmed, its parent spent in a block by another tx.
  auto orphan = coin(2, CoinClass::Reserve, CoinState::Unspent, 20000);
  orphan.parent = op(7);
  // Bump change whose own transaction spent the parent: the funding read lags, not dead.
  auto own = coin(3, CoinClass::Reserve, CoinState::Unspent, 20000);
  own.parent = op(8);
  // Parent spent in a block but the spender is unknown: no evidence against the coin.
  auto unknown = coin(4, CoinClass::Reserve, CoinState::Unspent, 20000);
  unknown.parent = op(9);
  Fixture f({leased, orphan, own, unknown, unit(5, 0, 0)});
  FakeChain chain;
  chain.spends[op(1)] = chain::SpendStatus::confirmed(50);
  chain.spends[op(5)] = chain::SpendStatus::confirmed(50);  // units are not swept here
  chain.spends[op(7)] = chain::SpendStatus::confirmed(50);
  chain.spenders[op(7)] = op(0x70).txid;
  chain.spends[op(8)] = chain::SpendStatus::confirmed(50);
  chain.spenders[op(8)] = op(3).txid;
  chain.spends[op(9)] = chain::SpendStatus::confirmed(50);
  auto swept = f->sweep_spent_reserves(chain);
  ASSERT_TRUE(swept.has_value());
  EXPECT_EQ(*swept, (std::vector<OutPoint>{op(1), op(2)}));
  EXPECT_EQ(f->find(op(1))->state, CoinState::Spent);
  EXPECT_FALSE(f->find(op(1))->lease_holder.has_value());
  // Nothing spent it: its transaction can never confirm, so it is off the chain.
  EXPECT_EQ(f->find(op(2))->state, CoinState::OffChain);
  EXPECT_EQ(f->find(op(3))->state, CoinState::Unspent);
  EXPECT_EQ(f->find(op(4))->state, CoinState::Unspent);
  EXPECT_EQ(f->find(op(5))->state, CoinState::Unspent);
  EXPECT_EQ(f.on_disk(), f->coins());

  // Nothing to sweep: no write.
  auto before = f.bytes();
  auto again = f->sweep_spent_reserves(chain);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(f.bytes(), before);
}

TEST(LedgerLeases, HealPendingReserveChanges) {
  auto parent = [](uint8_t tag) { return coin(tag, CoinClass::Reserve, CoinState::Spent, 30000); };
  auto change = [](uint8_t tag, uint8_t parent_tag) {
    auto c = coin(tag, CoinClass::Reserve, CoinState::PendingConfirm, 29000);
    c.parent = op(parent_tag);
    c.confirm_height = 777;
    return c;
  };
  auto split_reserve = coin(0x30, CoinClass::Reserve, CoinState::PendingConfirm, 25000);
  split_reserve.parent = op(0x31);
  auto deposit = coin(0x31, CoinClass::Deposit, CoinState::SplitPending, 5000000);

  // 0x11 confirmed; 0x12 abandoned (parent unspent); 0x13 parent spent in the mempool.
  Fixture f({parent(1), change(0x11, 1), parent(2), change(0x12, 2), parent(3), change(0x13, 3),
             deposit, split_reserve});
  FakeChain chain;
  chain.fundings[op(0x11)] = 900;
  chain.spends[op(3)] = chain::SpendStatus::in_mempool();
  // Whatever the chain says about a split's reserve, it is left to confirm_split.
  chain.fundings[op(0x30)] = 900;

  ASSERT_TRUE(f->heal_pending_reserve_changes(chain).has_value());
  EXPECT_EQ(f->find(op(0x11))->state, CoinState::Unspent);
  EXPECT_EQ(f->find(op(0x11))->confirm_height, 777u);
  EXPECT_EQ(f->find(op(1))->state, CoinState::Spent);
  EXPECT_EQ(f->find(op(0x12)), nullptr);
  EXPECT_EQ(f->find(op(2))->state, CoinState::Unspent);
  EXPECT_EQ(f->find(op(0x13))->state, CoinState::PendingConfirm);
  EXPECT_EQ(f->find(op(3))->state, CoinState::Spent);
  EXPECT_EQ(f->find(op(0x30))->state, CoinState::PendingConfirm);
  EXPECT_EQ(f.on_disk(), f->coins());

  // Only the mempool case is left: nothing changes, nothing is written.
  auto before = f.bytes();
  ASSERT_TRUE(f->heal_pending_reserve_changes(chain).has_value());
  EXPECT_EQ(f.bytes(), before);
}

// A child paid from reserve coins alone leaves a reserve; one that also spent onboarding change or
// a swapped coin leaves onboarding change (no fee reserve: later pushes spend reserves first). Its
// change settles like any bump's: confirmed, it is free; dropped, it leaves and every coin is
// free again; a split's own onboarding change is left to its split.
TEST(LedgerLeases, AMergedChildsChangeIsOnboardingChangeAndSettlesLikeABumpsChange) {
  auto free = [](uint8_t tag, CoinClass cls) {
    auto c = coin(tag, cls, CoinState::Unspent, 30000);
    c.confirm_height = 500;
    return c;
  };
  auto split_change = coin(0x30, CoinClass::OnboardingChange, CoinState::PendingConfirm, 25000);
  split_change.parent = op(0x31);
  auto deposit = coin(0x31, CoinClass::Deposit, CoinState::SplitPending, 5000000);
  Fixture f({free(1, CoinClass::Reserve), free(2, CoinClass::Reserve), free(3, CoinClass::Swapped),
             free(4, CoinClass::Reserve), free(5, CoinClass::OnboardingChange), deposit,
             split_change});
  const OutPoint reserves_only[] = {op(1), op(2)};
  ASSERT_TRUE(
      f->spend_coins_into_change(reserves_only, op(0x11), 59000, 120, 777, false, std::nullopt));
  const OutPoint with_swapped[] = {op(4), op(3)};
  ASSERT_TRUE(
      f->spend_coins_into_change(with_swapped, op(0x12), 59000, 121, 777, false, std::nullopt));
  const OutPoint with_change[] = {op(5)};
  ASSERT_TRUE(
      f->spend_coins_into_change(with_change, op(0x13), 29000, 122, 777, false, std::nullopt));
  EXPECT_EQ(f->find(op(0x11))->coin_class, CoinClass::Reserve);
  for (uint8_t t : {0x12, 0x13}) {
    EXPECT_EQ(f->find(op(t))->coin_class, CoinClass::OnboardingChange) << int(t);
    EXPECT_EQ(f->find(op(t))->purpose, KeyPurpose::Reserve) << int(t);  // a reserve key
    EXPECT_EQ(f->find(op(t))->state, CoinState::PendingConfirm) << int(t);
  }
  EXPECT_EQ(f->find(op(0x12))->parent, op(4));

  // In the mempool: each counts as a bump's change, held by the node; nothing moves.
  FakeChain pool;
  for (uint8_t t : {0x11, 0x12, 0x13}) pool.held.insert(op(t));
  for (uint8_t t : {1, 2, 3, 4, 5}) pool.spends[op(t)] = chain::SpendStatus::in_mempool();
  auto moved = f->follow_chain(pool);
  ASSERT_TRUE(moved.has_value()) << moved.error().display();
  EXPECT_TRUE(moved->empty());

  // 0x12's child confirmed; 0x13's child dropped (its coin free on the chain).
  FakeChain chain;
  chain.fundings[op(0x12)] = 900;
  chain.spends[op(1)] = chain::SpendStatus::in_mempool();
  for (uint8_t t : {3, 4}) chain.spends[op(t)] = chain::SpendStatus::confirmed(900);
  chain.fundings[op(5)] = 500;
  chain.fundings[op(0x30)] = 900;
  ASSERT_TRUE(f->heal_pending_reserve_changes(chain).has_value());
  EXPECT_EQ(f->find(op(0x12))->state, CoinState::Unspent);
  EXPECT_EQ(f->find(op(0x12))->coin_class, CoinClass::OnboardingChange);
  EXPECT_EQ(f->find(op(0x13)), nullptr);
  EXPECT_EQ(f->find(op(5))->state, CoinState::Unspent);
  EXPECT_EQ(f->find(op(0x11))->state, CoinState::PendingConfirm);
  EXPECT_EQ(f->find(op(0x30))->state, CoinState::PendingConfirm);  // the split's to settle
  EXPECT_EQ(f.on_disk(), f->coins());
}

TEST(LedgerLeases, HealRemovesNothingWhenTheNodeDidNotAnswer) {
  auto parent = coin(1, CoinClass::Reserve, CoinState::Spent, 30000);
  auto change = coin(2, CoinClass::Reserve, CoinState::PendingConfirm, 29000);
  change.parent = op(1);
  Fixture f({parent, change});
  // An unreachable node reads as "unspent" and "unconfirmed": not evidence of an abandoned bump.
  FakeChain down;
  down.online = false;
  auto before = f.bytes();
  ASSERT_TRUE(f->heal_pending_reserve_changes(down).has_value());
  EXPECT_EQ(f->find(op(2))->state, CoinState::PendingConfirm);
  EXPECT_EQ(f->find(op(1))->state, CoinState::Spent);
  EXPECT_EQ(f.bytes(), before);

  FakeChain up;
  ASSERT_TRUE(f->heal_pending_reserve_changes(up).has_value());
  EXPECT_EQ(f->find(op(2)), nullptr);
  EXPECT_EQ(f->find(op(1))->state, CoinState::Unspent);
}

// Every coin follows the chain: a coin that counts stops counting once the node holds its
// transaction neither in a block nor in the mempool, and counts again once it is back; coins whose
// fate belongs to the split or to a bump's heal are left to those.
TEST(LedgerLeases, CoinsFollowTheChain) {
  const Txid setup = op(0x99).txid;
  auto with_parent = [](CoinRecord c, uint8_t parent) {
    c.parent = op(parent);
    return c;
  };
  // Coin 0x10 is the one each case looks at; the others are its ancestry.
  const auto unit_spent = coin(0x01, CoinClass::PreEncumbrance, CoinState::Spent, kUnit);
  const auto reserve_spent = coin(0x02, CoinClass::Reserve, CoinState::Spent, 30000);
  const auto deposit = coin(0x03, CoinClass::Deposit, CoinState::Spent, 5000000);
  struct Case {
    const char* name;
    std::vector<CoinRecord> coins;
    std::function<void(FakeChain&)> chain;
    CoinState expect;
    std::string why;  // a part of the line's reason; empty: the coin does not move
    size_t moves = 1;  // coins moved in all (its ancestry may move with it)
  };
  const auto with_attempt = [](CoinRecord c) {
    c.attempts.push_back({{0x02, 0x00}, op(0x30).txid});
    return c;
  };
  const std::vector<Case> cases = {
      {"a swapped output whose completion the node does not hold",
       {coin(0x10, CoinClass::Swapped, CoinState::Unspent, 1000000)}, [](FakeChain&) {},
       CoinState::OffChain, "is neither in a block nor in the node's mempool (a reorganisation"},
      {"a confirmed swapped output", {coin(0x10, CoinClass::Swapped, CoinState::Unspent, 1000000)},
       [](FakeChain& c) { c.fundings[op(0x10)] = 500; }, CoinState::Unspent, ""},
      {"an output in the mempool", {coin(0x10, CoinClass::OnboardingChange, CoinState::Unspent, 7)},
       [](FakeChain& c) { c.held.insert(op(0x10)); }, CoinState::Unspent, ""},
      // The deposit, whose own transaction the node does not hold either, goes off the chain too.
      {"a leased unit whose split left the chain",
       {deposit, with_parent(coin(0x10, CoinClass::PreEncumbrance, CoinState::Leased, kUnit), 3)},
       [](FakeChain&) {}, CoinState::OffChain, "its input " + op(3).to_string() + " is not on the chain either", 2},
      {"a reserve the node shows spent in its mempool (it existed)",
       {coin(0x10, CoinClass::Reserve, CoinState::Unspent, 30000)},
       [](FakeChain& c) {
         c.spends[op(0x10)] = chain::SpendStatus::in_mempool();
         c.spenders[op(0x10)] = op(0x31).txid;
       },
       CoinState::Spent, "spent by " + tx::txid_hex(op(0x31).txid) + " in the node's mempool"},
      {"a swapped coin a child spent in a block",
       {coin(0x10, CoinClass::Swapped, CoinState::Unspent, 1000000)},
       [](FakeChain& c) {
         c.fundings[op(0x10)] = 500;
         c.spends[op(0x10)] = chain::SpendStatus::confirmed(600);
       },
       CoinState::Spent, "spent by a transaction in a block of the best chain"},
      {"a leased reserve is the push's to settle",
       {coin(0x10, CoinClass::Reserve, CoinState::Leased, 30000)},
       [](FakeChain& c) {
         c.held.insert(op(0x10));
         c.spends[op(0x10)] = chain::SpendStatus::in_mempool();
       },
       CoinState::Leased, ""},
      {"a reserve whose child left the chain",
       {coin(0x10, CoinClass::Reserve, CoinState::Spent, 30000)},
       [](FakeChain& c) { c.fundings[op(0x10)] = 500; }, CoinState::Unspent,
       "the transaction that spent it is neither in a block of the best chain nor in the node's "
       "mempool"},
      {"a reserve whose child is still in the mempool",
       {coin(0x10, CoinClass::Reserve, CoinState::Spent, 30000)},
       [](FakeChain& c) {
         c.fundings[op(0x10)] = 500;
         c.spends[op(0x10)] = chain::SpendStatus::in_mempool();
       },
       CoinState::Spent, ""},
      {"a bump's change whose own child left the mempool (back to pending)",
       {reserve_spent, with_parent(coin(0x10, CoinClass::Reserve, CoinState::Spent, 29000), 2)},
       [](FakeChain& c) {
         c.held.insert(op(0x10));
         c.spends[op(2)] = chain::SpendStatus::in_mempool();
       },
       CoinState::PendingConfirm, "the transaction that spent it is neither"},
      {"a deposit whose split left the chain: its split is pending again",
       {with_attempt(coin(0x10, CoinClass::Deposit, CoinState::Spent, 5000000))},
       [](FakeChain& c) { c.fundings[op(0x10)] = 400; }, CoinState::SplitPending,
       "the transaction that spent it is neither"},
      {"a deposit whose split is back in a block is spent by it",
       {with_attempt(coin(0x10, CoinClass::Deposit, CoinState::SplitPending, 5000000)),
        with_parent(coin(0x11, CoinClass::OnboardingChange, CoinState::Unspent, 7000), 0x10)},
       [](FakeChain& c) {
         c.fundings[op(0x10)] = 400;
         c.fundings[op(0x11)] = 401;
         c.spends[op(0x10)] = chain::SpendStatus::confirmed(401);
       },
       CoinState::Spent, "spent by a transaction in a block of the best chain"},
      {"a refused spend-back whose unit our Setup spent",
       {unit_spent, with_parent(coin(0x10, CoinClass::Reserve, CoinState::PendingConfirm, 998578), 1)},
       [&](FakeChain& c) {
         c.spends[op(1)] = chain::SpendStatus::confirmed(800);
         c.spenders[op(1)] = setup;
         c.held.insert(op(1));
       },
       CoinState::OffChain, "was spent by " + tx::txid_hex(setup) + " instead (a double-spend)"},
      {"a bump's change whose reserve is free again (the heal's)",
       {reserve_spent, with_parent(coin(0x10, CoinClass::Reserve, CoinState::PendingConfirm, 29000), 2)},
       [](FakeChain& c) { c.held.insert(op(2)); }, CoinState::PendingConfirm, ""},
      {"a split's reserve waiting for its split (the split's)",
       {coin(0x03, CoinClass::Deposit, CoinState::SplitPending, 5000000),
        with_parent(coin(0x10, CoinClass::Reserve, CoinState::PendingConfirm, 25000), 3)},
       [](FakeChain&) {}, CoinState::PendingConfirm, ""},
      {"a spent coin whose spender the node holds",
       {coin(0x10, CoinClass::Swapped, CoinState::Spent, 1000000)},
       [](FakeChain& c) {
         c.fundings[op(0x10)] = 500;
         c.spends[op(0x10)] = chain::SpendStatus::confirmed(600);
       },
       CoinState::Spent, ""},
      {"a spent coin whose own transaction is gone too",
       {coin(0x10, CoinClass::Swapped, CoinState::Spent, 1000000)}, [](FakeChain&) {},
       CoinState::OffChain, "is neither in a block nor in the node's mempool"},
      {"back in a block", {coin(0x10, CoinClass::Swapped, CoinState::OffChain, 1000000)},
       [](FakeChain& c) { c.fundings[op(0x10)] = 900; }, CoinState::Unspent,
       "its transaction is back in a block of the best chain"},
      {"back in the mempool", {coin(0x10, CoinClass::Swapped, CoinState::OffChain, 1000000)},
       [](FakeChain& c) { c.held.insert(op(0x10)); }, CoinState::Unspent,
       "its transaction is back in the node's mempool"},
      {"a spend-back back in the mempool",
       {unit_spent, with_parent(coin(0x10, CoinClass::Reserve, CoinState::OffChain, 998578), 1)},
       [](FakeChain& c) { c.held.insert(op(0x10)); }, CoinState::PendingConfirm,
       "back in the node's mempool"},
      {"back and spent since", {coin(0x10, CoinClass::Reserve, CoinState::OffChain, 30000)},
       [](FakeChain& c) {
         c.fundings[op(0x10)] = 900;
         c.spends[op(0x10)] = chain::SpendStatus::confirmed(901);
       },
       CoinState::Spent, "spent since"},
      {"still off the chain", {coin(0x10, CoinClass::Swapped, CoinState::OffChain, 1000000)},
       [](FakeChain&) {}, CoinState::OffChain, ""},
      {"a unit off the chain while its swap held it comes back to that swap",
       {[] {
         auto c = coin(0x10, CoinClass::PreEncumbrance, CoinState::OffChain, kUnit);
         c.lease_holder = swap_id(0xEE);
         return c;
       }()},
       [](FakeChain& c) { c.fundings[op(0x10)] = 900; }, CoinState::Leased,
       "its transaction is back in a block of the best chain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.coins);
    FakeChain chain;
    c.chain(chain);
    const auto before = f.bytes();
    auto moved = f->follow_chain(chain);
    ASSERT_TRUE(moved.has_value()) << moved.error().display();
    const CoinRecord* coin10 = f->find(op(0x10));
    ASSERT_NE(coin10, nullptr);
    EXPECT_EQ(coin10->state, c.expect);
    if (c.why.empty()) {
      EXPECT_TRUE(moved->empty());
      EXPECT_EQ(f.bytes(), before);
      continue;
    }
    ASSERT_EQ(moved->size(), c.moves);
    const auto it = std::ranges::find(*moved, op(0x10), &CoinMove::coin);
    ASSERT_NE(it, moved->end());
    const CoinMove& m = *it;
    EXPECT_EQ(m.value_sats, coin10->value_sats);
    // A coin found spent now stops counting; one back and spent since counted before it left.
    EXPECT_EQ(m.counts,
              c.expect != CoinState::OffChain && c.why.find("spent by ") == std::string::npos);
    EXPECT_EQ(m.state, c.expect);
    EXPECT_NE(m.why.find(c.why), std::string::npos) << m.why;
    // A coin off the chain keeps the lease of the swap that holds it, and comes back with it.
    const bool keeps = c.expect == CoinState::OffChain || c.expect == CoinState::Leased;
    const auto held_by = std::ranges::find(c.coins, op(0x10), &CoinRecord::outpoint)->lease_holder;
    EXPECT_EQ(coin10->lease_holder, keeps ? held_by : std::nullopt);
    EXPECT_EQ(f.on_disk(), f->coins());
  }
}

// The coin a swap's kept exit made is left to the start-up check of that exit's block; an
// OffChain coin is asked about all the same.
TEST(LedgerLeases, ASettledExitsCoinIsNotAskedAbout) {
  Fixture f({coin(0x10, CoinClass::Swapped, CoinState::Unspent, 1000000),
             coin(0x11, CoinClass::Swapped, CoinState::OffChain, 1000000)});
  FakeChain chain;
  chain.fundings[op(0x11)] = 900;
  const std::vector<Txid> settled{op(0x10).txid, op(0x11).txid};
  auto moved = f->follow_chain(chain, settled);
  ASSERT_TRUE(moved.has_value());
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ(moved->front().coin, op(0x11));
  EXPECT_EQ(f->find(op(0x10))->state, CoinState::Unspent);
  EXPECT_EQ(f->find(op(0x11))->state, CoinState::Unspent);
}

// A pass asks the node once per transaction that holds coins, not once per coin: the units of one
// split cost one look-up, and so do the coins of a transaction the node does not hold.
TEST(LedgerLeases, CoinsFollowTheChainWithOneLookUpPerTransaction) {
  std::vector<CoinRecord> coins;
  for (uint32_t v = 0; v < 30; ++v)
    coins.push_back(coin(0x20, CoinClass::PreEncumbrance, CoinState::Unspent, kUnit, v));
  coins.push_back(coin(0x21, CoinClass::Reserve, CoinState::Unspent, 30000));
  coins.push_back(coin(0x22, CoinClass::Swapped, CoinState::Unspent, 1000000, 0));
  coins.push_back(coin(0x22, CoinClass::Swapped, CoinState::Unspent, 1000000, 1));
  Fixture f(coins);
  FakeChain chain;
  for (uint32_t v = 0; v < 30; ++v) chain.held.insert(op(0x20, v));
  chain.held.insert(op(0x21));
  auto moved = f->follow_chain(chain);
  ASSERT_TRUE(moved.has_value()) << moved.error().display();
  EXPECT_EQ(chain.tx_reads, 1 + 1 + 1);
  ASSERT_EQ(moved->size(), 2u);
  for (uint32_t v = 0; v < 30; ++v) EXPECT_EQ(f->find(op(0x20, v))->state, CoinState::Unspent);
  EXPECT_EQ(f->find(op(0x21))->state, CoinState::Unspent);
  EXPECT_EQ(f->find(op(0x22, 0))->state, CoinState::OffChain);
  EXPECT_EQ(f->find(op(0x22, 1))->state, CoinState::OffChain);
}

// A node that left a request unanswered, or that is down, moves nothing: an unreachable node reads
// "not held" and "unspent" for everything.
TEST(LedgerLeases, CoinsStayWhenTheNodeDidNotAnswer) {
  Fixture f({coin(0x10, CoinClass::Swapped, CoinState::Unspent, 1000000),
             coin(0x11, CoinClass::Reserve, CoinState::Unspent, 30000)});
  const auto before = f.bytes();
  FakeChain down;
  down.online = false;
  auto moved = f->follow_chain(down);
  ASSERT_FALSE(moved.has_value());
  EXPECT_NE(moved.error().display().find("node did not answer"), std::string::npos);
  FakeChain flaky;
  flaky.silent.insert(op(0x11));
  ASSERT_FALSE(f->follow_chain(flaky).has_value());
  EXPECT_EQ(f->find(op(0x10))->state, CoinState::Unspent);
  EXPECT_EQ(f->find(op(0x11))->state, CoinState::Unspent);
  EXPECT_EQ(f.bytes(), before);

  FakeChain up;
  moved = f->follow_chain(up);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->size(), 2u);
  EXPECT_EQ(f->find(op(0x11))->state, CoinState::OffChain);
}

}  // namespace
}  // namespace quorvane::wallet::ledger::test
