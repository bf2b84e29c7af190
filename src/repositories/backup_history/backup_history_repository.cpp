/*
 * Saves backup and restore runs to the `backup_history` table, reads them back newest first, and
 * turns a row into JSON. Insert and select name the same eleven columns in the same order, and
 * both the bind numbers and the column indexes depend on it. SQLite failures are rethrown as
 * SYS_003 with a prefix that tells which step failed.
 */
#include "repositories/backup_history/backup_history_repository.hpp"

#include "repositories/store/app_database.hpp"
#include "support/errors/errors.hpp"

namespace qv {

Json to_json(const BackupHistoryRow& row) {
  Json j = Json::object();
  j["id"] = row.id;
  j["connectionId"] = row.connection_id;
  j["connectionName"] = row.connection_name;
  j["databaseType"] = row.database_type;
  j["operation"] = row.operation;
  j["filePath"] = row.file_path;
  // An unknown size leaves the key out instead of writing null; the error message below is treated
  // the same way.
  if (row.file_size) j["fileSize"] = *row.file_size;
  j["durationMs"] = row.duration_ms;
  j["status"] = row.status;
  if (row.error_message) j["errorMessage"] = *row.error_message;
  j["createdAt"] = row.created_at;
  return j;
}

void BackupHistoryRepository::record(const BackupHistoryRow& row) const {
  db_->transaction([&](SqliteConnection& c) {
    try {
      c.prepare(
           "INSERT INTO backup_history (id, connection_id, connection_name, database_type, operation, file_path, "
           "file_size, duration_ms, status, error_message, created_at) "
           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")
          .bind(1, row.id)
          .bind(2, row.connection_id)
          .bind(3, row.connection_name)
          .bind(4, row.database_type)
          .bind(5, row.operation)
          .bind(6, row.file_path)
          .bind(7, row.file_size)
          .bind(8, row.duration_ms)
          .bind(9, row.status)
          .bind(10, row.error_message)
          .bind(11, row.created_at)
          .run();
    } catch (const AppError&) {
      // The connection's error text is read here, inside the transaction callback, before a
      // rollback can run on the same connection and replace it.
      throw make_app_error(ErrorCode::SYS_003, "Failed to save backup history: " + c.last_error());
    }
  });
}

std::vector<BackupHistoryRow> BackupHistoryRepository::list(const std::optional<std::string>& connection_id,
                                                            std::uint32_t limit) const {
  static constexpr const char* kColumns =
      "SELECT id, connection_id, connection_name, database_type, operation, file_path, file_size, duration_ms, "
      "status, error_message, created_at FROM backup_history ";
  // Placeholder numbers shift with the filter: the limit is ?2 when a connection id is given and
  // ?1 otherwise. The binds below make the same choice and must change together with this text.
  // Rows with an equal created_at come in no fixed order.
  const std::string sql = std::string(kColumns) + (connection_id ? "WHERE connection_id = ?1 ORDER BY created_at DESC LIMIT ?2"
                                                                 : "ORDER BY created_at DESC LIMIT ?1");
  return db_->with_connection([&](SqliteConnection& c) {
    SqliteConnection::Prepared prepared = c.try_prepare(sql);
    if (!prepared.statement) throw make_app_error(ErrorCode::SYS_003, "Query prepare failed: " + c.last_error());
    Statement& st = *prepared.statement;
    try {
      if (connection_id) {
        st.bind(1, *connection_id).bind(2, static_cast<std::int64_t>(limit));
      } else {
        // Widening to 64 bits keeps a limit such as 4294967295 positive; SQLite takes a negative
        // LIMIT as no limit. A limit of 0 gives an empty list.
        st.bind(1, static_cast<std::int64_t>(limit));
      }
    } catch (const AppError&) {
      throw make_app_error(ErrorCode::SYS_003, "Query failed: " + c.last_error());
    }
    std::vector<BackupHistoryRow> rows;
    try {
      // Indexes count from 0 here, while the bind numbers count from 1. A failure on a later row
      // discards the rows gathered so far, because the exception leaves before the return.
      while (st.step()) {
        BackupHistoryRow r;
        r.id = st.column_text(0);
        r.connection_id = st.column_text(1);
        r.connection_name = st.column_text(2);
        r.database_type = st.column_text(3);
        r.operation = st.column_text(4);
        r.file_path = st.column_text(5);
        r.file_size = st.column_opt_int(6);
        r.duration_ms = st.column_int(7);
        r.status = st.column_text(8);
        r.error_message = st.column_opt_text(9);
        r.created_at = st.column_text(10);
        rows.push_back(std::move(r));
      }
    } catch (const AppError& e) {
      throw make_app_error(ErrorCode::SYS_003, "Row mapping failed: " + e.message());
    }
    return rows;
  });
}

}  // namespace qv
