// What `watch --once` costs against the number of finished swaps, counted at a proxy in front of a
// real node: swaps whose exits are kept and settled deep are the start-up check's (one request
// for all of them), so `watch` neither guards them nor says anything about them, and sends the
// node as many requests with ten of them as with none.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/finished_swaps.h"
#include "support/program_run.h"
#include "support/regtest_node.h"
#include "support/rpc_count_proxy.h"

namespace quorvane::testing {
namespace watch_requests_test {
namespace {

constexpr const char* kPass = "watch pass";

ProgramRun run_cli(const FinishedHome& h, const std::vector<std::string>& args) {
  std::vector<std::string> argv{args.front(), "--config", h.config.string(), "--passphrase-stdin"};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  return run_program(built_program("quorvane-cli"), argv, std::string(kPass) + "\n", h.dir);
}

TEST(RegtestWatchRequests, SwapsSettledDeepCostWatchNothing) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RpcCountProxy proxy(node->rpc_url(), node->cookie_file());
  const CoinKey key(0x43);
  struct Measured {
    int total = 0;
    std::map<std::string, int> counts;
    std::string err;
  };
  std::map<int, Measured> by_count;
  for (const int count : {0, 10}) {
    SCOPED_TRACE(count);
    const FinishedHome home = make_finished_home(*node, key, proxy.node_section(), count,
                                                 static_cast<uint8_t>(count), kPass,
                                                 "watch-requests");
    // The first recover keeps every exit, buried deep by then.
    const ProgramRun first = run_cli(home, {"recover"});
    ASSERT_EQ(first.status, 0) << first.err;
    proxy.reset();
    const ProgramRun watched = run_cli(home, {"watch", "--once"});
    EXPECT_EQ(watched.status, 0) << watched.err;
    by_count[count] = {proxy.total(), proxy.counts(), watched.err};
    std::fprintf(stderr, "watch --once with %d finished swaps: %d requests (%s)\n", count,
                 proxy.total(), testing::describe_counts(proxy.counts()).c_str());
    EXPECT_EQ(watched.err.find("a completion confirmed against the escrow"), std::string::npos)
        << watched.err;
    EXPECT_EQ(watched.err.find("guarding"), std::string::npos) << watched.err;
  }
  // The start-up check's one block hash and the reorganisation check's one tip read are all the
  // ten swaps add.
  const auto& none = by_count.at(0);
  const auto& ten = by_count.at(10);
  EXPECT_LE(ten.total, none.total + 2) << testing::describe_counts(none.counts) << "\n"
                                       << testing::describe_counts(ten.counts);
  EXPECT_FALSE(ten.counts.contains("getblock")) << testing::describe_counts(ten.counts);
}

// Ten swaps settled deep, and the one request that checks them all goes unanswered: `watch --once`
// says so once, with the count, rather than once per swap (before: ten ALARM lines, one per
// settled swap, each naming the same unanswered request).
TEST(RegtestWatchRequests, OneUnansweredCheckOfSettledSwapsIsOneAlarm) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RpcCountProxy proxy(node->rpc_url(), node->cookie_file());
  const CoinKey key(0x47);
  const FinishedHome home =
      make_finished_home(*node, key, proxy.node_section(), 10, 0x47, kPass, "watch-alarm");
  const ProgramRun first = run_cli(home, {"recover"});
  ASSERT_EQ(first.status, 0) << first.err;
  proxy.set_error_fault(RpcCountProxy::ErrorFault{.method = "getblockhash"});
  const ProgramRun watched = run_cli(home, {"watch", "--once"});
  proxy.set_error_fault(std::nullopt);
  size_t lines = 0;
  for (size_t at = watched.err.find("settled swap"); at != std::string::npos;
       at = watched.err.find("settled swap", at + 1))
    ++lines;
  std::fprintf(stderr, "watch --once, the check unanswered: exit %d, %zu lines\n%s\n",
               watched.status, lines, watched.err.c_str());
  EXPECT_EQ(watched.status, 2) << watched.err;
  EXPECT_EQ(lines, 1u) << watched.err;
  EXPECT_NE(watched.err.find("ALARM: 10 settled swaps not checked against the chain: "),
            std::string::npos)
      << watched.err;
  const ProgramRun honest = run_cli(home, {"watch", "--once"});
  EXPECT_EQ(honest.status, 0) << honest.err;
  EXPECT_EQ(honest.err.find("not checked against the chain"), std::string::npos) << honest.err;
}

}  // namespace
}  // namespace watch_requests_test
}  // namespace quorvane::testing
