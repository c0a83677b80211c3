// The whole onion path on a real Tor network on loopback: two ExternalTor clients (each its own
// tor child) join the private network through the client settings written to the torrc inside
// their data directories, one publishes an onion service, the other dials it through tor's real
// SOCKS port with the retry policy, and the two run a ticket rendezvous and exchange frames.
//
// The network comes up once per test process (about 30 s) and is stopped by a watchdog process
// that waits for this process to end, however it ends: a failed test, an exception, a crash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "net/onion/onion.h"
#include "net/tor/external_tor.h"
#include "support/program_run.h"
#include "support/test_env.h"
#include "support/tor_support.h"
#include "wallet/peer/ticket.h"
#include "wallet/storage/manifest.h"

namespace quorvane::net {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class PrivateNetwork : public ::testing::Environment {
 public:
  static PrivateNetwork* instance;

  void SetUp() override {
    scripts_ = testing::private_net_dir();
    auto tor = testing::real_tor_path();
    if (!scripts_ || !tor) {
      skip_reason_ = "the private Tor network scripts or tor are not available";
      return;
    }
    dir_ = std::make_unique<testing::TempDir>();
    net_ = dir_->path() / "net";
    fs::create_directories(net_);
    StartWatchdog();
    const auto start = Clock::now();
    auto run = testing::run_program(*scripts_ / "start", {net_.string()}, "", {},
                                    {{"TOR", tor->string()}});
    start_secs_ = std::chrono::duration<double>(Clock::now() - start).count();
    if (run.status != 0) {
      skip_reason_ = "the private Tor network did not come up: " + run.err;
      return;
    }
    client_torrc_ = run.out;
    up_ = true;
  }

  void TearDown() override {
    // Closing our end wakes the watchdog, which runs `stop`; wait for it to finish.
    if (watchdog_fd_ >= 0) ::close(watchdog_fd_);
    watchdog_fd_ = -1;
    if (watchdog_ > 0) ::waitpid(watchdog_, nullptr, 0);
    watchdog_ = -1;
    dir_.reset();
  }

  bool up() const { return up_; }
  const std::string& skip_reason() const { return skip_reason_; }
  const std::string& client_torrc() const { return client_torrc_; }
  double start_secs() const { return start_secs_; }

 private:
  void StartWatchdog() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string stop = (*scripts_ / "stop").string();
    const std::string dir = net_.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[1]);
      char c;
      while (::read(fds[0], &c, 1) != 0) {
      }
      ::execl(stop.c_str(), stop.c_str(), dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[0]);
    watchdog_ = pid;
    watchdog_fd_ = fds[1];
  }

  std::optional<fs::path> scripts_;
  std::unique_ptr<testing::TempDir> dir_;
  fs::path net_;
  pid_t watchdog_ = -1;
  int watchdog_fd_ = -1;
  bool up_ = false;
  std::string skip_reason_;
  std::string client_torrc_;
  double start_secs_ = 0;
};
PrivateNetwork* PrivateNetwork::instance = nullptr;

const auto* const kRegistered = [] {
  PrivateNetwork::instance = new PrivateNetwork;
  return ::testing::AddGlobalTestEnvironment(PrivateNetwork::instance);
}();

// An ExternalTor client of the private network: the network's client settings go into the torrc
// that the wallet's command line names inside tor's data directory.
std::unique_ptr<tor::ExternalTor> client(const fs::path& dir, const fs::path& wrapper) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  testing::write_text(dir / std::string(tor::kTorrcName), PrivateNetwork::instance->client_torrc());
  return std::make_unique<tor::ExternalTor>(wrapper, dir, testing::free_port(),
                                            testing::free_port());
}

TEST(PrivateTorNetwork, OnionServiceDialedThroughRealTorWithRetries) {
  auto* net = PrivateNetwork::instance;
  if (!net->up()) GTEST_SKIP() << net->skip_reason();
  std::cerr << "[private net] network up in " << net->start_secs() << " s\n";

  testing::TempDir tmp;
  const auto wrapper = tmp / "tor-private";
  testing::write_private_net_tor_wrapper(wrapper, *testing::real_tor_path());
  std::vector<pid_t> pids;
  {
    auto maker_tor = client(tmp / "maker-tor", wrapper);
    auto taker_tor = client(tmp / "taker-tor", wrapper);
    for (auto* rt : {maker_tor.get(), taker_tor.get()}) {
      const auto t0 = Clock::now();
      auto r = rt->bootstrap();
      if (rt->child_pid()) pids.push_back(*rt->child_pid());
      ASSERT_TRUE(r) << r.error() << " / " << rt->status().detail;
      std::cerr << "[private net] client bootstrapped in "
                << std::chrono::duration<double>(Clock::now() - t0).count() << " s\n";
      EXPECT_EQ(rt->status().detail, "bootstrapped (direct)");
    }

    const auto published_at = Clock::now();
    auto listener = onion::OnionListener::publish(*maker_tor);
    ASSERT_TRUE(listener) << listener.error();
    const auto params = wallet::manifest::baseline_params();
    auto ticket = wallet::ticket::Ticket::mint(0, params, listener->onion_host(),
                                               onion::ONION_VIRTUAL_PORT);
    ASSERT_TRUE(ticket);

    Status maker_result = fail(Error::abort("maker did not run"));
    std::vector<uint8_t> maker_got;
    std::thread maker([&] {
      auto t = listener->accept(std::chrono::seconds(60));
      if (!t) {
        maker_result = fail(t.error());
        return;
      }
      (void)t->set_io_timeout(wallet::transport::tor_rendezvous_leash());
      maker_result = wallet::ticket::maker_rendezvous(*t, ticket->nonce);
      if (!maker_result) return;
      if (auto f = t->recv()) {
        maker_got = *f;
        (void)t->send(*f);
      }
    });

    // Dial at once, before the descriptor can have been uploaded: the first tries are refused
    // (SOCKS reply 4) and retried a second apart.
    std::vector<std::string> lines;
    auto taker = onion::dial_onion(*taker_tor->socks_addr(), ticket->host, ticket->port, 30,
                                   std::chrono::seconds(1),
                                   [&](std::string_view l) { lines.emplace_back(l); });
    const double dial_secs = std::chrono::duration<double>(Clock::now() - published_at).count();
    std::cerr << "[private net] onion reached " << dial_secs << " s after ADD_ONION, "
              << lines.size() << " retries\n";
    for (const auto& l : lines) std::cerr << "[private net]   " << l << "\n";
    if (!taker) {
      maker.join();  // its accept runs out
      FAIL() << taker.error();
    }
    ASSERT_TRUE(taker->set_io_timeout(wallet::transport::tor_rendezvous_leash()));
    auto rendezvous = wallet::ticket::taker_rendezvous(*taker, ticket->nonce);
    ASSERT_TRUE(taker->set_io_timeout(
        wallet::transport::tor_negotiation_io_timeout(std::chrono::seconds(5))));
    const std::vector<uint8_t> frame(4000, 0x5a);
    auto sent = taker->send(frame);
    auto echo = taker->recv();
    maker.join();
    ASSERT_TRUE(rendezvous) << rendezvous.error();
    ASSERT_TRUE(maker_result) << maker_result.error();
    ASSERT_TRUE(sent && echo);
    EXPECT_EQ(maker_got, frame);
    EXPECT_EQ(*echo, frame);
    for (const auto& l : lines) {
      EXPECT_TRUE(l.starts_with(ticket->host + ":9735: connect failed (")) << l;
    }
    if (!lines.empty()) {
      EXPECT_NE(lines[0].find("host unreachable (onion descriptor not found — the service may be "
                              "down)"),
                std::string::npos)
          << lines[0];
    }
  }
  for (pid_t pid : pids) {
    EXPECT_FALSE(testing::process_alive(pid)) << "client tor " << pid << " outlived its runtime";
  }
}

}  // namespace
}  // namespace quorvane::net
