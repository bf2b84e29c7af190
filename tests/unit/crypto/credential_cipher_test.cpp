#include "support/crypto/credential_cipher.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/errors/errors.hpp"
#include "support/ipc_harness.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

KeyBytes key_of(std::uint8_t first) {
  KeyBytes k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

std::string hex(const KeyBytes& k) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (auto b : k) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::string b64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Runs fn and returns the AppError it throws; fails the test when it throws nothing.
AppError error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const AppError& e) {
    return e;
  }
  ADD_FAILURE() << "no AppError thrown";
  return make_app_error(ErrorCode::SYS_001, "none");
}

std::size_t stored_length(std::size_t n) { return 7 + 4 * ((n + 28 + 2) / 3); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string as_string(const KeyBytes& k) { return std::string(k.begin(), k.end()); }

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

class CredentialCipherTest : public ::testing::Test {
 protected:
  CredentialCipher cipher{key_of(1)};
  CredentialCipher other{key_of(2)};
};

TEST_F(CredentialCipherTest, RoundTripsAndStoredForm) {
  const std::vector<std::string> plains = {
      "a", "ab", "abc", "secret", "p@ss w0rd!", "Gr\u00fc\u00dfe \u2713 \U0001F511", std::string("nul\0inside", 10),
      std::string(1000, 'x'), std::string(65537, 'y'),
  };
  for (const auto& plain : plains) {
    SCOPED_TRACE(plain.substr(0, 20));
    std::string stored = cipher.encrypt(plain);
    EXPECT_EQ(stored.substr(0, 7), "enc:v2:");
    EXPECT_EQ(stored.size(), stored_length(plain.size()));
    EXPECT_EQ(classify_stored_text(stored), StoredTextKind::EncryptedV2);
    EXPECT_EQ(cipher.decrypt(stored), plain);
    // The same text through the single-value view.
    const SecretCipher& single = cipher;
    EXPECT_EQ(single.decrypt(single.encrypt(plain)), plain);
  }
  EXPECT_EQ(cipher.encrypt(""), "");
  EXPECT_EQ(cipher.decrypt(""), "");
}

TEST_F(CredentialCipherTest, EveryEncryptionDrawsAFreshNonce) {
  std::string first = cipher.encrypt("same text");
  std::string second = cipher.encrypt("same text");
  EXPECT_NE(first, second);
  EXPECT_NE(first.substr(7, 16), second.substr(7, 16));  // the 12 nonce bytes are the first 16 characters
  EXPECT_EQ(cipher.decrypt(first), "same text");
  EXPECT_EQ(cipher.decrypt(second), "same text");
}

TEST_F(CredentialCipherTest, DecryptErrorTable) {
  const std::string too_short_prefix = "Encrypted data too short: ";
  const std::string gcm = "AES-GCM decrypt failed (wrong key or corrupted data): ";
  const std::string b64_prefix = "Base64 decode failed: ";
  const std::string unsupported = "credential is encrypted under an unsupported scheme (legacy or unknown version)";
  struct Case {
    std::string stored;
    ErrorCode code;
    std::string message_start;
    bool exact;
  };
  std::vector<Case> cases = {
      {"enc:", ErrorCode::ENC_002, unsupported, true},
      {"enc:v2", ErrorCode::ENC_002, unsupported, true},
      {"enc:v1:AAAAAAAAAAAAAAAA", ErrorCode::ENC_002, unsupported, true},
      {"enc:v3:", ErrorCode::ENC_002, unsupported, true},
      {"enc:legacy", ErrorCode::ENC_002, unsupported, true},
      {"enc:v2:", ErrorCode::ENC_005, "Encrypted data too short: 0 bytes (minimum 12)", true},
      {"enc:v2:" + b64(std::string(11, 'n')), ErrorCode::ENC_005, "Encrypted data too short: 11 bytes (minimum 12)", true},
      {"enc:v2:" + b64("x"), ErrorCode::ENC_005, "Encrypted data too short: 1 bytes (minimum 12)", true},
      // Outside the alphabet, or not the one canonical encoding.
      {"enc:v2:AAAA*AAA", ErrorCode::ENC_005, b64_prefix, false},
      {"enc:v2:AAAA-_AA", ErrorCode::ENC_005, b64_prefix, false},
      {"enc:v2:AAAA AAA", ErrorCode::ENC_005, b64_prefix, false},
      {"enc:v2:AAAA\nAAA", ErrorCode::ENC_005, b64_prefix, false},
      {"enc:v2:\xc3\xa9" "AA", ErrorCode::ENC_005, b64_prefix, false},
      {"enc:v2:AAA", ErrorCode::ENC_005, b64_prefix, false},
      {"enc:v2:AAAAA", ErrorCode::ENC_005, b64_prefix, false},
      {"enc:v2:AA==AAAA", ErrorCode::ENC_005, b64_prefix, false},
      {"enc:v2:A===", ErrorCode::ENC_005, b64_prefix, false},
      {"enc:v2:====", ErrorCode::ENC_005, b64_prefix, false},
      {"enc:v2:AA=A", ErrorCode::ENC_005, b64_prefix, false},
      {"enc:v2:AAB=", ErrorCode::ENC_005, b64_prefix, false},
      {"enc:v2:AB==", ErrorCode::ENC_005, b64_prefix, false},
  };
  for (std::size_t n = 12; n <= 27; ++n) {
    cases.push_back({"enc:v2:" + b64(std::string(n, 'z')), ErrorCode::ENC_002, gcm, false});
  }
  // An altered stored text: one ciphertext byte, then the tag, then the nonce.
  const std::string good = cipher.encrypt("top secret value");
  for (std::size_t pos : {std::size_t{7 + 20}, good.size() - 3, std::size_t{8}}) {
    std::string bad = good;
    bad[pos] = bad[pos] == 'A' ? 'B' : 'A';
    cases.push_back({bad, ErrorCode::ENC_002, gcm, false});
  }
  cases.push_back({other.encrypt("top secret value"), ErrorCode::ENC_002, gcm, false});
  // Authentic, but not UTF-8.
  cases.push_back({cipher.encrypt("ok \xff\xfe"), ErrorCode::ENC_002, "UTF-8 conversion failed: ", false});
  cases.push_back({cipher.encrypt("\xed\xa0\x80"), ErrorCode::ENC_002, "UTF-8 conversion failed: ", false});
  cases.push_back({cipher.encrypt("\xc0\xaf"), ErrorCode::ENC_002, "UTF-8 conversion failed: ", false});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    AppError e = error_of([&] { cipher.decrypt(c.stored); });
    EXPECT_TRUE(e.is(c.code)) << e.code();
    if (c.exact) {
      EXPECT_EQ(e.message(), c.message_start);
    } else {
      EXPECT_EQ(e.message().substr(0, c.message_start.size()), c.message_start) << e.message();
      EXPECT_GT(e.message().size(), c.message_start.size()) << "the cause follows the prefix";
    }
  }
}

TEST_F(CredentialCipherTest, TextWithoutThePrefixPassesThrough) {
  for (const std::string plain : {"hello", "enc", "en", "ENC:v2:AAAA", "xenc:v2:AAAA", " enc:v2:AAAA", "{\"k\":1}"}) {
    EXPECT_EQ(cipher.decrypt(plain), plain);
  }
}

TEST(StoredTextKindTest, Classification) {
  struct Case {
    std::string text;
    StoredTextKind kind;
  };
  const Case cases[] = {
      {"", StoredTextKind::Plain},          {"plain", StoredTextKind::Plain},
      {"enc", StoredTextKind::Plain},       {"ENC:v2:x", StoredTextKind::Plain},
      {"enc:", StoredTextKind::OtherScheme}, {"enc:v2", StoredTextKind::OtherScheme},
      {"enc:v1:abc", StoredTextKind::OtherScheme}, {"enc:v2:", StoredTextKind::EncryptedV2},
      {"enc:v2:abc", StoredTextKind::EncryptedV2},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_stored_text(c.text), c.kind) << c.text;
}

TEST_F(CredentialCipherTest, VerificationToken) {
  const std::string token = cipher.create_verification_token();
  EXPECT_EQ(classify_stored_text(token), StoredTextKind::EncryptedV2);
  const std::string label = cipher.decrypt(token);
  ASSERT_EQ(label.size(), 29u);
  for (char ch : label) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << int(ch);
  EXPECT_EQ(CredentialCipher(key_of(1)).decrypt(CredentialCipher(key_of(1)).create_verification_token()), label);
  EXPECT_NE(token, cipher.create_verification_token());

  EXPECT_TRUE(cipher.verify_key(token));
  EXPECT_TRUE(cipher.verify_key(cipher.encrypt(label)));
  EXPECT_FALSE(other.verify_key(token));
  EXPECT_FALSE(cipher.verify_key(cipher.encrypt(label + " ")));
  EXPECT_FALSE(cipher.verify_key(cipher.encrypt(label.substr(0, 28))));
  EXPECT_FALSE(cipher.verify_key(""));
  EXPECT_FALSE(cipher.verify_key("enc:v2:"));
  EXPECT_FALSE(cipher.verify_key("enc:v1:abc"));
  EXPECT_FALSE(cipher.verify_key("enc:v2:!!!!"));
  // The label in plain text passes through decryption but proves nothing about the key.
  EXPECT_FALSE(cipher.verify_key(label));
}

// Expected values computed once outside this program, with Debian's argon2 tool:
//   python3 -c "import sys; sys.stdout.buffer.write(bytes(0x80+i for i in range(32)))" |
//     argon2 quillmoss-kvd-w7-brine -id -t 2 -k 19456 -p 1 -l 32 -v 13 -r
// (the Python cryptography package's Argon2id gives the same bytes), and the stored text with
// that package's AES-GCM under the derived key, nonce 00 01 .. 0b.
TEST(CredentialKeyTest, KnownArgon2idVectorAndStoredText) {
  const KeyBytes derived = derive_credential_key(key_of(0x80));
  EXPECT_EQ(hex(derived), "73871e574a6eda083d58f3cad1e18b25048922e32a13e80ac15e8673bcaaa573");
  EXPECT_EQ(derive_credential_key(key_of(0x80)), derived);
  EXPECT_NE(derive_credential_key(key_of(0x81)), derived);

  CredentialCipher cipher(derived);
  EXPECT_EQ(cipher.decrypt("enc:v2:AAECAwQFBgcICQoLN1YJcxGmm21Wgp464el8826wFDVrnDa8c7ONACt4T/U="),
            "Gr\u00fc\u00dfe, secret!");
}

class MasterKeyTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path dir() const { return tmp.path() / "data"; }
  fs::path key_path() const { return dir() / "credential.key"; }
};

TEST_F(MasterKeyTest, CreatesOnceAndCachesPerDirectory) {
  const fs::path nested = dir() / "a" / "b";
  EXPECT_EQ(read_master_key(nested / "credential.key"), std::nullopt);
  const KeyBytes key = load_or_create_master_key(nested);
  const fs::path file = nested / "credential.key";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_file(file), as_string(key));
  EXPECT_EQ(read_master_key(file), key);
  EXPECT_NE(key, KeyBytes{});
  EXPECT_EQ(entries(nested), std::vector<std::string>{"credential.key"});

  // A second request for the same directory (by any spelling) does not touch the file again.
  write_file(file, std::string(32, 'Z'));
  EXPECT_EQ(load_or_create_master_key(nested), key);
  EXPECT_EQ(load_or_create_master_key(dir() / "a" / ".." / "a" / "b"), key);
  KeyBytes zs{};
  zs.fill('Z');
  EXPECT_EQ(read_master_key(file), zs);
}

TEST_F(MasterKeyTest, ExistingKeyIsReadAndItsModeTightened) {
  int n = 0;
  for (mode_t before : {0644, 0604, 0640, 0666, 0600, 0400}) {
    const fs::path d = tmp.path() / ("k" + std::to_string(n++));
    fs::create_directories(d);
    write_file(d / "credential.key", as_string(key_of(7)));
    ASSERT_EQ(::chmod((d / "credential.key").c_str(), before), 0);
    EXPECT_EQ(load_or_create_master_key(d), key_of(7));
    EXPECT_EQ(mode_of(d / "credential.key"), before == 0400 ? 0400u : 0600u) << std::oct << before;
  }
}

TEST_F(MasterKeyTest, DirectoryWritableByOthersLosesThoseBits) {
  struct Case {
    mode_t before, after;
  };
  const Case cases[] = {{0777, 0755}, {0700, 0700}, {0775, 0755}, {0750, 0750}};
  int n = 0;
  for (const auto& c : cases) {
    const fs::path d = tmp.path() / ("d" + std::to_string(n++));
    fs::create_directories(d);
    ASSERT_EQ(::chmod(d.c_str(), c.before), 0);
    load_or_create_master_key(d);
    EXPECT_EQ(mode_of(d), c.after) << std::oct << c.before;
  }
}

TEST_F(MasterKeyTest, RefusedKeyPaths) {
  auto describe = [](const fs::path& k) {
    auto st = fs::symlink_status(k);
    std::string d = std::to_string(static_cast<int>(st.type()));
    if (st.type() == fs::file_type::regular) d += ":" + read_file(k);
    if (st.type() == fs::file_type::symlink) d += ":" + fs::read_symlink(k).string();
    return d;
  };
  struct Case {
    std::string what;
    std::function<void(const fs::path& key)> make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"31 bytes", [](const fs::path& k) { write_file(k, std::string(31, 'k')); },
       "Master key has wrong length: 31 bytes (expected 32)"},
      {"33 bytes", [](const fs::path& k) { write_file(k, std::string(33, 'k')); },
       "Master key has wrong length: 33 bytes (expected 32)"},
      {"empty", [](const fs::path& k) { write_file(k, ""); }, "Master key has wrong length: 0 bytes (expected 32)"},
      {"large", [](const fs::path& k) { write_file(k, std::string(10000, 'k')); },
       "Master key has wrong length: 10000 bytes (expected 32)"},
      {"symlink to a valid key",
       [](const fs::path& k) {
         write_file(k.parent_path() / "real.key", std::string(32, 'r'));
         fs::create_symlink(k.parent_path() / "real.key", k);
       },
       "Master key path is a symlink; refusing to follow it"},
      {"dangling symlink", [](const fs::path& k) { fs::create_symlink(k.parent_path() / "missing", k); },
       "Master key path is a symlink; refusing to follow it"},
      {"directory", [](const fs::path& k) { fs::create_directories(k); },
       "Master key path is not a regular file; refusing to use it"},
      {"fifo", [](const fs::path& k) { ASSERT_EQ(::mkfifo(k.c_str(), 0600), 0); },
       "Master key path is not a regular file; refusing to use it"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path d = tmp.path() / ("case" + std::to_string(n++));
    fs::create_directories(d);
    const fs::path k = d / "credential.key";
    c.make(k);
    const std::string before = describe(k);
    AppError direct = error_of([&] { read_master_key(k); });
    EXPECT_TRUE(direct.is(ErrorCode::ENC_003));
    EXPECT_EQ(direct.message(), c.message);
    AppError loaded = error_of([&] { load_or_create_master_key(d); });
    EXPECT_TRUE(loaded.is(ErrorCode::ENC_003));
    EXPECT_EQ(loaded.message(), c.message);
    EXPECT_EQ(describe(k), before) << "never repaired or replaced";
  }
}

TEST_F(MasterKeyTest, SystemFailuresCarryTheirCause) {
  fs::create_directories(dir());
  write_file(dir() / "plain-file", "x");
  AppError open = error_of([&] { read_master_key(dir() / "plain-file" / "credential.key"); });
  EXPECT_TRUE(open.is(ErrorCode::ENC_003));
  EXPECT_EQ(open.message(), "Failed to open master key file: Not a directory");

  AppError mkdir = error_of([&] { load_or_create_master_key(dir() / "plain-file" / "sub"); });
  EXPECT_TRUE(mkdir.is(ErrorCode::ENC_003));
  EXPECT_EQ(mkdir.message().rfind("Failed to create app data directory for master key: ", 0), 0u) << mkdir.message();
}

// Several processes starting together on an empty directory agree on one key.
TEST_F(MasterKeyTest, ConcurrentProcessesAgreeOnOneKey) {
  constexpr int kProcesses = 6;
  for (int round = 0; round < 3; ++round) {
    const fs::path d = tmp.path() / ("race" + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(fds[0]);
        std::string line;
        try {
          line = hex(load_or_create_master_key(d));
        } catch (const std::exception& e) {
          line = std::string("error: ") + e.what();
        }
        line.resize(80, ' ');
        ssize_t w = ::write(fds[1], line.data(), line.size());
        ::_exit(w == 80 ? 0 : 1);
      }
      children.push_back(pid);
    }
    ::close(fds[1]);
    std::vector<std::string> keys;
    char buf[80];
    while (::read(fds[0], buf, sizeof buf) == 80) keys.emplace_back(buf, 64);
    ::close(fds[0]);
    for (pid_t pid : children) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_EQ(keys.size(), static_cast<std::size_t>(kProcesses));
    const std::string file = read_file(d / "credential.key");
    ASSERT_EQ(file.size(), 32u);
    KeyBytes from_file{};
    std::copy(file.begin(), file.end(), from_file.begin());
    for (const auto& k : keys) EXPECT_EQ(k, hex(from_file));
    EXPECT_EQ(entries(d), std::vector<std::string>{"credential.key"});
  }
}

}  // namespace
}  // namespace qv
