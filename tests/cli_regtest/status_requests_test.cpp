// What `status` asks a real node against the number of finished swaps, counted at a proxy in front
// of it: the kept exits are checked with one request for all of them and the coins they made are
// not asked one by one, so `status` costs as much with ten finished swaps as with none. It writes
// nothing, and with no node to ask it says that its listing is the last pass's.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "regtest_wallets.h"
#include "support/finished_swaps.h"
#include "support/program_run.h"
#include "support/regtest_node.h"
#include "support/rpc_count_proxy.h"

namespace quorvane::cli_regtest::status_requests_test {
namespace {

using testing::FinishedHome;
using testing::ProgramRun;

constexpr const char* kPass = "status pass";

TEST(RegtestStatusRequests, StatusReadsTheChainAtOneCostWhateverTheHistory) {
  QV_REGTEST_NODE_OR_SKIP(node);
  testing::RpcCountProxy proxy(node->rpc_url(), node->cookie_file());
  const testing::CoinKey key(0x47);
  struct Measured {
    int total = 0;
    std::map<std::string, int> counts;
  };
  std::map<int, Measured> by_count;
  for (const int count : {0, 10}) {
    SCOPED_TRACE(count);
    const FinishedHome home = make_finished_home(*node, key, proxy.node_section(), count,
                                                 static_cast<uint8_t>(0x20 + count), kPass,
                                                 "status-requests");
    // The first pass keeps every exit, buried deep by then.
    const ProgramRun first = run_home(home, kPass, {"recover"});
    ASSERT_EQ(first.status, 0) << first.err;
    const auto files = wallet_files(home.data);
    proxy.reset();
    const ProgramRun status = run_home(home, kPass, {"status"});
    ASSERT_EQ(status.status, 0) << status.err;
    by_count[count] = {proxy.total(), proxy.counts()};
    std::fprintf(stderr, "status with %d finished swaps: %d requests (%s)\n", count,
                 proxy.total(), testing::describe_counts(proxy.counts()).c_str());
    EXPECT_NE(status.out.find("chain:    read from the node now (tip " +
                              std::to_string(node->height())),
              std::string::npos)
        << status.out;
    EXPECT_EQ(status.out.find("left the best chain"), std::string::npos) << status.out;
    EXPECT_EQ(status.out.find("OffChain"), std::string::npos) << status.out;
    EXPECT_TRUE(changed_files(files, wallet_files(home.data)).empty());

    // A node that does not answer: the listing is the one the last pass left, and says so.
    proxy.set_offline(true);
    const ProgramRun blind = run_home(home, kPass, {"status"});
    proxy.set_offline(false);
    EXPECT_EQ(blind.status, 0) << blind.err;
    EXPECT_NE(blind.out.find("chain:    the node was not asked (it did not answer"),
              std::string::npos)
        << blind.out;
    EXPECT_NE(blind.out.find("coins and swaps are listed as the last pass left them"),
              std::string::npos)
        << blind.out;
    EXPECT_TRUE(changed_files(files, wallet_files(home.data)).empty());
  }
  // The kept exits' one block hash is all the ten swaps add.
  const auto& none = by_count.at(0);
  const auto& ten = by_count.at(10);
  EXPECT_LE(ten.total, none.total + 2) << testing::describe_counts(none.counts) << "\n"
                                       << testing::describe_counts(ten.counts);
  EXPECT_FALSE(ten.counts.contains("getblock")) << testing::describe_counts(ten.counts);
  EXPECT_LE(ten.total, 12) << testing::describe_counts(ten.counts);
}

}  // namespace
}  // namespace quorvane::cli_regtest::status_requests_test
