// NIP-44 version 2: the published vectors, our size limits and refusal order, tampering, and
// payloads opened by nostr-tools and from nostr-tools.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "encoding/base64.h"
#include "encoding/hex.h"
#include "net/nostr/event.h"
#include "net/nostr/key.h"
#include "net/nostr/nip44.h"
#include "platform/random.h"
#include "support/test_env.h"

namespace {

namespace qt = quorvane::testing;
namespace nip44 = quorvane::net::nostr::nip44;
using nip44::ConversationKey;
using quorvane::net::nostr::event::hex;
using quorvane::net::nostr::event::unhex;
using quorvane::net::nostr::key::EphemeralNostrKey;

using Bytes = std::vector<uint8_t>;

// Turns a hex string into 32 bytes and dereferences the result unchecked, so callers pass exactly
// 64 hex characters.
std::array<uint8_t, 32> h32(const std::string& s) {
  return *unhex<32>(s);
}

Bytes bytes_of(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Wraps 32 raw bytes as a conversation key directly; no derivation happens. The tests pass either
// published keys or filler such as 64 '1' characters, which gives 32 bytes of 0x11.
ConversationKey ck(const std::string& hex_key) {
  return ConversationKey::from_bytes(h32(hex_key));
}

// Only the "v2" section of the vector file is used. Every test reaching it first checks through
// QV_SKIP_WITHOUT_VECTORS that the directory exists.
nlohmann::json vectors(const std::filesystem::path& dir) {
  return nlohmann::json::parse(qt::read_text(dir / "nip44.vectors.json"))["v2"];
}

// A payload sealed by hand from the published construction, with whatever padded plaintext the
// test needs (lengths and prefixes our sealing refuses to write).
std::string seal_raw(const ConversationKey& key, const std::array<uint8_t, 32>& nonce,
                     Bytes padded) {
  // Derives the per-message ChaCha key, ChaCha nonce and HMAC key from the conversation key and
  // nonce, exactly as encryption would, so a payload built here differs only in the padded
  // plaintext it carries.
  const auto keys = nip44::message_keys(key, nonce);
  // Encrypts the padded buffer in place, starting the counter at 0. The MAC below must therefore
  // be computed over ciphertext, not plaintext.
  quorvane::crypto::chacha20_xor(keys.chacha_key.span(), keys.chacha_nonce.span(), 0, padded);
  // The tag covers the nonce together with the ciphertext, so changing either one breaks
  // verification.
  const auto tag = nip44::mac(keys.hmac_key.span(), nonce, padded);
  // The layout is the version byte 2, the 32-byte nonce, the ciphertext and the tag, in that
  // order.
  Bytes payload = {2};
  payload.insert(payload.end(), nonce.begin(), nonce.end());
  payload.insert(payload.end(), padded.begin(), padded.end());
  payload.insert(payload.end(), tag.begin(), tag.end());
  return quorvane::encoding::base64_encode(payload);
}

// An empty string means the payload opened. Any refusal yields its message, so expectations can
// compare text directly.
std::string decrypt_error(const ConversationKey& key, std::string_view payload) {
  auto r = nip44::decrypt(key, payload);
  return r ? "" : r.error().message();
}

TEST(Nip44Vectors, ConversationKeys) {
  QV_SKIP_WITHOUT_VECTORS(dir);
  const auto v = vectors(dir);
  for (const auto& c : v["valid"]["get_conversation_key"]) {
    // Derives from the vector's own secret and the peer's x-only public key.
    auto key = ConversationKey::derive(h32(c["sec1"]), h32(c["pub2"]));
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(hex(key->bytes()), c["conversation_key"].get<std::string>());
  }
  for (const auto& c : v["invalid"]["get_conversation_key"]) {
    auto key = ConversationKey::derive(h32(c["sec1"]), h32(c["pub2"]));
    ASSERT_FALSE(key) << c["note"];
    const std::string note = c["note"];
    // Invalid vectors are sorted by their note: any note naming sec1 expects the secret-scalar
    // refusal, and every other note expects the peer-point refusal.
    const bool bad_secret = note.find("sec1") != std::string::npos;
    EXPECT_EQ(key.error().message(), bad_secret ? "nip44: our secret is not a valid scalar"
                                                : "nip44: peer key is not a valid point")
        << note;
  }
}

TEST(Nip44Vectors, MessageKeysAndPadding) {
  QV_SKIP_WITHOUT_VECTORS(dir);
  const auto v = vectors(dir);
  const auto& mk = v["valid"]["get_message_keys"];
  const auto key = ck(mk["conversation_key"]);
  ASSERT_FALSE(mk["keys"].empty());
  for (const auto& c : mk["keys"]) {
    const auto keys = nip44::message_keys(key, h32(c["nonce"]));
    EXPECT_EQ(hex(keys.chacha_key.span()), c["chacha_key"].get<std::string>());
    EXPECT_EQ(hex(keys.chacha_nonce.span()), c["chacha_nonce"].get<std::string>());
    EXPECT_EQ(hex(keys.hmac_key.span()), c["hmac_key"].get<std::string>());
  }
  ASSERT_FALSE(v["valid"]["calc_padded_len"].empty());
  for (const auto& c : v["valid"]["calc_padded_len"]) {
    EXPECT_EQ(nip44::padded_len(c[0].get<size_t>()), c[1].get<size_t>()) << c[0];
  }
  // Local expectations beside the published table. Lengths up to 32 pad to 32; past 256 they round
  // up in larger steps, for example 257 to 320 and 1000 to 1024.
  for (const auto& [n, padded] : std::vector<std::pair<size_t, size_t>>{{1, 32},
                                                                        {32, 32},
                                                                        {33, 64},
                                                                        {100, 128},
                                                                        {256, 256},
                                                                        {257, 320},
                                                                        {1000, 1024},
                                                                        {8192, 8192}}) {
    EXPECT_EQ(nip44::padded_len(n), padded) << n;
  }
}

TEST(Nip44Vectors, EncryptDecrypt) {
  QV_SKIP_WITHOUT_VECTORS(dir);
  const auto v = vectors(dir);
  for (const auto& c : v["valid"]["encrypt_decrypt"]) {
    const std::string plaintext = c["plaintext"];
    ASSERT_LE(plaintext.size(), nip44::kMaxPlaintext);
    // The peer's x-only key is computed from sec2 here, so the derivation path from two secrets is
    // exercised as well as the vector's expected key.
    auto key = ConversationKey::derive(
        h32(c["sec1"]), EphemeralNostrKey::from_secret_bytes(h32(c["sec2"]))->xonly_bytes());
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(hex(key->bytes()), c["conversation_key"].get<std::string>());
    // Supplying the vector's nonce makes sealing deterministic, so the payload must match the
    // published one byte for byte.
    auto payload = nip44::encrypt_with_nonce(*key, bytes_of(plaintext), h32(c["nonce"]));
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(*payload, c["payload"].get<std::string>());
    // The other side opens it with its own secret.
    auto key2 = ConversationKey::derive(
        h32(c["sec2"]), EphemeralNostrKey::from_secret_bytes(h32(c["sec1"]))->xonly_bytes());
    ASSERT_TRUE(key2);
    auto opened = nip44::decrypt(*key2, *payload);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, bytes_of(plaintext));
  }
}

// The long vectors exceed our 8192-byte limit: sealing refuses them, and their payloads (built
// here from the published construction) are refused when opened.
TEST(Nip44Vectors, LongMessagesAreRefused) {
  QV_SKIP_WITHOUT_VECTORS(dir);
  const auto v = vectors(dir);
  ASSERT_FALSE(v["valid"]["encrypt_decrypt_long_msg"].empty());
  for (const auto& c : v["valid"]["encrypt_decrypt_long_msg"]) {
    std::string plaintext;
    // The long plaintext is rebuilt by repeating the pattern; the hash check below confirms it was
    // rebuilt correctly.
    for (int i = 0; i < c["repeat"].get<int>(); ++i) plaintext += c["pattern"].get<std::string>();
    EXPECT_EQ(hex(quorvane::crypto::sha256(plaintext)), c["plaintext_sha256"].get<std::string>());
    const auto key = ck(c["conversation_key"]);
    const auto nonce = h32(c["nonce"]);
    auto sealed = nip44::encrypt_with_nonce(key, bytes_of(plaintext), nonce);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().message(), "nip44: plaintext length is out of range");

    // Builds the padded plaintext: two big-endian length bytes, then the text, then zeros up to
    // padded_len.
    Bytes padded(2 + nip44::padded_len(plaintext.size()), 0);
    padded[0] = static_cast<uint8_t>(plaintext.size() >> 8);
    padded[1] = static_cast<uint8_t>(plaintext.size());
    std::copy(plaintext.begin(), plaintext.end(), padded.begin() + 2);
    const std::string text = seal_raw(key, nonce, std::move(padded));
    // A matching payload hash shows that seal_raw reproduces the published construction, so the
    // refusal below comes from the size cap and not from a malformed payload.
    EXPECT_EQ(hex(quorvane::crypto::sha256(text)), c["payload_sha256"].get<std::string>());
    EXPECT_EQ(decrypt_error(key, text), "nip44: payload exceeds the size cap");
  }
}

TEST(Nip44Vectors, InvalidPayloadsAndLengths) {
  QV_SKIP_WITHOUT_VECTORS(dir);
  const auto v = vectors(dir);
  const auto& bad = v["invalid"]["decrypt"];
  // The count is pinned, so a vector file with more or fewer invalid cases fails here.
  ASSERT_EQ(bad.size(), 12u);
  for (const auto& c : bad) {
    const std::string note = c["note"];
    std::string expected;
    // The version-0 note must be tested before the general prefix, which would also match it and
    // map it to the encoding message.
    if (note.starts_with("unknown encryption version 0")) {
      expected = "nip44: unsupported payload version";
    } else if (note.starts_with("unknown encryption version")) {
      expected = "nip44: unsupported payload encoding";
    } else if (note.starts_with("invalid base64")) {
      expected = "nip44: payload is not valid base64";
    } else if (note.starts_with("invalid MAC")) {
      expected = "nip44: payload MAC does not verify";
    } else if (note.starts_with("invalid padding")) {
      expected = "nip44: declared plaintext length does not match the padding";
    } else if (note.starts_with("invalid payload length")) {
      expected = "nip44: payload is too short";
    }
    // A note matching none of the prefixes leaves expected empty and fails the test instead of
    // silently comparing against "".
    ASSERT_FALSE(expected.empty()) << "unclassified vector: " << note;
    EXPECT_EQ(decrypt_error(ck(c["conversation_key"]), c["payload"].get<std::string>()), expected)
        << note;
  }
  ASSERT_FALSE(v["invalid"]["encrypt_msg_lengths"].empty());
  const auto key = ck(std::string(64, '1'));
  for (const auto& len : v["invalid"]["encrypt_msg_lengths"]) {
    auto r = nip44::encrypt(key, Bytes(len.get<size_t>(), 'x'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "nip44: plaintext length is out of range");
  }
}

TEST(Nip44, SealAndOpenAcrossOurLimits) {
  // Two fresh key pairs; each side derives from its own secret and the other's public key.
  const auto a = *EphemeralNostrKey::generate();
  const auto b = *EphemeralNostrKey::generate();
  const auto ab = *ConversationKey::derive(a.secret(), b.xonly_bytes());
  const auto ba = *ConversationKey::derive(b.secret(), a.xonly_bytes());
  // Both directions must agree, or one side could not open what the other sealed.
  EXPECT_EQ(hex(ab.bytes()), hex(ba.bytes()));
  for (size_t n : {1, 32, 33, 256, 257, 8192}) {
    Bytes plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 7 + 1);
    auto payload = nip44::encrypt(ab, plain);
    ASSERT_TRUE(payload) << payload.error();
    // The raw payload is 1 version byte, 32 nonce bytes, 2 length bytes, the padding and a 32-byte
    // tag, which is 67 plus padded_len. For n = 1: 67 + 32 = 99 bytes, and (99 + 2) / 3 * 4 = 132
    // base64 characters.
    const size_t raw = 67 + nip44::padded_len(n);
    EXPECT_EQ(payload->size(), (raw + 2) / 3 * 4) << n;
    auto opened = nip44::decrypt(ba, *payload);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, plain);
    if (n == 1) {
      EXPECT_EQ(payload->size(), 132u);
    }
    if (n == 8192) {
      // For n = 8192: 67 + 8192 = 8259 bytes, and (8259 + 2) / 3 * 4 = 11012.
      EXPECT_EQ(payload->size(), 11012u);
    }
  }
  // Plaintexts are bytes, not text.
  const Bytes binary = {0x00, 0xFF, 0xC3};
  EXPECT_EQ(*nip44::decrypt(ba, *nip44::encrypt(ab, binary)), binary);
  // Fresh nonces: the same plaintext seals differently.
  EXPECT_NE(*nip44::encrypt(ab, binary), *nip44::encrypt(ab, binary));
}

TEST(Nip44, RefusalsInTheirOrder) {
  const auto key = ck(std::string(64, '2'));
  std::array<uint8_t, 32> nonce{};
  nonce[0] = 9;
  // Out-of-range plaintexts are refused before anything else happens, even a nonce draw.
  {
    int draws = 0;
    // Replaces the random source with a counter that yields success without filling the buffer;
    // any nonce draw made by the refused calls below would show up in draws.
    quorvane::platform::set_random_source_for_tests([&](std::span<uint8_t>) -> quorvane::Status {
      ++draws;
      return {};
    });
    EXPECT_EQ(nip44::encrypt(key, Bytes{}).error().message(),
              "nip44: plaintext length is out of range");
    EXPECT_EQ(nip44::encrypt(key, Bytes(8193, 1)).error().message(),
              "nip44: plaintext length is out of range");
    // Restores the normal random source before asserting, so a failed expectation does not leave
    // the hook installed for later tests.
    quorvane::platform::set_random_source_for_tests({});
    EXPECT_EQ(draws, 0);
  }
  EXPECT_EQ(nip44::encrypt_with_nonce(key, Bytes(8193, 1), nonce).error().message(),
            "nip44: plaintext length is out of range");

  // Sealed with a fixed nonce, so the tampering below starts from the same payload on every run.
  const std::string good = *nip44::encrypt_with_nonce(key, bytes_of("hello"), nonce);
  ASSERT_TRUE(nip44::decrypt(key, good));
  EXPECT_EQ(decrypt_error(key, ""), "nip44: payload is too short");
  // A leading '#' is refused as an unsupported encoding before any base64 decoding is attempted.
  EXPECT_EQ(decrypt_error(key, "#" + good.substr(1)), "nip44: unsupported payload encoding");
  // Replacing the last group with "A===" leaves one data character before the padding, which
  // decodes to no whole byte.
  EXPECT_EQ(decrypt_error(key, good.substr(0, good.size() - 4) + "A==="),
            "nip44: payload is not valid base64");
  // Trailing whitespace is not tolerated.
  EXPECT_EQ(decrypt_error(key, good + " "), "nip44: payload is not valid base64");
  // '-' lies outside the standard base64 alphabet.
  EXPECT_EQ(decrypt_error(key, good.substr(0, 10) + "-" + good.substr(11)),
            "nip44: payload is not valid base64");
  // Non-canonical padding bits: 100 bytes end in "xx==" whose spare bits must be zero.
  {
    // 100 bytes leave one byte in the last group, so the second character carries four spare bits.
    // 'g' has them clear; 'h' sets one.
    const std::string hundred = quorvane::encoding::base64_encode(Bytes(100, 2));
    ASSERT_TRUE(hundred.ends_with("Ag=="));
    EXPECT_EQ(decrypt_error(key, hundred.substr(0, hundred.size() - 4) + "Ah=="),
              "nip44: payload is not valid base64");
  }
  // 98 bytes decode cleanly but are too few for a payload.
  EXPECT_EQ(decrypt_error(key, quorvane::encoding::base64_encode(Bytes(98, 2))),
            "nip44: payload is too short");
  // The size cap is measured before anything else, in characters.
  EXPECT_EQ(decrypt_error(key, std::string(33284, 'A')), "nip44: unsupported payload version");
  EXPECT_EQ(decrypt_error(key, std::string(33285, 'A')), "nip44: payload exceeds the size cap");
  // One character more than the longest accepted length is refused, whatever its first character;
  // the cap comes before the '#' check.
  EXPECT_EQ(decrypt_error(key, "#" + std::string(33284, 'A')),
            "nip44: payload exceeds the size cap");
  // 33284 two-byte characters are 66568 bytes but within the cap: they fail as base64.
  std::string wide;
  // 66568 bytes but only 33284 characters, so the cap counts characters rather than bytes. Passing
  // the cap, the text then fails base64 decoding.
  for (int i = 0; i < 33284; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(decrypt_error(key, wide), "nip44: payload is not valid base64");

  // Any flipped bit of nonce, ciphertext or tag breaks the MAC; the version byte is checked
  // first.
  Bytes raw = *quorvane::encoding::base64_decode(good);
  // Flips the lowest and highest bit of every byte. Byte 0 is the version and must give the
  // version error; every later byte is covered by the MAC.
  for (size_t i = 0; i < raw.size(); ++i) {
    for (int bit : {0, 7}) {
      Bytes t = raw;
      t[i] ^= static_cast<uint8_t>(1 << bit);
      const std::string msg = decrypt_error(key, quorvane::encoding::base64_encode(t));
      EXPECT_EQ(
          msg, i == 0 ? "nip44: unsupported payload version" : "nip44: payload MAC does not verify")
          << "byte " << i;
    }
  }
  // Another conversation key cannot open it.
  EXPECT_EQ(decrypt_error(ck(std::string(64, '3')), good), "nip44: payload MAC does not verify");
}

// A correctly authenticated payload whose declared length disagrees with its padding.
TEST(Nip44, DeclaredLengthMustMatchThePadding) {
  const auto key = ck(std::string(64, '4'));
  std::array<uint8_t, 32> nonce{};
  nonce[5] = 1;
  // Builds an authenticated payload whose declared length and padding size are chosen freely, with
  // every body byte set to 'a'.
  auto forge = [&](uint16_t declared, size_t padded_bytes) {
    Bytes padded(2 + padded_bytes, 0x61);
    padded[0] = static_cast<uint8_t>(declared >> 8);
    padded[1] = static_cast<uint8_t>(declared);
    return seal_raw(key, nonce, std::move(padded));
  };
  const std::string mismatch = "nip44: declared plaintext length does not match the padding";
  // A declared length of 0 is refused even with 32 bytes of padding. 33 pads to 64, not 32, and 32
  // pads to 32, not 64.
  EXPECT_EQ(decrypt_error(key, forge(0, 32)), mismatch);
  EXPECT_EQ(decrypt_error(key, forge(33, 32)), mismatch);
  EXPECT_EQ(decrypt_error(key, forge(32, 64)), mismatch);
  EXPECT_EQ(decrypt_error(key, forge(8193, 8192)), mismatch);  // 8193 pads to 9216
  EXPECT_EQ(decrypt_error(key, forge(8193, 9216)), mismatch);
  // Padding bytes themselves are not inspected (here they are 'a', not zero).
  auto ok = nip44::decrypt(key, forge(3, 32));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, bytes_of("aaa"));
  // 8192 is the largest accepted length and fills its padding exactly.
  EXPECT_EQ(nip44::decrypt(key, forge(8192, 8192))->size(), 8192u);
}

TEST(Nip44, KeysAndErrorsShowNoSecret) {
  std::array<uint8_t, 32> zero{},
      peer = h32("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  // A zero secret is refused as a scalar before the peer key matters.
  EXPECT_EQ(ConversationKey::derive(zero, peer).error(),
            quorvane::Error::validation("nip44: our secret is not a valid scalar"));
  std::array<uint8_t, 32> one{};
  one[31] = 1;
  std::array<uint8_t, 32> not_x{};
  not_x[31] = 5;  // x = 5: 125 + 7 is not a square mod p
  EXPECT_EQ(ConversationKey::derive(one, not_x).error().message(),
            "nip44: peer key is not a valid point");
  const auto key = *ConversationKey::derive(one, peer);
  std::ostringstream os;
  // Streaming either key type prints a redacted tag instead of bytes.
  os << key << " " << nip44::message_keys(key, peer);
  EXPECT_EQ(os.str(), "ConversationKey(<redacted>) MessageKeys(<redacted>)");
  EXPECT_EQ(key.debug(), "ConversationKey(<redacted>)");
}

TEST(Nip44Oracle, PayloadsCrossDecryptWithNostrTools) {
  // The cross-check needs the Node packages under tests/oracle; without them the test is skipped
  // rather than failed.
  if (!qt::oracle_dir()) GTEST_SKIP() << "tests/oracle/node_modules absent (run npm ci there)";
  const auto ours = *EphemeralNostrKey::generate();
  const auto theirs = *EphemeralNostrKey::generate();
  const auto key = *ConversationKey::derive(ours.secret(), theirs.xonly_bytes());
  const std::vector<std::string> texts = {
      "a",
      "{\"v\":1,\"k\":1,\"net\":\"testnet\",\"tier\":100000,\"exp\":1700003600}",
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \"quoted\" \\ \n\t",
      std::string(32, 'x'),
      std::string(33, 'y'),
      std::string(257, 'z'),
      std::string(8192, 'w'),
  };
  nlohmann::json in;
  in["decrypt"] = nlohmann::json::array();
  for (const auto& t : texts) {
    // The oracle opens each payload with the other side's secret and our public key, deriving the
    // same conversation key from its side.
    in["decrypt"].push_back({{"secret", hex(theirs.secret())},
                             {"peer", hex(ours.xonly_bytes())},
                             {"payload", *nip44::encrypt(key, bytes_of(t))}});
  }
  // A tampered payload must be refused there as well.
  std::string tampered = *nip44::encrypt(key, bytes_of("tamper"));
  // Swaps character 50 for another base64 letter, which changes the decoded bytes, so the MAC no
  // longer verifies.
  tampered[50] = tampered[50] == 'A' ? 'B' : 'A';
  in["decrypt"].push_back(
      {{"secret", hex(theirs.secret())}, {"peer", hex(ours.xonly_bytes())}, {"payload", tampered}});
  in["encrypt"] = nlohmann::json::array();
  for (const auto& t : texts) {
    in["encrypt"].push_back({{"secret", hex(theirs.secret())},
                             {"peer", hex(ours.xonly_bytes())},
                             {"plaintext", t},
                             {"nonce", nullptr}});
  }
  // Sends one JSON request holding a decrypt list and an encrypt list. The reply lists a plaintext
  // per decrypt entry and a payload per encrypt entry, in the same order.
  auto out = qt::run_oracle("nostr_events.mjs", in.dump());
  ASSERT_TRUE(out) << "oracle failed";
  const auto res = nlohmann::json::parse(*out);
  // One more decrypt result than texts: the tampered payload is last.
  ASSERT_EQ(res["decrypt"].size(), texts.size() + 1);
  ASSERT_EQ(res["encrypt"].size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(res["decrypt"][i], texts[i]) << i;
    auto opened = nip44::decrypt(key, res["encrypt"][i].get<std::string>());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, bytes_of(texts[i])) << i;
  }
  // The oracle reports the tampered payload as null, meaning it refused to open it.
  EXPECT_TRUE(res["decrypt"][texts.size()].is_null());
}

}  // namespace
