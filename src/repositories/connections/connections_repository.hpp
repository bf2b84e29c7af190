#pragma once
// Store access of the `connections` table. The repository is the only holder of the credential
// cipher: secrets are encrypted on the way in and opened on the way out here, nowhere else.
//
// Reads come in two strengths. The strict opening (`find_connection`, `open_secrets`) decrypts
// every secret and fails on the first that cannot be opened; it serves callers that use the
// secrets. The lenient opening (`open_secrets_lenient`) serves reads that only show a record:
// a secret that cannot be opened is dropped and the record marked `credentialsNeedReentry`.
//
// Thread-safety: all methods may be called from any thread; the store lock serialises them.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/connections/connection.hpp"

namespace qv {

class AppDatabase;
class CredentialCipher;
class SqliteConnection;
class Statement;

// The 16 columns of a whole-connection read, in order.
inline constexpr std::string_view kConnectionColumns =
    "SELECT id, name, database_type, config, group_id, color, icon, favorite, read_only, notes, tags, "
    "status, order_index, created_at, updated_at, last_connected FROM connections";

// One row of a 16-column read; store conversion errors (SYS_004) for a row that cannot be mapped.
Connection read_connection_row(const Statement& st);

// The connections of one group in order_index order, secrets as stored; the caller holds the lock.
// A row that cannot be mapped fails the read.
std::vector<Connection> list_connections_by_group(SqliteConnection& c, const std::string& group_id);

class ConnectionsRepository {
 public:
  ConnectionsRepository(std::shared_ptr<AppDatabase> db, std::shared_ptr<const CredentialCipher> cipher);

  AppDatabase& db() const { return *db_; }
  bool has_cipher() const { return cipher_ != nullptr; }

  // ---- reads, secrets as stored ----
  std::optional<Connection> find_stored(const std::string& id) const;
  // Whole-table and root reads; a row that cannot be mapped is left out (and reported on
  // standard error) so that one damaged row never hides the catalogue.
  std::vector<Connection> list_all_stored() const;
  std::vector<Connection> list_ungrouped_stored() const;
  std::vector<Connection> list_by_group_stored(const std::string& group_id) const;

  // ---- opening secrets ----
  // Strict: the cipher's error, or ENC_002 without a cipher when a secret is present.
  Connection open_secrets(Connection connection) const;
  // Lenient: never fails; unreadable secrets are dropped and credentialsNeedReentry set.
  Connection open_secrets_lenient(Connection connection) const;
  // Every row in order_index order with its secrets opened strictly: a row that cannot be mapped
  // or a secret that cannot be opened fails the whole read.
  std::vector<Connection> list_for_secret_use() const;
  // find_stored + open_secrets.
  std::optional<Connection> find_connection(const std::string& id) const;

  // ---- writes ----
  // With a cipher: every secret encrypted; without one: ENC_003 when a secret is present.
  ConnectionConfig encrypt_new_config_secrets(const ConnectionConfig& config) const;

  // Inserts a new row in one transaction: new id, "inactive", order after the last connection of
  // its group. Returns the record built in memory with the configuration as given.
  Connection insert_connection(const ConnectionFormData& form) const;

  // Rewrites the editable columns of one row in one transaction, merging the form's secrets with
  // the stored ones, and returns the row read back (secrets as stored). CONN_002 without a row.
  Connection update_connection_row(const std::string& id, const ConnectionFormData& form) const;

  // Reads the row with its secrets opened, lets `edit` make the form to store from it, and
  // rewrites the row as update_connection_row does, in one transaction: a concurrent edit of
  // another field is never overwritten with an older value. Nullopt without a row; what `edit`
  // throws rolls back. `edit` runs under the store's lock and must not reach the store.
  std::optional<Connection> edit_connection_row(
      const std::string& id, const std::function<ConnectionFormData(const Connection&)>& edit) const;

  // Removes the row and its backup history in one transaction. An unknown id succeeds.
  void delete_connection_row(const std::string& id) const;

  // Files a connection into a group (none: the top level) at a place among its siblings.
  void move_connection(const std::string& id, const std::optional<std::string>& target_group_id,
                       std::optional<std::int32_t> position) const;

 private:
  Connection rewrite_row(SqliteConnection& c, const std::string& id, const ConnectionFormData& form) const;

  std::shared_ptr<AppDatabase> db_;
  std::shared_ptr<const CredentialCipher> cipher_;
};

}  // namespace qv
