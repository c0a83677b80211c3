// Two wallets on one simulated chain that negotiated a swap and entered settlement together:
// SH's record is Signing, SL's Released with its possession record on disk.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "chain/sim_chain.h"
#include "settlement/state_machine.h"
#include "support/memory_transport.h"
#include "support/test_env.h"
#include "support/wallet_fixture.h"
#include "wallet/swap/negotiate.h"
#include "wallet/swap/swap_engine.h"

namespace quorvane::wallet_recovery_test {

// Test state for one swap between wallets 0 and 1; build() must run first, since id(), engine(),
// data_dir() and record() read n[0] or w[i], which stay empty until then.
struct SwapPair {
  testing::TempDir dir;
  chain::SimChain chain{100};
  testing::FakeClock clock{1'700'000'000};
  std::optional<testing::FundedWallet> w[2];
  std::optional<wallet::runner::NegotiatedSwap> n[2];
  // The settlement state each side entered with; complete_sh() steps state[sh], and
  // lose_record-style callers reset it to drop a side's live state.
  std::unique_ptr<settlement::state_machine::Possessing> state[2];
  int sh = 0;
  uint32_t funded_height = 0;

  // The seed of wallet `i`'s keys.
  static uint8_t seed_of(int i) { return static_cast<uint8_t>(0x11 * (i + 1)); }

  // The learner is always the other index: with sh == 1, sl() is 0.
  int sl() const { return 1 - sh; }
  wallet::engine::SwapEngine& engine(int i) { return *w[i]->engine; }
  const wallet::runner::SessionId& id() const { return n[0]->session_id; }
  const std::filesystem::path& data_dir(int i) const { return w[i]->data_dir; }
  // Dereferences the stored record, so the swap must currently be in wallet i's store.
  wallet::store::SwapRecord record(int i) { return *engine(i).store().get(id()).value(); }

  // Negotiates, mines both Setups and enters settlement on both sides. With `chain_roles` the
  // Setups confirm at a height whose role hash gives each side the role of its key order, as on a
  // real chain where only such swaps settle.
  void build(bool chain_roles = false) {
    for (int i = 0; i < 2; ++i) {
      auto fw = testing::make_funded_wallet(dir / ("w" + std::to_string(i)), chain, clock,
                                            seed_of(i));
      ASSERT_TRUE(fw) << fw.error();
      w[i].emplace(std::move(*fw));
    }
    {
      auto [t0, t1] = testing::memory_transport_pair();
      // Both results start as failures, so a side whose thread never assigns still fails the check
      // at 277.
      Result<wallet::runner::NegotiatedSwap> r[2] = {fail(Error::abort("not run")),
                                                     fail(Error::abort("not run"))};
      settlement::state_machine::Transport* ends[2] = {t0.get(), t1.get()};
      std::thread th[2];
      for (int i = 0; i < 2; ++i) {
        // Each thread takes i by value and the rest by reference; the joins at 275 come before r
        // is read, so those references stay valid.
        th[i] = std::thread([&, i] {
          std::array<uint8_t, 32> secret;
          // The two sides negotiate with different 32-byte secrets: all 0x31 for wallet 0, all
          // 0x32 for wallet 1.
          secret.fill(static_cast<uint8_t>(0x31 + i));
          r[i] = wallet::runner::negotiate_swap(*ends[i], engine(i), chain, clock, 0, data_dir(i),
                                                secret);
        });
      }
      for (auto& t : th) t.join();
      for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(r[i]) << r[i].error();
        n[i].emplace(std::move(*r[i]));
      }
    }
    // The side whose negotiated context holds the adaptor secret is the secret holder.
    sh = n[0]->context.adaptor_secret ? 0 : 1;
    if (chain_roles) {
      const auto a = wallet::runner::txid_of(n[0]->artifacts.setup_tx).value();
      const auto b = wallet::runner::txid_of(n[1]->artifacts.setup_tx).value();
      // The Setups are mined in the block after the tip, so blocks are mined until that next
      // height's role hash has its last byte odd; if height 101 gives an even byte, one block is
      // mined and 102 is tried.
      while ((settlement::state_machine::role_hash(a, b, chain.tip_height() + 1)[31] & 1) != 1)
        chain.mine();
    }
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(chain.broadcast(n[i]->artifacts.setup_tx));
    chain.mine();
    // Both Setups confirm in this one block, and its height is what funded_manual is given below.
    funded_height = chain.tip_height();

    using settlement::state_machine::Role;
    auto [t0, t1] = testing::memory_transport_pair();
    // Only wallet 0's end waits up to 10 seconds for a message.
    t0->link()->recv_timeout = std::chrono::seconds(10);
    std::unique_ptr<settlement::state_machine::Transport> ends[2] = {std::move(t0), std::move(t1)};
    Result<wallet::engine::SettlementEntry> out[2] = {fail(Error::abort("not run")),
                                                      fail(Error::abort("not run"))};
    std::thread th[2];
    for (int i = 0; i < 2; ++i) {
      th[i] = std::thread([&, i] {
        const Role role = i == sh ? Role::SH : Role::SL;
        auto f = settlement::state_machine::Funding(
                     settlement::state_machine::PeerSession(std::move(ends[i]), id()),
                     engine(i).params())
                     .funded_manual(role, funded_height);
        if (!f) {
          out[i] = fail(f.error());
          return;
        }
        out[i] = engine(i).enter_settlement(std::move(*f), role,
                                            n[i]->context, chain);
      });
    }
    for (auto& t : th) t.join();
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(out[i]) << out[i].error();
      // Any outcome other than Entered fails here, leaving state[i] empty.
      auto* entered = std::get_if<wallet::engine::SettlementEntry::Entered>(&out[i]->value);
      ASSERT_NE(entered, nullptr);
      state[i] = std::move(entered->state);
    }
  }

  // The swapped coins of wallet `i`'s ledger, by value.
  std::vector<uint64_t> swapped_coins(int i) {
    std::vector<uint64_t> out;
    for (const auto& c : engine(i).ledger().coins())
      if (c.coin_class == wallet::ledger::CoinClass::Swapped) out.push_back(c.value_sats);
    return out;
  }

  // SH's completion, recorded Completed and broadcast; answers its final signature.
  std::array<uint8_t, 64> complete_sh() {
    // SH's next step is expected to be Completed; std::get throws if it is any other alternative.
    auto step = engine(sh).step_settlement(*state[sh], n[sh]->context, chain);
    EXPECT_TRUE(step) << step.error();
    auto sig = std::get<wallet::engine::SettlementStep::Completed>(step->value).our_final_sig;
    auto bytes = tx::finalize_key_spend(n[sh]->artifacts.sh_completion.tx, sig).value();
    // The completion only reaches the mempool; callers mine to confirm it.
    EXPECT_TRUE(chain.broadcast(bytes));
    return sig;
  }
};

}  // namespace quorvane::wallet_recovery_test
