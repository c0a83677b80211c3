// A peer link that carries whole frames. The settlement machine owns it; destroying it closes
// the link. send delivers a frame whole or fails; recv returns exactly one frame the peer sent
// with one send, in order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"

namespace quorvane::settlement::state_machine {

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Status send(std::span<const uint8_t> frame) = 0;
  virtual Result<std::vector<uint8_t>> recv() = 0;
};

}  // namespace quorvane::settlement::state_machine
