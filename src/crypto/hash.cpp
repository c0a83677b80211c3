/*
 * Wraps OpenSSL 3's EVP interfaces for SHA-256, SHA-1, HMAC, HKDF, PBKDF2, AES-256-GCM and
 * ChaCha20. Each algorithm is fetched once into a function-local static and never released, while
 * per-call contexts are owned by unique_ptr with the matching free function. One thread-local
 * digest context serves sha256 and tagged_hash. TagCache keeps one prefix context per BIP-340 tag
 * under a mutex, and tagged_hash copies from it. OpenSSL failures in the hashing and derivation
 * paths abort the process; only the AES-GCM functions report failure to the caller, as an error or
 * an empty optional.
 */
#include "crypto/hash.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace quorvane::crypto {

namespace {

// These primitives cannot fail on valid input; a failure means libcrypto itself is broken (out of
// memory, provider missing), and no caller could do anything sensible with it.
[[noreturn]] void openssl_broken() { std::abort(); }

// EVP calls return 1 on success and 0 or a negative value otherwise, so anything but 1 aborts.
inline void need(int ok) {
  if (ok != 1) openssl_broken();
}

// Algorithms are fetched once: implicit fetches on every call cost more than hashing 64 bytes.
// The objects live for the whole process on purpose (freeing them after OpenSSL's own exit
// handler has run would touch released provider state).
const EVP_MD* md_sha256() {
  // The lambda runs once. C++ initialises a function-local static thread-safely, so concurrent
  // first callers still fetch only once.
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) openssl_broken();
    return m;
  }();
  return md;
}

EVP_MAC* mac_hmac() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m == nullptr) openssl_broken();
    return m;
  }();
  return mac;
}

// kdf_named fetches on every call; the caching lives only in the statics of kdf_hkdf and
// kdf_pbkdf2, which call it.
EVP_KDF* kdf_named(const char* name) {
  EVP_KDF* k = EVP_KDF_fetch(nullptr, name, nullptr);
  if (k == nullptr) openssl_broken();
  return k;
}

EVP_KDF* kdf_hkdf() {
  static EVP_KDF* k = kdf_named("HKDF");
  return k;
}

EVP_KDF* kdf_pbkdf2() {
  static EVP_KDF* k = kdf_named("PBKDF2");
  return k;
}

const EVP_CIPHER* cipher_named(const char* name) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (c == nullptr) openssl_broken();
  return c;
}

const EVP_CIPHER* cipher_aes256gcm() {
  static const EVP_CIPHER* c = cipher_named("AES-256-GCM");
  return c;
}

const EVP_CIPHER* cipher_chacha20() {
  static const EVP_CIPHER* c = cipher_named("ChaCha20");
  return c;
}

// Deleters that let unique_ptr free each EVP context with its own free function on every return
// path, including the early returns in the AES-GCM code.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

MdCtx new_md_ctx() {
  MdCtx c(EVP_MD_CTX_new());
  if (!c) openssl_broken();
  return c;
}

CipherCtx new_cipher_ctx() {
  CipherCtx c(EVP_CIPHER_CTX_new());
  if (!c) openssl_broken();
  return c;
}

// One reusable digest context per thread for the one-shot hashes.
EVP_MD_CTX* thread_md_ctx() {
  // Each thread gets its own context, created on first use and freed at thread exit. It keeps
  // whatever state the last call left, so each user must re-initialise it or overwrite it by
  // copying before use.
  thread_local MdCtx ctx = new_md_ctx();
  return ctx.get();
}

// OpenSSL treats a null key/buffer as "not given"; an empty one must still be a real pointer.
const uint8_t kEmpty[1] = {0};
inline const uint8_t* ptr(std::span<const uint8_t> s) { return s.empty() ? kEmpty : s.data(); }
// OSSL_PARAM takes non-const pointers even for input.
inline void* mptr(std::span<const uint8_t> s) { return const_cast<uint8_t*>(ptr(s)); }

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Hash32 digest_with(EVP_MD_CTX* ctx, std::span<const uint8_t> data) {
  // Re-initialising discards whatever the shared thread context held, including a tag prefix
  // copied in by tagged_hash.
  need(EVP_DigestInit_ex2(ctx, md_sha256(), nullptr));
  // Empty data skips Update, and the result is the digest of the empty message.
  if (!data.empty()) need(EVP_DigestUpdate(ctx, data.data(), data.size()));
  Hash32 out;
  unsigned int len = 0;
  need(EVP_DigestFinal_ex(ctx, out.data(), &len));
  return out;
}

template <size_t N>
std::array<uint8_t, N> hmac(const char* digest, std::span<const uint8_t> key,
                            std::span<const uint8_t> data) {
  MacCtx ctx(EVP_MAC_CTX_new(mac_hmac()));
  if (!ctx) openssl_broken();
  // The digest is named per call, so the one cached HMAC algorithm serves both SHA256 and SHA512.
  // Size 0 makes OpenSSL take the string's own length.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end()};
  need(EVP_MAC_init(ctx.get(), ptr(key), key.size(), params));
  if (!data.empty()) need(EVP_MAC_update(ctx.get(), data.data(), data.size()));
  std::array<uint8_t, N> out;
  size_t len = 0;
  need(EVP_MAC_final(ctx.get(), out.data(), &len, out.size()));
  // N must equal the digest size: 32 for SHA256, 64 for SHA512. A mismatch aborts instead of
  // returning a partly filled array.
  if (len != N) openssl_broken();
  return out;
}

void hkdf(int mode, std::span<const uint8_t> salt, std::span<const uint8_t> key,
          std::span<const uint8_t> info, std::span<uint8_t> out) {
  KdfCtx ctx(EVP_KDF_CTX_new(kdf_hkdf()));
  if (!ctx) openssl_broken();
  // At most five parameters plus the terminator: mode, digest and key, then salt and info only
  // when the mode uses them.
  OSSL_PARAM params[6];
  size_t n = 0;
  // The parameters point at the local mode and at the spans, so these must stay alive until
  // EVP_KDF_derive returns, as they do within this frame.
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mptr(key), key.size());
  // Expand-only treats the key as the PRK and takes no salt; extract-only takes no info.
  if (mode != EVP_KDF_HKDF_MODE_EXPAND_ONLY)
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mptr(salt), salt.size());
  if (mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY)
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mptr(info), info.size());
  params[n] = OSSL_PARAM_construct_end();
  need(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params));
}

void pbkdf2(const char* digest, std::span<const uint8_t> password, std::span<const uint8_t> salt,
            uint32_t iterations, std::span<uint8_t> out) {
  // Zero iterations or an empty output abort before OpenSSL sees them.
  if (iterations == 0 || out.empty()) openssl_broken();
  KdfCtx ctx(EVP_KDF_CTX_new(kdf_pbkdf2()));
  if (!ctx) openssl_broken();
  // OSSL_KDF_PARAM_ITER is built as a uint64, so the count is widened into a local the parameter
  // can point to.
  uint64_t iter = iterations;
  // PKCS#5 mode: no SP 800-132 minimums (BIP-39 uses an 8-byte salt; test vectors use 1 round).
  int pkcs5 = 1;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, mptr(password), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mptr(salt), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end()};
  need(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params));
}

// Cached tagged-hash prefixes: a digest context that has absorbed SHA256(tag) || SHA256(tag).
// Entries are never removed; the set of tags is small and fixed by the code.
class TagCache {
 public:
  const EVP_MD_CTX* get(std::string_view tag) {
    std::lock_guard<std::mutex> lock(mu_);
    // Each lookup copies the tag into a std::string key, whether or not it is cached.
    auto it = map_.find(std::string(tag));
    if (it != map_.end()) return it->second;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) openssl_broken();
    // sha256 here uses the calling thread's shared context. This happens before tagged_hash copies
    // the prefix into that same context.
    const Hash32 th = sha256(tag);
    need(EVP_DigestInit_ex2(ctx, md_sha256(), nullptr));
    // Two copies of the 32-byte tag hash are exactly 64 bytes, one SHA-256 block, so the cached
    // context holds a finished compression state with nothing buffered.
    need(EVP_DigestUpdate(ctx, th.data(), th.size()));
    need(EVP_DigestUpdate(ctx, th.data(), th.size()));
    map_.emplace(std::string(tag), ctx);
    return ctx;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, EVP_MD_CTX*> map_;
};

TagCache& tag_cache() {
  // Deliberately never destroyed (see the fetched algorithms above).
  static TagCache* cache = new TagCache;
  return *cache;
}

}  // namespace

// After the first call on each thread, sha256 reuses that thread's context and allocates nothing.
Hash32 sha256(std::span<const uint8_t> data) { return digest_with(thread_md_ctx(), data); }

Hash32 sha256(std::string_view data) { return sha256(as_bytes(data)); }

// Hash32 converts to a span, so the second pass hashes the 32 bytes of the first.
Hash32 sha256d(std::span<const uint8_t> data) {
  const Hash32 once = sha256(data);
  return sha256(once);
}

std::array<uint8_t, 20> sha1(std::string_view data) {
  // SHA-1 has its own cached fetch. EVP_Digest makes a temporary context per call instead of using
  // the thread-local one.
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    if (m == nullptr) openssl_broken();
    return m;
  }();
  std::array<uint8_t, 20> out{};
  unsigned int len = 0;
  need(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr));
  if (len != out.size()) openssl_broken();
  return out;
}

// ctx_ is a void* in the header, and each member casts it back to EVP_MD_CTX*. The constructor
// allocates and initialises, so update can be called at once.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) openssl_broken();
  need(EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), md_sha256(), nullptr));
}

// Sha256 cannot be copied, so exactly one object frees each context.
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

Sha256& Sha256::update(std::span<const uint8_t> data) {
  if (!data.empty()) need(EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()));
  return *this;
}

Sha256& Sha256::update(std::string_view data) { return update(as_bytes(data)); }

// Example: update("ab").update("c") then finish() gives SHA-256("abc"), and a following update
// starts a new message.
Hash32 Sha256::finish() {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  Hash32 out;
  unsigned int len = 0;
  need(EVP_DigestFinal_ex(ctx, out.data(), &len));
  // Ready for a fresh message.
  need(EVP_DigestInit_ex2(ctx, md_sha256(), nullptr));
  return out;
}

Hash32 tagged_hash(std::string_view tag, std::span<const uint8_t> msg) {
  return tagged_hash(tag, {msg});
}

Hash32 tagged_hash(std::string_view tag, std::initializer_list<std::span<const uint8_t>> pieces) {
  // The prefix must be fetched before the thread context is touched, because building a new cache
  // entry calls sha256, which re-initialises that same thread context.
  const EVP_MD_CTX* prefix = tag_cache().get(tag);
  EVP_MD_CTX* ctx = thread_md_ctx();
  // Copying only reads the cached context, so threads may share it.
  need(EVP_MD_CTX_copy_ex(ctx, prefix));
  for (auto piece : pieces)
    if (!piece.empty()) need(EVP_DigestUpdate(ctx, piece.data(), piece.size()));
  Hash32 out;
  unsigned int len = 0;
  need(EVP_DigestFinal_ex(ctx, out.data(), &len));
  return out;
}

Hash32 hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return hmac<32>("SHA256", key, data);
}

Hash64 hmac_sha512(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return hmac<64>("SHA512", key, data);
}

Hash32 hkdf_sha256_extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  Hash32 prk;
  // Extract yields the 32-byte PRK; info plays no part and is passed empty.
  hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, prk);
  return prk;
}

void hkdf_sha256_expand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                        std::span<uint8_t> out) {
  // An empty output returns before reaching OpenSSL. 255 * 32 = 8160 bytes is HKDF's maximum for a
  // 32-byte hash.
  if (out.empty()) return;
  if (out.size() > 255 * 32) openssl_broken();
  hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, out);
}

void hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                 std::span<const uint8_t> info, std::span<uint8_t> out) {
  if (out.empty()) return;
  if (out.size() > 255 * 32) openssl_broken();
  hkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, salt, ikm, info, out);
}

void pbkdf2_sha256(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                   uint32_t iterations, std::span<uint8_t> out) {
  pbkdf2("SHA256", password, salt, iterations, out);
}

void pbkdf2_sha512(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                   uint32_t iterations, std::span<uint8_t> out) {
  pbkdf2("SHA512", password, salt, iterations, out);
}

Result<std::vector<uint8_t>> aes256gcm_seal(std::span<const uint8_t, 32> key,
                                            std::span<const uint8_t, 12> nonce,
                                            std::span<const uint8_t> plaintext,
                                            std::span<const uint8_t> aad) {
  // Every failure path returns the same Abort error.
  auto failed = [] { return fail(Error::abort("AES-256-GCM seal failed")); };
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return failed();
  if (EVP_EncryptInit_ex2(ctx.get(), cipher_aes256gcm(), key.data(), nonce.data(), nullptr) != 1)
    return failed();
  int len = 0;
  // AAD goes in first with a null output buffer, which GCM treats as data that is authenticated
  // but not encrypted. Empty AAD is skipped.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return failed();
  if (plaintext.size() > static_cast<size_t>(INT32_MAX) - 16 || aad.size() > INT32_MAX)
    return failed();
  // GCM ciphertext has the plaintext's length, and the extra 16 bytes hold the tag: a 5-byte
  // plaintext gives 21 bytes.
  std::vector<uint8_t> out(plaintext.size() + 16);
  size_t written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1)
      return failed();
    written = static_cast<size_t>(len);
  }
  // For GCM, Final writes nothing but must run before the tag can be read; written must then equal
  // the plaintext length.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) return failed();
  written += static_cast<size_t>(len);
  if (written != plaintext.size()) return failed();
  // The tag is written directly after the ciphertext, which is the layout aes256gcm_open expects.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + written) != 1)
    return failed();
  return out;
}

std::optional<SecretBytes> aes256gcm_open(std::span<const uint8_t, 32> key,
                                          std::span<const uint8_t, 12> nonce,
                                          std::span<const uint8_t> ciphertext_and_tag,
                                          std::span<const uint8_t> aad) {
  // Fewer than 16 bytes leave no room for a tag; exactly 16 means an empty plaintext.
  if (ciphertext_and_tag.size() < 16) return std::nullopt;
  if (ciphertext_and_tag.size() > static_cast<size_t>(INT32_MAX) || aad.size() > INT32_MAX)
    return std::nullopt;
  // Example: a 21-byte input gives n = 5 bytes of ciphertext followed by the 16-byte tag.
  const size_t n = ciphertext_and_tag.size() - 16;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_DecryptInit_ex2(ctx.get(), cipher_aes256gcm(), key.data(), nonce.data(), nullptr) != 1)
    return std::nullopt;
  int len = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return std::nullopt;
  // The plaintext is held as a secret from the start so a refused blob leaves nothing behind.
  SecretBytes out(n);
  size_t written = 0;
  if (n != 0) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext_and_tag.data(),
                          static_cast<int>(n)) != 1)
      return std::nullopt;
    written = static_cast<size_t>(len);
  }
  // The tag is copied into a local buffer because the ctrl call takes a non-const pointer.
  uint8_t tag[16];
  std::memcpy(tag, ciphertext_and_tag.data() + n, 16);
  // The expected tag must be set before Final, since Final is where GCM compares it. On a mismatch
  // nothing is returned and the decrypted bytes in out are dropped.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1) return std::nullopt;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) return std::nullopt;
  written += static_cast<size_t>(len);
  if (written != n) return std::nullopt;
  return out;
}

void chacha20_xor(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce,
                  uint32_t counter, std::span<uint8_t> data) {
  // Empty data returns before any context is created.
  if (data.empty()) return;
  // OpenSSL's ChaCha20 IV is the 32-bit block counter (little-endian) followed by the nonce.
  uint8_t iv[16];
  // Example: counter 1 gives IV bytes 01 00 00 00, followed by the 12 nonce bytes.
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<uint8_t>(counter >> (8 * i));
  std::memcpy(iv + 4, nonce.data(), 12);
  CipherCtx ctx = new_cipher_ctx();
  need(EVP_EncryptInit_ex2(ctx.get(), cipher_chacha20(), key.data(), iv, nullptr));
  // In-place is allowed for stream ciphers; feed in chunks that fit an int.
  size_t off = 0;
  while (off < data.size()) {
    // Each update takes at most 1 << 30 bytes, which is below INT_MAX. One context spans all
    // chunks, so the block counter carries on across them.
    const size_t chunk = std::min<size_t>(data.size() - off, size_t{1} << 30);
    int len = 0;
    need(EVP_EncryptUpdate(ctx.get(), data.data() + off, &len, data.data() + off,
                           static_cast<int>(chunk)));
    off += chunk;
  }
  wipe(iv, sizeof iv);
}

}  // namespace quorvane::crypto
