// The SQL dump import: a script run whole inside one transaction of a private session.
#include <fmt/format.h>

#include "domain/database/provider_handle.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "services/imports/import_service.hpp"
#include "services/imports/text_decoding.hpp"
#include "services/sessions/session_service.hpp"
#include "support/sql/dialect.hpp"
#include "support/sql/split/preflight.hpp"
#include "support/sql/split/script_reader.hpp"
#include "support/text/unicode.hpp"

namespace qv {
namespace {

AppError not_supported() {
  return make_app_error(ErrorCode::RES_003, "SQL import is not supported for this database type");
}

// The lexical rules a connection's script is read under. ClickHouse refuses every transaction, so
// an atomic import could never run there.
SqlDialect import_dialect(ParserDialect dialect) {
  switch (dialect) {
    case ParserDialect::PostgreSql: return SqlDialect::PostgreSql;
    case ParserDialect::MySql: return SqlDialect::MySql;
    case ParserDialect::Sqlite: return SqlDialect::Sqlite;
    case ParserDialect::SqlServer: return SqlDialect::SqlServer;
    case ParserDialect::Oracle: return SqlDialect::Generic;
    // These two leave the switch and reach the throw, so the import is refused before the script
    // file is opened.
    case ParserDialect::ClickHouse:
    case ParserDialect::None: break;
  }
  throw not_supported();
}

// The script's text as UTF-8, chunk by chunk: decoded by the label, checked to be UTF-8 where the
// label passes the bytes through, without a leading byte-order mark.
class ScriptText {
 public:
  // Without a label the file is read as UTF-8.
  ScriptText(const std::string& path, const std::optional<std::string>& label, const std::atomic<bool>& cancel)
      : stream_(path, label.value_or("utf-8"), true, ImportTextStream::kDefaultChunkBytes, "Failed to read file: ",
                &cancel) {}

  // Appends the next checked text. The call that meets the end of the file still returns true if
  // it brought text; a later call with nothing to add returns false. The result can also be true
  // with nothing appended, when the whole chunk is an unfinished sequence held back for the next
  // call.
  bool read(std::string& out) {
    std::string chunk;
    bool more = stream_.read(chunk);
    if (first_) {
      first_ = false;
      while (more && chunk.size() < 3) more = stream_.read(chunk);
      if (stream_.pass_through()) chunk = check(std::move(chunk), !more);
      // Removed after the check, so the indexes in error messages count from the true start of the
      // file, mark included.
      if (chunk.compare(0, 3, "\xEF\xBB\xBF") == 0) chunk.erase(0, 3);
    } else if (stream_.pass_through()) {
      chunk = check(std::move(chunk), !more);
    }
    out.append(chunk);
    return more || !chunk.empty();
  }

 private:
  // The well-formed part of carry + chunk; an unfinished sequence at the end waits for the next.
  std::string check(std::string chunk, bool last) {
    // The carry is emptied as it is put in front, so its bytes are used once. If a chunk ends in
    // C3, that byte is held back, and a next chunk starting with A9 is checked as C3 A9, a valid
    // character.
    if (!carry_.empty()) chunk.insert(0, std::exchange(carry_, std::string()));
    const Utf8Check result = check_utf8(chunk);
    if (!result.ok) {
      if (result.incomplete && !last) {
        carry_ = chunk.substr(result.valid_up_to);
        chunk.resize(result.valid_up_to);
      } else {
        // The offset counts only text already passed on, not the carry. After a 10-byte first
        // chunk whose last byte was held back it is 9, so a sequence that proves broken is
        // reported at index 9, where it began.
        const std::uint64_t index = offset_ + result.valid_up_to;
        throw make_app_error(
            ErrorCode::IMPORT_002,
            "SQL file is not valid UTF-8 after decoding: " +
                (result.incomplete ? fmt::format("incomplete utf-8 byte sequence from index {}", index)
                                   : fmt::format("invalid utf-8 sequence of {} bytes from index {}",
                                                 result.error_length, index)));
      }
    }
    offset_ += chunk.size();
    return chunk;
  }

  ImportTextStream stream_;
  bool first_ = true;
  std::string carry_;
  std::uint64_t offset_ = 0;
};

// The reader keeps a reference to `text`, so the ScriptText must outlive it; callers declare it
// first.
ScriptReader script_reader(ScriptText& text, SqlDialect dialect, std::uint64_t max_statement_bytes) {
  return ScriptReader([&text](std::string& out) { return text.read(out); }, dialect, max_statement_bytes);
}

AppError copy_refused(std::size_t line) {
  return make_app_error(ErrorCode::IMPORT_003,
                        fmt::format("COPY ... FROM stdin at line {} is not supported for this database type in "
                                    "a SQL Dump import - re-export the data as INSERT statements",
                                    line));
}

}  // namespace

// Goes through the file twice: the first pass splits, checks and counts the statements, the second
// feeds them to run_pinned. Problems found before the run are thrown, except a cancel, which is
// recorded in the counters. Once the run has started, an AppError is turned into counters and at
// most one error entry, while other exceptions pass through.
ImportResult ImportService::import_sql(const ImportConfig& requested, const ImportProgressCallback* progress) {
  return run_framed([&](Counters& counters) {
    const ImportOnDatabase aimed(*parts_.pool, requested);
    // A reference into `aimed`, which therefore has to live as long as the body uses the config.
    const ImportConfig& config = aimed.config;
    const SqlDialect dialect = import_dialect(connection_parser_dialect(config.connection_id));
    if (config.options.skip_errors) {
      throw make_app_error(ErrorCode::IMPORT_003,
                           "Skip-errors is not supported for SQL Dump import - it runs atomically");
    }
    bool copies = false;
    {
      // The handle and guard live only in this block, so the provider is not kept locked while the
      // file is read or while the script runs.
      ProviderHandle provider = parts_.pool->get_provider(config.connection_id);
      ProviderGuard guard = provider->lock();
      copies = guard->supports_copy_from_client();
    }
    // Every statement is split and checked before the first one runs.
    std::uint64_t total = 0;
    {
      ScriptText text(config.file_path, config.options.encoding, cancel_requested_);
      ScriptReader reader = script_reader(text, dialect, record_bound());
      try {
        while (auto statement = reader.next()) {
          if (cancel_requested_.load()) throw app_error_from_code(ErrorCode::QUERY_002);
          // The result is not used: a statement is refused only by an exception, which ends the
          // import with nothing run.
          preflight_sql_statement(statement->text, dialect);
          if (statement->copy_from_stdin && !copies) throw copy_refused(statement->line);
          ++total;
        }
      } catch (const AppError& e) {
        // A cancel while the file is read through (between statements or inside one).
        if (!e.is(ErrorCode::QUERY_002) || !cancel_requested_.load()) throw;
        counters.was_cancelled = true;
        counters.rows_failed = 1;
        return;
      }
    }
    // Also the outcome for an empty file, since the reader then yields no statement.
    if (total == 0) throw make_app_error(ErrorCode::IMPORT_003, "No valid SQL statements found in file");

    std::vector<std::string> setup;
    {
      ProviderHandle provider = parts_.pool->get_provider(config.connection_id);
      ProviderGuard guard = provider->lock();
      // Without a named database there is no setup statement, and the script runs in whichever
      // database the session starts in.
      if (guard->selects_database_with_use() && config.database && !config.database->empty()) {
        setup.push_back("USE " + quote_identifier(dialect, *config.database));
      }
    }

    // A fresh stream and reader, because the first pass has used up its own. Both are declared
    // before `next`, which holds a reference to the reader.
    ScriptText text(config.file_path, config.options.encoding, cancel_requested_);
    ScriptReader reader = script_reader(text, dialect, record_bound());
    // The file is read again as it runs; a statement that changed in between is checked again.
    ImportStatementSource next = [&]() -> std::optional<ImportStatement> {
      auto statement = reader.next();
      if (!statement) return std::nullopt;
      preflight_sql_statement(statement->text, dialect);
      // The text is moved out only after the preflight has read it; the refusal below needs just
      // the line number.
      ImportStatement out{std::move(statement->text), {}};
      if (statement->copy_from_stdin) {
        if (!copies) throw copy_refused(statement->line);
        // The callback borrows the reader that also yields the statements, so the data has to be
        // taken before the next statement is pulled.
        out.copy_data = [&reader](std::string& data) { return reader.read_copy_data(data); };
      }
      return out;
    };
    std::atomic<std::uint64_t> imported{0};
    // Stays 0 during the run: the import succeeds or fails as a whole, so there are no single
    // failed rows to count.
    const std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> executed{0};
    ImportProgress run_progress;
    run_progress.rows_imported = &imported;
    run_progress.rows_failed = &failed;
    run_progress.statements_executed = &executed;
    run_progress.total_rows = total;
    // With no callback on_progress stays empty, which the final report below tests for.
    if (progress != nullptr && *progress) {
      run_progress.on_progress = [progress](const ImportProgressEvent& event) {
        try {
          (*progress)(event);
        } catch (...) {
          // A lost progress event never fails the import.
        }
      };
    }
    try {
      parts_.sessions->run_pinned(config.connection_id, setup, next, cancel_requested_, slot_, run_progress);
    } catch (const AppError& e) {
      // The live count may already be above 0 for statements that ran before the failure, but
      // their transaction did not complete, so it is not reported.
      counters.rows_imported = 0;
      counters.rows_failed = 1;
      if (e.is(ErrorCode::QUERY_002)) {
        counters.was_cancelled = true;
        return;
      }
      // The error entry carries position 0, as no statement of the script is to blame.
      if (e.context_value("import_phase") == std::optional<std::string>("setup")) {
        counters.errors.push_back(
            {0, std::nullopt,
             "Atomic import failed during setup (selecting the target database/schema) - nothing imported: " +
                 format_app_error(e)});
        return;
      }
      // Stays false if the provider lookup fails too, so a second error neither hides the first
      // nor promises a full rollback. MySQL, for one, commits implicitly on DDL, which a rollback
      // cannot undo.
      bool transactional_ddl = false;
      try {
        ProviderHandle provider = parts_.pool->get_provider(config.connection_id);
        ProviderGuard guard = provider->lock();
        transactional_ddl = guard->supports_transactional_ddl();
      } catch (...) {
        // Unknown: the cautious wording stands.
      }
      // The failing statement is the one after those executed: with 3 executed, the message names
      // statement 4.
      const std::uint64_t at = executed.load() + 1;
      counters.errors.push_back(
          {static_cast<std::int64_t>(at), std::nullopt,
           fmt::format("Atomic import failed at statement {} - {}: {}", at,
                       transactional_ddl ? "nothing imported (rolled back)"
                                         : "the transaction rolled back, but the engine may have committed "
                                           "earlier DDL / LOCK TABLES implicitly",
                       format_app_error(e))});
      return;
    }
    // A closing event after the run has succeeded, so the caller ends on the full statement count
    // from the first pass. It goes through the same wrapper, so an exception from the callback is
    // dropped here too.
    if (run_progress.on_progress) {
      ImportProgressEvent event;
      event.rows_imported = imported.load();
      event.rows_failed = 0;
      event.total_rows = total;
      event.statements_executed = total;
      run_progress.on_progress(event);
    }
    // Reached only on success; the failure paths above return first with 0 rows.
    counters.rows_imported = static_cast<std::int64_t>(imported.load());
  });
}

}  // namespace qv
