// Two wallets on one simulated chain that negotiated one swap, and helpers that begin their
// applications, fund both escrows through the live swap step, and cross into settlement.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chain/sim_chain.h"
#include "crypto/storage.h"
#include "platform/fs.h"
#include "settlement/state_machine.h"
#include "support/fake_chain.h"
#include "support/memory_transport.h"
#include "support/test_env.h"
#include "support/wallet_fixture.h"
#include "wallet/swap/app.h"
#include "wallet/storage/ledger.h"
#include "wallet/swap/negotiate.h"
#include "wallet/swap/runner_step.h"

namespace quorvane::app_test {

using namespace wallet;
using app::AppPhaseKind;
using app::AppTick;
using app::SwapApp;
using settlement::state_machine::PeerSession;
using settlement::state_machine::Role;
using store::SwapPhase;
using testing::FakeChain;
using testing::FakeClock;
using testing::TempDir;

inline constexpr uint8_t kRegtest = 0;
inline constexpr uint32_t kBlockXDelta = 144;

inline std::array<uint8_t, 32> fill32(uint8_t b) {
  std::array<uint8_t, 32> s;
  s.fill(b);
  return s;
}

// Collects progress lines.
struct Lines {
  std::vector<std::string> all;
  std::function<void(std::string)> sink() {
    return [this](std::string l) { all.push_back(std::move(l)); };
  }
  size_t count_prefix(std::string_view p) const {
    size_t n = 0;
    for (const auto& l : all) n += l.starts_with(p) ? 1 : 0;
    return n;
  }
};

// A reserve coin written straight into a wallet's ledger (the engine must be closed).
inline void add_reserve(const testing::FundedWallet& w, const tx::OutPoint& at, uint64_t value,
                        uint32_t key_index) {
  auto opened = ledger::Ledger::open(w.data_dir, *w.platform);
  ASSERT_TRUE(opened) << opened.error();
  ledger::LedgerContents contents;
  contents.phase0_acknowledged = opened->phase0_acknowledged();
  contents.next_key_index = std::max(opened->next_key_index(), key_index + 1);
  contents.coins = opened->coins();
  ledger::CoinRecord c;
  c.txid = at.txid;
  c.vout = at.vout;
  c.value_sats = value;
  c.coin_class = ledger::CoinClass::Reserve;
  c.state = ledger::CoinState::Unspent;
  c.purpose = keys::KeyPurpose::Reserve;
  c.key_index = key_index;
  c.confirm_height = 100;
  contents.coins.push_back(c);
  const auto blob = crypto::storage::seal(ledger::ledger_file_key(w.platform->platform_key()),
                                          ledger::serialize_ledger(contents));
  ASSERT_TRUE(blob);
  opened = fail(Error::abort("closed"));  // releases the ledger lock
  ASSERT_TRUE(platform::write_durable(w.data_dir / "ledger.bin", *blob));
}

struct TwoApps {
  TempDir dir;
  chain::SimChain chain{100};
  FakeClock clock{1'700'000'000};
  std::optional<testing::FundedWallet> w[2];
  std::optional<runner::NegotiatedSwap> n[2];
  std::optional<SwapApp> a[2];
  std::unique_ptr<settlement::state_machine::Transport> link[2];
  int sh = 0;  // the higher-key side, SH when the chain agrees with the key order
  uint32_t deadline = 0;

  // Wallets (each with a reserve coin of `reserve` sats when non-zero) and the negotiation.
  void build(uint64_t reserve = 0) {
    for (int i = 0; i < 2; ++i) {
      const auto seed = static_cast<uint8_t>(0x11 * (i + 1));
      auto fw = testing::make_funded_wallet(dir / ("w" + std::to_string(i)), chain, clock, seed);
      ASSERT_TRUE(fw) << fw.error();
      w[i].emplace(std::move(*fw));
      if (reserve) {
        w[i]->engine.reset();
        ASSERT_NO_FATAL_FAILURE(add_reserve(*w[i], reserve_outpoint(i), reserve, 900));
        auto e = testing::reopen_engine(*w[i], seed);
        ASSERT_TRUE(e) << e.error();
        w[i]->engine = std::move(*e);
      }
    }
    auto [t0, t1] = testing::memory_transport_pair();
    Result<runner::NegotiatedSwap> r[2] = {fail(Error::abort("not run")),
                                           fail(Error::abort("not run"))};
    std::thread th0([&, t = t0.get()] {
      r[0] = runner::negotiate_swap(*t, engine(0), chain, clock, kRegtest, w[0]->data_dir,
                                    fill32(0x31));
    });
    std::thread th1([&, t = t1.get()] {
      r[1] = runner::negotiate_swap(*t, engine(1), chain, clock, kRegtest, w[1]->data_dir,
                                    fill32(0x32));
    });
    th0.join();
    th1.join();
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(r[i]) << r[i].error();
      n[i].emplace(std::move(*r[i]));
    }
    sh = n[0]->context.adaptor_secret ? 0 : 1;
    auto [l0, l1] = testing::memory_transport_pair();
    link[0] = std::move(l0);
    link[1] = std::move(l1);
    deadline = chain.tip_height() + kBlockXDelta;
  }

  static tx::OutPoint reserve_outpoint(int i) {
    tx::OutPoint o;
    o.txid.fill(static_cast<uint8_t>(0xE0 + i));
    return o;
  }

  // Begins side i's application (its context moves in). The result is kept in `a[i]`.
  Result<void> begin(int i) {
    auto app = SwapApp::begin(engine(i), std::move(n[i]->context),
                              PeerSession(std::move(link[i]), id()), deadline, 0);
    if (!app) return fail(std::move(app).error());
    a[i].emplace(std::move(*app));
    return {};
  }
  void begin_both() {
    for (int i = 0; i < 2; ++i) {
      auto b = begin(i);
      ASSERT_TRUE(b) << b.error();
    }
  }

  engine::SwapEngine& engine(int i) { return *w[i]->engine; }
  // Side i's runner context on `view`, its progress lines going to `lines`.
  runner::StepContext ctx(int i, const chain::ChainView& view, Lines& lines,
                          const runner::StepOptions& options = {}) {
    return {engine(i), view, lines.sink(), w[i]->data_dir, options};
  }
  SwapApp& app(int i) { return *a[i]; }
  const runner::SwapArtifacts& artifacts(int i) const { return n[i]->artifacts; }
  const runner::SessionId& id() const { return n[0]->session_id; }
  std::optional<store::SwapRecord> record(int i) {
    auto r = engine(i).store().get(id());
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }
  // The side whose funding order is First.
  int first() const {
    return a[0]->funding_driver()->order() == orchestrator::FundingOrder::First ? 0 : 1;
  }

  // Funds both escrows through the live swap step on the simulated chain, the second one at a
  // height where the chain-derived role agrees with the key order (so the role/CSV guard
  // passes), and leaves both applications one poll before the crossing.
  void fund_both(Lines* lines = nullptr) {
    Lines scratch;
    Lines& out = lines ? *lines : scratch;
    const int f = first(), s = 1 - f;
    runner::StepFlags flags[2];
    auto step = [&](int i) {
      auto r = runner::swap_step(ctx(i, chain, out), app(i), artifacts(i), flags[i]);
      EXPECT_TRUE(r) << r.error();
      return r ? r->tick : AppTick::Kind::Wait;
    };
    ASSERT_EQ(step(s), AppTick::Kind::Wait);  // the second funder waits for the first
    ASSERT_EQ(step(f), AppTick::Kind::BroadcastSetup);
    chain.mine();
    const uint32_t first_height = chain.tip_height();
    ASSERT_EQ(step(s), AppTick::Kind::BroadcastSetup);

    const auto keys_of = [&](int i) {
      const auto& ctx = app(i).context();
      return std::pair{ctx.our_session_pubkey().value(), ctx.their_session_pubkey};
    };
    const auto [sh_key, sl_key] = keys_of(sh);
    const auto our_f = app(f).context().our_escrow.txid;
    const auto our_s = app(s).context().our_escrow.txid;
    uint32_t gap = 0;
    for (; gap < 11; ++gap) {
      const auto h = settlement::state_machine::role_hash(our_f, our_s, first_height + gap + 1);
      if (settlement::state_machine::role_from_hash(h, sh_key, sl_key) == Role::SH) break;
    }
    ASSERT_LT(gap, 11u) << "no agreeing height inside the co-funding window";
    chain.advance(gap);
    chain.mine();
  }

  // Polls both applications at once (the adaptor exchange needs both ends live).
  std::array<Result<AppTick>, 2> poll_both(const chain::ChainView& view) {
    std::array<Result<AppTick>, 2> out = {fail(Error::abort("not run")),
                                          fail(Error::abort("not run"))};
    std::thread th[2];
    for (int i = 0; i < 2; ++i)
      th[i] = std::thread([&, i] { out[i] = app(i).poll(engine(i), view); });
    for (auto& t : th) t.join();
    return out;
  }
};

}  // namespace quorvane::app_test
