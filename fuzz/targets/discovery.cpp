// Discovery as a receiver meets it. An input that starts with "{" is a wrap event: its shape
// check, its proof of work and its opening with our fixed discovery key, the opened payload read
// as the inner message, then the whole incoming check and the screening with its replay cache.
// Any other input is an inner payload read directly.
#include <variant>

#include "fuzz_support.h"
#include "net/discovery/payload.h"
#include "net/discovery/pow.h"
#include "net/discovery/protocol/scan.h"
#include "net/nostr/event.h"
#include "net/nostr/key.h"
#include "net/nostr/wrap.h"
#include "nostr_fixtures.h"

using namespace quorvane;
namespace payload = net::discovery::payload;

namespace {

void read_payload(std::span<const uint8_t> bytes) {
  auto p = payload::parse(bytes);
  if (!p) return;
  fuzz::accepted();
  FUZZ_CHECK(bytes.size() <= payload::MAX_PAYLOAD_LEN);
  if (std::holds_alternative<payload::Offer>(*p)) FUZZ_CHECK(bytes.size() == payload::OFFER_LEN);
  if (std::holds_alternative<payload::Take>(*p)) FUZZ_CHECK(bytes.size() == payload::TAKE_LEN);
  if (const auto* r = std::get_if<payload::Reply>(&*p)) {
    FUZZ_CHECK(r->ticket.size() >= payload::MIN_TICKET_LEN && r->ticket.size() <= payload::MAX_TICKET_LEN);
    FUZZ_CHECK(bytes.size() == payload::REPLY_FIXED_BODY_LEN + r->ticket.size() + payload::SIG_LEN);
    for (char c : r->ticket) FUZZ_CHECK(c >= 0x21 && c <= 0x7E);
  }
  FUZZ_CHECK(payload::reference(bytes) == payload::reference(bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::bytes(data, size);
  if (in.empty() || in[0] != '{') {
    read_payload(in);
    return 0;
  }
  auto ev = net::nostr::event::Event::from_json(fuzz::text(data, size));
  if (!ev) return 0;
  const bool shaped = net::nostr::wrap::validate_wrap_shape(*ev, fuzz::kDiscoveryNow).has_value();
  if (shaped) FUZZ_CHECK(net::nostr::wrap::validate_wrap_tags(*ev).has_value());
  const auto target = net::discovery::pow::committed_pow_target(*ev);
  if (net::discovery::pow::check(*ev)) {
    FUZZ_CHECK(target && *target >= 20 && *target <= 256 && ev->pow_bits() >= 20);
  }
  (void)ev->verify();
  const auto secret = fuzz::discovery_recipient_secret();
  auto us = net::nostr::key::EphemeralNostrKey::from_secret_bytes(secret);
  FUZZ_CHECK(us.has_value());
  auto opened = net::nostr::wrap::unwrap(*us, *ev);
  if (opened) read_payload(*opened);

  namespace protocol = net::discovery::protocol;
  static const settlement::params::Params params{};
  const protocol::ScanContext ctx(params, 1, fuzz::kDiscoveryNow);
  const auto verdict = protocol::validate_incoming(*ev, *us, ctx);
  if (verdict) {
    // Only a wrap that passed every check is admitted.
    FUZZ_CHECK(shaped && ev->verify().has_value() && opened.has_value());
    FUZZ_CHECK(net::discovery::pow::check(*ev).has_value());
    FUZZ_CHECK(verdict->wrap_id == ev->id && verdict->reference == payload::reference(*opened));
    FUZZ_CHECK(verdict->expiry() > ctx.now);
  }
  net::discovery::ingest::Ingest ingest;
  const auto first = protocol::screen(ingest, *ev, *us, ctx, verdict ? verdict->kind() : 1);
  FUZZ_CHECK(first.has_value() == verdict.has_value());
  const auto again = protocol::screen(ingest, *ev, *us, ctx, 1);
  if (first) FUZZ_CHECK(!again && again.error() == net::discovery::Refusal::WrapReplayed);
  FUZZ_CHECK(ingest.processed() == 2);
  return 0;
}
