// The two live roles of a discovery meeting. The maker's MakerOffer publishes one offer sealed
// to the shared notice key, admits takes and answers one take at a time with a rendezvous
// ticket, keeping the take-and-vanish bookkeeping (strikes and cooldown). The taker's TakerTake
// publishes one take sealed to the offer's reply key and admits the maker's reply, which yields
// a Rendezvous to dial.
//
// Every wrap is signed by a fresh use-once key thrown away after mining; only the reply keys
// live as long as their offer or take. Times are Unix seconds from the caller's clock, and time
// arithmetic saturates. Single-threaded; mining runs on its own scoped workers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "net/discovery/ingest.h"
#include "net/discovery/payload.h"
#include "net/discovery/pow_search.h"
#include "net/discovery/protocol/rendezvous.h"
#include "net/discovery/protocol/scan.h"
#include "net/discovery/refusal.h"
#include "net/discovery/relays.h"
#include "net/nostr/event.h"
#include "net/nostr/key.h"
#include "wallet/peer/ticket.h"

namespace quorvane::net::discovery {

// The notice key's secret: public and the same in every build on purpose. Every wallet must be
// able to open every offer; sealing offers to it only keeps relays from seeing bare payloads.
inline constexpr std::string_view kNoticeSecretHex =
    "c4d2e9a07b3f5168e2a4c7d9b1f30e5a8c6d4b2f9e1a7c3d5b8f0e2a4c6d9b17";

// The shared notice key pair built from the secret above; fails only as
// EphemeralNostrKey::from_secret_bytes fails.
Result<nostr::key::EphemeralNostrKey> notice_key();

// Cooldown after `strikes` take-and-vanish windows: 0 for none, then 600 s doubling per strike,
// at most 3600 s (600, 1200, 2400, 3600, 3600, ...).
uint64_t vanish_cooldown(uint32_t strikes);

// A creation time for a new wrap: now minus a uniform 0..=900 s from the OS random source,
// floored at 0, so a wrap's time does not tell when its author was online. A failed random
// source falls back to now.
uint64_t jittered_created_at(uint64_t now);

}  // namespace quorvane::net::discovery

namespace quorvane::net::discovery::protocol {

using relays::PublishReport;
using relays::PublishTiming;
using wallet::ticket::Ticket;

// Composed objects live at most kOfferMaxLifetime / kTakeMaxLifetime (scan.h), the same bounds
// every scanner holds them to. A rendezvous window never stays open longer than this.
inline constexpr uint64_t kWindowMax = 3600;
// What a rendezvous window must leave a taker once its reply is on the relays: the taker reads
// replies once a --poll-secs (15 s unless it says otherwise), and then dials the onion over Tor
// and meets the maker on it, which takes a few tries of its dial, 5 s apart, on a fresh onion.
// A shorter window costs the offer a strike that no taker could have spared it: such a take is
// refused instead.
inline constexpr uint64_t kTakerWindowSecs = 30;

// What the maker needs of an admitted take to answer it.
struct AcceptedTake {
  payload::Take take;  // every field; take.reply_key is where the reply is sealed
  Bytes32 reference{};
  Bytes32 wrap_id{};
};

// The maker's open rendezvous window, from a successful reply until it is closed.
struct RendezvousWindow {
  std::string ticket;        // the ticket text sent in the reply
  Bytes32 take_ref{};        // the answered take
  Bytes32 take_reply_key{};  // x-only
  uint64_t end = 0;
  bool dialed = false;
};

// How close_expired_window ended.
enum class WindowClose : uint8_t { NothingToClose, ClosedAfterDial, ClosedAsVanish };

// The wall clock a reply reads each time it is judged (Unix seconds).
using UnixClock = std::function<uint64_t()>;

// The seconds a reply may need, once it is sent, to reach the last of `relays` relays: the
// largest pause before each relay, rounded up to whole seconds. A reply is sent only while its
// window would still be open kTakerWindowSecs after that.
uint64_t reply_reach_secs(const PublishTiming& timing, size_t relays);

// A reply signed and mined for one accepted take, not yet published.
struct MinedReply {
  Bytes32 take_ref{};
  Bytes32 take_reply_key{};  // x-only; where the reply is sealed
  std::string ticket;
  uint64_t end = 0;  // the window's end, which the reply and its wrap's expiration carry
  uint64_t reach_secs = 0;
  Event wrap;
};

// How publishing a reply ended.
enum class ReplyFate : uint8_t {
  Answered,     // the quorum took it while its window was open: the window is open now
  TakeExpired,  // its window would leave a taker less than kTakerWindowSecs once the reply
                // reached the relays, or left less once it had
  Refused,      // the relays refused it or it missed the quorum
};

struct ReplyOutcome {
  ReplyFate fate = ReplyFate::Answered;
  PublishReport report;  // what each relay answered; no outcomes when it was not sent
};

class MakerOffer {
 public:
  // A new offer from `ctx` (its network, digest and now): lifetime 1..=86400 s, else
  // Error::Validation "discovery: an offer's lifetime must be 1..=86400 seconds"; a fresh reply
  // key (its failure returned); tier 1; expiry = now + lifetime.
  static Result<MakerOffer> compose(const ScanContext& ctx, uint64_t lifetime);
  // The offer from a reply key and its fields: signs the 76-byte body with the key (whose x-only
  // key must be fields.reply_key) and computes the reference. No wrap, no window, no strikes.
  // The key is released when this fails.
  static Result<MakerOffer> from_parts(EphemeralNostrKey reply_key, const payload::Offer& fields);

  MakerOffer(MakerOffer&&) noexcept = default;
  MakerOffer& operator=(MakerOffer&&) noexcept = default;

  // Publishes the offer's wrap to every relay (publish_everywhere). The first call mines the
  // wrap (a fresh use-once key, jittered created_at, sealed to the notice key, expiring with
  // the offer) and keeps it; later calls send the identical event again and only add
  // acceptances, so the report's accepted_total counts distinct relays across calls. At or
  // after the expiry: Error::Validation "discovery: this offer has expired — publish a NEW offer
  // (an offer identity is never resumed)". A failed mining stores nothing and is returned.
  Result<PublishReport> publish(RelayNet& net, uint16_t quorum_q, const PublishTiming& timing,
                                uint64_t now, const pow::SearchOptions& search = {});

  // One ingest pass over wraps sealed to this offer's reply key, expecting takes.
  std::vector<ScanEntry> scan_takes(RelayNet& net, Ingest& ingest, const ScanContext& ctx,
                                    std::chrono::milliseconds budget);

  // Whether a scanned take may be answered: first closes an elapsed window (as
  // close_expired_window), then refuses a non-take (PayloadInvalid), a take of another offer
  // (RefMismatch), an expired offer (Expired), a take outliving the offer (ExpiryTooFar), a take
  // whose own expiry is at or before now (TakeExpired: it was live when scanned, but a pass takes
  // time) and a cooling offer (OfferCooling), in that order. Opens no window and does not look
  // at one.
  std::expected<AcceptedTake, Refusal> accept_take(const Scanned& scanned, uint64_t now);

  // Closes the window once now >= its end. A dialed window resets strikes and cooldown; an
  // undialed one is a take-and-vanish: one more strike (saturating) and a cooldown of
  // vanish_cooldown(strikes) from now.
  WindowClose close_expired_window(uint64_t now);

  // Why `take` may not be answered at `now`, as `reply` judges it once no window is open: an
  // expired offer (Expired), a cooling offer (OfferCooling) or a take whose window, which ends at
  // min(take expiry, now + 3600), would leave a taker less than kTakerWindowSecs once a reply sent
  // now had reached the relays, `reach_secs` later (TakeExpired); nothing when it may. Time passes
  // between accepting a take and answering it (an onion is armed in between): a caller that asks
  // this first and passes the same `now` to `mine_reply` learns of such a refusal before any work
  // for the reply is done.
  std::optional<Refusal> reply_refusal(const AcceptedTake& take, uint64_t now,
                                       uint64_t reach_secs = 0) const;

  // Signs and mines the reply to an accepted take with `ticket`, without publishing it or
  // opening a window. Refuses, in order: a window still open (Error::Ordering; an elapsed one is
  // closed first, with its strike), what reply_refusal names at `now` with `reach_secs`
  // (Error::Validation with the refusal's message), a ticket that is not 1..=256 printable ASCII
  // bytes. The reply is signed by the offer's reply key and mined afresh to the take's reply key,
  // with the window end as its expiry.
  Result<MinedReply> mine_reply(const AcceptedTake& take, std::string_view ticket,
                                uint64_t reach_secs, uint64_t now,
                                const pow::SearchOptions& search = {});

  // Publishes a mined reply, judged again at the moment it is sent (`clock`, after mining): a
  // window still open is Error::Ordering (an elapsed one is closed first, with its strike); a
  // reply whose window would leave a taker less than kTakerWindowSecs once it reached the relays
  // is not sent (TakeExpired). It is then published with its own empty accepted set; a window
  // that left a taker less than that by the time every relay was offered it (TakeExpired) or a
  // missed quorum (Refused) opens no window and costs the offer nothing. Only a reply the quorum
  // took while its window still left a taker its time opens the window (Answered).
  Result<ReplyOutcome> publish_reply(RelayNet& net, const MinedReply& mined, uint16_t quorum_q,
                                     const PublishTiming& timing, const UnixClock& clock);

  // mine_reply and publish_reply at one `now`, the reach taken from `timing` and the relay count.
  // A reply whose window is too short for a taker is Error::Validation with the TakeExpired
  // message; a reply the relays refused, or that missed the quorum, returns its report with no
  // window open.
  Result<PublishReport> reply(RelayNet& net, const AcceptedTake& take, std::string_view ticket,
                              uint16_t quorum_q, const PublishTiming& timing, uint64_t now,
                              const pow::SearchOptions& search = {});

  // The taker completed the rendezvous on the open window: the window is marked dialed and
  // strikes and cooldown are cleared. Without an open window: nothing happens.
  void mark_dialed();

  // The reply key's x-only bytes.
  const Bytes32& reply_pk() const { return fields_.reply_key; }
  const payload::Offer& fields() const { return fields_; }
  const std::vector<uint8_t>& signed_payload() const { return signed_; }
  const Bytes32& reference() const { return reference_; }
  uint64_t expiry() const { return fields_.expiry; }
  const std::optional<Event>& wrap() const { return wrap_; }
  const std::set<size_t>& accepted_relays() const { return accepted_; }
  const std::optional<RendezvousWindow>& window() const { return window_; }
  uint64_t cooldown_until() const { return cooldown_until_; }
  uint32_t strikes() const { return strikes_; }

 private:
  MakerOffer(EphemeralNostrKey key, payload::Offer fields, std::vector<uint8_t> signed_payload,
             Bytes32 reference);

  EphemeralNostrKey reply_key_;
  payload::Offer fields_;
  std::vector<uint8_t> signed_;
  Bytes32 reference_{};
  std::optional<Event> wrap_;
  std::set<size_t> accepted_;
  std::optional<RendezvousWindow> window_;
  uint64_t cooldown_until_ = 0;
  uint32_t strikes_ = 0;
};

class TakerTake {
 public:
  // A take on one scanned offer: lifetime 1..=3600 s, else Error::Validation "discovery: a
  // take's lifetime must be 1..=3600 seconds"; expiry = min(offer expiry, now + lifetime), and
  // Error::Validation "discovery: that offer has already expired" when now >= that; a fresh
  // reply key; the maker key is the offer's reply key.
  static Result<TakerTake> compose(const ScanContext& ctx, const ScannedOffer& offer,
                                   uint64_t lifetime);
  // The take from its reply key, fields and the maker's key: signs the 108-byte body and
  // computes the reference. The key is released when this fails.
  static Result<TakerTake> from_parts(EphemeralNostrKey reply_key, const payload::Take& fields,
                                      const Bytes32& maker_key);

  TakerTake(TakerTake&&) noexcept = default;
  TakerTake& operator=(TakerTake&&) noexcept = default;

  // As MakerOffer::publish, sealed to the maker key. At or after the expiry: Error::Validation
  // "discovery: this take has expired — a retry is a FRESH take (takes are never resumable)".
  Result<PublishReport> publish(RelayNet& net, uint16_t quorum_q, const PublishTiming& timing,
                                uint64_t now, const pow::SearchOptions& search = {});

  // One ingest pass over wraps sealed to this take's reply key, expecting replies.
  std::vector<ScanEntry> scan_replies(RelayNet& net, Ingest& ingest, const ScanContext& ctx,
                                      std::chrono::milliseconds budget);

  // Admits a reply, in order: not a reply (PayloadInvalid message); offer reference, take
  // reference or maker key not ours (RefMismatch message); the ticket's own decoding error; a
  // host that is not a v3 onion (NotAnOnion message); the ticket's network/params check. All
  // Error::Validation except the ticket's errors, which are returned as they are.
  Result<Rendezvous> accept_reply(const Scanned& scanned, const ScanContext& ctx) const;

  // The take's reply key's x-only bytes.
  const Bytes32& reply_pk() const { return fields_.reply_key; }
  const payload::Take& fields() const { return fields_; }
  const std::vector<uint8_t>& signed_payload() const { return signed_; }
  const Bytes32& reference() const { return reference_; }
  const Bytes32& maker_key() const { return maker_key_; }
  uint64_t expiry() const { return fields_.expiry; }
  const std::optional<Event>& wrap() const { return wrap_; }
  const std::set<size_t>& accepted_relays() const { return accepted_; }

 private:
  TakerTake(EphemeralNostrKey key, payload::Take fields, std::vector<uint8_t> signed_payload,
            Bytes32 reference, Bytes32 maker_key);

  EphemeralNostrKey reply_key_;
  payload::Take fields_;
  std::vector<uint8_t> signed_;
  Bytes32 reference_{};
  Bytes32 maker_key_{};
  std::optional<Event> wrap_;
  std::set<size_t> accepted_;
};

}  // namespace quorvane::net::discovery::protocol
