/*
 * Starts the relay script under node and takes the first line it prints as its port; a usable port
 * makes started() true.
 */
#include "support/nostr_relay_process.h"

#include "support/test_env.h"

namespace quorvane::testing {

NostrRelayProcess::NostrRelayProcess(std::vector<std::string> args) {
  auto dir = oracle_dir();
  if (!dir) return;
  std::vector<std::string> argv = {"node", (*dir / "nostr_relay.mjs").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  child_ = std::make_unique<ChildProcess>(std::move(argv));
  if (!child_->started()) return;
  const std::string line = child_->line();
  try {
    const unsigned long port = std::stoul(line);
    // A line that is not a number, or is outside 1 to 65535, leaves port_ at 0, so the relay
    // counts as not started.
    if (port > 0 && port <= 0xFFFF) port_ = static_cast<uint16_t>(port);
  } catch (...) {
  }
}

std::string NostrRelayProcess::url() const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/";
}

void NostrRelayProcess::stop() {
  if (child_) child_->kill();
  child_.reset();
}

}  // namespace quorvane::testing
