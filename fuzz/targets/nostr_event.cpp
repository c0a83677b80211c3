// Nostr events as relays hand them over: the event reader, the id and signature check, and the
// event writer. An event that reads is written in one encoding that reads back to the same
// event, and its id check agrees with the writer's canonical form.
#include "fuzz_support.h"
#include "net/nostr/event.h"
#include "net/nostr/json.h"

using namespace quorvane;
using net::nostr::event::Event;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::text(data, size);
  auto ev = Event::from_json(in);
  if (!ev) return 0;
  fuzz::accepted();
  const std::string out = ev->to_json();
  auto again = Event::from_json(out);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *ev);
  FUZZ_CHECK(again->to_json() == out);
  // The canonical form is JSON the strict reader takes (the creation time and kind are
  // numbers it reads).
  FUZZ_CHECK(net::nostr::json::Json::parse(ev->canonical()).has_value());
  const bool ids_match = ev->computed_id() == ev->id;
  const auto verified = ev->verify();
  if (verified) FUZZ_CHECK(ids_match);
  if (!ids_match) FUZZ_CHECK(!verified);
  (void)ev->pow_bits();
  (void)ev->tag_count("p");
  (void)ev->tag_value("expiration");
  return 0;
}
