// SH's completion window and G2 check, SL's extraction and claim, and the claim delay ceiling.
#include <gtest/gtest.h>

#include "platform/random.h"
#include "settle_fixture.h"
#include "tx/schnorr.h"

namespace quorvane::settlement::state_machine {
namespace {

// One settled swap: both Possessing states and a copy of t, so tests can rebuild states with
// other heights and parameters.
struct Settled {
  std::unique_ptr<fx::Swap> swap;
  std::optional<Possessing> sh, sl;
  std::optional<crypto::AdaptorSecret> t;
};

// Runs one full exchange the first time it is called and keeps the result in a function-local
// static. Every test here therefore shares the same presignatures, refund and t. An EXPECT failure
// during that build is reported in whichever test calls it first.
Settled& settled() {
  static Settled s = [] {
    Settled x;
    x.swap = fx::make_swap();
    auto t = std::move(crypto::AdaptorSecret::generate()->first);
    x.t.emplace(t.clone());
    auto out = fx::run_exchange(*x.swap, [&](int i, ExchangeInputs& in) {
      // Only a side whose inputs already carry a secret is given a clone of this t, so the kept
      // copy in x.t matches what that side used.
      if (in.adaptor_secret) in.adaptor_secret.emplace(t.clone());
      (void)i;
    });
    EXPECT_TRUE(out.result[0]->has_value() && out.result[1]->has_value());
    // Results are indexed by party number, so each role is mapped through sh() and sl().
    x.sh.emplace(std::move(**out.result[x.swap->sh()]));
    x.sl.emplace(std::move(**out.result[x.swap->sl()]));
    return x;
  }();
  return s;
}

// Rebuilds SH's state from the settled swap with the caller's heights and parameters; SH's role
// secret is a clone of t.
Possessing sh_state(uint32_t s, uint32_t sweep, const Params& p) {
  auto& x = settled();
  return Possessing(x.sh->sh_presig(), x.sh->pre_armed_refund(),
                    Possessing::RoleSecret(x.t->clone()), p, x.sh->adaptor_point(), s, sweep);
}

// SL's counterpart: its role secret is a heap copy of its own complete pre-signature rather than
// t, which SL can only extract from SH's signature.
Possessing sl_state(uint32_t s, uint32_t sweep, const Params& p) {
  auto& x = settled();
  return Possessing(
      x.sl->sh_presig(), x.sl->pre_armed_refund(),
      Possessing::RoleSecret(std::make_unique<crypto::CompletePreSig>(*x.sl->sl_presig())), p,
      x.sl->adaptor_point(), s, sweep);
}

TEST(Completion, DeltaBufferWindowFromTheLaterHeight) {
  const Params p = fx::test_params();  // delta_early 144, delta_buffer 12
  ASSERT_EQ(p.delta_early, 144u);
  ASSERT_EQ(p.delta_buffer, 12u);
  struct Case {
    uint32_t s, sweep, tip;
    bool ok;
  };
  // Broadcast is allowed while tip < S + delta_early - delta_buffer = 1000 + 144 - 12 = 1132, so
  // 1131 passes and 1132 is refused. Only S counts: with S 500 the limit is 632, whatever the
  // sweep height. With S = 2^32 - 1 the limit is 2^32 + 131, above any 32-bit tip, so nothing
  // wraps.
  const Case cases[] = {
      {1000, 1000, 1131, true},   // last height inside the window
      {1000, 1000, 1132, false},  // S + 144 - 12
      {1000, 1000, 0, true},
      {1000, 1000, 0xFFFFFFFF, false},
      {1000, 500, 1131, true},  // the sweep height plays no part
      {500, 1000, 1131, false},
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, true},  // S + delta_early taken in 64 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "S=" << c.s << " tip=" << c.tip);
    auto st = sh_state(c.s, c.sweep, p);
    // The genuine receipt is passed, so only the height decides.
    auto r = st.broadcast_completion(c.tip, st.pre_armed_refund().fingerprint());
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Deadline);
    EXPECT_EQ(r.error().message(),
              "inside delta_buffer: do not broadcast; fall back to pre-armed refund");
  }
}

TEST(Completion, ReceiptRoleAndSignature) {
  auto& x = settled();
  const Possessing& sh = *x.sh;
  auto receipt = sh.pre_armed_refund().fingerprint();
  // Flipping the top bit of the first, a middle and the last byte each makes the receipt mismatch.
  for (size_t i : {size_t{0}, size_t{17}, size_t{31}}) {
    auto bad = receipt;
    bad[i] ^= 0x80;
    auto r = sh.broadcast_completion(1003, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Deadline);
    EXPECT_EQ(r.error().message(),
              "watchtower receipt does not cover the pre-armed refund; refuse to broadcast (G2)");
  }
  auto sig = sh.broadcast_completion(1003, receipt);
  ASSERT_TRUE(sig.has_value());
  // SH's completion spends SL's escrow, so the signature must verify under that escrow's output
  // key.
  EXPECT_TRUE(tx::verify_taproot_key_spend(x.swap->p[x.swap->sl()]->escrow->output_key,
                                           x.swap->sh_completion.sighash, *sig)
                  .has_value());
  // A refused call leaves the state usable: the same call gives the same signature.
  EXPECT_EQ(*sh.broadcast_completion(1003, receipt), *sig);

  // Each role is refused the other's operations with an Ordering error, even when given a valid
  // receipt or signature.
  auto by_sl = x.sl->broadcast_completion(1003, receipt);
  EXPECT_EQ(by_sl.error().kind(), ErrorKind::Ordering);
  EXPECT_EQ(by_sl.error().message(), "only SH broadcasts Comp->SH");
  for (auto e :
       {sh.extract_and_complete_claim(*sig).error(), sh.claim_after_reveal(*sig, 1003).error()}) {
    EXPECT_EQ(e.kind(), ErrorKind::Ordering);
    EXPECT_EQ(e.message(), "only SL claims after reveal");
  }
}

TEST(Completion, ExtractionRefusals) {
  auto& x = settled();
  const Possessing& sl = *x.sl;
  auto sig = *x.sh->broadcast_completion(1003, x.sh->pre_armed_refund().fingerprint());
  ASSERT_TRUE(sl.extract_and_complete_claim(sig).has_value());

  // A signature from an unrelated transaction (another key, another message).
  std::array<uint8_t, 32> key = fx::random32(), msg = fx::random32();
  // A top byte of 1 keeps the random key nonzero and below the secp256k1 group order, so signing
  // cannot fail on the key.
  key[0] = 1;
  auto unrelated = tx::bip340_sign(key, msg).value();
  // Bytes that are no signature at all.
  std::array<uint8_t, 64> garbage;
  garbage.fill(0xff);
  // The right nonce with s off by one: extraction gives t + 1 or t - 1, which does not open T.
  auto off_by_one = sig;
  // Adds one to s, held big-endian in bytes 32..63: bump the last byte and carry leftwards while a
  // byte wraps to zero. The nonce bytes 0..31 stay untouched.
  for (int i = 63; i >= 32 && ++off_by_one[i] == 0; --i) {
  }

  struct Case {
    const char* name;
    std::array<uint8_t, 64> sig;
    ErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"unrelated signature", unrelated, ErrorKind::Verification,
       "final signature unrelated to this pre-signature"},
      {"not a signature", garbage, ErrorKind::Verification,
       "final signature unrelated to this pre-signature"},
      {"s off by one", off_by_one, ErrorKind::Abort,
       "extracted secret does not open the published T; aborting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both claim paths must give the same kind and text for each bad signature.
    for (auto r : {sl.extract_and_complete_claim(c.sig).error(),
                   sl.claim_after_reveal(c.sig, 1003).error()}) {
      EXPECT_EQ(r.kind(), c.kind);
      EXPECT_EQ(r.message(), c.text);
    }
  }
}

TEST(Completion, ClaimDelayCeilingTable) {
  Params p = fx::test_params();
  p.claim_confirm_allowance = 6;
  struct Case {
    uint32_t sweep, de, margin, cca, tip;
    uint64_t want;
  };
  // The ceiling is sweep + delta_early + margin - claim_confirm_allowance - 1 - tip, computed in
  // 64 bits with each step stopping at zero. For example, 1000 + 288 - 6 - 1 - 1200 = 81, and from
  // tip 1281 on it is 0. The baseline height 2000 passed to sl_state plays no part.
  const Case cases[] = {
      {1000, 144, 144, 6, 1200, 81},
      {1000, 144, 144, 6, 1280, 1},
      {1000, 144, 144, 6, 1281, 0},
      {1000, 144, 144, 6, 0xFFFFFFFF, 0},
      {1000, 144, 144, 6, 0, 1281},
      {0, 1, 1, 5, 0, 0},  // every step stops at zero
      {0, 1, 1, 2, 0, 0},
      {0xFFFFFFFF, 65535, 0, 0, 0, 0xFFFFFFFFull + 65535 - 1},  // no 32-bit wrap
  };
  for (const auto& c : cases) {
    Params q = p;
    q.delta_early = c.de;
    q.margin = c.margin;
    q.claim_confirm_allowance = c.cca;
    EXPECT_EQ(sl_state(2000, c.sweep, q).claim_delay_ceiling(c.tip), c.want)
        << "sweep=" << c.sweep << " tip=" << c.tip;
  }
}

TEST(Completion, ClaimDelayDrawsOnlyWithRoomAndStaysBelowTheCeiling) {
  auto& x = settled();
  auto sig = *x.sh->broadcast_completion(1003, x.sh->pre_armed_refund().fingerprint());
  const Params p = fx::test_params();
  auto st = sl_state(2000, 1000, p);  // ceiling at tip t: 1281 - t
  auto claim = *st.extract_and_complete_claim(sig);

  // The stub counts calls and always fails, so a zero count proves no draw happened and a failure
  // proves a draw was attempted.
  int draws = 0;
  Status failing = fail(Error::abort("OS random source failed"));
  platform::set_random_source_for_tests([&](std::span<uint8_t>) -> Status {
    ++draws;
    return failing;
  });
  auto none = st.claim_after_reveal(sig, 1281);  // ceiling 0: no draw at all
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->first, claim);
  EXPECT_EQ(none->second, 0u);
  EXPECT_EQ(draws, 0);
  // At tip 1200 the ceiling is 81, so a draw is needed, and the source's failure comes back
  // unchanged.
  auto err = st.claim_after_reveal(sig, 1200);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "OS random source failed");

  // Largest draw: R mod (ceiling + 1), capped at 2^32 - 1 for huge ceilings.
  platform::set_random_source_for_tests([](std::span<uint8_t> out) -> Status {
    // All-ones bytes make the drawn value 2^64 - 1, the largest possible.
    std::fill(out.begin(), out.end(), 0xff);
    return {};
  });
  EXPECT_EQ(st.claim_after_reveal(sig, 1200)->second, uint32_t(0xFFFFFFFFFFFFFFFFull % 82));
  // With sweep 2^32 - 1 the ceiling at tip 0 exceeds 2^32 - 1, and the delay returned is clamped
  // to 2^32 - 1.
  auto huge = sl_state(2000, 0xFFFFFFFF, p);
  EXPECT_GT(huge.claim_delay_ceiling(0), 0xFFFFFFFFull);
  EXPECT_EQ(huge.claim_after_reveal(sig, 0)->second, 0xFFFFFFFFu);
  // Removes the stub before the bound check below.
  platform::set_random_source_for_tests({});

  // At tip 1270 the ceiling is 11, so each of the 20 draws must land in 0..11.
  for (int i = 0; i < 20; ++i) EXPECT_LE(st.claim_after_reveal(sig, 1270)->second, 11u);
}

}  // namespace
}  // namespace quorvane::settlement::state_machine
