// BIP-340 vectors through the verification the adaptor code uses, and the scalar/point layer's
// zero and infinity cases that libsecp256k1 alone cannot express.
#include <gtest/gtest.h>

#include <sstream>

#include "crypto/musig2.h"
#include "crypto/point.h"
#include "crypto/scalar.h"
#include "encoding/hex.h"
#include "support/test_env.h"

namespace quorvane::crypto {
namespace {

// Splits on every comma with no quoting and drops carriage returns so CRLF files parse. A trailing
// comma yields a final empty field, so "a,,b," gives a, empty, b, empty.
std::vector<std::string> split_csv(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == ',') {
      out.push_back(cur);
      cur.clear();
    } else if (c != '\r') {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

TEST(Bip340Vectors, VerifyPathMatchesEveryRow) {
  QV_SKIP_WITHOUT_VECTORS(dir);
  std::istringstream in(testing::read_text(dir / "bip340-test-vectors.csv"));
  std::string line;
  std::getline(in, line);  // header
  int rows = 0, valid = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto f = split_csv(line);
    // Columns used are 0 for the row id, 2 for the key, 4 for the message, 5 for the signature and
    // 6 for the expected result. Extra columns are ignored.
    ASSERT_GE(f.size(), 7u) << line;
    SCOPED_TRACE("row " + f[0]);
    auto pk = encoding::from_hex_fixed<32>(f[2]);
    // The message has a variable length, unlike the fixed 32-byte key and 64-byte signature.
    auto msg = encoding::from_hex(f[4]);
    auto sig = encoding::from_hex_fixed<64>(f[5]);
    ASSERT_TRUE(pk && msg && sig);
    // Any text other than exactly TRUE counts as an expected rejection.
    const bool expected = f[6] == "TRUE";
    EXPECT_EQ(musig2::schnorr_verify(*pk, *msg, *sig), expected);
    ++rows;
    valid += expected;
  }
  // The minimum counts keep an empty or truncated file from passing with no rows checked.
  EXPECT_GE(rows, 15);
  EXPECT_GE(valid, 5);
}

// Builds the scalar whose big-endian value is last. It is used only with small nonzero values,
// which from_bytes accepts.
Scalar sc(uint8_t last) {
  std::array<uint8_t, 32> b{};
  b[31] = last;
  return *Scalar::from_bytes(b);
}

TEST(ScalarLayer, ZeroAndOrderEdges) {
  std::array<uint8_t, 32> n = kCurveOrder;
  EXPECT_FALSE(Scalar::from_bytes(n).has_value());
  // The strict parser refuses n itself, while the reducing parser wraps it to zero.
  EXPECT_TRUE(Scalar::from_bytes_reduced(n).is_zero());
  std::array<uint8_t, 32> n_plus_5 = n;
  n_plus_5[31] += 5;
  // n + 5 reduces mod n to 5.
  EXPECT_EQ(Scalar::from_bytes_reduced(n_plus_5), sc(5));
  std::array<uint8_t, 32> ff;
  ff.fill(0xFF);
  // 2^256 - 1 - n = 0x14551231950b75fc4402da1732fc9bebe
  EXPECT_EQ(encoding::to_hex(Scalar::from_bytes_reduced(ff).bytes()),
            "000000000000000000000000000000014551231950b75fc4402da1732fc9bebe");

  Scalar five = sc(5);
  EXPECT_TRUE((five + -five).is_zero());
  EXPECT_TRUE((five - five).is_zero());
  EXPECT_EQ(Scalar() + five, five);
  EXPECT_EQ(five * Scalar(), Scalar());
  EXPECT_TRUE((-Scalar()).is_zero());
  EXPECT_EQ(sc(2) * sc(3), sc(6));
  // The sum goes through -1, that is n - 1, and then wraps back to zero.
  EXPECT_EQ(sc(2) - sc(3) + sc(1), Scalar());
}

TEST(PointLayer, InfinityArithmetic) {
  const MaybePoint g = Point::generator();
  // Scalar() is zero, and base_mul by zero gives infinity rather than failing, which MaybePoint
  // can represent.
  EXPECT_TRUE(MaybePoint::base_mul(Scalar()).is_infinity());
  EXPECT_EQ(MaybePoint::base_mul(Scalar::one()), g);
  EXPECT_TRUE((g + -g).is_infinity());
  EXPECT_EQ(g + MaybePoint::infinity(), g);
  EXPECT_EQ(MaybePoint::infinity() + g, g);
  EXPECT_EQ(g + g, MaybePoint::base_mul(sc(2)));
  EXPECT_TRUE((g * Scalar()).is_infinity());
  EXPECT_TRUE((MaybePoint::infinity() * sc(3)).is_infinity());
  EXPECT_EQ(g * sc(7), MaybePoint::base_mul(sc(7)));

  std::array<uint8_t, 33> zeros{};
  // The extended encoding writes infinity as 33 zero bytes and reads it back, while plain Point
  // parsing refuses those same bytes.
  EXPECT_EQ(MaybePoint::infinity().compressed_ext(), zeros);
  auto inf = MaybePoint::from_compressed_ext(zeros);
  ASSERT_TRUE(inf.has_value());
  EXPECT_TRUE(inf->is_infinity());
  EXPECT_FALSE(Point::from_compressed(zeros).has_value());
  // 04-prefixed and hybrid encodings are not ours even at 33 bytes.
  auto gc = Point::generator().compressed();
  gc[0] = 0x04;
  EXPECT_FALSE(Point::from_compressed(gc).has_value());
  std::array<uint8_t, 32> p_field;
  p_field.fill(0xFF);
  // An x with every bit set lies outside the field, so lift_x refuses it.
  EXPECT_FALSE(Point::lift_x(p_field).has_value());
}

}  // namespace
}  // namespace quorvane::crypto
