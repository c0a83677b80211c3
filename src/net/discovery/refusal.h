// Why discovery turned an incoming event, a pass or a start away. Incoming events are never
// errors: each is refused with one of these reasons, counted and skipped. The start-up gates use
// the same set, converted into an Error where a command must stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

#include "error.h"

namespace quorvane::net::discovery {

// Stored as one byte, 0-23.
enum class Refusal : uint8_t {
  WrapOversized = 0,
  WrapMalformed = 1,
  WrapBadTimestamp = 2,
  WrapBadId = 3,
  WrapBadSignature = 4,
  WrapWrongRecipient = 5,
  WrapUndecryptable = 6,
  PayloadInvalid = 7,
  WrongNetwork = 8,
  ParamsDigestMismatch = 9,
  Expired = 10,
  ExpiryTooFar = 11,
  InsufficientPow = 12,
  WrongTier = 13,
  RefMismatch = 14,
  NotAnOnion = 15,
  RateLimited = 16,
  WrapReplayed = 17,
  DuplicateReference = 18,
  OfferCooling = 19,
  TorRequired = 20,
  TestnetOnly = 21,
  RelaysTooFew = 22,
  // A take whose own expiry came before the maker could answer it: refused like any other take,
  // never an error of the maker's run.
  TakeExpired = 23,
};

inline constexpr size_t kRefusalCount = 24;

// The refusal's fixed sentence: its text form, and what reaches the user.
std::string_view message(Refusal r);
// The variant name ("WrapReplayed"), used only in the refusal summary.
std::string_view name(Refusal r);
// The refusal stored as `byte`, or nothing for a byte above 23.
std::optional<Refusal> refusal_from_byte(uint8_t byte);
// Error::Validation carrying the message.
Error to_error(Refusal r);

// Writes the message.
std::ostream& operator<<(std::ostream& os, Refusal r);

}  // namespace quorvane::net::discovery
