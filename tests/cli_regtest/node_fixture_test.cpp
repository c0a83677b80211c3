// The regtest node fixture itself: it comes up on loopback with cookie authentication, mines,
// and is gone (process and data directory) once stopped.
#include <gtest/gtest.h>

#include <signal.h>

#include "support/regtest_node.h"

namespace quorvane::testing {
namespace {

TEST(RegtestNodeFixture, StartsMinesAndStopsCleanly) {
  QV_REGTEST_NODE_OR_SKIP(node);
  EXPECT_EQ(node->height(), 0u);
  node->mine(3);
  node->mine_empty(2);
  EXPECT_EQ(node->height(), 5u);
  EXPECT_TRUE(node->rpc_url().starts_with("http://127.0.0.1:"));
  const auto dir = node->data_dir();
  node.reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace quorvane::testing
