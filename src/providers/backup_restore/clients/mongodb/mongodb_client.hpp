#pragma once
// The MongoDB backup client: dumps with mongodump, restores with mongorestore, lists databases
// and measures collections with mongosh (or the legacy mongo shell). Secrets never reach a
// command line: the tools read them from a private configuration file, the shell from its
// standard input. A selection of several collections is dumped one mongodump per collection
// into the directory format; the archive format holds one. Holds only the tool lookup.
#include <memory>

#include "domain/backup_restore/backup_provider.hpp"

namespace qv {

class CliManager;

class MongodbBackupClient : public BackupProvider {
 public:
  explicit MongodbBackupClient(std::shared_ptr<CliManager> cli) : cli_(std::move(cli)) {}

  BackupResult backup(const BackupConfig& config, const BackupConnection& connection,
                      const std::shared_ptr<EventEmitter>& events,
                      const CancelFlag& cancel) override;
  BackupResult restore(const RestoreConfig& config, const BackupConnection& connection,
                       const std::shared_ptr<EventEmitter>& events,
                       const CancelFlag& cancel) override;
  std::optional<CliToolStatus> cli_tool_status(std::optional<std::uint32_t> server_major) override;
  std::vector<std::string> file_extensions() const override { return {"archive", "gz", "bson"}; }
  std::optional<std::string> detect_format(const std::string& path) const override;
  std::vector<std::string> required_tools() const override { return {"mongodump", "mongorestore"}; }
  BackupCapabilities capabilities() const override;
  // The directory format writes a folder.
  std::optional<OutputKind> backup_output_kind(const BackupConfig& config) const override;
  // A dump folder as mongodump writes it: a folder per database holding only collection files
  // (.bson and .metadata.json, gzipped or not), beside at most its oplog.bson and prelude.json.
  bool accepts_existing_folder(const BackupConfig& config, const std::string& folder) const override;
  std::vector<std::string> list_databases(const BackupConnection& connection) override;
  // The namespace mapping to the requested database; the connection comes back aimed at none.
  BackupConnection restore_connection(RestoreConfig& config, const BackupConnection& connection) override;

 private:
  std::shared_ptr<CliManager> cli_;
};

}  // namespace qv
