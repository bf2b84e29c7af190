// Whole-configuration encryption with the credential cipher, and the stored round trip.
#include <gtest/gtest.h>

#include <string>

#include "support/crypto/credential_cipher.hpp"
#include "domain/connections/config_crypto.hpp"
#include "domain/connections/secrets.hpp"

namespace qv {
namespace {

// Fills each byte of the key with the seed, so ciphers built from different seeds cannot read each
// other's values.
KeyBytes key_of(std::uint8_t seed) {
  KeyBytes k{};
  k.fill(seed);
  return k;
}

// Each secret text here ends in "-secret", so one search for that suffix finds a leak from any of
// those members. The credentials object carries no such mark and gets its own check; its members
// stand as z, then a, to show that order survives.
const char* kPlain = R"({"type":"postgresql","host":"db","connectionString":"postgres://app:cs-secret@db/app",
    "auth":{"type":"iam","username":"app","password":"pw-secret","apiKey":"api-secret","token":"tok-secret",
            "certificate":"cert-secret","privateKey":"pk-secret","credentials":{"z":1,"a":[true]},
            "region":"eu-west-1","accessKeyId":"AKID","secretAccessKey":"sak-secret","sessionToken":"st-secret",
            "profile":"prof"},
    "ssl":{"mode":"require","caCert":"/ca.pem","clientCert":"/c.pem","clientKey":"/k.pem","clientKeyPassword":"ckp-secret"},
    "sshTunnel":{"enabled":true,"host":"bastion","port":22,"username":"u","authMethod":"privateKey",
                 "password":"sshpw-secret","privateKey":"sshkey-secret","privateKeyPath":"~/.ssh/id","passphrase":"pp-secret"},
    "credentialsNeedReentry":true,"mcpExposed":true})";

TEST(ConfigCrypto, EncryptStoreReadDecrypt) {
  CredentialCipher cipher(key_of(7));
  ConnectionConfig plain = connection_config_from_json(kPlain);
  ConnectionConfig encrypted = encrypt_config(cipher, plain);

  // Stored text carries no secret in clear; non-secret members are unchanged.
  std::string stored = serialize_connection_config(encrypted);
  // The key name secretAccessKey does not match, because no hyphen comes before its "secret".
  EXPECT_EQ(stored.find("-secret"), std::string::npos) << stored;
  // These are the plain neighbours of secrets, such as accessKeyId beside secretAccessKey and
  // privateKeyPath beside privateKey.
  for (const char* kept : {"\"username\":\"app\"", "\"accessKeyId\":\"AKID\"", "\"profile\":\"prof\"",
                           "\"region\":\"eu-west-1\"", "\"clientKey\":\"/k.pem\"", "\"privateKeyPath\":\"~/.ssh/id\""}) {
    EXPECT_NE(stored.find(kept), std::string::npos) << kept;
  }
  // The input had this flag set to true; encrypting clears it.
  EXPECT_FALSE(encrypted.credentials_need_reentry);
  // The credentials object is replaced by a single string value that holds its encrypted form.
  EXPECT_TRUE(encrypted.auth->credentials->is_string());
  // With a start position of 0, rfind can only match at the front: it gives 0 for a prefix and
  // npos otherwise.
  EXPECT_EQ(encrypted.auth->password->rfind("enc:v2:", 0), 0u);

  // Decryption starts from the parsed text, not from `encrypted`, so a member lost in writing or
  // reading would show up here.
  ConnectionConfig read_back = connection_config_from_json(stored);
  ConnectionConfig decrypted = decrypt_config(cipher, read_back);
  ConnectionConfig expected = plain;
  expected.credentials_need_reentry = false;
  EXPECT_EQ(decrypted, expected);
  // Comparing the dumped text also pins the member order.
  EXPECT_EQ(decrypted.auth->credentials->dump(), R"({"z":1,"a":[true]})");

  // The interface sees flags and a masked string only.
  ConnectionConfig shown = decrypted;
  redact_connection_config(shown);
  std::string shown_text = serialize_connection_config(shown);
  EXPECT_EQ(shown_text.find("-secret"), std::string::npos) << shown_text;
  EXPECT_NE(shown_text.find("postgres://app:***@db/app"), std::string::npos);

  // The form comes back with only the host changed: every secret survives the merge.
  ConnectionConfig edit = connection_config_from_json(shown_text);
  edit.host = "db2";
  // The form holds only a masked connection string, so the clear one is decrypted from the stored
  // record and handed to the merge.
  ConnectionConfig merged =
      merge_config_secrets(edit, read_back, &cipher, decrypt_stored_connection_string(read_back, &cipher));
  ConnectionConfig merged_plain = decrypt_config(cipher, connection_config_from_json(serialize_connection_config(merged)));
  // The ssl section came back from the interface without its password; the merge takes it from the store.
  expected.host = "db2";
  EXPECT_EQ(merged_plain, expected);
}

TEST(ConfigCrypto, EmptySecretsStayEmptyAndInputIsUntouched) {
  CredentialCipher cipher(key_of(3));
  ConnectionConfig c = connection_config_from_json(
      R"({"type":"mysql","connectionString":"","auth":{"type":"password","password":""}})");
  // Copied before the call, so a change made through the argument would be noticed.
  ConnectionConfig before = c;
  ConnectionConfig e = encrypt_config(cipher, c);
  EXPECT_EQ(e.connection_string, "");
  EXPECT_EQ(e.auth->password, "");
  EXPECT_EQ(c, before);
}

TEST(ConfigCrypto, DecryptStrictAndLenient) {
  CredentialCipher cipher(key_of(1));
  CredentialCipher other(key_of(2));
  // The credentials are a plain JSON string here, which must come back as that string and not be
  // parsed as a document.
  ConnectionConfig c = connection_config_from_json(
      R"({"type":"postgresql","connectionString":"plain://kept","auth":{"type":"password","password":"pw","token":"tk","credentials":"not json"},
          "sshTunnel":{"enabled":true,"host":"h","port":22,"username":"u","authMethod":"password","password":"sp"}})");
  ConnectionConfig e = encrypt_config(cipher, c);
  e.auth->password = other.encrypt("pw");  // written under another key
  e.connection_string = "plain://kept";      // plain text passes through
  e.ssh_tunnel->password = "enc:v9:zzz";      // another scheme

  try {
    decrypt_config(cipher, e);
    // FAIL returns from the test body, so the lenient checks below do not run if nothing was
    // thrown.
    FAIL() << "expected a decryption error";
  } catch (const AppError& err) {
    EXPECT_TRUE(err.is(ErrorCode::ENC_002)) << err.what();
  }

  ConnectionConfig lenient = decrypt_config_lenient(cipher, e);
  // Where the strict call throws, the lenient one leaves the unreadable secret absent, still
  // decrypts the others and sets the re-entry flag.
  EXPECT_FALSE(lenient.auth->password);
  EXPECT_EQ(lenient.auth->token, "tk");
  EXPECT_EQ(lenient.auth->credentials, Json("not json"));
  EXPECT_EQ(lenient.connection_string, "plain://kept");
  EXPECT_FALSE(lenient.ssh_tunnel->password);
  EXPECT_TRUE(lenient.credentials_need_reentry);

  // The same configuration without the damaged members leaves the flag clear.
  ConnectionConfig ok = decrypt_config_lenient(cipher, encrypt_config(cipher, c));
  EXPECT_FALSE(ok.credentials_need_reentry);
  EXPECT_EQ(ok.auth->password, "pw");
}

}  // namespace
}  // namespace qv
