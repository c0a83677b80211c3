// The manifest tool's parameters file (after its UTF-8 check): an accepted file composes a
// manifest the wallet's own checks accept.
#include "encoding/utf8.h"
#include "fuzz_support.h"
#include "tool.h"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::text(data, size);
  if (!encoding::is_valid_utf8(in)) return 0;
  auto m = quorvane_manifest::compose_from_text(in);
  if (!m) {
    FUZZ_CHECK(!m.error().message.empty());
    return 0;
  }
  fuzz::accepted();
  FUZZ_CHECK(wallet::manifest::check_manifest(*m).has_value());
  FUZZ_CHECK(m->version != 0);
  auto back = wallet::manifest::SignedManifest::from_body(m->body_bytes());
  FUZZ_CHECK(back.has_value() && *back == *m);
  return 0;
}
