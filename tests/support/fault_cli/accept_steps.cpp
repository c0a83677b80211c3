// The accept steps of the wallet program's test build (quorvane-cli-refusing-threads): the real
// ones, except that once a file named "refuse-connection-threads" exists in the working
// directory, starting a connection thread fails as when the system refuses a thread. The
// shipped program links src/bin/quorvane-cli/accept_steps.cpp instead.
#include <filesystem>

#include "http_server.h"

namespace quorvane_cli {

AcceptSteps serve_accept_steps() {
  AcceptSteps steps;
  steps.start_thread = [](std::function<void()> body) {
    std::error_code ec;
    if (std::filesystem::exists("refuse-connection-threads", ec)) return false;
    return start_detached(std::move(body));
  };
  return steps;
}

}  // namespace quorvane_cli
