// The negotiation handshake: two real wallets over loopback TCP, and one wallet against a raw
// scripted peer that sends each malformed or reflected frame.
#include <gtest/gtest.h>

#include <thread>

#include "chain/sim_chain.h"
#include "crypto/point.h"
#include "crypto/scalar.h"
#include "platform/socket.h"
#include "support/memory_transport.h"
#include "support/test_env.h"
#include "support/wallet_fixture.h"
#include "tx/escrow.h"
#include "tx/transaction.h"
#include "wallet/swap/negotiate.h"
#include "wallet/peer/transport.h"

namespace quorvane {
namespace {

using namespace wallet;
using testing::FakeClock;
using testing::FundedWallet;
using testing::TempDir;

// The network byte put in every hello and passed to negotiation; the raw peer's hello uses it too,
// so only the deliberate mutations differ.
constexpr uint8_t kRegtest = 0;

// Session secrets are all-equal bytes, so the two sides' keys differ only by fill.
std::array<uint8_t, 32> secret_of(uint8_t fill) {
  std::array<uint8_t, 32> s;
  s.fill(fill);
  return s;
}

// Compresses the public point of a secret; it assumes the fill is a valid scalar, and the
// key-order checks compare these bytes.
std::array<uint8_t, 33> pubkey_of(const std::array<uint8_t, 32>& secret) {
  auto k = crypto::Scalar::from_bytes(secret);
  return crypto::MaybePoint::base_mul(*k).point().compressed();
}

// Counts every leased coin in the ledger through `count` and returns the last one whose holder is
// `id`, or nullptr when none is.
const ledger::CoinRecord* leased_coin(const ledger::Ledger& l, const runner::SessionId& id,
                                      size_t* count) {
  const ledger::CoinRecord* found = nullptr;
  *count = 0;
  for (const auto& c : l.coins())
    if (c.state == ledger::CoinState::Leased) {
      ++*count;
      if (c.lease_holder == id) found = &c;
    }
  return found;
}

TEST(Negotiate, TwoWalletsOverLoopbackTcpAgreeOnEverything) {
  TempDir dir;
  // Both wallets share one simulated chain and one fake clock, so they read the same tip and time.
  chain::SimChain chain(100);
  FakeClock clock(1'700'000'000);
  auto a = testing::make_funded_wallet(dir / "a", chain, clock, 0x11);
  ASSERT_TRUE(a) << a.error();
  auto b = testing::make_funded_wallet(dir / "b", chain, clock, 0x22);
  ASSERT_TRUE(b) << b.error();

  // Port 0 lets the system pick a free port; the chosen one is read back so the connecting thread
  // can reach it.
  auto listener = platform::TcpListener::bind_loopback(0);
  ASSERT_TRUE(listener);
  const uint16_t port = listener->local_addr()->port();

  const auto sa = secret_of(0x31), sb = secret_of(0x32);
  // Results start as an abort error, so a thread that fails before negotiating still leaves a
  // failure to assert on.
  Result<runner::NegotiatedSwap> ra = fail(Error::abort("not run"));
  Result<runner::NegotiatedSwap> rb = fail(Error::abort("not run"));
  // Each side runs in its own thread because negotiation is a back-and-forth exchange that would
  // deadlock on one thread; the 10-second timeouts stop a failing side from hanging the test.
  std::thread ta([&] {
    auto t = transport::TcpTransport::accept_timeout(*listener, std::chrono::seconds(10));
    if (!t) {
      ra = fail(t.error());
      return;
    }
    ra = runner::negotiate_swap(*t, *a->engine, chain, clock, kRegtest, a->data_dir, sa);
  });
  std::thread tb([&] {
    auto t = transport::TcpTransport::connect_timeout(platform::SocketAddress::loopback_v4(port),
                                                      std::chrono::seconds(10));
    if (!t) {
      rb = fail(t.error());
      return;
    }
    rb = runner::negotiate_swap(*t, *b->engine, chain, clock, kRegtest, b->data_dir, sb);
  });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra) << ra.error();
  ASSERT_TRUE(rb) << rb.error();

  // One session id; exactly one side holds t, and it is the higher key.
  EXPECT_EQ(ra->session_id, rb->session_id);
  EXPECT_EQ(*a->engine->swap_session_id(ra->context), ra->session_id);
  // Exactly one of the two contexts holds the adaptor secret.
  EXPECT_NE(ra->context.adaptor_secret.has_value(), rb->context.adaptor_secret.has_value());
  const bool a_higher = pubkey_of(sa) > pubkey_of(sb);
  // The holder is the side whose public key compares higher.
  EXPECT_EQ(ra->context.adaptor_secret.has_value(), a_higher);

  // Each side's escrow is the other's counterparty escrow; the SH completion spends the
  // lower-key escrow on both sides.
  EXPECT_EQ(ra->context.our_escrow, rb->context.their_escrow);
  EXPECT_EQ(rb->context.our_escrow, ra->context.their_escrow);
  // The lower-key escrow is the escrow of whichever side is not higher.
  const tx::OutPoint lower = a_higher ? rb->context.our_escrow : ra->context.our_escrow;
  EXPECT_EQ(ra->context.sh_completion_outpoint, lower);
  EXPECT_EQ(rb->context.sh_completion_outpoint, lower);
  EXPECT_EQ(ra->context.sh_completion_msg, rb->context.sh_completion_msg);
  EXPECT_EQ(ra->context.sl_completion_msg, rb->context.sl_completion_msg);
  EXPECT_EQ(ra->artifacts.sh_completion.tx, rb->artifacts.sh_completion.tx);
  EXPECT_EQ(ra->context.sh_completion_outpoint.txid,
            ra->artifacts.sh_completion.tx.inputs.at(0).prevout.txid);

  // Refund delays: the lower-key escrow 144, the higher-key escrow 216; the refund matures at
  // the tip read during the negotiation plus its delay.
  const uint32_t tip = chain.tip_height();
  // Reads the tip after negotiation; nothing was mined, so it equals the tip seen during
  // negotiation.
  const auto& higher = a_higher ? ra : rb;
  const auto& lower_r = a_higher ? rb : ra;
  EXPECT_EQ(lower_r->context.pre_armed_refund.maturity(), tip + 144);
  EXPECT_EQ(higher->context.pre_armed_refund.maturity(), tip + 216);
  auto refund_tx = tx::Transaction::decode(higher->artifacts.pre_armed_refund);
  ASSERT_TRUE(refund_tx);
  // The refund input's sequence carries the relative delay, so it must equal 216 for the
  // higher-key escrow and 144 below.
  EXPECT_EQ(refund_tx->inputs.at(0).sequence, 216u);
  EXPECT_EQ(refund_tx->inputs.at(0).prevout, higher->context.our_escrow);
  auto lower_refund = tx::Transaction::decode(lower_r->artifacts.pre_armed_refund);
  ASSERT_TRUE(lower_refund);
  EXPECT_EQ(lower_refund->inputs.at(0).sequence, 144u);

  // Sidecars on disk and equal to what was returned; one coin leased to this id in each
  // ledger; the lease directory exists; nothing broadcast.
  for (auto* w : {&*a, &*b}) {
    const auto& r = w == &*a ? ra : rb;
    auto loaded = runner::load_artifacts(w->data_dir, r->session_id);
    // Checks both that loading succeeded and that a sidecar was found.
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, r->artifacts);
    size_t leased = 0;
    const auto* coin = leased_coin(w->engine->ledger(), r->session_id, &leased);
    ASSERT_NE(coin, nullptr);
    // Exactly one coin is leased in each ledger, and it is the one this session holds.
    EXPECT_EQ(leased, 1u);
    EXPECT_EQ(coin->outpoint(), r->context.leased_coin);
    // The leased coin is the wallet's funded unit, not some other coin.
    EXPECT_EQ(coin->outpoint(), w->unit);
    EXPECT_TRUE(std::filesystem::is_directory(w->data_dir / "leases"));
  }
  // Nothing broadcast: the units are unspent and neither escrow exists on the chain.
  for (auto* w : {&*a, &*b}) EXPECT_EQ(chain.spend_status(w->unit).tag, chain::SpendStatus::Tag::Unspent);
  EXPECT_FALSE(chain.funding_height(ra->context.our_escrow));
  EXPECT_FALSE(chain.funding_height(rb->context.our_escrow));
}

// ---- A raw scripted peer ----------------------------------------------------------------------

struct RawPeerCase {
  const char* name;
  // Builds what the peer answers to our hello (the first frame we sent); nullopt: a valid hello.
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>& our_hello)> hello;
  // Builds what the peer answers to our offer; only asked when the hello passes.
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>& our_offer)> offer;
  // Holds the exact message the case expects, compared as text below.
  const char* error;  // nullptr: the negotiation succeeds
};

// Uses the same network and params digest as the wallet, with a key from a secret (0x77) that
// differs from the wallet's 0x66, so an unmutated hello passes and is not a reflection.
std::vector<uint8_t> valid_hello(const settlement::params::Params& p) {
  const auto digest = runner::params_digest(kRegtest, p);
  const auto f = runner::encode_hello(kRegtest, digest, pubkey_of(secret_of(0x77)));
  return {f.begin(), f.end()};
}

// Lays out an offer as the test reads it: bytes 0 and 1 (byte 1 is the frame kind), bytes 2–33 the
// txid, bytes 34–37 vout 1 little-endian, bytes 38–39 the length `n` little-endian, then `n`
// script bytes; the fixed part is 40 bytes.
std::vector<uint8_t> offer_with_dest_len(size_t n) {
  std::vector<uint8_t> f{1, 2};
  f.resize(34, 0xab);
  f.insert(f.end(), {1, 0, 0, 0, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)});
  std::vector<uint8_t> spk(n, 0x51);
  // For lengths of 2 or more, the second script byte is set to n − 2, so a 34-byte script has 32
  // there.
  if (n >= 2) spk[1] = static_cast<uint8_t>(n - 2);
  f.insert(f.end(), spk.begin(), spk.end());
  return f;
}

TEST(Negotiate, RawPeerGetsEachHandshakeRefusal) {
  const settlement::params::Params p = manifest::baseline_params();
  // Turns a mutation into a hello builder that ignores our hello and edits a fresh valid one;
  // capturing `p` by value keeps each case's builder independent.
  auto with = [&](auto mutate) {
    return [=](const std::vector<uint8_t>&) {
      auto h = valid_hello(p);
      mutate(h);
      return h;
    };
  };
  // A 34-byte destination, inside the accepted range of 1 to 64.
  auto good_offer = [](const std::vector<uint8_t>&) { return offer_with_dest_len(34); };
  // From the expected messages: a hello is exactly 68 bytes, byte 0 is the version, byte 1 the
  // kind, byte 2 the network, byte 10 falls in the digest and byte 35 starts the key; the short
  // frame with a bad version reports length, so length is checked first.
  const std::vector<RawPeerCase> cases = {
      {"hello 67 bytes", with([](auto& h) { h.pop_back(); }), good_offer,
       "handshake: hello frame has the wrong length"},
      {"hello 69 bytes", with([](auto& h) { h.push_back(0); }), good_offer,
       "handshake: hello frame has the wrong length"},
      {"short and bad version", with([](auto& h) { h.pop_back(); h[0] = 9; }), good_offer,
       "handshake: hello frame has the wrong length"},
      {"version", with([](auto& h) { h[0] = 2; }), good_offer,
       "handshake: peer speaks a different handshake version"},
      {"kind", with([](auto& h) { h[1] = 2; }), good_offer, "handshake: expected a hello frame"},
      {"network", with([](auto& h) { h[2] = 1; }), good_offer,
       "handshake: peer is on a different network"},
      {"manifest digest", with([](auto& h) { h[10] ^= 1; }), good_offer,
       "handshake: peer runs different signed params (manifest mismatch)"},
      {"not a point", with([](auto& h) { h[35] = 0x05; }), good_offer,
       "not a valid compressed secp256k1 point"},
      {"reflected hello", [](const std::vector<uint8_t>& ours) { return ours; }, good_offer,
       "handshake: peer echoed our own session pubkey"},
      {"reflected offer", with([](auto&) {}),
       [](const std::vector<uint8_t>& ours) { return ours; },
       "handshake: peer echoed our own escrow outpoint"},
      {"destination length 0", with([](auto&) {}),
       [](const std::vector<uint8_t>&) { return offer_with_dest_len(0); },
       "handshake: destination spk length out of bounds"},
      {"destination length 65", with([](auto&) {}),
       [](const std::vector<uint8_t>&) { return offer_with_dest_len(65); },
       "handshake: destination spk length out of bounds"},
      {"offer truncated", with([](auto&) {}),
       [](const std::vector<uint8_t>&) { return std::vector<uint8_t>(39, 1); },
       "handshake: offer frame truncated"},
      {"offer kind", with([](auto&) {}),
       [](const std::vector<uint8_t>&) {
         // Byte 1 is the kind; setting it to 1 is enough to make the frame a non-offer.
         auto f = offer_with_dest_len(34);
         f[1] = 1;
         return f;
       },
       "handshake: expected an offer frame"},
      {"offer longer than declared", with([](auto&) {}),
       [](const std::vector<uint8_t>&) {
         // One byte past the declared script length makes the frame longer than its header says.
         auto f = offer_with_dest_len(34);
         f.push_back(0);
         return f;
       },
       "handshake: offer frame has the wrong length"},
      {"destination length 64", with([](auto&) {}),
       [](const std::vector<uint8_t>&) { return offer_with_dest_len(64); }, nullptr},
  };

  // One directory and chain serve all cases; each case gets its own wallet directory, named after
  // it, and a fresh seed starting at 0x41.
  TempDir dir;
  chain::SimChain chain(100);
  FakeClock clock(1'700'000'000);
  uint8_t seed = 0x40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = testing::make_funded_wallet(dir / c.name, chain, clock, ++seed);
    ASSERT_TRUE(w) << w.error();
    auto [ours, peer] = testing::memory_transport_pair();
    // A 5-second receive timeout ends the wallet's wait if the raw peer stops answering.
    ours->link()->recv_timeout = std::chrono::seconds(5);
    // The raw peer answers our hello, then our offer, and gives up quietly whenever a receive or
    // send fails, since in refusal cases the wallet may stop sending early.
    std::thread raw([&, peer = std::move(peer)] {
      auto hello = peer->recv();
      if (!hello) return;
      if (!peer->send(c.hello(*hello))) return;
      auto offer = peer->recv();
      if (!offer) return;
      (void)peer->send(c.offer(*offer));
      (void)peer->recv();  // wait for the wallet to finish
    });
    // The wallet's own secret, 0x66, differs from the raw peer's 0x77.
    auto r = runner::negotiate_swap(*ours, *w->engine, chain, clock, kRegtest, w->data_dir,
                                    secret_of(0x66));
    // Dropping our end fails the peer's final receive, so the join below cannot hang.
    ours.reset();  // lets the raw peer's last recv end
    raw.join();
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error();
      // The vout of 1 comes from the offer bytes the raw peer sent.
      EXPECT_EQ(r->context.their_escrow.vout, 1u);
      EXPECT_TRUE(std::filesystem::exists(runner::artifacts_path(w->data_dir, r->session_id)));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
      EXPECT_EQ(r.error().message(), c.error);
    }
    // No case, whether it passes or fails, spends the wallet's unit.
    EXPECT_EQ(chain.spend_status(w->unit).tag, chain::SpendStatus::Tag::Unspent);
  }
}

TEST(Negotiate, FrameCodecs) {
  tx::OutPoint op;
  op.txid.fill(7);
  // Four distinct vout bytes make the round trip check byte order as well as value.
  op.vout = 0x01020304;
  for (size_t n : {1u, 34u, 64u}) {
    std::vector<uint8_t> spk(n, 0x42);
    auto f = runner::encode_offer(op, spk);
    ASSERT_TRUE(f);
    // The frame is the 40-byte fixed part plus the script: 40 + 34 = 74 for the middle size.
    EXPECT_EQ(f->size(), 40 + n);
    auto back = runner::decode_offer(*f);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, op);
    EXPECT_EQ(back->second, spk);
  }
  // The bounds are checked when encoding too, so an out-of-range destination can never be sent.
  for (size_t n : {0u, 65u}) {
    auto f = runner::encode_offer(op, std::vector<uint8_t>(n, 1));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "handshake: destination spk length out of bounds");
  }
  std::array<uint8_t, 32> digest;
  digest.fill(3);
  const auto key = pubkey_of(secret_of(9));
  // Decoding is given the expected network and digest and, when they match, returns the key that
  // was encoded.
  const auto h = runner::encode_hello(1, digest, key);
  auto k = runner::decode_hello(h, 1, digest);
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, key);
}

TEST(Negotiate, NoMatureCoinIsRefusedAfterTheHello) {
  TempDir dir;
  chain::SimChain chain(100);
  testing::FixedPlatformKey platform(0x99);
  manifest::ModeledTrustRoot root;
  // A freshly created ledger holds no coins, so the engine has nothing mature to lease.
  ASSERT_TRUE(ledger::Ledger::create(dir.path(), platform));
  auto engine = engine::SwapEngine::open(dir.path(), platform, testing::modeled_keys(0x99), root);
  ASSERT_TRUE(engine) << engine.error();
  FakeClock clock(1'700'000'000);
  auto [ours, peer] = testing::memory_transport_pair();
  // The peer sends a valid hello, so the refusal can only come from the missing coin.
  std::thread raw([&, peer = std::move(peer)] {
    if (!peer->recv()) return;
    (void)peer->send(valid_hello(engine->params()));
    (void)peer->recv();
  });
  auto r = runner::negotiate_swap(*ours, *engine, chain, clock, kRegtest, dir.path(),
                                  secret_of(0x66));
  ours.reset();
  raw.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "no mature pre-encumbrance coin to fund the swap — onboard a deposit first");
}

}  // namespace
}  // namespace quorvane
