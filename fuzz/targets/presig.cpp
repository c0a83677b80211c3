// The 230-byte pre-signature reader: an accepted form is the one the writer produces.
#include "crypto/adaptor.h"
#include "fuzz_support.h"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::bytes(data, size);
  auto p = crypto::CompletePreSig::from_bytes(in);
  if (!p) return 0;
  fuzz::accepted();
  const auto again = p->to_bytes();
  FUZZ_CHECK(fuzz::same_bytes(again, in));
  FUZZ_CHECK(p->verify_adaptor(p->t_point()).has_value());
  return 0;
}
