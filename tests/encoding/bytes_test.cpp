/*
 * Checks the byte Writer and Reader as a pair. Values written in little- and big-endian order are
 * read back field by field. A Reader given too few bytes returns empty optionals, so a caller can
 * try a smaller read from the same place.
 */
#include "encoding/bytes.h"

#include <gtest/gtest.h>

#include "encoding/hex.h"

namespace quorvane::encoding {
namespace {

TEST(Bytes, WriterOrdersBytesByEndianness) {
  Writer w;
  w.u8(0x01);
  w.u16le(0x0302);
  w.u32le(0x07060504);
  w.u64le(0x0f0e0d0c0b0a0908);
  w.u16be(0x1011);
  w.u32be(0x12131415);
  w.u64be(0x161718191a1b1c1d);
  w.bytes(std::vector<uint8_t>{0xee, 0xff});
  EXPECT_EQ(w.size(), 1u + 2 + 4 + 8 + 2 + 4 + 8 + 2);
  // The le writers put the least significant byte first and the be writers put the most
  // significant first, so the buffer counts up from 01 to 1d before the two raw bytes.
  EXPECT_EQ(to_hex(w.data()), "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1deeff");

  // The Reader reads the taken buffer in the same field order it was written, and ends exactly at
  // its size.
  auto bytes = w.take();
  Reader r(bytes);
  EXPECT_EQ(r.u8(), 0x01);
  EXPECT_EQ(r.u16le(), 0x0302);
  EXPECT_EQ(r.u32le(), 0x07060504u);
  EXPECT_EQ(r.u64le(), 0x0f0e0d0c0b0a0908u);
  EXPECT_EQ(r.u16be(), 0x1011);
  EXPECT_EQ(r.u32be(), 0x12131415u);
  EXPECT_EQ(r.u64be(), 0x161718191a1b1c1du);
  EXPECT_FALSE(r.at_end());
  EXPECT_EQ((r.array<2>()), (std::array<uint8_t, 2>{0xee, 0xff}));
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(r.position(), bytes.size());
}

TEST(Bytes, ReaderReportsTruncationWithoutMoving) {
  const std::vector<uint8_t> three{0xff, 0xfe, 0xfd};
  Reader r(three);
  EXPECT_FALSE(r.u32le().has_value());
  EXPECT_FALSE(r.u64be().has_value());
  EXPECT_FALSE(r.bytes(4).has_value());
  EXPECT_FALSE((r.array<4>().has_value()));
  EXPECT_EQ(r.position(), 0u);  // a failed read consumes nothing
  EXPECT_EQ(r.u16be(), 0xfffe);
  EXPECT_EQ(r.remaining(), 1u);
  // With one byte left, a two-byte read fails, but the one-byte bytes(1) that follows still gets
  // it.
  EXPECT_FALSE(r.u16le().has_value());
  auto last = r.bytes(1);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ((*last)[0], 0xfd);
  EXPECT_FALSE(r.u8().has_value());
  // A zero-length read succeeds even when no bytes remain.
  EXPECT_TRUE(r.bytes(0).has_value());
  EXPECT_TRUE(r.at_end());
}

}  // namespace
}  // namespace quorvane::encoding
