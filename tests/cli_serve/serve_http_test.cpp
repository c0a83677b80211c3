// serve without a node, driven over real loopback sockets: every route with its exact answer,
// malformed requests, refused origins, the connection cap and slow clients, and the start-up
// refusals.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "serve_support.h"
#include "support/cli_wallet.h"
#include "support/http_stub.h"
#include "support/slowloris.h"

namespace quorvane::cli_serve {
namespace {

using cli_wallet_test::run_cli;

const std::string kBadRequest = R"({"error":"bad request"})";

std::vector<std::string> base_args(const NodelessWallet& w, const std::string& cmd) {
  return {cmd, "--config", w.config.string(), "--passphrase-stdin"};
}

TEST(ServeHttp, RoutesAnswerOverARealSocket) {
  NodelessWallet w;
  Serve serve(w.config, w.home, {"--poll-secs", "1"});
  const std::string status = serve.get("/status").body;
  for (const char* piece :
       {R"({"ready":true,"network":"regtest","tip":null,"node_online":false,"spendable_sats":0,)",
        R"("reserve_leasable":false,)", R"("coins":[],"records":[],"unreadable_records":0,"swap":null,"busy":null,)",
        R"("alarms":["no [node] configured: status-only mode","tor: no runtime configured — discovery unavailable","discovery unavailable: )",
        R"("offer_ticket":null,"active_swaps":[],"max_swaps":4,"version":"0.1.0 (git )",
        R"("claim_posture_applied":true,"claim_posture":")", R"("manifest":{"version":0,"id":")",
        R"("provisional":true,"floor":0},"fee_weather":{"estimate_sat_vb":null,)",
        R"("tor":{"impl":"none","bootstrapped":false,"socks_addr":null,)", R"("discovery":{"available":false,)"})
    EXPECT_NE(status.find(piece), std::string::npos) << piece << "\n" << status;
  // No white space outside the warning text.
  std::string outside = status;
  outside.erase(outside.find("\"phase0_warning\""), 520);
  EXPECT_EQ(outside.find('\n'), std::string::npos);

  const Http options = http(serve.port(), "OPTIONS", "/swap/take");
  EXPECT_EQ(options.status, 204);
  EXPECT_EQ(options.body, "");
  for (const char* h : {"Content-Type: application/json\r\n", "Access-Control-Allow-Origin: *\r\n",
                        "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n",
                        "Access-Control-Allow-Headers: Content-Type\r\n", "Content-Length: 0\r\n",
                        "Connection: close\r\n", "HTTP/1.1 204 No Content\r\n"})
    EXPECT_NE(options.headers.find(h), std::string::npos) << h;

  const std::string deposit(64, 'a');
  struct Case {
    std::string method, path, body;
    long status;
    std::string want;
  } cases[] = {
      {"GET", "/events?since=999", "", 200, R"({"next":0,"lines":[]})"},
      {"GET", "/swap/", "", 404, R"({"error":"unknown swap id"})"},
      {"GET", "/nowhere", "", 404, R"({"error":"unknown endpoint"})"},
      {"POST", "/status", "", 404, R"({"error":"unknown endpoint"})"},
      {"PUT", "/status", "", 405, R"({"error":"method not allowed"})"},
      {"get", "/status", "", 405, R"({"error":"method not allowed"})"},
      {"POST", "/onboard", "{}", 400, R"({"error":"body needs {\"deposit\":\"txid:vout\", ...}"})"},
      {"POST", "/onboard", "{\"deposit\":\"" + deposit + ":0\"}", 428,
       R"x({"error":"ack_phase0 must be true (display the phase0_warning first)"})x"},
      {"POST", "/swap/begin", R"({"listen":"a:1","connect":"b:2"})", 400,
       R"({"error":"exactly one of listen/connect required"})"},
      {"POST", "/swap/offer", R"({"listen":"nope"})", 400, R"({"error":"listen must be host:port"})"},
      {"POST", "/swap/take", R"({"ticket":"qvt1\/"})", 400, R"({"error":"body needs {\"ticket\":\"qvt1...\"}"})"},
  };
  for (const auto& c : cases) {
    const Http r = http(serve.port(), c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.want) << c.method << " " << c.path;
  }

  // A command without a node: accepted, then refused by the scheduler with a trace line; a
  // second one while the first is outstanding is refused by the API.
  const Http first = serve.post("/swap/begin", R"({"connect":"127.0.0.1:9"})");
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.body, R"({"accepted":true})");
  const Http second = serve.post("/swap/begin", R"({"connect":"127.0.0.1:9"})");
  if (second.status == 409) {
    EXPECT_EQ(second.body, R"({"error":"worker busy with swap"})");
  }
  ASSERT_TRUE(serve.wait_event("swap refused: node offline or reconcile failed"));
  const Http onboard = serve.post(
      "/onboard", "{\"deposit\":\"" + deposit + ":0\",\"ack_phase0\":true,\"split_fee\":\"9\"}");
  EXPECT_EQ(onboard.status, 202);
  ASSERT_TRUE(serve.wait_event("onboard refused: no [node] configured"));
  const std::string events = serve.events();
  for (const char* line : {R"([1,"api: swap accepted"])", R"("swap refused: node offline or reconcile failed")",
                           R"("api: onboard accepted")", R"("onboard refused: no [node] configured")"})
    EXPECT_NE(events.find(line), std::string::npos) << line << "\n" << events;
  // The API may show the event before this test has read the line from standard error.
  EXPECT_NE(serve.session().wait_err("[quorvane] swap refused: node offline or reconcile failed\n", 0,
                                     std::chrono::seconds(60)),
            std::string::npos);
}

// A node that cannot be reached at start-up: the reconcile could not read the chain, so it
// failed; the alarm names the node as the cause and every swap command is refused, while the
// API itself serves on.
TEST(ServeHttp, AnUnreachableNodeAtStartUpRaisesTheAlarmAndGatesSwaps) {
  NodelessWallet w;
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/";
  testing::write_cli_config(
      w.config, w.home / "data", "regtest",
      "[node]\nrpc_url = \"" + closed + "\"\nrpc_user = \"u\"\nrpc_password = \"p\"\n");
  const char* program = std::getenv("QV_SERVE_PROGRAM");  // to run an older build against it
  Serve serve(w.config, w.home, {"--poll-secs", "1"}, 0, program ? program : "");
  const std::string status = serve.get("/status").body;
  EXPECT_NE(status.find(R"("alarms":["chain reconcile failed (chain rpc: node did not answer )"
                        R"((getblockcount: transport: )"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find(R"(): lease/bump actions gated off")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("node_online":false)"), std::string::npos) << status;
  EXPECT_EQ(serve.post("/swap/begin", R"({"connect":"127.0.0.1:9"})").status, 202);
  EXPECT_TRUE(serve.wait_event("swap refused: node offline or reconcile failed"));
  EXPECT_EQ(serve.post("/swap/offer", R"({"listen":"127.0.0.1:9"})").status, 202);
  const auto refusals = [&] {
    const std::string events = serve.events();
    size_t n = 0;
    for (size_t at = events.find("swap refused: node offline or reconcile failed");
         at != std::string::npos; at = events.find("swap refused", at + 1))
      ++n;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (refusals() < 2 && std::chrono::steady_clock::now() < deadline) serve.session().pump(100);
  EXPECT_EQ(refusals(), 2u) << serve.events();
  EXPECT_EQ(serve.events().find("swap view"), std::string::npos);
}

TEST(ServeHttp, MalformedRequestsGet400AndNeverReachTheRouter) {
  NodelessWallet w;
  Serve serve(w.config, w.home, {"--poll-secs", "1"});
  const uint16_t p = serve.port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(p) + "\r\n";
  const std::string body = R"({"connect":"127.0.0.1:9"})";
  struct Case {
    const char* what;
    std::string bytes;
    int status;
    std::string want;
  } cases[] = {
      {"no blank line before the end of the stream", "GET /status\r\n" + host, 200, ""},
      {"empty line", "\r\n\r\n", 400, kBadRequest},
      {"method only", "GET\r\n\r\n", 400, kBadRequest},
      {"nothing at all", "", 400, kBadRequest},
      {"no content-length: body unread", "POST /swap/begin HTTP/1.1\r\n" + host + "\r\n" + body,
       400, R"({"error":"exactly one of listen/connect required"})"},
      {"space before the colon: ignored",
       "POST /swap/begin HTTP/1.1\r\n" + host + "Content-Length : 25\r\n\r\n" + body, 400,
       R"({"error":"exactly one of listen/connect required"})"},
      {"negative length", "POST /x HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", 400,
       kBadRequest},
      {"length with a letter", "POST /x HTTP/1.1\r\n" + host + "Content-Length: 2a\r\n\r\nab", 400,
       kBadRequest},
      {"empty length", "POST /x HTTP/1.1\r\n" + host + "Content-Length:\r\n\r\n", 400, kBadRequest},
      {"oversized body", "POST /x HTTP/1.1\r\n" + host + "Content-Length: 65537\r\n\r\n", 400,
       kBadRequest},
      {"short body", "POST /x HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\nabcd", 400,
       kBadRequest},
      {"oversized header",
       "GET /status HTTP/1.1\r\n" + host + "X: " + std::string(70000, 'h') + "\r\n\r\n", 400,
       kBadRequest},
      {"over the allowance",
       "POST /" + std::string(980, 'p') + " HTTP/1.1\r\n" + host + "X: " + std::string(5000, 'h') +
           "\r\nContent-Length: 60000\r\n\r\n" + std::string(60000, 'b'),
       400, kBadRequest},
      {"body not utf-8",
       "POST /swap/begin HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n\xff\xfe", 400,
       kBadRequest},
      {"bad JSON", "POST /swap/begin HTTP/1.1\r\n" + host + "content-LENGTH: +5\r\n\r\n{{{{{", 400,
       R"({"error":"exactly one of listen/connect required"})"},
      {"lower-case method", "get /status HTTP/1.1\r\n" + host + "\r\n", 405,
       R"({"error":"method not allowed"})"},
      {"two lengths, the later counts",
       "POST /swap/offer HTTP/1.1\r\n" + host +
           "Content-Length: 999\r\nContent-Length: 2\r\n\r\n{}",
       400, R"({"error":"body needs {\"listen\":\"host:port\"}"})"},
  };
  for (const auto& c : cases) {
    const std::string answer = raw(p, c.bytes);
    EXPECT_EQ(raw_status(answer), c.status) << c.what << "\n" << answer.substr(0, 200);
    if (!c.want.empty()) {
      EXPECT_EQ(raw_body(answer), c.want) << c.what;
    }
  }
  // A client that goes quiet mid-body gets 400 after the read time-out.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(
      raw_status(raw(p, "POST /x HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\nabcd", false)),
      400);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  // The server is still serving.
  EXPECT_EQ(serve.get("/status").status, 200);
}

// The origin check can only judge a request whose whole header block it has read: a request
// line or headers that use up the 65536-byte allowance before the blank line get 400, however
// the request goes on, and never reach the router.
TEST(ServeHttp, AHeaderBlockThatOutrunsTheAllowanceGets400) {
  NodelessWallet w;
  Serve serve(w.config, w.home, {"--poll-secs", "1"});
  const uint16_t p = serve.port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(p) + "\r\n";
  const std::string foreign = "Host: evil.com\r\nOrigin: http://evil.com\r\n\r\n";
  // The foreign page's reads of the coins and the event log.
  for (const char* path : {"/status?", "/events?"}) {
    const std::string answer =
        raw(p, "GET " + std::string(path) + std::string(65600, 'a') + " HTTP/1.1\r\n" + foreign);
    EXPECT_EQ(raw_status(answer), 400) << path << "\n" << answer.substr(0, 300);
    EXPECT_EQ(raw_body(answer), kBadRequest) << path;
  }
  // The same through a long header line before the foreign ones.
  EXPECT_EQ(raw_status(
                raw(p, "GET /status HTTP/1.1\r\nX: " + std::string(65600, 'h') + "\r\n" + foreign)),
            400);
  // At the boundary: a header block that ends on the allowance's last byte is whole; one byte
  // more and it is not.
  const std::string head = "GET /status HTTP/1.1\r\n" + host + "X: ";
  const std::string tail = "\r\n\r\n";
  const std::string fits = head + std::string(65536 - head.size() - tail.size(), 'h') + tail;
  ASSERT_EQ(fits.size(), 65536u);
  EXPECT_EQ(raw_status(raw(p, fits)), 200);
  const std::string over = head + std::string(65537 - head.size() - tail.size(), 'h') + tail;
  EXPECT_EQ(raw_status(raw(p, over)), 400);
  // A POST whose headers outrun the allowance is not handed to the scheduler.
  EXPECT_EQ(raw_status(
                raw(p, "POST /swap/begin?" + std::string(65600, 'a') +
                           " HTTP/1.1\r\nContent-Length: 25\r\n\r\n{\"connect\":\"127.0.0.1:9\"}")),
            400);
  EXPECT_EQ(serve.events(), R"({"next":0,"lines":[]})");
}

// `--port 0` lets the system choose a free port: serve names the port it got, a page reaching
// that port passes the Host check, and a Host naming port 0 (the flag's value) does not.
TEST(ServeHttp, PortZeroServesOnTheBoundPortAndNamesIt) {
  NodelessWallet w;
  CliSession s({"serve", "--config", w.config.string(), "--passphrase-stdin", "--port", "0",
                "--poll-secs", "1"},
               w.home);
  s.send(std::string(cli_regtest::kPassphrase) + "\n");
  const std::string head = "[quorvane] serving http://127.0.0.1:";
  const size_t at = s.wait_err(
      " — LOOPBACK ONLY, NO AUTH (pre-alpha): any local process can drive this wallet\n");
  ASSERT_NE(at, std::string::npos);
  const size_t start = s.err().rfind(head, at);
  ASSERT_NE(start, std::string::npos) << s.err();
  const std::string shown = s.err().substr(
      start + head.size(), s.err().find(' ', start + head.size()) - start - head.size());
  const auto port = static_cast<uint16_t>(std::stoul(shown));
  ASSERT_NE(port, 0) << s.err();
  Http status;
  for (int i = 0; i < 100 && !status.body.starts_with("{\"ready\":true"); ++i) {
    status = http(port, "GET", "/status");
    s.pump(100);
  }
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_TRUE(status.body.starts_with("{\"ready\":true")) << status.body;
  EXPECT_EQ(raw_status(raw(port, "GET /status HTTP/1.1\r\nHost: 127.0.0.1:0\r\n\r\n")), 403);
  EXPECT_EQ(raw_status(raw(port, "GET /status HTTP/1.1\r\nHost: localhost:" + shown + "\r\n\r\n")),
            200);
}

TEST(ServeHttp, ForeignOriginsAndHostsAreRefused) {
  NodelessWallet w;
  Serve serve(w.config, w.home, {"--poll-secs", "1"});
  const uint16_t p = serve.port();
  const std::string port = std::to_string(p);
  const std::string host = "Host: 127.0.0.1:" + port;
  // Exactly one Host header naming a loopback host with this port; an Origin, when sent, on a
  // loopback http origin.
  struct Case {
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {{host}, 200},
      {{"Host: localhost:" + port}, 200},
      {{"Host: [::1]:" + port}, 200},
      {{"Host: LOCALHOST:" + port}, 200},
      {{"Host: LocalHost:" + port, "Origin: http://127.0.0.1:8080"}, 200},
      {{host, "Origin: http://localhost"}, 200},
      {{host, "Origin: http://[::1]:3000"}, 200},
      {{host, "Origin: HTTP://LOCALHOST:3000"}, 200},
      {{}, 403},
      {{host, host}, 403},
      {{host, "Host: evil.example:" + port}, 403},
      {{"Host: evil.example:" + port}, 403},
      {{"Host: 127.0.0.1:1"}, 403},
      {{"Host: 127.0.0.1"}, 403},
      {{"Host: 127.0.0.1:" + port + "0"}, 403},
      {{"Host: localhost.:" + port}, 403},
      {{host, "Origin: null"}, 403},
      {{host, "Origin: null", "Origin: http://localhost"}, 403},
      {{host, "Origin: https://evil.example"}, 403},
      {{host, "Origin: https://127.0.0.1"}, 403},
      {{host, "Origin: http://127.0.0.1.evil.example"}, 403},
      {{host, "Origin: http://localhost:80x"}, 403},
      {{host, "Origin: http://localhost:+80"}, 403},
      {{host, "Origin: http://localhost", "Origin: http://evil.example"}, 403},
  };
  for (const auto& c : cases) {
    std::string request = "GET /status HTTP/1.1\r\n";
    std::string shown;
    for (const auto& h : c.headers) {
      request += h + "\r\n";
      shown += h + " | ";
    }
    const std::string answer = raw(p, request + "\r\n");
    EXPECT_EQ(raw_status(answer), c.status) << shown;
    if (c.status == 403) {
      EXPECT_EQ(raw_body(answer), R"({"error":"forbidden origin"})") << shown;
    }
  }
  // A preflight and a command from a foreign page are refused too, and nothing is queued.
  EXPECT_EQ(http(p, "OPTIONS", "/swap/begin", "", {"Origin: http://evil.example"}).status, 403);
  EXPECT_EQ(http(p, "POST", "/swap/begin", R"({"connect":"a:1"})", {"Origin: http://evil.example"}).status, 403);
  EXPECT_EQ(
      raw_status(raw(
          p,
          "POST /swap/begin HTTP/1.1\r\nContent-Length: 25\r\n\r\n{\"connect\":\"127.0.0.1:9\"}")),
      403);
  EXPECT_EQ(serve.events(), R"({"next":0,"lines":[]})");
}

// What the server has sent on `fd` by now, and whether it has closed it.
std::pair<std::string, bool> received(int fd) {
  std::string got;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    return {got, n == 0};
  }
}

// At the connection cap the connection that has waited longest for its request bytes gives way
// to the new one (it is told 503), and a connection must deliver its whole request within 10 s
// of its accept, however steadily it trickles.
TEST(ServeHttp, AtTheCapTheLongestWaiterGivesWayAndARequestHasTenSeconds) {
  NodelessWallet w;
  Serve serve(w.config, w.home, {"--poll-secs", "1"});
  const uint16_t p = serve.port();
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(connect_loopback(p));
    ASSERT_GE(held.back(), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Http asked = serve.get("/status");
  EXPECT_EQ(asked.status, 200);
  EXPECT_TRUE(asked.body.starts_with("{\"ready\":true")) << asked.body;
  // The oldest is told why and closed; the others are still waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto [oldest, oldest_closed] = received(held[0]);
  EXPECT_EQ(raw_status(oldest), 503) << oldest;
  EXPECT_EQ(raw_body(oldest), R"({"error":"too many connections"})");
  EXPECT_TRUE(oldest_closed);
  for (size_t i = 1; i < held.size(); ++i) {
    const auto [got, closed] = received(held[i]);
    EXPECT_TRUE(got.empty() && !closed) << "connection " << i << ": " << got;
  }
  for (int fd : held) ::close(fd);

  // One byte a second never runs into a read time-out, but the whole request is due 10 s after
  // the accept.
  testing::Slowloris dribble(p, 1);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (dribble.closed_by_server() == 0 && std::chrono::steady_clock::now() < limit)
    serve.session().pump(100);
  dribble.stop();
  ASSERT_GE(dribble.closed_by_server(), 1) << "the slow request was never cut";
  EXPECT_GE(dribble.longest_held(), std::chrono::milliseconds(9500));
  // Room for a busy machine; a connection that is never cut is held until the 30 s limit.
  EXPECT_LE(dribble.longest_held(), std::chrono::seconds(20));
  EXPECT_EQ(serve.get("/status").status, 200);
}

// A slowloris of 100 connections, each sending a byte a second and reopened whenever the server
// closes it, for 22 s: a page asking once a second is still answered, the server's threads and
// memory stay bounded, and it is back to idle once the slow clients go.
TEST(ServeHttp, ASlowlorisDoesNotLockOutThePage) {
  NodelessWallet w;
  Serve serve(w.config, w.home, {"--poll-secs", "1"});
  const uint16_t p = serve.port();
  const pid_t pid = serve.session().pid();
  const long idle_threads = testing::proc_status(pid, "Threads:");
  const long idle_rss_kb = testing::proc_status(pid, "VmRSS:");

  testing::Slowloris attack(p, 100);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the attack fills the table
  const auto [asked, answered, misses, peak_threads, peak_rss_kb] =
      page_under_load(serve, std::chrono::seconds(20));
  const long opened = attack.opened();
  attack.stop();

  EXPECT_GE(answered * 10, asked * 9)
      << answered << " of " << asked << " answered; misses:" << misses;
  EXPECT_GT(opened, 100) << "the server never closed a slow connection";
  // One thread per live connection (at most 64), plus those of connections that gave way and
  // have not ended yet, which are capped as well.
  EXPECT_LE(peak_threads, idle_threads + 2 * 64) << "idle " << idle_threads;
  EXPECT_LE(peak_rss_kb, idle_rss_kb + 256 * 1024) << "idle " << idle_rss_kb << " kB";

  // Back to idle once the slow clients have gone.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (testing::proc_status(pid, "Threads:") > idle_threads &&
         std::chrono::steady_clock::now() < limit)
    serve.session().pump(100);
  EXPECT_LE(testing::proc_status(pid, "Threads:"), idle_threads);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(serve.get("/status").status, 200);
}

// The system refuses a connection thread (on cue, in the test build of the program): the accept
// thread ends and closes the port; with no swap to guard, serve says so and exits non-zero.
TEST(ServeHttp, AnAcceptThreadThatDiesEndsServeWithAnAlarm) {
  NodelessWallet w;
  Serve serve(w.config, w.home, {"--poll-secs", "1"}, 0, refusing_threads_program());
  refuse_connection_threads(w.home);
  EXPECT_EQ(raw(serve.port(), "GET /status HTTP/1.1\r\n\r\n"), "");
  serve.session().wait_err(
      "[quorvane] ALARM: api accept loop died; still guarding 0 exposed swap(s) until they resolve\n");
  const auto r = serve.session().finish();
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("\nerror: api accept loop died\n"), std::string::npos) << r.err;
  EXPECT_EQ(serve.get("/status").status, 0);
}

TEST(ServeHttp, StartUpRefusals) {
  NodelessWallet w;
  const std::string pass = std::string(cli_regtest::kPassphrase) + "\n";
  auto with = [&](std::vector<std::string> extra) {
    auto a = base_args(w, "serve");
    a.insert(a.end(), extra.begin(), extra.end());
    return run_cli(a, pass, w.home);
  };
  auto r = with({"--dry-run"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("error: serve does not support --dry-run; use `recover --dry-run`\n"), std::string::npos) << r.err;
  r = with({"--max-swaps", "0"});
  EXPECT_NE(r.err.find("error: --max-swaps must be at least 1\n"), std::string::npos) << r.err;
  // A scheduler that never sleeps would spin a core.
  r = with({"--poll-secs", "0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("error: --poll-secs must be at least 1\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("serving http"), std::string::npos) << r.err;
  r = with({"--port", "70000"});
  EXPECT_NE(r.err.find("error: --port: not a number\n"), std::string::npos) << r.err;
  // A port in use.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 1);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  r = with({"--port", port});
  ::close(fd);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("error: bind 127.0.0.1:" + port + ": "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("serving http"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::cli_serve
