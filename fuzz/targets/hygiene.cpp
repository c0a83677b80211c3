// The plaintext of hygiene.bin (what runs after the seal opens). Of two entries for one outpoint
// the later wins, so the check is that re-serializing and re-parsing keeps the records.
#include "fuzz_support.h"
#include "wallet/storage/abort_hygiene.h"

using namespace quorvane;
namespace hygiene = quorvane::wallet::abort_hygiene;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto records = hygiene::parse_hygiene(fuzz::bytes(data, size));
  if (!records) return 0;
  fuzz::accepted();
  auto again = hygiene::parse_hygiene(hygiene::serialize_hygiene(*records));
  FUZZ_CHECK(again.has_value() && *again == *records);
  return 0;
}
