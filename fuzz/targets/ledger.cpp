// The plaintext of ledger.bin (what runs after the seal opens): one stored form per ledger.
#include "fuzz_support.h"
#include "wallet/storage/ledger.h"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::bytes(data, size);
  auto l = wallet::ledger::parse_ledger(in);
  if (!l) return 0;
  fuzz::accepted();
  const auto again = wallet::ledger::serialize_ledger(*l);
  FUZZ_CHECK(fuzz::same_bytes(again, in));
  return 0;
}
