// Proof of work on Nostr events, NIP-13 style: the event's id must have at least `target`
// leading zero bits, and the target is committed in its nonce tag ["nonce", <decimal>, <target>].
// `mine` finds the nonce (see pow_search.h for the search itself); `check` is the receiving
// side's test of a wrap.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "net/discovery/pow_search.h"
#include "net/discovery/refusal.h"
#include "net/nostr/event.h"

namespace quorvane::net::discovery::pow {

// Replaces the second text of the FIRST tag named "nonce". No such tag: "discovery: cannot mine
// an event with no nonce tag"; that tag not of exactly three texts: "discovery: nonce tag must be
// [nonce, value, target]".
Status set_nonce_value(std::vector<nostr::event::Tag>& tags, std::string_view nonce_text);

// The nonce text (decimal, no leading zeros) that gives `event` at least `target` leading zero
// bits, the event being unsigned and carrying a nonce tag. A target over 256 fails with
// "discovery: pow target is out of range". The serialization is split around a placeholder
// nonce for the threaded search; when the placeholder cannot be located exactly once, every try
// re-serializes the event on one thread. The nonce found is re-checked against the real
// serialization: "discovery: the mined nonce does not verify against the real serialization"
// (Error::Abort). A search past its time limit fails with Error::Abort "discovery:
// proof-of-work search hit its deadline".
Result<std::string> mine(const nostr::event::Event& event, uint32_t target,
                         const SearchOptions& options = {});

// The committed target: the third text of the first nonce tag as a decimal that fits 32 bits;
// nothing when the tag is missing, shorter, or not such a number.
std::optional<uint32_t> committed_pow_target(const nostr::event::Event& event);

// A wrap's proof of work: the committed target within 20..=256 and the id's leading zero bits at
// least 20 (the achieved bits are compared with 20, not with the committed target). Otherwise
// the refusal InsufficientPow.
std::expected<void, Refusal> check(const nostr::event::Event& event);

}  // namespace quorvane::net::discovery::pow
