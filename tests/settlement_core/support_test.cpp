// The test fakes themselves: the in-memory link keeps frames whole and in order across threads,
// reports a closed peer, and runs its hooks; the fake chain counts and scripts its answers.
#include <gtest/gtest.h>

#include <thread>

#include "support/fake_chain.h"
#include "support/memory_transport.h"

namespace quorvane::testing {
namespace {

TEST(MemoryTransport, FramesCrossThreadsWholeAndInOrder) {
  auto [a, b] = memory_transport_pair();
  std::thread t([&b] {
    for (uint8_t i = 0; i < 50; ++i) {
      auto f = b->recv();
      ASSERT_TRUE(f.has_value());
      ASSERT_EQ(*f, Frame(i, i));
      ASSERT_TRUE(b->send(*f).has_value());
    }
  });
  // Sends never wait for the reader.
  for (uint8_t i = 0; i < 50; ++i) ASSERT_TRUE(a->send(Frame(i, i)).has_value());
  for (uint8_t i = 0; i < 50; ++i) EXPECT_EQ(a->recv().value(), Frame(i, i));
  t.join();
  EXPECT_EQ(a->link()->sent_by(0).size(), 50u);
}

TEST(MemoryTransport, ClosedPeerAndTimeout) {
  auto [a, b] = memory_transport_pair();
  auto link = a->link();
  ASSERT_TRUE(b->send(Frame{1}).has_value());
  b.reset();
  // A frame sent before the close is still delivered, then recv reports the close.
  EXPECT_EQ(a->recv().value(), Frame{1});
  auto r = a->recv();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "transport: peer closed the link");
  EXPECT_FALSE(a->send(Frame{2}).has_value());

  auto [c, d] = memory_transport_pair();
  c->link()->recv_timeout = std::chrono::milliseconds(20);
  auto t = c->recv();
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "transport: timed out");
}

TEST(MemoryTransport, SendHookReplacesDropsOrFails) {
  auto [a, b] = memory_transport_pair();
  a->link()->set_send_hook(0, [](size_t i, const Frame& f) -> Result<std::vector<Frame>> {
    if (i == 0) return std::vector<Frame>{};             // dropped
    if (i == 1) return std::vector<Frame>{Frame{9}, f};  // one injected before it
    return fail(Error::abort("injected send failure"));  // later sends fail
  });
  ASSERT_TRUE(a->send(Frame{1}).has_value());
  ASSERT_TRUE(a->send(Frame{2}).has_value());
  auto e = a->send(Frame{3});
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "injected send failure");
  EXPECT_EQ(b->recv().value(), Frame{9});
  EXPECT_EQ(b->recv().value(), Frame{2});
  EXPECT_EQ(a->link()->sent_by(0).size(), 3u);
  EXPECT_EQ(a->link()->delivered_from(0).size(), 2u);
}

TEST(FakeChain, CountsAndScripts) {
  FakeChain c;
  OutPoint op;
  op.txid.fill(7);
  EXPECT_FALSE(c.funding_height(op));
  EXPECT_FALSE(c.verified_funding_reading(op));
  c.confirm(op, 120, 5000);
  EXPECT_EQ(c.verified_funding_reading(op)->height, 120u);
  EXPECT_EQ(c.authoritative_funding_height(op), 120u);
  c.set_authoritative(op, std::nullopt);
  EXPECT_FALSE(c.authoritative_funding_height(op));
  // Two through the default reading, one through the default authoritative height.
  EXPECT_EQ(c.calls(FakeChain::kFundingHeight), 4u);
  EXPECT_EQ(c.calls(FakeChain::kFundingAmount), 1u);  // not asked while unconfirmed

  c.fail_next_broadcasts({Error::rpc("sendrawtransaction: boom")});
  std::vector<uint8_t> raw{1, 2, 3};
  EXPECT_FALSE(c.broadcast(raw).has_value());
  auto id1 = c.broadcast(raw);
  auto id2 = c.broadcast(raw);
  ASSERT_TRUE(id1 && id2);
  EXPECT_EQ(*id1, *id2);
  EXPECT_EQ(c.broadcasts().size(), 2u);
  EXPECT_EQ(c.calls(FakeChain::kBroadcast), 3u);
}

}  // namespace
}  // namespace quorvane::testing
