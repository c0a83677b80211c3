/*
 * Test helpers for driving a running `serve` program over its loopback HTTP API. `http` makes one
 * libcurl request and collects the status, headers and body. `Serve` starts the program on a given
 * or free port, writes the passphrase to its stdin and blocks until `/status` returns a first
 * snapshot. `wait_status` and `wait_event` poll the API, pumping the session between polls.
 * `events` follows the `/events` cursor, and `page_under_load` samples `/status` once a second
 * while recording the process's peak thread count and RSS.
 */
#include "serve_support.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "support/cli_wallet.h"
#include "support/program_run.h"

namespace quorvane::cli_serve {


namespace {

// libcurl write and header callback: appends size*n bytes to the std::string passed as user data
// and returns that same count, since any other return value makes curl abort the transfer.
size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

Http http(uint16_t port, const std::string& method, const std::string& path,
          const std::string& body, const std::vector<std::string>& headers) {
  Http result;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // NOPROXY "*" keeps proxy environment variables from rerouting the loopback request, and the 20
  // s timeout bounds a hung server.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // An empty "Expect:" removes curl's default Expect: 100-continue on POST bodies, so the request
  // never waits for an interim reply.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  // The response code is read only after a transfer that succeeded; on failure result.status keeps
  // its initial value, which callers then see as a non-200.
  if (curl_easy_perform(curl) == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return result;
}

Serve::Serve(const cli_regtest::RegtestWallet& wallet, std::vector<std::string> flags,
             uint16_t port, const std::filesystem::path& program)
    : port_(port ? port : free_port()) {
  // The port flags go in front of the caller's flags.
  flags.insert(flags.begin(), {"--port", std::to_string(port_)});
  session_ = std::make_unique<CliSession>(wallet.argv("serve", flags), wallet.home(), program);
  // The passphrase line is written to stdin before waiting, because readiness is only checked
  // after it has been sent.
  session_->send(std::string(cli_regtest::kPassphrase) + "\n");
  wait_ready();
}

Serve::Serve(const std::filesystem::path& config, const std::filesystem::path& home,
             std::vector<std::string> flags, uint16_t port, const std::filesystem::path& program)
    : port_(port ? port : free_port()) {
  std::vector<std::string> args{"serve", "--config", config.string(), "--passphrase-stdin",
                                "--port", std::to_string(port_)};
  args.insert(args.end(), flags.begin(), flags.end());
  session_ = std::make_unique<CliSession>(args, home, program);
  session_->send(std::string(cli_regtest::kPassphrase) + "\n");
  wait_ready();
}

Serve::~Serve() {
  if (session_) session_->kill();
}

void Serve::wait_ready() {
  session_->wait_err("serving http://127.0.0.1:");
  // The scheduler's first snapshot (ready or not: a node that has not answered yet leaves the
  // wallet not ready, which some tests start with).
  ASSERT_TRUE(wait_status([](const std::string& b) {
    return b.starts_with("{\"ready\":") && b.find("\"network\":") != std::string::npos;
  })) << session_->err();
}

bool Serve::wait_status(const std::function<bool(const std::string&)>& pred,
                        std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred(get("/status").body)) return true;
    // Pumping between polls spaces the requests about 100 ms apart and lets the session handle the
    // child's output.
    session_->pump(100);
  }
  return false;
}

bool Serve::wait_event(const std::string& needle, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (events().find(needle) != std::string::npos) return true;
    session_->pump(100);
  }
  return false;
}

// Returns the raw page bodies concatenated, not parsed lines, so callers can only search it for
// substrings.
std::string Serve::events() const {
  std::string all;
  uint64_t since = 0;
  for (;;) {
    const std::string page = get("/events?since=" + std::to_string(since)).body;
    all += page;
    const size_t at = page.find("\"next\":");
    if (at == std::string::npos) return all;
    // Skips the 7 characters of "next": and parses the leading digits. With since=0, a page with
    // next 40 moves the cursor to 40, and a later page with empty lines ends the loop.
    const uint64_t next = std::stoull(page.substr(at + 7));
    // Stopping when next does not advance prevents an endless loop on a server whose cursor does
    // not move.
    if (next <= since || page.find("\"lines\":[]") != std::string::npos) return all;
    since = next;
  }
}

std::filesystem::path refusing_threads_program() {
  return testing::built_program("quorvane-cli-refusing-threads");
}

void refuse_connection_threads(const std::filesystem::path& cwd) {
  // Creates a marker file holding one newline in the child's working directory.
  std::ofstream(cwd / "refuse-connection-threads").put('\n');
}

NodelessWallet::NodelessWallet() : home(tmp / "home"), config(tmp / "home" / "quorvane.toml") {
  std::filesystem::create_directories(home);
  testing::write_cli_config(config, home / "data", "regtest");
  testing::make_established_wallet(home / "data", cli_regtest::kPassphrase);
}

PageUnderLoad page_under_load(Serve& serve, std::chrono::seconds duration) {
  const pid_t pid = serve.session().pid();
  PageUnderLoad seen;
  const auto end = std::chrono::steady_clock::now() + duration;
  // next advances in fixed one-second steps, so a slow request does not shift later samples; if a
  // request takes longer than a second, sleep_until returns at once.
  for (auto next = std::chrono::steady_clock::now(); next < end; next += std::chrono::seconds(1)) {
    std::this_thread::sleep_until(next);
    const Http r = serve.get("/status");
    ++seen.asked;
    if (r.status == 200)
      ++seen.answered;
    else
      seen.misses += " " + std::to_string(r.status);
    seen.peak_threads = std::max(seen.peak_threads, testing::proc_status(pid, "Threads:"));
    seen.peak_rss_kb = std::max(seen.peak_rss_kb, testing::proc_status(pid, "VmRSS:"));
    serve.session().pump(0);
  }
  return seen;
}

}  // namespace quorvane::cli_serve
