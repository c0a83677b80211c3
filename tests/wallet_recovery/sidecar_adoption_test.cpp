// Swaps rebuilt from their recovery sidecar after the record was lost, over two real wallets on
// one simulated chain: each side finishes as the side it was (the secret learner claims the
// counterparty's escrow, the secret holder completes and never refunds beside its completion),
// and a sidecar that is not this wallet's is never adopted nor turned into a coin.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "recovery_fixture.h"
#include "support/fake_chain.h"
#include "swap_pair.h"
#include "wallet/recovery/recovery_apply.h"
#include "wallet/recovery/recovery_driver.h"
#include "wallet/recovery/sidecar_adoption.h"

namespace quorvane::wallet_recovery_test {
namespace {

using wallet::ledger::CoinClass;
using wallet::recovery_driver::RecoveryDriver;
using wallet::sidecar_adoption::Unrecorded;
using wallet::store::Role;

// Wallet `i` stops and its record file is damaged: the next open quarantines it, and only the
// sidecar (and, for the secret learner, the possession record) still knows the swap.
void lose_record(SwapPair& p, int i) {
  p.state[i].reset();
  const auto path = p.engine(i).store().record_path(p.id());
  p.w[i]->engine.reset();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "damaged";
  auto reopened = testing::reopen_engine(*p.w[i], SwapPair::seed_of(i));
  ASSERT_TRUE(reopened) << reopened.error();
  p.w[i]->engine = std::move(*reopened);
  ASSERT_FALSE(p.engine(i).store().get(p.id()).value());
}

// One `recover` of wallet `i`: adoption, then every record re-entered and its decision carried
// out. Answers the lines.
std::vector<std::string> recover(SwapPair& p, int i) {
  Lines out;
  const wallet::runner::StepContext ctx{p.engine(i), p.chain, out.sink(), p.data_dir(i), {}};
  EXPECT_TRUE(wallet::sidecar_adoption::adopt_unrecorded(p.engine(i), p.chain, false));
  auto scan = RecoveryDriver::reenter_all(p.engine(i).store(), p.chain);
  EXPECT_TRUE(scan) << scan.error();
  for (const auto& [id, failure] : scan->failures) ADD_FAILURE() << failure;
  for (const auto& [id, tick] : scan->decisions) {
    auto st = wallet::runner::apply_recovery_tick(ctx, id, tick);
    EXPECT_TRUE(st) << st.error();
  }
  return out.lines;
}

// The value our completion pays us: its first output.
uint64_t completion_value(SwapPair& p, int i) {
  const auto& a = p.n[i]->artifacts;
  return (i == p.sh ? a.sh_completion : a.sl_completion).tx.outputs.at(0).value;
}

// How the secret learner's record came back: rebuilt by adoption now, or as an earlier build
// rebuilt it (the early record's placeholder role SH, no possession pointer).
enum class Rebuilt { ByAdoption, WithPlaceholderRole };

class SecretLearnerRebuilt : public ::testing::TestWithParam<Rebuilt> {};

TEST_P(SecretLearnerRebuilt, ClaimsTheCounterpartysEscrowFromTheRevealedSecret) {
  SwapPair p;
  ASSERT_NO_FATAL_FAILURE(p.build(true));
  const int sl = p.sl();
  ASSERT_EQ(p.record(sl).phase, SwapPhase::Released);
  p.complete_sh();
  p.chain.mine();
  ASSERT_NO_FATAL_FAILURE(lose_record(p, sl));

  if (GetParam() == Rebuilt::WithPlaceholderRole) {
    wallet::sidecar_adoption::Evidence e;
    e.our_escrow_height = p.funded_height;
    auto r =
        wallet::sidecar_adoption::record_from_sidecar(p.n[sl]->artifacts, p.engine(sl).params(), e);
    ASSERT_TRUE(r) << r.error();
    r->role = Role::SH;
    r->possession_path.reset();
    ASSERT_TRUE(p.engine(sl).store().put(*r));
  } else {
    auto found = wallet::sidecar_adoption::adopt_unrecorded(p.engine(sl), p.chain, false);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->at(0).kind, Unrecorded::Kind::Adopted) << found->at(0).detail;
    const SwapRecord r = p.record(sl);
    EXPECT_EQ(r.role, Role::SL);
    ASSERT_TRUE(r.possession_path);
    EXPECT_EQ(std::filesystem::path(*r.possession_path),
              p.data_dir(sl) / (encoding::hex32(p.id()) + ".possession"));
  }

  // The SH's completion on our escrow reveals t: the claim goes out, then confirms.
  const auto first = recover(p, sl);
  EXPECT_TRUE(any_line(first, ": completion (re)broadcast (")) << ::testing::PrintToString(first);
  EXPECT_EQ(p.record(sl).phase, SwapPhase::Completing);
  p.chain.mine();
  const auto second = recover(p, sl);
  EXPECT_EQ(p.record(sl).phase, SwapPhase::Completed) << ::testing::PrintToString(second);
  EXPECT_EQ(p.chain.spend_status(p.n[sl]->context.their_escrow).tag,
            chain::SpendStatus::Tag::Confirmed);
  EXPECT_EQ(p.chain.spend_txid(p.n[sl]->context.their_escrow),
            p.n[sl]->artifacts.sl_completion.tx.txid());
  EXPECT_EQ(p.swapped_coins(sl), std::vector<uint64_t>{completion_value(p, sl)});
}

INSTANTIATE_TEST_SUITE_P(SidecarAdoption, SecretLearnerRebuilt,
                         ::testing::Values(Rebuilt::ByAdoption, Rebuilt::WithPlaceholderRole));

// The secret holder's record is lost while its completion waits in the mempool and its own refund
// has matured: the rebuilt record learns the completion from the chain, so no refund goes out
// beside it, and the swap ends Completed with the coin our completion paid.
TEST(SidecarAdoption, TheSecretHolderCompletesAndNeverRefundsBesideItsCompletion) {
  SwapPair p;
  ASSERT_NO_FATAL_FAILURE(p.build(true));
  const int sh = p.sh;
  const auto sig = p.complete_sh();
  ASSERT_NO_FATAL_FAILURE(lose_record(p, sh));
  const auto delay = p.n[sh]->context.pre_armed_refund.relative_delay();
  ASSERT_TRUE(delay);
  p.chain.advance(*delay + 5);  // past our refund's maturity; the completion still unconfirmed

  const auto found = wallet::sidecar_adoption::adopt_unrecorded(p.engine(sh), p.chain, false);
  ASSERT_TRUE(found && found->size() == 1u);
  EXPECT_EQ(found->at(0).kind, Unrecorded::Kind::Adopted);
  EXPECT_EQ(p.record(sh).role, Role::SH);
  // Its phase is not a history of ours: the partner is taken to be able to complete.
  EXPECT_TRUE(p.record(sh).rebuilt);
  EXPECT_TRUE(RecoveryDriver::partner_can_complete(p.engine(sh).store(), p.record(sh)));

  const auto first = recover(p, sh);
  EXPECT_FALSE(any_line(first, "pre-armed refund broadcast")) << ::testing::PrintToString(first);
  const SwapRecord r = p.record(sh);
  EXPECT_EQ(r.phase, SwapPhase::Completed);
  EXPECT_EQ(r.completion, Bytes(sig.begin(), sig.end()));
  p.chain.mine();
  recover(p, sh);
  EXPECT_EQ(p.swapped_coins(sh), std::vector<uint64_t>{completion_value(p, sh)});
  EXPECT_EQ(p.chain.spend_status(p.n[sh]->context.our_escrow).tag,
            chain::SpendStatus::Tag::Unspent);
}

// The completion already confirmed when the record is rebuilt: the pass that writes Completed
// also registers the coin it paid us, so "Completed" is never shown without it.
TEST(SidecarAdoption, AConfirmedCompletionIsRegisteredByThePassThatRecordsIt) {
  SwapPair p;
  ASSERT_NO_FATAL_FAILURE(p.build(true));
  const int sh = p.sh;
  const auto sig = p.complete_sh();
  ASSERT_NO_FATAL_FAILURE(lose_record(p, sh));
  p.chain.mine();

  recover(p, sh);
  EXPECT_EQ(p.record(sh).phase, SwapPhase::Completed);
  EXPECT_EQ(p.record(sh).completion, Bytes(sig.begin(), sig.end()));
  EXPECT_EQ(p.swapped_coins(sh), std::vector<uint64_t>{completion_value(p, sh)});
}

// Another wallet's sidecar copied into a fresh wallet: its unit is not in our ledger and its
// destination is not our key. It is reported, never adopted, and the output it names is never
// registered as our coin.
TEST(SidecarAdoption, AnotherWalletsSidecarIsNeverAdoptedNorMadeACoin) {
  SwapPair p;
  ASSERT_NO_FATAL_FAILURE(p.build(true));
  WalletDir fresh;
  const auto name = encoding::hex32(p.id()) + ".artifacts";
  std::filesystem::copy_file(p.data_dir(p.sh) / name, fresh.path() / name);
  fresh.reopen();

  const auto listed = wallet::sidecar_adoption::unrecorded_sidecars(*fresh.engine);
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_TRUE(listed->at(0).foreign);
  const auto found = wallet::sidecar_adoption::adopt_unrecorded(*fresh.engine, p.chain, false);
  ASSERT_TRUE(found && found->size() == 1u);
  EXPECT_EQ(found->at(0).kind, Unrecorded::Kind::Foreign);
  EXPECT_FALSE(fresh.get(p.id()));

  // Even asked directly, the refund output it names stays out of the ledger.
  Lines out;
  const wallet::runner::StepContext ctx{*fresh.engine, p.chain, out.sink(), fresh.path(), {}};
  wallet::runner::register_settlement_output(ctx, p.id(), p.n[p.sh]->artifacts.pre_armed_refund);
  EXPECT_TRUE(fresh.engine->ledger().coins().empty());
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0], encoding::hex32(p.id()) +
                              std::string(wallet::runner::kForeignDestinationNotRegistered));
}

// A node that does not answer decides nothing: the swap is reported as not asked (never dropped
// as if the chain had shown nothing), and adopted once the node answers.
TEST(SidecarAdoption, ASilentNodeLeavesTheSwapUnaskedUntilItAnswers) {
  SwapPair p;
  ASSERT_NO_FATAL_FAILURE(p.build(true));
  const int sl = p.sl();
  ASSERT_NO_FATAL_FAILURE(lose_record(p, sl));
  testing::FakeChain silent;
  silent.set_unreachable(true);
  auto found = wallet::sidecar_adoption::adopt_unrecorded(p.engine(sl), silent, false);
  ASSERT_TRUE(found && found->size() == 1u);
  EXPECT_EQ(found->at(0).kind, Unrecorded::Kind::Unasked);
  EXPECT_FALSE(p.engine(sl).store().get(p.id()).value());
  found = wallet::sidecar_adoption::adopt_unrecorded(p.engine(sl), p.chain, false);
  ASSERT_TRUE(found && found->size() == 1u);
  EXPECT_EQ(found->at(0).kind, Unrecorded::Kind::Adopted);
}

}  // namespace
}  // namespace quorvane::wallet_recovery_test
