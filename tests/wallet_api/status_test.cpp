// The "/status" document: key order, amounts, fee weather, Tor and discovery, escaping.
#include <gtest/gtest.h>

#include "chain/sim_chain.h"
#include "support/test_env.h"
#include "support/wallet_fixture.h"
#include "wallet/api/status.h"

namespace quorvane::wallet::api {
namespace {

// A funded wallet on a simulated chain at height 100 with a fixed clock; each test gets its own
// temporary directory.
struct Fixture {
  testing::TempDir dir;
  chain::SimChain chain{100};
  testing::FakeClock clock{1'700'000'000};
  testing::FundedWallet w = *testing::make_funded_wallet(dir / "w", chain, clock, 7, true);
};

// Minimal inputs: no Tor, discovery unavailable, no node, no params.
StatusInputs base() {
  StatusInputs in;
  in.tor = net::tor::TorStatus::none();
  in.discovery = net::discovery::DiscoveryStatus::unavailable(net::discovery::Refusal::TestnetOnly, 0, 2);
  in.version = "0.1.0 (git 0123456789)";
  return in;
}

TEST(StatusSnapshot, KeysInOrderWithTheWalletsCoinsAndNoSpaces) {
  Fixture f;
  StatusInputs in = base();
  in.alarms = {"a \"quoted\" alarm\\", "line\nbreak"};
  in.offer_ticket = "qvt1\"x";
  in.busy = "swap";
  in.active_views = {{"aa", "Wait", std::nullopt}, {"bb", "failed", "no peer"}};
  const std::string s = status_snapshot(*f.w.engine, in);
  const char* keys[] = {"ready", "network", "tip", "node_online", "spendable_sats", "reserve_leasable",
                        "tier_d_sats", "escrow_sats", "pre_encumbrance_sats", "coins", "records",
                        "unreadable_records", "swap", "busy", "alarms", "phase0_warning",
                        "claim_posture_applied", "claim_posture", "offer_ticket", "active_swaps",
                        "max_swaps", "version", "manifest", "fee_weather", "tor", "discovery"};
  // Each key is searched from where the previous one was found, so a key out of order is not found
  // and the test fails.
  size_t at = 0;
  for (const char* k : keys) {
    const size_t found = s.find("\"" + std::string(k) + "\":", at);
    ASSERT_NE(found, std::string::npos) << k << "\n" << s;
    at = found;
  }
  // With no node configured, ready is true and tip is null even though no tip is known.
  EXPECT_TRUE(s.starts_with(R"({"ready":true,"network":"regtest","tip":null,"node_online":false,)")) << s;
  // With a node, ready only while it answers: nothing shown of the chain stands before it has.
  for (const bool online : {false, true}) {
    StatusInputs with_node = in;
    with_node.node_configured = true;
    with_node.node_online = online;
    with_node.tip = 7;
    EXPECT_TRUE(status_snapshot(*f.w.engine, with_node)
                    .starts_with(std::string(R"({"ready":)") + (online ? "true" : "false") +
                                 R"(,"network":"regtest","tip":7,"node_online":)" +
                                 (online ? "true" : "false") + ","));
  }
  EXPECT_NE(s.find(R"("reserve_leasable":true)"), std::string::npos);
  EXPECT_NE(s.find(R"("class":"PreEncumbrance","state":"Unspent")"), std::string::npos) << s;
  // The "swap" entry shows the first active view, "aa".
  EXPECT_NE(s.find(R"("records":[],"unreadable_records":0,"swap":{"sid":"aa","phase":"Wait","outcome":null},"busy":"swap",)"), std::string::npos);
  EXPECT_NE(s.find(R"("alarms":["a \"quoted\" alarm\\","line\nbreak"])"), std::string::npos) << s;
  EXPECT_NE(s.find(R"x("offer_ticket":"qvt1\"x","active_swaps":[{"sid":"aa","phase":"Wait","outcome":null},{"sid":"bb","phase":"failed","outcome":"no peer"}],"max_swaps":4,"version":"0.1.0 (git 0123456789)")x"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("provisional":true)"), std::string::npos);
  EXPECT_NE(s.find(R"("tor":{"impl":"none","bootstrapped":false,"socks_addr":null,"onion_hosting":)"), std::string::npos) << s;
  // The document ends with the discovery JSON exactly as DiscoveryStatus::json renders it.
  EXPECT_TRUE(s.ends_with("," + std::string("\"discovery\":") + in.discovery.json() + "}"));
  // The spendable sum counts every Unspent coin.
  uint64_t sum = 0;
  for (const auto& c : f.w.engine->ledger().coins())
    if (c.state == ledger::CoinState::Unspent) sum += c.value_sats;
  EXPECT_NE(s.find("\"spendable_sats\":" + std::to_string(sum) + ","), std::string::npos);
}

TEST(StatusSnapshot, AmountsAndFeeWeatherFromTheParams) {
  Fixture f;
  settlement::params::Params p = f.w.engine->params();
  p.tier_d_sats = 100000;
  p.delta_fee_sats = 3000;
  p.setup_fee_sats = 1240;
  p.anchor_sats = 330;
  StatusInputs in = base();
  // in.params points at p, so the edits to p below show in later snapshots without reassigning.
  in.params = &p;
  in.tip = 812;
  in.node_online = true;
  in.fee_estimate = 8;
  std::string s = status_snapshot(*f.w.engine, in);
  EXPECT_NE(s.find(R"("tip":812,"node_online":true,)"), std::string::npos);
  EXPECT_NE(s.find(R"("tier_d_sats":100000,"escrow_sats":101430,"pre_encumbrance_sats":103000,)"), std::string::npos) << s;
  // An estimate of 8 exceeds the settlement rate of 7 but not the setup rate of 10:
  // over_settlement and adverse only, with a bump burn given.
  EXPECT_NE(s.find(R"("fee_weather":{"estimate_sat_vb":8,"setup_baked_sat_vb":10,"settlement_baked_sat_vb":7,"over_setup":false,"over_settlement":true,"adverse":true,"bump_burn_sats":1004})"), std::string::npos) << s;
  in.fee_estimate = 5;
  s = status_snapshot(*f.w.engine, in);
  // At 5 nothing is over and bump_burn_sats is null.
  EXPECT_NE(s.find(R"("over_setup":false,"over_settlement":false,"adverse":false,"bump_burn_sats":null})"), std::string::npos) << s;
  p.setup_fee_sats = 200000;
  s = status_snapshot(*f.w.engine, in);
  // A setup fee larger than the amounts shows escrow_sats and the settlement rate as 0.
  EXPECT_NE(s.find(R"("escrow_sats":0,)"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("settlement_baked_sat_vb":0,)"), std::string::npos) << s;
}

}  // namespace
}  // namespace quorvane::wallet::api
