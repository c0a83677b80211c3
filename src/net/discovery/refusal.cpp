#include "net/discovery/refusal.h"

#include <array>
#include <string>

namespace quorvane::net::discovery {

namespace {

// Two parallel tables indexed by the stored byte.
constexpr std::array<std::string_view, kRefusalCount> kMessages = {
    "discovery: wrap event exceeds the 16 KiB cap",
    "discovery: wrap event is not a well-formed kind-4444 wrap (shape, tags, or fields)",
    "discovery: wrap created_at is further than 600 s in the future",
    "discovery: wrap event id does not match its serialization",
    "discovery: wrap signature does not verify",
    "discovery: wrap is not addressed to this key",
    "discovery: wrap content does not decrypt as NIP-44 v2",
    "discovery: inner payload failed total parse (length, version, kind, charset, signature, or "
    "outer/inner consistency)",
    "discovery: offer is for a different network than this wallet",
    "discovery: offer's signed params differ from this wallet's manifest — refused before any "
    "contact",
    "discovery: offer/take/reply has expired",
    "discovery: expiry exceeds the maximum lifetime",
    "discovery: wrap does not carry the required proof-of-work (20 bits, committed and achieved)",
    "discovery: offer names an unknown tier",
    "discovery: take/reply does not reference this offer/take (unknown ref or wrong signer)",
    "discovery: the reply's ticket does not name a v3 onion — discovered peers are never dialed "
    "on clearnet",
    "discovery: this scan pass reached the ingest cap — the excess events were dropped "
    "unprocessed",
    "discovery: this wrap event was already processed (replay cache)",
    "discovery: this payload was already processed under another wrap (duplicate collapse)",
    "discovery: this offer is in its take-and-vanish cooldown — it will open another rendezvous "
    "window once the cooldown elapses",
    "discovery requires a bootstrapped Tor — refusing to start (there is no clearnet fallback for "
    "discovered peers)",
    "discovery operates only against testnet signed params — refusing to start",
    "discovery: fewer relays are configured than the signed quorum_q — configure at least q relay "
    "endpoints (the publish quorum could never be met)",
    "discovery: this take has already expired",
};

constexpr std::array<std::string_view, kRefusalCount> kNames = {
    "WrapOversized",
    "WrapMalformed",
    "WrapBadTimestamp",
    "WrapBadId",
    "WrapBadSignature",
    "WrapWrongRecipient",
    "WrapUndecryptable",
    "PayloadInvalid",
    "WrongNetwork",
    "ParamsDigestMismatch",
    "Expired",
    "ExpiryTooFar",
    "InsufficientPow",
    "WrongTier",
    "RefMismatch",
    "NotAnOnion",
    "RateLimited",
    "WrapReplayed",
    "DuplicateReference",
    "OfferCooling",
    "TorRequired",
    "TestnetOnly",
    "RelaysTooFew",
    "TakeExpired",
};

}  // namespace

std::string_view message(Refusal r) {
  return kMessages[static_cast<uint8_t>(r)];
}

std::string_view name(Refusal r) {
  return kNames[static_cast<uint8_t>(r)];
}

std::optional<Refusal> refusal_from_byte(uint8_t byte) {
  if (byte >= kRefusalCount) return std::nullopt;
  return static_cast<Refusal>(byte);
}

Error to_error(Refusal r) {
  return Error::validation(std::string(message(r)));
}

std::ostream& operator<<(std::ostream& os, Refusal r) {
  return os << message(r);
}

}  // namespace quorvane::net::discovery
