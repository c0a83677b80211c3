// Transaction decode: the strict decoder accepts one serialization per transaction, so whatever
// it accepts must encode back to the same bytes, with ids and sizes that agree with the bytes.
#include "fuzz_support.h"
#include "tx/transaction.h"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::bytes(data, size);
  auto t = tx::Transaction::decode(in);
  if (t) {
    fuzz::accepted();
    const auto again = t->encode();
    FUZZ_CHECK(fuzz::same_bytes(again, in));
    FUZZ_CHECK(t->has_witness() || t->txid() == t->wtxid());
    FUZZ_CHECK(t->weight() >= 4 * t->encode_without_witness().size());
    FUZZ_CHECK(t->vsize() == (t->weight() + 3) / 4);
    auto stripped = tx::Transaction::decode(t->encode_without_witness());
    // The witness-less form of a transaction without inputs reads as the witness marker.
    if (!t->inputs.empty()) FUZZ_CHECK(stripped.has_value() && stripped->txid() == t->txid());
  }
  // CompactSize: a value read back is re-written in the same (shortest) form.
  encoding::Reader r(in);
  if (auto n = tx::read_compact_size(r)) {
    encoding::Writer w;
    tx::write_compact_size(w, *n);
    const auto out = w.take();
    FUZZ_CHECK(fuzz::same_bytes(out, in.first(r.position())));
    FUZZ_CHECK(tx::compact_size_len(*n) == out.size());
  }
  return 0;
}
