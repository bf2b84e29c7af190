#pragma once
// What answers from constants: the traits of each kind's client, and the client of a kind
// without backups.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/backup_restore/backup_provider.hpp"
#include "domain/connections/database_type.hpp"
#include "providers/database/common/engine_info.hpp"

namespace qv {

// The constant answers of one kind's client.
struct BackupClientTraits {
  DatabaseType kind = DatabaseType::Postgresql;
  BackupCapabilities capabilities;
  std::vector<std::string> required_tools;
  std::vector<std::string> file_extensions;
  std::optional<std::string> tool_engine_name;
  bool tools_follow_server_major = false;
  bool restore_needs_local_input = true;
};

// The traits of the client the kind's engine row names (capabilities, tools, engine name,
// server-major keying, local input), as the capability command lists them; a kind served by no
// client gets the empty traits.
BackupClientTraits backup_client_traits(DatabaseType kind);
// The kind's engine row names a backup client.
bool has_backup_engine(DatabaseType kind);
// The position of a client's key in the clients' tables.
std::size_t backup_client_index(BackupClientKind key);

// The client of a kind without backups: nothing supported.
class UnsupportedBackupClient : public BackupProvider {
 public:
  explicit UnsupportedBackupClient(DatabaseType kind) : kind_(kind) {}

  BackupResult backup(const BackupConfig&, const std::string&, const ConnectionConfig&,
                      const std::shared_ptr<EventEmitter>&, const CancelFlag&) override;
  BackupResult restore(const RestoreConfig&, const std::string&, const ConnectionConfig&,
                       const std::shared_ptr<EventEmitter>&, const CancelFlag&) override;
  std::optional<CliToolStatus> cli_tool_status(std::optional<std::uint32_t>) override { return std::nullopt; }
  std::vector<std::string> file_extensions() const override { return {}; }
  std::optional<std::string> detect_format(const std::string&) const override { return std::nullopt; }
  BackupCapabilities capabilities() const override { return {}; }
  // Not supported, with the reason the window shows.
  BackupSupport check_backup_support(const std::string&) override;
  std::vector<std::string> list_databases(const std::string&, const ConnectionConfig&) override { return {}; }
  void create_database(const std::string&, const std::string&) override;

 private:
  DatabaseType kind_;
};

}  // namespace qv
