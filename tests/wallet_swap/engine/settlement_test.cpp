// Entering settlement and stepping it: the role/CSV guard on the counterparty escrow's on-chain
// script, the adaptor exchange between two negotiated wallets, and the completion gate.
#include <gtest/gtest.h>

#include <thread>

#include "chain/sim_chain.h"
#include "crypto/point.h"
#include "crypto/scalar.h"
#include "settlement/state_machine.h"
#include "support/memory_transport.h"
#include "support/test_env.h"
#include "support/wallet_fixture.h"
#include "tx/escrow.h"
#include "wallet/swap/negotiate.h"

namespace quorvane::settlement_test {
namespace {

using namespace wallet;
using engine::SettlementEntry;
using engine::SettlementStep;
using settlement::state_machine::Funded;
using settlement::state_machine::Funding;
using settlement::state_machine::PeerSession;
using settlement::state_machine::Role;
using store::SwapPhase;
using testing::FakeClock;
using testing::TempDir;

constexpr uint8_t kRegtest = 0;

std::array<uint8_t, 32> secret_of(uint8_t fill) {
  std::array<uint8_t, 32> s;
  s.fill(fill);
  return s;
}

// Two wallets that negotiated one swap; both setups are mined at `funded_height`.
struct Negotiated {
  TempDir dir;
  chain::SimChain chain{100};
  FakeClock clock{1'700'000'000};
  std::optional<testing::FundedWallet> w[2];
  std::optional<runner::NegotiatedSwap> n[2];
  int sh = 0;  // index of the higher-key side (SH by key order)
  uint32_t funded_height = 0;

  void build(bool mine_setups = true) {
    for (int i = 0; i < 2; ++i) {
      auto fw = testing::make_funded_wallet(dir / ("w" + std::to_string(i)), chain, clock,
                                            static_cast<uint8_t>(0x11 * (i + 1)));
      ASSERT_TRUE(fw) << fw.error();
      w[i].emplace(std::move(*fw));
    }
    auto [t0, t1] = testing::memory_transport_pair();
    Result<runner::NegotiatedSwap> r0 = fail(Error::abort("not run"));
    Result<runner::NegotiatedSwap> r1 = fail(Error::abort("not run"));
    std::thread a([&] {
      r0 = runner::negotiate_swap(*t0, *w[0]->engine, chain, clock, kRegtest, w[0]->data_dir,
                                  secret_of(0x31));
    });
    std::thread b([&] {
      r1 = runner::negotiate_swap(*t1, *w[1]->engine, chain, clock, kRegtest, w[1]->data_dir,
                                  secret_of(0x32));
    });
    a.join();
    b.join();
    ASSERT_TRUE(r0) << r0.error();
    ASSERT_TRUE(r1) << r1.error();
    n[0].emplace(std::move(*r0));
    n[1].emplace(std::move(*r1));
    sh = n[0]->context.adaptor_secret ? 0 : 1;
    if (!mine_setups) return;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(chain.broadcast(n[i]->artifacts.setup_tx));
    chain.mine();
    funded_height = chain.tip_height();
  }

  engine::SwapEngine& engine(int i) { return *w[i]->engine; }
  engine::SwapContext& ctx(int i) { return n[i]->context; }
  const runner::SessionId& id() const { return n[0]->session_id; }
  std::optional<store::SwapRecord> record(int i) {
    auto r = engine(i).store().get(id());
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  std::filesystem::path possession_file(int i) {
    return w[i]->data_dir / (runner::hex32(id()) + ".possession");
  }
  std::filesystem::path lease_file(int i) {
    return w[i]->data_dir / "leases" / runner::hex32(id());
  }
};

Funded funded(std::unique_ptr<settlement::state_machine::Transport> t, const runner::SessionId& id,
              const settlement::params::Params& p, Role role, uint32_t height) {
  auto f = Funding(PeerSession(std::move(t), id), p).funded_manual(role, height);
  EXPECT_TRUE(f) << f.error();
  return std::move(*f);
}

// Runs enter_settlement on both sides at once, each over its end of a fresh memory link.
std::array<Result<SettlementEntry>, 2> enter_both(Negotiated& s, const chain::ChainView& chain) {
  auto [t0, t1] = testing::memory_transport_pair();
  t0->link()->recv_timeout = std::chrono::seconds(10);
  std::unique_ptr<settlement::state_machine::Transport> ends[2] = {std::move(t0), std::move(t1)};
  std::array<Result<SettlementEntry>, 2> out = {fail(Error::abort("not run")),
                                                fail(Error::abort("not run"))};
  std::thread th[2];
  for (int i = 0; i < 2; ++i) {
    th[i] = std::thread([&, i] {
      const Role role = i == s.sh ? Role::SH : Role::SL;
      auto f = funded(std::move(ends[i]), s.id(), s.engine(i).params(), role, s.funded_height);
      out[i] = s.engine(i).enter_settlement(std::move(f), role, s.ctx(i), chain);
    });
  }
  for (auto& t : th) t.join();
  return out;
}

std::string_view routed_text(const Result<SettlementEntry>& r) {
  if (!r) return "error";
  if (auto* x = std::get_if<SettlementEntry::RoutedToRefund>(&r->value)) return x->text;
  return "entered";
}

TEST(EnterSettlement, BothSidesEnterAndSettleThroughTheChain) {
  Negotiated s;
  ASSERT_NO_FATAL_FAILURE(s.build());
  auto entries = enter_both(s, s.chain);
  const int sh = s.sh, sl = 1 - s.sh;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(entries[i]) << entries[i].error();
    ASSERT_TRUE(std::holds_alternative<SettlementEntry::Entered>(entries[i]->value));
  }
  // t moved out; the leased coins are spent; SH records Signing, SL Released with its
  // possession record on disk.
  EXPECT_FALSE(s.ctx(sh).adaptor_secret);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(s.engine(i).ledger().find(s.ctx(i).leased_coin)->state, ledger::CoinState::Spent);
  EXPECT_EQ(s.record(sh)->phase, SwapPhase::Signing);
  EXPECT_EQ(s.record(sh)->s_height, s.funded_height);
  EXPECT_FALSE(s.record(sh)->possession_path);
  EXPECT_EQ(s.record(sl)->phase, SwapPhase::Released);
  EXPECT_EQ(s.record(sl)->possession_path, s.possession_file(sl).string());
  EXPECT_TRUE(std::filesystem::exists(s.possession_file(sl)));
  EXPECT_FALSE(std::filesystem::exists(s.possession_file(sh)));

  auto& sh_state = *std::get<SettlementEntry::Entered>(entries[sh]->value).state;
  auto& sl_state = *std::get<SettlementEntry::Entered>(entries[sl]->value).state;

  // SL before any reveal: Pending, nothing changes.
  auto pending = s.engine(sl).step_settlement(sl_state, s.ctx(sl), s.chain);
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_TRUE(std::holds_alternative<SettlementStep::Pending>(pending->value));
  EXPECT_EQ(s.record(sl)->phase, SwapPhase::Released);

  // SH completes: the record says Completed with the signature before the caller broadcasts.
  auto done = s.engine(sh).step_settlement(sh_state, s.ctx(sh), s.chain);
  ASSERT_TRUE(done) << done.error();
  auto* c = std::get_if<SettlementStep::Completed>(&done->value);
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->claim_hold);
  EXPECT_EQ(s.record(sh)->phase, SwapPhase::Completed);
  EXPECT_EQ(*s.record(sh)->completion, std::vector<uint8_t>(c->our_final_sig.begin(),
                                                             c->our_final_sig.end()));
  // A second tick answers the stored signature and writes nothing.
  auto again = s.engine(sh).step_settlement(sh_state, s.ctx(sh), s.chain);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<SettlementStep::Completed>(again->value).our_final_sig, c->our_final_sig);

  // SH's completion on the chain reveals t to SL, which claims with a hold.
  auto signed_tx = tx::finalize_key_spend(s.n[sh]->artifacts.sh_completion.tx, c->our_final_sig);
  ASSERT_TRUE(signed_tx);
  ASSERT_TRUE(s.chain.broadcast(*signed_tx)) << s.chain.broadcast(*signed_tx).error();
  auto claim = s.engine(sl).step_settlement(sl_state, s.ctx(sl), s.chain);
  ASSERT_TRUE(claim) << claim.error();
  auto* cc = std::get_if<SettlementStep::Completed>(&claim->value);
  ASSERT_NE(cc, nullptr);
  ASSERT_TRUE(cc->claim_hold);
  EXPECT_EQ(cc->claim_hold->reveal_height, s.chain.tip_height());
  EXPECT_EQ(s.record(sl)->phase, SwapPhase::Completed);
  auto claim_tx = tx::finalize_key_spend(s.n[sl]->artifacts.sl_completion.tx, cc->our_final_sig);
  ASSERT_TRUE(claim_tx);
  EXPECT_TRUE(s.chain.broadcast(*claim_tx));
}

TEST(EnterSettlement, WrongCsvCounterpartyEscrowRoutesToRefundBeforeSigning) {
  Negotiated s;
  ASSERT_NO_FATAL_FAILURE(s.build());
  // The chain gave each side the role opposite to the key order: each counterparty escrow
  // carries the other delay. Checked on each side alone; no peer is needed.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Role role = i == s.sh ? Role::SL : Role::SH;
    auto [t, other] = testing::memory_transport_pair();
    auto r = s.engine(i).enter_settlement(
        funded(std::move(t), s.id(), s.engine(i).params(), role, s.funded_height), role, s.ctx(i),
        s.chain);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(routed_text(r), engine::kCsvGuardRefusal);
    EXPECT_EQ(engine::kCsvGuardRefusal.size(), 304u);
    EXPECT_EQ(s.record(i)->phase, SwapPhase::AbortRefund);
    EXPECT_FALSE(std::filesystem::exists(s.lease_file(i)));
    EXPECT_FALSE(std::filesystem::exists(s.possession_file(i)));
    EXPECT_TRUE(other->link()->sent_by(0).empty());  // nothing signed, nothing sent
    EXPECT_EQ(s.engine(i).ledger().find(s.ctx(i).leased_coin)->state, ledger::CoinState::Leased);
  }
}

// A view that answers everything from the real chain but cannot report output scripts.
using chain::Amount;
using chain::Height;
using chain::OutPoint;
using chain::Script;
using chain::Txid;

class NoScriptView final : public chain::ChainView {
 public:
  explicit NoScriptView(const chain::SimChain& c) : c_(c) {}
  Height tip_height() const override { return c_.tip_height(); }
  std::optional<Height> funding_height(const OutPoint& op) const override {
    return c_.funding_height(op);
  }
  std::optional<Amount> funding_amount(const OutPoint& op) const override {
    return c_.funding_amount(op);
  }
  std::optional<Script> funding_spk(const OutPoint&) const override { return std::nullopt; }
  chain::SpendStatus spend_status(const OutPoint& op) const override {
    return c_.spend_status(op);
  }
  std::optional<Txid> spend_txid(const OutPoint& op) const override { return c_.spend_txid(op); }
  std::optional<std::array<uint8_t, 64>> spending_witness_sig(const OutPoint& op) const override {
    return c_.spending_witness_sig(op);
  }
  Result<Txid> broadcast(std::span<const uint8_t> raw) const override { return c_.broadcast(raw); }
  Result<std::pair<Txid, Txid>> submit_package(std::span<const uint8_t> p,
                                               std::span<const uint8_t> c) const override {
    return c_.submit_package(p, c);
  }

 private:
  const chain::SimChain& c_;
};

TEST(EnterSettlement, UnreadableCounterpartyScriptIsRefusedLikeAMismatch) {
  Negotiated s;
  ASSERT_NO_FATAL_FAILURE(s.build());
  NoScriptView view(s.chain);
  // Roles that agree with the key order: only the unreadable script stops the swap.
  auto entries = enter_both(s, view);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(entries[i]) << entries[i].error();
    EXPECT_EQ(routed_text(entries[i]), engine::kScriptUnreadableAbort);
    EXPECT_EQ(s.record(i)->phase, SwapPhase::AbortRefund);
    EXPECT_FALSE(std::filesystem::exists(s.possession_file(i)));
  }
}

TEST(EnterSettlement, BadCounterpartyPartialIsAnExchangeFailure) {
  Negotiated s;
  ASSERT_NO_FATAL_FAILURE(s.build());
  // SH signs a different SH-completion message: its partial does not verify at SL.
  s.ctx(s.sh).sh_completion_msg[0] ^= 1;
  auto entries = enter_both(s, s.chain);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(entries[i]) << entries[i].error();
    EXPECT_EQ(routed_text(entries[i]), engine::kExchangeFailedRefusal);
    EXPECT_EQ(s.record(i)->phase, SwapPhase::AbortRefund);
  }
  // SL refused SH's partials before it wrote its possession record or released anything.
  EXPECT_FALSE(std::filesystem::exists(s.possession_file(1 - s.sh)));
}

TEST(StepSettlement, ShPastTheBufferIsRoutedToItsRefund) {
  Negotiated s;
  ASSERT_NO_FATAL_FAILURE(s.build());
  auto entries = enter_both(s, s.chain);
  ASSERT_TRUE(entries[s.sh]) << entries[s.sh].error();
  auto& state = *std::get<SettlementEntry::Entered>(entries[s.sh]->value).state;
  const auto& p = s.engine(s.sh).params();
  s.chain.advance(p.delta_early - p.delta_buffer);  // tip = S + delta_early - delta_buffer
  auto r = s.engine(s.sh).step_settlement(state, s.ctx(s.sh), s.chain);
  ASSERT_TRUE(r) << r.error();
  auto* routed = std::get_if<SettlementStep::RoutedToRefund>(&r->value);
  ASSERT_NE(routed, nullptr);
  EXPECT_EQ(routed->text, "broadcast gate closed; refund is the exit");
  EXPECT_EQ(s.record(s.sh)->phase, SwapPhase::AbortRefund);
  EXPECT_FALSE(s.record(s.sh)->completion);

  // The refund is recorded once, and only from AbortRefund.
  ASSERT_TRUE(s.engine(s.sh).record_refunded(s.ctx(s.sh)));
  EXPECT_EQ(s.record(s.sh)->phase, SwapPhase::Refunded);
  s.engine(s.sh).abort(s.ctx(s.sh));  // a Refunded record is left alone
  EXPECT_EQ(s.record(s.sh)->phase, SwapPhase::Refunded);
}

TEST(SwapEngine, RecordFundingAndLeasesAcrossReopen) {
  Negotiated s;
  ASSERT_NO_FATAL_FAILURE(s.build());
  // Any one field different from the signed manifest is refused and writes nothing.
  auto other = s.engine(0).params();
  other.claim_confirm_allowance += 1;
  auto bad = s.engine(0).record_funding(s.ctx(0), store::Role::SH, other);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "record_funding: params do not match the signed manifest");
  EXPECT_FALSE(s.record(0));
  ASSERT_TRUE(s.engine(0).record_funding(s.ctx(0), store::Role::SH, s.engine(0).params()));
  EXPECT_EQ(s.record(0)->phase, SwapPhase::Funding);
  EXPECT_EQ(s.record(0)->our_escrow, s.ctx(0).our_escrow);
  EXPECT_EQ(s.record(0)->refund, s.ctx(0).pre_armed_refund);

  // record_refunded leaves a non-AbortRefund record alone; abort re-puts AbortRefund.
  ASSERT_TRUE(s.engine(0).record_refunded(s.ctx(0)));
  EXPECT_EQ(s.record(0)->phase, SwapPhase::Funding);
  s.engine(0).abort(s.ctx(0));
  s.engine(0).abort(s.ctx(0));
  EXPECT_EQ(s.record(0)->phase, SwapPhase::AbortRefund);

  // A second engine on the same directory is refused at the swap-record store.
  auto second = testing::reopen_engine(*s.w[0], 0x11);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "another process holds this swap store (single-instance)");

  // At open, a lease held by a live record stays; so does one whose swap has no record but a
  // recovery sidecar (its Setup may be on the wire): only the chain frees that one.
  for (int i = 0; i < 2; ++i) {
    s.w[i]->engine.reset();
    auto e = testing::reopen_engine(*s.w[i], static_cast<uint8_t>(0x11 * (i + 1)));
    ASSERT_TRUE(e) << e.error();
    s.w[i]->engine = std::move(*e);
  }
  EXPECT_EQ(s.engine(0).ledger().find(s.ctx(0).leased_coin)->state, ledger::CoinState::Leased);
  EXPECT_EQ(s.engine(1).ledger().find(s.ctx(1).leased_coin)->state, ledger::CoinState::Leased);
  // The chain tells where it went: into the Setup, which a block holds.
  ASSERT_TRUE(s.engine(1).reconcile_with_chain(s.chain));
  EXPECT_EQ(s.engine(1).ledger().find(s.ctx(1).leased_coin)->state, ledger::CoinState::Spent);
  auto live = s.engine(0).live_lessees();
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, std::vector<store::SwapId>{s.id()});

  // Once Refunded, the swap no longer holds its lease.
  ASSERT_TRUE(s.engine(0).record_refunded(s.ctx(0)));
  EXPECT_EQ(s.record(0)->phase, SwapPhase::Refunded);
  live = s.engine(0).live_lessees();
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->empty());
}

TEST(SwapEngine, CompletionSignatureOfARecord) {
  store::SwapRecord r;
  auto none = engine::completion_sig_from(r);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "completed record missing its completion signature");
  r.completion = std::vector<uint8_t>(63, 1);
  auto short_sig = engine::completion_sig_from(r);
  ASSERT_FALSE(short_sig);
  EXPECT_EQ(short_sig.error().message(), "completion signature is not 64 bytes");
  r.completion = std::vector<uint8_t>(64, 2);
  auto ok = engine::completion_sig_from(r);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[63], 2);
}

TEST(SwapEngine, OrphanLeasesReturnUnlessKept) {
  Negotiated s;
  ASSERT_NO_FATAL_FAILURE(s.build(/*mine_setups=*/false));
  // Leases taken by a negotiation whose swap has no record yet: kept while the caller names the
  // swap as still negotiating, released otherwise.
  const std::vector<store::SwapId> negotiating = {s.id()};
  auto kept = s.engine(0).reconcile_leases_with_chain_keeping(s.chain, negotiating);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(kept->released.empty());
  EXPECT_EQ(s.engine(0).ledger().find(s.ctx(0).leased_coin)->state, ledger::CoinState::Leased);
  auto all = s.engine(0).reconcile_with_chain(s.chain);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->leases.released, std::vector<tx::OutPoint>{s.ctx(0).leased_coin});
  EXPECT_TRUE(all->swept_reserves.empty());
  EXPECT_EQ(s.engine(0).ledger().find(s.ctx(0).leased_coin)->state, ledger::CoinState::Unspent);
}

}  // namespace
}  // namespace quorvane::settlement_test
