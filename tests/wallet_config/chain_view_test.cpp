// The chain view built from the [node] section talks to the configured node with the
// configured credentials, and only when asked.
#include <gtest/gtest.h>

#include <fstream>

#include "config_test_util.h"
#include "support/http_stub.h"
#include "support/test_env.h"

namespace quorvane::wallet::config {
namespace {

using quorvane::testing::HttpStub;

// Checks that a chain view built from a [node] section sends nothing while it is being built. Each
// tip_height call then makes one getblockcount request, with Basic credentials taken from a cookie
// file or from a user and password. If the cookie file cannot be read, building the view fails
// with an Rpc error whose message starts with "transport: ", and no request reaches the node.
TEST(ConfigChainView, CookieCredentialsReachTheNode) {
  HttpStub stub([](const HttpStub::Request&) {
    return HttpStub::Response{200, R"({"result":321,"error":null,"id":"quorvane"})"};
  });
  quorvane::testing::TempDir dir;
  auto cookie = dir / ".cookie";
  // The cookie line splits at its colon into user __cookie__ and password 0123abcd, which is the
  // pair the Authorization check below expects.
  std::ofstream(cookie) << "__cookie__:0123abcd\n";
  auto cfg = WalletConfig::load_from_text(
      "network = 'regtest'\ndata_dir = '/d'\n[node]\nrpc_url = '" + stub.url() +
          "'\nrpc_cookie_file = '" + cookie.string() + "'\n",
      test::no_env());
  ASSERT_TRUE(cfg) << cfg.error();

  auto view = cfg->node->chain_view();
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(stub.requests().empty());  // building the view calls nothing

  EXPECT_EQ((*view)->tip_height(), 321u);
  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), chain::basic_auth("__cookie__", "0123abcd"));
  // Only the quoted method name is looked for in the body, not the whole JSON-RPC envelope.
  EXPECT_NE(reqs[0].body.find("\"getblockcount\""), std::string::npos);
}

TEST(ConfigChainView, UserPasswordAndUnreadableCookie) {
  HttpStub stub([](const HttpStub::Request&) {
    return HttpStub::Response{200, R"({"result":7,"error":null,"id":"quorvane"})"};
  });
  NodeRpcConfig up{stub.url(), UserPassword{"alice", Secret("pw")}};
  auto view = up.chain_view();
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)->tip_height(), 7u);
  ASSERT_EQ(stub.requests().size(), 1u);
  EXPECT_EQ(stub.requests()[0].header("Authorization"), chain::basic_auth("alice", "pw"));

  quorvane::testing::TempDir dir;
  // The file does not exist in the fresh directory, so reading the cookie must fail while the view
  // is being built.
  NodeRpcConfig cookie{stub.url(), CookieFile{dir / "no-such.cookie"}};
  auto failed = cookie.chain_view();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Rpc);
  EXPECT_TRUE(failed.error().message().starts_with("transport: ")) << failed.error();
  // The count is still one, the request left by the user-password view, because the failed view
  // never contacted the stub.
  EXPECT_EQ(stub.requests().size(), 1u);
}

}  // namespace
}  // namespace quorvane::wallet::config
