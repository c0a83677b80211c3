// The discovery rendezvous bridge over the fake tor: the maker arms one onion per window and
// accepts a taker on it, the taker dials the reply's ticket; strangers on the onion, an empty
// window, refused hosts and a failed arming.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <thread>

#include "net/discovery/protocol/rendezvous.h"
#include "net/onion/socks5.h"
#include "net_tor/tor_fixture.h"
#include "platform/random.h"
#include "support/onion_rendezvous.h"
#include "support/tor_support.h"
#include "wallet/storage/manifest.h"

namespace quorvane::net::discovery::protocol {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::release_maker;
using testing::ScriptServer;

const std::string kWindowClosed =
    "discovery: the rendezvous window closed with nobody on the onion (take-and-vanish) — "
    "nothing was leased and nothing is owed";

// The rendezvous the taker's accept_reply would admit for this armed window.
Rendezvous rendezvous_for(const ArmedRendezvous& armed) {
  auto decoded = Ticket::decode(armed.ticket_text());
  EXPECT_TRUE(decoded) << decoded.error();
  return Rendezvous{*decoded, armed.ticket_text(), 1'900'000'000, {}};
}

// A maker and a taker tor that share one onion table, as two tors share one network.
class BridgeTest : public tor::FakeTorTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(registry());
    const std::string torrc = "FakeTor registry " + registry().string() + "\n";
    maker_tor_ = make(torrc);
    taker_tor_ = make(torrc);
    ASSERT_TRUE(maker_tor_->bootstrap());
    ASSERT_TRUE(taker_tor_->bootstrap());
    track(*maker_tor_);
    track(*taker_tor_);
    socks_ = *taker_tor_->socks_addr();
  }
  // The runtimes go before the base checks that their tor processes are gone.
  void TearDown() override {
    maker_tor_.reset();
    taker_tor_.reset();
    FakeTorTest::TearDown();
  }
  std::filesystem::path registry() const { return tmp_.path() / "net"; }
  // The onion services the fake tors hold right now.
  size_t live_onions() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(registry())) {
      n += e.path().filename().string().starts_with("onion-");
    }
    return n;
  }
  Result<ArmedRendezvous> arm() { return ArmedRendezvous::arm(*maker_tor_, kNetwork, params_); }

  static constexpr uint8_t kNetwork = 0;
  const settlement::params::Params params_ = wallet::manifest::baseline_params();
  std::unique_ptr<tor::ExternalTor> maker_tor_, taker_tor_;
  std::string socks_;
};

TEST_F(BridgeTest, ArmDialAndExchangeFramesThenTheOnionIsGone) {
  std::optional<TcpTransport> maker, taker;
  std::string host;
  std::vector<std::string> maker_lines, taker_lines;
  {
    auto armed = arm();
    ASSERT_TRUE(armed) << armed.error();
    host = armed->onion_host();
    EXPECT_TRUE(onion::validate_onion_host(host));
    EXPECT_EQ(live_onions(), 1u);
    // The reply carries the ticket text; it names this onion, port 9735 and our params.
    EXPECT_TRUE(armed->ticket_text().starts_with("qvt1"));
    const Rendezvous rv = rendezvous_for(*armed);
    EXPECT_EQ(rv.ticket, armed->ticket());
    EXPECT_EQ(rv.ticket.host, host);
    EXPECT_EQ(rv.ticket.port, onion::ONION_VIRTUAL_PORT);
    EXPECT_TRUE(rv.ticket.validate(kNetwork, params_));

    // The largest window must not wrap into one that is already over.
    Result<TcpTransport> accepted = fail(Error::abort("not run"));
    std::thread t([&] {
      accepted = armed->accept_taker(milliseconds::max(),
                                     [&](std::string_view l) { maker_lines.emplace_back(l); });
    });
    auto dialed = dial_rendezvous(socks_, rv, 12, milliseconds(50),
                                  [&](std::string_view l) { taker_lines.emplace_back(l); });
    if (!dialed) release_maker(*armed);
    t.join();
    ASSERT_TRUE(dialed) << dialed.error();
    ASSERT_TRUE(accepted) << accepted.error();
    maker.emplace(std::move(*accepted));
    taker.emplace(std::move(*dialed));
  }
  EXPECT_TRUE(maker_lines.empty());
  EXPECT_TRUE(taker_lines.empty());
  EXPECT_EQ(maker->io_timeout(), std::chrono::seconds(30));
  EXPECT_EQ(taker->io_timeout(), std::chrono::seconds(30));

  // The window is over: its onion is removed, but the connection stays and carries frames.
  EXPECT_EQ(live_onions(), 0u);
  EXPECT_EQ(log_of(*maker_tor_).back(), "control DEL_ONION " + host.substr(0, 56));
  const std::vector<uint8_t> hello(3000, 0x42), answer{'o', 'k'};
  ASSERT_TRUE(taker->send(hello));
  auto got = maker->recv();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, hello);
  ASSERT_TRUE(maker->send(answer));
  auto back = taker->recv();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, answer);

  // Each window has its own onion and its own nonce.
  auto a = arm();
  auto b = arm();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->onion_host(), b->onion_host());
  EXPECT_NE(a->ticket().nonce, b->ticket().nonce);
  EXPECT_EQ(live_onions(), 2u);
}

// Waits until the monotonic clock stands at the end of a millisecond: a deadline counted from
// whole milliseconds taken here would lie most of a millisecond early.
Clock::time_point late_in_a_millisecond() {
  for (;;) {
    const auto now = Clock::now();
    const auto into = now.time_since_epoch() % milliseconds(1);
    if (into >= std::chrono::microseconds(950) && into < std::chrono::microseconds(990)) return now;
  }
}

TEST_F(BridgeTest, AWindowWithNobodyOnTheOnionClosesOnTime) {
  auto armed = arm();
  ASSERT_TRUE(armed) << armed.error();
  std::vector<std::string> lines;
  auto sink = [&](std::string_view l) { lines.emplace_back(l); };

  // The upper bounds only catch a window that runs on far past its end; a busy machine may wake
  // the listener late, so they leave seconds of room.
  const auto start = late_in_a_millisecond();
  auto r = armed->accept_taker(std::chrono::seconds(1), sink);
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.error(), Error::abort(kWindowClosed));
  EXPECT_GE(took, milliseconds(1000));
  EXPECT_LT(took, milliseconds(4000));

  // Longer windows are watched in one-second slices and still never end before their length,
  // whatever the phase of the clock they start at.
  for (const milliseconds window : {milliseconds(2300), milliseconds(1300)}) {
    const auto start2 = late_in_a_millisecond();
    EXPECT_EQ(armed->accept_taker(window, sink).error(), Error::abort(kWindowClosed));
    const auto took2 = Clock::now() - start2;
    EXPECT_GE(took2, window);
    EXPECT_LT(took2, window + milliseconds(3000));
  }

  EXPECT_EQ(armed->accept_taker(milliseconds(0), sink).error(), Error::abort(kWindowClosed));
  EXPECT_EQ(armed->accept_taker(milliseconds(-5), sink).error(), Error::abort(kWindowClosed));
  EXPECT_TRUE(lines.empty());
  // The window's end is the caller's to act on: the onion stays until the armed window goes.
  EXPECT_EQ(live_onions(), 1u);
}

// Strangers who reach the onion and fail the rendezvous each cost one log line, not the
// window: the real taker who comes after them in the same window is accepted.
TEST_F(BridgeTest, StrangersAreDroppedAndTheRightTakerIsStillAccepted) {
  auto armed = arm();
  ASSERT_TRUE(armed) << armed.error();
  const Rendezvous rv = rendezvous_for(*armed);
  const auto& n = armed->ticket().nonce;

  struct Stranger {
    std::string name;
    std::vector<uint8_t> sends;  // raw bytes after reaching the onion; then it hangs up
    std::string line_error;      // the error named in the maker's log line
  };
  std::vector<uint8_t> wrong_nonce{0, 0, 0, 18, 1, 0x51};
  for (size_t i = 0; i < n.size(); ++i) wrong_nonce.push_back(n[i] ^ 0xff);
  std::vector<uint8_t> wrong_kind{0, 0, 0, 18, 1, 0x52};
  wrong_kind.insert(wrong_kind.end(), n.begin(), n.end());
  const std::vector<Stranger> strangers = {
      {"wrong nonce", wrong_nonce,
       "validation failed: swap ticket rendezvous: the taker presented a nonce this offer did "
       "not mint (wrong ticket or a port scan)"},
      {"maker's frame kind", wrong_kind,
       "validation failed: swap ticket rendezvous: unexpected frame kind"},
      {"short frame",
       {0, 0, 0, 2, 1, 0x51},
       "validation failed: swap ticket rendezvous: frame has the wrong length"},
      {"hangs up at once", {}, "abort to refund: peer hung up"},
  };

  std::vector<std::string> lines;
  Result<TcpTransport> accepted = fail(Error::abort("not run"));
  std::thread t([&] {
    accepted = armed->accept_taker(std::chrono::seconds(20),
                                   [&](std::string_view l) { lines.emplace_back(l); });
  });
  for (const auto& s : strangers) {
    auto conn = onion::socks5_connect(socks_, armed->onion_host(), onion::ONION_VIRTUAL_PORT);
    ASSERT_TRUE(conn) << s.name;
    ASSERT_TRUE(s.sends.empty() || testing::write_bytes(*conn, s.sends)) << s.name;
    // The maker drops us: the stream ends without an answer.
    EXPECT_TRUE(s.sends.empty() || testing::read_n(*conn, 1).empty()) << s.name;
  }
  // A taker holding another window's ticket is a stranger too, and learns it was dropped.
  Rendezvous stale = rv;
  stale.ticket.nonce[0] ^= 1;
  EXPECT_EQ(dial_rendezvous(socks_, stale, 0, milliseconds(0), {}).error(),
            Error::abort("peer hung up"));

  auto taker = dial_rendezvous(socks_, rv, 0, milliseconds(0), {});
  if (!taker) release_maker(*armed);
  t.join();
  ASSERT_TRUE(taker) << taker.error();
  ASSERT_TRUE(accepted) << accepted.error();

  ASSERT_EQ(lines.size(), strangers.size() + 1);
  for (size_t i = 0; i <= strangers.size(); ++i) {
    const std::string& why =
        i < strangers.size() ? strangers[i].line_error : strangers[0].line_error;
    EXPECT_EQ(lines[i], "onion rendezvous failed (" + why +
                            "); connection dropped, still listening on this window")
        << i;
  }
  ASSERT_TRUE(taker->send(std::vector<uint8_t>{7}));
  EXPECT_EQ(*accepted->recv(), std::vector<uint8_t>{7});
}

// The taker dials only v3 onions; a refused host never reaches the proxy.
TEST(DialRendezvous, RefusedHostsOpenNoConnection) {
  ScriptServer proxy([](platform::TcpStream&) {});  // hangs up on whoever comes
  const std::string id56 = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx";
  const std::string clearnet =
      "discovered peers must be dialed at a .onion address — refusing a clearnet host";
  const std::string not_v3 = "not a v3 onion address (expected 56 base32 characters before .onion)";
  struct Case {
    std::string host;
    std::string refusal;  // empty: the dial goes out
  };
  const std::vector<Case> cases = {
      {"example.com", clearnet},
      {"127.0.0.1", clearnet},
      {id56 + ".onion.example.com", clearnet},
      {id56.substr(1) + ".onion", not_v3},
      {"A" + id56.substr(1) + ".onion", not_v3},
      {id56.substr(0, 55) + "1.onion", not_v3},
      {id56 + ".onion", ""},
  };
  int expected_connections = 0;
  for (const auto& c : cases) {
    Rendezvous rv;
    rv.ticket.host = c.host;
    rv.ticket.port = onion::ONION_VIRTUAL_PORT;
    std::vector<std::string> lines;
    auto r = dial_rendezvous(proxy.addr(), rv, 0, milliseconds(0),
                             [&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_FALSE(r) << c.host;
    if (c.refusal.empty()) {
      ++expected_connections;
      EXPECT_EQ(r.error().kind(), ErrorKind::Abort) << c.host;
    } else {
      EXPECT_EQ(r.error(), Error::validation(c.refusal)) << c.host;
      EXPECT_TRUE(lines.empty()) << c.host;
    }
    EXPECT_EQ(proxy.connections(), expected_connections) << c.host;
  }
}

// A ticket that cannot be minted after the onion was published leaves no onion behind.
TEST_F(BridgeTest, AFailedMintingRemovesTheOnionItPublished) {
  // Publishing draws nothing, so the first draw that fails is the ticket's nonce.
  platform::set_random_source_for_tests(
      [](std::span<uint8_t>) -> Status { return fail(Error::abort("OS random source failed")); });
  auto armed = arm();
  platform::set_random_source_for_tests({});
  EXPECT_EQ(armed.error(), Error::abort("OS random source failed"));

  // The onion was published, then removed again.
  std::vector<std::string> onion_commands;
  for (const auto& l : log_of(*maker_tor_)) {
    if (l.starts_with("control ADD_ONION ") || l.starts_with("control DEL_ONION ")) {
      onion_commands.push_back(l.substr(8, 9));
    }
  }
  EXPECT_EQ(onion_commands, (std::vector<std::string>{"ADD_ONION", "DEL_ONION"}));
  EXPECT_EQ(live_onions(), 0u);

  // A runtime that cannot publish: its error, and nothing published.
  auto down = make();
  EXPECT_EQ(ArmedRendezvous::arm(*down, kNetwork, params_).error().kind(), ErrorKind::Ordering);
  EXPECT_EQ(live_onions(), 0u);
}

// Out of descriptors, accept fails at once while a connection waits in the backlog; the window
// must pause between attempts instead of burning a core until it ends.
TEST_F(BridgeTest, AnAcceptThatFailsAtOnceDoesNotSpinForTheWindow) {
  auto armed = arm();
  ASSERT_TRUE(armed) << armed.error();
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(armed->local_port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> hog;
  for (int fd; (fd = ::dup(client)) >= 0;) hog.push_back(fd);
  const int exhausted = errno;

  timespec cpu0{}, cpu1{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
  auto r = armed->accept_taker(std::chrono::seconds(1), nullptr);
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);

  for (int fd : hog) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ::close(client);
  ASSERT_EQ(exhausted, EMFILE);
  EXPECT_EQ(r.error(), Error::abort(kWindowClosed));
  const double cpu_ms = (cpu1.tv_sec - cpu0.tv_sec) * 1e3 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
  EXPECT_LT(cpu_ms, 300.0) << "the accept loop spun through the window";
}

}  // namespace
}  // namespace quorvane::net::discovery::protocol
