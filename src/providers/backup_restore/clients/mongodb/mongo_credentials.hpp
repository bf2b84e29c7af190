#pragma once
// The MongoDB tool routines: the secrets taken out of a connection URI (for a private
// configuration file instead of the command line), the gzip test, and the restore target.
#include <optional>
#include <string>
#include <string_view>

#include "domain/backup_restore/job_model.hpp"

namespace qv {

// The secrets are wiped from memory when the value goes.
struct MongoUriSecrets {
  MongoUriSecrets() = default;
  MongoUriSecrets(const MongoUriSecrets&) = default;
  MongoUriSecrets(MongoUriSecrets&&) noexcept = default;
  MongoUriSecrets& operator=(const MongoUriSecrets&) = default;
  MongoUriSecrets& operator=(MongoUriSecrets&&) noexcept = default;
  ~MongoUriSecrets();

  std::string uri;  // the URI without the password and the client-key passphrase
  std::optional<std::string> password;
  std::optional<std::string> tls_key_password;
};

// BACKUP_008 "Unsupported MongoDB connection URI scheme; expected mongodb:// or mongodb+srv://"
// for any other text. Everything else of the URI stays byte for byte.
MongoUriSecrets split_mongo_uri_secrets(std::string_view uri);

// "%XX" decoded; the text unchanged when the bytes are not UTF-8.
std::string percent_decode_or_keep(std::string_view text);

// The file starts with 1F 8B; false when it cannot be opened or is shorter.
bool is_gzip_file(const std::string& path);

// The MongoDB client's restore connection string: with a requested database that differs from
// the source (the URL's database, else the one recorded in the archive), the namespace mapping
// source.* -> database.* is set in the request's mongodb block. The URL comes back naming no
// database, with authSource=<old database> added when it authenticated against its path
// database without an authSource.
std::string prepare_mongo_restore_target(RestoreConfig& config, std::string_view url);

}  // namespace qv
