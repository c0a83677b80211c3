// Hashes, MACs, KDFs and ciphers against published vectors.
#include "crypto/hash.h"

#include <gtest/gtest.h>

#include "crypto/siphash.h"

#include <string>
#include <thread>
#include <vector>

#include "encoding/hex.h"

namespace quorvane::crypto {
namespace {

using encoding::from_hex;
using encoding::to_hex;

// Turns a hex literal into input bytes. A malformed literal fails the current test and yields an
// empty vector, so the test keeps running rather than throwing from `value()`.
std::vector<uint8_t> H(std::string_view hex) {
  auto v = from_hex(hex);
  EXPECT_TRUE(v.has_value()) << hex;
  return v.value_or(std::vector<uint8_t>{});
}

// Takes the raw bytes of the text with no terminator. NUL bytes inside the view are kept, which
// the PBKDF2 cases rely on.
std::vector<uint8_t> B(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> repeat(uint8_t byte, size_t n) { return std::vector<uint8_t>(n, byte); }

// Gives the bytes first, first+1, and so on, wrapping modulo 256. For example, `range(0, 15)` is
// 00 through 0e and `range(0, 0)` is empty.
std::vector<uint8_t> range(uint8_t first, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

// SipHash-2-4 against the published vectors (key 00..0f, message 00..len-1): the empty message, a
// whole 8-byte block, and the paper's own 15-byte example.
TEST(SipHash24, PublishedVectors) {
  const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  // `range(0, 0)` is the empty message. The 8-byte case fills exactly one block, so the length
  // must go into a separate final block.
  EXPECT_EQ(siphash24(key, range(0, 0)), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash24(key, range(0, 1)), 0x74f839c593dc67fdULL);
  EXPECT_EQ(siphash24(key, range(0, 8)), 0x93f5f5799a932462ULL);
  EXPECT_EQ(siphash24(key, range(0, 15)), 0xa129ca6149be45e5ULL);
  // The process's own key is drawn once.
  EXPECT_EQ(&process_sip_key(), &process_sip_key());
  // A C string and a `std::string` holding the same characters must hash the same under the
  // process key.
  EXPECT_EQ(ProcessKeyedHash{}("key"), ProcessKeyedHash{}(std::string("key")));
}

// FIPS 180-2 examples, the empty message, and the two-block boundary message.
TEST(Sha256, PublishedVectors) {
  struct Case {
    std::string msg;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Each case is hashed both from a string and from its raw byte span, and both must give the
    // digest.
    EXPECT_EQ(to_hex(sha256(c.msg)), c.digest) << c.msg.size();
    EXPECT_EQ(to_hex(sha256(std::span<const uint8_t>(B(c.msg)))), c.digest);
    // The same message fed in uneven pieces.
    Sha256 h;
    // The piece sizes grow as 1, 4, 13, 40, 121 and so on, so the piece edges fall at varied
    // offsets around the 64-byte block boundaries. For "abc", the pieces are "a" and then "bc",
    // where the 4 is capped to the 2 bytes left.
    size_t off = 0, step = 1;
    while (off < c.msg.size()) {
      size_t n = std::min(step, c.msg.size() - off);
      h.update(std::string_view(c.msg).substr(off, n));
      off += n;
      step = step * 3 + 1;
    }
    EXPECT_EQ(to_hex(h.finish()), c.digest);
  }
}

TEST(Sha256, IncrementalIsReusableAfterFinish) {
  Sha256 h;
  // `finish` must reset the state, or this text would prefix the next digest and the "abc" vector
  // would fail.
  h.update("garbage that must not leak into the next message");
  (void)h.finish();
  // `update` returns the hasher itself, which allows this chain.
  EXPECT_EQ(to_hex(h.update("a").update("bc").finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, DoubleHash) {
  // Well-known double SHA-256 of the empty string, and the definition on "abc".
  EXPECT_EQ(to_hex(sha256d({})), "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
  auto abc = B("abc");
  // Double hashing is defined as SHA-256 applied to the SHA-256 digest.
  EXPECT_EQ(sha256d(abc), sha256(sha256(abc)));
}

TEST(TaggedHash, MatchesDefinition) {
  // The tags include the empty tag. Lengths 0 to 200 put the message end before, at and past the
  // block edges that follow the 64-byte tag prefix.
  for (std::string_view tag : {"BIP0340/challenge", "TapLeaf", "", "morvel-role"}) {
    for (size_t len : {0u, 1u, 31u, 64u, 200u}) {
      auto msg = range(7, len);
      auto th = sha256(tag);
      Sha256 ref;
      // The reference is built straight from the definition: the tag digest twice, then the
      // message. The two 32-byte digests fill exactly one SHA-256 block.
      ref.update(th).update(th).update(msg);
      const Hash32 want = ref.finish();
      EXPECT_EQ(tagged_hash(tag, msg), want) << tag << " " << len;
      // Pieces concatenate; empty pieces are harmless.
      std::span<const uint8_t> all(msg);
      // For len 200 the cut is 66, giving pieces of 66, 0 and 134 bytes. For len 0 every piece is
      // empty.
      const size_t cut = len / 3;
      // The braced list passes several spans, which are hashed as if concatenated.
      EXPECT_EQ(tagged_hash(tag, {all.first(cut), {}, all.subspan(cut)}), want);
      // The cached prefix must not be disturbed by earlier use.
      EXPECT_EQ(tagged_hash(tag, msg), want);
    }
  }
}

TEST(TaggedHash, Bip341LeafHashAndTweak) {
  // BIP-341 wallet vectors, scriptPubKey case 1: leaf hash of one tapscript, and the TapTweak of
  // the internal key over that single leaf as merkle root.
  auto script = H("20d85a959b0290bf19bb89ed43c916be835475d013da4b362117393e25a48229b8ac");
  // The leaf is the version byte 0xc0, then a one-byte length, then the script. One length byte is
  // enough because the script is shorter than 253 bytes.
  std::vector<uint8_t> leaf = {0xc0, static_cast<uint8_t>(script.size())};
  leaf.insert(leaf.end(), script.begin(), script.end());
  const Hash32 leaf_hash = tagged_hash("TapLeaf", leaf);
  EXPECT_EQ(to_hex(leaf_hash), "5b75adecf53548f3ec6ad7d78383bf84cc57b55a3127c72b9a2481752dd88b21");
  auto internal = H("187791b6f712a8ea41c8ecdd0ee77fab3e85263b37e1ec18a3651926b3a6cf27");
  // The tweak hashes the internal key followed by the leaf hash, given as two pieces.
  EXPECT_EQ(to_hex(tagged_hash("TapTweak", {internal, leaf_hash})),
            "cbd8679ba636c1110ea247542cfbd964131a6be84f873f7f3b62a777528ed001");
}

TEST(TaggedHash, ConcurrentFirstUseOfTags) {
  // Many threads racing to populate and read the tag cache must all agree with the definition.
  constexpr int kThreads = 4;
  std::vector<std::vector<Hash32>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &got] {
      for (int i = 0; i < 200; ++i) {
        std::string tag = "race-" + std::to_string(i % 20);
        // `i` runs 0 to 199 and fits in one byte, so each index has its own message.
        uint8_t b = static_cast<uint8_t>(i);
        got[t].push_back(tagged_hash(tag, std::span<const uint8_t>(&b, 1)));
      }
    });
  }
  // The joins must come before the results are read, because each thread writes its own vector in
  // `got`.
  for (auto& th : threads) th.join();
  for (int i = 0; i < 200; ++i) {
    std::string tag = "race-" + std::to_string(i % 20);
    auto th = sha256(tag);
    uint8_t b = static_cast<uint8_t>(i);
    Sha256 ref;
    ref.update(th).update(th).update(std::span<const uint8_t>(&b, 1));
    const Hash32 want = ref.finish();
    // `ASSERT_EQ` stops at the first mismatch instead of reporting up to 800 failures.
    for (int t = 0; t < kThreads; ++t) ASSERT_EQ(got[t][i], want) << t << " " << i;
  }
}

// RFC 4231 test cases 1, 2, 3, 4, 6 and 7 (case 5 is a truncated tag).
TEST(Hmac, Rfc4231) {
  struct Case {
    std::vector<uint8_t> key, data;
    const char *s256, *s512;
  } cases[] = {
      {repeat(0x0b, 20), B("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3"
       "f4e4be9d914eeb61f1702e696c203a126854"},
      {B("Jefe"), B("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0"
       "e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {repeat(0xaa, 20), repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67"
       "c807b946a337bee8942674278859e13292fb"},
      {range(0x01, 25), repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc578"
       "8063a5f19741120c4f2de2adebeb10a298dd"},
      {repeat(0xaa, 131), B("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a"
       "1e5295e64f73f63f0aec8b915a985d786598"},
      {repeat(0xaa, 131),
       B("This is a test using a larger than block-size key and a larger than block-size data. The "
         "key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4"
       "de15134676fb6de0446065c97440fa8c6a58"},
  };
  for (const auto& c : cases) {
    // The 131-byte keys are longer than both the SHA-256 and SHA-512 block sizes (64 and 128
    // bytes), so they exercise the path where the key is hashed first.
    EXPECT_EQ(to_hex(hmac_sha256(c.key, c.data)), c.s256);
    EXPECT_EQ(to_hex(hmac_sha512(c.key, c.data)), c.s512);
  }
}

TEST(Hmac, EmptyKeyAndMessage) {
  // An empty key is a key of zeros; OpenSSL must not mistake it for "no key".
  EXPECT_EQ(to_hex(hmac_sha256({}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // HMAC pads a key with zero bytes to the block size, so an empty key and 32 zero bytes give the
  // same MAC.
  EXPECT_EQ(hmac_sha256({}, B("x")), hmac_sha256(repeat(0, 32), B("x")));
}

// RFC 5869 test cases 1 to 3 (SHA-256).
TEST(Hkdf, Rfc5869) {
  struct Case {
    std::vector<uint8_t> ikm, salt, info;
    size_t len;
    const char *prk, *okm;
  } cases[] = {
      {repeat(0x0b, 22), range(0x00, 13), range(0xf0, 10), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0x00, 80), range(0x60, 80), range(0xb0, 80), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e5"
       "90e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {repeat(0x0b, 22), {}, {}, 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // Extraction gives the 32-byte pseudorandom key, which is checked on its own before expansion
    // uses it.
    const Hash32 prk = hkdf_sha256_extract(c.salt, c.ikm);
    EXPECT_EQ(to_hex(prk), c.prk);
    // The output length is taken from the buffer size. Lengths 42 and 82 are not multiples of 32,
    // so the last block is cut short.
    std::vector<uint8_t> okm(c.len);
    hkdf_sha256_expand(prk, c.info, okm);
    EXPECT_EQ(to_hex(okm), c.okm);
    std::vector<uint8_t> both(c.len);
    // The one-call form must equal extract followed by expand on every case.
    hkdf_sha256(c.salt, c.ikm, c.info, both);
    EXPECT_EQ(to_hex(both), c.okm);
  }
}

TEST(Hkdf, EmptyIkmAndMaximumLength) {
  // Extract-then-expand is the definition; the one-call form must agree on an empty input key
  // (null-pointer buffers must not read as "parameter not given"), and extract is HMAC(salt, ikm).
  std::vector<uint8_t> a(40), b(40);
  hkdf_sha256(B("salt"), {}, B("info"), a);
  hkdf_sha256_expand(hkdf_sha256_extract(B("salt"), {}), B("info"), b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(hkdf_sha256_extract(B("salt"), {}), hmac_sha256(B("salt"), {}));
  // An empty salt acts as 32 zero bytes, the hash length, under HMAC.
  EXPECT_EQ(hkdf_sha256_extract({}, B("ikm")), hmac_sha256(std::vector<uint8_t>(32, 0), B("ikm")));
  // 255 blocks is the most HKDF can produce; its prefix matches a shorter request.
  std::vector<uint8_t> longest(255 * 32), short_one(32);
  hkdf_sha256(B("s"), B("k"), B("i"), longest);
  hkdf_sha256(B("s"), B("k"), B("i"), short_one);
  // Expansion builds its output block by block, each from the one before, so a 32-byte request
  // equals the first block of the longest output.
  EXPECT_TRUE(std::equal(short_one.begin(), short_one.end(), longest.begin()));
}

TEST(Pbkdf2, Sha256Vectors) {
  struct Case {
    std::string password, salt;
    uint32_t iterations;
    size_t len;
    const char* dk;
  } cases[] = {
      // RFC 7914 section 11.
      {"passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d7"
       "7ef317c71b845b1e30bd509112041d3a19783"},
      // RFC 6070's inputs with HMAC-SHA256 (widely published companions).
      {"password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 2, 32, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
       "89b69d0516f829893c696226650a8687"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(c.len);
    // The derived key length comes from `out.size()`.
    pbkdf2_sha256(B(c.password), B(c.salt), c.iterations, out);
    EXPECT_EQ(to_hex(out), c.dk) << c.password << " " << c.iterations;
  }
}

TEST(Pbkdf2, Sha512Vectors) {
  std::vector<uint8_t> out(64);
  // The 64-byte buffer is reused for the BIP-39 case below and overwritten in full.
  pbkdf2_sha512(B("password"), B("salt"), 1, out);
  EXPECT_EQ(to_hex(out),
            "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252c02d470a285a0501bad999bf"
            "e943c08f050235d7d68b1da55e63f73b60a57fce");
  // BIP-39's first English vector: mnemonic to seed, salt "mnemonic" + "TREZOR", 2048 rounds.
  pbkdf2_sha512(B("abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                  "abandon about"),
                B("mnemonicTREZOR"), 2048, out);
  EXPECT_EQ(to_hex(out),
            "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c9"
            "2f2cf141630c7a3c4ab7c81b2f001698e7463b04");
}

TEST(Pbkdf2, EmptyPasswordIsAllowed) {
  // BIP-39 with no passphrase still has a salt, but an empty password must work too.
  std::vector<uint8_t> a(32), b(32);
  pbkdf2_sha256({}, B("salt"), 2, a);
  pbkdf2_sha256(B("x"), B("salt"), 2, b);
  // Only checks that the empty password gives a result different from another password, not a
  // fixed vector.
  EXPECT_NE(a, b);
}

// The GCM paper (McGrew & Viega), test cases 13 to 16: the AES-256 ones.
TEST(Aes256Gcm, PublishedVectors) {
  const auto k0 = repeat(0, 32);
  const auto iv0 = repeat(0, 12);
  const auto k = H("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const auto iv = H("cafebabefacedbaddecaf888");
  const auto p = H(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6"
      "b525b16aedf5aa0de657ba637b391aafd255");
  const auto c = H(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b105682"
      "8838c5f61e6393ba7a0abcc9f662898015ad");
  const auto aad = H("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  struct Case {
    std::vector<uint8_t> key, nonce, plain, aad;
    std::string expect;
  } cases[] = {
      {k0, iv0, {}, {}, "530f8afbc74536b9a963b4f1c4cb738b"},
      {k0, iv0, repeat(0, 16), {}, "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {k, iv, p, {}, to_hex(c) + "b094dac5d93471bdec1a502270e3cc6c"},
      {k, iv, std::vector<uint8_t>(p.begin(), p.begin() + 60), aad,
       to_hex(std::span<const uint8_t>(c).first(60)) + "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& tc : cases) {
    std::span<const uint8_t, 32> key(tc.key.data(), 32);
    std::span<const uint8_t, 12> nonce(tc.nonce.data(), 12);
    // The sealed output is the ciphertext followed by the 16-byte tag, as the expected strings
    // show (`to_hex(c)` plus the tag).
    auto sealed = aes256gcm_seal(key, nonce, tc.plain, tc.aad);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(to_hex(*sealed), tc.expect);
    auto opened = aes256gcm_open(key, nonce, *sealed, tc.aad);
    ASSERT_TRUE(opened.has_value());
    // The opened plaintext comes back in a holder that is read through `span()`.
    EXPECT_EQ(std::vector<uint8_t>(opened->span().begin(), opened->span().end()), tc.plain);
    // Tampered associated data, a short input and a cut tag are all refused.
    auto other_aad = tc.aad;
    // One extra zero byte changes the associated data, and the tag check must notice it.
    other_aad.push_back(0);
    EXPECT_FALSE(aes256gcm_open(key, nonce, *sealed, other_aad).has_value());
    // 15 bytes cannot hold even the tag.
    EXPECT_FALSE(aes256gcm_open(key, nonce, std::span<const uint8_t>(*sealed).first(15), tc.aad));
    // Dropping the last byte leaves a shorter tag, which must not be accepted as valid.
    EXPECT_FALSE(aes256gcm_open(key, nonce,
                                std::span<const uint8_t>(*sealed).first(sealed->size() - 1), tc.aad));
  }
}

// RFC 8439: block function (2.3.2), encryption (2.4.2), and appendix A.1 vector 1.
TEST(ChaCha20, Rfc8439) {
  const auto key = range(0, 32);
  std::span<const uint8_t, 32> k(key.data(), 32);
  {
    const auto nonce = H("000000090000004a00000000");
    std::vector<uint8_t> block(64, 0);
    // XOR into a zero block leaves the keystream itself, so block-function vectors can be checked
    // this way.
    chacha20_xor(k, std::span<const uint8_t, 12>(nonce.data(), 12), 1, block);
    EXPECT_EQ(to_hex(block),
              "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4ed2826446079faa0914c2d7"
              "05d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
  }
  {
    const auto nonce = H("000000000000004a00000000");
    auto data = B("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for "
                  "the future, sunscreen would be it.");
    const auto plain = data;
    chacha20_xor(k, std::span<const uint8_t, 12>(nonce.data(), 12), 1, data);
    EXPECT_EQ(to_hex(data),
              "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593d"
              "abcd62b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16cc"
              "f806818ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d");
    // Running the same key, nonce and counter again restores the plaintext, because XOR with the
    // same keystream undoes itself.
    chacha20_xor(k, std::span<const uint8_t, 12>(nonce.data(), 12), 1, data);
    EXPECT_EQ(data, plain);
  }
  {
    const auto zero_key = repeat(0, 32);
    const auto zero_nonce = repeat(0, 12);
    std::vector<uint8_t> block(64, 0);
    // Counter 0 selects the very first keystream block.
    chacha20_xor(std::span<const uint8_t, 32>(zero_key.data(), 32),
                 std::span<const uint8_t, 12>(zero_nonce.data(), 12), 0, block);
    EXPECT_EQ(to_hex(block),
              "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e0"
              "3fb8d84a376a43b8f41518a11cc387b669b2ee6586");
  }
}

TEST(ChaCha20, CounterSelectsTheBlock) {
  // Starting at counter 2 must equal the second half of a two-block stream from counter 1.
  const auto key = range(3, 32);
  const auto nonce = range(9, 12);
  std::span<const uint8_t, 32> k(key.data(), 32);
  std::span<const uint8_t, 12> n(nonce.data(), 12);
  std::vector<uint8_t> two(128, 0), second(64, 0);
  // 128 bytes from counter 1 cover keystream blocks 1 and 2. Starting at counter 2 must reproduce
  // bytes 64 to 127.
  chacha20_xor(k, n, 1, two);
  chacha20_xor(k, n, 2, second);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), two.begin() + 64));
}

}  // namespace
}  // namespace quorvane::crypto
