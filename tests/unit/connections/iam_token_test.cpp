// The IAM database token: Signature Version 4 building blocks against published vectors, and
// whole tokens against the ones Debian's python3-botocore makes for the same keys and time.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/errors/errors.hpp"
#include "domain/connections/iam_token.hpp"

namespace qv {
namespace {

// 2024-01-02T03:04:05Z
const UtcTime kSigningTime = UtcTime(std::chrono::seconds(1704164645));

std::string iam_error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return std::string(e.code()) + " " + e.message();
  }
  return "<no error>";
}

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SigV4, PublishedVectors) {
  // The signing-key derivation example of the Signature Version 4 documentation.
  EXPECT_EQ(sigv4_signing_key_hex("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam"),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // The presigned-URL example of the S3 query-string authentication documentation.
  SigV4PresignRequest r;
  r.host_header = "examplebucket.s3.amazonaws.com";
  r.path = "/test.txt";
  r.region = "us-east-1";
  r.service = "s3";
  r.access_key_id = "AKIAIOSFODNN7EXAMPLE";
  r.secret_access_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  r.time = UtcTime(std::chrono::seconds(1369353600));  // 2013-05-24T00:00:00Z
  r.expires_seconds = 86400;
  r.payload_hash = "UNSIGNED-PAYLOAD";
  SigV4Presigned s = sigv4_presign(r);
  EXPECT_EQ(s.canonical_request,
            "GET\n/test.txt\n"
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
            "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host\n"
            "host:examplebucket.s3.amazonaws.com\n\nhost\nUNSIGNED-PAYLOAD");
  EXPECT_EQ(s.signature, "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, Encodings) {
  EXPECT_EQ(aws_uri_encode("a b~*/=+"), "a%20b~%2A%2F%3D%2B");
  EXPECT_EQ(form_urlencode("a b~*/=+"), "a+b%7E*%2F%3D%2B");
}

struct BotocoreCase {
  std::string user;
  std::uint16_t port;
  std::string host;
  std::string region;
  std::optional<std::string> session_token;
};

const BotocoreCase kBotocoreCases[] = {
    {"iam_user", 5432, "mydb.abc123.us-east-1.rds.amazonaws.com", "us-east-1", std::nullopt},
    {"admin", 3306, "db.example.com", "eu-central-1", "FQoG+Zx/abc=="},
    {"iam user", 5432, "pg.internal", "ap-southeast-2", std::nullopt},
    {"a-b.c", 443, "db.example.com", "us-west-2", "tok"},
};

const char* kAccessKey = "AKIDEXAMPLE";
const char* kSecretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// Tokens made by botocore's generate_db_auth_token with the clock frozen at kSigningTime.
std::vector<std::string> botocore_tokens() {
  std::ostringstream script;
  script << "import datetime, botocore.session, botocore.auth\n"
            "class T(datetime.datetime):\n"
            "    @classmethod\n"
            "    def utcnow(cls): return cls(2024, 1, 2, 3, 4, 5)\n"
            "botocore.auth.datetime.datetime = T\n"
            "s = botocore.session.Session()\n";
  for (const auto& c : kBotocoreCases) {
    script << "print(s.create_client('rds', region_name='" << c.region << "', aws_access_key_id='" << kAccessKey
           << "', aws_secret_access_key='" << kSecretKey << "', aws_session_token="
           << (c.session_token ? "'" + *c.session_token + "'" : std::string("None")) << ").generate_db_auth_token('"
           << c.host << "', " << c.port << ", '" << c.user << "', Region='" << c.region << "'))\n";
  }
  auto path = std::filesystem::temp_directory_path() / ("qv_botocore_" + std::to_string(getpid()) + ".py");
  std::ofstream(path) << script.str();
  std::vector<std::string> lines;
  if (FILE* p = popen(("/usr/bin/python3 " + path.string() + " 2>/dev/null").c_str(), "r")) {
    std::array<char, 4096> buf{};
    while (fgets(buf.data(), buf.size(), p)) {
      std::string line = buf.data();
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      lines.push_back(line);
    }
    pclose(p);
  }
  std::filesystem::remove(path);
  return lines;
}

std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The text before "/?" and the decoded query pairs in order.
std::pair<std::string, std::vector<std::pair<std::string, std::string>>> split_token(const std::string& token) {
  auto q = token.find("/?");
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string query = token.substr(q + 2);
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(pos, amp - pos);
    auto eq = pair.find('=');
    pairs.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
    pos = amp + 1;
  }
  return {token.substr(0, q), pairs};
}

TEST(IamToken, MatchesBotocore) {
  std::vector<std::string> expected = botocore_tokens();
  if (expected.size() != std::size(kBotocoreCases)) {
    if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") {
      FAIL() << "python3-botocore is needed for the IAM token vectors";
    }
    GTEST_SKIP() << "python3-botocore is not installed (scripts/install-deps.sh installs it)";
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& c = kBotocoreCases[i];
    std::string ours = generate_iam_auth_token_at(c.user, c.port, c.host, c.region,
                                                  AwsKeys{kAccessKey, kSecretKey, c.session_token}, kSigningTime);
    // Same target, same parameters in the same order, same signature; only the encoding of
    // blanks in DBUser differs ("+" in ours, "%20" in botocore's).
    EXPECT_EQ(split_token(ours), split_token(expected[i])) << ours << "\n" << expected[i];
    EXPECT_EQ(ours.rfind(c.host + ":" + std::to_string(c.port) + "/?Action=connect&DBUser=", 0), 0u) << ours;
    EXPECT_EQ(ours.find("X-Amz-Security-Token") != std::string::npos, c.session_token.has_value());
    EXPECT_EQ(ours.find(kSecretKey), std::string::npos);
  }
  std::string spaced = generate_iam_auth_token_at("iam user", 5432, "pg.internal", "ap-southeast-2",
                                                  AwsKeys{kAccessKey, kSecretKey, std::nullopt}, kSigningTime);
  EXPECT_NE(spaced.find("DBUser=iam+user&"), std::string::npos);
}

TEST(IamToken, RegionCheck) {
  const std::string message =
      "IAM_001 invalid AWS region for IAM authentication: expected lowercase letters, digits and hyphens (1-64 chars)";
  for (const std::string& bad : std::vector<std::string>{"US-EAST-1", "us_east_1", " us-east-1", "", std::string(65, 'a')}) {
    EXPECT_EQ(iam_error_of([&] { validate_aws_region(bad); }), message) << bad;
    // The region is checked before the credentials.
    EXPECT_EQ(iam_error_of([&] { generate_iam_auth_token("u", 5432, "h", bad, AwsKeys{}); }), message);
  }
  EXPECT_EQ(iam_error_of([] { validate_aws_region(std::string(64, 'a')); }), "<no error>");
  EXPECT_EQ(iam_error_of([] { validate_aws_region("us-east-1"); }), "<no error>");
}

TEST(IamToken, KeysAndEndpoint) {
  EXPECT_EQ(iam_error_of([] { generate_iam_auth_token("u", 5432, "h", "us-east-1", AwsKeys{"AK", " \t", {}}); }),
            "IAM_001 AWS access key id and secret access key are required");
  EXPECT_EQ(iam_error_of([] { generate_iam_auth_token("u", 5432, "h", "us-east-1", AwsKeys{"", "s", {}}); }),
            "IAM_001 AWS access key id and secret access key are required");
  // Keys with blanks around other characters are used as they are.
  std::string a = generate_iam_auth_token_at("u", 1, "h", "us-east-1", AwsKeys{" AK ", "s", {}}, kSigningTime);
  EXPECT_NE(a.find("X-Amz-Credential=+AK+%2F20240102"), std::string::npos) << a;
  EXPECT_EQ(iam_error_of([] { generate_iam_auth_token("u", 5432, "bad host/x", "us-east-1", AwsKeys{"a", "s", {}}); }),
            "IAM_001 invalid RDS endpoint bad host/x:5432: invalid domain character");
  EXPECT_EQ(iam_error_of([] { generate_iam_auth_token("u", 5432, "", "us-east-1", AwsKeys{"a", "s", {}}); }),
            "IAM_001 invalid RDS endpoint :5432: empty host");
}

class IamProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("qv_iam_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / ".aws");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& text) { std::ofstream(dir_ / ".aws" / "credentials") << text; }

  EnvGuard home_{"HOME"};
  EnvGuard userprofile_{"USERPROFILE"};
  std::filesystem::path dir_;
};

TEST_F(IamProfile, LookupRules) {
  const char* file =
      "[other]\naws_access_key_id=OTHER\naws_secret_access_key=OS\n"
      "[ dev ]\n  aws_access_key_id = AK1  \n# aws_secret_access_key=commented\nno equals here\n"
      "[broken\naws_session_token=TOK\n"
      "[Dev]\naws_secret_access_key=WRONGCASE\n"
      "[dev]\naws_secret_access_key=SK=with=equals\naws_access_key_id=AK2\n";
  auto keys = find_aws_profile(file, "dev");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->access_key_id, "AK2");
  EXPECT_EQ(keys->secret_access_key, "SK=with=equals");
  EXPECT_EQ(keys->session_token, "TOK");
  EXPECT_FALSE(find_aws_profile("[dev]\naws_access_key_id=A\n[x]\naws_secret_access_key=S\n", "dev"));
  auto empty = find_aws_profile("[p]\naws_access_key_id=\naws_secret_access_key=\n", "p");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->access_key_id, "");
}

TEST_F(IamProfile, FileFromHomeOrUserProfile) {
  write("[dev]\naws_access_key_id=AK\naws_secret_access_key=SK\naws_session_token=ST\n");
  unsetenv("HOME");
  setenv("USERPROFILE", dir_.c_str(), 1);
  std::string token = generate_iam_auth_token_at("u", 5432, "h", "us-east-1", AwsProfile{"dev"}, kSigningTime);
  std::string same = generate_iam_auth_token_at("u", 5432, "h", "us-east-1", AwsKeys{"AK", "SK", "ST"}, kSigningTime);
  EXPECT_EQ(token, same);

  setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(iam_error_of([] { generate_iam_auth_token("u", 5432, "h", "us-east-1", AwsProfile{"prod"}); }),
            "IAM_001 AWS profile 'prod' is missing aws_access_key_id / aws_secret_access_key in ~/.aws/credentials");
  // The profile is resolved before the endpoint is checked.
  EXPECT_EQ(iam_error_of([] { generate_iam_auth_token("u", 5432, "", "us-east-1", AwsProfile{"prod"}); }),
            "IAM_001 AWS profile 'prod' is missing aws_access_key_id / aws_secret_access_key in ~/.aws/credentials");

  std::filesystem::remove(dir_ / ".aws" / "credentials");
  EXPECT_EQ(iam_error_of([] { generate_iam_auth_token("u", 5432, "h", "us-east-1", AwsProfile{"dev"}); }),
            "IAM_001 failed to read " + (dir_ / ".aws" / "credentials").string() + ": No such file or directory");

  unsetenv("HOME");
  unsetenv("USERPROFILE");
  EXPECT_EQ(iam_error_of([] { generate_iam_auth_token("u", 5432, "h", "us-east-1", AwsProfile{"dev"}); }),
            "IAM_001 could not locate the home directory for ~/.aws/credentials");
}

}  // namespace
}  // namespace qv
