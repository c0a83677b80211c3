// A two-party signing run for tests: two random signers, each with its own lease directory and
// its pair of sessions, producing the pre-signatures of two completions bound to one T.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "crypto/adaptor.h"
#include "crypto/musig2.h"
#include "platform/random.h"
#include "signing/lease.h"
#include "signing/session.h"
#include "support/test_env.h"

namespace quorvane::signing::fixture {

// A failed random fill is recorded as a non-fatal test failure.
inline std::array<uint8_t, 32> random32() {
  std::array<uint8_t, 32> b;
  EXPECT_TRUE(platform::fill_random(b).has_value());
  return b;
}

struct Signer {
  crypto::SecretArray<32> sk;
  crypto::ValidatedPoint pk;
};

// Draws new bytes until they form a non-zero Scalar. The public key is s·G, passed through its
// compressed bytes to get a ValidatedPoint.
inline Signer random_signer() {
  for (;;) {
    auto b = random32();
    auto s = crypto::Scalar::from_bytes(b);
    if (!s || s->is_zero()) continue;
    auto pk = crypto::MaybePoint::base_mul(*s).point();
    return Signer{crypto::SecretArray<32>(std::span<const uint8_t, 32>(b)),
                  *crypto::ValidatedPoint::from_bytes(pk.compressed())};
  }
}

// Key context over the two keys in byte order, Taproot-tweaked when a merkle root is given.
inline KeyAggContext context_for(const Signer& a, const Signer& b,
                                 const std::optional<std::array<uint8_t, 32>>& root) {
  // Sorting the keys by bytes gives the same context whichever signer is passed first; the
  // swapped-key-order case in the reader test shows the order matters.
  std::array<crypto::musig2::PubKey, 2> keys = {a.pk.to_bytes(), b.pk.to_bytes()};
  if (keys[1] < keys[0]) std::swap(keys[0], keys[1]);
  auto ctx = KeyAggContext::aggregate(keys);
  EXPECT_TRUE(ctx.has_value());
  if (root) ctx = ctx->with_taproot_tweak(*root);
  EXPECT_TRUE(ctx.has_value());
  return *ctx;
}

struct RunResult {
  crypto::CompletePreSig first;   // over msg1
  crypto::CompletePreSig second;  // over msg2
  KeyAggContext ctx;
};

// On failure, records a non-fatal failure naming the condition and returns nullopt from the
// enclosing function. It is usable only in functions that return an optional.
#define QV_FX_REQUIRE(cond)            \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    return std::nullopt;               \
  }

// Runs both parties through lease, begin, commit_and_reveal, aggregation, signing, verification
// and assembly, as the adaptor exchange strings them together.
inline std::optional<RunResult> run_swap(const Signer& a, const Signer& b,
                                         const crypto::AdaptorPoint& t,
                                         const std::array<uint8_t, 32>& msg1,
                                         const std::array<uint8_t, 32>& msg2,
                                         const std::optional<std::array<uint8_t, 32>>& root) {
  // Each party has its own directory, because a second lease for the same swap id in one directory
  // is refused.
  testing::TempDir dir_a, dir_b;
  auto swap_id = random32();
  auto ctx = context_for(a, b, root);
  auto lease_a = SingleSignerLease::acquire_in(dir_a.path(), swap_id);
  auto lease_b = SingleSignerLease::acquire_in(dir_b.path(), swap_id);
  QV_FX_REQUIRE(lease_a && lease_b);
  auto a1 = SigningSession::begin(*lease_a, ctx, a.sk.span(), msg1);
  auto a2 = SigningSession::begin(*lease_a, ctx, a.sk.span(), msg2);
  auto b1 = SigningSession::begin(*lease_b, ctx, b.sk.span(), msg1);
  auto b2 = SigningSession::begin(*lease_b, ctx, b.sk.span(), msg2);
  QV_FX_REQUIRE(a1 && a2 && b1 && b2);
  auto na = commit_and_reveal(*a1, *a2);
  auto nb = commit_and_reveal(*b1, *b2);
  QV_FX_REQUIRE(na && nb);
  // The nonces are paired by completion: the first nonces of both parties aggregate for msg1, and
  // the second ones for msg2.
  auto agg1 = aggregate_nonces(na->first, nb->first);
  auto agg2 = aggregate_nonces(na->second, nb->second);
  auto pa1 = SigningSession::sign_partial(std::move(*a1), agg1, t);
  auto pa2 = SigningSession::sign_partial(std::move(*a2), agg2, t);
  auto pb1 = SigningSession::sign_partial(std::move(*b1), agg1, t);
  auto pb2 = SigningSession::sign_partial(std::move(*b2), agg2, t);
  QV_FX_REQUIRE(pa1 && pa2 && pb1 && pb2);
  // Each party checks the other's partial: b's partial for msg1 and a's partial for msg2.
  QV_FX_REQUIRE(verify_partial(ctx, *pb1, agg1, t, b.pk, nb->first, msg1));
  QV_FX_REQUIRE(verify_partial(ctx, *pa2, agg2, t, a.pk, na->second, msg2));
  // The partials are passed in opposite order. pre1 is assembled with a's partial in the "mine"
  // position and pre2 with b's, so the first completion is built from a's side and the second from
  // b's.
  auto pre1 = assemble_complete_presig(ctx, agg1, t, *pa1, *pb1, msg1, root);
  auto pre2 = assemble_complete_presig(ctx, agg2, t, *pb2, *pa2, msg2, root);
  QV_FX_REQUIRE(pre1 && pre2);
  return RunResult{std::move(*pre1), std::move(*pre2), ctx};
}

}  // namespace quorvane::signing::fixture
