/*
 * Checks that pay-to-taproot addresses round-trip between an x-only key, its bech32m string and
 * its output script on the two accepted prefixes. It also checks that decoding refuses other
 * prefixes, a broken checksum, the bech32 checksum variant, other witness versions or program
 * lengths, and a program that is not a valid key. Each refusal is checked on both the key decoder
 * and the script decoder, and the exact validation message is compared.
 */
#include "tx/address.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "encoding/bech32.h"
#include "tx_fixture.h"

namespace quorvane::tx {
namespace {

using namespace testfix;

// Encodes any version and program without p2tr_address's checks, so the decode tests can supply
// programs and prefixes that p2tr_address would refuse. It assumes the encoding succeeds.
std::string program_address(std::string_view hrp, uint8_t version, const Bytes& program) {
  return *encoding::segwit_encode(hrp, {version, program});
}

TEST(Address, RoundTripsOnOurNetworksOnly) {
  const XOnly key = pub(kDestTag);
  for (const char* hrp : {"tb", "bcrt"}) {
    auto addr = p2tr_address(hrp, key);
    ASSERT_TRUE(addr);
    // rfind at position 0 is a prefix test: the address must begin with the prefix, the separator
    // 1 and p, the bech32 character for witness version 1.
    EXPECT_EQ(addr->rfind(std::string(hrp) + "1p", 0), 0u) << *addr;
    EXPECT_EQ(p2tr_address_key(hrp, *addr), key);
    EXPECT_EQ(p2tr_address_script(hrp, *addr), p2tr_script(key));
    // BIP-173 allows an all-upper-case address.
    std::string upper = *addr;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    EXPECT_EQ(p2tr_address_key(hrp, upper), key);
  }
  // The mainnet prefix, a longer string that starts with tb, and the empty prefix all get the same
  // message, so the prefix check is an exact match.
  for (const char* hrp : {"bc", "tbx", ""}) {
    auto r = p2tr_address(hrp, key);
    ASSERT_FALSE(r) << hrp;
    EXPECT_EQ(r.error(), Error::validation("address: only tb and bcrt addresses are supported"));
  }
}

TEST(Address, DecodeRefusals) {
  const XOnly key = pub(kDestTag);
  const Bytes key_bytes(key.begin(), key.end());
  const std::string tb = *p2tr_address("tb", key);
  std::string flipped = tb;
  // Changing the final character breaks the checksum; choosing between q and p guarantees the new
  // character differs from the old one.
  flipped.back() = flipped.back() == 'q' ? 'p' : 'q';
  // Bech32 (not bech32m) checksum on a version 1 program.
  auto data5 = *encoding::convert_bits(key_bytes, 8, 5, true);
  // Witness version 1 goes first as a 5-bit group, so the program is well formed and its only
  // fault is the checksum variant.
  data5.insert(data5.begin(), 1);
  const std::string v1_bech32 =
      encoding::bech32_encode(encoding::Bech32Variant::Bech32, "tb", data5);

  struct Case {
    std::string hrp, address, error;
  };
  const Case cases[] = {
      {"bc", program_address("bc", 1, key_bytes),
       "address: only tb and bcrt addresses are supported"},
      {"tb", program_address("bc", 1, key_bytes),
       "address: not a valid bech32m address for this network"},
      {"bcrt", tb, "address: not a valid bech32m address for this network"},
      {"tb", flipped, "address: not a valid bech32m address for this network"},
      {"tb", v1_bech32, "address: not a valid bech32m address for this network"},
      {"tb", "", "address: not a valid bech32m address for this network"},
      {"tb", program_address("tb", 0, Bytes(32, 0x01)), "address: not a pay-to-taproot address"},
      {"tb", program_address("tb", 1, Bytes(20, 0x01)), "address: not a pay-to-taproot address"},
      {"tb", program_address("tb", 2, key_bytes), "address: not a pay-to-taproot address"},
      {"tb", program_address("tb", 1, Bytes(32, 0x00)), "address: invalid output key"},
  };
  for (const auto& c : cases) {
    auto r = p2tr_address_key(c.hrp, c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error(), Error::validation(c.error)) << c.address;
    EXPECT_FALSE(p2tr_address_script(c.hrp, c.address));
  }
}

}  // namespace
}  // namespace quorvane::tx
