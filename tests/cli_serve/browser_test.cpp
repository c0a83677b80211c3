// A real browser drives serve: Debian's chromium, headless, loads a small page served from an
// http://127.0.0.1 origin; the page reads GET /status and POSTs a command with fetch (a JSON
// body, so the browser sends its CORS preflight first) and reports what it got to the test's
// page server. Pages from anywhere else are refused: a file:// page and a sandboxed frame (both
// send Origin "null"), a foreign origin and a rebinding name. All traffic stays on loopback: the
// foreign name is mapped to 127.0.0.1 inside the browser.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "serve_support.h"

namespace quorvane::cli_serve {
namespace {

std::optional<std::filesystem::path> find_chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (std::filesystem::exists(p)) return std::filesystem::path(p);
  return std::nullopt;
}

// The script that asks the API at `base`: a read, a plain POST (text/plain, which a browser
// sends without a preflight) and a JSON POST (preflighted). It hands its findings to `report`.
std::string probe(const std::string& base, const std::string& report) {
  return R"(
(async () => {
  const out = [];
  try {
    const s = await fetch(")" +
         base + R"(/status");
    const text = await s.text();
    out.push("status=" + s.status + " " + text.slice(0, 48));
  } catch (e) { out.push("status-error=" + e.name); }
  try {
    const p = await fetch(")" +
         base + R"(/swap/begin", {method: "POST", body: JSON.stringify({connect: "127.0.0.1:9"})});
    out.push("plain-post=" + p.status + " " + await p.text());
  } catch (e) { out.push("plain-post-error=" + e.name); }
  try {
    const p = await fetch(")" +
         base + R"(/swap/begin", {method: "POST",
      headers: {"Content-Type": "application/json"}, body: JSON.stringify({connect: "127.0.0.1:9"})});
    out.push("post=" + p.status + " " + await p.text());
  } catch (e) { out.push("post-error=" + e.name); }
  )" + report +
         R"((out.join("|"));
})();
)";
}

// A function that sends its text to `report_url` as a plain POST that needs no CORS answer.
std::string reporter(const std::string& report_url) {
  return R"(((t) => fetch(")" + report_url + R"(", {method: "POST", mode: "no-cors", body: t})))";
}

std::string page(uint16_t api_port, const std::string& api_host, const std::string& report_url) {
  const std::string base = "http://" + api_host + ":" + std::to_string(api_port);
  return R"(<!doctype html><html><head><title>probe</title></head><body>
<script>)" +
         probe(base, reporter(report_url)) + R"(</script></body></html>)";
}

// A page whose own script does nothing but report what a sandboxed frame inside it found: the
// frame's script runs with an opaque origin, so its requests carry Origin "null".
std::string sandboxed_frame_page(uint16_t api_port, const std::string& report_url) {
  const std::string base = "http://127.0.0.1:" + std::to_string(api_port);
  const std::string inner =
      "<script>" + probe(base, R"(((t) => parent.postMessage(t, "*")))") + "</script>";
  std::string attr;
  for (char c : inner) {
    if (c == '&')
      attr += "&amp;";
    else if (c == '"')
      attr += "&quot;";
    else
      attr += c;
  }
  return R"(<!doctype html><html><head><title>probe</title></head><body>
<script>window.addEventListener("message", (e) => )" +
         reporter(report_url) + R"((e.data));</script>
<iframe sandbox="allow-scripts" srcdoc=")" +
         attr + R"("></iframe></body></html>)";
}

// Serves one page on a loopback port to every GET and collects the bodies POSTed to /report.
class PageServer {
 public:
  PageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        serve_one(c);
        ::close(c);
      }
    });
  }
  ~PageServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::string report_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/report"; }
  void set_page(std::string html) {
    std::lock_guard lock(mu_);
    html_ = std::move(html);
  }
  // The first report, waiting for it up to `limit`; empty when none came.
  std::string wait_report(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return !reports_.empty(); });
    if (reports_.empty()) return "";
    std::string r = std::move(reports_.front());
    reports_.pop_front();
    return r;
  }

 private:
  void serve_one(int c) {
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[8192];
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string answer;
    if (in.starts_with("POST /report ")) {
      size_t length = 0;
      for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "})
        if (const size_t at = in.find(name); at != std::string::npos && at < head_end)
          length = std::stoul(in.substr(at + std::strlen(name)));
      while (in.size() < head_end + 4 + length) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        reports_.push_back(in.substr(head_end + 4, length));
      }
      cv_.notify_all();
      answer = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
      std::lock_guard lock(mu_);
      answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
               std::to_string(html_.size()) + "\r\nConnection: close\r\n\r\n" + html_;
    }
    (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string html_;
  std::deque<std::string> reports_;
  std::thread thread_;
};

// Headless chromium on one URL, in a process group of its own that is killed when dropped.
class Browser {
 public:
  Browser(const std::filesystem::path& chromium, const std::string& url,
          const std::filesystem::path& profile) {
    std::vector<std::string> args{chromium.string(),
                                  "--headless",
                                  "--no-sandbox",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--no-proxy-server",
                                  "--user-data-dir=" + profile.string(),
                                  "--host-resolver-rules=MAP evil.test 127.0.0.1",
                                  url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Browser() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

 private:
  pid_t pid_ = -1;
};

// Opens `url` in a fresh browser and waits for the page's report to `pages`. Chromium starts
// slowly on a busy machine, hence the generous limit; a report normally comes in seconds.
std::string visit(const std::filesystem::path& chromium, const std::string& url,
                  const std::filesystem::path& profile, PageServer& pages) {
  Browser browser(chromium, url, profile);
  return pages.wait_report(std::chrono::seconds(90));
}

TEST(ServeBrowser, ChromiumPagesOnLoopbackDriveTheApiAndEveryOtherPageIsRefused) {
  const auto chromium = find_chromium();
  if (!chromium) {
    std::fprintf(stderr, "\n*** SKIPPING browser test: chromium is not installed ***\n\n");
    GTEST_SKIP() << "no chromium";
  }
  NodelessWallet w;
  Serve serve(w.config, w.home, {"--poll-secs", "1"});
  testing::TempDir tmp;
  const std::string ready = "status=200 {\"ready\":true,\"network\":\"regtest\",\"tip\":null,\"no";
  const std::string refused =
      "status=403 {\"error\":\"forbidden origin\"}|plain-post=403 "
      "{\"error\":\"forbidden origin\"}|post-error=TypeError";

  // An http://127.0.0.1 page drives the API: its plain POST is accepted, and its JSON POST,
  // sent while that command is still outstanding or once the scheduler refused it (no node),
  // gets through the preflight.
  {
    PageServer pages;
    pages.set_page(page(serve.port(), "127.0.0.1", pages.report_url()));
    const std::string got = visit(
        *chromium, "http://127.0.0.1:" + std::to_string(pages.port()) + "/", tmp / "p1", pages);
    EXPECT_TRUE(got.starts_with(ready + "|plain-post=202 {\"accepted\":true}|post=")) << got;
    EXPECT_EQ(got.find("post-error"), std::string::npos) << got;
  }
  // Both of its commands may have been accepted (the second once the scheduler had refused the
  // first); wait until the scheduler has refused each one it took.
  auto count = [](const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++n;
    return n;
  };
  const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string events = serve.events();
  while (count(events, "api: swap accepted") !=
             count(events, "swap refused: node offline or reconcile failed") &&
         std::chrono::steady_clock::now() < settled) {
    serve.session().pump(100);
    events = serve.events();
  }
  ASSERT_GE(count(events, "swap refused: node offline or reconcile failed"), 1u) << events;
  ASSERT_TRUE(serve.wait_status(
      [](const std::string& b) { return b.find("\"busy\":null") != std::string::npos; }));
  events = serve.events();  // read again in one go: a line may have arrived between two pages
  const std::string status = serve.get("/status").body;

  // A file:// page sends Origin "null": refused like any page that is not on loopback.
  {
    PageServer reports;
    std::ofstream(tmp / "page.html") << page(serve.port(), "127.0.0.1", reports.report_url());
    const std::string got =
        visit(*chromium, "file://" + (tmp / "page.html").string(), tmp / "p2", reports);
    EXPECT_EQ(got, refused);
  }
  // A foreign page.
  {
    PageServer pages;
    pages.set_page(page(serve.port(), "127.0.0.1", pages.report_url()));
    const std::string got = visit(
        *chromium, "http://evil.test:" + std::to_string(pages.port()) + "/", tmp / "p3", pages);
    EXPECT_EQ(got, refused);
  }
  // A foreign page whose sandboxed frame sends Origin "null", as any website can.
  {
    PageServer pages;
    pages.set_page(sandboxed_frame_page(serve.port(), pages.report_url()));
    const std::string got = visit(
        *chromium, "http://evil.test:" + std::to_string(pages.port()) + "/", tmp / "p4", pages);
    EXPECT_EQ(got, refused);
  }
  // A rebinding name pointed at the API itself: the Host header gives it away.
  {
    PageServer pages;
    pages.set_page(page(serve.port(), "evil.test", pages.report_url()));
    const std::string got = visit(
        *chromium, "http://evil.test:" + std::to_string(pages.port()) + "/", tmp / "p5", pages);
    EXPECT_TRUE(got.starts_with("status-error=TypeError") || got.starts_with("status=403")) << got;
    EXPECT_EQ(got.find("post=202"), std::string::npos) << got;
  }
  // Nothing was started: the event log and the status are as they were.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(serve.events(), events);
  EXPECT_EQ(serve.get("/status").body, status);
}

}  // namespace
}  // namespace quorvane::cli_serve
