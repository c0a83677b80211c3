// serve on a real regtest node, where swaps are allowed, against a hostile local process: bodies
// that would write terminal escapes and forged progress lines to the console, and slow readers of
// an event log inflated through the API, while a page keeps asking for the status.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <thread>

#include "serve_support.h"
#include "support/slowloris.h"

namespace quorvane::cli_serve {
namespace {

using cli_regtest::RegtestWallet;

// Sends a POST of `body` to `path` (only the Host and length headers, so a body close to the
// request allowance fits) until the scheduler has taken the previous command (409 while it is
// busy); the final answer.
std::string post_when_idle(Serve& serve, const std::string& path, const std::string& body) {
  const std::string request =
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(serve.port()) +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::string answer = raw(serve.port(), request);
    if (raw_status(answer) != 409 || std::chrono::steady_clock::now() > limit) return answer;
    serve.session().pump(100);
  }
}

TEST(ServeHostile, AddressesThatWouldWriteToTheConsoleAreRefused) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet w(*node, "w");
  Serve serve(w, {"--poll-secs", "1"});
  const std::string forged =
      R"(\u001b[2J\u001b[31mx\n[quorvane] SWAP COMPLETED — completion confirmed on chain\ny:1)";
  struct Case {
    std::string path, key, refused;
  } cases[] = {
      {"/swap/begin", "listen", "peer address must be printable ASCII without spaces"},
      {"/swap/begin", "connect", "peer address must be printable ASCII without spaces"},
      {"/swap/offer", "listen", "listen must be printable ASCII without spaces"},
  };
  for (const auto& c : cases) {
    const std::string answer =
        post_when_idle(serve, c.path, R"({")" + c.key + R"(":")" + forged + R"("})");
    EXPECT_EQ(raw_status(answer), 400) << c.path << " " << c.key;
    EXPECT_EQ(raw_body(answer), R"({"error":")" + c.refused + R"("})") << c.path << " " << c.key;
  }
  // A well-formed address that cannot be bound (serve's own port) still reaches the log.
  const std::string own = "127.0.0.1:" + std::to_string(serve.port());
  ASSERT_EQ(raw_status(post_when_idle(serve, "/swap/begin", R"({"listen":")" + own + R"("})")),
            202);
  ASSERT_TRUE(serve.wait_event("bind " + own + " failed: "));
  serve.session().wait_err("[quorvane] bind " + own + " failed: ");
  const std::string& err = serve.session().err();
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
  EXPECT_EQ(err.find("\n[quorvane] SWAP COMPLETED"), std::string::npos) << err;
  EXPECT_EQ(serve.events().find("SWAP COMPLETED"), std::string::npos);
}

// The inflation: 20 bind failures of a 65,400-character listen value would make the event log a
// page of megabytes; then 64 connections read that page slowly (a small receive buffer, a few
// kilobytes every 3 s), reopening whenever serve closes one. A page asking for the status once a
// second is answered, and serve's memory and threads stay bounded.
TEST(ServeHostile, SlowReadersOfAnInflatedLogNeitherLockOutThePageNorGrowItsMemory) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet w(*node, "w");
  const testing::SmallSanitizerQuarantine quarantine;
  Serve serve(w, {"--poll-secs", "1"});
  const uint16_t port = serve.port();
  const pid_t pid = serve.session().pid();
  const long idle_threads = testing::proc_status(pid, "Threads:");
  const long idle_rss_kb = testing::proc_status(pid, "VmRSS:");

  const std::string body = R"({"listen":")" + std::string(65'400, '\x01') + R"(:1"})";
  std::map<long, int> posted;
  for (int i = 0; i < 20; ++i) ++posted[raw_status(post_when_idle(serve, "/swap/begin", body))];
  ASSERT_TRUE(serve.wait_status(
      [](const std::string& b) { return b.find("\"busy\":null") != std::string::npos; }));
  const size_t page = serve.get("/events?since=0").body.size();

  testing::SlowReaders readers(port, 64, "/events?since=0");
  const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < settle) serve.session().pump(100);
  const auto [asked, answered, misses, peak_threads, peak_rss_kb] =
      page_under_load(serve, std::chrono::seconds(25));
  const long opened = readers.opened();
  const long long taken = readers.taken();
  readers.stop();

  std::cerr << "[slow readers] posts:";
  for (const auto& [status, n] : posted) std::cerr << " " << n << "x" << status;
  std::cerr << "; /events page " << page << " bytes; " << answered << " of " << asked
            << " status requests answered 200; " << opened << " slow connections opened, " << taken
            << " bytes taken; threads " << idle_threads << " -> peak " << peak_threads << "; RSS "
            << idle_rss_kb / 1024 << " MB -> peak " << peak_rss_kb / 1024 << " MB\n";
  EXPECT_GE(answered * 10, asked * 9) << answered << " of " << asked << "; misses:" << misses;
  EXPECT_LE(page, 256u * 1024u);
  EXPECT_LE(peak_threads, idle_threads + 2 * 64) << "idle " << idle_threads;
  EXPECT_LE(peak_rss_kb, idle_rss_kb + 256 * 1024) << "idle " << idle_rss_kb << " kB";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(serve.get("/status").status, 200);
}

}  // namespace
}  // namespace quorvane::cli_serve
