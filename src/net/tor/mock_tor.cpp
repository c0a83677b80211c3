/*
 * A TorRuntime that starts no process. bootstrap only sets a flag, socks_addr is fixed, and
 * create_onion builds deterministic 56-character base32 host names. Each handle it returns bumps a
 * counter that all handles share when they run.
 */
#include "net/tor/mock_tor.h"

#include <string_view>

namespace quorvane::net::tor {

namespace {
constexpr std::string_view kBase32 = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kMockSocks = "127.0.0.1:19050";
}  // namespace

// Handles capture this shared_ptr, so their count stays valid even after the MockTor is gone.
MockTor::MockTor() : teardowns_(std::make_shared<std::atomic<uint32_t>>(0)) {}

Status MockTor::bootstrap() {
  bootstrapped = true;
  return {};
}

Result<std::string> MockTor::socks_addr() const {
  if (!bootstrapped) return fail(Error::ordering("tor: socks_addr before bootstrap"));
  return std::string(kMockSocks);
}

TorStatus MockTor::status() const {
  TorStatus s;
  s.detail = bootstrapped ? "mock ready" : "mock idle";
  if (bootstrapped) s.socks_addr = std::string(kMockSocks);
  s.impl_name = "mock";
  s.bootstrapped = bootstrapped;
  s.no_onion_hosting = no_onion_hosting;
  return s;
}

Result<PublishedOnion> MockTor::create_onion(uint16_t /*virtual_port*/, uint16_t local_port) {
  if (!bootstrapped) return fail(Error::ordering("tor: create_onion before bootstrap"));
  // Recorded before the hosting check, so a refused call still records its port.
  last_forward = local_port;
  if (no_onion_hosting) {
    return fail(Error::unimplemented("tor: this runtime cannot host onion services"));
  }
  const uint64_t n = ++onions_created;
  std::string host;
  host.reserve(62);
  // Character i is kBase32[(7i + 11n) mod 32]. For the first onion (n = 1), character 0 is
  // kBase32[11], 'l'. Every character comes from "a"–"z" and "2"–"7", so the id passes
  // is_v3_service_id.
  for (uint64_t i = 0; i < 56; ++i) host.push_back(kBase32[(7 * i + 11 * n) % 32]);
  host += ".onion";
  return PublishedOnion{std::move(host), OnionHandle([counter = teardowns_]() { ++*counter; })};
}

}  // namespace quorvane::net::tor
