#pragma once
// Reads a SQL dump chunk by chunk and hands out its statements one at a time, so that a file of
// any size is never held whole. Beside the lexical rules of split_sql_script it follows the
// conventions of the engines' command-line clients that dumps are written for:
//   - MySQL: DELIMITER lines change the statement terminator (a routine or trigger body stays one
//     statement), and version comments ("/*!NNNNN ... */", "/*M!...*/") are statement text, cut at
//     the terminator as the client cuts them; the sandbox line of newer dumps (alone on its line,
//     as the dump tool writes it) is skipped.
//   - PostgreSQL: a backslash meta-command on a line of its own is never sent to the server:
//     \restrict and \unrestrict are skipped, any other is refused with its line number; the data of a
//     COPY ... FROM stdin statement (up to the "\." line) is handed out as data, never split as SQL.
// Not thread-safe: one reader per script.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/sql/dialect.hpp"
#include "support/sql/split/splitter.hpp"

namespace qv {

struct ScriptStatement {
  std::string text;       // as written, without its terminator
  std::size_t line = 0;   // the line of its first character, counted from 1
  bool copy_from_stdin = false;  // data lines follow (read_copy_data)
};

class ScriptReader {
 public:
  // Appends the next chunk of the script's text to out; answers false (and appends nothing) at
  // the end. Its errors pass through the reader unchanged.
  using Source = std::function<bool(std::string& out)>;

  // A statement (or a line of COPY data) longer than `max_statement_bytes` is IMPORT_003 "SQL
  // statement at line {} is longer than {} bytes".
  ScriptReader(Source source, SqlDialect dialect, std::uint64_t max_statement_bytes = 256ull << 20);

  // The next statement, or none at the end of the script. Throws AppError IMPORT_003 for a
  // construct the import cannot run. Data of a COPY statement left unread is skipped.
  std::optional<ScriptStatement> next();
  // After a statement with copy_from_stdin: appends the next lines of its data (each with its line
  // feed) to out; answers false once the data has ended (at "\." or the end of the script).
  bool read_copy_data(std::string& out);
  // PostgreSQL: called with each meta-command line's command and line number before the rules
  // above apply; what it throws passes through the reader.
  void set_meta_command_check(std::function<void(std::string_view command, std::size_t line)> check) {
    meta_command_check_ = std::move(check);
  }
  // MySQL: the quoting that a statement just read switched the session to (sql_mode's
  // NO_BACKSLASH_ESCAPES and ANSI_QUOTES), for the statements after it.
  void set_mysql_quoting(bool backslash_escapes, bool ansi_quotes);

 private:
  bool fill(std::size_t want);
  [[noreturn]] void statement_too_long();
  std::size_t line_at(std::size_t pos);
  void compact();
  std::optional<std::size_t> end_of_line(std::size_t pos);
  bool at_line_start(std::size_t pos) const;
  // Handles a client line (DELIMITER, sandbox, meta-command) at pos; answers whether it was one.
  bool client_line(std::size_t pos);
  bool copy_statement(std::string_view text) const;

  Source source_;
  SqlDialect dialect_;
  std::uint64_t max_statement_bytes_;
  sql_split::SplitRules rules_;
  sql_split::PlainRun plain_;
  std::string buf_;
  bool eof_ = false;
  std::size_t pos_ = 0;       // scan position
  std::size_t start_ = 0;     // start of the statement being read
  bool content_ = false;      // the statement has more than blanks and comments
  std::size_t first_line_ = 0;
  std::string delimiter_ = ";";
  std::size_t mark_pos_ = 0;  // line_at's counted prefix
  std::size_t mark_line_ = 1;
  bool in_copy_ = false;
  bool copy_started_ = false;
  bool line_start_before_ = true;  // buf_[0] starts a line
  std::function<void(std::string_view, std::size_t)> meta_command_check_;
};

}  // namespace qv
