#include "providers/database/tunnel/ppk_reader.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <vector>

#include "domain/database/provider_records.hpp"
#include "providers/database/tunnel/known_hosts.hpp"

namespace qv {

namespace {

struct Wiped {
  std::string value;
  Wiped() = default;
  explicit Wiped(std::string v) : value(std::move(v)) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { wipe_string(value); }
};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("PuTTY key: " + what); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

struct PpkFile {
  int version = 0;
  std::string algorithm;
  std::string encryption;
  std::string comment;
  std::string public_b64;
  std::string private_b64;
  std::map<std::string, std::string> fields;
  std::string mac_hex;
};

PpkFile parse_file(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t pos = text.find('\n', start);
    if (pos == std::string_view::npos) pos = text.size();
    lines.push_back(trim(text.substr(start, pos - start)));
    start = pos + 1;
  }
  PpkFile f;
  std::size_t i = 0;
  auto header = [&](std::string_view line, std::string& name) -> std::string {
    auto colon = line.find(": ");
    if (colon == std::string_view::npos) fail("malformed line");
    name = std::string(line.substr(0, colon));
    return std::string(line.substr(colon + 2));
  };
  auto read_lines = [&](const std::string& count_text, std::string& out) {
    std::size_t n = 0;
    try {
      n = std::stoul(count_text);
    } catch (...) {
      fail("bad line count");
    }
    if (n > 10000) fail("bad line count");
    for (std::size_t k = 0; k < n; ++k) {
      if (i >= lines.size()) fail("file is truncated");
      out += lines[i++];
    }
  };
  while (i < lines.size()) {
    std::string_view line = lines[i++];
    if (line.empty()) continue;
    std::string name;
    std::string value = header(line, name);
    if (name == "PuTTY-User-Key-File-2" || name == "PuTTY-User-Key-File-3") {
      f.version = name.back() - '0';
      f.algorithm = value;
    } else if (name.starts_with("PuTTY-User-Key-File-")) {
      fail("unsupported file version");
    } else if (name == "Encryption") {
      f.encryption = value;
    } else if (name == "Comment") {
      f.comment = value;
    } else if (name == "Public-Lines") {
      read_lines(value, f.public_b64);
    } else if (name == "Private-Lines") {
      read_lines(value, f.private_b64);
    } else if (name == "Private-MAC") {
      f.mac_hex = value;
    } else {
      f.fields[name] = value;
    }
  }
  if (f.version == 0) fail("not a PuTTY key file");
  if (f.mac_hex.empty()) fail("the file has no Private-MAC");
  return f;
}

std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    auto v = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = v(hex[i]);
    int lo = v(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

void put_u32(std::string& out, std::uint32_t v) {
  out += static_cast<char>((v >> 24) & 0xFF);
  out += static_cast<char>((v >> 16) & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out += s;
}

// Reads the length-prefixed fields of a blob.
class BlobReader {
 public:
  explicit BlobReader(std::string_view blob) : blob_(blob) {}
  std::string_view next() {
    if (blob_.size() - pos_ < 4) fail("key data is truncated");
    std::uint32_t n = (static_cast<std::uint32_t>(static_cast<unsigned char>(blob_[pos_])) << 24) |
                      (static_cast<std::uint32_t>(static_cast<unsigned char>(blob_[pos_ + 1])) << 16) |
                      (static_cast<std::uint32_t>(static_cast<unsigned char>(blob_[pos_ + 2])) << 8) |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(blob_[pos_ + 3]));
    pos_ += 4;
    if (blob_.size() - pos_ < n) fail("key data is truncated");
    std::string_view s = blob_.substr(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::string_view blob_;
  std::size_t pos_ = 0;
};

void decrypt_aes256_cbc(std::string& data, const unsigned char* key, const unsigned char* iv) {
  if (data.size() % 16 != 0) fail("private data is not a whole number of blocks");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) fail("out of memory");
  std::string out(data.size() + 16, '\0');
  int len1 = 0;
  int len2 = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len1,
                              reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len1, &len2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    wipe_string(out);
    fail("decryption failed");
  }
  out.resize(static_cast<std::size_t>(len1 + len2));
  wipe_string(data);
  data = std::move(out);
}

std::string pem_wrap(std::string_view body) {
  std::string b64 = base64_encode(body);
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 70) {
    out += b64.substr(i, 70);
    out += '\n';
  }
  out += "-----END OPENSSH PRIVATE KEY-----\n";
  wipe_string(b64);
  return out;
}

// Version 2: an encrypted key is decrypted in place with the key from SHA-1 of the passphrase;
// the MAC key is SHA-1 of a fixed prefix followed by the passphrase, if any.
std::string v2_mac_key(std::string& private_blob, bool encrypted, const std::string& pass) {
  std::string mac_key;
  unsigned char key[40];
  if (encrypted) {
    for (std::uint32_t counter = 0; counter < 2; ++counter) {
      std::string input;
      put_u32(input, counter);
      input += pass;
      SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), key + counter * 20);
      wipe_string(input);
    }
    unsigned char iv[16] = {0};
    decrypt_aes256_cbc(private_blob, key, iv);
    OPENSSL_cleanse(key, sizeof key);
  }
  std::string input = "putty-private-key-file-mac-key" + pass;
  unsigned char digest[20];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  wipe_string(input);
  mac_key.assign(reinterpret_cast<const char*>(digest), 20);
  OPENSSL_cleanse(digest, sizeof digest);
  return mac_key;
}

// Version 3: an encrypted key is decrypted in place with the cipher key and IV from Argon2 over
// the passphrase, which also gives the MAC key; without encryption the MAC key is empty.
std::string v3_mac_key(PpkFile& f, std::string& private_blob, bool encrypted, const std::string& pass) {
  std::string mac_key;
  if (!encrypted) return mac_key;
  const std::string& kdf = f.fields["Key-Derivation"];
  argon2_type type = kdf == "Argon2id" ? Argon2_id : kdf == "Argon2i" ? Argon2_i : kdf == "Argon2d" ? Argon2_d
                                                                                                   : Argon2_id;
  if (kdf != "Argon2id" && kdf != "Argon2i" && kdf != "Argon2d") fail("unsupported key derivation " + kdf);
  std::uint32_t memory = 0;
  std::uint32_t passes = 0;
  std::uint32_t parallelism = 0;
  try {
    memory = static_cast<std::uint32_t>(std::stoul(f.fields["Argon2-Memory"]));
    passes = static_cast<std::uint32_t>(std::stoul(f.fields["Argon2-Passes"]));
    parallelism = static_cast<std::uint32_t>(std::stoul(f.fields["Argon2-Parallelism"]));
  } catch (...) {
    fail("bad Argon2 parameters");
  }
  if (memory > 4u * 1024 * 1024 || passes > 1000 || parallelism == 0 || parallelism > 64) {
    fail("Argon2 parameters out of range");
  }
  auto salt = hex_decode(f.fields["Argon2-Salt"]);
  if (!salt) fail("Argon2-Salt is not hexadecimal");
  unsigned char out[80];
  int rc = argon2_hash(passes, memory, parallelism, pass.data(), pass.size(), salt->data(), salt->size(), out,
                       sizeof out, nullptr, 0, type, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) fail(std::string("key derivation failed: ") + argon2_error_message(rc));
  decrypt_aes256_cbc(private_blob, out, out + 32);
  mac_key.assign(reinterpret_cast<const char*>(out + 48), 32);
  OPENSSL_cleanse(out, sizeof out);
  return mac_key;
}

// The file's MAC over its header fields and both blobs; the MAC key is wiped.
void verify_mac(const PpkFile& f, std::string_view public_blob, std::string_view private_blob, std::string& mac_key,
                std::string_view expected_mac, bool encrypted) {
  std::string mac_data;
  put_string(mac_data, f.algorithm);
  put_string(mac_data, f.encryption);
  put_string(mac_data, f.comment);
  put_string(mac_data, public_blob);
  put_string(mac_data, private_blob);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  const EVP_MD* md = f.version == 2 ? EVP_sha1() : EVP_sha256();
  HMAC(md, mac_key.data(), static_cast<int>(mac_key.size()), reinterpret_cast<const unsigned char*>(mac_data.data()),
       mac_data.size(), mac, &mac_len);
  wipe_string(mac_data);
  wipe_string(mac_key);
  if (mac_len != expected_mac.size() || CRYPTO_memcmp(mac, expected_mac.data(), mac_len) != 0) {
    fail(encrypted ? "wrong passphrase or corrupted file (MAC mismatch)" : "corrupted file (MAC mismatch)");
  }
}

// The private section of an OpenSSH key: the check words, the key fields in OpenSSH order, the
// comment and the padding.
void put_private_section(std::string& section, const PpkFile& f, std::string_view public_blob,
                         std::string_view private_blob) {
  BlobReader pub(public_blob);
  BlobReader priv(private_blob);
  std::string_view type = pub.next();
  if (type != f.algorithm) fail("key type does not match the header");
  std::uint32_t check = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check);
  put_u32(section, check);
  put_u32(section, check);
  put_string(section, type);
  if (type == "ssh-ed25519") {
    std::string_view public_key = pub.next();
    std::string_view secret = priv.next();
    if (public_key.size() != 32 || secret.size() != 32) fail("malformed Ed25519 key");
    put_string(section, public_key);
    Wiped both(std::string(secret) + std::string(public_key));
    put_string(section, both.value);
  } else if (type == "ssh-rsa") {
    std::string_view e = pub.next();
    std::string_view n = pub.next();
    std::string_view d = priv.next();
    std::string_view p = priv.next();
    std::string_view q = priv.next();
    std::string_view iqmp = priv.next();
    put_string(section, n);
    put_string(section, e);
    put_string(section, d);
    put_string(section, iqmp);
    put_string(section, p);
    put_string(section, q);
  } else if (type.starts_with("ecdsa-sha2-")) {
    std::string_view curve = pub.next();
    std::string_view point = pub.next();
    std::string_view scalar = priv.next();
    put_string(section, curve);
    put_string(section, point);
    put_string(section, scalar);
  } else {
    fail("unsupported key type " + std::string(type));
  }
  put_string(section, f.comment);
  for (char pad = 1; section.size() % 8 != 0; ++pad) section += pad;
}

}  // namespace

std::string ppk_to_openssh(std::string_view ppk_text, const std::optional<std::string>& passphrase) {
  PpkFile f = parse_file(ppk_text);
  auto public_blob = base64_decode(f.public_b64);
  if (!public_blob) fail("public key is not valid Base64");
  Wiped private_blob;
  {
    auto decoded = base64_decode(f.private_b64);
    if (!decoded) fail("private key is not valid Base64");
    private_blob.value = std::move(*decoded);
  }
  wipe_string(f.private_b64);
  const bool encrypted = f.encryption == "aes256-cbc";
  if (!encrypted && f.encryption != "none") fail("unsupported encryption " + f.encryption);
  if (encrypted && (!passphrase || passphrase->empty())) fail("the key is encrypted and no passphrase was given");
  const std::string pass = encrypted ? *passphrase : std::string();

  auto expected_mac = hex_decode(f.mac_hex);
  if (!expected_mac) fail("Private-MAC is not hexadecimal");
  std::string mac_key = f.version == 2 ? v2_mac_key(private_blob.value, encrypted, pass)
                                       : v3_mac_key(f, private_blob.value, encrypted, pass);
  verify_mac(f, *public_blob, private_blob.value, mac_key, *expected_mac, encrypted);

  Wiped section;
  put_private_section(section.value, f, *public_blob, private_blob.value);
  Wiped body;
  body.value = std::string("openssh-key-v1") + '\0';
  put_string(body.value, "none");
  put_string(body.value, "none");
  put_string(body.value, "");
  put_u32(body.value, 1);
  put_string(body.value, *public_blob);
  put_string(body.value, section.value);
  return pem_wrap(body.value);
}

}  // namespace qv
