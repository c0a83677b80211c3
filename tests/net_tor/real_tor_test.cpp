// The control dialogue against Debian's real tor, started by the real ExternalTor through a
// wrapper that adds "--DisableNetwork 1": tor never reaches out, but its cookie file, its
// authentication, its GETINFO replies and its ADD_ONION / DEL_ONION are the real program's.
#include <gtest/gtest.h>

#include "net/onion/onion.h"
#include "net_tor/tor_fixture.h"

namespace quorvane::net::tor {
namespace {

class RealTorTest : public FakeTorTest {
 protected:
  void SetUp() override {
    auto tor = testing::real_tor_path();
    if (!tor) GTEST_SKIP() << "tor is not installed";
    wrapper_ = tmp_ / "offline-tor";
    testing::write_offline_tor_wrapper(wrapper_, *tor);
  }
  // A runtime on the real tor whose bootstrap gives up after `deadline`: offline, tor never
  // gets past its first phases.
  std::unique_ptr<ExternalTor> offline_tor(std::chrono::milliseconds deadline) {
    auto rt = make("DisableNetwork 1\n", wrapper_);
    BootstrapTiming t;
    t.control_port_wait = std::chrono::seconds(30);
    t.bootstrap_deadline = deadline;
    t.poll = std::chrono::milliseconds(200);
    rt->with_timing(t);
    return rt;
  }
  std::filesystem::path wrapper_;
};

TEST_F(RealTorTest, BootstrapStuckOfflineShowsTheRealProgress) {
  auto rt = offline_tor(std::chrono::milliseconds(2500));
  auto r = rt->bootstrap();
  track(*rt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            Error::abort("tor: bootstrap did not reach 100% before the deadline (no bridges "
                         "configured — if this network blocks Tor, set tor.bridges + tor.pt_dir)"));
  // Tor answered the poll in its own words and we read a percentage out of it.
  const std::string detail = rt->status().detail;
  EXPECT_TRUE(detail.starts_with("bootstrap ") && detail.ends_with("%")) << detail;
  EXPECT_NE(detail, "bootstrap 100%");

  auto conn = rt->control_connect();
  ASSERT_TRUE(conn) << conn.error();
  auto phase = conn->command("GETINFO status/bootstrap-phase");
  ASSERT_TRUE(phase) << phase.error();
  EXPECT_EQ(phase->code, 250);
  ASSERT_EQ(phase->lines.size(), 2u);
  EXPECT_TRUE(phase->lines[0].starts_with("status/bootstrap-phase=")) << phase->lines[0];
  EXPECT_NE(phase->lines[0].find("PROGRESS="), std::string::npos);
  EXPECT_EQ(phase->lines[1], "OK");
  EXPECT_EQ(rt->status().detail, "bootstrap " + std::to_string(bootstrap_progress(*phase)) + "%");

  // An unknown command is a plain error reply, parsed like any other.
  auto unknown = conn->command("NOSUCHCOMMAND");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->code, 510);
}

TEST_F(RealTorTest, CookieAuthenticationIsTheRealOne) {
  auto rt = offline_tor(std::chrono::milliseconds(300));
  (void)rt->bootstrap();
  track(*rt);
  ASSERT_TRUE(rt->control_connect());

  // A wrong cookie is refused by tor, and so by us.
  auto stream = platform::TcpStream::connect(platform::SocketAddress::loopback_v4(rt->control_port()));
  ASSERT_TRUE(stream);
  ControlConn raw(std::move(*stream));
  auto refused = raw.command("AUTHENTICATE " + std::string(64, '0'));
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->code, 515);

  const auto cookie = rt->data_dir() / std::string(kCookieFileName);
  testing::write_text(cookie, std::string(32, 'x'));
  EXPECT_EQ(rt->control_connect().error(), Error::abort("tor control: authentication was refused"));
  testing::write_text(cookie, std::string(31, 'x'));
  EXPECT_EQ(rt->control_connect().error(),
            Error::validation("tor control: auth cookie has the wrong length"));
}

// The real tor, through the wrapper that execs it, runs without the wallet's settings.
TEST_F(RealTorTest, TorStartsWithoutTheWalletsSettings) {
  testing::ScopedEnv env(wallet_settings_env());
  auto rt = offline_tor(std::chrono::milliseconds(300));
  (void)rt->bootstrap();  // offline, it never reaches 100 %
  track(*rt);
  ASSERT_TRUE(rt->control_connect());  // the real tor is up
  expect_started_without_wallet_settings(*rt->child_pid());
}

// A stranger holds the control port and passes for a bootstrapped tor; a cookie of an earlier
// run lies in the data directory. The real tor cannot bind its control port and exits: bootstrap
// fails with the control-port text, and the stranger is never offered a cookie.
TEST_F(RealTorTest, AStrangerOnTheControlPortIsNeverTrusted) {
  auto rt = offline_tor(std::chrono::seconds(10));
  testing::ControlImpostor stranger(rt->control_port());
  testing::write_text(rt->data_dir() / std::string(kCookieFileName), std::string(32, 'k'));
  auto r = rt->bootstrap();
  track(*rt);
  ASSERT_FALSE(r) << "bootstrapped through a control port that is not our tor's";
  EXPECT_EQ(r.error(), Error::abort("tor: the control port never came up"));
  EXPECT_EQ(rt->status().detail, "control port never became reachable");
  EXPECT_FALSE(rt->status().bootstrapped);
  EXPECT_FALSE(stranger.saw("AUTHENTICATE"));
  EXPECT_FALSE(testing::process_alive(*rt->child_pid()));
}

// ADD_ONION as the wallet sends it, the real tor's ServiceID reply, and the teardown's
// DEL_ONION: afterwards tor no longer knows the service.
TEST_F(RealTorTest, AddAndRemoveAnOnionService) {
  auto rt = offline_tor(std::chrono::milliseconds(300));
  (void)rt->bootstrap();
  track(*rt);
  auto conn = rt->control_connect();
  ASSERT_TRUE(conn) << conn.error();
  auto added = conn->command("ADD_ONION NEW:ED25519-V3 Flags=DiscardPK,Detach Port=9735,127.0.0.1:" +
                             std::to_string(testing::free_port()));
  ASSERT_TRUE(added) << added.error();
  ASSERT_EQ(added->code, 250) << (added->lines.empty() ? "" : added->lines[0]);
  auto id = parse_service_id(*added);
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(onion::validate_onion_host(*id + ".onion"));
  // DiscardPK: tor hands out no key.
  for (const auto& l : added->lines) EXPECT_FALSE(l.starts_with("PrivateKey=")) << l;

  auto listed = conn->command("GETINFO onions/detached");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->lines.front(), "onions/detached=" + *id);

  OnionHandle handle([port = rt->control_port(), dir = rt->data_dir(), sid = *id] {
    remove_onion_service(port, dir, sid);
  });
  handle.release();
  auto again = conn->command("DEL_ONION " + *id);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->code, 552);  // unknown: the teardown removed it
}

}  // namespace
}  // namespace quorvane::net::tor
