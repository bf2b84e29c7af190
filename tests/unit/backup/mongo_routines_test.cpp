// The MongoDB tool routines: secrets out of the URI, the gzip test and the restore target.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "providers/backup_restore/clients/mongodb/mongo_credentials.hpp"
#include "support/errors/errors.hpp"
#include "support/ipc_harness.hpp"

namespace qv {
namespace {

TEST(MongoRoutinesTest, SecretsComeOutAndEverythingElseStays) {
  struct Case {
    const char* in;
    const char* uri;
    std::optional<std::string> password;
    std::optional<std::string> key_password;
  } cases[] = {
      {"mongodb://h1:27017/shop", "mongodb://h1:27017/shop", std::nullopt, std::nullopt},
      {"mongodb+srv://app:p%40ss@cluster.x/db", "mongodb+srv://app@cluster.x/db", "p@ss", std::nullopt},
      {"mongodb://u:pw@h/db?replicaSet=rs&TLSCERTIFICATEKEYFILEPASSWORD=k%26y&w=1", "mongodb://u@h/db?replicaSet=rs&w=1",
       "pw", "k&y"},
      {"mongodb://h/?tlsCertificateKeyFilePassword=x", "mongodb://h/", std::nullopt, "x"},
      {"mongodb://h/db?a=1&&b=2", "mongodb://h/db?a=1&&b=2", std::nullopt, std::nullopt},
      {"mongodb://h/db?a=1&&b=2&tlsCertificateKeyFilePassword=z", "mongodb://h/db?a=1&b=2", std::nullopt, "z"},
      {"mongodb://:secret@h/db", "mongodb://h/db", "secret", std::nullopt},
      {"mongodb://u:%zz%@h", "mongodb://u@h", "%zz%", std::nullopt},
      {"mongodb://u:%FF@h", "mongodb://u@h", "%FF", std::nullopt},
      {"mongodb://h/db?tlsCertificateKeyFilePassword", "mongodb://h/db", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    MongoUriSecrets s = split_mongo_uri_secrets(c.in);
    EXPECT_EQ(s.uri, c.uri) << c.in;
    EXPECT_EQ(s.password, c.password) << c.in;
    EXPECT_EQ(s.tls_key_password, c.key_password) << c.in;
  }
  for (const char* bad : {"postgres://h1/db", "MONGODB://h1", ""}) {
    try {
      split_mongo_uri_secrets(bad);
      ADD_FAILURE() << bad;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "BACKUP_008");
      EXPECT_EQ(e.message(), "Unsupported MongoDB connection URI scheme; expected mongodb:// or mongodb+srv://");
    }
  }
}

// A minimal archive head: marker, a first document, then a collection header naming the db.
std::string archive_bytes(const std::string& db) {
  auto le = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  std::string out = "\x6d\xe2\x99\x81";
  out += le(5) + std::string(1, '\0');  // first document: 5 bytes, ends right away
  out += std::string("\x02" "db") + std::string(1, '\0') + le(static_cast<std::uint32_t>(db.size() + 1)) + db +
         std::string(1, '\0');
  return out;
}

TEST(MongoRoutinesTest, TheRestoreTargetMapsNamespacesAndKeepsAuthentication) {
  RestoreConfig c;
  c.database = "shop2";
  c.input_path = "/nonexistent";
  EXPECT_EQ(prepare_mongo_restore_target(c, "mongodb://h1:27017/shop"), "mongodb://h1:27017/");
  ASSERT_TRUE(c.mongodb);
  EXPECT_EQ(c.mongodb->ns_from, "shop.*");
  EXPECT_EQ(c.mongodb->ns_to, "shop2.*");
  RestoreConfig same;
  same.database = "shop";
  EXPECT_EQ(prepare_mongo_restore_target(same, "mongodb://h1:27017/shop"), "mongodb://h1:27017/");
  EXPECT_FALSE(same.mongodb);
  // Credentials against the path database keep authenticating there.
  RestoreConfig none;
  EXPECT_EQ(prepare_mongo_restore_target(none, "mongodb://u:p@h1/shop?w=1"), "mongodb://u:p@h1/?w=1&authSource=shop");
  // Without a database in the URL, the archive names the source; gzip or not.
  test::TempDir dir;
  const std::string plain = (dir.path() / "a.archive").string();
  std::ofstream(plain, std::ios::binary) << archive_bytes("sales");
  const std::string gz = (dir.path() / "a.gz").string();
  {
    gzFile f = gzopen(gz.c_str(), "wb");
    const std::string bytes = archive_bytes("sales");
    gzwrite(f, bytes.data(), static_cast<unsigned>(bytes.size()));
    gzclose(f);
  }
  EXPECT_FALSE(is_gzip_file(plain));
  EXPECT_TRUE(is_gzip_file(gz));
  EXPECT_FALSE(is_gzip_file("/nonexistent"));
  for (const std::string& path : {plain, gz}) {
    RestoreConfig r;
    r.database = "target";
    r.input_path = path;
    r.mongodb = MongoRestoreOptions{true, false, "x.*", "y.*"};
    EXPECT_EQ(prepare_mongo_restore_target(r, "mongodb://h1/"), "mongodb://h1/");
    EXPECT_EQ(r.mongodb->ns_from, "sales.*") << path;
    EXPECT_EQ(r.mongodb->ns_to, "target.*");
    EXPECT_TRUE(r.mongodb->drop_collections);
  }
}

}  // namespace
}  // namespace qv
