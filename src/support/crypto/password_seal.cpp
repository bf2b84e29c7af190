/*
 * Turns passwords into AES keys and encrypts byte strings with AES-256-GCM through OpenSSL's EVP
 * interface. A key from derive_password_key can go to seal_aes_gcm, and open_aes_gcm undoes the
 * sealing when given the same key and nonce. The sealed bytes hold neither nonce nor salt, so the
 * caller has to keep both. Calls share no state here: each sealing or opening builds its own
 * cipher context.
 */
#include "support/crypto/password_seal.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "support/errors/errors.hpp"

namespace qv {

namespace {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// GCM's limit on one message under one nonce: 2^36 bytes.
constexpr std::uint64_t kGcmMaxPlain = std::uint64_t{1} << 36;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string secure_random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // RAND_bytes reports success only with 1, so both 0 and -1 raise the error; a count of zero
  // skips the call and gives an empty string.
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw make_app_error(ErrorCode::ENC_001, "secure random source failed");
  }
  return out;
}

KeyBytes derive_password_key(std::string_view password, std::string_view salt, std::uint32_t iterations) {
  KeyBytes key{};
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes(salt),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(key.size()), key.data()) != 1) {
    throw make_app_error(ErrorCode::ENC_004, "PBKDF2 key derivation failed");
  }
  return key;
}

// A nonce must never be used twice under one key, or GCM loses both its secrecy and its protection
// against forgery. Five bytes of plaintext give 21 bytes: ciphertext at 0 to 4, tag at 5 to 20.
std::string seal_aes_gcm(const KeyBytes& key, std::string_view nonce, std::string_view plain) {
  const auto fail = [] { return make_app_error(ErrorCode::ENC_001, "AES-GCM encrypt failed"); };
  if (plain.size() > kGcmMaxPlain || nonce.size() != kSealNonceLength) throw fail();
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw fail();
  std::string out(plain.size() + kSealTagLength, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // The cipher is chosen first and the nonce length set next, because the key and nonce can be
  // loaded only once both are known.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes(nonce)) != 1) {
    throw fail();
  }
  // EVP takes an int length: large payloads go through in pieces.
  std::size_t done = 0;
  while (done < plain.size()) {
    const std::size_t piece = std::min<std::size_t>(plain.size() - done, 1u << 30);
    if (EVP_EncryptUpdate(ctx.get(), o + done, &len, bytes(plain) + done, static_cast<int>(piece)) != 1) throw fail();
    done += static_cast<std::size_t>(len);
  }
  // GCM adds no padding, so the final step writes no bytes; it completes the tag, which can be
  // fetched only after it.
  if (EVP_EncryptFinal_ex(ctx.get(), o + done, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSealTagLength), o + plain.size()) != 1) {
    throw fail();
  }
  return out;
}

std::optional<std::string> open_aes_gcm(const KeyBytes& key, std::string_view nonce, std::string_view sealed) {
  if (sealed.size() < kSealTagLength || nonce.size() != kSealNonceLength) return std::nullopt;
  const std::size_t n = sealed.size() - kSealTagLength;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes(nonce)) != 1) {
    return std::nullopt;
  }
  std::size_t done = 0;
  while (done < n) {
    const std::size_t piece = std::min<std::size_t>(n - done, 1u << 30);
    if (EVP_DecryptUpdate(ctx.get(), o + done, &len, bytes(sealed) + done, static_cast<int>(piece)) != 1) {
      return std::nullopt;
    }
    done += static_cast<std::size_t>(len);
  }
  std::string tag(sealed.substr(n));
  // The final call compares the tag, so it must be set before. Until that call succeeds the
  // decrypted bytes are unverified, which is why a mismatch wipes them instead of returning them.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSealTagLength), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + done, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace qv
