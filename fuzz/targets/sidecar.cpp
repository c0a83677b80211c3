// The recovery sidecar ("<id>.artifacts"): one file image per set of artifacts.
#include "fuzz_support.h"
#include "wallet/swap/runner.h"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::bytes(data, size);
  wallet::runner::SessionId id;
  id.fill(0x3C);
  auto a = wallet::runner::decode_artifacts(in, id);
  if (!a) return 0;
  fuzz::accepted();
  const auto again = wallet::runner::encode_artifacts(*a);
  FUZZ_CHECK(fuzz::same_bytes(again, in));
  FUZZ_CHECK(a->session_id == id);
  return 0;
}
