// What a relay says to a client, read as one message; an EVENT's event is written back and reads
// as the same event. Relay reasons go through the cleaner before anyone shows them.
#include "fuzz_support.h"
#include "net/nostr/relay_message.h"

using namespace quorvane;
using net::nostr::relay::RelayMessage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::text(data, size);
  auto m = RelayMessage::parse(in);
  if (m) {
    fuzz::accepted();
    if (const auto* e = m->get<RelayMessage::Event>()) {
      auto again = net::nostr::event::Event::from_json(e->event.to_json());
      FUZZ_CHECK(again && *again == e->event);
    }
    std::string reason;
    if (const auto* ok = m->get<RelayMessage::Ok>()) reason = ok->message;
    if (const auto* c = m->get<RelayMessage::Closed>()) reason = c->message;
    if (const auto* n = m->get<RelayMessage::Notice>()) reason = n->message;
    const std::string shown = net::nostr::relay::sanitize_relay_reason(reason);
    FUZZ_CHECK(shown.size() <= net::nostr::relay::kMaxRelayReasonChars + 3);
    for (char c : shown) FUZZ_CHECK(c >= 0x20 && c <= 0x7E);
  }
  const std::string shown = net::nostr::relay::sanitize_relay_reason(in);
  for (char c : shown) FUZZ_CHECK(c >= 0x20 && c <= 0x7E);
  return 0;
}
