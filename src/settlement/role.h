// The two sides of a swap, as the settlement protocol, the swap record (one byte on disk: the
// enum's value) and the swap engine name them.
#pragma once

#include <cstdint>

namespace quorvane::settlement::state_machine {

// SH holds the adaptor secret t and broadcasts its completion first; SL learns t from the chain.
enum class Role : uint8_t { SH = 0, SL = 1 };

}  // namespace quorvane::settlement::state_machine
