// Script building blocks: script numbers, minimal pushes and the output scripts the wallet uses
// (Pay-to-Taproot and Pay-to-Anchor).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvane::tx {

using Bytes = std::vector<uint8_t>;
using XOnly = std::array<uint8_t, 32>;

inline constexpr uint8_t OP_0 = 0x00;
inline constexpr uint8_t OP_PUSHDATA1 = 0x4c;
inline constexpr uint8_t OP_PUSHDATA2 = 0x4d;
inline constexpr uint8_t OP_PUSHDATA4 = 0x4e;
inline constexpr uint8_t OP_1NEGATE = 0x4f;
inline constexpr uint8_t OP_1 = 0x51;
inline constexpr uint8_t OP_16 = 0x60;
inline constexpr uint8_t OP_DROP = 0x75;
inline constexpr uint8_t OP_CHECKSIG = 0xac;
inline constexpr uint8_t OP_CHECKSEQUENCEVERIFY = 0xb2;

// The Pay-to-Anchor output script: OP_1 and the two-byte push 4e 73.
inline constexpr std::array<uint8_t, 4> kPayToAnchorScript = {0x51, 0x02, 0x4e, 0x73};

// The script-number form of `n` (little-endian, sign bit in the top byte, no redundant bytes;
// 0 is the empty vector).
Bytes script_num(int64_t n);

// Appends `data` with the shortest push: OP_0 for nothing, OP_1..OP_16 / OP_1NEGATE for the
// single bytes 1..16 / 0x81, a direct push up to 75 bytes, then OP_PUSHDATA1/2/4.
void push_data(Bytes& script, std::span<const uint8_t> data);
// Appends the number `n` the minimal way: OP_0, OP_1NEGATE, OP_1..OP_16, else its script number
// pushed.
void push_int(Bytes& script, int64_t n);

// OP_1 <32-byte output key>: the P2TR scriptPubKey of an output key.
Bytes p2tr_script(const XOnly& output_key);
// True for OP_1 followed by a 32-byte push (a segwit v1 program of 32 bytes).
bool is_p2tr(std::span<const uint8_t> script_pubkey);

}  // namespace quorvane::tx
