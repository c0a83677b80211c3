/*
 * Builds the pieces of Bitcoin scripts: script numbers, minimal pushes of data and small integers,
 * and the 34-byte P2TR output script with its shape check. push_int turns a number that has no
 * single opcode into script_num bytes and hands them to push_data.
 */
#include "tx/script.h"

#include <algorithm>

namespace quorvane::tx {

Bytes script_num(int64_t n) {
  Bytes out;
  if (n == 0) return out;
  bool neg = n < 0;
  // Magnitude as unsigned so that INT64_MIN does not overflow.
  uint64_t abs = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // The magnitude is written little-endian first; for 128 this gives {0x80}, whose top bit is set,
  // so 0x00 is appended to give {0x80, 0x00}, while -128 gets {0x80, 0x80}.
  while (abs) {
    out.push_back(static_cast<uint8_t>(abs & 0xff));
    abs >>= 8;
  }
  // The top bit of the last byte is the sign: add a byte when the magnitude already uses it.
  if (out.back() & 0x80)
    out.push_back(neg ? 0x80 : 0x00);
  else if (neg)
    out.back() |= 0x80;
  return out;
}

void push_data(Bytes& script, std::span<const uint8_t> data) {
  size_t n = data.size();
  if (n == 0) {
    script.push_back(OP_0);
    return;
  }
  // A single byte 1..16 is pushed as its opcode, and 0x81 (script number -1) as OP_1NEGATE.
  if (n == 1 && data[0] >= 1 && data[0] <= 16) {
    script.push_back(static_cast<uint8_t>(OP_1 + data[0] - 1));
    return;
  }
  if (n == 1 && data[0] == 0x81) {
    script.push_back(OP_1NEGATE);
    return;
  }
  if (n < OP_PUSHDATA1) {
    script.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xff) {
    script.push_back(OP_PUSHDATA1);
    script.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xffff) {
    script.push_back(OP_PUSHDATA2);
    // The two length bytes are little-endian: a 300-byte push writes 4d 2c 01.
    script.push_back(static_cast<uint8_t>(n));
    script.push_back(static_cast<uint8_t>(n >> 8));
  } else {
    script.push_back(OP_PUSHDATA4);
    for (int i = 0; i < 4; ++i) script.push_back(static_cast<uint8_t>(n >> (8 * i)));
  }
  script.insert(script.end(), data.begin(), data.end());
}

void push_int(Bytes& script, int64_t n) {
  if (n == 0) {
    script.push_back(OP_0);
  } else if (n == -1) {
    script.push_back(OP_1NEGATE);
  } else if (n >= 1 && n <= 16) {
    script.push_back(static_cast<uint8_t>(OP_1 + n - 1));
  } else {
    // Example: 144 becomes the script number {0x90, 0x00}, pushed as 02 90 00.
    push_data(script, script_num(n));
  }
}

Bytes p2tr_script(const XOnly& output_key) {
  Bytes s(34);
  s[0] = OP_1;
  s[1] = 0x20;
  std::copy(output_key.begin(), output_key.end(), s.begin() + 2);
  return s;
}

bool is_p2tr(std::span<const uint8_t> spk) {
  return spk.size() == 34 && spk[0] == OP_1 && spk[1] == 0x20;
}

}  // namespace quorvane::tx
