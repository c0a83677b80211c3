// The operating system's cryptographic random source (getrandom(2)).
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "error.h"

namespace quorvane::platform {

// Fills `out` with random bytes. A failure of the OS source is Error::Abort
// "OS random source failed". Tests may replace the source with set_random_source_for_tests.
Status fill_random(std::span<uint8_t> out);

// Test hook: every later fill_random call goes to `source` until reset with an empty function.
// Not thread-safe with concurrent fill_random callers; set it before starting threads.
void set_random_source_for_tests(std::function<Status(std::span<uint8_t>)> source);

}  // namespace quorvane::platform
