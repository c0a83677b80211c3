#include "net/nostr/relay_message.h"

#include "encoding/utf8.h"
#include "net/nostr/json.h"

namespace quorvane::net::nostr::relay {

namespace {

using json::Json;

// Element i as a text; nothing when it is absent or not a string.
const std::string* text_at(const json::JsonArray& items, size_t i) {
  return i < items.size() ? items[i].as_string() : nullptr;
}

Result<std::string> required_text(const json::JsonArray& items, size_t i) {
  const std::string* s = text_at(items, i);
  if (!s) return fail(Error::validation("relay: message field is not a string"));
  return *s;
}

std::string optional_text(const json::JsonArray& items, size_t i) {
  const std::string* s = text_at(items, i);
  return s ? *s : std::string();
}

// Bytes in the UTF-8 sequence that starts with `lead`; 1 for a byte that cannot start one, so
// that a malformed text still walks forward one byte at a time.
size_t sequence_length(uint8_t lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  return 1;
}

std::unexpected<Error> refuse(const char* message) {
  return fail(Error::validation(message));
}

// The rest of ["EVENT",<subscription id>,<event>,...] after its type, read by `p`. Only the
// event's own members are read; whatever else the relay or the event's author put there (more
// elements, members of any kind and depth) is stepped past unread, so that every event a relay
// stores can be read and proven like any other.
Result<RelayMessage> event_message(json::Parser& p) {
  p.skip_whitespace();
  if (p.at_end()) return refuse("json: unexpected end of input");
  if (p.take(']')) return refuse("relay: message field is not a string");
  if (!p.take(',')) return refuse("json: expected , or ] in array");
  p.skip_whitespace();
  if (p.peek() != '"') return refuse("relay: message field is not a string");
  std::string sub = QV_TRY(p.string());
  p.skip_whitespace();
  if (p.at_end()) return refuse("json: unexpected end of input");
  if (p.take(']')) return refuse("relay: EVENT has no event");
  if (!p.take(',')) return refuse("json: expected , or ] in array");
  p.skip_whitespace();
  if (p.peek() != '{') {
    QV_CHECK(p.skip_value());
    return refuse("nostr: event is not a JSON object");
  }
  const Json fields = QV_TRY(p.object_with(event::Event::kMembers));
  for (;;) {
    p.skip_whitespace();
    if (p.at_end()) return refuse("json: unexpected end of input");
    if (p.take(']')) break;
    if (!p.take(',')) return refuse("json: expected , or ] in array");
    p.skip_whitespace();
    QV_CHECK(p.skip_value());
  }
  p.skip_whitespace();
  if (!p.at_end()) return refuse("json: trailing data after the value");
  event::Event ev = QV_TRY(event::Event::from_served(fields));
  return RelayMessage{RelayMessage::Event{std::move(sub), std::move(ev)}};
}

}  // namespace

Error message_over_cap() {
  return Error::validation("relay: message exceeds the cap");
}

Result<RelayMessage> RelayMessage::parse(std::string_view text) {
  if (text.size() > kMaxRelayMessageBytes) return fail(message_over_cap());
  {
    // An event is read member by member; every other message whole.
    json::Parser p(text);
    p.skip_whitespace();
    if (p.take('[')) {
      p.skip_whitespace();
      if (p.peek() == '"') {
        if (auto type = p.string(); type && *type == "EVENT") return event_message(p);
      }
    }
  }
  const Json value = QV_TRY(Json::parse(text));
  const json::JsonArray* items = value.as_array();
  if (!items) return fail(Error::validation("relay: message is not an array"));
  const std::string* type = text_at(*items, 0);
  if (!type) return fail(Error::validation("relay: message has no type"));

  if (*type == "OK") {
    const std::string id_text = QV_TRY(required_text(*items, 1));
    auto id = QV_TRY(event::unhex<32>(id_text));
    std::optional<bool> accepted = items->size() > 2 ? (*items)[2].as_bool() : std::nullopt;
    if (!accepted) return fail(Error::validation("relay: OK accepted flag is not a bool"));
    return RelayMessage{Ok{id, *accepted, optional_text(*items, 3)}};
  }
  if (*type == "EOSE") {
    return RelayMessage{Eose{QV_TRY(required_text(*items, 1))}};
  }
  if (*type == "CLOSED") {
    std::string sub = QV_TRY(required_text(*items, 1));
    return RelayMessage{Closed{std::move(sub), optional_text(*items, 2)}};
  }
  if (*type == "NOTICE") return RelayMessage{Notice{optional_text(*items, 1)}};
  if (*type == "AUTH") return RelayMessage{Auth{optional_text(*items, 1)}};
  return fail(Error::validation("relay: unknown message type"));
}

std::ostream& operator<<(std::ostream& os, const RelayAck& ack) {
  return os << "RelayAck { accepted: " << (ack.accepted ? "true" : "false") << ", reason: \""
            << ack.reason << "\" }";
}

std::string sanitize_relay_reason(std::string_view text) {
  if (encoding::is_valid_utf8(text)) text = encoding::trim_whitespace(text);
  std::string out;
  size_t chars = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (chars == kMaxRelayReasonChars) {
      out += "...";
      break;
    }
    const auto lead = static_cast<uint8_t>(text[i]);
    const size_t len = std::min(sequence_length(lead), text.size() - i);
    out.push_back(len == 1 && lead >= 0x20 && lead <= 0x7E ? static_cast<char>(lead) : '.');
    i += len;
    ++chars;
  }
  return out;
}

}  // namespace quorvane::net::nostr::relay
