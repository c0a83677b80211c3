#include "net/tor/tor_runtime.h"

namespace quorvane::net::tor {

TorStatus TorStatus::none() {
  TorStatus s;
  s.detail = "no tor runtime configured (set [tor] exe_path)";
  s.impl_name = "none";
  s.bootstrapped = false;
  s.no_onion_hosting = true;
  return s;
}

OnionHandle& OnionHandle::operator=(OnionHandle&& o) noexcept {
  if (this != &o) {
    release();
    teardown_ = std::exchange(o.teardown_, {});
  }
  return *this;
}

void OnionHandle::release() {
  // Taken out first, so a teardown that somehow reaches this handle again finds nothing to run.
  auto action = std::exchange(teardown_, {});
  if (action) action();
}

}  // namespace quorvane::net::tor
