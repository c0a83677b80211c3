// MockTor: an in-memory TorRuntime for the callers' tests. It starts nothing and listens on
// nothing; its SOCKS address is a fixed text and its onion hosts are made up from a counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "net/tor/tor_runtime.h"

namespace quorvane::net::tor {

class MockTor final : public TorRuntime {
 public:
  MockTor();
  static MockTor make() { return MockTor(); }

  // Sets `bootstrapped`.
  Status bootstrap() override;
  // "127.0.0.1:19050" once bootstrapped.
  Result<std::string> socks_addr() const override;
  // "mock ready" / "mock idle", impl "mock".
  TorStatus status() const override;
  // Records the forward; refuses when onion hosting is off (Error::Unimplemented); otherwise a
  // host made from the running count and a handle that bumps the shared teardown counter.
  Result<PublishedOnion> create_onion(uint16_t virtual_port, uint16_t local_port) override;

  // How many handles this mock gave out have run their teardown.
  uint32_t teardown_count() const { return teardowns_->load(); }

  std::optional<uint16_t> last_forward;
  uint32_t onions_created = 0;
  bool no_onion_hosting = false;
  bool bootstrapped = false;

 private:
  std::shared_ptr<std::atomic<uint32_t>> teardowns_;
};

}  // namespace quorvane::net::tor
