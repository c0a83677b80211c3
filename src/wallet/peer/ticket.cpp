/*
 * Turns a swap offer into a shareable bech32m ticket string and back, and runs the short handshake
 * that opens a connection made from such a ticket. mint fills a ticket with host, port, network
 * byte, a random nonce and a digest of network and signed parameters. encode packs those fields in
 * a fixed order that decode reads back and checks field by field, and validate compares a decoded
 * ticket against this wallet's network and parameters. In the handshake the taker sends its
 * ticket's nonce first, in a frame of version, kind and nonce, and the maker checks it and echoes
 * it under its own kind.
 */
#include "wallet/peer/ticket.h"

#include <algorithm>
#include <vector>

#include "encoding/bech32.h"
#include "encoding/bytes.h"
#include "encoding/utf8.h"
#include "platform/random.h"
#include "wallet/swap/runner.h"

namespace quorvane::wallet::ticket {

namespace {

constexpr char kNonHostname[] =
    "ticket host has a non-hostname character (only a-z0-9.- ; IPv6 is out of scope pre-alpha)";

bool is_hostname_char(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-';
}

bool all_hostname_chars(std::string_view host) {
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return is_hostname_char(static_cast<uint8_t>(c)); });
}

// Length is checked before version and kind. nonce_matches relies on this check having passed,
// since it reads the nonce from offset 2 with no length test of its own.
Status check_frame(std::span<const uint8_t> frame, uint8_t kind) {
  if (frame.size() != kRendezvousFrameLen) {
    return fail(Error::validation("swap ticket rendezvous: frame has the wrong length"));
  }
  if (frame[0] != kRendezvousVersion) {
    return fail(
        Error::validation("swap ticket rendezvous: peer speaks a different rendezvous version"));
  }
  if (frame[1] != kind) {
    return fail(Error::validation("swap ticket rendezvous: unexpected frame kind"));
  }
  return {};
}

// Frame layout: rendezvous version byte, kind byte, then the nonce bytes, which is exactly what
// check_frame expects back.
std::vector<uint8_t> make_frame(uint8_t kind, const Nonce& nonce) {
  std::vector<uint8_t> f{kRendezvousVersion, kind};
  f.insert(f.end(), nonce.begin(), nonce.end());
  return f;
}

bool nonce_matches(std::span<const uint8_t> frame, const Nonce& nonce) {
  return std::equal(nonce.begin(), nonce.end(), frame.begin() + 2);
}

}  // namespace

Result<Ticket> Ticket::mint(uint8_t network, const Params& params, std::string_view host,
                            uint16_t port) {
  if (host.empty() || host.size() > kTicketHostMax) {
    return fail(Error::validation("ticket host is empty or longer than 64 bytes"));
  }
  if (!all_hostname_chars(host)) return fail(Error::validation(kNonHostname));
  if (port == 0) return fail(Error::validation("ticket port must be non-zero"));
  Ticket t;
  t.host = std::string(host);
  t.port = port;
  t.network = network;
  // The maker later requires the taker to present this nonce in the rendezvous, so each minted
  // ticket gets fresh random bytes.
  QV_CHECK(platform::fill_random(t.nonce));
  // Binds the ticket to both the network and the signed parameters, and validate recomputes it on
  // the taker's side.
  t.params_digest = runner::params_digest(network, params);
  return t;
}

std::string Ticket::encode() const {
  encoding::Writer w;
  w.u8(kTicketVersion);
  w.u8(network);
  w.bytes(params_digest);
  w.bytes(nonce);
  w.u16be(port);
  // The host length goes in one byte, because mint caps it at kTicketHostMax and decode refuses
  // anything larger. For host a.b and port 7000 the payload carries port bytes 0x1B 0x58, then
  // length 3, then the three host bytes.
  w.u8(static_cast<uint8_t>(host.size()));
  w.bytes(std::span(reinterpret_cast<const uint8_t*>(host.data()), host.size()));
  // 8 -> 5 bits with padding cannot fail.
  auto data5 = encoding::convert_bits(w.data(), 8, 5, true);
  return encoding::bech32_encode(encoding::Bech32Variant::Bech32m, kTicketHrp, *data5);
}

Result<Ticket> Ticket::decode(std::string_view text) {
  if (text.size() > kTicketMaxLen) {
    return fail(Error::validation("ticket string exceeds the length cap"));
  }
  const auto not_bech32m =
      Error::validation("ticket is not valid bech32m (bad checksum, mixed case, or garbage)");
  auto decoded = encoding::bech32_decode(text, kTicketMaxLen);
  // A string with a valid plain bech32 checksum is refused as well, because only the bech32m
  // variant is a ticket.
  if (!decoded || decoded->variant != encoding::Bech32Variant::Bech32m) return fail(not_bech32m);
  // Padding bits that are not zero (or too many of them) make the string garbage too.
  auto payload = encoding::convert_bits(decoded->data, 5, 8, false);
  if (!payload) return fail(not_bech32m);
  // bech32_decode hands the hrp back in lower case, so this compares without regard to case.
  if (decoded->hrp != kTicketHrp) {
    return fail(
        Error::validation("ticket has the wrong prefix — not a swap ticket (expected qvt1…)"));
  }
  const std::vector<uint8_t>& p = *payload;
  if (p.size() < kTicketHeaderLen) {
    return fail(Error::validation("ticket payload is truncated (shorter than the fixed header)"));
  }
  encoding::Reader r(p);
  // These reads are unwrapped without checks. They rely on the header-length test above to cover
  // version, network, the 32-byte digest, the 16-byte nonce, the port and the host length.
  const uint8_t version = *r.u8();
  const uint8_t network = *r.u8();
  const auto digest = *r.array<32>();
  const auto nonce = *r.array<16>();
  const uint16_t port = *r.u16be();
  const uint8_t host_len = *r.u8();
  if (version != kTicketVersion) return fail(Error::validation("ticket is an unknown version"));
  // Network bytes are 0 for regtest and 1 for testnet, matching the config Network enum.
  if (network > 1) return fail(Error::validation("ticket names an unknown network byte"));
  if (port == 0) return fail(Error::validation("ticket port is zero"));
  if (host_len == 0 || host_len > kTicketHostMax) {
    return fail(Error::validation("ticket host length is out of bounds"));
  }
  // The payload must end exactly after the host: for host_len 3 it is the header plus 3 bytes, and
  // any extra trailing byte is refused.
  if (p.size() != kTicketHeaderLen + host_len) {
    return fail(
        Error::validation("ticket payload length does not match its declared host length"));
  }
  std::string host(reinterpret_cast<const char*>(p.data() + kTicketHeaderLen), host_len);
  if (!encoding::is_valid_utf8(host)) {
    return fail(Error::validation("ticket host is not valid ASCII"));
  }
  if (!all_hostname_chars(host)) return fail(Error::validation(kNonHostname));

  Ticket t;
  t.host = std::move(host);
  t.params_digest = digest;
  t.nonce = nonce;
  t.port = port;
  t.network = network;
  return t;
}

Status Ticket::validate(uint8_t our_network, const Params& params) const {
  if (network != our_network) {
    return fail(Error::validation(
        "ticket is for a different network than this wallet (regtest vs testnet) — maker and "
        "taker must be on the same network"));
  }
  // Recomputed with our own network, so equal parameters on another network would also fail here,
  // though the network check above reports that case first.
  if (runner::params_digest(our_network, params) != params_digest) {
    return fail(Error::validation(
        "ticket's signed params differ from this wallet's manifest — update one side so both "
        "run the same signed parameters"));
  }
  return {};
}

std::string Ticket::addr() const { return host + ":" + std::to_string(port); }

Status maker_rendezvous(Transport& transport, const Nonce& minted_nonce) {
  // The maker receives first and replies only after the taker's frame passes the kind and nonce
  // checks.
  auto frame = QV_TRY(transport.recv());
  QV_CHECK(check_frame(frame, kRendezvousTakerKind));
  if (!nonce_matches(frame, minted_nonce)) {
    return fail(Error::validation(
        "swap ticket rendezvous: the taker presented a nonce this offer did not mint (wrong "
        "ticket or a port scan)"));
  }
  return transport.send(make_frame(kRendezvousMakerKind, minted_nonce));
}

Status taker_rendezvous(Transport& transport, const Nonce& ticket_nonce) {
  // The taker speaks first, sending the ticket's nonce, and only then waits for the maker's echo.
  QV_CHECK(transport.send(make_frame(kRendezvousTakerKind, ticket_nonce)));
  auto frame = QV_TRY(transport.recv());
  QV_CHECK(check_frame(frame, kRendezvousMakerKind));
  if (!nonce_matches(frame, ticket_nonce)) {
    return fail(Error::validation(
        "swap ticket rendezvous: the maker echoed a different nonce (wrong peer or crossed "
        "wires)"));
  }
  return {};
}

}  // namespace quorvane::wallet::ticket
