// The plaintext of SL's possession record (what runs after the seal opens): every check the
// recovery makes before it trusts the record, and one plaintext per record.
#include "fuzz_support.h"
#include "settlement/possession.h"
#include "settlement/state_machine.h"

using namespace quorvane;
namespace sm = quorvane::settlement::state_machine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::bytes(data, size);
  auto p = sm::Possessing::from_record_plaintext(in);
  if (!p) return 0;
  fuzz::accepted();
  FUZZ_CHECK(p->sl_presig() != nullptr);
  const auto again = sm::possession_plaintext(p->baseline_height(), p->sweep_escrow_height(),
                                              p->params(), p->adaptor_point(), p->sh_presig(),
                                              *p->sl_presig(), p->pre_armed_refund());
  FUZZ_CHECK(fuzz::same_bytes(again, in));
  return 0;
}
