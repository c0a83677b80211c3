// Sealed files: key derivation, sealing, and every way opening must refuse.
#include "crypto/storage.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "crypto/hash.h"
#include "encoding/hex.h"
#include "platform/random.h"

namespace quorvane::crypto::storage {
namespace {

// The exact message `open` gives for any authentication failure, whatever the cause.
constexpr const char* kAuthText = "sealed record failed authentication (tampered or wrong key)";

// `filled(1)` is the bytes 1 through 32.
std::array<uint8_t, 32> filled(uint8_t first) {
  std::array<uint8_t, 32> a;
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(first + i);
  return a;
}

std::vector<uint8_t> plain_of(const SecretBytes& s) { return {s.span().begin(), s.span().end()}; }

// `ASSERT_FALSE` returns only from this helper, but the test still records the failure.
void expect_auth_failure(const Result<SecretBytes>& r) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
  EXPECT_EQ(r.error().message(), kAuthText);
}

TEST(SealedFile, DeriveTekIsHkdfWithTheFileInfo) {
  const auto key = filled(1), salt = filled(100);
  // Independent of derive_tek: HKDF-SHA256(salt, key, "morvel-txn-enc") by hand.
  const std::string_view info = "morvel-txn-enc";
  std::array<uint8_t, 32> want;
  // `want` is the 32-byte output of HKDF-SHA256 with the fixed info text.
  hkdf_sha256_expand(hkdf_sha256_extract(salt, key),
                     std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(info.data()), info.size()),
                     want);
  EXPECT_TRUE(derive_tek(key, salt).equals(want));
  // Deterministic, and the arguments are not interchangeable.
  EXPECT_TRUE(derive_tek(key, salt).equals(derive_tek(key, salt).span()));
  // Swapping the key and the salt must change the derived key.
  EXPECT_FALSE(derive_tek(salt, key).equals(want));
  EXPECT_FALSE(derive_tek(key, filled(101)).equals(want));
  EXPECT_FALSE(derive_tek(filled(2), salt).equals(want));
}

TEST(SealedFile, RoundTripAndFreshNonces) {
  const FileKey tek = derive_tek(filled(1), filled(2));
  const std::vector<uint8_t> msg = {'l', 'e', 'd', 'g', 'e', 'r'};
  auto a = seal(tek, msg);
  auto b = seal(tek, msg);
  ASSERT_TRUE(a && b);
  // 28 extra bytes: a 12-byte nonce in front and a 16-byte tag at the end.
  EXPECT_EQ(a->size(), msg.size() + 28);
  // Each seal draws a fresh nonce, so sealing the same message twice must give different blobs and
  // different first 12 bytes.
  EXPECT_NE(*a, *b);
  EXPECT_NE(std::vector<uint8_t>(a->begin(), a->begin() + 12),
            std::vector<uint8_t>(b->begin(), b->begin() + 12));
  for (const auto* blob : {&*a, &*b}) {
    auto opened = open(tek, *blob);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(plain_of(*opened), msg);
  }
  // The layout is nonce || AES-256-GCM(ciphertext || tag) with no associated data.
  auto direct = aes256gcm_open(tek.span(), std::span<const uint8_t>(*a).first<12>(),
                               std::span<const uint8_t>(*a).subspan(12));
  // Opening directly with AES-256-GCM, nonce from the first 12 bytes and no associated data,
  // confirms the blob layout.
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(plain_of(*direct), msg);
}

TEST(SealedFile, EmptyPlaintextIs28Bytes) {
  const FileKey tek = derive_tek(filled(1), filled(2));
  auto blob = seal(tek, {});
  ASSERT_TRUE(blob.has_value());
  // 12 + 0 + 16 = 28.
  EXPECT_EQ(blob->size(), 28u);
  auto opened = open(tek, *blob);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

TEST(SealedFile, ShortBlobs) {
  const FileKey tek = derive_tek(filled(1), filled(2));
  auto blob = *seal(tek, {});
  // Below 12 bytes there is not even a nonce, and that case gets its own error message rather than
  // the authentication one.
  for (size_t n = 0; n < 12; ++n) {
    auto r = open(tek, std::span<const uint8_t>(blob).first(n));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::validation("sealed record too short")) << n;
  }
  // 12 to 27 bytes: a nonce but no room for a whole tag.
  for (size_t n = 12; n < 28; ++n) expect_auth_failure(open(tek, std::span<const uint8_t>(blob).first(n)));
  // A trailing byte is refused too (the tag no longer sits at the end).
  blob.push_back(0);
  // One extra byte moves the expected tag position, so authentication fails.
  expect_auth_failure(open(tek, blob));
}

TEST(SealedFile, EveryFlippedBitIsRefused) {
  const FileKey tek = derive_tek(filled(1), filled(2));
  const std::vector<uint8_t> msg = {1, 2, 3, 4, 5};
  const auto blob = *seal(tek, msg);
  for (size_t bit = 0; bit < blob.size() * 8; ++bit) {
    auto bad = blob;
    // Each bit is flipped in turn; bit 13, for example, flips bit 5 of byte 1. Flips in the nonce,
    // the ciphertext and the tag must all be refused.
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    expect_auth_failure(open(tek, bad));
  }
}

TEST(SealedFile, OtherKeyOrSaltIsRefused) {
  const auto key = filled(1), salt = filled(2);
  // Only the key derived from this exact key and salt, in this order, may open the blob.
  const auto blob = *seal(derive_tek(key, salt), std::vector<uint8_t>{42});
  expect_auth_failure(open(derive_tek(key, filled(3)), blob));
  expect_auth_failure(open(derive_tek(filled(9), salt), blob));
  expect_auth_failure(open(derive_tek(salt, key), blob));
}

TEST(SealedFile, RandomFailureAbortsTheSeal) {
  const FileKey tek = derive_tek(filled(1), filled(2));
  // The random source is replaced by one that always fails, so `seal` cannot get a nonce.
  platform::set_random_source_for_tests(
      [](std::span<uint8_t>) -> Status { return fail(Error::abort("OS random source failed")); });
  auto r = seal(tek, std::vector<uint8_t>{1, 2, 3});
  // The real source is restored before any assertion, so a failing `ASSERT` cannot leave the
  // broken source in place for later tests.
  platform::set_random_source_for_tests({});
  ASSERT_FALSE(r.has_value());
  // The random source's error reaches the caller unchanged.
  EXPECT_EQ(r.error(), Error::abort("OS random source failed"));
  // And with the real source back, sealing works again.
  EXPECT_TRUE(seal(tek, std::vector<uint8_t>{1}).has_value());
}

}  // namespace
}  // namespace quorvane::crypto::storage
