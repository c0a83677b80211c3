// Settlement wire messages, bare and in their envelope: what a parser accepts re-serializes to
// the same bytes.
#include "fuzz_support.h"
#include "wire/message.h"

using namespace quorvane;

namespace {

wire::SessionId session() {
  wire::SessionId id;
  id.fill(0x5A);
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::bytes(data, size);
  if (auto m = wire::parse_message(in)) {
    fuzz::accepted();
    FUZZ_CHECK(fuzz::same_bytes(wire::serialize_message(*m), in));
    FUZZ_CHECK(static_cast<uint8_t>(wire::tag_of(*m)) == in[0]);
  }
  if (auto m = wire::open_message(session(), in)) {
    fuzz::accepted();
    FUZZ_CHECK(fuzz::same_bytes(wire::seal_message(session(), *m), in));
  }
  if (!in.empty()) {
    if (auto m = wire::parse_body(in[0], in.subspan(1))) {
      auto body = wire::encode_body(*m);
      FUZZ_CHECK(body.tag == in[0] && fuzz::same_bytes(body.body, in.subspan(1)));
    }
  }
  return 0;
}
