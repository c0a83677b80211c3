/*
 * Runs both sides of a rendezvous offer over Nostr relays. The maker signs an offer with a fresh
 * reply key, publishes its proof-of-work wrap to the notice key, scans for takes wrapped to that
 * reply key, accepts one and answers with a reply carrying a ticket. The taker signs a take
 * against a scanned offer, wraps it to the maker's reply key and accepts only a reply whose
 * references match its own. Each side mines its wrap once and keeps it, so a repeated publish
 * re-sends the same event. A MakerOffer holds at most one open rendezvous window, and a window
 * that closes without a dial adds a strike and a cooldown during which takes are refused.
 */
#include "net/discovery/protocol/offer_take.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "net/nostr/wrap.h"
#include "net/onion/onion.h"
#include "platform/random.h"
#include "saturating.h"

namespace quorvane::net::discovery {

namespace {

// now minus 0..=900 s drawn from the OS source; a failed draw is returned.
Result<uint64_t> draw_created_at(uint64_t now) {
  // The eight bytes are folded big-endian into one 64-bit value; only its remainder modulo the
  // jitter range is used.
  std::array<uint8_t, 8> bytes{};
  QV_CHECK(platform::fill_random(bytes));
  uint64_t v = 0;
  for (uint8_t b : bytes) v = (v << 8) | b;
  // sat_sub clamps at zero, so a `now` smaller than the drawn offset gives created_at 0 instead of
  // wrapping.
  return sat_sub(now, v % (protocol::kCreatedAtJitter + 1));
}

}  // namespace

// Every call derives the same key from the built-in hex secret, so all offers share one recipient;
// a malformed hex string fails through QV_TRY.
Result<nostr::key::EphemeralNostrKey> notice_key() {
  const auto secret = QV_TRY(nostr::event::unhex<32>(kNoticeSecretHex));
  return nostr::key::EphemeralNostrKey::from_secret_bytes(secret);
}

// Starts at 600 s and doubles per further strike, capped at 3600 s: strikes 1, 2, 3, 4 give 600,
// 1200, 2400 and 3600 (4800 capped). The shift is held at 31 so it stays defined for huge strike
// counts.
uint64_t vanish_cooldown(uint32_t strikes) {
  if (strikes == 0) return 0;
  const uint32_t shift = std::min<uint32_t>(strikes - 1, 31);
  return std::min<uint64_t>(sat_mul(600, uint64_t{1} << shift), 3600);
}

// Unlike mine_wrap, a failed random draw is not an error here: the unjittered `now` is returned.
uint64_t jittered_created_at(uint64_t now) {
  return draw_created_at(now).value_or(now);
}

}  // namespace quorvane::net::discovery

namespace quorvane::net::discovery::protocol {

namespace {

constexpr std::string_view kOfferLifetime =
    "discovery: an offer's lifetime must be 1..=86400 seconds";
constexpr std::string_view kTakeLifetime = "discovery: a take's lifetime must be 1..=3600 seconds";
constexpr std::string_view kOfferGone = "discovery: that offer has already expired";
constexpr std::string_view kOfferExpired =
    "discovery: this offer has expired — publish a NEW offer (an offer identity is never "
    "resumed)";
constexpr std::string_view kTakeExpired =
    "discovery: this take has expired — a retry is a FRESH take (takes are never resumable)";
constexpr std::string_view kWindowOpen =
    "discovery: this offer already has an open rendezvous window (one consumer at a time) — a "
    "concurrent take is answered with silence";

Error invalid(std::string_view text) {
  return Error::validation(std::string(text));
}

// Mines the wrap of a signed payload with a fresh use-once key; the key is released either way.
Result<Event> mine_wrap(const Bytes32& recipient, const std::vector<uint8_t>& signed_payload,
                        uint64_t expiry, uint64_t now, const pow::SearchOptions& search) {
  // Each wrap gets its own key, so two wraps from one offer or take are not linked by their
  // signer.
  auto wrap_key = QV_TRY(EphemeralNostrKey::generate());
  const uint64_t created_at = QV_TRY(draw_created_at(now));
  return nostr::wrap::mine_and_wrap(wrap_key, recipient, signed_payload, created_at, expiry,
                                    search);
}

// The publishing rule offers and takes share: refuse once expired, mine once, re-send the kept
// event and accumulate acceptances.
Result<PublishReport> publish_kept(std::optional<Event>& wrap, std::set<size_t>& accepted,
                                   RelayNet& net, const Bytes32& recipient,
                                   const std::vector<uint8_t>& signed_payload, uint64_t expiry,
                                   std::string_view expired_text, uint16_t quorum_q,
                                   const PublishTiming& timing, uint64_t now,
                                   const pow::SearchOptions& search) {
  // now equal to expiry already counts as expired, and this is checked before any mining work.
  if (now >= expiry) return fail(invalid(expired_text));
  // Mining happens only while `wrap` is empty, so later calls re-send the same event and add to
  // the same `accepted` set.
  if (!wrap) wrap = QV_TRY(mine_wrap(recipient, signed_payload, expiry, now, search));
  return relays::publish_everywhere(net, *wrap, quorum_q, timing, accepted);
}

std::unexpected<Refusal> take_refused(Refusal r) {
  return std::unexpected<Refusal>(r);
}

// A reply's window ends with the take, and never more than kWindowMax from now.
uint64_t window_end(const AcceptedTake& take, uint64_t now) {
  // Example: a take expiring at now + 50 gives a window ending at now + 50 whenever kWindowMax is
  // at least 50.
  return std::min(take.take.expiry, sat_add(now, kWindowMax));
}

// A window ending at `end` leaves a taker too little once `lag` seconds from `now` have passed.
bool too_short_for_a_taker(uint64_t end, uint64_t now, uint64_t lag) {
  // The taker needs kTakerWindowSecs left after `lag`; e.g. with lag 3 and end = now +
  // kTakerWindowSecs + 2 the window is too short, because 3 > 2.
  return sat_add(sat_add(now, lag), kTakerWindowSecs) > end;
}

}  // namespace

// ---- MakerOffer ----

MakerOffer::MakerOffer(EphemeralNostrKey key, payload::Offer fields,
                       std::vector<uint8_t> signed_payload, Bytes32 reference)
    : reply_key_(std::move(key)),
      fields_(fields),
      signed_(std::move(signed_payload)),
      reference_(reference) {}

Result<MakerOffer> MakerOffer::compose(const ScanContext& ctx, uint64_t lifetime) {
  // A lifetime of 0 is refused, as is anything above kOfferMaxLifetime; the expiry is then derived
  // with a saturating add.
  if (lifetime < 1 || lifetime > kOfferMaxLifetime) return fail(invalid(kOfferLifetime));
  auto key = QV_TRY(EphemeralNostrKey::generate());
  payload::Offer fields;
  fields.network = ctx.network;
  fields.tier = 1;
  fields.context_digest = ctx.digest;
  fields.reply_key = key.xonly_bytes();
  fields.expiry = sat_add(ctx.now, lifetime);
  return from_parts(std::move(key), fields);
}

Result<MakerOffer> MakerOffer::from_parts(EphemeralNostrKey reply_key,
                                          const payload::Offer& fields) {
  // The reference is taken over the signed bytes, and a take must cite exactly this value as its
  // offer_ref.
  auto signed_payload = QV_TRY(fields.encode_signed(reply_key.keypair()));
  const Bytes32 ref = payload::reference(signed_payload);
  return MakerOffer(std::move(reply_key), fields, std::move(signed_payload), ref);
}

Result<PublishReport> MakerOffer::publish(RelayNet& net, uint16_t quorum_q,
                                          const PublishTiming& timing, uint64_t now,
                                          const pow::SearchOptions& search) {
  // Offers have no particular recipient; they are wrapped to the shared notice key.
  const auto notice = QV_TRY(notice_key());
  return publish_kept(wrap_, accepted_, net, notice.xonly_bytes(), signed_, fields_.expiry,
                      kOfferExpired, quorum_q, timing, now, search);
}

std::vector<ScanEntry> MakerOffer::scan_takes(RelayNet& net, Ingest& ingest, const ScanContext& ctx,
                                              std::chrono::milliseconds budget) {
  // Only events addressed to this offer's reply key are fetched, and only the take kind is
  // ingested.
  return ingest_pass(net, ingest, reply_key_, ctx, scan_filter(reply_pk(), ctx.now),
                     payload::KIND_TAKE, budget);
}

std::expected<AcceptedTake, Refusal> MakerOffer::accept_take(const Scanned& scanned, uint64_t now) {
  // Closing an overdue window first lets a vanish strike and its cooldown apply to this very take.
  close_expired_window(now);
  const auto* take = std::get_if<payload::Take>(&scanned.payload);
  if (take == nullptr) return take_refused(Refusal::PayloadInvalid);
  // The checks run in a fixed order, so a take failing several reports the first: payload kind,
  // reference, offer expiry, take expiry beyond the offer's, take already expired, cooldown.
  if (take->offer_ref != reference_) return take_refused(Refusal::RefMismatch);
  if (now >= fields_.expiry) return take_refused(Refusal::Expired);
  if (take->expiry > fields_.expiry) return take_refused(Refusal::ExpiryTooFar);
  if (now >= take->expiry) return take_refused(Refusal::TakeExpired);
  if (now < cooldown_until_) return take_refused(Refusal::OfferCooling);
  return AcceptedTake{*take, scanned.reference, scanned.wrap_id};
}

WindowClose MakerOffer::close_expired_window(uint64_t now) {
  // A window closes only once `now` reaches its end; before that it stays open whatever happens.
  if (!window_ || now < window_->end) return WindowClose::NothingToClose;
  const bool dialed = window_->dialed;
  window_.reset();
  // A dialed window clears strikes and cooldown; a vanished one raises strikes (saturating) and
  // sets the next cooldown from now.
  if (dialed) {
    strikes_ = 0;
    cooldown_until_ = 0;
    return WindowClose::ClosedAfterDial;
  }
  if (strikes_ < std::numeric_limits<uint32_t>::max()) ++strikes_;
  cooldown_until_ = sat_add(now, vanish_cooldown(strikes_));
  return WindowClose::ClosedAsVanish;
}

uint64_t reply_reach_secs(const PublishTiming& timing, size_t relays) {
  // A negative max_pause counts as zero; the product of milliseconds is rounded up to seconds,
  // e.g. 1500 ms × 3 relays = 4500 ms → 5 s.
  const auto pause = static_cast<uint64_t>(std::max<int64_t>(timing.max_pause.count(), 0));
  const uint64_t ms = sat_mul(pause, static_cast<uint64_t>(relays));
  return ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
}

Result<MinedReply> MakerOffer::mine_reply(const AcceptedTake& take, std::string_view ticket,
                                          uint64_t reach_secs, uint64_t now,
                                          const pow::SearchOptions& search) {
  close_expired_window(now);
  // With a window still open, the reply is refused as an ordering error rather than a Refusal.
  if (window_) return fail(Error::ordering(std::string(kWindowOpen)));
  if (const auto refusal = reply_refusal(take, now, reach_secs)) return fail(to_error(*refusal));
  const uint64_t end = window_end(take, now);

  payload::Reply body;
  body.offer_ref = reference_;
  body.take_ref = take.reference;
  body.maker_reply_key = fields_.reply_key;
  body.expiry = end;
  body.ticket = std::string(ticket);
  const auto signed_reply = QV_TRY(body.encode_signed(reply_key_.keypair()));
  // The reply wrap goes to the taker's reply key and expires with the window, not with the offer.
  Event wrap = QV_TRY(mine_wrap(take.take.reply_key, signed_reply, end, now, search));
  return MinedReply{take.reference, take.take.reply_key, std::string(ticket), end, reach_secs,
                    std::move(wrap)};
}

Result<ReplyOutcome> MakerOffer::publish_reply(RelayNet& net, const MinedReply& mined,
                                               uint16_t quorum_q, const PublishTiming& timing,
                                               const UnixClock& clock) {
  // The clock is read before and after publishing, since publishing itself may use up the taker's
  // window.
  const uint64_t now = clock();
  close_expired_window(now);
  if (window_) return fail(Error::ordering(std::string(kWindowOpen)));
  // Returning TakeExpired here skips publishing entirely and is not an error.
  if (too_short_for_a_taker(mined.end, now, mined.reach_secs))
    return ReplyOutcome{ReplyFate::TakeExpired, {}};

  std::set<size_t> accepted;
  ReplyOutcome out{ReplyFate::Answered,
                   relays::publish_everywhere(net, mined.wrap, quorum_q, timing, accepted)};
  // The second check uses lag 0 because the relays have already been reached by now.
  if (too_short_for_a_taker(mined.end, clock(), 0)) {
    out.fate = ReplyFate::TakeExpired;
  } else if (!out.report.quorum_met()) {
    out.fate = ReplyFate::Refused;
  } else {
    // A window opens only when the quorum accepted the reply and the taker still has time; it
    // starts undialed.
    window_ = RendezvousWindow{mined.ticket, mined.take_ref, mined.take_reply_key, mined.end, false};
  }
  return out;
}

Result<PublishReport> MakerOffer::reply(RelayNet& net, const AcceptedTake& take,
                                        std::string_view ticket, uint16_t quorum_q,
                                        const PublishTiming& timing, uint64_t now,
                                        const pow::SearchOptions& search) {
  const auto mined = QV_TRY(
      mine_reply(take, ticket, reply_reach_secs(timing, net.relay_count()), now, search));
  // A fixed clock returning `now` makes both window checks in publish_reply use the same instant.
  auto out = QV_TRY(publish_reply(net, mined, quorum_q, timing, [now] { return now; }));
  // Only TakeExpired becomes an error; a Refused fate still returns its report, whose quorum_met()
  // is false.
  if (out.fate == ReplyFate::TakeExpired) return fail(to_error(Refusal::TakeExpired));
  return std::move(out.report);
}

std::optional<Refusal> MakerOffer::reply_refusal(const AcceptedTake& take, uint64_t now,
                                                 uint64_t reach_secs) const {
  // These mirror accept_take's offer-expiry and cooldown checks, plus the window-length check that
  // reply needs.
  if (now >= fields_.expiry) return Refusal::Expired;
  if (now < cooldown_until_) return Refusal::OfferCooling;
  if (too_short_for_a_taker(window_end(take, now), now, reach_secs)) return Refusal::TakeExpired;
  return std::nullopt;
}

void MakerOffer::mark_dialed() {
  // Without an open window this does nothing, so strikes and cooldown stay as they were.
  if (!window_) return;
  window_->dialed = true;
  strikes_ = 0;
  cooldown_until_ = 0;
}

// ---- TakerTake ----

TakerTake::TakerTake(EphemeralNostrKey key, payload::Take fields,
                     std::vector<uint8_t> signed_payload, Bytes32 reference, Bytes32 maker_key)
    : reply_key_(std::move(key)),
      fields_(fields),
      signed_(std::move(signed_payload)),
      reference_(reference),
      maker_key_(maker_key) {}

Result<TakerTake> TakerTake::compose(const ScanContext& ctx, const ScannedOffer& offer,
                                     uint64_t lifetime) {
  if (lifetime < 1 || lifetime > kTakeMaxLifetime) return fail(invalid(kTakeLifetime));
  // The take never outlives its offer, which matches accept_take's ExpiryTooFar rule on the
  // maker's side.
  const uint64_t expiry = std::min(offer.offer.expiry, sat_add(ctx.now, lifetime));
  // This also covers an offer whose expiry has already passed, since the minimum is then at or
  // before now.
  if (ctx.now >= expiry) return fail(invalid(kOfferGone));
  auto key = QV_TRY(EphemeralNostrKey::generate());
  payload::Take fields;
  fields.network = ctx.network;
  fields.tier = 1;
  fields.context_digest = ctx.digest;
  fields.offer_ref = offer.reference;
  fields.reply_key = key.xonly_bytes();
  fields.expiry = expiry;
  // The offer's reply key becomes maker_key_, the recipient the take is wrapped to in publish.
  return from_parts(std::move(key), fields, offer.offer.reply_key);
}

Result<TakerTake> TakerTake::from_parts(EphemeralNostrKey reply_key, const payload::Take& fields,
                                        const Bytes32& maker_key) {
  auto signed_payload = QV_TRY(fields.encode_signed(reply_key.keypair()));
  const Bytes32 ref = payload::reference(signed_payload);
  return TakerTake(std::move(reply_key), fields, std::move(signed_payload), ref, maker_key);
}

Result<PublishReport> TakerTake::publish(RelayNet& net, uint16_t quorum_q,
                                         const PublishTiming& timing, uint64_t now,
                                         const pow::SearchOptions& search) {
  return publish_kept(wrap_, accepted_, net, maker_key_, signed_, fields_.expiry, kTakeExpired,
                      quorum_q, timing, now, search);
}

std::vector<ScanEntry> TakerTake::scan_replies(RelayNet& net, Ingest& ingest,
                                               const ScanContext& ctx,
                                               std::chrono::milliseconds budget) {
  return ingest_pass(net, ingest, reply_key_, ctx, scan_filter(reply_pk(), ctx.now),
                     payload::KIND_REPLY, budget);
}

Result<Rendezvous> TakerTake::accept_reply(const Scanned& scanned, const ScanContext& ctx) const {
  const auto* reply = std::get_if<payload::Reply>(&scanned.payload);
  if (reply == nullptr) return fail(to_error(Refusal::PayloadInvalid));
  // A reply is refused unless it names this take's offer, this take and the maker key the take was
  // sent to.
  if (reply->offer_ref != fields_.offer_ref || reply->take_ref != reference_ ||
      reply->maker_reply_key != maker_key_) {
    return fail(to_error(Refusal::RefMismatch));
  }
  auto ticket = QV_TRY(Ticket::decode(reply->ticket));
  // The host must be an onion address before the ticket is checked against the network parameters.
  if (!onion::validate_onion_host(ticket.host)) return fail(to_error(Refusal::NotAnOnion));
  QV_CHECK(ticket.validate(ctx.network, *ctx.params));
  return Rendezvous{std::move(ticket), reply->ticket, reply->expiry, reply->offer_ref};
}

}  // namespace quorvane::net::discovery::protocol
