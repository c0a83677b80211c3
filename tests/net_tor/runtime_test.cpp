// The Tor runtime: its providers, the command line, bootstrap and its failures, onion services,
// and the child process's life — with the real ExternalTor starting the fake tor executable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "net/tor/bridges.h"
#include "net/tor/mock_tor.h"
#include "support/self_child.h"
#include "net_tor/tor_fixture.h"
#include "wallet/config/config.h"

namespace quorvane::net::tor {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// --- providers without a process ---------------------------------------------------------------

TEST(TorStatusTest, NoneRecord) {
  const auto s = TorStatus::none();
  EXPECT_EQ(s.detail, "no tor runtime configured (set [tor] exe_path)");
  EXPECT_FALSE(s.socks_addr);
  EXPECT_EQ(s.impl_name, "none");
  EXPECT_FALSE(s.bootstrapped);
  EXPECT_TRUE(s.no_onion_hosting);
}

TEST(MockTorTest, FollowsTheRuntimeRulesAndCountsTeardowns) {
  MockTor mock;
  EXPECT_EQ(mock.status().detail, "mock idle");
  EXPECT_FALSE(mock.status().socks_addr);
  EXPECT_EQ(mock.socks_addr().error(), Error::ordering("tor: socks_addr before bootstrap"));
  EXPECT_EQ(mock.create_onion(9735, 1000).error(),
            Error::ordering("tor: create_onion before bootstrap"));
  EXPECT_FALSE(mock.last_forward);

  ASSERT_TRUE(mock.bootstrap());
  const auto s = mock.status();
  EXPECT_EQ(s.detail, "mock ready");
  EXPECT_EQ(s.socks_addr, "127.0.0.1:19050");
  EXPECT_EQ(s.impl_name, "mock");
  EXPECT_EQ(*mock.socks_addr(), "127.0.0.1:19050");

  {
    auto a = mock.create_onion(9735, 4001);
    auto b = mock.create_onion(9735, 4002);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(mock.last_forward, 4002);
    EXPECT_EQ(mock.onions_created, 2u);
    // Character i of host n is the ((7i + 11n) mod 32)-th of the base32 alphabet.
    EXPECT_EQ(a->host.substr(0, 4), "lsza");
    EXPECT_EQ(a->host.size(), 62u);
    EXPECT_TRUE(a->host.ends_with(".onion"));
    EXPECT_NE(a->host, b->host);
    EXPECT_EQ(a->handle.debug(), "OnionHandle(live)");
    EXPECT_EQ(mock.teardown_count(), 0u);
    OnionHandle moved = std::move(a->handle);
    a->handle.release();  // taken: nothing to run
    EXPECT_EQ(mock.teardown_count(), 0u);
  }
  EXPECT_EQ(mock.teardown_count(), 2u);

  mock.no_onion_hosting = true;
  EXPECT_EQ(mock.create_onion(9735, 4003).error(),
            Error::unimplemented("tor: this runtime cannot host onion services"));
  EXPECT_EQ(mock.last_forward, 4003);
  EXPECT_TRUE(mock.status().no_onion_hosting);
}

TEST(FromConfig, BuildsAnExternalTorOnlyWhenAskedTo) {
  wallet::config::TorConfig cfg;
  EXPECT_EQ(from_config(cfg, "/w"), nullptr);  // mode off
  cfg.mode = wallet::config::TorMode::External;
  EXPECT_EQ(from_config(cfg, "/w"), nullptr);  // no executable
  cfg.exe_path = "/usr/sbin/tor";
  cfg.socks_port = 20050;
  cfg.control_port = 20051;
  auto rt = external_from_config(cfg, "/w");
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->data_dir(), fs::path("/w/tor"));
  EXPECT_EQ(rt->control_port(), 20051);
  EXPECT_EQ(rt->status().detail, "not started");
  EXPECT_EQ(rt->status().impl_name, "external");
  EXPECT_FALSE(rt->status().bootstrapped);
  EXPECT_FALSE(rt->child_pid());
  auto args = rt->command_line();
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (std::vector<std::string>{
                       "--SocksPort", "20050", "--ControlPort", "20051", "--CookieAuthentication",
                       "1", "--DataDirectory", "/w/tor", "--ignore-missing-torrc",
                       "--defaults-torrc", "/w/tor/torrc-defaults", "-f", "/w/tor/torrc"}));
  cfg.data_dir = "/elsewhere/tor-data";
  EXPECT_EQ(external_from_config(cfg, "/w")->data_dir(), fs::path("/elsewhere/tor-data"));
}

// A relative data directory still gives tor absolute torrc paths.
TEST(FromConfig, TorrcPathsAreAbsolute) {
  ExternalTor rt("/usr/sbin/tor", "relative/tor", 1, 2);
  auto args = *rt.command_line();
  EXPECT_TRUE(fs::path(args[args.size() - 1]).is_absolute());
  EXPECT_TRUE(fs::path(args[args.size() - 3]).is_absolute());
  EXPECT_EQ(fs::path(args.back()).parent_path(), fs::path(args[7]));
}

// --- bridges ----------------------------------------------------------------------------------

TEST(Bridges, PluginPerTransportThenEveryBridgeLine) {
  testing::TempDir pt;
  testing::write_text(pt / "obfs4proxy.exe", "");
  testing::write_text(pt / "snowflake-client", "");
  testing::write_text(pt / "lyrebird", "");  // later in the list than obfs4proxy.exe
  const std::vector<std::string> lines = {"obfs4 192.0.2.1:443 FP cert=a iat-mode=0",
                                          "snowflake 192.0.2.3:80 FP", "obfs4 192.0.2.2:443 FP"};
  auto args = bridge_arguments(lines, pt.path());
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(*args, (std::vector<std::string>{
                       "--UseBridges", "1", "--ClientTransportPlugin",
                       "obfs4 exec " + (pt / "obfs4proxy.exe").string(),
                       "--ClientTransportPlugin",
                       "snowflake exec " + (pt / "snowflake-client").string(), "--Bridge",
                       lines[0], "--Bridge", lines[1], "--Bridge", lines[2]}));
  EXPECT_EQ((*bridge_arguments({"meek_lite 192.0.2.1:443 FP"}, pt.path()))[3],
            "meek_lite exec " + (pt / "obfs4proxy.exe").string());
  EXPECT_TRUE(bridge_arguments({}, std::nullopt)->empty());
}

TEST(Bridges, RefusalsWithTheirTexts) {
  testing::TempDir pt;
  testing::write_text(pt / "lyrebird", "");
  fs::create_directories(pt / "snowflake-client");  // a directory is not a plug-in
  const std::string unknown =
      "tor bridges: unknown pluggable transport (known: obfs4, snowflake, webtunnel, conjure, "
      "meek_lite)";
  EXPECT_EQ(bridge_arguments({"obfs4 1.2.3.4:5 FP"}, std::nullopt).error(),
            Error::validation("tor bridges: no tor.pt_dir configured"));
  EXPECT_EQ(bridge_arguments({"192.0.2.1:443 FP"}, pt.path()).error(), Error::validation(unknown));
  EXPECT_EQ(bridge_arguments({"OBFS4 192.0.2.1:443"}, pt.path()).error(), Error::validation(unknown));
  EXPECT_EQ(bridge_arguments({"   "}, pt.path()).error(), Error::validation(unknown));
  EXPECT_EQ(bridge_arguments({"snowflake 192.0.2.1:443"}, pt.path()).error(),
            Error::abort("tor bridges: the pluggable-transport binary for a configured bridge is "
                         "not in tor.pt_dir"));
  EXPECT_EQ(bridge_transport("  webtunnel\u00a0x"), "webtunnel");
  EXPECT_EQ(transport_candidates("conjure").size(), 2u);
}

// --- ExternalTor over the fake tor ------------------------------------------------------------

TEST_F(FakeTorTest, BootstrapStartsTorWithTheFixedCommandLineAndPollsToCompletion) {
  auto rt = make();
  ASSERT_TRUE(rt->bootstrap()) << rt->status().detail;
  track(*rt);
  const auto s = rt->status();
  EXPECT_TRUE(s.bootstrapped);
  EXPECT_EQ(s.detail, "bootstrapped (direct)");
  EXPECT_EQ(s.socks_addr, *rt->socks_addr());
  EXPECT_FALSE(s.no_onion_hosting);

  auto log = log_of(*rt);
  std::string expected = "argv";
  const auto args = rt->command_line();
  ASSERT_TRUE(args);
  for (const auto& a : *args) expected += " " + a;
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], expected);
  // The fake reports 10 %, 55 %, 100 %: one poll each, all on one authenticated connection.
  std::vector<std::string> control;
  for (const auto& l : log) {
    if (l.rfind("control ", 0) == 0) control.push_back(l.substr(8, 12));
  }
  EXPECT_EQ(control, (std::vector<std::string>{"AUTHENTICATE", "GETINFO stat", "GETINFO stat",
                                               "GETINFO stat"}));
  // The wallet writes neither torrc file.
  EXPECT_FALSE(fs::exists(rt->data_dir() / "torrc"));
  EXPECT_FALSE(fs::exists(rt->data_dir() / "torrc-defaults"));
  struct stat st{};
  ASSERT_EQ(::stat(rt->data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second bootstrap starts nothing.
  const auto pid = rt->child_pid();
  ASSERT_TRUE(rt->bootstrap());
  EXPECT_EQ(rt->child_pid(), pid);
  EXPECT_EQ(log_of(*rt).size(), log.size());

  rt.reset();
  EXPECT_FALSE(testing::process_alive(*pid));
}

// tor gets the wallet's environment without the wallet's settings, the RPC password among them;
// the pluggable transports it starts inherit tor's environment, so they never see them either.
TEST_F(FakeTorTest, TorStartsWithoutTheWalletsSettings) {
  testing::ScopedEnv env(wallet_settings_env());
  auto rt = make();
  ASSERT_TRUE(rt->bootstrap()) << rt->status().detail;
  track(*rt);
  expect_started_without_wallet_settings(*rt->child_pid());
}

TEST_F(FakeTorTest, BridgesReachTorAndShowInTheDetail) {
  testing::TempDir pt;
  testing::write_text(pt / "lyrebird", "");
  auto rt = make();
  rt->with_bridges({"obfs4 192.0.2.1:443 FP", "obfs4 192.0.2.2:443 FP"}, pt.path());
  ASSERT_TRUE(rt->bootstrap());
  track(*rt);
  EXPECT_EQ(rt->status().detail, "bootstrapped via 2 bridge(s)");
  EXPECT_NE(log_of(*rt)[0].find("--UseBridges 1 --ClientTransportPlugin obfs4 exec "),
            std::string::npos);
}

// Each way bootstrap can fail: its error, the detail it leaves, and how long it took.
TEST_F(FakeTorTest, BootstrapFailuresCarryTheirTexts) {
  struct Case {
    std::string name;
    std::string torrc;
    std::string error;
    std::string detail;
    bool bridges = false;
  };
  const std::string never = "tor: the control port never came up";
  const std::vector<Case> cases = {
      {"exits early", "FakeTor exit-early\n", never, "control port never became reachable"},
      {"control port never opens", "FakeTor no-control\n", never,
       "control port never became reachable"},
      {"cookie unreadable", "FakeTor no-cookie\n", never, "control port never became reachable"},
      {"authentication refused", "FakeTor refuse-auth\n", never,
       "control port never became reachable"},
      {"stuck at 42 %", "FakeTor progress 10,42\n",
       "tor: bootstrap did not reach 100% before the deadline (no bridges configured — if this "
       "network blocks Tor, set tor.bridges + tor.pt_dir)",
       "bootstrap 42%"},
      {"stuck with bridges", "FakeTor progress 7\n",
       "tor: bootstrap did not reach 100% before the deadline (bridges configured — they may be "
       "blocked or stale; try fresh ones)",
       "bootstrap 7%", true},
  };
  testing::TempDir pt;
  testing::write_text(pt / "snowflake-client", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = make(c.torrc);
    rt->with_timing(stall_timing());
    if (c.bridges) rt->with_bridges({"snowflake 192.0.2.1:1 FP"}, pt.path());
    const auto start = Clock::now();
    auto r = rt->bootstrap();
    const auto took = Clock::now() - start;
    track(*rt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::abort(c.error));
    EXPECT_EQ(rt->status().detail, c.detail);
    EXPECT_FALSE(rt->status().bootstrapped);
    EXPECT_FALSE(rt->status().socks_addr);
    EXPECT_LT(took, std::chrono::seconds(10));  // the stall's short wait, not the default's minutes
    ASSERT_TRUE(rt->child_pid());
  }
}

// A tor that dies at once is noticed without waiting out the control-port clock.
TEST_F(FakeTorTest, AnEarlyExitIsReportedAtOnce) {
  auto rt = make("FakeTor exit-early\n");
  BootstrapTiming slow = quick_timing();
  slow.control_port_wait = std::chrono::seconds(30);
  rt->with_timing(slow);
  const auto start = Clock::now();
  EXPECT_EQ(rt->bootstrap().error(), Error::abort("tor: the control port never came up"));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));  // far short of the 30 s clock
}

// --- a control port that is no longer our tor's ----------------------------------------------

const Error kControlPortLost = Error::abort("tor: the control port never came up");

// Whatever state a runtime whose tor has gone must show: the control-port detail, not ready, no
// SOCKS address and no onion.
void expect_tor_lost(ExternalTor& rt) {
  const auto s = rt.status();
  EXPECT_EQ(s.detail, "control port never became reachable");
  EXPECT_FALSE(s.bootstrapped);
  EXPECT_FALSE(s.socks_addr);
  ASSERT_FALSE(rt.socks_addr());
  EXPECT_EQ(rt.socks_addr().error().kind(), ErrorKind::Ordering);
  auto onion = rt.create_onion(9735, testing::free_port());
  ASSERT_FALSE(onion) << "published " << onion->host;
  EXPECT_EQ(onion.error().kind(), ErrorKind::Ordering);
}

// A stranger holds the control port and passes for a bootstrapped tor; a cookie of an earlier
// run lies in the data directory. Our tor cannot take its port and exits without a cookie (as
// tor does): bootstrap fails with the control-port text and never offers the stranger a cookie.
TEST_F(FakeTorTest, AStrangerOnTheControlPortIsNeverTrusted) {
  auto rt = make();
  testing::ControlImpostor stranger(rt->control_port());
  testing::write_text(rt->data_dir() / std::string(kCookieFileName), std::string(32, 'k'));
  auto r = rt->bootstrap();
  track(*rt);
  ASSERT_FALSE(r) << "bootstrapped through a control port that is not our tor's";
  EXPECT_EQ(r.error(), kControlPortLost);
  expect_tor_lost(*rt);
  EXPECT_FALSE(stranger.saw("AUTHENTICATE"));
  EXPECT_FALSE(stranger.saw("GETINFO"));
  EXPECT_FALSE(testing::process_alive(*rt->child_pid()));
  // Our tor only got as far as its command line and the port it found taken.
  EXPECT_EQ(log_of(*rt),
            (std::vector<std::string>{log_of(*rt).front(),
                                      "port " + std::to_string(rt->control_port()) + " taken"}));
}

// Our tor wrote a fresh cookie and died, and a stranger holds the port: the cookie is good and
// the stranger takes it, but a tor that has exited vouches for nothing.
TEST_F(FakeTorTest, AFreshCookieFromATorThatDiedIsNotEnough) {
  auto rt = make("FakeTor orphan-cookie\n");
  testing::ControlImpostor stranger(rt->control_port());
  auto r = rt->bootstrap();
  track(*rt);
  ASSERT_FALSE(r) << "bootstrapped through a control port that is not our tor's";
  EXPECT_EQ(r.error(), kControlPortLost);
  expect_tor_lost(*rt);
  EXPECT_FALSE(stranger.saw("GETINFO"));
}

// Our tor dies just as the poll that says 100 % is answered (by a process it left behind): the
// 100 % does not count.
TEST_F(FakeTorTest, AHundredPercentFromATorThatHasGoneDoesNotCount) {
  auto rt = make("FakeTor orphan-finish\n");
  auto r = rt->bootstrap();
  track(*rt);
  ASSERT_FALSE(r) << "bootstrapped through a control port that is not our tor's";
  EXPECT_EQ(r.error(), kControlPortLost);
  expect_tor_lost(*rt);
}

// Our tor dies after bootstrap and a stranger takes its control port: no onion is asked of the
// stranger, and the runtime is no longer ready. A new bootstrap starts a new tor.
TEST_F(FakeTorTest, AfterOurTorDiesNoOnionIsPublishedThroughAStranger) {
  auto rt = make();
  auto up = rt->bootstrap();
  ASSERT_TRUE(up) << up.error() << " (" << rt->status().detail << ")";
  const pid_t first = *rt->child_pid();
  track(*rt);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(testing::wait_gone(first, 5000));
  {
    testing::ControlImpostor stranger(rt->control_port());
    auto onion = rt->create_onion(9735, testing::free_port());
    ASSERT_FALSE(onion) << "published " << onion->host << " through a stranger";
    EXPECT_EQ(onion.error(), kControlPortLost);
    expect_tor_lost(*rt);
    EXPECT_FALSE(stranger.saw("ADD_ONION"));
  }
  ASSERT_TRUE(rt->bootstrap());
  track(*rt);
  EXPECT_NE(*rt->child_pid(), first);
  auto onion = rt->create_onion(9735, testing::free_port());
  ASSERT_TRUE(onion) << onion.error();
}

// Bootstrap again after a failure: the first tor is gone before the second starts, so the second
// can take the same ports and data directory.
TEST_F(FakeTorTest, ARetriedBootstrapReplacesTheFailedTor) {
  auto rt = make("FakeTor progress 30\n");
  rt->with_timing(stall_timing());
  ASSERT_FALSE(rt->bootstrap());
  const pid_t first = *rt->child_pid();
  EXPECT_TRUE(testing::process_alive(first));  // a failed bootstrap leaves it running
  testing::write_text(rt->data_dir() / "torrc", "FakeTor progress 100\n");
  ASSERT_TRUE(rt->bootstrap()) << rt->status().detail;
  track(*rt);
  EXPECT_NE(*rt->child_pid(), first);
  EXPECT_FALSE(testing::process_alive(first));
  EXPECT_EQ(rt->status().detail, "bootstrapped (direct)");
}

// The control connection's own refusals, seen directly.
TEST_F(FakeTorTest, ControlConnectRefusalsCarryTheirTexts) {
  struct Case {
    std::string torrc;
    Error error;
  };
  const std::vector<Case> cases = {
      {"FakeTor no-cookie\n",
       Error::abort("tor control: could not read the control auth cookie")},
      {"FakeTor cookie-length 31\n",
       Error::validation("tor control: auth cookie has the wrong length")},
      {"FakeTor cookie-length 33\n",
       Error::validation("tor control: auth cookie has the wrong length")},
      {"FakeTor refuse-auth\n", Error::abort("tor control: authentication was refused")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.torrc);
    auto rt = make(c.torrc);
    rt->with_timing(stall_timing());
    (void)rt->bootstrap();
    track(*rt);
    EXPECT_EQ(rt->control_connect().error(), c.error);
  }
  // Nobody listening.
  ExternalTor nobody(testing::fake_tor_path(), tmp_ / "none", 1, testing::free_port());
  EXPECT_EQ(nobody.control_connect().error(),
            Error::abort("tor control: could not connect to the control port"));
}

TEST_F(FakeTorTest, StartFailuresBeforeAnyProcess) {
  {
    auto rt = make("", tmp_ / "no-such-tor");
    const auto dir = rt->data_dir();
    fs::remove_all(dir);
    EXPECT_EQ(rt->bootstrap().error(),
              Error::abort("tor: the configured tor.exe does not exist (see tor.exe_path)"));
    EXPECT_EQ(rt->status().detail, "tor.exe not found at the configured path");
    EXPECT_FALSE(rt->child_pid());
    EXPECT_FALSE(fs::exists(dir));  // nothing created
  }
  {
    testing::write_text(tmp_ / "not-executable", "#!/bin/sh\n");
    ::chmod((tmp_ / "not-executable").c_str(), 0644);
    auto rt = make("", tmp_ / "not-executable");
    EXPECT_EQ(rt->bootstrap().error(), Error::abort("tor: could not spawn the tor process"));
    EXPECT_FALSE(rt->child_pid());
  }
  {
    testing::write_text(tmp_ / "file", "");
    ExternalTor rt(testing::fake_tor_path(), tmp_ / "file" / "tor", 1, 2);
    EXPECT_EQ(rt.bootstrap().error(), Error::abort("tor: could not create the tor data directory"));
  }
  {
    auto rt = make();
    rt->with_bridges({"obfs4 192.0.2.1:1 FP"}, std::nullopt);
    EXPECT_EQ(rt->bootstrap().error(), Error::validation("tor bridges: no tor.pt_dir configured"));
    EXPECT_FALSE(rt->child_pid());
  }
}

TEST_F(FakeTorTest, OnionServicesAreAddedAndRemovedOnDrop) {
  auto rt = make();
  EXPECT_EQ(rt->create_onion(9735, 4000).error(),
            Error::ordering("tor: create_onion before bootstrap"));
  EXPECT_EQ(rt->socks_addr().error(), Error::ordering("tor: socks_addr before bootstrap"));
  ASSERT_TRUE(rt->bootstrap());
  track(*rt);

  auto onion = rt->create_onion(9735, 4000);
  ASSERT_TRUE(onion) << onion.error();
  ASSERT_EQ(onion->host.size(), 62u);
  const std::string id = onion->host.substr(0, 56);
  EXPECT_TRUE(is_v3_service_id(id));
  auto log = log_of(*rt);
  EXPECT_EQ(log.back(),
            "control ADD_ONION NEW:ED25519-V3 Flags=DiscardPK,Detach Port=9735,127.0.0.1:4000");

  onion->handle.release();
  log = log_of(*rt);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2].substr(0, 21), "control AUTHENTICATE ");
  EXPECT_EQ(log.back(), "control DEL_ONION " + id);
  // Released once only.
  onion->handle.release();
  EXPECT_EQ(log_of(*rt).size(), log.size());
}

TEST_F(FakeTorTest, OnionRefusals) {
  {
    auto rt = make("FakeTor refuse-add-onion\n");
    ASSERT_TRUE(rt->bootstrap());
    track(*rt);
    EXPECT_EQ(rt->create_onion(9735, 1).error(), Error::abort("tor control: ADD_ONION was refused"));
  }
  {
    auto rt = make("FakeTor bad-service-id\n");
    ASSERT_TRUE(rt->bootstrap());
    track(*rt);
    EXPECT_EQ(rt->create_onion(9735, 1).error(),
              Error::validation("tor control: ADD_ONION ServiceID is not a v3 onion (56 base32 chars)"));
  }
}

// The teardown authenticates with whatever cookie file is there (no length check); a refusal
// (tor then hangs up) and a missing tor are both silent.
TEST_F(FakeTorTest, TeardownIsBestEffort) {
  auto rt = make();
  ASSERT_TRUE(rt->bootstrap());
  track(*rt);
  const auto cookie = rt->data_dir() / "control_auth_cookie";
  testing::write_text(cookie, std::string(33, 'z'));
  remove_onion_service(rt->control_port(), rt->data_dir(), "someid");
  auto log = log_of(*rt);
  std::string hex;
  for (int i = 0; i < 33; ++i) hex += "7a";
  EXPECT_EQ(log.back(), "control AUTHENTICATE " + hex);
  // Nothing listening and no cookie: silently nothing.
  remove_onion_service(testing::free_port(), tmp_ / "nowhere", "someid");
}

// A wallet that is killed takes its tor with it (the kernel's parent-death signal), and no
// zombie is left: the test process adopts the orphan and reaps it.
TEST_F(FakeTorTest, TorDiesWithACrashedWallet) {
  if (auto dir = testing::child_mode("QV_TOR_CRASH_DIR"); !dir.empty()) {
    ExternalTor rt(testing::fake_tor_path(), dir, testing::free_port(), testing::free_port());
    rt.with_timing(quick_timing());
    if (!rt.bootstrap()) std::_Exit(3);
    std::printf("TORPID %d\n", static_cast<int>(*rt.child_pid()));
    std::fflush(stdout);
    for (;;) ::pause();
  }
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto dir = tmp_ / "crash";
  auto wallet = testing::ChildProcess::self("FakeTorTest.TorDiesWithACrashedWallet",
                                            "QV_TOR_CRASH_DIR", dir.string());
  ASSERT_TRUE(wallet.started());
  std::string line;
  for (int i = 0; i < 50 && line.rfind("TORPID ", 0) != 0; ++i) line = wallet.line();
  if (line.rfind("TORPID ", 0) != 0) wallet.kill();
  ASSERT_EQ(line.rfind("TORPID ", 0), 0u);
  const pid_t tor_pid = std::stoi(line.substr(7));
  EXPECT_TRUE(testing::process_alive(tor_pid));
  wallet.kill();
  EXPECT_TRUE(testing::wait_gone(tor_pid, 3000));
  int status = 0;
  EXPECT_EQ(::waitpid(tor_pid, &status, 0), tor_pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Tests running side by side pick ports for processes that start later (a tor, a relay): a port
// one test process holds is never handed to another meanwhile, nor twice to the same one.
TEST(FreePort, APortHandedOutIsNeverHandedOutAgainInAnyTestProcess) {
  constexpr int kTheirs = 2000;
  if (!testing::child_mode("QV_FREE_PORT_CHILD").empty()) {
    for (int i = 0; i < kTheirs; ++i) std::printf("PORT %u\n", testing::free_port());
    std::fflush(stdout);
    return;
  }
  std::set<unsigned> ours;
  for (int i = 0; i < 50; ++i) ours.insert(testing::free_port());
  EXPECT_EQ(ours.size(), 50u);
  auto other = testing::ChildProcess::self(
      "FreePort.APortHandedOutIsNeverHandedOutAgainInAnyTestProcess", "QV_FREE_PORT_CHILD", "1");
  ASSERT_TRUE(other.started());
  std::set<unsigned> theirs;
  for (std::string l = other.line(); !l.empty(); l = other.line()) {
    if (l.rfind("PORT ", 0) == 0) theirs.insert(static_cast<unsigned>(std::stoul(l.substr(5))));
  }
  EXPECT_EQ(other.finish(), 0);
  EXPECT_EQ(theirs.size(), static_cast<size_t>(kTheirs));
  for (unsigned port : ours) EXPECT_FALSE(theirs.contains(port)) << port;
}

}  // namespace
}  // namespace quorvane::net::tor
