// Redaction of connection secrets for the interface, and merging an edit with the stored secrets.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "support/crypto/credential_cipher.hpp"
#include "domain/connections/config_crypto.hpp"
#include "domain/connections/secrets.hpp"

namespace qv {
namespace {

KeyBytes test_key(std::uint8_t seed) {
  KeyBytes k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

std::optional<std::string> error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return std::string(e.code()) + " " + e.message();
  }
  return std::nullopt;
}

TEST(ConnectionSecrets, MaskConnectionString) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"postgres://alice:s3cr%40t@db:5432/app", "postgres://alice:***@db:5432/app"},
      {"PostgreSQL://alice:pw@db/app?sslmode=require", "PostgreSQL://alice:***@db/app?sslmode=require"},
      {"mysql://root:pw@h", "mysql://root:***@h"},
      {"mariadb://u:p:q@h/d", "mariadb://u:***@h/d"},
      {"mongodb+srv://u:pw@cluster.example/db?tlsCertificateKeyFilePassword=kp&w=1",
       "mongodb+srv://u:***@cluster.example/db?tlsCertificateKeyFilePassword=***&w=1"},
      {"redis://onlypassword@h:6379/0", "redis://***@h:6379/0"},
      {"REDISS://:pw@h", "REDISS://:***@h"},
      {"rediss://user:pw@h", "rediss://user:***@h"},
      {"postgres://u@h/db?password=pw&pgpassword=x&Password=kept#frag",
       "postgres://u@h/db?password=***&pgpassword=***&Password=kept#frag"},
      // Every URI scheme hides its user-info password, not only the common engines.
      {"clickhouse://u:pw@h:8123", "clickhouse://u:***@h:8123"},
      {"postgres://u@h/db", "postgres://u@h/db"},
      {"postgres://u:@h/db", "postgres://u:@h/db"},
      {"postgres://h/db?x=a@b", "postgres://h/db?x=a@b"},
      {"mongodb://user@h", "mongodb://user@h"},
      // Keyword/value strings: blank separated with quoting, or semicolon separated.
      {"host=h password=pw dbname=d", "host=h password=*** dbname=d"},
      {"host=h password = 'p w\\'x' port=5", "host=h password = *** port=5"},
      {"Server=h;User ID=sa;Password=my secret ;Encrypt=yes", "Server=h;User ID=sa;Password=*** ;Encrypt=yes"},
      {"Driver={X};PWD={a;b}}c};UID=u", "Driver={X};PWD=***;UID=u"},
      {"host=h passwordx=1 password=", "host=h passwordx=1 password="},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_connection_string(c.in), c.out) << c.in;
}

TEST(ConnectionSecrets, SentinelDetection) {
  struct Case {
    const char* text;
    bool userinfo_sentinel;
    bool masked;
  };
  const Case cases[] = {
      {"postgres://u:***@h", true, true},       {"redis://***@h", true, true},
      {"postgres://u:pw@h", false, false},      {"postgres://***:pw@h", false, false},
      {"u:***@h", false, false},                {"postgres://h/***", false, false},
      {"postgres://h/db?x=***", false, false},  {"postgres://h/db?password=***", false, true},
      {"postgres://u:***x@h", false, false},    {"mongodb://u@h/?tlsCertificateKeyFilePassword=***", false, true},
      {"host=h password=*** port=1", false, true}, {"Server=h;PWD=***;", false, true},
      {"host=h password=***x", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_redaction_sentinel(c.text), c.userinfo_sentinel) << c.text;
    EXPECT_EQ(connection_string_is_masked(c.text), c.masked) << c.text;
  }
  auto ui = find_userinfo("mysql://u:p@h/x@y");
  ASSERT_TRUE(ui);
  EXPECT_EQ(ui->first, 8u);
  EXPECT_EQ(ui->second, 11u);
  EXPECT_EQ(find_userinfo("mysql://@h"), std::make_pair(std::size_t{8}, std::size_t{8}));
  EXPECT_FALSE(find_userinfo("mysql://h?u=a@b"));
}

TEST(ConnectionSecrets, RestoreMaskedConnectionString) {
  struct Case {
    const char* redacted;
    const char* stored;
    const char* result;  // or the VALID_007 message
    bool ok;
  };
  const Case cases[] = {
      {"postgres://alice:***@new-host:5433/other?sslmode=disable", "postgres://alice:p%40ss@db:5432/app",
       "postgres://alice:p%40ss@new-host:5433/other?sslmode=disable", true},
      {"postgres://***@h/db", "postgres://alice:pw@h/db", "postgres://:pw@h/db", true},
      {"redis://***@h2:6380", "redis://secret@h:6379", "redis://secret@h2:6380", true},
      {"postgres://u@h2/db?password=***&sslmode=require", "postgres://u@h/db?sslmode=prefer&password=pw%26",
       "postgres://u@h2/db?password=pw%26&sslmode=require", true},
      {"mongodb://u:***@h/?tlsCertificateKeyFilePassword=***", "mongodb://u:pw@h/?tlsCertificateKeyFilePassword=kp",
       "mongodb://u:pw@h/?tlsCertificateKeyFilePassword=kp", true},
      {"postgres://u:***@h", "postgres://h/db", "stored connection string has no password to restore into the redacted URI",
       false},
      {"postgres://u:***@h", "postgres://u@h/db",
       "stored connection string has no password to restore into the redacted URI", false},
      {"postgres://u:***@h", "postgres://u:@h/db",
       "stored connection string has no password to restore into the redacted URI", false},
      {"redis://u:***@h", "redis://secret@h",
       "stored connection string has no password to restore into the redacted URI", false},
      {"postgres://***@h", "postgres://alice@h",
       "stored connection string has no password to restore into the redacted URI", false},
      {"postgres://h/db?password=***", "postgres://u:pw@h/db",
       "stored connection string has no password to restore into the redacted URI", false},
      {"host=h2 password=*** dbname=x", "dbname=y password='a b' host=h", "host=h2 password='a b' dbname=x", true},
      {"Server=h;Password=***;", "Server=h;Pwd=p;", "stored connection string has no password to restore into the redacted URI",
       false},
  };
  for (const auto& c : cases) {
    std::optional<std::string> got;
    auto err = error_of([&] { got = restore_masked_connection_string(c.redacted, c.stored); });
    if (c.ok) {
      EXPECT_EQ(got, c.result) << c.redacted;
      EXPECT_FALSE(err) << *err;
    } else {
      EXPECT_EQ(err, std::string("VALID_007 ") + c.result) << c.redacted;
    }
  }
  EXPECT_EQ(error_of([] { restore_redacted_password("postgres://h/db", "postgres://u:pw@h"); }),
            "VALID_007 redacted connection string could not be parsed to restore the password");
  EXPECT_EQ(error_of([] { restore_redacted_password("postgres://u:pw2@h", "postgres://u:pw@h"); }),
            "VALID_007 redacted connection string userinfo did not match the redaction sentinel");
}

TEST(ConnectionSecrets, RedactForTheInterface) {
  ConnectionConfig c = connection_config_from_json(R"({"type":"postgresql",
      "connectionString":"postgresql://app:hunter2@db/app",
      "auth":{"type":"password","username":"app","password":"hunter2","apiKey":"","token":"t",
              "certificate":"c","privateKey":"k","credentials":{},"region":"r","accessKeyId":"AK",
              "secretAccessKey":"S","sessionToken":"","profile":"p","hasApiKey":true,"hasSessionToken":true},
      "ssl":{"mode":"verify-full","caCert":"/ca","clientCert":"/cert","clientKey":"/key","clientKeyPassword":"kp"},
      "sshTunnel":{"enabled":true,"host":"b","port":22,"username":"u","authMethod":"privateKey",
                   "privateKey":"","passphrase":"pp","privateKeyPath":"~/.ssh/id","password":"x"}})");
  redact_connection_config(c);
  EXPECT_EQ(serialize_connection_config(c),
            R"({"type":"postgresql","connectionString":"postgresql://app:***@db/app",)"
            R"("auth":{"type":"password","username":"app","region":"r","accessKeyId":"AK","profile":"p",)"
            R"("hasPassword":true,"hasToken":true,"hasPrivateKey":true,"hasCertificate":true,)"
            R"("hasSecretAccessKey":true,"hasCredentials":true},)"
            R"("ssl":{"mode":"verify-full","caCert":"/ca","clientCert":"/cert","clientKey":"/key","hasClientKeyPassword":true},)"
            R"("sshTunnel":{"enabled":true,"host":"b","port":22,"username":"u","authMethod":"privateKey",)"
            R"("privateKeyPath":"~/.ssh/id","hasPassword":true,"hasPassphrase":true},"mcpExposed":false})");

  // Absent sections stay absent; key text in clientKey never leaves.
  ConnectionConfig d;
  d.type = DatabaseType::Mysql;
  d.ssl = SslConfig{SslMode::Require, {}, {}, "-----BEGIN EC PRIVATE KEY-----\nAAA\n-----END EC PRIVATE KEY-----", {}, true};
  redact_connection_config(d);
  EXPECT_EQ(serialize_connection_config(d), R"({"type":"mysql","ssl":{"mode":"require"},"mcpExposed":false})");
}

class MergeSecrets : public ::testing::Test {
 protected:
  CredentialCipher cipher{test_key(1)};
  CredentialCipher other_cipher{test_key(99)};

  ConnectionConfig stored() {
    ConnectionConfig s = connection_config_from_json(R"({"type":"postgresql","host":"db",
        "connectionString":"postgres://alice:pw@db/app",
        "auth":{"type":"password","username":"alice","password":"pw","apiKey":"ak","token":"tk",
                "credentials":{"k":[1,2]}},
        "ssl":{"mode":"require","clientKeyPassword":"kp"},
        "sshTunnel":{"enabled":true,"host":"b","port":22,"username":"u","authMethod":"password","password":"sp"}})");
    ConnectionConfig e = encrypt_config(cipher, s);
    e.auth->api_key = "enc:v1:bGVnYWN5";  // unreadable older scheme
    return e;
  }
  ConnectionConfig edit(const char* text) { return connection_config_from_json(text); }
  std::string plain(const std::optional<std::string>& stored_text) { return cipher.decrypt(*stored_text); }
};

TEST_F(MergeSecrets, KeepsClearsReplacesAndDropsLegacy) {
  ConnectionConfig s = stored();
  ConnectionConfig e = edit(R"({"type":"postgresql","host":"db2","credentialsNeedReentry":true,
      "auth":{"type":"password","username":"alice","token":"","certificate":"new-cert",
              "hasPassword":true,"hasApiKey":true,"hasToken":true,"hasCredentials":true}})");
  ConnectionConfig m = merge_config_secrets(e, s, &cipher, decrypt_stored_connection_string(s, &cipher));
  ASSERT_TRUE(m.auth);
  EXPECT_EQ(m.auth->password, s.auth->password);  // kept as stored, not encrypted twice
  EXPECT_FALSE(m.auth->api_key);                  // legacy value dropped
  EXPECT_FALSE(m.auth->token);                    // cleared by the empty edit
  EXPECT_EQ(plain(m.auth->certificate), "new-cert");
  EXPECT_EQ(m.auth->credentials, s.auth->credentials);
  EXPECT_FALSE(m.auth->has_password || m.auth->has_api_key || m.auth->has_token || m.auth->has_credentials);
  EXPECT_FALSE(m.ssl);                            // not carried over
  ASSERT_TRUE(m.ssh_tunnel);                      // carried over whole
  EXPECT_EQ(m.ssh_tunnel->password, s.ssh_tunnel->password);
  EXPECT_EQ(m.connection_string, s.connection_string);
  EXPECT_EQ(m.host, "db2");
  EXPECT_FALSE(m.credentials_need_reentry);
}

TEST_F(MergeSecrets, CredentialsNullClearsAndValuesAreEncryptedWhole) {
  ConnectionConfig s = stored();
  ConnectionConfig e = edit(R"({"type":"postgresql","auth":{"type":"password"}})");
  e.auth->credentials = Json(nullptr);
  EXPECT_FALSE(merge_config_secrets(e, s, &cipher, std::nullopt).auth->credentials);
  e.auth->credentials = Json::parse(R"({"b":1,"a":"x"})");
  ConnectionConfig m = merge_config_secrets(e, s, &cipher, std::nullopt);
  ASSERT_TRUE(m.auth->credentials && m.auth->credentials->is_string());
  EXPECT_EQ(cipher.decrypt(m.auth->credentials->get<std::string>()), R"({"b":1,"a":"x"})");
}

TEST_F(MergeSecrets, SectionsOfTheEdit) {
  ConnectionConfig s = stored();
  ConnectionConfig e = edit(R"({"type":"postgresql",
      "ssl":{"mode":"verify-ca","hasClientKeyPassword":true},
      "sshTunnel":{"enabled":true,"host":"b","port":22,"username":"u","authMethod":"privateKey",
                   "privateKey":"KEY","passphrase":"","hasPassword":true,"hasPrivateKey":true}})");
  ConnectionConfig m = merge_config_secrets(e, s, &cipher, std::nullopt);
  EXPECT_EQ(plain(m.ssl->client_key_password), "kp");
  EXPECT_FALSE(m.ssl->has_client_key_password);
  EXPECT_EQ(plain(m.ssh_tunnel->password), "sp");
  EXPECT_EQ(plain(m.ssh_tunnel->private_key), "KEY");
  EXPECT_FALSE(m.ssh_tunnel->passphrase);
  EXPECT_FALSE(m.ssh_tunnel->has_password || m.ssh_tunnel->has_private_key || m.ssh_tunnel->has_passphrase);
  // The edit has no auth: the stored one is kept, its legacy secret dropped, flags as stored.
  ASSERT_TRUE(m.auth);
  EXPECT_EQ(m.auth->password, s.auth->password);
  EXPECT_FALSE(m.auth->api_key);
}

TEST_F(MergeSecrets, ConnectionStringRestoredFromTheStoredOne) {
  ConnectionConfig s = stored();
  const auto plain_stored = decrypt_stored_connection_string(s, &cipher);
  ASSERT_EQ(plain_stored, "postgres://alice:pw@db/app");

  ConnectionConfig e = edit(R"({"type":"postgresql","connectionString":"postgres://alice:***@db2/app2?sslmode=require"})");
  ConnectionConfig m = merge_config_secrets(e, s, &cipher, plain_stored);
  EXPECT_EQ(plain(m.connection_string), "postgres://alice:pw@db2/app2?sslmode=require");

  e.connection_string = "postgres://bob:new@db/app";
  EXPECT_EQ(plain(merge_config_secrets(e, s, &cipher, plain_stored).connection_string), "postgres://bob:new@db/app");
  e.connection_string = "";
  EXPECT_FALSE(merge_config_secrets(e, s, &cipher, plain_stored).connection_string);

  // A masked string whose stored counterpart cannot be read is refused, never stored.
  e.connection_string = "postgres://alice:***@db/app";
  EXPECT_FALSE(decrypt_stored_connection_string(s, &other_cipher));
  EXPECT_EQ(error_of([&] { merge_config_secrets(e, s, &other_cipher, std::nullopt); }),
            "VALID_007 stored connection string has no password to restore into the redacted URI");
  // A masked query password with no stored counterpart is refused as well.
  e.connection_string = "postgres://alice@db/app?password=***";
  EXPECT_EQ(error_of([&] { merge_config_secrets(e, s, &cipher, plain_stored); }),
            "VALID_007 stored connection string has no password to restore into the redacted URI");
}

TEST_F(MergeSecrets, MaskedFormRoundTripsThroughTheInterface) {
  // What the interface receives and sends back unchanged restores every stored secret exactly.
  const char* strings[] = {"redis://only-secret@cache:6379/2", "postgres://u@h/db?sslmode=require&password=p%3Dq",
                           "mongodb://u:pw@h/?authSource=admin&tlsCertificateKeyFilePassword=kp",
                           "host=h user=u password='only-secret\\' x' dbname=app",
                           "Server=h;Pwd=only-secret two;Database=d"};
  for (const char* text : strings) {
    ConnectionConfig original;
    original.type = DatabaseType::Redis;
    original.connection_string = text;
    ConnectionConfig s = encrypt_config(cipher, original);
    ConnectionConfig shown = s;
    shown.connection_string = cipher.decrypt(*s.connection_string);
    redact_connection_config(shown);
    EXPECT_EQ(shown.connection_string->find("only-secret"), std::string::npos);
    ConnectionConfig m = merge_config_secrets(shown, s, &cipher, decrypt_stored_connection_string(s, &cipher));
    EXPECT_EQ(plain(m.connection_string), text);
  }
}

TEST_F(MergeSecrets, WithoutACipherValuesAreCopied) {
  ConnectionConfig s = connection_config_from_json(
      R"({"type":"postgresql","connectionString":"postgres://u:pw@h","auth":{"type":"password","password":"enc:v3:x"}})");
  ConnectionConfig e = edit(R"({"type":"postgresql","connectionString":"postgres://u:***@h2",
      "auth":{"type":"password","token":"t"}})");
  ConnectionConfig m = merge_config_secrets(e, s, nullptr, decrypt_stored_connection_string(s, nullptr));
  EXPECT_EQ(m.connection_string, "postgres://u:pw@h2");
  EXPECT_EQ(m.auth->token, "t");
  EXPECT_FALSE(m.auth->password);
}

TEST(ConnectionSecretsFields, EncryptSecretFieldAndLegacy) {
  EXPECT_TRUE(is_legacy_encrypted("enc:"));
  EXPECT_TRUE(is_legacy_encrypted("enc:v2"));
  EXPECT_TRUE(is_legacy_encrypted("enc:v1:abc"));
  EXPECT_FALSE(is_legacy_encrypted("enc:v2:abc"));
  EXPECT_FALSE(is_legacy_encrypted("enc"));
  EXPECT_FALSE(is_legacy_encrypted("plain"));
  EXPECT_EQ(encrypt_secret_field(nullptr, std::nullopt, std::string("enc:v2:x")), "enc:v2:x");
  EXPECT_EQ(encrypt_secret_field(nullptr, std::nullopt, std::string("enc:old")), std::nullopt);
  EXPECT_EQ(encrypt_secret_field(nullptr, std::string(""), std::string("enc:v2:x")), std::nullopt);
  EXPECT_EQ(encrypt_secret_field(nullptr, std::string("new"), std::string("enc:v2:x")), "new");
  EXPECT_EQ(encrypt_or_copy(nullptr, "p"), "p");
}

}  // namespace
}  // namespace qv
