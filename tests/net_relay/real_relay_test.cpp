// One connection against a real Nostr relay (@nostr-relay/core from npm): what we send must pass
// its own id and signature checks, and we must read everything it answers.
#include <gtest/gtest.h>

#include "relay_fixture.h"
#include "support/nostr_relay_process.h"

namespace quorvane::net::nostr::relay {
namespace {

using namespace std::chrono_literals;
using testing::NostrRelayProcess;

TEST(RealRelay, PublishIsAcceptedOnceAndBadEventsAreRefusedWithTheRelaysReason) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  NostrRelayProcess relay;
  ASSERT_TRUE(relay.started());
  auto conn = fx::dial(relay);
  ASSERT_TRUE(conn.has_value()) << conn.error().display();

  // Content with every character our serializer escapes, so the relay re-derives the same id.
  const auto ev = fx::signed_event(fx::recipient_hex(4), "q\"\\/\n\r\t\b\f\x01 \xc3\xa9\xf0\x9f\x98\x80");
  auto ack = conn->publish(ev, 10s);
  ASSERT_TRUE(ack.has_value()) << ack.error().display();
  EXPECT_EQ(*ack, (RelayAck{true, ""}));

  // A re-publication is accepted again (this relay answers it from its result cache).
  auto again = conn->publish(ev, 10s);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->accepted);

  auto bad_sig = fx::signed_event(fx::recipient_hex(4), "forged");
  bad_sig.sig[10] ^= 1;
  auto refused = conn->publish(bad_sig, 10s);
  ASSERT_TRUE(refused.has_value()) << refused.error().display();
  EXPECT_EQ(*refused, (RelayAck{false, "invalid: signature is wrong"}));

  auto bad_id = fx::signed_event(fx::recipient_hex(4), "original");
  bad_id.content = "altered";
  auto refused_id = conn->publish(bad_id, 10s);
  ASSERT_TRUE(refused_id.has_value());
  EXPECT_EQ(*refused_id, (RelayAck{false, "invalid: id is wrong"}));
}

TEST(RealRelay, SubscriptionStreamsStoredMatchesThenEose) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  NostrRelayProcess relay;
  ASSERT_TRUE(relay.started());
  auto conn = fx::dial(relay);
  ASSERT_TRUE(conn.has_value());
  std::vector<event::Event> mine;
  for (int i = 0; i < 3; ++i) {
    mine.push_back(fx::signed_event(fx::recipient_hex(5), "mine " + std::to_string(i)));
    ASSERT_TRUE(conn->publish(mine.back(), 10s).value().accepted);
  }
  ASSERT_TRUE(conn->publish(fx::signed_event(fx::recipient_hex(6), "other"), 10s).value().accepted);

  ASSERT_TRUE(conn->subscribe("qv-1", "{\"kinds\":[4444],\"#p\":[\"" + fx::recipient_hex(5) +
                                          "\"],\"since\":0,\"limit\":500}")
                  .has_value());
  std::vector<event::Event> got;
  for (;;) {
    auto text = conn->recv_text(10s);
    ASSERT_TRUE(text.has_value()) << text.error().display();
    auto msg = RelayMessage::parse(*text);
    ASSERT_TRUE(msg.has_value()) << msg.error().display();
    if (msg->get<RelayMessage::Eose>()) {
      EXPECT_EQ(msg->get<RelayMessage::Eose>()->subscription_id, "qv-1");
      break;
    }
    ASSERT_NE(msg->get<RelayMessage::Event>(), nullptr) << *text;
    EXPECT_EQ(msg->get<RelayMessage::Event>()->subscription_id, "qv-1");
    got.push_back(msg->get<RelayMessage::Event>()->event);
    EXPECT_TRUE(got.back().verify().has_value());
  }
  ASSERT_EQ(got.size(), 3u);
  for (const auto& e : mine) EXPECT_NE(std::find(got.begin(), got.end(), e), got.end());

  // The subscription stays open: a new matching event is pushed live.
  auto live = fx::signed_event(fx::recipient_hex(5), "live");
  auto ack = conn->publish(live, 10s);  // skips the pushed EVENT while it waits for its OK
  ASSERT_TRUE(ack.has_value() && ack->accepted);
}

TEST(RealRelay, AnAuthChallengeBeforeTheOkIsSkipped) {
  QV_SKIP_WITHOUT_RELAY_ORACLE();
  NostrRelayProcess relay({"--auth", "relay.invalid"});
  ASSERT_TRUE(relay.started());
  auto conn = fx::dial(relay);
  ASSERT_TRUE(conn.has_value());
  auto ack = conn->publish(fx::signed_event(fx::recipient_hex(7), "x"), 10s);
  ASSERT_TRUE(ack.has_value()) << ack.error().display();
  EXPECT_TRUE(ack->accepted);
}

}  // namespace
}  // namespace quorvane::net::nostr::relay
