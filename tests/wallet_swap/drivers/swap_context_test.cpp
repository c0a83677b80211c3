// The swap context: move-only, t handed over exactly once, the session id recomputed from keys.
#include <gtest/gtest.h>

#include "crypto/point.h"
#include "crypto/scalar.h"
#include "settlement/state_machine.h"
#include "wallet/swap/swap_context.h"

namespace quorvane::wallet_drivers_test {
namespace {

using wallet::engine::SwapContext;

// Builds a 32-byte secret filled with one byte; a fill of 0x00 is the zero scalar, which the
// refusal test expects to be rejected.
crypto::SecretArray<32> key(uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  return crypto::SecretArray<32>(std::span<const uint8_t, 32>(b));
}

// Derives the compressed public key as the secret scalar times the base point, then re-validates
// it as a point.
crypto::ValidatedPoint pub(const crypto::SecretArray<32>& sk) {
  auto s = crypto::Scalar::from_bytes(sk.span()).value();
  return crypto::ValidatedPoint::from_bytes(crypto::MaybePoint::base_mul(s).point().compressed())
      .value();
}

// The refund comes from three filler bytes with maturity 500, and an adaptor secret is generated
// only when `with_t` is set.
SwapContext context(uint8_t ours, uint8_t theirs, bool with_t) {
  auto refund = settlement::refund::PreArmedRefund::from_signed_tx({1, 2, 3}, 500).value();
  std::optional<crypto::AdaptorSecret> t;
  if (with_t) t.emplace(std::move(crypto::AdaptorSecret::generate().value().first));
  return SwapContext{
      .pre_armed_refund = std::move(refund),
      .lease_dir = "/data/leases",
      .possession_dir = "/data",
      .our_session_secret = key(ours),
      .their_session_pubkey = pub(key(theirs)),
      .escrow_value = 1'003'560,
      .watchtower_receipt = {},
      .adaptor_secret = std::move(t),
  };
}

// `a` and `b` hold mirrored keys, and both must derive the same session id. It must equal the id
// computed with 0x11's key first, so the result does not depend on which side computes it.
TEST(SwapContext, BothSidesDeriveOneSessionIdAndTIsTakenOnce) {
  SwapContext a = context(0x11, 0x22, false);
  SwapContext b = context(0x22, 0x11, true);
  const auto id = a.swap_session_id();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(b.swap_session_id(), id);
  EXPECT_EQ(*id, settlement::state_machine::swap_session_id(pub(key(0x11)), pub(key(0x22))));

  // A move keeps everything; the moved-from secret is wiped.
  SwapContext moved = std::move(b);
  EXPECT_EQ(moved.swap_session_id(), id);
  std::array<uint8_t, 32> zero{};
  // After the move, the moved-from session secret must equal 32 zero bytes.
  EXPECT_TRUE(b.our_session_secret.equals(zero));  // NOLINT(bugprone-use-after-move)

  // The first take returns the secret and empties the field, so a second take, or one on `a`,
  // which never had a secret, returns nothing.
  auto t = moved.take_adaptor_secret();
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(moved.adaptor_secret.has_value());
  EXPECT_FALSE(moved.take_adaptor_secret().has_value());
  EXPECT_FALSE(a.take_adaptor_secret().has_value());
}

TEST(SwapContext, RefusesASecretThatIsNoKeyAndEqualKeys) {
  SwapContext zero = context(0x00, 0x22, false);
  // A zero secret fails the scalar range check before any session id is formed.
  EXPECT_EQ(zero.swap_session_id().error(), Error::validation("scalar out of range [1, n-1]"));
  SwapContext same = context(0x22, 0x22, false);
  EXPECT_EQ(same.swap_session_id().error(),
            Error::validation("both parties presented the same pubkey"));
}

}  // namespace
}  // namespace quorvane::wallet_drivers_test
