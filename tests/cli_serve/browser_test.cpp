// A real browser drives serve: Debian's chromium, headless, loads a small page served from an
// http://127.0.0.1 origin; the page reads GET /status and POSTs a command with fetch (a JSON
// body, so the browser sends its CORS preflight first) and writes what it got into the DOM,
// which --dump-dom prints. Pages from anywhere else are refused: a file:// page and a sandboxed
// frame (both send Origin "null"), a foreign origin and a rebinding name. All traffic stays on
// loopback: the foreign name is mapped to 127.0.0.1 inside the browser.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "serve_support.h"
#include "support/program_run.h"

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

const std::string kShow =
    R"(((t) => { document.getElementById("out").textContent = t; document.title = "done"; }))";

std::string page(uint16_t api_port, const std::string& api_host) {
  const std::string base = "http://" + api_host + ":" + std::to_string(api_port);
  return R"(<!doctype html><html><head><title>pending</title></head><body><pre id="out"></pre>
<script>)" +
         probe(base, kShow) + R"(</script></body></html>)";
}

// A page whose own script does nothing but show what a sandboxed frame inside it reports: the
// frame's script runs with an opaque origin, so its requests carry Origin "null".
std::string sandboxed_frame_page(uint16_t api_port) {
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
  return R"(<!doctype html><html><head><title>pending</title></head><body><pre id="out"></pre>
<script>window.addEventListener("message", (e) => )" +
         kShow + R"((e.data));</script>
<iframe sandbox="allow-scripts" srcdoc=")" +
         attr + R"("></iframe></body></html>)";
}

// Serves one static page to every request on a loopback port until stopped.
class PageServer {
 public:
  explicit PageServer(std::string html) : html_(std::move(html)) {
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
        char buf[8192];
        (void)::recv(c, buf, sizeof buf, 0);
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                   std::to_string(html_.size()) + "\r\nConnection: close\r\n\r\n" + html_;
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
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

 private:
  std::string html_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

std::string dump_dom(const std::filesystem::path& chromium, const std::string& url,
                     const std::filesystem::path& profile) {
  const auto run = testing::run_program(
      chromium, {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--no-proxy-server", "--user-data-dir=" + profile.string(),
                 "--host-resolver-rules=MAP evil.test 127.0.0.1", "--virtual-time-budget=60000",
                 "--dump-dom", url});
  return run.out;
}

std::string result_of(const std::string& dom) {
  const size_t a = dom.find("<pre id=\"out\">");
  if (a == std::string::npos) return dom;
  return dom.substr(a + 14, dom.find("</pre>", a) - a - 14);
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
  const std::string html = page(serve.port(), "127.0.0.1");
  const std::string ready = "status=200 {\"ready\":true,\"network\":\"regtest\",\"tip\":null,\"no";
  const std::string refused =
      "status=403 {\"error\":\"forbidden origin\"}|plain-post=403 "
      "{\"error\":\"forbidden origin\"}|post-error=TypeError";

  // An http://127.0.0.1 page drives the API: its plain POST is accepted, and its JSON POST,
  // sent while that command is still outstanding or once the scheduler refused it (no node),
  // gets through the preflight.
  {
    PageServer pages(html);
    const std::string got = result_of(
        dump_dom(*chromium, "http://127.0.0.1:" + std::to_string(pages.port()) + "/", tmp / "p1"));
    EXPECT_TRUE(got.starts_with(ready + "|plain-post=202 {\"accepted\":true}|post=")) << got;
    EXPECT_EQ(got.find("post-error"), std::string::npos) << got;
  }
  ASSERT_TRUE(serve.wait_event("swap refused: node offline or reconcile failed"));
  ASSERT_TRUE(serve.wait_status(
      [](const std::string& b) { return b.find("\"busy\":null") != std::string::npos; }));
  const std::string events = serve.events();
  const std::string status = serve.get("/status").body;

  // A file:// page sends Origin "null": refused like any page that is not on loopback.
  {
    std::ofstream(tmp / "page.html") << html;
    const std::string got =
        result_of(dump_dom(*chromium, "file://" + (tmp / "page.html").string(), tmp / "p2"));
    EXPECT_EQ(got, refused);
  }
  // A foreign page.
  {
    PageServer pages(html);
    const std::string got = result_of(dump_dom(
        *chromium, "http://evil.test:" + std::to_string(pages.port()) + "/", tmp / "p3"));
    EXPECT_EQ(got, refused);
  }
  // A foreign page whose sandboxed frame sends Origin "null", as any website can.
  {
    PageServer pages(sandboxed_frame_page(serve.port()));
    const std::string got = result_of(
        dump_dom(*chromium, "http://evil.test:" + std::to_string(pages.port()) + "/", tmp / "p4"));
    EXPECT_EQ(got, refused);
  }
  // A rebinding name pointed at the API itself: the Host header gives it away.
  {
    PageServer pages(page(serve.port(), "evil.test"));
    const std::string got = result_of(
        dump_dom(*chromium, "http://evil.test:" + std::to_string(pages.port()) + "/", tmp / "p5"));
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
