#include "providers/database/postgres/connect_options.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fstream>
#include <memory>
#include <sstream>

#include "support/errors/errors.hpp"
#include "providers/database/postgres/pg_errors.hpp"
#include "support/text/redact.hpp"
#include "support/files/input_file.hpp"

namespace qv::pg {

namespace {

constexpr std::string_view kUnsupportedFormat =
    "unsupported encrypted-key format; convert the client key to PKCS#8 (BEGIN ENCRYPTED PRIVATE "
    "KEY)";
constexpr std::string_view kWrongPassphrase =
    "wrong passphrase or unsupported cipher for the encrypted client key";
constexpr std::string_view kCheckFailed =
    "failed to decrypt the client key - check the passphrase and that the key is encrypted PKCS#8";
constexpr std::string_view kReencodeFailed = "failed to re-encode the decrypted client key";

AppError key_error(std::string_view message) {
  return make_app_error(ErrorCode::VALID_007, std::string(message));
}

struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct SigFree {
  void operator()(X509_SIG* s) const noexcept { X509_SIG_free(s); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const noexcept { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct Pbe2Free {
  void operator()(PBE2PARAM* p) const noexcept { PBE2PARAM_free(p); }
};

// PEM_read_bio allocates name, header and data; all are released (data wiped) here.
struct PemBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  ~PemBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    if (data != nullptr) OPENSSL_clear_free(data, static_cast<std::size_t>(length));
  }
};

bool supported_pbes2(const X509_ALGOR* alg) {
  if (OBJ_obj2nid(alg->algorithm) != NID_pbes2) return false;
  std::unique_ptr<PBE2PARAM, Pbe2Free> params(static_cast<PBE2PARAM*>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter)));
  if (!params) return false;
  int kdf = OBJ_obj2nid(params->keyfunc->algorithm);
  int cipher = OBJ_obj2nid(params->encryption->algorithm);
  bool kdf_ok = kdf == NID_id_pbkdf2 || kdf == NID_id_scrypt;
  bool cipher_ok = cipher == NID_aes_128_cbc || cipher == NID_aes_192_cbc || cipher == NID_aes_256_cbc;
  return kdf_ok && cipher_ok;
}

std::string base64_lines(const unsigned char* data, std::size_t size) {
  std::string out;
  for (std::size_t off = 0; off < size; off += 48) {
    std::size_t n = std::min<std::size_t>(48, size - off);
    unsigned char line[65];
    int written = EVP_EncodeBlock(line, data + off, static_cast<int>(n));
    if (written <= 0) return {};
    out.append(reinterpret_cast<const char*>(line), static_cast<std::size_t>(written));
    out.push_back('\n');
    OPENSSL_cleanse(line, sizeof line);
  }
  return out;
}

}  // namespace

std::optional<EncryptedClientKey> encrypted_client_key_of(const ProviderOptions& options) {
  if (!options.tls || !options.tls->client_key || !options.tls->client_key_password ||
      options.tls->client_key_password->empty()) {
    return std::nullopt;
  }
  return EncryptedClientKey{options.tls->ca_cert, *options.tls->client_key,
                            *options.tls->client_key_password};
}

std::string decrypt_client_key(std::string_view pem, std::string_view passphrase) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw key_error(kUnsupportedFormat);
  PemBlock block;
  if (PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.length) != 1 ||
      block.name == nullptr || std::string_view(block.name) != "ENCRYPTED PRIVATE KEY") {
    throw key_error(kUnsupportedFormat);
  }
  const unsigned char* cursor = block.data;
  std::unique_ptr<X509_SIG, SigFree> sig(d2i_X509_SIG(nullptr, &cursor, block.length));
  if (!sig) throw key_error(kUnsupportedFormat);
  const X509_ALGOR* alg = nullptr;
  const ASN1_OCTET_STRING* digest = nullptr;
  X509_SIG_get0(sig.get(), &alg, &digest);
  if (alg == nullptr || !supported_pbes2(alg)) throw key_error(kWrongPassphrase);
  std::string pass(passphrase);
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(
      PKCS8_decrypt(sig.get(), pass.c_str(), static_cast<int>(pass.size())));
  OPENSSL_cleanse(pass.data(), pass.size());
  if (!info) throw key_error(kWrongPassphrase);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKCS82PKEY(info.get()));
  if (!key) throw key_error(kCheckFailed);
  unsigned char* der = nullptr;
  int der_len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (der_len <= 0 || der == nullptr) throw key_error(kReencodeFailed);
  std::string body = base64_lines(der, static_cast<std::size_t>(der_len));
  OPENSSL_clear_free(der, static_cast<std::size_t>(der_len));
  if (body.empty()) throw key_error(kReencodeFailed);
  std::string out = "-----BEGIN PRIVATE KEY-----\n" + body + "-----END PRIVATE KEY-----\n";
  OPENSSL_cleanse(body.data(), body.size());
  return out;
}

namespace {

ConnectParams assemble_connect_options(std::string_view url, const std::optional<EncryptedClientKey>& key) {
  ConnectParams params;
  try {
    params = parse_connect_string(url);
  } catch (const PgError& e) {
    throw make_app_error(ErrorCode::CONN_001, "Invalid connection string: " + redact_secrets(e.text()));
  }
  if (!key) return params;
  if (key->ca_cert) set_param(params, "sslrootcert", *key->ca_cert);
  if (key->client_key.empty()) return params;
  if (key->client_key_password.empty()) {
    set_param(params, "sslkey", key->client_key);
    return params;
  }
  std::string content;
  try {
    content = read_input_file(key->client_key, kMaxKeyFileBytes);
  } catch (const InputFileError& e) {
    throw make_app_error(ErrorCode::SYS_001, "Failed to read TLS client key '" + key->client_key + "': " + e.what());
  }
  try {
    std::string plain = decrypt_client_key(content, key->client_key_password);
    OPENSSL_cleanse(plain.data(), plain.size());
  } catch (...) {
    OPENSSL_cleanse(content.data(), content.size());
    throw;
  }
  OPENSSL_cleanse(content.data(), content.size());
  // libpq reads the key file itself and decrypts it in memory with this passphrase.
  set_param(params, "sslkey", key->client_key);
  set_param(params, "sslpassword", key->client_key_password);
  return params;
}

}  // namespace

ConnectParams build_connect_options(std::string_view url, const std::optional<EncryptedClientKey>& key) {
  ConnectParams params = assemble_connect_options(url, key);
  // libpq opens these files itself: a FIFO or a device there would hold the connect forever.
  for (const char* name : {"sslrootcert", "sslcert", "sslkey", "sslcrl"}) {
    const std::optional<std::string> path = param_value(params, name);
    if (!path || path->empty() || (std::string_view(name) == "sslrootcert" && *path == "system")) continue;
    try {
      refuse_special_file(*path);
    } catch (const InputFileError& e) {
      wipe_params(params);
      throw make_app_error(ErrorCode::SYS_001, fmt::format("Failed to read TLS file '{}': {}", *path, e.what()));
    }
  }
  return params;
}

}  // namespace qv::pg
