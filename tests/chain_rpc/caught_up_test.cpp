// When the node has caught up, on a scripted node: one rule for "still syncing" (the node says it
// is downloading; a header above its blocks is no reason).
#include "node_fixture.h"

namespace quorvane::chain::test {
namespace {

Json chain_info(uint32_t blocks, uint32_t headers, bool ibd) {
  return {{"chain", "regtest"},
          {"blocks", blocks},
          {"headers", headers},
          {"initialblockdownload", ibd}};
}

TEST(CaughtUp, StillSyncingOnlyWhileTheNodeSaysItIsDownloading) {
  struct Case {
    const char* what;
    Json info;
    bool syncing;
  };
  const Case cases[] = {
      {"one header above its blocks", chain_info(1240, 1241, false), false},
      {"many headers above its blocks", chain_info(100, 700, false), false},
      {"caught up", chain_info(700, 700, false), false},
      {"in the initial download", chain_info(700, 700, true), true},
      {"in the initial download, headers ahead", chain_info(0, 705, true), true},
      {"its genesis block alone, no header beyond it", chain_info(0, 0, true), false},
      {"no word on the download", Json{{"blocks", 100}, {"headers", 700}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(still_syncing(c.info).has_value(), c.syncing);
  }
  EXPECT_EQ(still_syncing(chain_info(0, 705, true)),
            "the node is still syncing (at block 0 of 705 headers), in initial block download — "
            "nothing it says of the chain is read until it has caught up; asked again");
}

}  // namespace
}  // namespace quorvane::chain::test
