#pragma once
// Clients that answer from constants: the unsupported client, and the client of a kind whose
// engine is not built yet (its constant answers are the kind's own; backup and restore refuse).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/backup_restore/backup_provider.hpp"
#include "domain/connections/database_type.hpp"

namespace qv {

class CliManager;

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

// The traits of the nine kinds with a backup engine (capabilities, tools, engine name,
// server-major keying, local input), as the capability command lists them.
BackupClientTraits backup_client_traits(DatabaseType kind);
bool has_backup_engine(DatabaseType kind);

// A client answering from its traits; tool status through the CLI manager. Its backup and
// restore refuse with BACKUP_001 (the engine is not built into this program).
class PendingEngineClient : public BackupProvider {
 public:
  PendingEngineClient(BackupClientTraits traits, std::shared_ptr<CliManager> cli)
      : traits_(std::move(traits)), cli_(std::move(cli)) {}

  BackupResult backup(const BackupConfig&, const std::string&, const ConnectionConfig&,
                      const std::shared_ptr<EventEmitter>&, const CancelFlag&) override;
  BackupResult restore(const RestoreConfig&, const std::string&, const ConnectionConfig&,
                       const std::shared_ptr<EventEmitter>&, const CancelFlag&) override;
  std::optional<CliToolStatus> cli_tool_status(std::optional<std::uint32_t> server_major) override;
  std::vector<std::string> file_extensions() const override { return traits_.file_extensions; }
  std::optional<std::string> detect_format(const std::string&) const override { return std::nullopt; }
  std::vector<std::string> required_tools() const override { return traits_.required_tools; }
  std::optional<std::string> tool_engine_name() const override { return traits_.tool_engine_name; }
  bool tools_follow_server_major() const override { return traits_.tools_follow_server_major; }
  BackupCapabilities capabilities() const override { return traits_.capabilities; }
  bool restore_needs_local_input() const override { return traits_.restore_needs_local_input; }
  // Not supported yet, with the reason the window shows.
  BackupSupport check_backup_support(const std::string&) override;
  // Kinds whose engine creates databases refuse until it is built; the others accept as engines do.
  void create_database(const std::string& connection_string, const std::string& name) override;

 protected:
  const BackupClientTraits& traits() const { return traits_; }
  const std::shared_ptr<CliManager>& cli() const { return cli_; }

 private:
  BackupClientTraits traits_;
  std::shared_ptr<CliManager> cli_;
};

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
