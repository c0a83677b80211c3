// The plaintext of a swap record (what runs after the seal opens): one stored form per record,
// and every accepted record satisfies the record invariants.
#include "fuzz_support.h"
#include "wallet/storage/store.h"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::bytes(data, size);
  auto r = wallet::store::SwapRecord::from_bytes(in);
  if (!r) return 0;
  fuzz::accepted();
  const auto again = r->to_bytes();
  FUZZ_CHECK(fuzz::same_bytes(again, in));
  FUZZ_CHECK(r->check().has_value());
  return 0;
}
