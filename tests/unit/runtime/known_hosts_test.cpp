// Host-key trust kept in the known-hosts file: lookups, fingerprints and appending.
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/hmac.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "providers/database/tunnel/known_hosts.hpp"
#include "support/ipc_harness.hpp"
#include "support/known_hosts_cases.hpp"

namespace qv {
namespace {

std::string be_string(std::string_view s) {
  std::string out;
  auto n = static_cast<std::uint32_t>(s.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>((n >> 16) & 0xFF);
  out += static_cast<char>((n >> 8) & 0xFF);
  out += static_cast<char>(n & 0xFF);
  out += s;
  return out;
}

SshPublicKey ed25519_key(char fill) {
  std::string blob = be_string("ssh-ed25519") + be_string(std::string(32, fill));
  return SshPublicKey{"ssh-ed25519", blob};
}

SshPublicKey rsa_key(char fill) {
  std::string blob = be_string("ssh-rsa") + be_string("\x01\x00\x01") + be_string(std::string(64, fill));
  return SshPublicKey{"ssh-rsa", blob};
}

std::string line_for(std::string_view patterns, const SshPublicKey& key) {
  return std::string(patterns) + " " + key.type + " " + base64_encode(key.blob) + "\n";
}

std::string hashed_name(std::string_view name, std::string_view salt) {
  unsigned char out[20];
  unsigned int len = 0;
  HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(name.data()),
       name.size(), out, &len);
  return "|1|" + base64_encode(salt) + "|" + base64_encode(std::string_view(reinterpret_cast<char*>(out), len));
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct LookupCase {
  const char* name;
  std::string file;
  std::string host;
  std::uint16_t port;
  SshPublicKey key;
  KnownHostStatus expected;
};

TEST(KnownHostsTest, LookupTable) {
  const SshPublicKey current = ed25519_key('a');
  const SshPublicKey stale = ed25519_key('b');
  const std::string broken = "[10.0.0.5]:2200 ssh-ed25519 !!!not-base64!!!\n";
  const std::vector<LookupCase> cases = {
      {"plain entry on a port", line_for("[10.0.0.5]:2200", current), "10.0.0.5", 2200, current,
       KnownHostStatus::Trusted},
      {"bare name on port 22", line_for("bastion.example", current), "bastion.example", 22, current,
       KnownHostStatus::Trusted},
      {"bare name does not cover another port", line_for("bastion.example", current), "bastion.example", 2222,
       current, KnownHostStatus::Unknown},
      {"bracketed port 22 does not cover port 22", line_for("[bastion.example]:22", current), "bastion.example", 22,
       current, KnownHostStatus::Unknown},
      {"names compare without ASCII case", line_for("bastion.EXAMPLE", current), "Bastion.Example", 22, current,
       KnownHostStatus::Trusted},
      {"one of several patterns", line_for("other,[10.0.0.5]:2200", current), "10.0.0.5", 2200, current,
       KnownHostStatus::Trusted},
      {"hashed entry", line_for(hashed_name("[10.0.0.5]:2200", "0123456789abcdefghij"), current), "10.0.0.5", 2200,
       current, KnownHostStatus::Trusted},
      // As ssh decides: a host recorded only with keys of other types has changed its key.
      {"only another key type recorded", line_for("[10.0.0.5]:2200", rsa_key('r')), "10.0.0.5", 2200, current,
       KnownHostStatus::Changed},
      {"another key type beside the current key", line_for("[10.0.0.5]:2200", rsa_key('r')) +
                                                      line_for("[10.0.0.5]:2200", current),
       "10.0.0.5", 2200, current, KnownHostStatus::Trusted},
      {"another key type for another host", line_for("[10.0.0.6]:2200", rsa_key('r')), "10.0.0.5", 2200, current,
       KnownHostStatus::Unknown},
      {"another key type revoked only", "@revoked " + line_for("[10.0.0.5]:2200", rsa_key('r')), "10.0.0.5", 2200,
       current, KnownHostStatus::Unknown},
      // Hashed names only with ssh's magic and layout.
      {"hashed with another magic", line_for("|2|" + hashed_name("[10.0.0.5]:2200", "0123456789abcdefghij").substr(3),
                                             current),
       "10.0.0.5", 2200, current, KnownHostStatus::Unknown},
      {"hashed with a piece after the hash", line_for(hashed_name("[10.0.0.5]:2200", "0123456789abcdefghij") + "|x",
                                                      current),
       "10.0.0.5", 2200, current, KnownHostStatus::Unknown},
      {"hashed with a salt that is not 20 bytes", line_for(hashed_name("[10.0.0.5]:2200", "short salt"), current),
       "10.0.0.5", 2200, current, KnownHostStatus::Unknown},
      {"hashed without padding", line_for(hashed_name("[10.0.0.5]:2200", "0123456789abcdefghij").substr(0, 30) +
                                              hashed_name("[10.0.0.5]:2200", "0123456789abcdefghij").substr(31),
                                          current),
       "10.0.0.5", 2200, current, KnownHostStatus::Unknown},
      {"stale key first", line_for("[10.0.0.5]:2200", stale) + line_for("[10.0.0.5]:2200", current), "10.0.0.5",
       2200, current, KnownHostStatus::Changed},
      {"stale key second", line_for("[10.0.0.5]:2200", current) + line_for("[10.0.0.5]:2200", stale), "10.0.0.5",
       2200, current, KnownHostStatus::Changed},
      {"broken line before a stale key still refuses", broken + line_for("[10.0.0.5]:2200", stale), "10.0.0.5",
       2200, current, KnownHostStatus::Changed},
      {"broken line alone fails", broken, "10.0.0.5", 2200, current, KnownHostStatus::Failed},
      {"broken line beside the current key fails", broken + line_for("[10.0.0.5]:2200", current), "10.0.0.5", 2200,
       current, KnownHostStatus::Failed},
      {"current key beside a later broken line fails", line_for("[10.0.0.5]:2200", current) + broken, "10.0.0.5",
       2200, current, KnownHostStatus::Failed},
      {"blob that is no key beside the current key fails",
       "[10.0.0.5]:2200 ssh-ed25519 " + base64_encode("not a key blob") + "\n" + line_for("[10.0.0.5]:2200", current),
       "10.0.0.5", 2200, current, KnownHostStatus::Failed},
      {"broken line for another host is passed over", "[10.0.0.6]:2200 ssh-ed25519 !!!\n" +
                                                          line_for("[10.0.0.5]:2200", current),
       "10.0.0.5", 2200, current, KnownHostStatus::Trusted},
      {"revoked for the host beside the same key", "@revoked " + line_for("[10.0.0.5]:2200", current) +
                                                      line_for("[10.0.0.5]:2200", current),
       "10.0.0.5", 2200, current, KnownHostStatus::Revoked},
      {"revoked for the host after the same key", line_for("[10.0.0.5]:2200", current) + "@revoked " +
                                                     line_for("[10.0.0.5]:2200", current),
       "10.0.0.5", 2200, current, KnownHostStatus::Revoked},
      {"revoked for the host alone", "@revoked " + line_for("[10.0.0.5]:2200", current), "10.0.0.5", 2200, current,
       KnownHostStatus::Revoked},
      {"revoked for * beside the same key", "@revoked " + line_for("*", current) + line_for("[10.0.0.5]:2200", current),
       "10.0.0.5", 2200, current, KnownHostStatus::Revoked},
      {"revoked for * alone", "@revoked " + line_for("*", current), "10.0.0.5", 2200, current,
       KnownHostStatus::Revoked},
      {"revoked for a hashed name", "@revoked " + line_for(hashed_name("[10.0.0.5]:2200", "salt-of-twenty-bytes"), current),
       "10.0.0.5", 2200, current, KnownHostStatus::Revoked},
      {"revoked in a list of patterns", "@revoked " + line_for("other,*", current), "10.0.0.5", 2200, current,
       KnownHostStatus::Revoked},
      {"revoked wins over a stale key", line_for("[10.0.0.5]:2200", stale) + "@revoked " + line_for("*", current),
       "10.0.0.5", 2200, current, KnownHostStatus::Revoked},
      {"revoked for another host leaves the key trusted", "@revoked " + line_for("[10.0.0.6]:2200", current) +
                                                              line_for("[10.0.0.5]:2200", current),
       "10.0.0.5", 2200, current, KnownHostStatus::Trusted},
      {"another key revoked leaves the key trusted", "@revoked " + line_for("*", stale) +
                                                         line_for("[10.0.0.5]:2200", current),
       "10.0.0.5", 2200, current, KnownHostStatus::Trusted},
      {"revoked line whose key does not decode fails", "@revoked * ssh-ed25519 !!!\n" +
                                                           line_for("[10.0.0.5]:2200", current),
       "10.0.0.5", 2200, current, KnownHostStatus::Failed},
      {"star matches every host", line_for("*", current), "10.0.0.5", 2200, current, KnownHostStatus::Trusted},
      {"? matches one character", line_for("10.0.0.?", current), "10.0.0.5", 22, current, KnownHostStatus::Trusted},
      {"? does not match two", line_for("10.0.0.?", current), "10.0.0.55", 22, current, KnownHostStatus::Unknown},
      {"a glob covers the whole name", line_for("10.0.0.5*", current), "10.0.0.5", 2200, current,
       KnownHostStatus::Unknown},
      {"a hashed field is one name", line_for("other," + hashed_name("[10.0.0.5]:2200", "0123456789abcdefghij"),
                                              current),
       "10.0.0.5", 2200, current, KnownHostStatus::Unknown},
      {"a line with no key beside the current key fails",
       "[10.0.0.5]:2200 ssh-ed25519\n" + line_for("[10.0.0.5]:2200", current), "10.0.0.5", 2200, current,
       KnownHostStatus::Failed},
      {"a line with only the host fails", "[10.0.0.5]:2200\n", "10.0.0.5", 2200, current, KnownHostStatus::Failed},
      {"a line with no key for another host is passed over",
       "[10.0.0.6]:2200 ssh-ed25519\n" + line_for("[10.0.0.5]:2200", current), "10.0.0.5", 2200, current,
       KnownHostStatus::Trusted},
      {"marker lines never match", "@cert-authority [10.0.0.5]:2200 " + current.type + " " +
                                       base64_encode(current.blob) + "\n",
       "10.0.0.5", 2200, current, KnownHostStatus::Unknown},
      {"comments, indented comments and blank lines are skipped", "# [10.0.0.5]:2200 x y\n \t# [10.0.0.5]:2200\n\t\n",
       "10.0.0.5", 2200, current, KnownHostStatus::Unknown},
      {"an unknown marker never matches", "@other " + line_for("[10.0.0.5]:2200", current), "10.0.0.5", 2200,
       current, KnownHostStatus::Unknown},
      {"not UTF-8", "\xff\xfe\n" + line_for("[10.0.0.5]:2200", current), "10.0.0.5", 2200, current,
       KnownHostStatus::Failed},
  };
  test::TempDir dir;
  auto file = dir.path() / "known_hosts";
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.file;
    EXPECT_EQ(lookup_known_host_key_in(file, c.host, c.port, c.key), c.expected) << c.name;
  }
  // The spellings the OpenSSH tools read (checked against ssh itself with the SSH tunnel tests).
  for (const auto& c : test::known_hosts_spellings("10.0.0.5", 2200, current, stale)) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.file;
    EXPECT_EQ(lookup_known_host_key_in(file, "10.0.0.5", 2200, current), c.expected) << c.name;
  }
  EXPECT_EQ(lookup_known_host_key_in(dir.path() / "missing", "h", 22, current), KnownHostStatus::Unknown);
}

TEST(KnownHostsTest, FingerprintIsOpenSshForm) {
  std::string fp = sha256_fingerprint(ed25519_key('a'));
  ASSERT_TRUE(fp.starts_with("SHA256:"));
  EXPECT_EQ(fp.size(), 7u + 43u);
  EXPECT_EQ(fp.find('='), std::string::npos);
}

TEST(KnownHostsTest, RememberCreatesPrivateDirectoryAndFile) {
  test::TempDir dir;
  auto file = dir.path() / "home" / ".ssh" / "known_hosts";
  const SshPublicKey key = ed25519_key('a');
  remember_host_key_in(file, "10.0.0.5", 2200, key);
  struct stat st {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_EQ(read_file(file), "\n[10.0.0.5]:2200 ssh-ed25519 " + base64_encode(key.blob) + "\n");
  EXPECT_EQ(lookup_known_host_key_in(file, "10.0.0.5", 2200, key), KnownHostStatus::Trusted);

  // A second host on port 22 goes on its own line, as a bare name.
  remember_host_key_in(file, "bastion.example", 22, key);
  EXPECT_TRUE(read_file(file).ends_with("\nbastion.example ssh-ed25519 " + base64_encode(key.blob) + "\n"));
}

TEST(KnownHostsTest, RememberStartsANewLineAfterAnUnterminatedOne) {
  test::TempDir dir;
  auto file = dir.path() / "known_hosts";
  std::ofstream(file) << "# last line without a break";
  remember_host_key_in(file, "h", 22, ed25519_key('c'));
  EXPECT_TRUE(read_file(file).starts_with("# last line without a break\nh ssh-ed25519 "));
}

TEST(KnownHostsTest, RememberRefusesLinksAndNonRegularFiles) {
  test::TempDir dir;
  auto target = dir.path() / "elsewhere";
  std::ofstream(target) << "keep\n";
  auto link = dir.path() / "known_hosts";
  std::filesystem::create_symlink(target, link);
  EXPECT_THROW(remember_host_key_in(link, "h", 22, ed25519_key('a')), std::runtime_error);
  EXPECT_EQ(read_file(target), "keep\n");

  auto as_dir = dir.path() / "dir_hosts";
  std::filesystem::create_directory(as_dir);
  EXPECT_THROW(remember_host_key_in(as_dir, "h", 22, ed25519_key('a')), std::runtime_error);
}

TEST(KnownHostsTest, AFileThatCannotTakeAKeySaysWhy) {
  test::TempDir dir;
  const bool root = ::geteuid() == 0;
  auto at = [&](const std::string& name) { return dir.path() / name; };
  std::filesystem::create_directories(at("plain/.ssh"));
  std::ofstream(at("plain/.ssh/known_hosts")) << "";
  std::filesystem::create_directories(at("linked/.ssh"));
  std::ofstream(at("linked/elsewhere")) << "";
  std::filesystem::create_symlink(at("linked/elsewhere"), at("linked/.ssh/known_hosts"));
  std::filesystem::create_directories(at("folder/.ssh/known_hosts"));
  std::filesystem::create_directories(at("dotfile"));
  std::ofstream(at("dotfile/.ssh")) << "";
  std::filesystem::create_directories(at("readonly/.ssh"));
  std::ofstream(at("readonly/.ssh/known_hosts")) << "";
  std::filesystem::permissions(at("readonly/.ssh/known_hosts"), std::filesystem::perms::owner_read);
  std::filesystem::create_directories(at("lockedhome"));
  std::filesystem::permissions(at("lockedhome"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);

  struct Case {
    const char* name;
    std::filesystem::path file;
    std::string problem;  // empty: the key can be recorded
    bool as_user_only;    // root may write anyway
  };
  const std::vector<Case> cases = {
      {"existing file", at("plain/.ssh/known_hosts"), "", false},
      {"no file yet", at("plain/.ssh/other_hosts"), "", false},
      {"no folder yet", at("fresh/.ssh/known_hosts"), "", false},
      {"symbolic link", at("linked/.ssh/known_hosts"), at("linked/.ssh/known_hosts").string() + " is a symbolic link",
       false},
      {"folder", at("folder/.ssh/known_hosts"), at("folder/.ssh/known_hosts").string() + " is not a regular file",
       false},
      {".ssh is a file", at("dotfile/.ssh/known_hosts"), at("dotfile/.ssh").string() + " is not a directory", false},
      {"read-only file", at("readonly/.ssh/known_hosts"),
       "cannot open " + at("readonly/.ssh/known_hosts").string() + ": Permission denied", true},
      {"home that takes no folder", at("lockedhome/.ssh/known_hosts"),
       "cannot create " + at("lockedhome/.ssh").string() + ": Permission denied", true},
  };
  const SshPublicKey key = ed25519_key('a');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_user_only && root) {
      std::cerr << c.name << ": running as root, which writes regardless of permissions; case left out\n";
      continue;
    }
    auto problem = known_hosts_write_problem_in(c.file);
    if (c.problem.empty()) {
      EXPECT_FALSE(problem.has_value()) << *problem;
      EXPECT_NO_THROW(remember_host_key_in(c.file, "h", 22, key));
    } else {
      EXPECT_EQ(problem.value_or("<none>"), c.problem);
      EXPECT_THROW(remember_host_key_in(c.file, "h", 22, key), std::runtime_error);
    }
  }
  std::filesystem::permissions(at("lockedhome"), std::filesystem::perms::owner_all);
  EXPECT_EQ(read_file(at("linked/elsewhere")), "");
}

TEST(KnownHostsTest, HostNameAndBase64) {
  EXPECT_EQ(known_host_name("10.0.0.5", 2200), "[10.0.0.5]:2200");
  EXPECT_EQ(known_host_name("db", 22), "db");
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(base64_decode(base64_encode(s)), s);
  }
  EXPECT_EQ(base64_decode("Zm9v\r\nYmFy"), "foobar");
  EXPECT_FALSE(base64_decode("Zm9=v").has_value());
  EXPECT_FALSE(base64_decode("Zm9").has_value());
  EXPECT_FALSE(parse_public_key_blob(std::string("\0\0\0\x0bssh-ed25519", 15)).has_value());  // type only
  EXPECT_EQ(parse_public_key_blob(ed25519_key('a').blob), "ssh-ed25519");
}

TEST(KnownHostsTest, HostKeyAlgorithmsPutTheRecordedTypesFirstInSshsOrder) {
  const std::string all = "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, all},
      {{"ssh-ed25519"}, all},
      {{"ssh-rsa"}, "rsa-sha2-512,rsa-sha2-256,ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521"},
      {{"ssh-rsa", "ecdsa-sha2-nistp384"},
       "ecdsa-sha2-nistp384,rsa-sha2-512,rsa-sha2-256,ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp521"},
      {{"ecdsa-sha2-nistp256", "ssh-ed25519"},
       "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256"},
      {{"ssh-dss"}, all},
  };
  for (const auto& [recorded, expected] : cases) EXPECT_EQ(host_key_algorithms_for(recorded), expected);

  test::TempDir dir;
  const auto file = dir.path() / "known_hosts";
  std::ofstream(file) << line_for("[10.0.0.5]:2200", rsa_key('r')) << "@revoked " << line_for("*", ed25519_key('x'))
                      << line_for("other", ed25519_key('o')) << line_for("*", rsa_key('s'))
                      << line_for(hashed_name("[10.0.0.5]:2200", "0123456789abcdefghij"), ed25519_key('a'));
  EXPECT_EQ(recorded_host_key_types_in(file, "10.0.0.5", 2200), (std::vector<std::string>{"ssh-rsa", "ssh-ed25519"}));
  EXPECT_TRUE(recorded_host_key_types_in(dir.path() / "missing", "10.0.0.5", 2200).empty());
}

}  // namespace
}  // namespace qv
