/*
 * Encrypts credential text with AES-256-GCM into "enc:v2:" strings, decrypts them again, and looks
 * after the 32-byte master key on disk. A master key comes from a process-wide cache, the key file
 * or fresh random bytes, in that order, and derive_credential_key turns it into another key with
 * Argon2id. A CredentialCipher keeps its own copy of the key it is given and wipes it on
 * destruction. Faults are thrown as AppError with an ENC code, while verify_key turns them into
 * false. The cache is shared by all threads and is used under one mutex.
 */
#include "support/crypto/credential_cipher.hpp"

#include <argon2.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "support/errors/errors.hpp"
#include "support/files/staged_file.hpp"
#include "support/text/base64.hpp"

namespace qv {
namespace {

constexpr std::string_view kPrefixV2 = "enc:v2:";
constexpr std::string_view kPrefixAny = "enc:";
// The base64 part of a stored value holds nonce, ciphertext and tag, in that order. A 5-byte text
// gives 12 + 5 + 16 = 33 bytes, which is 44 base64 characters, or 51 with the prefix.
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr std::string_view kKeyFileName = "credential.key";

// Fixed for the lifetime of stored verification tokens; never change it.
constexpr std::string_view kKeyCheckLabel = "quorvanta-credential-check-v1";
// Catches an edit that changes the length. One that keeps 29 characters still compiles, yet
// verify_key would then reject the tokens already stored.
static_assert(kKeyCheckLabel.size() == 29);

// The salt, memory, passes and lanes all feed into the derived key. Changing any of them yields a
// different key, and text encrypted under the old one no longer decrypts.
constexpr std::string_view kArgonSalt = "quillmoss-kvd-w7-brine";
constexpr std::uint32_t kArgonMemoryKib = 19456;
constexpr std::uint32_t kArgonPasses = 2;
constexpr std::uint32_t kArgonLanes = 1;

std::string errno_text(int err) { return std::system_category().message(err); }

std::string openssl_error_text() {
  // Takes the oldest error queued on this thread and drops the rest, so a later failure doesn't
  // report a stale cause.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unspecified cipher error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Owns a file descriptor; closes it on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close error (0 on success).
  int close_now() {
    int rc = ::close(fd_);
    // Marks the descriptor as gone even when close failed; otherwise the destructor would close
    // the same number again, which another thread may have been given meanwhile.
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Wipes a byte buffer when it goes out of scope.
template <typename Buffer>
struct Wiper {
  // Held by reference, so the Wiper must be declared after the buffer: locals are destroyed in
  // reverse order, and the wipe then runs while the memory is still owned.
  Buffer& buffer;
  ~Wiper() {
    if (!buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size());
  }
};

std::string byte_at(std::string_view text, std::size_t offset) {
  static constexpr char hex[] = "0123456789abcdef";
  // The unsigned cast keeps bytes from 0x80 up from becoming negative table indexes. A '*' at
  // offset 5 is reported as "invalid byte 0x2a at offset 5".
  const auto b = static_cast<unsigned char>(text[offset]);
  std::string s = "invalid byte 0x";
  s += hex[b >> 4];
  s += hex[b & 15];
  return s + " at offset " + std::to_string(offset);
}

// Standard alphabet with "=" padding; only the canonical encoding of some byte string is accepted
// (length a multiple of 4, padding only at the end, unused trailing bits zero).
std::vector<std::uint8_t> base64_decode_strict(std::string_view text) {
  Base64Error error;
  auto decoded = base64_decode_canonical(text, &error);
  if (decoded) return std::vector<std::uint8_t>(decoded->begin(), decoded->end());
  std::string why;
  switch (error.kind) {
    case Base64Error::Kind::Length:
      why = "invalid length " + std::to_string(text.size()) + " (not a multiple of 4)";
      break;
    case Base64Error::Kind::Padding: why = "invalid padding at offset " + std::to_string(error.offset); break;
    case Base64Error::Kind::Byte: why = byte_at(text, error.offset); break;
    case Base64Error::Kind::TrailingBits:
      why = "non-canonical trailing bits at offset " + std::to_string(error.offset);
      break;
  }
  throw make_app_error(ErrorCode::ENC_005, "Base64 decode failed: " + why);
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF); on failure, the text
// of the first fault.
std::optional<std::string> utf8_error(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // Bounds for the second byte only; later bytes use 0x80 to 0xbf. The narrower ranges below
    // shut out overlong forms (after 0xe0 and 0xf0), surrogates (after 0xed) and values above
    // U+10FFFF (after 0xf4).
    std::uint8_t lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3;
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    } else {
      // Reached by a stray continuation byte, by 0xc0 and 0xc1, which could only start overlong
      // forms, and by 0xf5 and above.
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    for (std::size_t k = 1; k < len; ++k) {
      // Bytes are checked in order, so the first fault decides the message: E2 82 at the end of
      // the text is incomplete, while E2 28 is an invalid sequence of 1 byte.
      if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const std::uint8_t c = p[i + k];
      const std::uint8_t min = k == 1 ? lo : 0x80;
      const std::uint8_t max = k == 1 ? hi : 0xbf;
      if (c < min || c > max) {
        return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i);
      }
    }
    i += len;
  }
  return std::nullopt;
}

void random_bytes(std::uint8_t* out, std::size_t n, ErrorCode code, const char* prefix) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    throw make_app_error(code, std::string(prefix) + openssl_error_text());
  }
}

}  // namespace

StoredTextKind classify_stored_text(std::string_view text) {
  // The longer prefix must be tested first, because "enc:v2:" also begins with "enc:" and would
  // otherwise be classed as another scheme.
  if (text.starts_with(kPrefixV2)) return StoredTextKind::EncryptedV2;
  if (text.starts_with(kPrefixAny)) return StoredTextKind::OtherScheme;
  return StoredTextKind::Plain;
}

CredentialCipher::CredentialCipher(const KeyBytes& key) : key_(key) {}

CredentialCipher::~CredentialCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::string CredentialCipher::encrypt(std::string_view plain) const {
  // Empty text stays empty, with no prefix or nonce, and decrypt hands it back unchanged.
  if (plain.empty()) return {};
  constexpr const char* kFail = "AES-GCM encrypt failed: ";
  // The cipher calls take lengths as int. The limit leaves room for nonce and tag, so the whole
  // output size fits in an int too.
  if (plain.size() > static_cast<std::size_t>(INT_MAX) - kNonceLen - kTagLen) {
    throw make_app_error(ErrorCode::ENC_001, std::string(kFail) + "plain text too long");
  }
  std::vector<std::uint8_t> out(kNonceLen + plain.size() + kTagLen);
  // A fresh nonce goes straight to the front of the output. GCM must not see the same nonce twice
  // under one key; as a result, encrypting the same text again gives a different string.
  random_bytes(out.data(), kNonceLen, ErrorCode::ENC_001, kFail);

  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto ok = [&](int rc) {
    if (rc != 1) throw make_app_error(ErrorCode::ENC_001, std::string(kFail) + openssl_error_text());
  };
  // Passing 0 takes the shared failure path, which throws.
  if (!ctx) ok(0);
  // The cipher is chosen first without key or nonce, so that the nonce length can be set before
  // the second init call supplies both.
  ok(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr));
  ok(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr));
  ok(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), out.data()));
  ok(EVP_EncryptUpdate(ctx.get(), out.data() + kNonceLen, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                       static_cast<int>(plain.size())));
  int final_len = 0;
  // GCM adds no padding, so this writes no further bytes. It completes the tag, which can only be
  // fetched afterwards.
  ok(EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceLen + len, &final_len));
  ok(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                         out.data() + kNonceLen + plain.size()));
  return std::string(kPrefixV2) + base64_standard(out.data(), out.size());
}

std::string CredentialCipher::decrypt(std::string_view stored) const {
  if (stored.size() > 6 && stored.starts_with(kPrefixV2)) {
    std::vector<std::uint8_t> data = base64_decode_strict(stored.substr(kPrefixV2.size()));
    // Fewer than 12 bytes can't hold a nonce and is reported as ENC_005. From 12 to 27 bytes the
    // nonce fits but the tag doesn't, which counts as a failed decryption, ENC_002.
    if (data.size() < kNonceLen) {
      throw make_app_error(ErrorCode::ENC_005, "Encrypted data too short: " + std::to_string(data.size()) +
                                                   " bytes (minimum 12)");
    }
    constexpr const char* kFail = "AES-GCM decrypt failed (wrong key or corrupted data): ";
    auto fail = [&](const std::string& why) -> AppError {
      return make_app_error(ErrorCode::ENC_002, kFail + why);
    };
    if (data.size() < kNonceLen + kTagLen) throw fail("ciphertext shorter than the authentication tag");
    if (data.size() > static_cast<std::size_t>(INT_MAX)) throw fail("ciphertext too long");
    const std::size_t ct_len = data.size() - kNonceLen - kTagLen;
    std::vector<std::uint8_t> plain(ct_len);
    // Clears the decrypted bytes on return and on each throw below. The returned string is a
    // separate copy that this doesn't reach.
    Wiper<std::vector<std::uint8_t>> wipe{plain};

    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    auto ok = [&](int rc) {
      if (rc != 1) throw fail(openssl_error_text());
    };
    if (!ctx) ok(0);
    ok(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr));
    ok(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr));
    ok(EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), data.data()));
    ok(EVP_DecryptUpdate(ctx.get(), plain.data(), &len, data.data() + kNonceLen, static_cast<int>(ct_len)));
    // The expected tag must be set before the final call, which compares it. Until that succeeds,
    // the bytes in plain are unauthenticated and must not leave this method.
    ok(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                           data.data() + kNonceLen + ct_len));
    int final_len = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &final_len) != 1) {
      ERR_clear_error();
      throw fail("authentication failed");
    }
    if (auto bad = utf8_error(plain.data(), plain.size())) {
      throw make_app_error(ErrorCode::ENC_002, "UTF-8 conversion failed: " + *bad);
    }
    return std::string(plain.begin(), plain.end());
  }
  // Other "enc:" values are refused instead of falling through to the last return, where the
  // ciphertext would be handed out as if it were the credential.
  if (stored.size() >= 4 && stored.starts_with(kPrefixAny)) {
    throw make_app_error(ErrorCode::ENC_002,
                         "credential is encrypted under an unsupported scheme (legacy or unknown version)");
  }
  return std::string(stored);
}

// Each token differs because of its random nonce, so tokens can't be compared as strings;
// verify_key decrypts and compares the label.
std::string CredentialCipher::create_verification_token() const { return encrypt(kKeyCheckLabel); }

bool CredentialCipher::verify_key(std::string_view stored) const {
  // A token in plain text would pass through decrypt unchanged and prove nothing about the key.
  if (classify_stored_text(stored) != StoredTextKind::EncryptedV2) return false;
  try {
    std::string plain = decrypt(stored);
    return plain == kKeyCheckLabel;
  } catch (const AppError&) {
    // A wrong key and a damaged token both end here; the caller can't tell them apart.
    return false;
  }
}

std::optional<KeyBytes> read_master_key(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO at the path from blocking the open; it is refused below.
  const int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) {
    const int err = errno;
    // Only a missing file yields nullopt, which load_or_create_master_key takes as leave to create
    // a key. Other errors throw, so an unreadable key is not mistaken for an absent one.
    if (err == ENOENT) return std::nullopt;
    if (err == ELOOP) {
      throw make_app_error(ErrorCode::ENC_003, "Master key path is a symlink; refusing to follow it");
    }
    throw make_app_error(ErrorCode::ENC_003, "Failed to open master key file: " + errno_text(err));
  }
  Fd fd(raw);
  struct stat st {};
  // Checks the open descriptor, not the path, so the type and mode belong to the very file that is
  // read below.
  if (::fstat(fd.get(), &st) != 0) {
    throw make_app_error(ErrorCode::ENC_003, "Failed to stat master key file: " + errno_text(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    throw make_app_error(ErrorCode::ENC_003, "Master key path is not a regular file; refusing to use it");
  }
  // Any group or other bit resets the mode: 0644 becomes 0600, while 0400 is left as it is.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) {
    throw make_app_error(ErrorCode::ENC_003, "Failed to secure master key file permissions: " + errno_text(errno));
  }
  // Keeps the first 32 bytes and counts the rest, so a wrong length can be reported exactly.
  KeyBytes key{};
  std::uint64_t total = 0;
  std::uint8_t chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      OPENSSL_cleanse(chunk, sizeof chunk);
      OPENSSL_cleanse(key.data(), key.size());
      throw make_app_error(ErrorCode::ENC_003, "Failed to read master key file: " + errno_text(err));
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i, ++total) {
      // Bytes past the key are counted but not stored. A 32-byte key followed by a newline is
      // therefore refused as 33 bytes.
      if (total < key.size()) key[total] = chunk[i];
    }
  }
  OPENSSL_cleanse(chunk, sizeof chunk);
  if (total != key.size()) {
    OPENSSL_cleanse(key.data(), key.size());
    throw make_app_error(ErrorCode::ENC_003,
                         "Master key has wrong length: " + std::to_string(total) + " bytes (expected 32)");
  }
  return key;
}

namespace {

std::mutex& master_key_mutex() {
  static std::mutex m;
  return m;
}

// Holds keys by directory path until the process ends. Touch it only with master_key_mutex held.
std::map<std::string, KeyBytes>& master_key_cache() {
  static std::map<std::string, KeyBytes> cache;
  return cache;
}

// Writes all of key to fd, flushes it to stable storage and closes it; returns 0 or the errno.
int write_key_file(Fd& fd, const KeyBytes& key) {
  std::size_t written = 0;
  // write may accept fewer bytes than asked, so the loop continues from where it stopped. On an
  // early error return the descriptor stays open, and the Fd destructor closes it.
  while (written < key.size()) {
    const ssize_t n = ::write(fd.get(), key.data() + written, key.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return errno;
  return fd.close_now();
}

KeyBytes read_after_lost_race(const std::filesystem::path& key_path) {
  // The loser drops its own key and adopts the winner's, so both processes encrypt under the same
  // one.
  if (auto existing = read_master_key(key_path)) return *existing;
  throw make_app_error(ErrorCode::ENC_003, "Master key file vanished after a lost create race");
}

// Creates the key file exclusively. The bytes are written and flushed under a private name first
// and then hard-linked into place (which fails if the name exists), so another process never sees
// a key file that is still being written. Where the file system has no hard links, the file is
// created in place with O_EXCL.
KeyBytes create_master_key(const std::filesystem::path& key_path) {
  KeyBytes key{};
  random_bytes(key.data(), key.size(), ErrorCode::ENC_003, "Failed to create master key file: ");
  auto fail = [&](const char* prefix, int err) -> AppError {
    // Callers pass errno by value, so the wipe can't disturb the code being reported.
    OPENSSL_cleanse(key.data(), key.size());
    return make_app_error(ErrorCode::ENC_003, prefix + errno_text(err));
  };
  constexpr const char* kCreateFailed = "Failed to create master key file: ";
  constexpr const char* kWriteFailed = "Failed to write master key file: ";

  std::string tmpl;
  int tmp_raw = -1;
  try {
    // The temporary file sits in the key's own directory because a hard link can't cross file
    // systems.
    tmp_raw = create_unique_file(key_path.parent_path().string(), key_path.filename().string() + ".tmp-", "", 0600,
                                 tmpl);
  } catch (const StagedFileError&) {
    tmp_raw = -1;  // created in place below
  }
  if (tmp_raw >= 0) {
    const std::filesystem::path tmp = tmpl;
    struct Unlink {
      const std::filesystem::path& p;
      // Removes only the temporary name. After a successful link the same file lives on under
      // key_path.
      ~Unlink() { ::unlink(p.c_str()); }
    } unlink_tmp{tmp};
    Fd fd(tmp_raw);
    if (int err = write_key_file(fd, key); err != 0) throw fail(kWriteFailed, err);
    if (::link(tmp.c_str(), key_path.c_str()) == 0) {
      // Syncing the directory makes the new name durable as well as the contents. This is best
      // effort: a failure here doesn't fail the creation.
      const int dir_fd = ::open(key_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
      }
      return key;
    }
    const int err = errno;
    if (err == EEXIST) {
      OPENSSL_cleanse(key.data(), key.size());
      return read_after_lost_race(key_path);
    }
    // These four errors mean that linking isn't possible here, so control goes on to the in-place
    // creation. Any other error is final.
    if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EXDEV) throw fail(kCreateFailed, err);
  }

  const int raw = ::open(key_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) {
    const int err = errno;
    if (err == EEXIST) {
      OPENSSL_cleanse(key.data(), key.size());
      return read_after_lost_race(key_path);
    }
    throw fail(kCreateFailed, err);
  }
  Fd fd(raw);
  if (int err = write_key_file(fd, key); err != 0) throw fail(kWriteFailed, err);
  return key;
}

}  // namespace

KeyBytes load_or_create_master_key(const std::filesystem::path& data_dir, const MasterKeyCreationCheck& may_create) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) {
    throw make_app_error(ErrorCode::ENC_003, "Failed to create app data directory for master key: " + ec.message());
  }
  // Resolving the path gives different spellings of one directory the same cache entry. If that
  // fails, the path is used as given.
  std::filesystem::path dir = std::filesystem::canonical(data_dir, ec);
  if (ec) dir = data_dir;

  // Held through reading and creating, so threads of this process create at most one key per
  // directory. may_create runs under this lock too and must not call back into this function,
  // since the mutex isn't recursive.
  std::lock_guard lock(master_key_mutex());
  auto& cache = master_key_cache();
  // A hit skips the disk entirely, so a key file replaced while the program runs isn't noticed
  // until the next start.
  if (auto it = cache.find(dir.string()); it != cache.end()) return it->second;

  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    throw make_app_error(ErrorCode::ENC_003, "Failed to stat app data directory for master key: " + errno_text(errno));
  }
  // Removes write permission for group and others and keeps the remaining bits: 0775 becomes 0755.
  // Someone able to write to the directory could swap the key file whatever its own mode.
  if ((st.st_mode & 022) != 0 && ::chmod(dir.c_str(), (st.st_mode & 07777) & ~mode_t{022}) != 0) {
    throw make_app_error(ErrorCode::ENC_003, "Failed to secure app data directory permissions: " + errno_text(errno));
  }

  const std::filesystem::path key_path = dir / kKeyFileName;
  std::optional<KeyBytes> key = read_master_key(key_path);
  if (!key) {
    // Guards against a new key that couldn't open existing secrets. An empty function means there
    // is no check and creation goes ahead.
    if (may_create && !may_create()) {
      throw make_app_error(ErrorCode::ENC_003,
                           "Master key file is missing but the store holds secrets encrypted under it; refusing "
                           "to create a new key (restore " + key_path.string() + " to read them)");
    }
    key = create_master_key(key_path);
  }
  // Only a successful load or creation is cached, so a later call after a failure tries again. The
  // wipe below clears the local copy, not the cached one or the returned one.
  cache.emplace(dir.string(), *key);
  KeyBytes out = *key;
  OPENSSL_cleanse(key->data(), key->size());
  return out;
}

namespace {

// The derivation's memory area, mapped for the run: in huge pages where the system offers them
// (a few faults instead of one a page; the library wipes the area before it is handed back).
int map_argon_area(std::uint8_t** memory, std::size_t bytes) {
  // For the 19456 KiB set above this is a 19 MiB private mapping. unmap_argon_area must be its
  // counterpart, as memory from mmap can't go to free.
  void* area = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) {
    *memory = nullptr;  // what the library looks at
    return ARGON2_MEMORY_ALLOCATION_ERROR;
  }
  (void)::madvise(area, bytes, MADV_HUGEPAGE);
  *memory = static_cast<std::uint8_t*>(area);
  return ARGON2_OK;
}

void unmap_argon_area(std::uint8_t* memory, std::size_t bytes) { ::munmap(memory, bytes); }

}  // namespace

// Deterministic: the same master key gives the same result each time, so the derived key can be
// computed again instead of being stored.
KeyBytes derive_credential_key(const KeyBytes& master_key) {
  KeyBytes out{};
  KeyBytes password = master_key;  // the context wants writable buffers
  std::string salt(kArgonSalt);

  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = password.data();
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = reinterpret_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = nullptr;
  ctx.secretlen = 0;
  ctx.ad = nullptr;
  ctx.adlen = 0;
  ctx.t_cost = kArgonPasses;
  ctx.m_cost = kArgonMemoryKib;
  // The lane count is part of the result, whereas the thread count affects only speed.
  ctx.lanes = kArgonLanes;
  ctx.threads = kArgonLanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = map_argon_area;
  ctx.free_cbk = unmap_argon_area;
  ctx.flags = ARGON2_DEFAULT_FLAGS;

  const int rc = argon2_ctx(&ctx, Argon2_id);
  // Wiped before the result is checked, so the copy is cleared on success and failure alike.
  OPENSSL_cleanse(password.data(), password.size());
  if (rc != ARGON2_OK) {
    OPENSSL_cleanse(out.data(), out.size());
    throw make_app_error(ErrorCode::ENC_004, std::string("Argon2id failed: ") + argon2_error_message(rc));
  }
  return out;
}

}  // namespace qv
