// What a relay says to a client (NIP-01 EVENT, OK, EOSE, CLOSED, NOTICE and NIP-42 AUTH), read
// with the strict JSON reader, and the cleaning of a relay's free-text reason before anyone
// shows it.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "error.h"
#include "net/nostr/event.h"

namespace quorvane::net::nostr::relay {

// Longest relay message text this build reads (`RelayMessage::parse`, and a connection's
// messages): the largest events honest relays take (128 KiB at nostr-rs-relay; strfry 64 KiB),
// with room for how a relay writes them again. A longer message costs that message alone: a
// connection skips it as it arrives.
inline constexpr size_t kMaxRelayMessageBytes = 262144;
// Characters kept of a relay's reason before "..." is appended.
inline constexpr size_t kMaxRelayReasonChars = 120;

struct RelayMessage {
  struct Event {
    std::string subscription_id;
    event::Event event;
  };
  struct Ok {
    std::array<uint8_t, 32> event_id{};
    bool accepted = false;
    std::string message;  // empty when absent or not a string
  };
  struct Eose {
    std::string subscription_id;
  };
  struct Closed {
    std::string subscription_id;
    std::string message;
  };
  struct Notice {
    std::string message;
  };
  struct Auth {
    std::string challenge;  // never answered: this client does not authenticate
  };

  std::variant<Event, Ok, Eose, Closed, Notice, Auth> value;

  // Reads one relay message: at most kMaxRelayMessageBytes (message_over_cap()), one JSON
  // value (the reader's errors unchanged), an array whose first element, a string, names the
  // type exactly. Elements beyond those a type uses are ignored. An EVENT's object is read as a
  // relay serves it, Event::from_served (its errors unchanged): only the event's own members are
  // read, anything else in the message stepped past unread at any depth; its id and signature
  // are NOT checked here.
  static Result<RelayMessage> parse(std::string_view text);

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
};

// "relay: message exceeds the cap" (Error::Validation): a relay message longer than this build
// reads, refused by `RelayMessage::parse` or skipped by a connection as it arrived.
Error message_over_cap();

// The answer to one publish.
struct RelayAck {
  bool accepted = false;
  std::string reason;  // already cleaned by sanitize_relay_reason

  bool operator==(const RelayAck&) const = default;
};

// "RelayAck { accepted: true, reason: \"...\" }"
std::ostream& operator<<(std::ostream& os, const RelayAck& ack);

// A relay's reason made safe to show: surrounding Unicode white space trimmed, every character
// outside printable ASCII replaced by ".", at most 120 characters and then "...".
std::string sanitize_relay_reason(std::string_view text);

}  // namespace quorvane::net::nostr::relay
