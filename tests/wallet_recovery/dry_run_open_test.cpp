// A wallet engine opened for a dry run decides as a real one would, against the state a real run
// would leave, while its data directory keeps every name and byte: the open's Signing repair,
// lease release and quarantine, and every later put and ledger change, live in memory only.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

#include "recovery_fixture.h"

namespace quorvane::wallet_recovery_test {
namespace {

namespace fs = std::filesystem;
using wallet::WriteMode;
using wallet::ledger::CoinClass;
using wallet::ledger::CoinRecord;
using wallet::ledger::CoinState;
using wallet::store::RecoveryAction;
using Kind = RecoveryAction::Kind;

std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    files[fs::relative(e.path(), dir).string()] =
        e.is_directory() ? "<dir>" : std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

CoinRecord leased_unit(uint8_t tag, const SwapId& holder) {
  CoinRecord c;
  c.txid.fill(tag);
  c.value_sats = 1'005'000;
  c.coin_class = CoinClass::PreEncumbrance;
  c.state = CoinState::Leased;
  c.purpose = wallet::keys::KeyPurpose::PreEncumbrance;
  c.key_index = tag;
  c.lease_holder = holder;
  return c;
}

void write_ledger(const fs::path& dir, const testing::FixedPlatformKey& key,
                  std::vector<CoinRecord> coins) {
  wallet::ledger::LedgerContents contents;
  contents.next_key_index = 20;
  contents.coins = std::move(coins);
  const auto plain = wallet::ledger::serialize_ledger(contents);
  const auto blob =
      crypto::storage::seal(wallet::ledger::ledger_file_key(key.platform_key()), plain).value();
  ASSERT_TRUE(platform::write_durable(dir / "ledger.bin", blob).has_value());
}

TEST(DryRunOpen, EveryChangeStaysInMemoryAndTheDirectoryKeepsItsBytes) {
  testing::TempDir dir;
  testing::FixedPlatformKey key(0x42);
  wallet::manifest::ModeledTrustRoot root;
  const auto refund = *settlement::refund::PreArmedRefund::from_signed_tx({2, 0, 0, 0, 1}, 844);
  {
    auto opened = SwapStore::open(dir.path(), key);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    put_along(opened->store, guarded_record(1, SwapPhase::Signing, outpoint(0xA1), refund));
    put_along(opened->store, guarded_record(2, SwapPhase::Funding, outpoint(0xA2), refund));
  }
  // Unit 0xB1 is leased to swap 2 (live); unit 0xB2 to a swap that has no record.
  write_ledger(dir.path(), key, {leased_unit(0xB1, sid(2)), leased_unit(0xB2, sid(9))});
  const fs::path garbage = dir.path() / (wallet::store::hex32(sid(7)) + ".swap");
  std::ofstream(garbage) << "not a sealed record";
  // An established wallet has all its lock files (a lock needs its file).
  for (const char* lock : {".ledger.lock", ".manifest.lock"}) std::ofstream(dir.path() / lock);
  const auto before = snapshot(dir.path());

  {
    auto opened = wallet::engine::SwapEngine::open(dir.path(), key, testing::modeled_keys(7), root,
                                                   WriteMode::DryRun);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    auto& engine = *opened;
    auto actions = engine.recovery_actions();
    std::ranges::sort(actions, {}, [](const RecoveryAction& a) { return a.kind; });
    EXPECT_EQ(actions, (std::vector<RecoveryAction>{{Kind::AbortedLiveSigning, sid(1), {}},
                                                    {Kind::Unreadable, {}, garbage}}));
    // What a real open does, in memory: the Signing repair and the dead lease released.
    EXPECT_EQ((*engine.store().get(sid(1)))->phase, SwapPhase::AbortRefund);
    EXPECT_EQ(engine.ledger().find(outpoint(0xB2))->state, CoinState::Unspent);
    EXPECT_EQ(engine.ledger().find(outpoint(0xB1))->state, CoinState::Leased);

    // Later writes keep the store's rules and are read back by get and list.
    SwapRecord r = *engine.store().get(sid(2)).value();
    r.phase = SwapPhase::AbortRefund;
    ASSERT_TRUE(engine.store().put(r).has_value());
    r.phase = SwapPhase::Refunded;
    ASSERT_TRUE(engine.store().put(r).has_value());
    r.phase = SwapPhase::Funding;
    EXPECT_FALSE(engine.store().put(r).has_value());
    SwapRecord fresh = bare_record(5);
    ASSERT_TRUE(engine.store().put(fresh).has_value());
    const auto listing = engine.store().list().value();
    std::map<SwapId, SwapPhase> phases;
    for (const auto& rec : listing.records) phases[rec.swap_session_id] = rec.phase;
    EXPECT_EQ(phases, (std::map<SwapId, SwapPhase>{{sid(1), SwapPhase::AbortRefund},
                                                   {sid(2), SwapPhase::Refunded},
                                                   {sid(5), SwapPhase::Funding}}));
    EXPECT_EQ(listing.unreadable, std::vector<fs::path>{garbage});
    // Swap 2 is over: its lease goes too.
    const auto released = engine.ledger().reconcile_leases(engine.live_lessees().value());
    ASSERT_TRUE(released.has_value()) << released.error();
    EXPECT_EQ(engine.ledger().find(outpoint(0xB1))->state, CoinState::Unspent);
    EXPECT_TRUE(engine.issue_deposit_address().has_value());
    EXPECT_EQ(snapshot(dir.path()), before);
  }
  EXPECT_EQ(snapshot(dir.path()), before);

  // Nothing was used up: a real open still finds everything to repair.
  auto opened = wallet::engine::SwapEngine::open(dir.path(), key, testing::modeled_keys(7), root);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto actions = opened->recovery_actions();
  std::ranges::sort(actions, {}, [](const RecoveryAction& a) { return a.kind; });
  EXPECT_EQ(actions, (std::vector<RecoveryAction>{
                         {Kind::AbortedLiveSigning, sid(1), {}},
                         {Kind::Quarantined, {}, fs::path(garbage.string() + ".quarantine0")}}));
  EXPECT_EQ(opened->ledger().find(outpoint(0xB2))->state, CoinState::Unspent);
  EXPECT_NE(snapshot(dir.path()), before);
}

}  // namespace
}  // namespace quorvane::wallet_recovery_test
