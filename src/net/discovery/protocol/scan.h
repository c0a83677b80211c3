// The one gate for incoming discovery traffic: what a wrap is judged against (the scan
// context), the full check of one wrap, the screening that adds replay and duplicate
// bookkeeping, and the scan pass that fetches a batch from the relays and screens it within the
// per-pass cap.
//
// Everything here is written by strangers, so nothing here is an error: a bad event becomes a
// Refusal value, is counted in the Ingest and skipped. Only the offer scan can fail, when the
// built-in notice key cannot be made.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <vector>

#include "error.h"
#include "net/discovery/ingest.h"
#include "net/discovery/payload.h"
#include "net/discovery/refusal.h"
#include "net/discovery/relays.h"
#include "net/nostr/event.h"
#include "net/nostr/key.h"
#include "settlement/params.h"

namespace quorvane::net::discovery::protocol {

using Bytes32 = std::array<uint8_t, 32>;
using ingest::Ingest;
using nostr::event::Event;
using nostr::key::EphemeralNostrKey;
using relays::RelayNet;
using relays::ScanFilter;
using settlement::params::Params;

// Largest serialized wrap we look at.
inline constexpr size_t kMaxWrapJsonBytes = 16384;
// How far ahead of its own creation each payload kind may expire.
inline constexpr uint64_t kOfferMaxLifetime = 86400;
inline constexpr uint64_t kTakeMaxLifetime = 3600;
inline constexpr uint64_t kReplyMaxLifetime = 3600;
// Slack for the jittered created_at (a wrap may claim to be up to this much older than it is).
inline constexpr uint64_t kCreatedAtJitter = 900;
// Every scan looks back one day and asks each relay for at most this many events.
inline constexpr uint64_t kScanLookback = 86400;
inline constexpr uint32_t kScanLimit = 500;
// An honest wrap reaches a relay up to this long after the date it carries: its date is jittered
// back up to kCreatedAtJitter when it is made, and its mining, its publishing relay by relay (a
// pause and an answer for each) and two machines' clocks may take some minutes more. What a pass
// proved read of a relay's window stands for the later passes of the same run once it is this far
// behind the pass's request: they ask each relay only what is newer, and what they had asked
// before as it stood.
inline constexpr uint64_t kLateStoreSlack = kCreatedAtJitter + 300;

// What incoming traffic is judged against. Built fresh for every pass: it carries the time.
// Borrows the params, which must outlive it.
struct ScanContext {
  // Computes the params digest: the very digest the peer handshake and the ticket carry
  // (SHA-256 of the handshake tag, the network byte and the 68-byte serialized params).
  ScanContext(const Params& params, uint8_t network, uint64_t now);

  const Params* params;
  uint64_t now;
  Bytes32 digest;
  uint8_t network;  // 0 regtest, 1 testnet
};

// One admitted incoming payload.
struct Scanned {
  payload::InnerPayload payload;  // Offer, Take or Reply with every field
  Bytes32 reference{};            // payload::reference of the opened signed payload
  Bytes32 wrap_id{};              // the wrap event's id

  // payload::KIND_OFFER, KIND_TAKE or KIND_REPLY.
  uint8_t kind() const;
  // The payload's own expiry (a reply's: the end of its rendezvous window).
  uint64_t expiry() const;
};

// The Scanned event, or why it was refused.
using ScanEntry = std::expected<Scanned, Refusal>;

// An admitted offer as the offer scan hands it out.
struct ScannedOffer {
  payload::Offer offer;
  Bytes32 reference{};
  Bytes32 wrap_id{};
};
using OfferEntry = std::expected<ScannedOffer, Refusal>;

// The full check of one wrap received by `key`, cheapest first, first failure wins: size
// (WrapOversized), tag shape (WrapMalformed), created_at at most 600 s ahead
// (WrapBadTimestamp), id (WrapBadId), signature (WrapBadSignature), the first "p" tag names
// `key` (WrapMalformed / WrapWrongRecipient), NIP-44 opening (WrapUndecryptable), payload parse
// (PayloadInvalid), the expiration tag equals the payload's expiry rounded up to the hour and
// created_at is not older than expiry − max lifetime − 900 (WrapMalformed when the tag is
// absent, otherwise PayloadInvalid), then per kind: network (WrongNetwork), params digest
// (ParamsDigestMismatch), expiry (Expired, ExpiryTooFar), proof of work (InsufficientPow) and
// tier (WrongTier) for offers and takes; expiry and proof of work for replies. Proof of work is
// checked last among the costly steps because it needs the opened payload. Pure: no
// bookkeeping.
ScanEntry validate_incoming(const Event& event, const EphemeralNostrKey& key,
                            const ScanContext& ctx);

// validate_incoming with the replay cache around it. A wrap id seen before (and still kept) is
// refused as WrapReplayed before any cryptography; a payload of another kind than
// `expected_kind` (payload::KIND_*) is PayloadInvalid; a reference already admitted is
// DuplicateReference (the same payload in a new wrap). Every outcome is recorded in `ingest`:
// refusals through Ingest::refuse, admissions through Ingest::accept (kept until expiry + 3600).
ScanEntry screen(Ingest& ingest, const Event& event, const EphemeralNostrKey& key,
                 const ScanContext& ctx, uint8_t expected_kind);

// One scan pass: asks the relay set for events matching `filter` within `budget`, counts the
// pass (Ingest::admit), drops unread everything past the per-pass cap (tallied as RateLimited,
// not returned), and screens the rest in the order the relay set returned them. One entry per
// screened event, then one refusal (WrapBadId, WrapBadSignature) per copy the relay set dropped
// because it did not prove itself, and one (WrapOversized) per event it counted and did not return
// for its length (RelayNet::last_pass).
std::vector<ScanEntry> ingest_pass(RelayNet& net, Ingest& ingest, const EphemeralNostrKey& key,
                                   const ScanContext& ctx, const ScanFilter& filter,
                                   uint8_t expected_kind, std::chrono::milliseconds budget);

// The filter every discovery scan uses: kind 4444 to `recipient`, one day back from now
// (floored at 0) up to the 600 s a wrap may be dated ahead, at most 500 events a page; events
// without the 20 bits of proof of work every wrap carries are dropped unread, and events longer
// than a wrap may be are counted, not returned. What a pass proved read settles kLateStoreSlack
// after its request.
ScanFilter scan_filter(const Bytes32& recipient, uint64_t now);

// The offer scan of every taker and of the scan verb: an ingest pass over wraps sealed to the
// notice key, opened with it, expecting offers. Fails only when the notice key cannot be built.
Result<std::vector<OfferEntry>> scan_offers(RelayNet& net, Ingest& ingest, const ScanContext& ctx,
                                            std::chrono::milliseconds budget);

}  // namespace quorvane::net::discovery::protocol
