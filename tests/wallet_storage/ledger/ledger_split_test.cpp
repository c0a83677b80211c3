// Deposits, the onboarding split, fee bumps, confirmation and key issuance.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "ledger_fixture.h"
#include "platform/random.h"
#include "tx/spend.h"
#include "tx/transaction.h"

namespace quorvane::wallet::ledger::test {
namespace {

// U is one pre-encumbrance unit's output value, R the reserve output's value and F the split fee
// most calls pay.
const auto kParams = baseline_params();
const uint64_t U = kParams.tier_d_sats + kParams.delta_fee_sats;
const uint64_t R = kParams.cpfp_reserve_sats;
constexpr uint64_t F = 1000;

// Every random draw reads as zero while alive.
class ZeroRandom {
 public:
  // Every byte drawn is zero while this object lives; the destructor hands
  // set_random_source_for_tests an empty function.
  ZeroRandom() {
    platform::set_random_source_for_tests([](std::span<uint8_t> out) -> Status {
      std::fill(out.begin(), out.end(), 0);
      return {};
    });
  }
  ~ZeroRandom() { platform::set_random_source_for_tests({}); }
};

// Members are destroyed in reverse order, so the ledger goes before the directory holding its
// files.
struct Wallet {
  TempDir dir;
  TestPlatformKey key;
  FlakyKeys keys;
  std::optional<Ledger> ledger;

  Wallet() {
    auto l = Ledger::create(dir.path(), key);
    EXPECT_TRUE(l.has_value());
    ledger.emplace(std::move(*l));
  }
  Ledger* operator->() { return &*ledger; }
  // Registers a deposit of `value` at index `index`.
  void deposit(const OutPoint& o, uint64_t value, uint32_t index = 0) {
    // Height 100, the spk derived for the same index so the match check passes, and true for the
    // Phase-0 acknowledgement the first deposit requires.
    auto r = ledger->register_deposit(o, value, 100, index, deposit_spk(keys, index), keys, true);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
};

// The fee is what the outputs leave of the deposit: 3U + R + F + 590 paying 3U + R + 590 gives F.
uint64_t fee_of(const tx::Transaction& t, uint64_t deposit) {
  uint64_t sum = 0;
  for (const auto& o : t.outputs) sum += o.value;
  return deposit - sum;
}

// The split's one signature verifies against the deposit output's Taproot key.
void expect_signed_by_deposit(const tx::Transaction& t, const OutPoint& deposit, uint64_t value,
                              const keys::KeySource& keys, uint32_t index) {
  auto xonly = keys.derive_xonly(keys::KeyPurpose::Deposit, index);
  ASSERT_TRUE(xonly.has_value());
  // Rebuilding the unsigned split from the signed one's outputs and fee yields the sighash its
  // signature must cover.
  auto unsigned_tx =
      tx::unsigned_onboarding_split(deposit, value, *xonly, t.outputs, fee_of(t, value));
  ASSERT_TRUE(unsigned_tx.has_value()) << unsigned_tx.error();
  auto spk = deposit_spk(keys, index);
  std::array<uint8_t, 32> output_key;
  // A Taproot scriptPubKey is OP_1, a 32-byte push and the output key, so skipping its first two
  // bytes leaves the key.
  std::copy(spk.begin() + 2, spk.end(), output_key.begin());
  ASSERT_EQ(t.inputs.size(), 1u);
  ASSERT_EQ(t.inputs[0].witness.size(), 1u);
  ASSERT_EQ(t.inputs[0].witness[0].size(), 64u);
  std::array<uint8_t, 64> sig;
  std::copy(t.inputs[0].witness[0].begin(), t.inputs[0].witness[0].end(), sig.begin());
  EXPECT_TRUE(tx::verify_taproot_key_spend(output_key, unsigned_tx->sighash, sig).has_value());
  // One flipped bit must fail, showing the check above does not accept any 64 bytes.
  sig[5] ^= 1;
  EXPECT_FALSE(tx::verify_taproot_key_spend(output_key, unsigned_tx->sighash, sig).has_value());
}

TEST(LedgerSplit, TableOfShapes) {
  struct Case {
    const char* name;
    uint64_t deposit;
    uint32_t units;
    uint64_t reserve;
    uint64_t change;
    uint64_t fee;
  };
  // The rows pin the rules: change under 330 sats folds into the fee while 330 stays; the reserve
  // appears only if R fits after the units and F, else the rest becomes change; at most 64 units,
  // the surplus going to change (70U leaves 6U).
  const std::vector<Case> cases = {
      {"3U + R + F + 590", 3 * U + R + F + 590, 3, R, 590, F},
      {"U + R + F + 200: dust change folded", U + R + F + 200, 1, R, 0, F + 200},
      {"U + R + F - 1: no room for the reserve", U + R + F - 1, 1, 0, R - 1, F},
      {"U + F + 329: dust folded, no reserve", U + F + 329, 1, 0, 0, F + 329},
      {"U + F + 330: smallest change kept", U + F + 330, 1, 0, 330, F},
      {"70U + R + F: capped at 64 units", 70 * U + R + F, 64, R, 6 * U, F},
  };
  for (const auto& c : cases) {
    Wallet w;
    w.deposit(op(1), c.deposit, 2);
    // Read after the deposit, since registering index 2 already moved the counter; the split's
    // keys begin here.
    const uint32_t counter = w->next_key_index();
    auto plan = w->split_deposit(op(1), kParams, F, w.keys);
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error();
    EXPECT_EQ(plan->units, c.units) << c.name;
    EXPECT_EQ(plan->reserve_sats, c.reserve) << c.name;
    EXPECT_EQ(plan->change_sats, c.change) << c.name;
    EXPECT_EQ(plan->reserve_vout.has_value(), c.reserve > 0) << c.name;
    EXPECT_EQ(plan->change_vout.has_value(), c.change > 0) << c.name;
    EXPECT_EQ(plan->delays_secs.size(), c.units) << c.name;

    auto t = tx::Transaction::decode(plan->tx);
    ASSERT_TRUE(t.has_value()) << c.name;
    EXPECT_EQ(t->txid(), plan->txid) << c.name;
    EXPECT_EQ(t->version, 2u);
    // One output per unit plus reserve and change when present: the first row gives 3 + 1 + 1 = 5,
    // the capped row 66.
    const size_t n = c.units + (c.reserve ? 1 : 0) + (c.change ? 1 : 0);
    ASSERT_EQ(t->outputs.size(), n) << c.name;
    EXPECT_EQ(fee_of(*t, c.deposit), c.fee) << c.name;
    // Every output takes one fresh index, so the counter moves by exactly the output count.
    EXPECT_EQ(w->next_key_index(), counter + n) << c.name;

    // Keys are consecutive in output order, whatever the positions of reserve and change.
    for (uint32_t i = 0; i < n; ++i) {
      auto purpose = keys::KeyPurpose::PreEncumbrance;
      uint64_t value = U;
      if (plan->reserve_vout == i) {
        purpose = keys::KeyPurpose::Reserve;
        value = R;
      } else if (plan->change_vout == i) {
        purpose = keys::KeyPurpose::OnboardingChange;
        value = c.change;
      }
      auto x = w.keys.derive_xonly(purpose, counter + i);
      ASSERT_TRUE(x.has_value());
      // Reserve and change use the same script form as units; only the key purpose and index
      // differ.
      EXPECT_EQ(t->outputs[i].script_pubkey, *tx::pre_encumbrance_spk(*x)) << c.name << " " << i;
      EXPECT_EQ(t->outputs[i].value, value) << c.name << " " << i;
    }
    expect_signed_by_deposit(*t, op(1), c.deposit, w.keys, 2);

    // Units (position order), then change, then reserve, all pending, all children of the
    // deposit; the deposit holds the one attempt.
    const auto& coins = w->coins();
    // The deposit stays at position 0, followed by one record per output.
    ASSERT_EQ(coins.size(), 1 + n) << c.name;
    size_t at = 1;
    uint32_t last_unit_vout = 0;
    for (uint32_t u = 0; u < c.units; ++u, ++at) {
      const auto& coin = coins[at];
      EXPECT_EQ(coin.coin_class, CoinClass::PreEncumbrance);
      EXPECT_EQ(coin.purpose, keys::KeyPurpose::PreEncumbrance);
      EXPECT_EQ(coin.onboarding_secs, plan->delays_secs[u]);
      // Every delay lies between 86400 and 262799 seconds.
      EXPECT_GE(coin.onboarding_secs, 24u * 3600);
      EXPECT_LE(coin.onboarding_secs, 72u * 3600 + 3599);
      // Units are listed in rising vout order even though reserve and change may sit between them.
      if (u > 0) EXPECT_GT(coin.vout, last_unit_vout);
      last_unit_vout = coin.vout;
    }
    if (c.change) {
      EXPECT_EQ(coins[at].coin_class, CoinClass::OnboardingChange);
      EXPECT_EQ(coins[at++].vout, *plan->change_vout);
    }
    if (c.reserve) {
      EXPECT_EQ(coins[at].coin_class, CoinClass::Reserve);
      EXPECT_EQ(coins[at].vout, *plan->reserve_vout);
    }
    for (size_t i = 1; i < coins.size(); ++i) {
      EXPECT_EQ(coins[i].txid, plan->txid);
      EXPECT_EQ(coins[i].state, CoinState::PendingConfirm);
      EXPECT_EQ(coins[i].parent, op(1));
      EXPECT_EQ(coins[i].confirm_height, 0u);
      // Index counter + vout ties each record's key to the consecutive allocation checked above.
      EXPECT_EQ(coins[i].key_index, counter + coins[i].vout);
    }
    const auto* dep = w->find(op(1));
    // The deposit is not spent yet: it waits in SplitPending with the built tx stored and one
    // attempt recorded.
    EXPECT_EQ(dep->state, CoinState::SplitPending);
    EXPECT_EQ(dep->split_tx, plan->tx);
    ASSERT_EQ(dep->attempts.size(), 1u);
    EXPECT_EQ(dep->attempts[0].txid, plan->txid);
  }
}

TEST(LedgerSplit, Refusals) {
  Wallet w;
  // op(1) is one sat short of a unit plus F; op(2) is 50000 at index 1.
  w.deposit(op(1), U + F - 1);
  w.deposit(op(2), 50000, 1);
  auto unchanged = w->coins();
  struct Case {
    OutPoint deposit;
    uint64_t fee;
    Error error;
  };
  auto bad_params = kParams;
  bad_params.margin = 0;
  // Fee 100000 passes the range check and fails only on op(2)'s 50000, so the range reaches 100000
  // and ends before 100001; zero is refused.
  const std::vector<Case> cases = {
      {op(1), 0, Error::validation("ledger: split fee out of sane range")},
      {op(1), 100001, Error::validation("ledger: split fee out of sane range")},
      {op(2), 100000, Error::validation("ledger: fee exceeds deposit")},
      {op(1), F, Error::validation("ledger: deposit too small for one pre-encumbrance unit")},
      {op(9), F, Error::validation("ledger: unknown deposit")},
  };
  for (const auto& c : cases) {
    auto r = w->split_deposit(c.deposit, kParams, c.fee, w.keys);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  // A zero margin is refused as a Deadline error, not a validation one.
  EXPECT_EQ(w->split_deposit(op(1), bad_params, F, w.keys).error().kind(), ErrorKind::Deadline);
  auto huge = kParams;
  // Tier D plus delta fee would pass UINT64_MAX, so the unit size is refused instead of wrapping.
  huge.tier_d_sats = UINT64_MAX - 100;
  EXPECT_EQ(w->split_deposit(op(1), huge, F, w.keys).error(),
            Error::deadline("tier D + delta_fee overflows the funding unit"));
  // No refusal above altered a single record.
  EXPECT_EQ(w->coins(), unchanged);

  // A swapped output is not a deposit, so splitting it is an ordering error.
  ASSERT_TRUE(w->record_swapped_output(op(3), 2 * U, 50, 5, false));
  EXPECT_EQ(w->split_deposit(op(3), kParams, F, w.keys).error(),
            Error::ordering("ledger: split source must be an unspent deposit"));
}

TEST(LedgerSplit, BumpReusesIndicesAndDelaysAndConfirmSettlesTheWinner) {
  Wallet w;
  // The first table row's deposit: three units, reserve and 590 change, five outputs.
  const uint64_t D = 3 * U + R + F + 590;
  w.deposit(op(1), D, 5);
  auto first = w->split_deposit(op(1), kParams, F, w.keys);
  ASSERT_TRUE(first.has_value());
  const uint32_t counter = w->next_key_index();
  const auto after_first = w->coins();

  // An equal fee is refused; a bump must pay strictly more.
  EXPECT_EQ(w->bump_split_fee(op(1), F, kParams, w.keys).error(),
            Error::validation("ledger: bump fee must be strictly higher (and sane)"));
  EXPECT_EQ(w->bump_split_fee(op(1), 100001, kParams, w.keys).error(),
            Error::validation("ledger: bump fee must be strictly higher (and sane)"));
  // Refused bumps leave the records as they were.
  EXPECT_EQ(w->coins(), after_first);

  // 500 more sats of fee: the 590 change shrinks to 90 and folds into the fee.
  auto second = w->bump_split_fee(op(1), F + 500, kParams, w.keys);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->units, 3u);
  EXPECT_EQ(second->change_sats, 0u);
  EXPECT_FALSE(second->change_vout.has_value());
  EXPECT_EQ(second->reserve_sats, R);
  EXPECT_EQ(w->next_key_index(), counter);  // every key was reused
  auto t2 = tx::Transaction::decode(second->tx);
  ASSERT_TRUE(t2.has_value());
  // F + 500 asked plus the 90 of folded change gives F + 590.
  EXPECT_EQ(fee_of(*t2, D), F + 590);
  expect_signed_by_deposit(*t2, op(1), D, w.keys, 5);

  // The j-th new unit (output order) carries the j-th old unit's key and delay (vout order).
  std::vector<const CoinRecord*> old_units, new_units;
  const CoinRecord *old_reserve = nullptr, *new_reserve = nullptr;
  for (const auto& c : w->coins()) {
    if (c.txid == first->txid && c.coin_class == CoinClass::PreEncumbrance) old_units.push_back(&c);
    if (c.txid == second->txid && c.coin_class == CoinClass::PreEncumbrance)
      new_units.push_back(&c);
    if (c.txid == first->txid && c.coin_class == CoinClass::Reserve) old_reserve = &c;
    if (c.txid == second->txid && c.coin_class == CoinClass::Reserve) new_reserve = &c;
  }
  ASSERT_EQ(old_units.size(), 3u);
  ASSERT_EQ(new_units.size(), 3u);
  for (size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(new_units[j]->key_index, old_units[j]->key_index);
    EXPECT_EQ(new_units[j]->onboarding_secs, old_units[j]->onboarding_secs);
    EXPECT_EQ(second->delays_secs[j], first->delays_secs[j]);
  }
  ASSERT_TRUE(old_reserve && new_reserve);
  EXPECT_EQ(new_reserve->key_index, old_reserve->key_index);
  const auto* dep = w->find(op(1));
  EXPECT_EQ(dep->state, CoinState::SplitPending);
  EXPECT_EQ(dep->split_tx, second->tx);
  ASSERT_EQ(dep->attempts.size(), 2u);

  // Confirming the first attempt: its outputs become coins; the second's no longer count, kept
  // off the chain until the split is settled (the chain may yet take the second one back).
  FixedClock clock(1700000000);
  // The first attempt is confirmed although the second is the stored split: the tx the chain mined
  // wins.
  ASSERT_TRUE(w->confirm_split(first->txid, 900, clock).has_value());
  dep = w->find(op(1));
  EXPECT_EQ(dep->state, CoinState::Spent);
  // split_tx is set back to the confirmed attempt's bytes.
  EXPECT_EQ(dep->split_tx, first->tx);
  EXPECT_EQ(dep->attempts.size(), 2u);
  size_t n_first = 0, n_second = 0;
  for (const auto& c : w->coins()) {
    if (c.txid == second->txid) {
      ++n_second;
      EXPECT_EQ(c.state, CoinState::OffChain);
      EXPECT_EQ(c.confirm_height, 0u);
    }
    if (c.txid != first->txid) continue;
    ++n_first;
    EXPECT_EQ(c.state, CoinState::Unspent);
    EXPECT_EQ(c.confirm_height, 900u);
  }
  // Five from the first attempt (three units, reserve, change); the second has no change output,
  // so four.
  EXPECT_EQ(n_first, 5u);
  EXPECT_GE(n_second, 4u);
  for (const auto& c : w->coins()) {
    if (c.coin_class != CoinClass::PreEncumbrance || c.txid != first->txid) continue;
    // onboarding_secs now holds clock time plus delay, so subtracting 1700000000 recovers the
    // delay and its position j.
    const size_t j = std::find(first->delays_secs.begin(), first->delays_secs.end(),
                               c.onboarding_secs - 1700000000) -
                     first->delays_secs.begin();
    ASSERT_LT(j, 3u);
    // One block per 600 seconds: a 24-hour delay adds 86400 / 600 = 144 blocks to the confirm
    // height.
    EXPECT_EQ(c.maturity_height, 900 + first->delays_secs[j] / 600);
  }
  EXPECT_EQ(w->confirm_split(op(7).txid, 1, clock).error(),
            Error::validation("ledger: unknown split txid"));
  // The deposit is Spent now, so no bump is possible.
  EXPECT_EQ(w->bump_split_fee(op(1), 5000, kParams, w.keys).error(),
            Error::ordering("ledger: fee bump requires a pending split"));
}

TEST(LedgerSplit, BumpLimits) {
  Wallet w;
  // The 50000 spare sats leave room for fifteen one-sat bumps.
  const uint64_t D = 2 * U + R + 50000;
  w.deposit(op(1), D);
  ASSERT_TRUE(w->split_deposit(op(1), kParams, F, w.keys).has_value());
  // Raises the fee one sat at a time until 16 attempts are stored: the original and 15 bumps.
  for (uint64_t fee = F + 1; w->find(op(1))->attempts.size() < 16; ++fee) {
    auto r = w->bump_split_fee(op(1), fee, kParams, w.keys);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  // A 17th attempt is refused whatever its fee.
  EXPECT_EQ(w->bump_split_fee(op(1), 9000, kParams, w.keys).error(),
            Error::abort("ledger: split attempt cap reached"));

  Wallet v;
  // One unit, no reserve, 100 change folded into the fee; a bump to F + 200 would leave U - 100,
  // less than a unit.
  v.deposit(op(2), U + F + 100);
  ASSERT_TRUE(v->split_deposit(op(2), kParams, F, v.keys).has_value());
  EXPECT_EQ(v->bump_split_fee(op(2), F + 200, kParams, v.keys).error(),
            Error::validation("ledger: bump would consume the last pre-encumbrance unit"));
  EXPECT_EQ(v->bump_split_fee(op(3), F + 200, kParams, v.keys).error(),
            Error::validation("ledger: unknown deposit"));
}

TEST(LedgerSplit, ConfirmAnchorsToTheClockWindow) {
  ZeroRandom zero;  // every delay is exactly 24 hours, reserve and change at position 0 / 1
  struct Case {
    uint64_t now;
    uint64_t anchor;
  };
  // Readings below kClockWindowLo or above kClockWindowHi anchor at kClockWindowLo; a reading
  // inside, kClockWindowHi included, is used as given.
  for (const auto& c : std::vector<Case>{{0, kClockWindowLo},
                                         {kClockWindowHi + 1, kClockWindowLo},
                                         {kClockWindowHi, kClockWindowHi},
                                         {1800000000, 1800000000}}) {
    Wallet w;
    // One unit, reserve and 5000 change, so under the zero draws the unit sits at vout 2.
    w.deposit(op(1), U + R + F + 5000);
    auto plan = w->split_deposit(op(1), kParams, F, w.keys);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->reserve_vout, 0u);
    EXPECT_EQ(plan->change_vout, 1u);
    ASSERT_TRUE(w->confirm_split(plan->txid, 1000, FixedClock(c.now)).has_value());
    const auto* unit = w->find({plan->txid, 2});
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->onboarding_secs, c.anchor + 24 * 3600);
    // 144 blocks is 86400 seconds at 600 seconds per block.
    EXPECT_EQ(unit->maturity_height, 1000u + 144);
    EXPECT_EQ(w->find({plan->txid, 0})->onboarding_secs, 0u);  // the reserve has no delay
  }
}

TEST(LedgerSplit, RegisterDepositChecksAndTheKeyCounter) {
  Wallet w;
  auto spk7 = deposit_spk(w.keys, 7);
  // Without the acknowledgement the first deposit is refused and leaves neither a record nor the
  // acknowledged flag.
  EXPECT_EQ(w->register_deposit(op(1), 1000, 5, 7, spk7, w.keys, false).error(),
            Error::ordering("first deposit requires the Phase-0 acknowledgement again"));
  EXPECT_TRUE(w->coins().empty());
  EXPECT_FALSE(w->phase0_acknowledged());
  EXPECT_EQ(w->register_deposit(op(1), 0, 5, 7, spk7, w.keys, true).error(),
            Error::validation("ledger: zero-value deposit"));
  // The spk for index 7 claimed as index 8 is refused.
  EXPECT_EQ(w->register_deposit(op(1), 1000, 5, 8, spk7, w.keys, true).error(),
            Error::validation("ledger: deposit spk does not match the claimed key index"));
  ASSERT_TRUE(w->register_deposit(op(1), 1000, 5, 7, spk7, w.keys, true).has_value());
  EXPECT_TRUE(w->phase0_acknowledged());
  // The counter becomes one past the highest registered index: 7 gives 8, later 41 gives 42.
  EXPECT_EQ(w->next_key_index(), 8u);
  // A second registration of the same outpoint is refused even with identical data.
  EXPECT_EQ(w->register_deposit(op(1), 1000, 5, 7, spk7, w.keys, true).error(),
            Error::validation("ledger: outpoint already tracked"));
  // Later deposits need no acknowledgement; a lower index leaves the counter.
  ASSERT_TRUE(w->register_deposit(op(2), 1000, 5, 2, deposit_spk(w.keys, 2), w.keys, false));
  EXPECT_EQ(w->next_key_index(), 8u);
  ASSERT_TRUE(w->register_deposit(op(3), 1000, 5, 41, deposit_spk(w.keys, 41), w.keys, false));
  EXPECT_EQ(w->next_key_index(), 42u);
  const auto& d = *w->find(op(3));
  EXPECT_EQ(d.coin_class, CoinClass::Deposit);
  EXPECT_EQ(d.state, CoinState::Unspent);
  EXPECT_EQ(d.key_index, 41u);
  EXPECT_EQ(d.confirm_height, 5u);

  // The top index saturates the counter, after which no key can be issued.
  auto modeled = test_keys();
  ASSERT_TRUE(w->register_deposit(op(4), 1000, 5, kKeyIndexMax, deposit_spk(modeled, kKeyIndexMax),
                                  modeled, false));
  // At kKeyIndexMax the counter stays there instead of moving past it, and a refused issue leaves
  // it unchanged.
  EXPECT_EQ(w->next_key_index(), kKeyIndexMax);
  EXPECT_EQ(w->next_deposit_address(modeled).error(),
            Error::abort("ledger key index space exhausted"));
  EXPECT_EQ(w->next_key_index(), kKeyIndexMax);
}

// Another copy of the wallet (the same keys) with the deposit registered, its next key index at
// `next`: its own build of the deposit's split.
tx::Transaction other_copys_split(const OutPoint& deposit, uint64_t value, uint32_t next) {
  Wallet copy;
  copy.deposit(deposit, value);
  // The raised floor makes this copy's split take keys from next on, so its outputs and txid
  // differ from ours while the input and its key match.
  EXPECT_TRUE(copy->raise_key_index_floor(next).has_value());
  auto plan = copy->split_deposit(deposit, kParams, F, copy.keys);
  EXPECT_TRUE(plan.has_value()) << plan.error();
  // The copy's wallet and directory are gone once this returns; only the decoded tx remains.
  return *tx::Transaction::decode(plan->tx);
}

size_t coins_of(Ledger& l, const Txid& txid, CoinState state) {
  return static_cast<size_t>(std::ranges::count_if(
      l.coins(), [&](const CoinRecord& c) { return c.txid == txid && c.state == state; }));
}

// Whether a build spends the deposit as only this wallet can: its one input the deposit, signed
// by the deposit's key. Another copy's build is; altered bytes, a made-up spend, another key's
// signature or a second input are not.
TEST(LedgerSplit, OnlyABuildTheDepositsKeySignedIsThisWallets) {
  Wallet w;
  const uint64_t value = 3 * U + R + F + 590;
  w.deposit(op(1), value);
  auto plan = w->split_deposit(op(1), kParams, F, w.keys);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const CoinRecord deposit = *w->find(op(1));
  const tx::Transaction own = *tx::Transaction::decode(plan->tx);
  EXPECT_TRUE(signed_by_deposit_key(own, deposit, w.keys));
  EXPECT_TRUE(signed_by_deposit_key(other_copys_split(op(1), value, 50), deposit, w.keys));

  tx::Transaction altered = own;
  // Changing an output changes the sighash, so the original signature no longer verifies.
  altered.outputs[0].value -= 1;
  EXPECT_FALSE(signed_by_deposit_key(altered, deposit, w.keys));
  tx::Transaction made_up = own;
  // 64 bytes of 0x11 have a signature's length but not its validity.
  made_up.inputs[0].witness = {std::vector<uint8_t>(64, 0x11)};
  EXPECT_FALSE(signed_by_deposit_key(made_up, deposit, w.keys));
  std::array<uint8_t, 32> stranger;
  stranger.fill(0x33);
  const keys::ModeledKeySource other_keys(stranger);
  EXPECT_FALSE(signed_by_deposit_key(own, deposit, other_keys));
  tx::Transaction two_inputs = own;
  two_inputs.inputs.push_back(two_inputs.inputs[0]);
  // A second input is refused even though the first still carries a valid signature.
  two_inputs.inputs[1].prevout = op(9);
  EXPECT_FALSE(signed_by_deposit_key(two_inputs, deposit, w.keys));
}

// A deposit's coins follow the build the best chain holds: another copy's build mined, ours off
// the chain but kept until that build is settled deep; a build that pays keys past the search is
// said every pass and found once the next index rises; a spend without this wallet's signature is
// no answer.
TEST(LedgerSplit, FollowSplitsKeepsEveryBuildUntilTheChainSettlesIt) {
  Wallet w;
  FixedClock clock(1700000000);
  const uint64_t value = 3 * U + R + F + 590;
  w.deposit(op(1), value);
  auto plan = w->split_deposit(op(1), kParams, F, w.keys);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const Txid ours = plan->txid;
  const tx::Transaction theirs = other_copys_split(op(1), value, 50);
  FakeChain chain;
  chain.tip = 200;
  chain.spends[op(1)] = chain::SpendStatus::confirmed(200);
  chain.spenders[op(1)] = theirs.txid();
  chain.spender_bytes[op(1)] = theirs.encode();

  // Settle depth 6; ten moves: five of ours to OffChain and five of theirs to Unspent.
  auto moves = w->follow_splits(chain, w.keys, kParams, clock, 6);
  ASSERT_TRUE(moves.has_value()) << moves.error();
  EXPECT_EQ(moves->size(), 10u);
  EXPECT_EQ(coins_of(*w.ledger, ours, CoinState::OffChain), 5u);
  EXPECT_EQ(coins_of(*w.ledger, theirs.txid(), CoinState::Unspent), 5u);
  EXPECT_EQ(w->find(op(1))->state, CoinState::Spent);
  EXPECT_EQ(w->find(op(1))->attempts.size(), 2u);

  // Not yet settled: read again, nothing moves. Settled (six blocks): ours leave the listing, and
  // the deposit is read no more.
  chain.tip = 204;
  // Confirmed at 200, tip 204 is five confirmations, short of six, so nothing moves.
  ASSERT_TRUE(w->follow_splits(chain, w.keys, kParams, clock, 6)->empty());
  EXPECT_EQ(coins_of(*w.ledger, ours, CoinState::OffChain), 5u);
  // Tip 205 makes six confirmations, which settles the mined build.
  chain.tip = 205;
  ASSERT_TRUE(w->follow_splits(chain, w.keys, kParams, clock, 6)->empty());
  EXPECT_EQ(coins_of(*w.ledger, ours, CoinState::OffChain), 0u);
  chain.batches.clear();
  ASSERT_TRUE(w->follow_splits(chain, w.keys, kParams, clock, 6)->empty());
  EXPECT_TRUE(chain.batches.empty());

  // A spend of a pending deposit that this wallet's key did not sign is no answer: nothing moves.
  w.deposit(op(2), value);
  ASSERT_TRUE(w->split_deposit(op(2), kParams, F, w.keys).has_value());
  tx::Transaction made_up = *tx::Transaction::decode(*w->find(op(2))->split_tx);
  made_up.inputs[0].witness = {std::vector<uint8_t>(64, 0x11)};
  // One output keeps made_up from matching either build; the junk witness is what the error names.
  made_up.outputs.resize(1);
  chain.spends[op(2)] = chain::SpendStatus::confirmed(205);
  chain.spenders[op(2)] = made_up.txid();
  chain.spender_bytes[op(2)] = made_up.encode();
  const auto before = w->coins();
  auto refused = w->follow_splits(chain, w.keys, kParams, clock, 6);
  // The pass fails outright instead of skipping the deposit, and moves nothing.
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("does not carry this wallet's signature"),
            std::string::npos)
      << refused.error().display();
  EXPECT_EQ(w->coins(), before);
  // Removing the spend keeps this refusal out of the later passes.
  chain.spends.erase(op(2));

  // A copy whose keys lie past the search: one ALARM each pass, found once the next index rises.
  w.deposit(op(3), value);
  ASSERT_TRUE(w->split_deposit(op(3), kParams, F, w.keys).has_value());
  const uint32_t next = w->next_key_index();
  // The far copy's outputs take indices starting 10 past the end of the searched range.
  const tx::Transaction far = other_copys_split(op(3), value, next + Ledger::kSplitKeySearch + 10);
  chain.spends[op(3)] = chain::SpendStatus::confirmed(205);
  chain.spenders[op(3)] = far.txid();
  chain.spender_bytes[op(3)] = far.encode();
  for (int pass = 0; pass < 2; ++pass) {
    auto said = w->follow_splits(chain, w.keys, kParams, clock, 6);
    ASSERT_TRUE(said.has_value()) << said.error();
    ASSERT_FALSE(said->empty());
    EXPECT_TRUE(said->back().alarm) << pass;
    // Five outputs, three units, reserve and change, none matched.
    EXPECT_NE(said->back().why.find("pays 5 output(s)"), std::string::npos) << said->back().why;
    // keys_searched records where the search stopped, the same on both passes.
    EXPECT_EQ(w->find(op(3))->keys_searched, next + Ledger::kSplitKeySearch);
  }
  // With the floor 20 higher the search reaches the far copy's indices.
  ASSERT_TRUE(w->raise_key_index_floor(next + 20).has_value());
  auto found = w->follow_splits(chain, w.keys, kParams, clock, 6);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_TRUE(std::ranges::none_of(*found, [](const CoinMove& m) { return m.alarm; }));
  EXPECT_EQ(coins_of(*w.ledger, far.txid(), CoinState::Unspent), 5u);
  // Once matched, keys_searched returns to 0.
  EXPECT_EQ(w->find(op(3))->keys_searched, 0u);
}

TEST(LedgerSplit, KeyIssuance) {
  Wallet w;
  auto a = w->next_deposit_address(w.keys);
  auto b = w->next_reserve_key(w.keys);
  auto c = w->next_swap_destination(w.keys);
  ASSERT_TRUE(a && b && c);
  // Indices come from one counter in call order, whatever the purpose: 0, 1, 2.
  EXPECT_EQ(a->first, 0u);
  EXPECT_EQ(b->first, 1u);
  EXPECT_EQ(c->first, 2u);
  EXPECT_EQ(a->second, deposit_spk(w.keys, 0));
  auto rx = w.keys.derive_xonly(keys::KeyPurpose::Reserve, 1);
  // Reserve and swap destinations use the pre-encumbrance script form; deposits use deposit_spk.
  EXPECT_EQ(b->second, *tx::pre_encumbrance_spk(*rx));
  auto sx = w.keys.derive_xonly(keys::KeyPurpose::SwapDestination, 2);
  EXPECT_EQ(c->second, *tx::pre_encumbrance_spk(*sx));

  // A floor below the counter changes nothing and writes nothing (a rewrite would be a fresh
  // seal).
  auto before = file_bytes(w.dir / "ledger.bin");
  ASSERT_TRUE(w->raise_key_index_floor(1).has_value());
  EXPECT_EQ(w->next_key_index(), 3u);
  EXPECT_EQ(file_bytes(w.dir / "ledger.bin"), before);

  // An index the key source refuses: its error, and the same index is offered again.
  ASSERT_TRUE(w->raise_key_index_floor(0x80000000u).has_value());
  EXPECT_EQ(w->next_swap_destination(w.keys).error(),
            Error::validation("keystore: key index out of hardened range"));
  // The refused index is not consumed.
  EXPECT_EQ(w->next_key_index(), 0x80000000u);

  // The counter survives a reopen.
  w.ledger.reset();
  // The first handle was closed just above; this open reads the stored counter back.
  auto reopened = Ledger::open(w.dir.path(), w.key);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->next_key_index(), 0x80000000u);
}

}  // namespace
}  // namespace quorvane::wallet::ledger::test
