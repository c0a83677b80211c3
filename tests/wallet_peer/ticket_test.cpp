/*
 * Tests swap tickets and the rendezvous they lead to. Ticket::mint builds a ticket from a network
 * byte, Params, host and port, binding runner::params_digest and a fresh 16-byte nonce. encode
 * writes a bech32m string with prefix qvt; decode checks it in a fixed order of steps; validate
 * compares the network and then the digest against the local wallet. Over loopback, the taker
 * sends an 18-byte frame (version, kind 0x51, nonce), and the maker checks the nonce against the
 * one it minted and answers with kind 0x52. The tests play either side with peer_fixture.h
 * transports and check each refusal's exact message.
 */
#include "wallet/peer/ticket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "encoding/bech32.h"
#include "encoding/bytes.h"
#include "encoding/hex.h"
#include "peer_fixture.h"
#include "support/test_params.h"
#include "wallet/swap/runner.h"

namespace quorvane::wallet::ticket {
namespace {

using std::chrono::milliseconds;
using transport::TcpTransport;

// small_params with three fields pinned. The expected digests below depend on these exact values.
Params test_params() {
  Params p = testing::small_params();
  p.cpfp_reserve_sats = 10000;
  p.margin = 36;
  p.claim_confirm_allowance = 6;
  return p;
}

// Encodes any payload under any prefix and variant, so tests can build strings that decode must
// refuse. convert_bits regroups the bytes into 5-bit groups, padding the last one.
std::string bech32m(std::string_view hrp, std::span<const uint8_t> payload,
                    encoding::Bech32Variant v = encoding::Bech32Variant::Bech32m) {
  auto data5 = encoding::convert_bits(payload, 8, 5, true);
  return encoding::bech32_encode(v, hrp, *data5);
}

// A payload in the ticket layout with every field settable.
std::vector<uint8_t> payload(uint8_t version, uint8_t network, uint16_t port, uint8_t host_len,
                             std::vector<uint8_t> host) {
  // Layout: version, network, 32-byte digest, 16-byte nonce, big-endian port, host length byte,
  // then the host bytes. That is 53 bytes before the host. The declared length and actual host are
  // set separately so that mismatches can be built.
  encoding::Writer w;
  w.u8(version);
  w.u8(network);
  w.bytes(std::vector<uint8_t>(32, 0xD1));
  w.bytes(std::vector<uint8_t>(16, 0x0E));
  w.u16be(port);
  w.u8(host_len);
  w.bytes(host);
  return w.take();
}

std::vector<uint8_t> ascii(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ParamsDigest, MatchesAnIndependentComputation) {
  // SHA-256("morvel-cli-handshake-params-v1" || network || 68-byte params), computed with
  // Python's hashlib.
  EXPECT_EQ(encoding::to_hex(runner::params_digest(0, test_params())),
            "1487ed6a0159cbea4ca6f5c9d9c1858a5f1206add3d18b5a92c606a4b8ec6de9");
  // The network byte enters the digest, so networks 0 and 1 give different values for the same
  // Params.
  EXPECT_EQ(encoding::to_hex(runner::params_digest(1, test_params())),
            "b5b78b88bfb861fe57bf0b7939badf406292b34e0d8d3a2ca1ddc35e4a453805");
}

TEST(Ticket, MintEncodeDecodeRoundTrip) {
  auto t = Ticket::mint(0, test_params(), "127.0.0.1", 3317);
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ(t->params_digest, runner::params_digest(0, test_params()));
  const std::string s = t->encode();
  // rfind at position 0 returning 0 is a prefix test.
  EXPECT_EQ(s.rfind("qvt1", 0), 0u);
  auto back = Ticket::decode(s);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, *t);
  EXPECT_EQ(back->addr(), "127.0.0.1:3317");
  EXPECT_TRUE(back->validate(0, test_params()).has_value());

  // All upper case is the same ticket.
  std::string upper = s;
  // Only mixed case is refused; a fully upper-cased string decodes to the same ticket.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto up = Ticket::decode(upper);
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(*up, *t);

  // A fresh nonce per mint.
  auto t2 = Ticket::mint(0, test_params(), "127.0.0.1", 3317);
  ASSERT_TRUE(t2.has_value());
  EXPECT_NE(t2->nonce, t->nonce);
}

TEST(Ticket, LongestTicketIs198CharactersAndMatchesAReferenceEncoder) {
  Ticket t;
  // 30 + 1 + 30 + 3 = 64 bytes, the largest host allowed, which makes this the longest possible
  // ticket.
  t.host = std::string(30, 'a') + "-" + std::string(30, 'b') + ".io";
  ASSERT_EQ(t.host.size(), 64u);
  t.network = 1;
  t.port = 9735;
  for (uint8_t i = 0; i < 16; ++i) t.nonce[i] = i;
  t.params_digest = runner::params_digest(1, test_params());
  // From the BIP-350 reference code (Python), over the same payload.
  const std::string expected =
      "qvt1qyqmtdut3zlmsc0727lsk7feht05qc5jkd8qmrf69jsams67ffznspgqqypqxpq9qcrsszg2pvxq6rs0ycr5qct"
      "pv9skzctpv9skzctpv9skzctpv9skzctpv9skzctpv9skzttzvf3xycnzvf3xycnzvf3xycnzvf3xycnzvf3xycnzvf"
      "3xyc3wd9hses8rxt";
  EXPECT_EQ(t.encode(), expected);
  // A 53 + 64 = 117-byte payload is 936 bits, or 188 five-bit groups. Adding 4 for "qvt1" and 6
  // for the checksum gives 198.
  EXPECT_EQ(expected.size(), 198u);
  auto back = Ticket::decode(expected);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, t);
}

TEST(Ticket, MintRefusals) {
  // Each case breaks one rule: an empty or 65-byte host, a character outside the allowed set, or
  // port zero.
  const std::vector<std::pair<std::pair<std::string, uint16_t>, const char*>> cases = {
      {{"", 1}, "ticket host is empty or longer than 64 bytes"},
      {{std::string(65, 'a'), 1}, "ticket host is empty or longer than 64 bytes"},
      {{"::1", 1},
       "ticket host has a non-hostname character (only a-z0-9.- ; IPv6 is out of scope "
       "pre-alpha)"},
      {{"host name", 1},
       "ticket host has a non-hostname character (only a-z0-9.- ; IPv6 is out of scope "
       "pre-alpha)"},
      {{"example.org", 0}, "ticket port must be non-zero"},
  };
  for (const auto& [in, text] : cases) {
    auto r = Ticket::mint(1, test_params(), in.first, in.second);
    ASSERT_FALSE(r.has_value()) << in.first;
    EXPECT_EQ(r.error(), Error::validation(text)) << in.first;
  }
  // Upper-case letters and port 65535 are accepted at the 64-byte host limit.
  EXPECT_TRUE(Ticket::mint(1, test_params(), std::string(64, 'Z'), 65535).has_value());
}

TEST(Ticket, DecodeRefusalsInOrder) {
  const char* kNonHost =
      "ticket host has a non-hostname character (only a-z0-9.- ; IPv6 is out of scope pre-alpha)";
  // A well-formed ticket: version 1, network 0, port 80, host "host".
  const std::string good = bech32m("qvt", payload(1, 0, 80, 4, ascii("host")));
  std::string mixed = good;
  // Upper-cases one character after the separator, leaving the rest lower case.
  mixed[5] = static_cast<char>(::toupper(mixed[5]));
  std::string bad_checksum = good;
  // Swaps the last character between q and p so the checksum no longer matches.
  bad_checksum.back() = bad_checksum.back() == 'q' ? 'p' : 'q';
  // A payload long enough that only the cap check can refuse it.
  const std::string at_cap = bech32m("qvt", payload(1, 0, 80, 64, std::vector<uint8_t>(99, 'a')));
  ASSERT_LE(at_cap.size(), 256u);

  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // Several cases break more than one rule, but only the earliest check's message comes back. The
  // order is: length cap, bech32m, prefix, truncation, version, network, port, host length,
  // payload length, then host bytes. "qvt1" plus 253 characters is 257, over the 256 cap before
  // any checksum work.
  const std::vector<Case> cases = {
      {"257 bytes, even of a valid-looking string", "qvt1" + std::string(253, 'q'),
       "ticket string exceeds the length cap"},
      {"garbage", "not a ticket", "ticket is not valid bech32m (bad checksum, mixed case, or garbage)"},
      {"bad checksum", bad_checksum,
       "ticket is not valid bech32m (bad checksum, mixed case, or garbage)"},
      {"mixed case", mixed, "ticket is not valid bech32m (bad checksum, mixed case, or garbage)"},
      {"bech32, not bech32m",
       bech32m("qvt", payload(1, 0, 80, 4, ascii("host")), encoding::Bech32Variant::Bech32),
       "ticket is not valid bech32m (bad checksum, mixed case, or garbage)"},
      {"other prefix", bech32m("qvx", payload(1, 0, 80, 4, ascii("host"))),
       "ticket has the wrong prefix — not a swap ticket (expected qvt1…)"},
      {"address prefix, short payload", bech32m("tb", std::vector<uint8_t>(20, 1)),
       "ticket has the wrong prefix — not a swap ticket (expected qvt1…)"},
      {"52-byte payload", bech32m("qvt", std::vector<uint8_t>(52, 1)),
       "ticket payload is truncated (shorter than the fixed header)"},
      {"version 2 (network and port also bad)", bech32m("qvt", payload(2, 9, 0, 0, {})),
       "ticket is an unknown version"},
      {"network 2 (port also bad)", bech32m("qvt", payload(1, 2, 0, 0, {})),
       "ticket names an unknown network byte"},
      {"port 0 (host length also bad)", bech32m("qvt", payload(1, 1, 0, 0, {})),
       "ticket port is zero"},
      {"host length 0", bech32m("qvt", payload(1, 1, 80, 0, {})),
       "ticket host length is out of bounds"},
      {"host length 65", bech32m("qvt", payload(1, 1, 80, 65, std::vector<uint8_t>(65, 'a'))),
       "ticket host length is out of bounds"},
      {"54 bytes with host length 2", bech32m("qvt", payload(1, 1, 80, 2, ascii("a"))),
       "ticket payload length does not match its declared host length"},
      {"host longer than declared", bech32m("qvt", payload(1, 1, 80, 2, ascii("abc"))),
       "ticket payload length does not match its declared host length"},
      {"lone 0xFF byte", bech32m("qvt", payload(1, 1, 80, 3, {'a', 0xFF, 'b'})),
       "ticket host is not valid ASCII"},
      {"valid UTF-8 that is no hostname", bech32m("qvt", payload(1, 1, 80, 2, {0xC3, 0xA9})),
       kNonHost},
      {"underscore", bech32m("qvt", payload(1, 1, 80, 3, ascii("a_b"))), kNonHost},
      {"bracketed IPv6", bech32m("qvt", payload(1, 1, 80, 5, ascii("[::1]"))), kNonHost},
      {"at the cap, length mismatch", at_cap,
       "ticket payload length does not match its declared host length"},
  };
  // A lone 0xFF is refused as not valid ASCII, while a valid two-byte UTF-8 sequence reaches the
  // hostname-character check instead.
  for (const auto& c : cases) {
    auto r = Ticket::decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), Error::validation(c.message)) << c.name;
  }
  EXPECT_TRUE(Ticket::decode(good).has_value());
  // An upper-case prefix on an upper-case string is the right prefix.
  std::string upper = good;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_TRUE(Ticket::decode(upper).has_value());
}

TEST(Ticket, ValidateRefusesOtherNetworkThenOtherParams) {
  auto t = Ticket::mint(1, test_params(), "example.org", 3317);
  ASSERT_TRUE(t.has_value());
  Params other = test_params();
  other.margin += 1;

  // Minted for network 1 with the same Params, so validation passes.
  EXPECT_TRUE(t->validate(1, test_params()).has_value());
  const auto net = Error::validation(
      "ticket is for a different network than this wallet (regtest vs testnet) — maker and taker "
      "must be on the same network");
  const auto params = Error::validation(
      "ticket's signed params differ from this wallet's manifest — update one side so both run "
      "the same signed parameters");
  EXPECT_EQ(t->validate(0, test_params()).error(), net);
  // Both network and params differ here, but the network check runs first and is the one reported.
  EXPECT_EQ(t->validate(0, other).error(), net);  // network first
  EXPECT_EQ(t->validate(1, other).error(), params);

  // The digest binds the network too: a ticket relabelled to another network fails on params.
  Ticket relabelled = *t;
  // The digest was computed for network 1. Relabelling to 0 matches this wallet's network but not
  // its digest.
  relabelled.network = 0;
  EXPECT_EQ(relabelled.validate(0, test_params()).error(), params);
}

// ---- Rendezvous over loopback ----------------------------------------------------------------

std::vector<uint8_t> frame(uint8_t version, uint8_t kind, const Nonce& n, size_t extra = 0) {
  // Version, kind, then the 16-byte nonce, for 18 bytes. extra appends zero bytes, so extra = 1
  // yields the 19-byte wrong-length frame.
  std::vector<uint8_t> f{version, kind};
  f.insert(f.end(), n.begin(), n.end());
  f.resize(f.size() + extra, 0);
  return f;
}

Nonce nonce_of(uint8_t b) {
  Nonce n;
  n.fill(b);
  return n;
}

TEST(Rendezvous, MakerAndTakerAgreeOverLoopback) {
  auto listener = transport::test::loopback_listener();
  // The ticket carries the listener's actual port, so the taker dials the address decoded from the
  // text.
  auto minted = Ticket::mint(0, test_params(), "127.0.0.1", transport::test::port_of(listener));
  ASSERT_TRUE(minted.has_value());
  const std::string text = minted->encode();

  Status maker_result = fail(Error::abort("not run"));
  std::thread maker([&] {
    auto t = TcpTransport::accept_timeout(listener, milliseconds{5000});
    if (!t) {
      maker_result = fail(t.error());
      return;
    }
    maker_result = maker_rendezvous(*t, minted->nonce);
    // One extra message after a successful rendezvous. The taker receiving exactly it shows
    // neither side consumed frames beyond its own.
    if (maker_result) maker_result = t->send(std::vector<uint8_t>{0x68});  // first handshake frame
  });

  auto ticket = Ticket::decode(text);
  ASSERT_TRUE(ticket.has_value());
  ASSERT_TRUE(ticket->validate(0, test_params()).has_value());
  auto taker = TcpTransport::connect_retrying(ticket->addr(), 0, milliseconds{10}, {});
  ASSERT_TRUE(taker.has_value()) << taker.error();
  auto r = taker_rendezvous(*taker, ticket->nonce);
  EXPECT_TRUE(r.has_value()) << r.error();
  auto next = taker->recv();
  // The thread writes maker_result, so it is read only after join.
  maker.join();
  EXPECT_TRUE(maker_result.has_value()) << maker_result.error();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, std::vector<uint8_t>{0x68});
}

TEST(Rendezvous, MakerRefusals) {
  const Nonce minted = nonce_of(0x11);
  const std::string wrong_nonce =
      "swap ticket rendezvous: the taker presented a nonce this offer did not mint (wrong ticket "
      "or a port scan)";
  struct Case {
    const char* name;
    std::vector<uint8_t> sent;
    const char* message;
  };
  // Length is checked before version, and version before kind. So the version-2 frame with the
  // wrong kind reports the version.
  const std::vector<Case> cases = {
      {"17 bytes", std::vector<uint8_t>(17, 1), "swap ticket rendezvous: frame has the wrong length"},
      {"19 bytes", frame(1, 0x51, minted, 1), "swap ticket rendezvous: frame has the wrong length"},
      {"version 2, kind also wrong", frame(2, 0x52, minted),
       "swap ticket rendezvous: peer speaks a different rendezvous version"},
      {"the maker's own kind", frame(1, 0x52, minted), "swap ticket rendezvous: unexpected frame kind"},
      {"stale ticket", frame(1, 0x51, nonce_of(0x22)), wrong_nonce.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [maker, taker] = transport::test::transport_pair();
    ASSERT_TRUE(taker.send(c.sent).has_value());
    auto r = maker_rendezvous(maker, minted);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::validation(c.message));
    // Nothing is answered to a refused taker.
    ASSERT_TRUE(taker.set_io_timeout(milliseconds{30}).has_value());
    EXPECT_EQ(taker.recv().error(), Error::abort("peer i/o timed out"));
  }

  // A taker that hangs up: the transport's own error comes back unchanged.
  auto [maker, taker] = transport::test::transport_pair();
  { TcpTransport gone = std::move(taker); }
  EXPECT_EQ(maker_rendezvous(maker, minted).error(), Error::abort("peer hung up"));
}

TEST(Rendezvous, TakerRefusals) {
  const Nonce ours = nonce_of(0x33);
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"empty reply", {}, "swap ticket rendezvous: frame has the wrong length"},
      {"version 0", frame(0, 0x52, ours),
       "swap ticket rendezvous: peer speaks a different rendezvous version"},
      {"our own frame reflected", frame(1, 0x51, ours),
       "swap ticket rendezvous: unexpected frame kind"},
      {"another nonce", frame(1, 0x52, nonce_of(0x34)),
       "swap ticket rendezvous: the maker echoed a different nonce (wrong peer or crossed wires)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [taker, maker] = transport::test::transport_pair();
    // The fake maker checks the taker's first frame is version 1, kind 0x51 with the taker's
    // nonce, then sends the scripted reply.
    std::thread fake_maker([&] {
      auto got = maker.recv();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, frame(1, 0x51, ours));
      ASSERT_TRUE(maker.send(c.reply).has_value());
    });
    auto r = taker_rendezvous(taker, ours);
    fake_maker.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::validation(c.message));
  }
}

TEST(Rendezvous, OlderTicketIsTurnedAwayByAMakerWaitingForTheNewer) {
  auto listener = transport::test::loopback_listener();
  const uint16_t port = transport::test::port_of(listener);
  // Two tickets on one port, differing only in nonce. The maker waits for the newer one while the
  // taker presents the older.
  auto older = Ticket::mint(0, test_params(), "127.0.0.1", port);
  auto newer = Ticket::mint(0, test_params(), "127.0.0.1", port);
  ASSERT_TRUE(older && newer);
  ASSERT_NE(older->nonce, newer->nonce);

  Status maker_result;
  std::thread maker([&] {
    auto t = TcpTransport::accept_timeout(listener, milliseconds{5000});
    ASSERT_TRUE(t.has_value());
    maker_result = maker_rendezvous(*t, newer->nonce);
  });
  auto taker = TcpTransport::connect_retrying(older->addr(), 0, milliseconds{10}, {});
  ASSERT_TRUE(taker.has_value());
  // Bounds the taker's wait for a reply.
  ASSERT_TRUE(taker->set_io_timeout(milliseconds{2000}).has_value());
  auto r = taker_rendezvous(*taker, older->nonce);
  maker.join();
  ASSERT_FALSE(maker_result.has_value());
  EXPECT_EQ(maker_result.error().message(),
            "swap ticket rendezvous: the taker presented a nonce this offer did not mint (wrong "
            "ticket or a port scan)");
  // The maker's refusal leaves the connection to its caller; here it is dropped, so the taker
  // sees the link end rather than an answer.
  ASSERT_FALSE(r.has_value());
  // The maker thread's transport is destroyed when its lambda returns. That closes the link, which
  // the taker reports as a hang-up.
  EXPECT_EQ(r.error(), Error::abort("peer hung up"));
}

}  // namespace
}  // namespace quorvane::wallet::ticket
