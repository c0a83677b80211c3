// SH's completion and SL's claim: pre-signatures turned into final BIP-340 signatures, and the
// windows in which each may be used. Nothing here broadcasts or changes the state.
#include <algorithm>

#include "crypto/hash.h"
#include "platform/random.h"
#include "settlement/state_machine.h"

namespace quorvane::settlement::state_machine {

namespace {

uint64_t sub_sat(uint64_t a, uint64_t b) {
  return a > b ? a - b : 0;
}

}  // namespace

Result<Sig64> Possessing::broadcast_completion(uint32_t tip,
                                               std::span<const uint8_t, 32> receipt) const {
  const auto* t = std::get_if<crypto::AdaptorSecret>(&secret_);
  if (!t) return fail(Error::ordering("only SH broadcasts Comp->SH"));
  // The window is counted from S, the later escrow height, so that SL keeps delta_buffer blocks
  // of its early refund delay in hand whichever escrow confirmed last.
  const uint64_t deadline = sub_sat(uint64_t{s_} + params_.delta_early, params_.delta_buffer);
  if (tip >= deadline)
    return fail(
        Error::deadline("inside delta_buffer: do not broadcast; fall back to pre-armed refund"));
  const auto fingerprint = crypto::sha256(refund_.signed_tx());
  if (!std::equal(fingerprint.begin(), fingerprint.end(), receipt.begin()))
    return fail(Error::deadline(
        "watchtower receipt does not cover the pre-armed refund; refuse to broadcast (G2)"));
  return sh_presig_.complete_with(*t);
}

Result<Sig64> Possessing::extract_and_complete_claim(
    std::span<const uint8_t, 64> counterparty_sig) const {
  const auto* own = std::get_if<std::unique_ptr<crypto::CompletePreSig>>(&secret_);
  if (!own) return fail(Error::ordering("only SL claims after reveal"));
  // Bytes that are no BIP-340 signature cannot be an adaptation of our pre-signature either.
  auto sig = crypto::ValidatedFinalSig::from_bytes(counterparty_sig);
  if (!sig) return fail(Error::verification("final signature unrelated to this pre-signature"));
  // extract_secret refuses an unrelated signature, a zero secret, and (Abort) a t that does not
  // open T, with exactly the texts this operation reports.
  auto t = QV_TRY(sh_presig_.extract_secret(*sig));
  return (*own)->complete_with(t);
}

Result<std::pair<Sig64, uint32_t>> Possessing::claim_after_reveal(
    std::span<const uint8_t, 64> counterparty_sig, uint32_t tip) const {
  auto sig = QV_TRY(extract_and_complete_claim(counterparty_sig));
  const uint64_t ceiling = claim_delay_ceiling(tip);
  if (ceiling == 0) return std::pair{sig, uint32_t{0}};
  std::array<uint8_t, 8> draw{};
  QV_CHECK(platform::fill_random(draw));
  uint64_t r = 0;
  for (uint8_t b : draw) r = (r << 8) | b;
  const uint64_t bound = std::min<uint64_t>(ceiling, 0xFFFFFFFFu) + 1;
  return std::pair{sig, static_cast<uint32_t>(r % bound)};
}

uint64_t Possessing::claim_delay_ceiling(uint32_t tip) const {
  uint64_t x = uint64_t{sweep_height_} + params_.delta_early + params_.margin;
  x = sub_sat(x, params_.claim_confirm_allowance);
  x = sub_sat(x, 1);
  return sub_sat(x, tip);
}

}  // namespace quorvane::settlement::state_machine
