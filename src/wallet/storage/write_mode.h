// Whether the stores of an opened wallet may change its data directory.
#pragma once

#include <cstdint>

namespace quorvane::wallet {

// `DryRun` (`recover --dry-run`) decides everything a real run would decide, against the state a
// real run would leave, but that state lives only in memory: no file of the data directory is
// created, changed, moved or removed (the lock files, which must exist to be locked, aside).
enum class WriteMode : uint8_t { Durable = 0, DryRun = 1 };

}  // namespace quorvane::wallet
