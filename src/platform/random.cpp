/*
 * Fills buffers with random bytes: fill_random hands the whole span to an installed test source,
 * otherwise to os_fill, which loops over getrandom(2) until every byte is written. The source
 * lives in one function-local static shared by all callers.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <utility>

namespace quorvane::platform {

namespace {
std::function<Status(std::span<uint8_t>)>& test_source() {
  static std::function<Status(std::span<uint8_t>)> source;
  return source;
}

// getrandom may return fewer bytes than asked (large requests, signals); keep going until full.
Status os_fill(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::abort("OS random source failed"));
    }
    if (n == 0) return fail(Error::abort("OS random source failed"));
    done += static_cast<size_t>(n);
  }
  return {};
}
}  // namespace

Status fill_random(std::span<uint8_t> out) {
  // An empty std::function tests false, so resetting the hook with {} brings back the OS path.
  if (auto& source = test_source(); source) return source(out);
  return os_fill(out);
}

void set_random_source_for_tests(std::function<Status(std::span<uint8_t>)> source) {
  test_source() = std::move(source);
}

}  // namespace quorvane::platform
