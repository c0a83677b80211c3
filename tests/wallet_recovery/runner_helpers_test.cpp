// The runner helpers over the swap-record store and the sidecar: stored refund bytes, the move to
// Refunded, our completion rebuilt from the sidecar, and the settlement output registration.
#include <gtest/gtest.h>

#include "chain/sim_chain.h"
#include "recovery_fixture.h"
#include "support/fake_chain.h"
#include "tx/escrow.h"
#include "wallet/recovery/recovery_apply.h"

namespace quorvane::wallet_recovery_test {
namespace {

using namespace wallet::runner;
using settlement::refund::PreArmedRefund;
using wallet::store::Role;

const Bytes kRefund = {0x02, 0x00, 0x00, 0x00, 0x01};

SwapRecord with_refund(uint8_t tag, SwapPhase phase, Role role = Role::SH) {
  SwapRecord r = bare_record(tag, role);
  r.phase = phase;
  r.our_escrow = outpoint(0xE1);
  r.their_escrow = outpoint(0xE2);
  r.s_height = 700;
  r.refund = PreArmedRefund::from_signed_tx(kRefund, 844).value();
  r.completion = Bytes(64, 0xC0);
  r.possession_path = "/nowhere.possession";
  return r;
}

// The rate a refund bump aims at never sits below what the node relays: the floor raises the
// 2 sat/vB fallback, an estimate and an override alike.
TEST(RunnerHelpers, ChosenFeerateIsNeverBelowTheNodesFloor) {
  struct Case {
    std::optional<uint64_t> override_rate, estimate, floor;
    uint64_t rate;
    std::string_view label;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, 2, "fallback"},
      {std::nullopt, std::nullopt, 1, 2, "fallback"},
      {std::nullopt, std::nullopt, 50, 50, "node floor"},
      {std::nullopt, 12, 1, 12, "estimate"},
      {std::nullopt, 12, 50, 50, "node floor"},
      {60, std::nullopt, 50, 60, "override"},
      {10, std::nullopt, 50, 50, "node floor"},
      {10, 30, std::nullopt, 10, "override"},
  };
  testing::FakeChain chain;
  for (const auto& c : cases) {
    chain.set_fee_rate(c.estimate);
    chain.set_fee_floor(c.floor);
    const auto [rate, label] = chosen_feerate(chain, c.override_rate);
    EXPECT_EQ(rate, c.rate) << c.override_rate.value_or(0) << " " << c.estimate.value_or(0) << " "
                            << c.floor.value_or(0);
    EXPECT_EQ(label, c.label);
  }
}

TEST(RunnerHelpers, RefundBytesOfARecord) {
  WalletDir w;
  EXPECT_EQ(rec_refund_bytes(w.store(), sid(1)).value(), Bytes{});
  put_along(w.store(), bare_record(2));
  EXPECT_EQ(rec_refund_bytes(w.store(), sid(2)).value(), Bytes{});
  put_along(w.store(), with_refund(3, SwapPhase::AbortRefund));
  EXPECT_EQ(rec_refund_bytes(w.store(), sid(3)).value(), kRefund);
}

TEST(RunnerHelpers, AdvanceToRefundedFollowsThePhaseTable) {
  // Called once our refund is confirmed: every phase ends Refunded, a Completed or Completing
  // record too (its completion never took their escrow).
  const SwapPhase phases[] = {SwapPhase::Funding, SwapPhase::AbortRefund, SwapPhase::Refunded,
                              SwapPhase::Completed, SwapPhase::Completing};
  WalletDir w;
  uint8_t tag = 0x10;
  for (const SwapPhase from : phases) {
    SCOPED_TRACE(std::string(wallet::store::to_string(from)));
    const SwapRecord r = with_refund(++tag, from);
    put_along(w.store(), r);
    const auto moved = advance_to_refunded(w.store(), r.swap_session_id);
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_TRUE(*moved);
    SwapRecord want = r;
    want.phase = SwapPhase::Refunded;
    EXPECT_EQ(w.get(r.swap_session_id), want);
  }
  // No record: nothing written, and nothing said to have moved.
  const auto none = advance_to_refunded(w.store(), sid(0x99));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_FALSE(w.get(sid(0x99)).has_value());
}

TEST(RunnerHelpers, RecoveredCompletionUsesOurRoleTemplate) {
  WalletDir w;
  std::array<uint8_t, 64> sig;
  sig.fill(0x5A);
  // No sidecar: nothing, whatever the store says.
  EXPECT_EQ(recovered_completion_bytes(w.store(), w.path(), sid(4), sig).value(), std::nullopt);

  SwapArtifacts a;
  a.session_id = sid(4);
  a.setup_tx = {0x01};
  a.sh_completion.tx = completion_template(outpoint(0xA1), Bytes(34, 0x51), 1000);
  a.sl_completion.tx = completion_template(outpoint(0xA2), Bytes(34, 0x52), 2000);
  a.pre_armed_refund = kRefund;
  a.destination_spk = Bytes(34, 0x52);
  ASSERT_TRUE(persist_artifacts(w.path(), a).has_value());

  auto vanished = recovered_completion_bytes(w.store(), w.path(), sid(4), sig);
  ASSERT_FALSE(vanished.has_value());
  EXPECT_EQ(vanished.error(), Error::ordering("completion recovery on a vanished record"));

  for (Role role : {Role::SH, Role::SL}) {
    SCOPED_TRACE(int(role));
    WalletDir v;
    a.session_id = sid(5);
    ASSERT_TRUE(persist_artifacts(v.path(), a).has_value());
    put_along(v.store(), with_refund(5, SwapPhase::Completed, role));
    auto bytes = recovered_completion_bytes(v.store(), v.path(), sid(5), sig).value();
    ASSERT_TRUE(bytes.has_value());
    auto t = tx::Transaction::decode(*bytes).value();
    const auto& tmpl = role == Role::SL ? a.sl_completion.tx : a.sh_completion.tx;
    EXPECT_EQ(t.txid(), tmpl.txid());
    ASSERT_EQ(t.inputs[0].witness.size(), 1u);
    EXPECT_EQ(t.inputs[0].witness[0], Bytes(sig.begin(), sig.end()));
  }
}

TEST(RunnerHelpers, SettlementOutputIsRegisteredAtItsHeightOrTheTip) {
  WalletDir w;
  testing::FakeChain chain;
  chain.set_tip(950);
  Lines out;
  const StepContext ctx{*w.engine, chain, out.sink(), w.path(), {}};
  const Bytes dest =
      wallet::runner::derived_spk(w.engine->keys(), wallet::keys::KeyPurpose::SwapDestination, 17)
          .value();
  SwapArtifacts a;
  a.session_id = sid(6);
  a.sh_completion.tx = completion_template(outpoint(0xA1), dest, 1000);
  a.sl_completion.tx = a.sh_completion.tx;
  a.destination_spk = dest;
  a.destination_key_index = 17;

  // No sidecar yet: the line says what to do instead.
  const Bytes paying = tx::Transaction(completion_template(outpoint(0xB0), dest, 777'000)).encode();
  register_settlement_output(ctx, sid(6), paying);
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0], hex32(sid(6)) +
                              ": no artifacts sidecar — received output NOT registered in the "
                              "ledger (recover it by SwapDestination key derivation)");
  ASSERT_TRUE(persist_artifacts(w.path(), a).has_value());
  out.lines.clear();

  // Nothing pays our script, or the bytes are no transaction: silent, nothing recorded.
  const Bytes elsewhere =
      tx::Transaction(completion_template(outpoint(0xB1), Bytes(34, 0x53), 5000)).encode();
  register_settlement_output(ctx, sid(6), elsewhere);
  register_settlement_output(ctx, sid(6), Bytes{0x01, 0x02});
  EXPECT_TRUE(out.lines.empty());
  EXPECT_TRUE(w.engine->ledger().coins().empty());

  // Output 0 pays us; the chain cannot say where it confirmed: registered at the tip.
  const Txid paying_txid = tx::Transaction::decode(paying)->txid();
  register_settlement_output(ctx, sid(6), paying);
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0], hex32(sid(6)) + ": settlement output " + tx::txid_hex(paying_txid) +
                              ":0 registered (777000 sats)");
  {
    const auto* coin = w.engine->ledger().find({paying_txid, 0});
    ASSERT_NE(coin, nullptr);
    EXPECT_EQ(coin->value_sats, 777'000u);
    EXPECT_EQ(coin->key_index, 17u);
    EXPECT_EQ(coin->confirm_height, 950u);
    EXPECT_FALSE(coin->marker);
  }
  // Again: the ledger refuses the duplicate and the call stays silent.
  out.lines.clear();
  register_settlement_output(ctx, sid(6), paying);
  EXPECT_TRUE(out.lines.empty());

  // A second transaction paying us at output 1, confirmed at 940: that height is kept, and the
  // registration survives a reopen.
  tx::Transaction second = completion_template(outpoint(0xB2), Bytes(34, 0x54), 1);
  second.outputs.push_back({888, dest});
  const OutPoint second_out{second.txid(), 2};
  chain.confirm(second_out, 940);
  register_settlement_output(ctx, sid(6), second.encode());
  w.reopen();
  const auto* coin = w.engine->ledger().find(second_out);
  ASSERT_NE(coin, nullptr);
  EXPECT_EQ(coin->confirm_height, 940u);
  EXPECT_EQ(coin->value_sats, 888u);
}

}  // namespace
}  // namespace quorvane::wallet_recovery_test
