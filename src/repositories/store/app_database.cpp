#include "repositories/store/app_database.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "support/errors/errors.hpp"
#include "support/text/ascii.hpp"

namespace qv {

void AppDatabase::begin_transaction(const char* begin) {
  if (auto err = connection_->try_exec(begin)) {
    throw make_app_error(ErrorCode::TX_002, "Failed to begin transaction: " + *err);
  }
}

void AppDatabase::commit_transaction() {
  if (auto err = connection_->try_exec("COMMIT")) {
    throw make_app_error(ErrorCode::TX_003, "Failed to commit transaction: " + *err);
  }
}

void AppDatabase::rollback_quietly() {
  if (connection_->in_transaction()) connection_->try_exec("ROLLBACK");
}

namespace {

constexpr const char* kCreateMigrationsTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
    "                version INTEGER PRIMARY KEY,\n"
    "                name TEXT NOT NULL,\n"
    "                applied_at TEXT NOT NULL\n"
    "            )";

bool mentions_foreign_keys_pragma(std::string_view sql) {
  return ascii_lower(sql).find("pragma foreign_keys") != std::string::npos;
}

bool recorded(SqliteConnection& db, std::uint32_t version) {
  auto st = db.prepare("SELECT COALESCE(MAX(version), 0) >= ?1 FROM schema_migrations");
  st.bind(1, static_cast<std::int64_t>(version));
  return st.step() && st.column_int(0) != 0;
}

}  // namespace

void run_migrations(SqliteConnection& db, std::span<const Migration> list, std::ostream& out) {
  if (auto err = db.try_exec(kCreateMigrationsTable)) {
    throw make_app_error(ErrorCode::SYS_003, "Failed to create migrations table: " + *err);
  }
  // A failed read must never count as version 0: that would re-run every migration over live data.
  std::int64_t current = 0;
  try {
    auto st = db.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
    if (!st.step()) throw make_app_error(ErrorCode::SYS_003, "Failed to read schema version: no row");
    current = st.column_int(0);
  } catch (const AppError& e) {
    throw make_app_error(ErrorCode::SYS_003, "Failed to read schema version: " + e.message());
  }
  std::uint32_t highest = 0;
  for (const auto& m : list) highest = std::max(highest, m.version);

  for (const auto& m : list) {
    if (static_cast<std::int64_t>(m.version) <= current) continue;
    // Each migration and its version row commit together, so an interruption leaves either the
    // old or the new schema. Foreign keys can only be switched outside a transaction, so a
    // migration that rebuilds tables gets them switched off around it and checked before commit.
    const bool rebuilds = mentions_foreign_keys_pragma(m.sql);
    if (rebuilds) db.try_exec("PRAGMA foreign_keys = OFF");
    auto fail = [&](const std::string& msg) {
      if (db.in_transaction()) db.try_exec("ROLLBACK");
      if (rebuilds) db.try_exec("PRAGMA foreign_keys = ON");
      throw make_app_error(ErrorCode::SYS_003, msg);
    };
    if (auto err = db.try_exec("BEGIN IMMEDIATE")) fail("Failed to run migration " + std::string(m.name) + ": " + *err);
    // Another process opening the same store may have applied it while this one waited for the
    // write lock: the applied versions are read again under it.
    bool applied_meanwhile = false;
    try {
      applied_meanwhile = recorded(db, m.version);
    } catch (const AppError& e) {
      fail("Failed to read schema version: " + e.message());
    }
    if (applied_meanwhile) {
      db.try_exec("ROLLBACK");
      if (rebuilds) db.try_exec("PRAGMA foreign_keys = ON");
      continue;
    }
    out << "Applying migration: " << m.name << " (v" << m.version << ")\n" << std::flush;
    if (auto err = db.try_exec(m.sql)) fail("Failed to run migration " + std::string(m.name) + ": " + *err);
    if (rebuilds) {
      auto check = db.prepare("PRAGMA foreign_key_check");
      if (check.step()) {
        fail("Failed to run migration " + std::string(m.name) + ": foreign key check failed on table " +
             check.column_text(0));
      }
    }
    try {
      auto ins = db.prepare("INSERT INTO schema_migrations (version, name, applied_at) VALUES (?1, ?2, datetime('now'))");
      ins.bind(1, static_cast<std::int64_t>(m.version)).bind(2, m.name);
      ins.run();
    } catch (const AppError& e) {
      fail("Failed to record migration " + std::string(m.name) + ": " + e.message());
    }
    if (auto err = db.try_exec("COMMIT")) fail("Failed to record migration " + std::string(m.name) + ": " + *err);
    if (rebuilds) db.try_exec("PRAGMA foreign_keys = ON");
    out << "\u2713 Migration applied successfully: " << m.name << "\n" << std::flush;
  }
  if (current >= static_cast<std::int64_t>(highest)) {
    out << "Database schema is up to date (version " << current << ")\n" << std::flush;
  }
}

std::shared_ptr<AppDatabase> open_app_database(const std::filesystem::path& path, std::ostream& out) {
  const std::string text = path.string();
  const bool special = text.empty() || text.front() == ':';
  if (!special && path.has_parent_path() && !path.parent_path().empty()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw make_app_error(ErrorCode::SYS_001, ec.message());
  }
  auto conn = std::make_unique<SqliteConnection>(
      text, sqlite_open::kReadWrite | sqlite_open::kCreate | sqlite_open::kFullMutex);
  if (!special && ::chmod(text.c_str(), 0600) != 0) {
    throw make_app_error(ErrorCode::SYS_003,
                         std::string("Failed to secure database file permissions: ") + std::strerror(errno));
  }
  if (!conn->set_busy_timeout(5000).ok()) {
    throw make_app_error(ErrorCode::SYS_003, "Failed to set busy timeout: " + conn->last_error());
  }
  if (auto err = conn->try_exec("PRAGMA foreign_keys = ON")) {
    throw make_app_error(ErrorCode::SYS_003, "Failed to set pragma: " + *err);
  }
  auto db = std::make_shared<AppDatabase>(std::move(conn));
  // Processes started together on one store take turns at its migrations: while another one goes
  // on committing, this one waits on, however slow the disk.
  db->with_connection([&](SqliteConnection& c) {
    (void)c.set_busy_timeout_while_written(5000);
    try {
      run_migrations(c, migrations(), out);
    } catch (...) {
      (void)c.set_busy_timeout(5000);
      throw;
    }
    (void)c.set_busy_timeout(5000);
  });
  return db;
}

}  // namespace qv
