#include "providers/backup_restore/clients/mongodb/mongo_tool_args.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "domain/database/provider_records.hpp"
#include "providers/backup_restore/clients/mongodb/mongo_credentials.hpp"
#include "support/crypto/password_seal.hpp"
#include "support/errors/errors.hpp"
#include "support/json.hpp"

namespace qv::backup {

namespace {

namespace fs = std::filesystem;

constexpr int kNameAttempts = 64;

std::string random_name() {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = "quorvanta-mongo-";
  for (unsigned char b : secure_random_bytes(12)) name.push_back(kChars[b % kChars.size()]);
  return name + ".yaml";
}

// Appends a YAML single-quoted scalar ("'" doubled) in place, so no copy of a secret is made.
void append_yaml_quoted(std::string& out, std::string_view text) {
  out.push_back('\'');
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  out.push_back('\'');
}

// Wipes the text on every way out of the scope.
struct WipedOnExit {
  std::string& text;
  ~WipedOnExit() { wipe_string(text); }
};

AppError file_error(const char* what, int err) {
  return make_app_error(ErrorCode::BACKUP_008,
                        std::string("Failed to ") + what + " MongoDB credentials file: " + std::strerror(err));
}

const char* const kSizeLoop =
    ".forEach(function(c) { var s = db.getCollection(c).stats(); print(c + '\\t' + (s.size || 0)); })";

}  // namespace

std::optional<MongoCredentialsFile> MongoCredentialsFile::write(const std::optional<std::string>& password,
                                                                const std::optional<std::string>& key_password) {
  if (!password && !key_password) return std::nullopt;
  std::error_code ec;
  fs::path folder = fs::temp_directory_path(ec);
  if (ec) throw make_app_error(ErrorCode::BACKUP_008, "Failed to create MongoDB credentials file: " + ec.message());
  if (folder.is_relative()) folder = fs::absolute(folder, ec);
  int fd = -1;
  fs::path path;
  for (int i = 0; i < kNameAttempts && fd < 0; ++i) {
    path = folder / random_name();
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) throw file_error("create", errno);
  }
  if (fd < 0) {
    throw make_app_error(ErrorCode::BACKUP_008, "Failed to create MongoDB credentials file: too many temporary files exist");
  }
  MongoCredentialsFile file(path);
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    throw file_error("secure", err);
  }
  // Reserved for the worst case up front: a reallocation would leave a copy of the secrets behind.
  std::string text;
  const WipedOnExit wipe{text};
  text.reserve(64 + 2 * ((password ? password->size() : 0) + (key_password ? key_password->size() : 0)));
  if (password) {
    text += "password: ";
    append_yaml_quoted(text, *password);
    text += '\n';
  }
  if (key_password) {
    text += "sslPEMKeyPassword: ";
    append_yaml_quoted(text, *key_password);
    text += '\n';
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      throw file_error("write", err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) throw file_error("write", errno);
  return file;
}

MongoCredentialsFile::~MongoCredentialsFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::vector<std::string> mongodump_args(const BackupConfig& config, std::string_view uri,
                                        const std::optional<std::string>& config_file,
                                        const std::optional<std::string>& collection) {
  const MongodbBackupOptions o = config.mongodb.value_or(MongodbBackupOptions{});
  std::vector<std::string> args;
  if (config_file) args.insert(args.end(), {"--config", *config_file});
  args.insert(args.end(), {"--uri", std::string(uri)});
  if (o.format == MongodbBackupFormat::Directory) {
    args.insert(args.end(), {"--out", config.output_path});
  } else {
    args.push_back("--archive=" + config.output_path);
  }
  if (o.include_oplog) args.emplace_back("--oplog");
  if (o.read_preference) args.insert(args.end(), {"--readPreference", *o.read_preference});
  if (o.query_filter && !o.query_filter->empty()) args.insert(args.end(), {"--query", *o.query_filter});
  if (o.parallel_collections) args.push_back("--numParallelCollections=" + std::to_string(*o.parallel_collections));
  if (config.compression == BackupCompression::Gzip) args.emplace_back("--gzip");
  if (collection) args.insert(args.end(), {"--collection", *collection});
  return args;
}

std::vector<std::string> mongorestore_args(const RestoreConfig& config, std::string_view uri,
                                           const std::optional<std::string>& config_file) {
  const MongoRestoreOptions o = config.mongodb.value_or(MongoRestoreOptions{});
  std::vector<std::string> args;
  if (config_file) args.insert(args.end(), {"--config", *config_file});
  args.insert(args.end(), {"--uri", std::string(uri)});
  std::error_code ec;
  if (fs::is_regular_file(config.input_path, ec)) {
    args.push_back("--archive=" + config.input_path);
    if (is_gzip_file(config.input_path)) args.emplace_back("--gzip");
  } else {
    args.insert(args.end(), {"--dir", config.input_path});
    if (directory_has_gz(config.input_path)) args.emplace_back("--gzip");
  }
  if (o.drop_collections) args.emplace_back("--drop");
  if (o.bypass_validation) args.emplace_back("--bypassDocumentValidation");
  if (o.ns_from && o.ns_to) args.insert(args.end(), {"--nsFrom", *o.ns_from, "--nsTo", *o.ns_to});
  return args;
}

std::vector<std::string> mongosh_args(std::string_view uri, bool password_present, std::string_view script) {
  std::vector<std::string> args{std::string(uri)};
  if (password_present) args.emplace_back("--password");
  args.insert(args.end(), {"--quiet", "--eval", std::string(script)});
  return args;
}

std::string mongo_database_list_script() {
  return "db.adminCommand('listDatabases').databases.forEach(d => print(d.name))";
}

std::string mongo_collection_sizes_script(const std::vector<std::string>& collections) {
  if (collections.empty()) return std::string("db.getCollectionNames()") + kSizeLoop;
  std::string list;
  for (const std::string& name : collections) {
    std::string literal;
    try {
      literal = Json(name).dump();
    } catch (const Json::exception&) {
      continue;
    }
    if (!list.empty()) list.push_back(',');
    list += literal;
  }
  return "[" + list + "]" + kSizeLoop;
}

bool directory_has_gz(const fs::path& path) {
  std::error_code ec;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_regular_file(e2) && it->path().extension() == ".gz") return true;
  }
  return false;
}

}  // namespace qv::backup
