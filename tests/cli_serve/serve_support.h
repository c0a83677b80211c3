// Runs `serve` from the built wallet program and talks to it over real loopback sockets: whole
// requests through libcurl as a client program would send them, and raw bytes for the malformed
// requests no well-behaved client sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../cli_regtest/regtest_wallets.h"
#include "support/raw_http.h"
#include "support/tor_support.h"

namespace quorvane::cli_serve {

using cli_wallet_test::CliSession;

using testing::free_port;

struct Http {
  long status = 0;  // 0 when the request failed at the transport
  std::string body;
  std::string headers;  // raw response header block
};

// One request to 127.0.0.1:port with libcurl; `headers` are extra "Name: value" lines.
Http http(uint16_t port, const std::string& method, const std::string& path,
          const std::string& body = "", const std::vector<std::string>& headers = {});
using testing::connect_loopback;
using testing::raw;
using testing::raw_body;
using testing::raw_status;

// A running serve on a free loopback port. Stopped (SIGKILL) when dropped.
class Serve {
 public:
  // Starts `serve` for the wallet with extra flags and waits for the first "/status" snapshot
  // (ready once the node has answered). `program`
  // defaults to the built quorvane-cli.
  Serve(const cli_regtest::RegtestWallet& wallet, std::vector<std::string> flags = {},
        uint16_t port = 0, const std::filesystem::path& program = {});
  // The same for a wallet given by its configuration path and home (no node needed).
  Serve(const std::filesystem::path& config, const std::filesystem::path& home,
        std::vector<std::string> flags = {}, uint16_t port = 0,
        const std::filesystem::path& program = {});
  ~Serve();

  uint16_t port() const { return port_; }
  CliSession& session() { return *session_; }
  Http get(const std::string& path) const { return http(port_, "GET", path); }
  Http post(const std::string& path, const std::string& body) const {
    return http(port_, "POST", path, body, {"Content-Type: application/json"});
  }
  // GET /status until `pred` holds on its body (pumping the process output); false on time-out.
  bool wait_status(const std::function<bool(const std::string&)>& pred,
                   std::chrono::seconds limit = std::chrono::seconds(60));
  // Waits until the event log holds `needle`; false on time-out.
  bool wait_event(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(60));
  // The whole event log's text, one line per event.
  std::string events() const;
  void kill() { session_->kill(); }

 private:
  void wait_ready();
  uint16_t port_;
  std::unique_ptr<CliSession> session_;
};

// What a page asking for the status once a second saw while something else loaded serve, and
// serve's peak threads and resident memory meanwhile.
struct PageUnderLoad {
  int asked = 0, answered = 0;  // requests, and those answered 200
  std::string misses;           // the other statuses, in order
  long peak_threads = 0, peak_rss_kb = 0;
};
// Asks "/status" once a second for `duration`, sampling serve's threads and memory after each
// request and pumping its output.
PageUnderLoad page_under_load(Serve& serve, std::chrono::seconds duration);

// The test build of the wallet program whose serve refuses connection threads (so its accept
// thread ends) once refuse_connection_threads() is called for its working directory.
std::filesystem::path refusing_threads_program();
void refuse_connection_threads(const std::filesystem::path& cwd);

// A wallet with no [node] section in a temporary home: configuration path and home.
struct NodelessWallet {
  testing::TempDir tmp;
  std::filesystem::path home, config;
  NodelessWallet();
};

}  // namespace quorvane::cli_serve
