/*
 * Derives our session public key and the swap session id from the context's session keys, and
 * hands the adaptor secret out once.
 */
#include "wallet/swap/swap_context.h"

#include "crypto/point.h"
#include "crypto/scalar.h"
#include "settlement/state_machine.h"

namespace quorvane::wallet::engine {

Result<crypto::ValidatedPoint> SwapContext::our_session_pubkey() const {
  // A secret outside [1, n-1] fails here, before any point is computed.
  auto k = crypto::Scalar::from_bytes(our_session_secret.span());
  if (!k) return fail(Error::validation("scalar out of range [1, n-1]"));
  const crypto::MaybePoint p = crypto::MaybePoint::base_mul(*k);
  if (p.is_infinity()) return fail(Error::validation("scalar out of range [1, n-1]"));
  return crypto::ValidatedPoint::from_bytes(p.point().compressed());
}

Result<Hash32> SwapContext::swap_session_id() const {
  // The id depends on our key, so a bad secret fails it too.
  const auto ours = QV_TRY(our_session_pubkey());
  return settlement::state_machine::swap_session_id(ours, their_session_pubkey);
}

std::optional<crypto::AdaptorSecret> SwapContext::take_adaptor_secret() {
  std::optional<crypto::AdaptorSecret> t = std::move(adaptor_secret);
  // Moving from an optional leaves it engaged, so reset is what makes a second call return empty.
  adaptor_secret.reset();
  return t;
}

}  // namespace quorvane::wallet::engine
