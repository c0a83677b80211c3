#include "crypto/secp.h"

#include <array>
#include <cstdlib>

#include "crypto/secret.h"
#include "platform/random.h"

namespace quorvane::crypto {

namespace {

secp256k1_context* make_context() {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  if (ctx == nullptr) std::abort();
  // Blinding protects signing against side channels; it is not needed for correctness, so a
  // random source that fails here leaves the context unblinded rather than stopping the wallet.
  std::array<uint8_t, 32> seed{};
  if (platform::fill_random(seed)) {
    if (secp256k1_context_randomize(ctx, seed.data()) != 1) std::abort();
  }
  wipe(seed);
  return ctx;
}

}  // namespace

const secp256k1_context* secp_context() {
  // Created once, never destroyed: other static objects may still sign during exit.
  static secp256k1_context* const ctx = make_context();
  return ctx;
}

}  // namespace quorvane::crypto
