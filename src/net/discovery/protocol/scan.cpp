/*
 * Implements the one admission path for incoming discovery wraps. validate_incoming runs the
 * stateless checks on a single event, cheapest first, and ends with per-kind checks. screen puts
 * the Ingest replay and duplicate caches around it and records every outcome. ingest_pass fetches
 * a batch from the relay set, cuts it to the per-pass cap, screens each event, and then appends
 * refusals for what the relay set dropped itself. scan_offers runs such a pass with the notice key
 * and narrows the entries to offers, so a bad event only ever becomes a Refusal value.
 */
#include "net/discovery/protocol/scan.h"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "encoding/decimal.h"
#include "net/discovery/pow.h"
#include "net/discovery/protocol/offer_take.h"
#include "net/nostr/wrap.h"
#include "saturating.h"
#include "wallet/swap/runner.h"

namespace quorvane::net::discovery::protocol {

namespace {

using nostr::wrap::round_expiry;

std::unexpected<Refusal> refused(Refusal r) {
  return std::unexpected<Refusal>(r);
}

// Any kind other than offer or take, which here means a reply, gets kReplyMaxLifetime.
uint64_t max_lifetime(uint8_t kind) {
  return kind == payload::KIND_OFFER  ? kOfferMaxLifetime
         : kind == payload::KIND_TAKE ? kTakeMaxLifetime
                                      : kReplyMaxLifetime;
}

// The checks an offer and a take share; `ceiling` is how far ahead of now its expiry may lie.
template <class P>
std::expected<void, Refusal> check_offer_or_take(const P& p, const Event& event,
                                                 const ScanContext& ctx, uint64_t ceiling) {
  if (p.network != ctx.network) return refused(Refusal::WrongNetwork);
  if (p.context_digest != ctx.digest) return refused(Refusal::ParamsDigestMismatch);
  // The expiry must lie strictly after now and at most `ceiling` ahead. For example, with now 1000
  // and the take ceiling 3600: expiry 1000 is Expired, 4601 is ExpiryTooFar, and 4600 passes.
  // sat_add keeps a huge now from wrapping the bound.
  if (ctx.now >= p.expiry) return refused(Refusal::Expired);
  if (p.expiry > sat_add(ctx.now, ceiling)) return refused(Refusal::ExpiryTooFar);
  // pow::check's own refusal, such as InsufficientPow, is passed through unchanged.
  if (auto pow_ok = pow::check(event); !pow_ok) return refused(pow_ok.error());
  if (p.tier != 1) return refused(Refusal::WrongTier);
  return {};
}

}  // namespace

// The digest is computed once per context, so every wrap of a pass is compared against it without
// hashing again.
ScanContext::ScanContext(const Params& p, uint8_t net, uint64_t t)
    : params(&p), now(t), digest(wallet::runner::params_digest(net, p)), network(net) {}

// The variant holds the payload kinds in their wire order.
static_assert(
    std::is_same_v<std::variant_alternative_t<payload::KIND_OFFER - 1, payload::InnerPayload>,
                   payload::Offer> &&
    std::is_same_v<std::variant_alternative_t<payload::KIND_REPLY - 1, payload::InnerPayload>,
                   payload::Reply>);

uint8_t Scanned::kind() const {
  // This relies on the static_assert above: variant index 0 is wire kind 1, so index + 1 is the
  // kind number.
  return static_cast<uint8_t>(payload.index() + 1);
}

uint64_t Scanned::expiry() const {
  return std::visit([](const auto& p) { return p.expiry; }, payload);
}

ScanEntry validate_incoming(const Event& event, const EphemeralNostrKey& key,
                            const ScanContext& ctx) {
  // Size is checked before anything else, so an oversized event costs no cryptography.
  if (event.to_json().size() > kMaxWrapJsonBytes) return refused(Refusal::WrapOversized);
  if (!nostr::wrap::validate_wrap_tags(event)) return refused(Refusal::WrapMalformed);
  if (event.created_at > sat_add(ctx.now, nostr::wrap::MAX_FUTURE_SECONDS)) {
    return refused(Refusal::WrapBadTimestamp);
  }
  if (event.computed_id() != event.id) return refused(Refusal::WrapBadId);
  if (!event.verify()) return refused(Refusal::WrapBadSignature);

  const nostr::event::Tag* p_tag = nullptr;
  // Only the first "p" tag counts; a later one naming `key` does not save a first one that names
  // someone else.
  for (const auto& tag : event.tags) {
    if (!tag.empty() && tag[0] == "p") {
      p_tag = &tag;
      break;
    }
  }
  if (p_tag == nullptr || p_tag->size() < 2) return refused(Refusal::WrapMalformed);
  auto addressee = nostr::event::unhex<32>((*p_tag)[1]);
  if (!addressee) return refused(Refusal::WrapMalformed);
  if (*addressee != key.xonly_bytes()) return refused(Refusal::WrapWrongRecipient);

  auto plain = nostr::wrap::unwrap(key, event);
  if (!plain) return refused(Refusal::WrapUndecryptable);
  auto parsed = payload::parse(*plain);
  if (!parsed) return refused(Refusal::PayloadInvalid);

  // The reference is taken over the opened plaintext rather than the wrap, so the same payload in
  // a new wrap keeps its reference, which screen refuses as DuplicateReference.
  Scanned out{std::move(*parsed), payload::reference(*plain), event.id};
  const uint64_t expiry = out.expiry();

  const auto expiration = event.tag_value("expiration");
  if (!expiration) return refused(Refusal::WrapMalformed);
  const auto committed = encoding::parse_decimal<uint64_t>(*expiration);
  // A present tag that does not equal round_expiry of the payload's expiry is PayloadInvalid; only
  // a missing tag is WrapMalformed.
  if (!committed || *committed != round_expiry(expiry)) return refused(Refusal::PayloadInvalid);

  // For example, a take expiring at 10000 gives a floor of 10000 − 3600 − 900 = 5500, and an
  // earlier created_at is refused. Saturation floors small expiries at 0.
  const uint64_t floor = sat_sub(sat_sub(expiry, max_lifetime(out.kind())), kCreatedAtJitter);
  if (event.created_at < floor) return refused(Refusal::PayloadInvalid);

  std::expected<void, Refusal> kind_ok;
  if (const auto* offer = std::get_if<payload::Offer>(&out.payload)) {
    kind_ok = check_offer_or_take(*offer, event, ctx, kOfferMaxLifetime);
  } else if (const auto* take = std::get_if<payload::Take>(&out.payload)) {
    kind_ok = check_offer_or_take(*take, event, ctx, kTakeMaxLifetime);
  } else {
    // Replies are checked here only for their expiry bounds and proof of work, not for network,
    // digest or tier.
    if (ctx.now >= expiry) return refused(Refusal::Expired);
    if (expiry > sat_add(ctx.now, kReplyMaxLifetime)) return refused(Refusal::ExpiryTooFar);
    if (auto pow_ok = pow::check(event); !pow_ok) return refused(pow_ok.error());
  }
  // A default-constructed kind_ok holds success, so the reply branch falls through to admission.
  if (!kind_ok) return refused(kind_ok.error());
  return out;
}

ScanEntry screen(Ingest& ingest, const Event& event, const EphemeralNostrKey& key,
                 const ScanContext& ctx, uint8_t expected_kind) {
  // Relays hand the same events back on every pass: a repeat costs one lookup, no cryptography.
  if (ingest.seen_wrap(event.id, ctx.now)) return refused(ingest.refuse(Refusal::WrapReplayed));
  auto entry = validate_incoming(event, key, ctx);
  if (!entry) return refused(ingest.refuse(entry.error()));
  // The kind is checked before the reference lookup, so a payload of the wrong kind is never
  // looked up or recorded as a reference.
  if (entry->kind() != expected_kind) return refused(ingest.refuse(Refusal::PayloadInvalid));
  if (ingest.seen_reference(entry->reference, ctx.now)) {
    return refused(ingest.refuse(Refusal::DuplicateReference));
  }
  // Only a fully admitted wrap is recorded, together with its expiry, which bounds how long the
  // caches keep it.
  ingest.accept(entry->wrap_id, entry->reference, entry->expiry(), ctx.now);
  return entry;
}

std::vector<ScanEntry> ingest_pass(RelayNet& net, Ingest& ingest, const EphemeralNostrKey& key,
                                   const ScanContext& ctx, const ScanFilter& filter,
                                   uint8_t expected_kind, std::chrono::milliseconds budget) {
  std::vector<Event> events = net.scan(filter, budget);
  // admit returns how many of this batch fit the per-pass cap; the excess is dropped unread and
  // never screened.
  const uint64_t admitted = ingest.admit(events.size());
  if (admitted < events.size()) {
    events.resize(admitted);
    events.shrink_to_fit();
  }
  std::vector<ScanEntry> out;
  out.reserve(events.size());
  for (const Event& ev : events) out.push_back(screen(ingest, ev, key, ctx, expected_kind));
  // Copies the relay set already dropped for failing their proof are refused here too, so that
  // they are counted with everything else the pass refused.
  const relays::PassReport pass = net.last_pass();
  // These refusals come after the screened entries, so the result can be longer than the batch
  // that was screened.
  for (uint64_t k = 0; k < pass.bad_ids; ++k)
    out.push_back(refused(ingest.refuse(Refusal::WrapBadId)));
  for (uint64_t k = 0; k < pass.bad_signatures; ++k)
    out.push_back(refused(ingest.refuse(Refusal::WrapBadSignature)));
  for (uint64_t k = 0; k < pass.oversized; ++k)
    out.push_back(refused(ingest.refuse(Refusal::WrapOversized)));
  return out;
}

ScanFilter scan_filter(const Bytes32& recipient, uint64_t now) {
  ScanFilter f;
  f.recipient = recipient;
  // The start is floored at 0: with now 50000, since becomes 0 rather than wrapping.
  f.since = sat_sub(now, kScanLookback);
  f.limit = kScanLimit;
  f.until = sat_add(now, nostr::wrap::MAX_FUTURE_SECONDS);
  f.min_pow_bits = pow::REQUIRED_POW_BITS;
  f.settle_after = kLateStoreSlack;
  f.keep_bytes = kMaxWrapJsonBytes;
  return f;
}

Result<std::vector<OfferEntry>> scan_offers(RelayNet& net, Ingest& ingest, const ScanContext& ctx,
                                            std::chrono::milliseconds budget) {
  // Building the notice key is the only way this pass can fail.
  const auto notice = QV_TRY(notice_key());
  auto entries = ingest_pass(net, ingest, notice, ctx, scan_filter(notice.xonly_bytes(), ctx.now),
                             payload::KIND_OFFER, budget);
  std::vector<OfferEntry> out;
  out.reserve(entries.size());
  for (auto& entry : entries) {
    // Refusals keep their reason; only entries holding an Offer become ScannedOffer values.
    if (!entry) {
      out.push_back(refused(entry.error()));
    } else if (const auto* offer = std::get_if<payload::Offer>(&entry->payload)) {
      out.push_back(ScannedOffer{*offer, entry->reference, entry->wrap_id});
    } else {
      out.push_back(refused(Refusal::PayloadInvalid));
    }
  }
  return out;
}

}  // namespace quorvane::net::discovery::protocol
