// The largest single heap allocation made while a function runs, observed through the
// sanitizer allocator's hooks, for tests that a parser does not reserve memory on a stored
// count's word. Builds without AddressSanitizer cannot observe it: the probe gives nothing there.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

#if defined(__SANITIZE_ADDRESS__)
// libasan has no public header for these in this toolchain.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
#endif

namespace quorvane::testing {

namespace alloc_probe_detail {
inline std::atomic<bool> watching{false};
inline std::atomic<size_t> largest{0};
inline void on_malloc(const volatile void*, size_t n) {
  if (!watching.load()) return;
  size_t seen = largest.load();
  while (n > seen && !largest.compare_exchange_weak(seen, n)) {
  }
}
inline void on_free(const volatile void*) {}
}  // namespace alloc_probe_detail

template <class Fn>
std::optional<size_t> largest_allocation(Fn&& fn) {
#if defined(__SANITIZE_ADDRESS__)
  namespace d = alloc_probe_detail;
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(d::on_malloc, d::on_free) != 0;
  if (!installed) return std::nullopt;
  d::largest = 0;
  d::watching = true;
  fn();
  d::watching = false;
  return d::largest.load();
#else
  fn();
  return std::nullopt;
#endif
}

}  // namespace quorvane::testing
