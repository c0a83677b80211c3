/*
 * Encodes and decodes the six settlement messages. encode_body turns the variant into its tag and
 * fixed-length body, and parse_body reverses it; kBodyLength gives the per-tag body size used in
 * both directions. seal_message and open_message wrap the body in an envelope of version, tag,
 * big-endian length and session id. serialize_message and parse_message use only the tag byte and
 * the body. A new message needs a variant alternative, a kBodyLength entry and a read_fields case,
 * all at the same index.
 */
#include "wire/message.h"

#include <algorithm>

#include "encoding/bytes.h"

namespace quorvane::wire {

namespace {

// Body size in bytes per tag, indexed by variant index; e.g. Nonces at index 1 holds two 66-byte
// nonces, 132.
constexpr size_t kBodyLength[] = {32, 132, 33, 64, 32, 33};

// Merges the per-alternative lambdas into one visitor for std::visit.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

void append(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  out.insert(out.end(), b.begin(), b.end());
}

Error truncated() {
  return Error::validation("truncated message");
}

}  // namespace

MessageTag tag_of(const Message& m) {
  // Relies on the variant's alternatives being in the same order as MessageTag's values.
  return static_cast<MessageTag>(m.index());
}

const char* tag_name(MessageTag tag) {
  switch (tag) {
    case MessageTag::NonceCommitment:
      return "NonceCommitment";
    case MessageTag::Nonces:
      return "Nonces";
    case MessageTag::AdaptorPoint:
      return "AdaptorPoint";
    case MessageTag::ShPartials:
      return "ShPartials";
    case MessageTag::SlEnablingPartial:
      return "SlEnablingPartial";
    case MessageTag::BarePoint:
      return "BarePoint";
  }
  // Reached only for a value outside the six enumerators.
  return "unknown";
}

EncodedBody encode_body(const Message& m) {
  EncodedBody out;
  out.tag = static_cast<uint8_t>(m.index());
  // m.index() is always below six, matching the table's six entries.
  out.body.reserve(kBodyLength[m.index()]);
  std::visit(Overload{
                 [&](const NonceCommitment& x) { append(out.body, x.commitment); },
                 [&](const Nonces& x) {
                   append(out.body, x.first.to_bytes());
                   append(out.body, x.second.to_bytes());
                 },
                 [&](const AdaptorPoint& x) { append(out.body, x.point.to_bytes()); },
                 [&](const ShPartials& x) {
                   append(out.body, x.first.to_bytes());
                   append(out.body, x.second.to_bytes());
                 },
                 [&](const SlEnablingPartial& x) { append(out.body, x.partial.to_bytes()); },
                 [&](const BarePoint& x) { append(out.body, x.point.to_bytes()); },
             },
             m);
  return out;
}

namespace {

// Reads and validates the fixed fields of a body known to be long enough.
Result<Message> read_fields(MessageTag tag, std::span<const uint8_t> body) {
  // Subspans stay in range because parse_body calls this only once the body holds at least the
  // tag's full length.
  auto field = [&](size_t off, size_t len) { return body.subspan(off, len); };
  switch (tag) {
    case MessageTag::NonceCommitment: {
      NonceCommitment c;
      // The commitment is copied as is; nothing in it is validated.
      std::copy_n(body.begin(), 32, c.commitment.begin());
      return c;
    }
    case MessageTag::Nonces: {
      auto a = QV_TRY(crypto::ValidatedPubNonce::from_bytes(field(0, 66)));
      auto b = QV_TRY(crypto::ValidatedPubNonce::from_bytes(field(66, 66)));
      return Nonces{a, b};
    }
    case MessageTag::AdaptorPoint:
      return AdaptorPoint{QV_TRY(crypto::AdaptorPoint::from_bytes(field(0, 33)))};
    case MessageTag::ShPartials: {
      auto a = QV_TRY(crypto::ValidatedPartial::from_bytes(field(0, 32)));
      auto b = QV_TRY(crypto::ValidatedPartial::from_bytes(field(32, 32)));
      return ShPartials{a, b};
    }
    case MessageTag::SlEnablingPartial:
      return SlEnablingPartial{QV_TRY(crypto::ValidatedPartial::from_bytes(field(0, 32)))};
    case MessageTag::BarePoint:
      return BarePoint{QV_TRY(crypto::ValidatedPoint::from_bytes(field(0, 33)))};
  }
  // Not reached from parse_body, which rejects tags 6 and up before calling here.
  return fail(Error::validation("unknown message tag"));
}

}  // namespace

Result<Message> parse_body(uint8_t tag, std::span<const uint8_t> body) {
  // Bounds the tag before it indexes kBodyLength.
  if (tag >= std::size(kBodyLength)) return fail(Error::validation("unknown message tag"));
  const size_t want = kBodyLength[tag];
  // Short bodies are refused before any field is looked at; long ones only after every field
  // validated, so an invalid value in an overlong body reports the value.
  if (body.size() < want) return fail(truncated());
  auto msg = QV_TRY(read_fields(static_cast<MessageTag>(tag), body));
  if (body.size() > want) return fail(Error::validation("trailing bytes after message"));
  return msg;
}

std::vector<uint8_t> seal_message(const SessionId& session_id, const Message& m) {
  EncodedBody e = encode_body(m);
  encoding::Writer w;
  w.u8(kWireVersion);
  w.u8(e.tag);
  // The length counts session id and body, not the six header bytes; e.g. 32 + 33 = 65 for an
  // AdaptorPoint.
  w.u32be(static_cast<uint32_t>(e.body.size() + session_id.size()));
  w.bytes(session_id);
  w.bytes(e.body);
  return w.take();
}

Result<Message> open_message(const SessionId& session_id, std::span<const uint8_t> envelope) {
  if (envelope.empty()) return fail(Error::validation("empty envelope"));
  if (envelope[0] != kWireVersion) return fail(Error::validation("unsupported wire version"));
  // A lone version byte gets its own text, while 2 to 5 bytes fall to the generic truncation error
  // below.
  if (envelope.size() == 1) return fail(Error::validation("truncated envelope"));
  if (envelope.size() < kEnvelopeHeader) return fail(truncated());
  // Bytes 2 to 5 hold the length, read big-endian to match the u32be write in seal_message.
  const uint32_t len = (uint32_t{envelope[2]} << 24) | (uint32_t{envelope[3]} << 16) |
                       (uint32_t{envelope[4]} << 8) | uint32_t{envelope[5]};
  // The cap is checked before the size comparison, so a huge declared length is reported as absurd
  // rather than mismatched.
  if (len > kMaxEnvelopeLength) return fail(Error::validation("absurd envelope length"));
  if (envelope.size() - kEnvelopeHeader != len)
    return fail(Error::validation("envelope length mismatch"));
  // Since the size already equals 6 + L, this refuses any L below the 32-byte session id.
  if (envelope.size() < kEnvelopeHeader + session_id.size()) return fail(truncated());
  if (!std::equal(session_id.begin(), session_id.end(), envelope.begin() + kEnvelopeHeader))
    return fail(Error::validation("wire message for a different session"));
  // Byte 1 is the tag, and the body is everything after the session id.
  return parse_body(envelope[1], envelope.subspan(kEnvelopeHeader + session_id.size()));
}

std::vector<uint8_t> serialize_message(const Message& m) {
  EncodedBody e = encode_body(m);
  std::vector<uint8_t> out;
  out.reserve(1 + e.body.size());
  out.push_back(e.tag);
  append(out, e.body);
  return out;
}

Result<Message> parse_message(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return fail(Error::validation("empty message"));
  // Byte 0 is the tag; parse_body applies the same length and field checks as for envelopes.
  return parse_body(bytes[0], bytes.subspan(1));
}

}  // namespace quorvane::wire
