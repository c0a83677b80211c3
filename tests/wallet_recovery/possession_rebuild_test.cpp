// Swaps rebuilt from the secret learner's possession record alone (its swap record and its
// recovery sidecar both lost), over two real wallets on one simulated chain: the learner claims
// once the holder's completion reveals the secret, or takes its refund at maturity, and the coin
// comes home either way. A possession record that does not prove its swap (another wallet's
// file, one under another name, one whose counterparty escrow is not where it says, one whose
// destination no key of this wallet makes) is reported and never rebuilt.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "recovery_fixture.h"
#include "settlement/possession.h"
#include "swap_pair.h"
#include "wallet/recovery/possession_rebuild.h"
#include "wallet/recovery/recovery_apply.h"
#include "wallet/recovery/recovery_driver.h"

namespace quorvane::wallet_recovery_test::possession_rebuild_test {
namespace {

namespace fs = std::filesystem;
using wallet::ledger::CoinClass;
using wallet::ledger::CoinState;
using wallet::possession_rebuild::Rebuild;
using wallet::recovery_driver::RecoveryDriver;
using wallet::store::Role;

fs::path possession_file(SwapPair& p, int i) {
  return settlement::state_machine::possession_path(p.data_dir(i), p.id());
}

// Wallet `i` stops, and its swap record and recovery sidecar are gone; it reopens with the keys
// of `seed` (its own unless said otherwise).
void lose_record_and_sidecar(SwapPair& p, int i, std::optional<uint8_t> seed = std::nullopt) {
  p.state[i].reset();
  const auto record = p.engine(i).store().record_path(p.id());
  p.w[i]->engine.reset();
  ASSERT_TRUE(fs::remove(record));
  ASSERT_TRUE(fs::remove(wallet::runner::artifacts_path(p.data_dir(i), p.id())));
  auto reopened = testing::reopen_engine(*p.w[i], seed.value_or(SwapPair::seed_of(i)));
  ASSERT_TRUE(reopened) << reopened.error();
  p.w[i]->engine = std::move(*reopened);
  ASSERT_FALSE(p.engine(i).store().get(p.id()).value());
}

std::vector<Rebuild> rebuild(SwapPair& p, int i, bool dry_run = false) {
  auto r = wallet::possession_rebuild::rebuild_from_possessions(p.engine(i), p.chain, dry_run);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : std::vector<Rebuild>{};
}

// One recovery pass of wallet `i`: the rebuild, then every record re-entered and its decision
// carried out. Answers the lines.
std::vector<std::string> recover(SwapPair& p, int i) {
  Lines out;
  const wallet::runner::StepContext ctx{p.engine(i), p.chain, out.sink(), p.data_dir(i), {}};
  rebuild(p, i);
  auto scan = RecoveryDriver::reenter_all(p.engine(i).store(), p.chain);
  EXPECT_TRUE(scan) << scan.error();
  for (const auto& [id, failure] : scan->failures) ADD_FAILURE() << failure;
  for (const auto& [id, tick] : scan->decisions) {
    auto st = wallet::runner::apply_recovery_tick(ctx, id, tick);
    EXPECT_TRUE(st) << st.error();
  }
  return out.lines;
}

TEST(PossessionRebuild, TheSecretLearnerClaimsOnceTheHoldersCompletionShows) {
  SwapPair p;
  ASSERT_NO_FATAL_FAILURE(p.build(true));
  const int sl = p.sl();
  const auto original = p.n[sl]->artifacts;
  ASSERT_NO_FATAL_FAILURE(lose_record_and_sidecar(p, sl));

  // Listed without the chain, then proved on it: the record comes back before the holder acts.
  const auto orphans = wallet::possession_rebuild::orphaned_possessions(p.engine(sl).store());
  ASSERT_TRUE(orphans && orphans->size() == 1u);
  EXPECT_EQ(orphans->at(0).path, possession_file(p, sl));
  EXPECT_EQ(orphans->at(0).unusable, "");
  const auto dry = rebuild(p, sl, true);
  ASSERT_EQ(dry.size(), 1u);
  EXPECT_EQ(dry[0].kind, Rebuild::Kind::WouldRebuild) << dry[0].detail;
  EXPECT_FALSE(p.engine(sl).store().get(p.id()).value());

  const auto first = rebuild(p, sl);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].kind, Rebuild::Kind::Rebuilt) << first[0].detail;
  EXPECT_FALSE(first[0].with_sidecar);
  const SwapRecord r = p.record(sl);
  EXPECT_EQ(r.phase, SwapPhase::Funding);
  EXPECT_EQ(r.role, Role::SL);
  EXPECT_EQ(r.our_escrow, p.n[sl]->context.our_escrow);
  EXPECT_EQ(r.their_escrow, p.n[sl]->context.their_escrow);
  EXPECT_EQ(r.refund->signed_tx(), original.pre_armed_refund);
  EXPECT_EQ(r.s_height, p.funded_height);
  const auto delay = p.n[sl]->context.pre_armed_refund.relative_delay();
  ASSERT_TRUE(delay);
  EXPECT_EQ(r.refund->maturity(), p.funded_height + *delay);
  EXPECT_EQ(fs::path(*r.possession_path), possession_file(p, sl));
  EXPECT_TRUE(rebuild(p, sl).empty());  // nothing to say until the holder's completion shows

  // Waiting, then the holder completes: the sidecar comes back as the negotiation wrote it (but
  // for the Setup), and the claim goes out and confirms.
  const auto waiting = recover(p, sl);
  EXPECT_TRUE(any_line(waiting, "refund not yet actionable")) << ::testing::PrintToString(waiting);
  p.complete_sh();
  const auto sidecar = rebuild(p, sl);
  ASSERT_EQ(sidecar.size(), 1u);
  EXPECT_EQ(sidecar[0].kind, Rebuild::Kind::SidecarRebuilt) << sidecar[0].detail;
  auto rebuilt = wallet::runner::load_artifacts(p.data_dir(sl), p.id()).value();
  ASSERT_TRUE(rebuilt);
  auto expected = original;
  expected.setup_tx.clear();
  EXPECT_EQ(*rebuilt, expected);

  const auto claim = recover(p, sl);
  EXPECT_TRUE(any_line(claim, ": completion (re)broadcast (")) << ::testing::PrintToString(claim);
  p.chain.mine();
  recover(p, sl);
  EXPECT_EQ(p.record(sl).phase, SwapPhase::Completed);
  EXPECT_EQ(p.chain.spend_txid(p.n[sl]->context.their_escrow), original.sl_completion.tx.txid());
  EXPECT_EQ(p.swapped_coins(sl),
            std::vector<uint64_t>{original.sl_completion.tx.outputs.at(0).value});
}

TEST(PossessionRebuild, WithoutTheRevealTheRebuiltSwapRefundsAndItsCoinComesHome) {
  SwapPair p;
  ASSERT_NO_FATAL_FAILURE(p.build(true));
  const int sl = p.sl();
  const auto refund = p.n[sl]->artifacts.pre_armed_refund;
  ASSERT_NO_FATAL_FAILURE(lose_record_and_sidecar(p, sl));
  const auto delay = p.n[sl]->context.pre_armed_refund.relative_delay();
  ASSERT_TRUE(delay);

  std::vector<std::string> lines = recover(p, sl);
  p.chain.advance(*delay + 1);
  for (int pass = 0; pass < 4 && p.record(sl).phase != SwapPhase::Refunded; ++pass) {
    const auto more = recover(p, sl);
    lines.insert(lines.end(), more.begin(), more.end());
    p.chain.mine();
  }
  EXPECT_EQ(p.record(sl).phase, SwapPhase::Refunded) << ::testing::PrintToString(lines);
  EXPECT_TRUE(any_line(lines, ": pre-armed refund broadcast (")) << ::testing::PrintToString(lines);
  EXPECT_FALSE(wallet::runner::load_artifacts(p.data_dir(sl), p.id()).value());
  // No sidecar, yet the refund's output is ours: our swap-destination key makes its script.
  const auto t = tx::Transaction::decode(refund).value();
  EXPECT_EQ(p.swapped_coins(sl), std::vector<uint64_t>{t.outputs.at(0).value});
  EXPECT_TRUE(any_line(lines, ": settlement output " + tx::txid_hex(t.txid()) + ":0 registered ("))
      << ::testing::PrintToString(lines);
}

// The learner had claimed, and its claim confirmed, before both files went: the rebuilt swap
// learns its claim from the chain, ends Completed and registers the coin, and never refunds.
TEST(PossessionRebuild, AClaimMadeBeforeTheLossIsRecognisedAndItsCoinRegistered) {
  SwapPair p;
  ASSERT_NO_FATAL_FAILURE(p.build(true));
  const int sl = p.sl();
  const auto original = p.n[sl]->artifacts;
  const auto sh_sig = p.complete_sh();
  p.chain.mine();
  const auto claim = p.state[sl]->extract_and_complete_claim(sh_sig);
  ASSERT_TRUE(claim) << claim.error();
  ASSERT_TRUE(p.chain.broadcast(tx::finalize_key_spend(original.sl_completion.tx, *claim).value()));
  p.chain.mine();
  ASSERT_NO_FATAL_FAILURE(lose_record_and_sidecar(p, sl));
  p.chain.advance(400);  // both refunds long mature

  std::vector<std::string> lines;
  for (int pass = 0; pass < 3; ++pass) {
    const auto more = recover(p, sl);
    lines.insert(lines.end(), more.begin(), more.end());
  }
  EXPECT_EQ(p.record(sl).phase, SwapPhase::Completed) << ::testing::PrintToString(lines);
  EXPECT_FALSE(any_line(lines, "pre-armed refund broadcast")) << ::testing::PrintToString(lines);
  EXPECT_EQ(p.record(sl).completion, Bytes(claim->begin(), claim->end()));
  EXPECT_EQ(p.swapped_coins(sl),
            std::vector<uint64_t>{original.sl_completion.tx.outputs.at(0).value});
}

// Each way a possession record may fail to prove its swap: nothing is written, and the reason
// says what did not fit.
enum class Hostile { OtherWallets, OtherName, EscrowNotInBlock, NotOurDestination };

class PossessionRebuildRefused : public ::testing::TestWithParam<Hostile> {};

TEST_P(PossessionRebuildRefused, NothingIsRebuiltAndTheReasonIsGiven) {
  SwapPair p;
  ASSERT_NO_FATAL_FAILURE(p.build(true));
  const int sl = p.sl();
  int at = sl;  // the wallet that finds the file
  SwapId id = p.id();
  Rebuild::Kind kind = Rebuild::Kind::Unopenable;
  std::string reason;
  switch (GetParam()) {
    case Hostile::OtherWallets: {
      // The learner's file in the holder's data directory: sealed under another key.
      at = p.sh;
      fs::copy_file(possession_file(p, sl), possession_file(p, p.sh));
      ASSERT_NO_FATAL_FAILURE(lose_record_and_sidecar(p, p.sh));
      break;
    }
    case Hostile::OtherName: {
      // The learner's own file under another swap's name: its key is salted with the name.
      id.fill(0x5e);
      fs::copy_file(possession_file(p, sl),
                    settlement::state_machine::possession_path(p.data_dir(sl), id));
      break;
    }
    case Hostile::EscrowNotInBlock: {
      // A record (sealed under our key) whose swept escrow's height is one block off.
      const auto state =
          settlement::state_machine::Possessing::restore_secret_learner(
              possession_file(p, sl), p.id(), p.engine(sl).store().platform_key().span())
              .value();
      ASSERT_NO_FATAL_FAILURE(lose_record_and_sidecar(p, sl));
      fs::remove(possession_file(p, sl));
      ASSERT_TRUE(settlement::state_machine::write_possession_record(
          p.data_dir(sl), p.engine(sl).store().platform_key().span(), p.id(),
          state.baseline_height(), state.sweep_escrow_height() + 1, state.params(),
          state.adaptor_point(), state.sh_presig(), *state.sl_presig(), state.pre_armed_refund()));
      kind = Rebuild::Kind::Unproven;
      reason = "no output in the block at height " +
               std::to_string(state.sweep_escrow_height() + 1) + " pays the counterparty's escrow";
      break;
    }
    case Hostile::NotOurDestination:
      // The same data directory opened with other keys: the record opens, the escrows are on the
      // chain, but no key of this wallet makes the claim's destination.
      ASSERT_NO_FATAL_FAILURE(lose_record_and_sidecar(p, sl, 0x77));
      kind = Rebuild::Kind::Unproven;
      reason = "no swap-destination key of this wallet makes the claim its pre-signature signs";
      break;
  }
  const auto found = rebuild(p, at);
  const auto it = std::ranges::find(found, id, &Rebuild::id);
  ASSERT_NE(it, found.end());
  EXPECT_EQ(it->kind, kind) << it->detail;
  if (!reason.empty()) EXPECT_EQ(it->detail, reason);
  EXPECT_FALSE(p.engine(at).store().get(id).value());
  EXPECT_FALSE(wallet::runner::load_artifacts(p.data_dir(at), id).value());
  // `status` names it without the chain; a record that does not open says why already there.
  const auto orphans = wallet::possession_rebuild::orphaned_possessions(p.engine(at).store());
  ASSERT_TRUE(orphans);
  const auto o =
      std::ranges::find(*orphans, id, &wallet::possession_rebuild::OrphanedPossession::id);
  ASSERT_NE(o, orphans->end());
  EXPECT_EQ(o->unusable.empty(), kind != Rebuild::Kind::Unopenable) << o->unusable;
}

INSTANTIATE_TEST_SUITE_P(, PossessionRebuildRefused,
                         ::testing::Values(Hostile::OtherWallets, Hostile::OtherName,
                                           Hostile::EscrowNotInBlock, Hostile::NotOurDestination),
                         [](const auto& info) {
                           switch (info.param) {
                             case Hostile::OtherWallets:
                               return "AnotherWalletsFile";
                             case Hostile::OtherName:
                               return "UnderAnotherSwapsName";
                             case Hostile::EscrowNotInBlock:
                               return "EscrowNotInTheNamedBlock";
                             case Hostile::NotOurDestination:
                               return "DestinationNotOurKey";
                           }
                           return "";
                         });

// The lease of a swap with neither record nor sidecar stays at open while its possession record
// is there (its Setup went out); with no possession record either it is released as before.
TEST(PossessionRebuild, AnOpenKeepsTheLeaseOfASwapWithAPossessionRecord) {
  wallet::ledger::CoinRecord unit;
  unit.txid.fill(0xB1);
  unit.value_sats = 1'005'000;
  unit.coin_class = CoinClass::PreEncumbrance;
  unit.state = CoinState::Leased;
  unit.purpose = wallet::keys::KeyPurpose::PreEncumbrance;
  unit.key_index = 3;
  unit.lease_holder = sid(0x5a);
  testing::TempDir dir;
  testing::FixedPlatformKey key(0x42);
  wallet::manifest::ModeledTrustRoot root;
  wallet::ledger::LedgerContents contents;
  contents.next_key_index = 20;
  contents.coins = {unit};
  const auto blob = crypto::storage::seal(wallet::ledger::ledger_file_key(key.platform_key()),
                                          wallet::ledger::serialize_ledger(contents))
                        .value();
  ASSERT_TRUE(platform::write_durable(dir.path() / "ledger.bin", blob));
  const auto file = settlement::state_machine::possession_path(dir.path(), sid(0x5a));
  std::ofstream(file, std::ios::binary) << "sealed";
  const auto open = [&] {
    auto e = wallet::engine::SwapEngine::open(dir.path(), key, testing::modeled_keys(7), root);
    EXPECT_TRUE(e) << e.error();
    return e ? e->ledger().find(unit.outpoint())->state : CoinState::Spent;
  };
  EXPECT_EQ(open(), CoinState::Leased);
  fs::remove(file);
  EXPECT_EQ(open(), CoinState::Unspent);
}

}  // namespace
}  // namespace quorvane::wallet_recovery_test::possession_rebuild_test
