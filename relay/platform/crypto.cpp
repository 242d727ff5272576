/*
 * Wraps OpenSSL 3 for Ed25519 keys and signatures, SHA-256 and MD5 digests, HMAC, CRC-32, random
 * bytes, UUID text and constant-time comparison. Digests and the HMAC algorithm are fetched once
 * into function-local statics. Each digest length keeps one reusable context per thread, while
 * signing, verifying and HMAC build a fresh context on every call. Failures that only a broken
 * library can cause go to cryptoFailure and abort. Bad caller input, such as a wrong key or seed
 * length or an invalid point, comes back as an error or false, after the OpenSSL error queue is
 * cleared.
 */
#include "relay/platform/crypto.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace platform {
namespace {

// Reached only where the library itself failed (fetch, context allocation, digest, RNG), so a
// caller never gets back a zero-filled array that looks like a real digest.
[[noreturn]] void cryptoFailure(const char* what) {
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

// OpenSSL refuses null pointers in places where an empty input is legal.
const unsigned char* dataOf(byteView v) {
  // Any non-null address will do: with a size of zero OpenSSL reads none of its bytes.
  static const unsigned char empty = 0;
  return v.empty() ? &empty : v.data();
}

// These deleters let unique_ptr release OpenSSL objects on every return path, including the early
// error returns below.
struct pkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct mdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct macCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;
using mdCtxPtr = std::unique_ptr<EVP_MD_CTX, mdCtxFree>;
using macCtxPtr = std::unique_ptr<EVP_MAC_CTX, macCtxFree>;

// Fetched once: implicit fetching on every call costs a provider lookup.
// Kept for the life of the process.
const EVP_MD* fetchDigest(const char* name) {
  // Caches nothing by itself; sha256 and md5 keep the result in their own function-local statics,
  // so each digest is fetched once per process and never freed.
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) cryptoFailure(name);
  return md;
}

const EVP_MAC* hmacAlgorithm() {
  // The lambda runs once, on the first call, through the static's one-time initialisation; the
  // EVP_MAC is never freed.
  static EVP_MAC* const mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m == nullptr) cryptoFailure("HMAC fetch");
    return m;
  }();
  return mac;
}

// Each thread keeps one context per digest (the digests differ in size, so
// each has its own instantiation): a fresh context per call costs several
// allocations, and re-initialising one with the same digest costs none.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, byteView data) {
  // Created on a thread's first call for this N and freed when that thread exits; a null context
  // is caught by the check below.
  thread_local const mdCtxPtr ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, N> out{};
  unsigned int size = 0;
  // size != N also aborts, so a digest whose output length differs from N never returns a partly
  // filled array.
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), dataOf(data), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1 || size != N) {
    cryptoFailure(EVP_MD_get0_name(md));
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> hmac(const char* digestName, byteView key, byteView data) {
  // A new context on every call; the digest is named at init, so the one fetched HMAC serves both
  // the SHA256 and the SHA1 callers.
  macCtxPtr ctx(EVP_MAC_CTX_new(const_cast<EVP_MAC*>(hmacAlgorithm())));
  if (!ctx) cryptoFailure("HMAC context");
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName), 0),
      OSSL_PARAM_construct_end(),
  };
  std::array<std::uint8_t, N> out{};
  std::size_t size = 0;
  // A non-null key pointer even when empty: a null key means "keep the old key".
  if (EVP_MAC_init(ctx.get(), dataOf(key), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), dataOf(data), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &size, out.size()) != 1 || size != N) {
    cryptoFailure("HMAC");
  }
  return out;
}

pkeyPtr privateKeyFromSeed(byteView seed) {
  // Returns an empty pointer when OpenSSL refuses the seed, and every caller tests for that.
  // Callers check for 32 bytes first, so data() is never taken from an empty view here.
  return pkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

}  // namespace

result<ed25519KeyPair> ed25519KeyPairFromSeed(byteView seed) {
  if (seed.size() != ed25519SeedSize) return makeError("invalid ed25519 seed length");
  pkeyPtr key = privateKeyFromSeed(seed);
  // The pair keeps its own copy of the seed. The public key starts as 32 zero bytes, and size
  // carries the capacity into the call and the written length out.
  ed25519KeyPair pair{bytes(ed25519PublicKeySize), bytes(seed.begin(), seed.end())};
  std::size_t size = pair.publicKey.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pair.publicKey.data(), &size) != 1 ||
      size != ed25519PublicKeySize) {
    // Drops this thread's queued OpenSSL errors, so the refusal is reported once here and not
    // blamed on a later call.
    ERR_clear_error();
    return makeError("derive ed25519 public key");
  }
  return pair;
}

result<ed25519KeyPair> generateEd25519KeyPair() {
  std::array<std::uint8_t, ed25519SeedSize> seed{};
  fillRandom(seed);
  auto pair = ed25519KeyPairFromSeed(seed);
  // The pair already holds its own copy, so the local seed is wiped before returning, whether or
  // not derivation succeeded.
  OPENSSL_cleanse(seed.data(), seed.size());
  return pair;
}

result<bytes> ed25519Sign(byteView seed, byteView message) {
  if (seed.size() != ed25519SeedSize) return makeError("invalid ed25519 seed length");
  pkeyPtr key = privateKeyFromSeed(seed);
  mdCtxPtr ctx(EVP_MD_CTX_new());
  bytes signature(ed25519SignatureSize);
  std::size_t size = signature.size();
  // Ed25519 takes no digest: the null md selects pure Ed25519.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &size, dataOf(message), message.size()) != 1 ||
      size != ed25519SignatureSize) {
    ERR_clear_error();
    return makeError("ed25519 sign");
  }
  return signature;
}

bool ed25519Verify(byteView publicKey, byteView message, byteView signature) {
  if (publicKey.size() != ed25519PublicKeySize || signature.size() != ed25519SignatureSize) {
    return false;
  }
  // A key encoding that is not a valid curve point yields a null key, so ok becomes false.
  pkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  mdCtxPtr ctx(EVP_MD_CTX_new());
  const bool ok = key && ctx &&
                  EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), dataOf(message),
                                   message.size()) == 1;
  // A refused signature leaves entries on this thread's error queue; drop them
  // so they are not blamed on a later, unrelated OpenSSL call.
  if (!ok) ERR_clear_error();
  return ok;
}

std::array<std::uint8_t, 32> sha256(byteView data) {
  static const EVP_MD* const md = fetchDigest("SHA256");
  return digest<32>(md, data);
}

std::array<std::uint8_t, 16> md5(byteView data) {
  static const EVP_MD* const md = fetchDigest("MD5");
  return digest<16>(md, data);
}

std::array<std::uint8_t, 32> hmacSha256(byteView key, byteView data) {
  return hmac<32>("SHA256", key, data);
}

std::array<std::uint8_t, 20> hmacSha1(byteView key, byteView data) {
  return hmac<20>("SHA1", key, data);
}

std::uint32_t crc32(byteView data) {
  // Built at compile time: entry i is byte i shifted right eight times, with the constant xored in
  // whenever the bit shifted out is 1.
  static constexpr auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Starts from all ones and inverts at the end; with no input the two cancel, so an empty view
  // gives 0.
  std::uint32_t crc = 0xffffffffu;
  // One table lookup per byte: the low byte of crc xored with b picks the entry, and the other 24
  // bits shift down.
  for (std::uint8_t b : data) crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
  return crc ^ 0xffffffffu;
}

void fillRandom(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes an int count, so larger spans are filled in INT_MAX-sized pieces; an empty
    // span skips the loop and makes no call.
    const std::size_t chunk = out.size() < INT_MAX ? out.size() : INT_MAX;
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) cryptoFailure("RAND_bytes");
    out = out.subspan(chunk);
  }
}

bytes randomBytes(std::size_t n) {
  bytes out(n);
  fillRandom(out);
  return out;
}

std::string uuidFromBytes(std::array<std::uint8_t, 16> raw) {
  // The high nibble of byte 6 becomes 4 (version) and the top two bits of byte 8 become 10
  // (variant). For example, 0x66 becomes 0x46, and 0x88 stays 0x88.
  raw[6] = static_cast<std::uint8_t>((raw[6] & 0x0f) | 0x40);
  raw[8] = static_cast<std::uint8_t>((raw[8] & 0x3f) | 0x80);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 groups: 36 characters from 16 bytes.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[raw[i] >> 4]);
    out.push_back(digits[raw[i] & 0xf]);
  }
  return out;
}

std::string randomUUID() {
  std::array<std::uint8_t, 16> raw{};
  fillRandom(raw);
  return uuidFromBytes(raw);
}

bool constantTimeEqual(byteView a, byteView b) {
  if (a.size() != b.size()) return false;
  // Returns before CRYPTO_memcmp, so the data pointer of an empty view, which may be null, is
  // never passed in.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace platform
