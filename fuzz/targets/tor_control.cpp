// Tor's control-port replies: the completeness test, the reply splitter, and the two fields the
// wallet reads from a reply (bootstrap progress and an onion service's id).
#include "fuzz_support.h"
#include "net/tor/control.h"

using namespace quorvane;
namespace tor = net::tor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::text(data, size);
  (void)tor::control_reply_complete(in);
  auto reply = tor::parse_control_reply(in);
  if (!reply) return 0;
  fuzz::accepted();
  FUZZ_CHECK(reply->code <= 999);
  FUZZ_CHECK(tor::bootstrap_progress(*reply) <= 100);
  if (auto id = tor::parse_service_id(*reply)) FUZZ_CHECK(tor::is_v3_service_id(*id));
  return 0;
}
