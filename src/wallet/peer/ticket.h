// The swap ticket: a paste-able bech32m string (human-readable part "qvt") that names where the
// maker listens, the network, the digest of the maker's signed parameters and a fresh 16-byte
// nonce; and the ticket rendezvous, in which the taker proves on a new connection that it holds
// this very ticket by echoing the nonce, before any handshake.
//
// Payload inside the string (53 + h bytes): version 1, network byte, params digest [32],
// nonce [16], port (big-endian), host length h (1..64), host (ASCII). Ticket strings are at most
// 256 characters; the longest valid one (64-byte host) has 198.
//
// Rendezvous frames, 18 bytes each: the taker sends 01 51 <nonce>, the maker answers
// 01 52 <nonce>. Every refusal of this module is Error::Validation; transport errors keep
// their own kind.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "settlement/params.h"
#include "settlement/transport.h"

namespace quorvane::wallet::ticket {

using settlement::params::Params;
using settlement::state_machine::Transport;
using Nonce = std::array<uint8_t, 16>;

inline constexpr std::string_view kTicketHrp = "qvt";
inline constexpr size_t kTicketMaxLen = 256;
inline constexpr size_t kTicketHostMax = 64;
inline constexpr size_t kTicketHeaderLen = 53;
inline constexpr uint8_t kTicketVersion = 1;
inline constexpr size_t kRendezvousFrameLen = 18;
inline constexpr uint8_t kRendezvousVersion = 1;
inline constexpr uint8_t kRendezvousTakerKind = 0x51;
inline constexpr uint8_t kRendezvousMakerKind = 0x52;

struct Ticket {
  std::string host;  // 1..64 of A-Z a-z 0-9 . -
  std::array<uint8_t, 32> params_digest{};
  Nonce nonce{};
  uint16_t port = 0;     // never 0
  uint8_t network = 0;   // 0 regtest, 1 testnet

  // A ticket for our listener: checks the host ("ticket host is empty or longer than 64 bytes",
  // "ticket host has a non-hostname character (only a-z0-9.- ; IPv6 is out of scope
  // pre-alpha)") and the port ("ticket port must be non-zero"), draws the nonce from the OS
  // random source (its failure is returned) and fills in the params digest of (network, params).
  static Result<Ticket> mint(uint8_t network, const Params& params, std::string_view host,
                             uint16_t port);
  // The lower-case bech32m string.
  std::string encode() const;
  // Strict decoding; one fixed text per defect, checked in a fixed order (length cap, bech32m,
  // prefix, truncation, version, network, port, host length, payload length, UTF-8, hostname
  // characters). Upper-case strings are accepted, mixed case is not.
  static Result<Ticket> decode(std::string_view text);
  // Refuses a ticket for another network, then one whose params digest differs from the digest
  // of this wallet's signed params.
  Status validate(uint8_t network, const Params& params) const;
  // "host:port" for dialing.
  std::string addr() const;

  bool operator==(const Ticket&) const = default;
};

// Maker side, on a freshly accepted link: receives the taker's frame, checks length, version,
// kind and that the nonce is the one this offer minted, then answers with the echo.
Status maker_rendezvous(Transport& transport, const Nonce& minted_nonce);
// Taker side, on a freshly dialed link: sends the ticket's nonce, then checks the maker's
// answer (length, version, kind, the same nonce).
Status taker_rendezvous(Transport& transport, const Nonce& ticket_nonce);

}  // namespace quorvane::wallet::ticket
