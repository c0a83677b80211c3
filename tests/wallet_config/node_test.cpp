// Building the node transport from the [node] section.
#include <gtest/gtest.h>

#include <fstream>

#include "config_test_util.h"
#include "support/test_env.h"

namespace quorvane::wallet::config {
namespace {

TEST(ConfigNode, TransportFromUserPassword) {
  NodeRpcConfig node{"http://127.0.0.1:18443", UserPassword{"alice", Secret("s3cret")}};
  auto t = node.transport();
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ((*t)->auth_header(), chain::basic_auth("alice", "s3cret"));
}

TEST(ConfigNode, TransportFromCookieFile) {
  quorvane::testing::TempDir dir;
  auto cookie = dir / ".cookie";
  std::ofstream(cookie) << "__cookie__:abc:def\n";
  NodeRpcConfig node{"http://127.0.0.1:18443", CookieFile{cookie}};
  auto t = node.transport();
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ((*t)->auth_header(), chain::basic_auth("__cookie__", "abc:def"));

  // A cookie file that cannot be read, or holds no colon, fails the build with the transport's
  // own text behind the Rpc kind.
  NodeRpcConfig missing{"http://127.0.0.1:18443", CookieFile{dir / "absent.cookie"}};
  auto m = missing.transport();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), ErrorKind::Rpc);
  EXPECT_TRUE(m.error().message().starts_with("transport: cookie file: ")) << m.error();

  NodeRpcConfig directory{"http://127.0.0.1:18443", CookieFile{dir.path()}};
  auto d = directory.transport();
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message().starts_with("transport: cookie file: ")) << d.error();

  auto bad = dir / "bad.cookie";
  std::ofstream(bad) << "no-colon-here";
  NodeRpcConfig malformed{"http://127.0.0.1:18443", CookieFile{bad}};
  auto b = malformed.transport();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().display(), "chain rpc: transport: cookie file: expected user:pass");
}

}  // namespace
}  // namespace quorvane::wallet::config
