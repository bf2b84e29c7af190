// The signed manifest: its reading rules, the strict signature check, the fetch order and
// wording, the cache and the release lookup.
#include <sodium.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "providers/delivery/tool_manifest.hpp"
#include "support/bundle_server.hpp"
#include "support/json_read.hpp"

namespace qv::test {
namespace {

using delivery::ToolManifestClient;

std::string release_json(const std::string& extra = "") {
  return R"({"url":"http://x/b.tgz","sha256":"ab","sizeMb":12,"format":"tgz","binaries":["pg_dump"])" +
         extra + "}";
}

std::string manifest_json(const std::string& schema, const std::string& release) {
  return R"({"schemaVersion":)" + schema + R"(,"tools":{"postgresql":{"15":{"linux-x86_64":)" +
         release + "}}}}";
}

TEST(ToolManifestReading, AcceptedAndRefusedDocuments) {
  struct Case {
    std::string body;
    bool accepted;
  };
  const Case cases[] = {
      {manifest_json("0", release_json()), true},
      {manifest_json("4294967295", release_json()), true},
      {manifest_json("-1", release_json()), false},
      {manifest_json("4294967296", release_json()), false},
      {manifest_json("1.5", release_json()), false},
      {manifest_json("\"1\"", release_json()), false},
      {manifest_json("1", R"({"url":"u","sha256":"s","sizeMb":12.5,"format":"zip","binaries":[]})"),
       true},
      {manifest_json("1", R"({"url":"u","sha256":"s","sizeMb":"12","format":"zip","binaries":[]})"),
       false},
      {manifest_json("1", R"({"url":"u","sha256":"s","sizeMb":1,"format":"ZIP","binaries":[]})"),
       false},
      {manifest_json("1", R"({"url":"u","sha256":"s","sizeMb":1,"format":"custom","binaries":[]})"),
       false},
      {manifest_json("1", R"({"url":"u","sha256":"s","sizeMb":1,"format":"tgz"})"), false},
      {manifest_json("1", release_json(R"(,"notes":{"any":[1,2]})")), true},
      {manifest_json(
           "1", R"({"url":"u","url":"v","sha256":"s","sizeMb":1,"format":"tgz","binaries":[]})"),
       false},
      {R"({"schemaVersion":1,"notes":"x","tools":{}})", true},
      {R"({"schemaVersion":1,"tools":{}} x)", false},
      {"", false},
      {"  {\"schemaVersion\":1,\"tools\":{}}\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    if (c.accepted) {
      EXPECT_NO_THROW(delivery::parse_tool_manifest(c.body));
    } else {
      EXPECT_THROW(delivery::parse_tool_manifest(c.body), JsonReadError);
    }
  }
}

TEST(ToolManifestReading, RepeatedMapKeysKeepTheLaterValueAndLookupIsExact) {
  const auto m = delivery::parse_tool_manifest(
      R"({"schemaVersion":1,"tools":{"pg":{"15":{"linux-x86_64":)" + release_json() +
      R"(},"17":{"linux-x86_64":)" + release_json() + R"(},"16":{"darwin-arm64":)" +
      release_json() + R"(}},"pg":{"19":{"linux-x86_64":)" + release_json() + "}}}}");
  EXPECT_TRUE(delivery::find_release(m, "pg", 19));
  EXPECT_FALSE(delivery::find_release(m, "pg", 15));  // the first "pg" was replaced
  const auto two = delivery::parse_tool_manifest(
      R"({"schemaVersion":1,"tools":{"pg":{"15":{"linux-x86_64":)" + release_json() +
      R"(},"016":{"linux-x86_64":)" + release_json() + R"(},"16":{"darwin-arm64":)" +
      release_json() + "}}}}");
  EXPECT_TRUE(delivery::find_release(two, "pg", 15));
  EXPECT_FALSE(delivery::find_release(two, "pg", 16));  // only "016" and another platform
  EXPECT_FALSE(delivery::find_release(two, "PG", 15));
  const auto release = delivery::find_release(two, "pg", 15);
  ASSERT_TRUE(release);
  EXPECT_EQ(release->binaries, std::vector<std::string>{"pg_dump"});
  EXPECT_EQ(release->size_mb, 12.0);
}

// A second signature over the same message that a lenient verifier accepts: S + L.
std::string with_s_plus_order(std::string sig) {
  static constexpr unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                               0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                               0,    0,    0,    0,    0,    0,    0,    0,
                                               0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = static_cast<unsigned char>(sig[32 + i]) + kOrder[i] + carry;
    sig[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  return sig;
}

// R the neutral element and S = k·a, which satisfies [S]B = R + [k]A for the real key.
std::string small_order_r_signature(const SigningKey& key, const std::string& message) {
  unsigned char expanded[64];
  crypto_hash_sha512(expanded, key.secret_key.data(), 32);
  expanded[0] &= 248;
  expanded[31] &= 127;
  expanded[31] |= 64;
  unsigned char wide[64] = {0};
  std::copy(expanded, expanded + 32, wide);
  unsigned char a[32];
  crypto_core_ed25519_scalar_reduce(a, wide);  // the clamped scalar mod L
  unsigned char r[32] = {1};
  crypto_hash_sha512_state st;
  unsigned char h[64];
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, r, 32);
  crypto_hash_sha512_update(&st, key.public_key.data(), 32);
  crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(message.data()),
                            message.size());
  crypto_hash_sha512_final(&st, h);
  unsigned char k[32];
  crypto_core_ed25519_scalar_reduce(k, h);
  unsigned char s[32];
  crypto_core_ed25519_scalar_mul(s, k, a);
  std::string sig(reinterpret_cast<char*>(r), 32);
  sig.append(reinterpret_cast<char*>(s), 32);
  return sig;
}

TEST(ToolManifestSignature, OnlyTheExactBytesWithACanonicalSignatureVerify) {
  SigningKey key;
  const std::string body = manifest_json("1", release_json());
  const std::string sig = key.sign(body);
  EXPECT_TRUE(delivery::verify_manifest_signature(body, sig, key.public_key));
  EXPECT_FALSE(delivery::verify_manifest_signature(body + "\n", sig, key.public_key));
  EXPECT_FALSE(delivery::verify_manifest_signature(body, with_s_plus_order(sig), key.public_key));
  EXPECT_FALSE(delivery::verify_manifest_signature(body, small_order_r_signature(key, body),
                                                   key.public_key));
  SigningKey other;
  EXPECT_FALSE(delivery::verify_manifest_signature(body, sig, other.public_key));
}

TEST(ToolManifestSignature, AKeyThatIsNoPointOfTheGroupIsRefusedAtConstruction) {
  std::array<unsigned char, 32> identity{1};  // small order
  std::array<unsigned char, 32> off_curve{};
  off_curve.fill(0xff);
  for (const auto& k : {identity, off_curve}) {
    try {
      ToolManifestClient client("http://127.0.0.1:1", k, ErrorCode::BACKUP_010);
      FAIL() << "accepted";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "BACKUP_010");
      EXPECT_EQ(e.message(), "Invalid CLI-tools public key");
    }
  }
}

class ManifestFetch : public ::testing::Test {
 protected:
  std::string fetch_error(const std::string& base) {
    ToolManifestClient client(base, key.public_key, ErrorCode::DRIVER_002);
    try {
      client.fetch_manifest();
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "DRIVER_002");
      return e.message();
    }
    return "";
  }
  BundleServer server;
  SigningKey key;
  const std::string body = manifest_json("1", release_json());
};

TEST_F(ManifestFetch, EachFailureHasItsWordingAndTheSignatureIsFetchedSecond) {
  EXPECT_EQ(fetch_error(server.url() + "/none"),
            "Manifest fetch failed with status: 404 Not Found");
  EXPECT_EQ(server.hits("/none/manifest.json.sig"), 0u);

  server.put("/short/manifest.json", body);
  server.put("/short/manifest.json.sig", key.sign(body).substr(0, 63));
  EXPECT_EQ(fetch_error(server.url() + "/short"), "Malformed manifest signature");
  server.put("/long/manifest.json", body);
  server.put("/long/manifest.json.sig", key.sign(body) + "x");
  EXPECT_EQ(fetch_error(server.url() + "/long"), "Malformed manifest signature");

  server.put("/ws/manifest.json", body + " ");
  server.put("/ws/manifest.json.sig", key.sign(body));
  EXPECT_EQ(fetch_error(server.url() + "/ws"), "Manifest signature verification failed");

  const std::string bad = R"({"schemaVersion":-1,"tools":{}})";
  server.put_manifest("/bad", bad, key);
  EXPECT_EQ(fetch_error(server.url() + "/bad").rfind("Malformed manifest JSON: ", 0), 0u);
  EXPECT_NE(fetch_error(server.url() + "/bad").find("line 1 column"), std::string::npos);

  EXPECT_EQ(fetch_error("http://127.0.0.1:1").rfind("Manifest fetch failed: ", 0), 0u);
}

TEST_F(ManifestFetch, AVerifiedManifestIsServedFromMemoryFor299Seconds) {
  server.put_manifest("/cli-tools", body, key);
  static std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  ToolManifestClient client(server.url() + "/cli-tools///", key.public_key, ErrorCode::BACKUP_010);
  client.set_clock_for_testing([] { return now; });
  EXPECT_TRUE(delivery::find_release(client.fetch_manifest(), "postgresql", 15));
  EXPECT_EQ(server.hits("/cli-tools/manifest.json"), 1u);
  now += std::chrono::seconds(299);
  client.fetch_manifest();
  EXPECT_EQ(server.hits("/cli-tools/manifest.json"), 1u);
  now += std::chrono::seconds(1);
  server.put("/cli-tools/manifest.json", BundleServer::File{"", 503});
  EXPECT_THROW(client.fetch_manifest(), AppError);  // stale: never served when the new fetch fails
  EXPECT_EQ(server.hits("/cli-tools/manifest.json"), 2u);
}

}  // namespace
}  // namespace qv::test
