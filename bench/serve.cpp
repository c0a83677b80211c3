// The loopback API of `serve`, measured on the built wallet program: GET /status requests per
// second and 99th-percentile latency at 1, 16 and 64 concurrent clients (each client one request
// per connection, as the server allows) and for one client during a slowloris and during slow
// readers of an inflated event log, and the
// scheduler's CPU per tick with 0 and 8 idle listening slots on a private regtest node (skipped
// without a bitcoind; 64 slots, which would take half an hour to open one command per tick, are
// measured in process by bench_serve_tick). All traffic is on 127.0.0.1; every run is bounded in
// time.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/cli_wallet.h"
#include "support/raw_http.h"
#include "support/regtest_node.h"
#include "support/slowloris.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kPass = "bench pass";

uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The built wallet program, or the one QV_SERVE_PROGRAM names (to measure another build).
fs::path cli_program() {
  if (const char* other = std::getenv("QV_SERVE_PROGRAM")) return other;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "quorvane-cli";
}

size_t sink(char*, size_t s, size_t n, void* out) {
  *static_cast<size_t*>(out) += s * n;
  return s * n;
}

// Sends `bytes` on a fresh connection, closes the sending side and reads until the server
// closes; the answer's status code (0 when there is none).
int raw(uint16_t port, std::string_view bytes) {
  namespace t = quorvane::testing;
  return t::raw_status(t::raw(port, bytes, true, std::chrono::seconds(10)));
}

// One request, a POST when there is a body; its status (0 on a transport failure).
long request(const std::string& url, const std::string* body = nullptr) {
  CURL* c = curl_easy_init();
  size_t got = 0;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  if (body) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return status;
}

long get(const std::string& url) { return request(url); }
long post(const std::string& url, const std::string& body) { return request(url, &body); }

// A serve child process with a wallet in a fresh directory; killed when dropped.
class ServeChild {
 public:
  ServeChild(const std::string& node_section, std::vector<std::string> extra)
      : dir_(fs::temp_directory_path() / ("qv-bench-serve-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(counter_++))),
        port_(free_port()) {
    fs::create_directories(dir_);
    quorvane::testing::write_cli_config(dir_ / "quorvane.toml", dir_ / "data", "regtest", node_section);
    quorvane::testing::make_established_wallet(dir_ / "data", kPass);
    int in[2];
    if (::pipe(in) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(in[0], 0);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<std::string> args{cli_program().string(), "serve", "--config",
                                    (dir_ / "quorvane.toml").string(), "--passphrase-stdin",
                                    "--port", std::to_string(port_)};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    const std::string pass = std::string(kPass) + "\n";
    (void)!::write(in[1], pass.data(), pass.size());
    ::close(in[1]);
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline && get(url("/status")) != 200)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~ServeChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  uint16_t port() const { return port_; }
  // A "Name:" line of /proc/<pid>/status in kB (or a count), -1 when absent.
  long status_field(std::string_view name) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(name)) return std::stol(line.substr(name.size()));
    return -1;
  }
  // User + system CPU seconds of the process so far.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(s.substr(s.rfind(')') + 2));
    std::string f;
    unsigned long long ut = 0, st = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) ut = std::stoull(f);
      if (i == 15) st = std::stoull(f);
    }
    return static_cast<double>(ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  uint16_t port_;
  pid_t pid_ = -1;
};

void BM_StatusUnderConcurrency(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  static std::unique_ptr<ServeChild> serve;
  if (!serve) serve = std::make_unique<ServeChild>("", std::vector<std::string>{});
  const std::string url = serve->url("/status");
  for (auto _ : state) {
    std::vector<std::vector<double>> lat(clients);
    std::atomic<long> errors{0};
    const auto end = Clock::now() + std::chrono::seconds(3);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
      threads.emplace_back([&, i] {
        while (Clock::now() < end) {
          const auto t0 = Clock::now();
          if (get(url) != 200) ++errors;
          lat[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
      });
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    state.counters["req_per_s"] = static_cast<double>(all.size()) / 3.0;
    state.counters["p99_ms"] = all.empty() ? 0 : all[all.size() * 99 / 100];
    state.counters["non200"] = static_cast<double>(errors.load());
  }
}
BENCHMARK(BM_StatusUnderConcurrency)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Resident memory of serve while 64 clients hammer it for 30 s with GET /status and requests the
// reader or the router refuse (400; 503 past the connection cap), sampled every second: start,
// peak and end, and again 5 s after the flood. The peak thread count shows the connection cap.
void BM_MemoryUnderLoad(benchmark::State& state) {
  ServeChild serve("", {});
  const uint16_t port = serve.port();
  const std::string url = serve.url("/status");
  const std::string oversized = "POST /x HTTP/1.1\r\nContent-Length: 65537\r\n\r\n";
  const std::string bad_json =
      "POST /swap/begin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Length: 3\r\n\r\n{{{";
  for (auto _ : state) {
    const long start_kb = serve.status_field("VmRSS:");
    long peak_kb = start_kb, peak_threads = 0;
    std::atomic<long> requests{0}, unexpected{0};
    const auto end = Clock::now() + std::chrono::seconds(30);
    std::vector<std::thread> clients;
    for (int i = 0; i < 64; ++i)
      clients.emplace_back([&, i] {
        for (int n = 0; Clock::now() < end; ++n) {
          long status = 0;
          switch ((i + n) % 4) {
            case 0:
            case 1: status = get(url); break;
            case 2: status = raw(port, n % 8 == 2 ? oversized : "BOGUS\r\n"); break;
            case 3: status = raw(port, bad_json); break;
          }
          ++requests;
          if (status != 200 && status != 400 && status != 503) ++unexpected;
        }
      });
    while (Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      peak_kb = std::max(peak_kb, serve.status_field("VmRSS:"));
      peak_threads = std::max(peak_threads, serve.status_field("Threads:"));
    }
    for (auto& t : clients) t.join();
    const long end_kb = serve.status_field("VmRSS:");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    state.counters["rss_start_mb"] = static_cast<double>(start_kb) / 1024.0;
    state.counters["rss_peak_mb"] = static_cast<double>(peak_kb) / 1024.0;
    state.counters["rss_end_mb"] = static_cast<double>(end_kb) / 1024.0;
    state.counters["rss_idle_mb"] = static_cast<double>(serve.status_field("VmRSS:")) / 1024.0;
    state.counters["peak_threads"] = static_cast<double>(peak_threads);
    state.counters["requests"] = static_cast<double>(requests.load());
    state.counters["unexpected"] = static_cast<double>(unexpected.load());
  }
}
BENCHMARK(BM_MemoryUnderLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A normal client asking GET /status ten times a second for 20 s while something else loads
// serve: its share of 200 answers, its median and 99th-percentile latency and its request count,
// beside serve's peak thread count and resident memory (sampled once a second), as counters.
void normal_client(benchmark::State& state, ServeChild& serve) {
  const std::string url = serve.url("/status");
  std::vector<double> lat;
  long ok = 0, peak_threads = 0, peak_kb = 0;
  const auto end = Clock::now() + std::chrono::seconds(20);
  auto last_sample = Clock::time_point{};
  for (auto next = Clock::now(); next < end; next += std::chrono::milliseconds(100)) {
    std::this_thread::sleep_until(next);
    const auto t0 = Clock::now();
    if (get(url) == 200) ++ok;
    lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (Clock::now() - last_sample >= std::chrono::seconds(1)) {
      last_sample = Clock::now();
      peak_threads = std::max(peak_threads, serve.status_field("Threads:"));
      peak_kb = std::max(peak_kb, serve.status_field("VmRSS:"));
    }
  }
  std::sort(lat.begin(), lat.end());
  state.counters["success_share"] = lat.empty() ? 0 : static_cast<double>(ok) / lat.size();
  state.counters["p99_ms"] = lat.empty() ? 0 : lat[lat.size() * 99 / 100];
  state.counters["p50_ms"] = lat.empty() ? 0 : lat[lat.size() / 2];
  state.counters["requests"] = static_cast<double>(lat.size());
  state.counters["peak_threads"] = static_cast<double>(peak_threads);
  state.counters["rss_peak_mb"] = static_cast<double>(peak_kb) / 1024.0;
}

// A slowloris of 100 connections, each sending one header byte a second and reopened whenever
// serve closes it, for 20 s, while a normal client asks GET /status ten times a second: the
// client's share of 200 answers and its 99th-percentile latency, beside serve's peak thread
// count and resident memory during the attack.
void BM_Slowloris(benchmark::State& state) {
  ServeChild serve("", {});
  for (auto _ : state) {
    quorvane::testing::Slowloris attack(serve.port(), 100);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the attack fills the table
    normal_client(state, serve);
    state.counters["slow_conns_opened"] = static_cast<double>(attack.opened());
    attack.stop();
  }
}
BENCHMARK(BM_Slowloris)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Slow readers of an inflated event log, on a private regtest node (so swap commands are taken;
// skipped without a bitcoind): 20 POSTs of /swap/begin with a 65,400-character listen value, each
// a log line when taken, then 64 connections with a 4 KiB receive buffer that each ask for
// /events?since=0 and take 4 KiB of the answer every 3 s, reopened whenever serve closes one, for
// 20 s while a normal client asks GET /status ten times a second: the client's share of 200
// answers and its 99th-percentile latency, beside serve's peak thread count and resident memory,
// the /events page's size and how the POSTs were answered.
void BM_SlowReaders(benchmark::State& state) {
  std::string why;
  auto node = quorvane::testing::RegtestNode::start(&why);
  if (!node) {
    state.SkipWithError(("no regtest node: " + why).c_str());
    return;
  }
  ServeChild serve(node->node_section(), {"--poll-secs", "1"});
  const std::string body = R"({"listen":")" + std::string(65'400, '\x01') + R"(:1"})";
  const std::string inflate =
      "POST /swap/begin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(serve.port()) +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (auto _ : state) {
    long accepted = 0, refused = 0;
    for (int i = 0; i < 20; ++i) {
      int status = 409;
      for (const auto give_up = Clock::now() + std::chrono::seconds(30);
           status == 409 && Clock::now() < give_up;) {
        status = raw(serve.port(), inflate);
        if (status == 409) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      (status == 202 ? accepted : refused) += 1;
    }
    // The last command taken and traced.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long idle_kb = serve.status_field("VmRSS:");
    quorvane::testing::SlowReaders readers(serve.port(), 64, "/events?since=0");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    normal_client(state, serve);
    state.counters["slow_conns_opened"] = static_cast<double>(readers.opened());
    readers.stop();
    size_t page = 0;
    {
      CURL* c = curl_easy_init();
      const std::string events = serve.url("/events?since=0");
      curl_easy_setopt(c, CURLOPT_URL, events.c_str());
      curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &page);
      curl_easy_perform(c);
      curl_easy_cleanup(c);
    }
    state.counters["posts_accepted"] = static_cast<double>(accepted);
    state.counters["posts_refused"] = static_cast<double>(refused);
    state.counters["events_page_kb"] = static_cast<double>(page) / 1024.0;
    state.counters["rss_before_mb"] = static_cast<double>(idle_kb) / 1024.0;
  }
}
BENCHMARK(BM_SlowReaders)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// CPU of the serve process per scheduler tick at the default 3-second tick, with `slots` idle
// listening slots (each waits 900 ms for a peer per tick, so a tick lasts 3 s + 0.9 s per slot).
void BM_SchedulerTickCpu(benchmark::State& state) {
  const int slots = static_cast<int>(state.range(0));
  std::string why;
  auto node = quorvane::testing::RegtestNode::start(&why);
  if (!node) {
    state.SkipWithError(("no regtest node: " + why).c_str());
    return;
  }
  ServeChild serve(node->node_section(), {"--max-swaps", "64"});
  for (int i = 0; i < slots; ++i) {
    while (post(serve.url("/swap/begin"),
                R"({"listen":"127.0.0.1:)" + std::to_string(free_port()) + R"("})") != 202)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Let the last command be taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000 + 900 * slots + 1000));
  for (auto _ : state) {
    const double tick_secs = 3.0 + 0.9 * slots;
    const int ticks = 4;
    const double c0 = serve.cpu_seconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(tick_secs * 1000 * ticks)));
    const double cpu = serve.cpu_seconds() - c0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["cpu_ms_per_tick"] = cpu * 1000.0 / ticks;
    state.counters["core_percent"] = 100.0 * cpu / wall;
  }
}
BENCHMARK(BM_SchedulerTickCpu)->Arg(0)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
