// Two wallets negotiate over loopback TCP on their own threads and fund their escrows through
// the funding driver while the miner confirms blocks in lock-step: the hand-off derives the
// role from the height the miner chose, and every signature the chain took verifies.
#include <gtest/gtest.h>

#include <thread>

#include "settlement/state_machine.h"
#include "support/swap_harness.h"
#include "support/test_env.h"
#include "support/wallet_fixture.h"
#include "wallet/swap/funding_driver.h"
#include "wallet/swap/negotiate.h"

namespace quorvane {
namespace {

using namespace wallet;
using settlement::state_machine::Role;
using testing::FakeClock;
using testing::TempDir;

std::array<uint8_t, 32> secret_of(uint8_t fill) {
  std::array<uint8_t, 32> s;
  s.fill(fill);
  return s;
}

struct Side {
  std::optional<testing::FundedWallet> w;
  std::unique_ptr<testing::WalletView> view;
  std::unique_ptr<testing::PeerLink> link;
  std::optional<runner::NegotiatedSwap> n;
  std::optional<Role> role;
  std::string error;
};

// Negotiates, then runs the funding driver one tick per block until the hand-off.
void run_side(Side& s, testing::StepGate& gate, int id, const chain::SimChain& chain,
              const FakeClock& clock, uint8_t secret_fill) {
  auto neg = runner::negotiate_swap(*s.link, *s.w->engine, *s.view, clock, 0, s.w->data_dir,
                                    secret_of(secret_fill));
  if (!neg) {
    s.error = neg.error().message();
    gate.leave(id);
    return;
  }
  s.n.emplace(std::move(*neg));
  auto& ctx = s.n->context;
  auto our_key = ctx.our_session_pubkey();
  auto driver = funding_driver::FundingDriver::begin(
      s.w->engine->manifests().active(), *our_key, ctx.their_session_pubkey, ctx.our_escrow,
      ctx.their_escrow, chain.tip_height() + 144, 0);
  if (!driver) {
    s.error = driver.error().message();
    gate.leave(id);
    return;
  }
  settlement::state_machine::Funding funding(
      settlement::state_machine::PeerSession(std::move(s.link), s.n->session_id),
      s.w->engine->params());
  for (int steps = 0; steps < 400 && !s.role && s.error.empty(); ++steps) {
    const uint64_t epoch = gate.begin_step();
    auto t = driver->tick(*s.view, ctx.pre_armed_refund.maturity());
    if (!t) {
      s.error = t.error().message();
    } else if (t->kind == funding_driver::FundingTick::Kind::BroadcastSetup) {
      if (auto b = s.view->broadcast(s.n->artifacts.setup_tx); !b) s.error = b.error().message();
      driver->set_locked();
    } else if (t->kind == funding_driver::FundingTick::Kind::Handoff) {
      auto f = driver->handoff(funding, *s.view);
      if (f) s.role = f->role();
    } else if (t->kind == funding_driver::FundingTick::Kind::Terminate) {
      s.error = std::string(t->text);
    }
    gate.end_step(id, epoch);
    gate.wait_next(epoch);
  }
  gate.leave(id);
}

class FundingOverLoopback : public ::testing::TestWithParam<int> {};

TEST_P(FundingOverLoopback, ChosenHeightSetsTheRole) {
  const int bit = GetParam();
  TempDir dir;
  chain::SimChain chain(100);
  FakeClock clock(1'700'000'000);
  testing::ChainLog log;
  testing::StepGate gate;
  testing::Miner miner(chain, gate);
  Side side[2];
  for (int i = 0; i < 2; ++i) {
    auto fw = testing::make_funded_wallet(dir / ("w" + std::to_string(i)), chain, clock,
                                          static_cast<uint8_t>(0x21 + i));
    ASSERT_TRUE(fw) << fw.error();
    side[i].w.emplace(std::move(*fw));
    side[i].view = std::make_unique<testing::WalletView>(chain, log);
  }
  auto links = testing::loopback_pair(std::chrono::seconds(20));
  ASSERT_TRUE(links) << links.error();
  side[0].link = std::move(links->first);
  side[1].link = std::move(links->second);

  gate.join(0);
  gate.join(1);
  std::thread th[2];
  for (int i = 0; i < 2; ++i)
    th[i] = std::thread([&, i] {
      run_side(side[i], gate, i, chain, clock, static_cast<uint8_t>(0x41 + i));
    });
  // The escrows are known once both negotiations are done; until then nothing needs a block.
  bool picked = false;
  const bool done = miner.run_until(
      [&] {
        if (!picked && side[0].n && side[1].n) {
          miner.pick_role_bit({side[0].n->context.our_escrow, side[0].n->context.leased_coin},
                              {side[1].n->context.our_escrow, side[1].n->context.leased_coin},
                              bit);
          picked = true;
        }
        return gate.live() == 0;
      },
      300);
  for (auto& t : th) t.join();
  ASSERT_TRUE(done);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(side[i].error, "");
    ASSERT_TRUE(side[i].role);
  }
  // The higher-key side holds t; the chain agrees with that order exactly when the bit is 1.
  const int higher = side[0].n->context.adaptor_secret ? 0 : 1;
  EXPECT_EQ(*side[higher].role, bit ? Role::SH : Role::SL);
  EXPECT_EQ(*side[1 - higher].role, bit ? Role::SL : Role::SH);
  ASSERT_TRUE(miner.escrows_confirmed_at());
  EXPECT_EQ(testing::role_bit(side[0].n->context.our_escrow.txid,
                              side[1].n->context.our_escrow.txid, *miner.escrows_confirmed_at()),
            bit);

  // Both Setups spend their wallet's unit by key path, and both verify.
  auto rep = testing::verify_chain_signatures(log, chain);
  EXPECT_TRUE(rep.failures.empty()) << rep.failures.front();
  EXPECT_EQ(rep.key_path, 2u);
  EXPECT_EQ(rep.script_path, 0u);
}

INSTANTIATE_TEST_SUITE_P(RoleBit, FundingOverLoopback, ::testing::Values(1, 0));

}  // namespace
}  // namespace quorvane
