#pragma once
// The MongoDB engine's pieces: the private configuration file that carries the secrets to the
// tools, the argument lists of mongodump, mongorestore and the shell, the shell's scripts and the
// tests of a restore input. Pure apart from the file system; thread-safe.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/backup_restore/job_model.hpp"

namespace qv::backup {

// The temporary YAML file of one tool run: "quorvanta-mongo-<12 letters or digits>.yaml" in the
// system temporary folder, created exclusively with mode 0600 before anything is written. Deleted
// when the handle is dropped.
class MongoCredentialsFile {
 public:
  // None when there is no secret. BACKUP_008 "Failed to create / secure / write MongoDB
  // credentials file: {error}" (a half-made file is deleted).
  static std::optional<MongoCredentialsFile> write(const std::optional<std::string>& password,
                                                   const std::optional<std::string>& key_password);
  MongoCredentialsFile(MongoCredentialsFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  MongoCredentialsFile& operator=(MongoCredentialsFile&&) = delete;
  MongoCredentialsFile(const MongoCredentialsFile&) = delete;
  ~MongoCredentialsFile();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit MongoCredentialsFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// mongodump's arguments for one run; `collection` names the one collection it dumps, if any.
std::vector<std::string> mongodump_args(const BackupConfig& config, std::string_view uri,
                                        const std::optional<std::string>& config_file,
                                        const std::optional<std::string>& collection);
std::vector<std::string> mongorestore_args(const RestoreConfig& config, std::string_view uri,
                                           const std::optional<std::string>& config_file);
// The URI, "--password" when a password goes to standard input, "--quiet", "--eval", the script.
std::vector<std::string> mongosh_args(std::string_view uri, bool password_present, std::string_view script);

std::string mongo_database_list_script();
// Every collection's size, or only those of `collections` (names that cannot be written as a
// JSON string are left out).
std::string mongo_collection_sizes_script(const std::vector<std::string>& collections);

// Some file below the folder has the extension "gz".
bool directory_has_gz(const std::filesystem::path& path);

}  // namespace qv::backup
