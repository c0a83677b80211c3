// Secret holders and the shared secp256k1 context.
#include <gtest/gtest.h>

#include <secp256k1.h>
#include <secp256k1_schnorrsig.h>

#include <sstream>
#include <thread>
#include <vector>

#include "crypto/hash.h"
#include "crypto/secp.h"
#include "crypto/secret.h"

namespace quorvane::crypto {
namespace {

TEST(Secret, WipeZeroesAndToleratesEmpty) {
  uint8_t buf[7] = {1, 2, 3, 4, 5, 6, 7};
  // Every byte must be zeroed, with the count taken from `sizeof` on the array.
  wipe(buf, sizeof buf);
  for (uint8_t b : buf) EXPECT_EQ(b, 0);
  // A null pointer with a zero length and an empty span must be accepted without touching memory.
  wipe(nullptr, 0);
  wipe(std::span<uint8_t>{});
}

TEST(Secret, AppendGrowsAndKeepsContent) {
  SecretBytes s;
  std::vector<uint8_t> expect;
  // 300 single-byte pushes force several reallocations, and each must keep the bytes already
  // stored.
  for (int i = 0; i < 300; ++i) {
    uint8_t b = static_cast<uint8_t>(i * 7);
    s.push_back(b);
    expect.push_back(b);
  }
  const std::vector<uint8_t> more = {9, 8, 7};
  s.append(more);
  expect.insert(expect.end(), more.begin(), more.end());
  EXPECT_EQ(std::vector<uint8_t>(s.span().begin(), s.span().end()), expect);
  // Appending a view of itself (forcing growth or not) duplicates the content.
  SecretBytes t(std::string_view("abc"));
  // Appending a view of itself can reallocate the buffer the view points into. The content must
  // still double: "abc" becomes "abcabc", then "abcabcabcabc".
  t.append(t.span());
  t.append(t.span());
  EXPECT_EQ(t.view(), "abcabcabcabc");
}

TEST(Secret, ClearEmptiesAndMoveLeavesSourceEmpty) {
  SecretBytes s(std::string_view("hunter2"));
  SecretBytes moved(std::move(s));
  // After a move, the source reads as empty.
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move): checking the documented state
  EXPECT_EQ(moved.view(), "hunter2");
  SecretBytes assigned(std::string_view("x"));
  assigned = std::move(moved);
  EXPECT_EQ(assigned.view(), "hunter2");
  // `clone` makes an explicit copy with the same content.
  EXPECT_EQ(assigned.clone().view(), "hunter2");
  assigned.clear();
  EXPECT_TRUE(assigned.empty());

  std::array<uint8_t, 4> raw = {1, 2, 3, 4};
  SecretArray<4> a{std::span<const uint8_t, 4>(raw)};
  SecretArray<4> b(std::move(a));
  EXPECT_TRUE(b.equals(raw));
  // A moved-from `SecretArray` reads as all zero bytes.
  EXPECT_TRUE(a.equals(std::array<uint8_t, 4>{}));  // NOLINT(bugprone-use-after-move)
}

TEST(Secret, NeverPrintsContent) {
  std::ostringstream os;
  // Content is never printed: both a filled holder and a default 32-byte array stream only the
  // placeholder.
  os << SecretBytes(std::string_view("seed words")) << " " << SecretArray<32>();
  EXPECT_EQ(os.str(), "<redacted> <redacted>");
}

TEST(Secp, OneContextSignsAndVerifiesAcrossThreads) {
  // Every caller receives the same context, so this pointer is the one each thread must also see.
  const secp256k1_context* ctx = secp_context();
  ASSERT_NE(ctx, nullptr);
  std::vector<const secp256k1_context*> seen(4);
  std::vector<int> ok(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &seen, &ok] {
      seen[t] = secp_context();
      Hash32 sk = sha256("thread key " + std::to_string(t));
      secp256k1_keypair kp;
      // An early return leaves `ok[t]` at 0, so any failed step shows up as a verify failure.
      if (!secp256k1_keypair_create(secp_context(), &kp, sk.data())) return;
      secp256k1_xonly_pubkey pk;
      if (!secp256k1_keypair_xonly_pub(secp_context(), &pk, nullptr, &kp)) return;
      const Hash32 msg = sha256("message");
      uint8_t sig[64];
      // The null argument means no auxiliary randomness is passed to signing.
      if (!secp256k1_schnorrsig_sign32(secp_context(), sig, msg.data(), &kp, nullptr)) return;
      ok[t] = secp256k1_schnorrsig_verify(secp_context(), sig, msg.data(), 32, &pk);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    // Each thread saw the same context pointer as the main thread.
    EXPECT_EQ(seen[t], ctx);
    EXPECT_EQ(ok[t], 1) << t;
  }
}

}  // namespace
}  // namespace quorvane::crypto
