// Session id, canonical key order and aggregation, the Taproot tweak check, and the way into
// Funded: confirmations, the co-funding window and the role drawn from the chain.
#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "settle_fixture.h"

namespace quorvane::settlement::state_machine {
namespace {

using fx::public_key;
using fx::random_secret;

Hash32 filled(uint8_t v) {
  Hash32 h;
  h.fill(v);
  return h;
}

TEST(SessionKeys, IdOrderAggregationAndTweak) {
  auto a = public_key(random_secret());
  auto b = public_key(random_secret());
  auto id_ab = swap_session_id(a, b);
  ASSERT_TRUE(id_ab.has_value());
  EXPECT_EQ(*id_ab, *swap_session_id(b, a));
  auto [lo, hi] = *canonical_pair(b, a);
  EXPECT_LT(lo.to_bytes(), hi.to_bytes());
  crypto::Sha256 h;
  h.update(lo.to_bytes());
  h.update(hi.to_bytes());
  EXPECT_EQ(*id_ab, h.finish());  // plain SHA-256 over lower || higher

  for (auto e : {swap_session_id(a, a).error(), canonical_pair(a, a).error(),
                 canonical_key_agg(a, a).error()}) {
    EXPECT_EQ(e.kind(), ErrorKind::Validation);
    EXPECT_EQ(e.message(), "both parties presented the same pubkey");
  }

  // Aggregation order is the byte order of the keys, whatever the argument order.
  auto ctx = canonical_key_agg(a, b).value();
  EXPECT_EQ(ctx.pubkeys()[0], lo.to_bytes());
  EXPECT_EQ(canonical_key_agg(b, a)->xonly(), ctx.xonly());
  EXPECT_EQ(canonical_internal_key(a, b)->compressed(), ctx.aggregate_key().compressed());

  // No tweak: an unchanged copy; an expected key is then not looked at.
  EXPECT_EQ(tweak_ctx(ctx, std::nullopt, filled(9))->xonly(), ctx.xonly());
  // A tweak without an expected key applies it without checking.
  const Hash32 root = filled(7);
  auto tweaked = tweak_ctx(ctx, root, std::nullopt).value();
  auto out_key = tx::taproot_output_key(ctx.xonly(), root).value();
  EXPECT_EQ(tweaked.xonly(), out_key.key);
  EXPECT_TRUE(tweak_ctx(ctx, root, out_key.key).has_value());
  Hash32 wrong = out_key.key;
  wrong[31] ^= 1;
  auto e = tweak_ctx(ctx, root, wrong).error();
  EXPECT_EQ(e.kind(), ErrorKind::Verification);
  EXPECT_EQ(e.message(), "taproot tweak: signing key does not match the funded output key");
}

// Two parties' views of one funding, built directly (no escrow transactions needed).
struct Pair {
  crypto::ValidatedPoint key[2] = {public_key(random_secret()), public_key(random_secret())};
  tx::OutPoint op[2];
  testing::FakeChain chain;
  Params params = fx::test_params();
};

Result<Funded> fund(Pair& p, int i, std::unique_ptr<Transport> t = nullptr) {
  if (!t) t = testing::memory_transport_pair().first;
  Funding f(PeerSession(std::move(t), SessionId{}), p.params);
  return std::move(f).await_funded(p.chain, p.op[i], p.op[1 - i], p.key[i], p.key[1 - i]);
}

TEST(Funding, RoleFromTheChainOppositeForBothParties) {
  // Txids whose consensus byte order and display order disagree: A sorts first by bytes.
  Pair p;
  p.op[0].txid = filled(0);
  p.op[0].txid[0] = 0x01;
  p.op[0].txid[31] = 0xff;  // displayed first as "ff..."
  p.op[1].txid = filled(0);
  p.op[1].txid[0] = 0x02;
  p.op[1].txid[31] = 0x00;  // displayed first as "00..."
  p.op[0].vout = 0;
  p.op[1].vout = 0;
  const int lower = p.key[0].to_bytes() < p.key[1].to_bytes() ? 0 : 1;

  bool seen[2] = {false, false};
  for (uint32_t s = 1000; s < 1100 && !(seen[0] && seen[1]); ++s) {
    // Party 0 confirmed up to 6 blocks earlier: the hash uses S, the later height.
    p.chain.confirm(p.op[0], s - (s % 7 == 0 ? 6 : 0));
    p.chain.confirm(p.op[1], s);

    // The role hash by hand: "morvel-role" || lower txid || higher txid || S big-endian.
    std::vector<uint8_t> pre{'m', 'o', 'r', 'v', 'e', 'l', '-', 'r', 'o', 'l', 'e'};
    pre.insert(pre.end(), p.op[0].txid.begin(), p.op[0].txid.end());
    pre.insert(pre.end(), p.op[1].txid.begin(), p.op[1].txid.end());
    for (int k = 3; k >= 0; --k) pre.push_back(uint8_t(s >> (8 * k)));
    const Hash32 want = crypto::sha256(pre);
    ASSERT_EQ(role_hash(p.op[1].txid, p.op[0].txid, s), want);
    const int b = want[31] & 1;
    seen[b] = true;

    auto f0 = fund(p, 0);
    auto f1 = fund(p, 1);
    ASSERT_TRUE(f0 && f1) << (f0 ? f1.error().display() : f0.error().display());
    EXPECT_NE(f0->role(), f1->role());
    // b = 0: the lower key is SH; b = 1: the higher key is SH.
    const int sh_index = b == 0 ? lower : 1 - lower;
    EXPECT_EQ((sh_index == 0 ? *f0 : *f1).role(), Role::SH) << "S=" << s << " b=" << b;
    EXPECT_EQ(f0->baseline_height(), s);
    EXPECT_EQ(f1->baseline_height(), s);
    EXPECT_EQ(f0->sweep_escrow_height(), s);
    EXPECT_EQ(f1->sweep_escrow_height(), *p.chain.funding_height(p.op[0]));
  }
  EXPECT_TRUE(seen[0] && seen[1]);
}

TEST(Funding, OppositeRolesForRandomSwaps) {
  for (int n = 0; n < 32; ++n) {
    Pair p;
    p.op[0].txid = fx::random32();
    p.op[1].txid = fx::random32();
    p.chain.confirm(p.op[0], 500 + n);
    p.chain.confirm(p.op[1], 503 + n);
    auto f0 = fund(p, 0);
    auto f1 = fund(p, 1);
    ASSERT_TRUE(f0 && f1);
    EXPECT_NE(f0->role(), f1->role());
  }
}

TEST(Funding, RefusalsInOrderAndTheCofundingWindow) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> setup;
    std::optional<ErrorKind> kind;  // none: accepted
    const char* text;
  };
  auto confirm = [](uint32_t h0, uint32_t h1) {
    return [h0, h1](Pair& p) {
      p.chain.confirm(p.op[0], h0);
      p.chain.confirm(p.op[1], h1);
    };
  };
  const std::vector<Case> cases = {
      {"window 6, heights 100/106", confirm(100, 106), std::nullopt, nullptr},
      {"window 6, heights 106/100", confirm(106, 100), std::nullopt, nullptr},
      {"window 5, heights 100/106",
       [&](Pair& p) {
         confirm(100, 106)(p);
         p.params.cofunding_window = 5;
       },
       ErrorKind::Deadline, "co-funding window exceeded; abandon and refund"},
      {"window 6, heights 100/107", confirm(100, 107), ErrorKind::Deadline,
       "co-funding window exceeded; abandon and refund"},
      {"invalid params first", [](Pair& p) { p.params.margin = 0; }, ErrorKind::Deadline,
       "margin must be > 0 (delta_late must exceed delta_early)"},
      {"ours unconfirmed", [](Pair& p) { p.chain.confirm(p.op[1], 100); }, ErrorKind::Deadline,
       "our escrow not yet confirmed"},
      {"theirs unconfirmed", [](Pair& p) { p.chain.confirm(p.op[0], 100); }, ErrorKind::Deadline,
       "counterparty escrow not yet confirmed"},
      {"one transaction, two outputs",
       [&](Pair& p) {
         p.op[1].txid = p.op[0].txid;
         p.op[1].vout = 1;
         confirm(100, 100)(p);
       },
       ErrorKind::Validation, "both escrows share a funding txid"},
      {"same session key",
       [&](Pair& p) {
         p.key[1] = p.key[0];
         confirm(100, 100)(p);
       },
       ErrorKind::Validation, "both parties presented the same session pubkey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.op[0].txid = filled(1);
    p.op[1].txid = filled(2);
    c.setup(p);
    auto r = fund(p, 0);
    if (!c.kind) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r->baseline_height(), 106u);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), *c.kind);
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST(Funding, TransitionsConsumeTheStateAndAFailureClosesTheLink) {
  Pair p;
  p.op[0].txid = filled(1);
  p.op[1].txid = filled(2);
  auto [ours, theirs] = testing::memory_transport_pair();
  auto link = ours->link();
  Funding f(PeerSession(std::move(ours), SessionId{}), p.params);
  auto r = std::move(f).await_funded(p.chain, p.op[0], p.op[1], p.key[0], p.key[1]);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "our escrow not yet confirmed");
  EXPECT_TRUE(link->closed(0));  // the link went with the refused state
  EXPECT_FALSE(theirs->recv().has_value());

  Funding g(PeerSession(testing::memory_transport_pair().first, SessionId{}), p.params);
  auto m = std::move(g).funded_manual(Role::SL, 777);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->role(), Role::SL);
  EXPECT_EQ(m->baseline_height(), 777u);
  EXPECT_EQ(m->sweep_escrow_height(), 777u);
  Params bad = p.params;
  bad.delta_buffer = 0;
  Funding h(PeerSession(testing::memory_transport_pair().first, SessionId{}), bad);
  EXPECT_EQ(std::move(h).funded_manual(Role::SH, 1).error().message(),
            "delta_buffer must be in (0, delta_early)");
}

}  // namespace
}  // namespace quorvane::settlement::state_machine
