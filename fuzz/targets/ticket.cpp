// Ticket decode: one lower-case string per ticket, upper case accepted as the same string.
#include "fuzz_support.h"
#include "wallet/peer/ticket.h"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::text(data, size);
  auto t = wallet::ticket::Ticket::decode(in);
  if (!t) return 0;
  fuzz::accepted();
  FUZZ_CHECK(t->encode() == fuzz::ascii_lower(in));
  auto again = wallet::ticket::Ticket::decode(t->encode());
  FUZZ_CHECK(again.has_value() && *again == *t);
  FUZZ_CHECK(t->port != 0 && !t->host.empty() && t->host.size() <= wallet::ticket::kTicketHostMax);
  return 0;
}
