// Two parties of one swap with real escrows, completions and pre-armed refunds, and a runner that
// takes both through funding and the adaptor exchange on two threads over the in-memory link.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "crypto/adaptor.h"
#include "crypto/point.h"
#include "crypto/scalar.h"
#include "platform/random.h"
#include "settlement/possession.h"
#include "settlement/state_machine.h"
#include "support/fake_chain.h"
#include "support/memory_transport.h"
#include "support/test_env.h"
#include "support/test_params.h"
#include "tx/escrow.h"
#include "tx/spend.h"

namespace quorvane::settlement::state_machine::fx {

using crypto::SecretArray;
using crypto::ValidatedPoint;

inline Params test_params() {
  Params p = testing::small_params();
  p.claim_confirm_allowance = 6;
  return p;
}

// Each escrow holds this amount. The fake chain output, the refunds and both completions are all
// built with it, so they agree on the value being spent.
inline uint64_t escrow_value(const Params& p) {
  return p.tier_d_sats + p.delta_fee_sats - p.anchor_sats - p.setup_fee_sats;
}

inline std::array<uint8_t, 32> random32() {
  std::array<uint8_t, 32> b{};
  EXPECT_TRUE(platform::fill_random(b).has_value());
  return b;
}

// Draws again until Scalar::from_bytes accepts the bytes and the scalar is non-zero.
inline SecretArray<32> random_secret() {
  for (;;) {
    auto b = random32();
    auto s = crypto::Scalar::from_bytes(b);
    if (s && !s->is_zero()) return SecretArray<32>(std::span<const uint8_t, 32>(b));
  }
}

// Computes sk times the generator, then parses the compressed encoding back into a ValidatedPoint.
inline ValidatedPoint public_key(const SecretArray<32>& sk) {
  auto s = crypto::Scalar::from_bytes(sk.span());
  return *ValidatedPoint::from_bytes(crypto::MaybePoint::base_mul(*s).point().compressed());
}

struct Party {
  // session_key is built from session_secret, which is declared first and so is already set when
  // session_key is initialized.
  explicit Party(SecretArray<32> sk)
      : session_secret(std::move(sk)), session_key(public_key(session_secret)) {}
  SecretArray<32> session_secret;
  ValidatedPoint session_key;
  SecretArray<32> refund_secret = random_secret();
  tx::OutPoint escrow_op;
  uint32_t escrow_height = 0;
  std::optional<tx::Escrow> escrow;
  tx::Bytes destination;  // P2TR of a fresh key
  // SH is only a default; make_swap replaces it with the role drawn from the chain.
  Role role = Role::SH;
  // Each party gets its own lease and store directories, which inputs_for passes into its
  // exchange.
  testing::TempDir lease_dir;
  testing::TempDir store_dir;
};

// Everything both parties agreed on during negotiation.
struct Swap {
  Params params = test_params();
  std::unique_ptr<Party> p[2];
  SessionId session_id{};
  tx::SpendTx sh_completion;  // spends the SL party's escrow, pays SH
  tx::SpendTx sl_completion;  // spends the SH party's escrow, pays SL
  std::optional<refund::PreArmedRefund> refunds[2];
  SecretArray<32> platform_key[2];
  testing::FakeChain chain;

  // Party indices are 0 and 1; the counterpart of party i is always 1 - i.
  int sh() const { return p[0]->role == Role::SH ? 0 : 1; }
  int sl() const { return 1 - sh(); }
  Party& party(Role r) { return *p[r == Role::SH ? sh() : sl()]; }
};

// A swap whose escrows confirmed at the given heights (txids random unless given).
inline std::unique_ptr<Swap> make_swap(uint32_t h0 = 1000, uint32_t h1 = 1002) {
  auto s = std::make_unique<Swap>();
  for (int i = 0; i < 2; ++i) {
    s->p[i] = std::make_unique<Party>(random_secret());
    s->p[i]->escrow_op.txid = random32();
    s->p[i]->escrow_op.vout = 0;
    s->p[i]->escrow_height = i == 0 ? h0 : h1;
    s->p[i]->destination = tx::p2tr_script(*tx::xonly_public_key(random_secret().span()));
    s->platform_key[i] = random_secret();
  }
  // S is the later of the two confirmation heights, the same height await_funded uses for the role
  // hash.
  const uint32_t S = std::max(h0, h1);
  // The funding test shows role_hash gives the same result whichever txid comes first, so party
  // order does not matter here.
  const auto rh = role_hash(s->p[0]->escrow_op.txid, s->p[1]->escrow_op.txid, S);
  for (int i = 0; i < 2; ++i)
    s->p[i]->role = role_from_hash(rh, s->p[i]->session_key, s->p[1 - i]->session_key);
  EXPECT_NE(s->p[0]->role, s->p[1]->role);
  s->session_id = *swap_session_id(s->p[0]->session_key, s->p[1]->session_key);

  // One aggregated internal key, the same whatever the order of the two session keys, sits under
  // both escrows.
  auto internal = canonical_internal_key(s->p[0]->session_key, s->p[1]->session_key).value();
  const Params& prm = s->params;
  for (int i = 0; i < 2; ++i) {
    Party& me = *s->p[i];
    // The SH party's escrow carries the late delay, the SL party's the early one.
    const uint32_t csv = me.role == Role::SH ? prm.delta_early + prm.margin : prm.delta_early;
    auto refund_x = *tx::xonly_public_key(me.refund_secret.span());
    me.escrow = tx::Escrow::create(internal.x_bytes(), refund_x, csv).value();
    // The output is recorded with its value and script at the party's height, for await_funded and
    // later spends to find.
    s->chain.confirm(me.escrow_op, me.escrow_height, escrow_value(prm), me.escrow->script_pubkey);
    // Each refund is armed against its own escrow's outpoint, value and confirmation height.
    s->refunds[i] = refund::PreArmedRefund::arm(*me.escrow, me.escrow_op, escrow_value(prm),
                                                me.refund_secret.span(), me.destination,
                                                prm.tier_d_sats, prm.anchor_sats, me.escrow_height)
                        .value();
  }
  Party& sh = *s->p[s->sh()];
  Party& sl = *s->p[s->sl()];
  s->sh_completion = tx::build_completion(*sl.escrow, sl.escrow_op, escrow_value(prm),
                                          sh.destination, prm.tier_d_sats, prm.anchor_sats)
                         .value();
  s->sl_completion = tx::build_completion(*sh.escrow, sh.escrow_op, escrow_value(prm),
                                          sl.destination, prm.tier_d_sats, prm.anchor_sats)
                         .value();
  // The tip is placed one block above S.
  s->chain.set_tip(S + 1);
  return s;
}

// The inputs party i hands to its exchange (t drawn here for SH).
inline ExchangeInputs inputs_for(Swap& s, int i) {
  Party& me = *s.p[i];
  Party& sh = *s.p[s.sh()];
  Party& sl = *s.p[s.sl()];
  // generate() returns the secret first and the point second; only the SH party receives a secret,
  // and the SL party's stays empty.
  std::optional<crypto::AdaptorSecret> t;
  if (me.role == Role::SH) t = std::move(crypto::AdaptorSecret::generate()->first);
  // Secrets are cloned, so the Swap keeps its own copies after the inputs are moved into a thread.
  return ExchangeInputs{
      *s.refunds[i],
      me.lease_dir.path(),
      me.store_dir.path(),
      s.platform_key[i].clone(),
      me.session_secret.clone(),
      s.p[1 - i]->session_key,
      s.sh_completion.sighash,
      s.sl_completion.sighash,
      std::move(t),
      sl.escrow->merkle_root,
      sl.escrow->output_key,
      sh.escrow->merkle_root,
      sh.escrow->output_key,
  };
}

// Both results start empty and are filled once each thread finishes; `link` lets a test inspect
// the traffic afterwards.
struct RunOutcome {
  std::optional<Result<Possessing>> result[2];
  std::shared_ptr<testing::MemoryLink> link;  // side i is party i
};

// Runs both parties on their own threads: Funding -> await_funded -> run_adaptor_exchange.
// `tweak` may change each party's inputs and script the link before the threads start.
inline RunOutcome run_exchange(Swap& s, const std::function<void(int, ExchangeInputs&)>& tweak = {},
                               const std::function<void(testing::MemoryLink&)>& script = {}) {
  auto [t0, t1] = testing::memory_transport_pair();
  RunOutcome out;
  out.link = t0->link();
  // The 20-second receive timeout keeps a stalled peer from hanging the test.
  out.link->recv_timeout = std::chrono::seconds(20);
  // `script` runs before any thread starts, so it is in place for the first message.
  if (script) script(*out.link);
  std::unique_ptr<Transport> ends[2] = {std::move(t0), std::move(t1)};
  std::optional<ExchangeInputs> in[2];
  for (int i = 0; i < 2; ++i) {
    in[i].emplace(inputs_for(s, i));
    // Inputs are built and tweaked here on the calling thread, before either party starts running.
    if (tweak) tweak(i, *in[i]);
  }
  std::future<Result<Possessing>> fut[2];
  for (int i = 0; i < 2; ++i) {
    // Each thread owns its transport end and inputs by move. The Swap is shared by reference, so
    // both parties read the same chain.
    fut[i] = std::async(
        std::launch::async,
        [&s, i, end = std::move(ends[i]), inp = std::move(*in[i])]() mutable -> Result<Possessing> {
          Funding f(PeerSession(std::move(end), s.session_id), s.params);
          // QV_TRY returns the funding error early, so the adaptor exchange runs only after
          // await_funded succeeds.
          auto funded =
              QV_TRY(std::move(f).await_funded(s.chain, s.p[i]->escrow_op, s.p[1 - i]->escrow_op,
                                               s.p[i]->session_key, s.p[1 - i]->session_key));
          return std::move(funded).run_adaptor_exchange(std::move(inp));
        });
  }
  // get() blocks until each party's thread has finished, so both results are filled before
  // returning.
  for (int i = 0; i < 2; ++i) out.result[i].emplace(fut[i].get());
  return out;
}

inline std::array<uint8_t, 32> receipt_for(const refund::PreArmedRefund& r) {
  return r.fingerprint();
}

}  // namespace quorvane::settlement::state_machine::fx
