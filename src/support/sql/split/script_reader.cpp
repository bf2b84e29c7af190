/*
 * Splits a SQL script into statements while reading it in pieces, so the whole file need not be in
 * memory. next() scans buf_ from pos_, with start_ marking where the held statement begins and
 * content_ telling whether more than blanks and comments has been seen; fill() adds bytes at the
 * end and compact() drops consumed ones at the front. Lines meant for the command-line client go
 * through client_line(). After a PostgreSQL COPY FROM STDIN statement the caller takes the data
 * with read_copy_data() before the next call of next(), which drops whatever was left unread.
 */
#include "support/sql/split/script_reader.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/errors/errors.hpp"
#include "support/sql/split/preflight.hpp"

namespace qv {
namespace {

// Bytes kept readable past the scan position: every construct, tag and keyword that the scan
// looks at from one position fits.
constexpr std::size_t kLookahead = 4096;
// Serves as the read-ahead step, the least amount compact() drops and the size at which a batch of
// COPY data ends.
constexpr std::size_t kChunk = 65536;

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

constexpr std::string_view kSandboxLine = "/*M!999999\\- enable the sandbox mode";

}  // namespace

ScriptReader::ScriptReader(Source source, SqlDialect dialect, std::uint64_t max_statement_bytes)
    : source_(std::move(source)),
      dialect_(dialect),
      max_statement_bytes_(max_statement_bytes),
      rules_(sql_split::split_rules_for(dialect)),
      plain_(rules_) {
  // The quick skip has to halt at a backslash, or next() would run past a psql command inside a
  // statement without showing it to client_line().
  plain_.stop_at('\\');
}

void ScriptReader::statement_too_long() {
  throw make_app_error(ErrorCode::IMPORT_003, fmt::format("SQL statement at line {} is longer than {} bytes",
                                                          content_ ? first_line_ : line_at(start_),
                                                          max_statement_bytes_));
}

// Answers whether want bytes are in buf_; false means the input ended first. Appending can move
// the buffer, so views of buf_ taken before a call must be taken again after it.
bool ScriptReader::fill(std::size_t want) {
  while (buf_.size() < want && !eof_) {
    // What is held from the statement's start on is one statement (or COPY line) being read, and
    // at most as much read ahead.
    if (buf_.size() - start_ > 2 * max_statement_bytes_ + kChunk) statement_too_long();
    if (!source_(buf_)) eof_ = true;
  }
  return buf_.size() >= want;
}

std::size_t ScriptReader::line_at(std::size_t pos) {
  if (pos > mark_pos_) {
    mark_line_ += static_cast<std::size_t>(
        std::count(buf_.begin() + static_cast<std::ptrdiff_t>(mark_pos_), buf_.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
    mark_pos_ = pos;
  }
  return mark_line_;
}

void ScriptReader::compact() {
  // Each byte moves at most once per byte consumed before it.
  if (start_ < kChunk) return;
  // With 300000 bytes held, a start_ of 100000 waits and one of 150000 erases, as half the buffer
  // is then consumed. From 1 MiB on it erases whatever the share.
  if (start_ * 2 < buf_.size() && start_ < kChunk * 16) return;
  // Both calls need the bytes about to go: the first moves the line mark up to start_ at least, so
  // the subtraction below cannot wrap, and the second remembers whether the dropped text ended at
  // a line start.
  line_at(start_);
  line_start_before_ = at_line_start(start_);
  buf_.erase(0, start_);
  mark_pos_ -= start_;
  pos_ -= start_;
  start_ = 0;
}

bool ScriptReader::at_line_start(std::size_t pos) const {
  while (pos > 0) {
    const char c = buf_[pos - 1];
    if (c == '\n') return true;
    if (c != ' ' && c != '\t') return false;
    --pos;
  }
  // Only blanks lie between pos and the front of the buffer, so the answer depends on what
  // compact() dropped.
  return line_start_before_;
}

std::optional<std::size_t> ScriptReader::end_of_line(std::size_t pos) {
  std::size_t from = pos;
  while (true) {
    const std::size_t lf = buf_.find('\n', from);
    if (lf != std::string::npos) return lf;
    if (eof_) return std::nullopt;
    // The next search begins at the old end, so bytes already searched are not read again.
    from = buf_.size();
    fill(buf_.size() + kChunk);
  }
}

// True means the line was consumed and next() must scan again from pos_; false leaves the text to
// be read as part of a statement.
bool ScriptReader::client_line(std::size_t pos) {
  using sql_split::construct_at;
  const std::string_view s = buf_;
  if (dialect_ == SqlDialect::MySql && !content_) {
    if (construct_at(s, pos, "DELIMITER", rules_)) {
      const std::size_t line = line_at(pos);
      const std::size_t eol = end_of_line(pos).value_or(buf_.size());
      // The view is taken from buf_ anew because end_of_line() may have moved the buffer. The 9 is
      // the length of DELIMITER: from "DELIMITER ;; x" the rest is " ;; x" and the new delimiter
      // ";;".
      const std::string_view rest = std::string_view(buf_).substr(pos + 9, eol - pos - 9);
      std::size_t a = 0;
      while (a < rest.size() && is_space(rest[a])) ++a;
      std::size_t b = a;
      while (b < rest.size() && !is_space(rest[b])) ++b;
      if (a == b) {
        throw make_app_error(ErrorCode::IMPORT_003,
                             fmt::format("DELIMITER at line {} must be followed by a delimiter character or string",
                                         line));
      }
      delimiter_.assign(rest.substr(a, b - a));
      // Without this stop the quick skip could run past the first byte of the new delimiter and
      // miss the statement's end.
      plain_.stop_at(delimiter_[0]);
      pos_ = eol;
      start_ = eol;
      return true;
    }
    // The client's own switch into sandbox mode: the server would take it for an empty statement.
    // Only the line as the dump tool writes it: anything more on it is read as statement text.
    if (s.compare(pos, kSandboxLine.size(), kSandboxLine) == 0) {
      const std::size_t eol = end_of_line(pos).value_or(buf_.size());
      const std::string_view rest = std::string_view(buf_).substr(pos + kSandboxLine.size(), eol - pos - kSandboxLine.size());
      std::size_t end = rest.size();
      while (end > 0 && is_space(rest[end - 1])) --end;
      if (rest.substr(0, end) != " */") return false;
      pos_ = pos + kSandboxLine.size() + 3;
      start_ = pos_;
      return true;
    }
    return false;
  }
  if (dialect_ != SqlDialect::PostgreSql || s[pos] != '\\' || !at_line_start(pos)) return false;
  const std::size_t line = line_at(pos);
  const std::size_t eol = end_of_line(pos).value_or(buf_.size());
  const std::string_view text = std::string_view(buf_).substr(pos, eol - pos);
  std::size_t word_end = 1;
  while (word_end < text.size() && !is_space(text[word_end])) ++word_end;
  const std::string_view command = text.substr(1, word_end - 1);
  if (meta_command_check_) meta_command_check_(command, line);
  if (command != "restrict" && command != "unrestrict") {
    throw make_app_error(ErrorCode::IMPORT_003,
                         fmt::format("psql meta-command '\\{}' at line {} is not supported in a SQL Dump import - "
                                     "only SQL statements are run; remove the line or run the file with psql",
                                     command, line));
  }
  // The line is dropped; the line feed stays, so the lines around keep their numbers.
  if (content_) {
    // A statement is cut out of buf_ as one piece, so a command line in its middle has to be
    // removed from the buffer itself. pos_ then stands on the line feed.
    buf_.erase(pos, eol - pos);
  } else {
    pos_ = eol;
    start_ = eol;
  }
  return true;
}

void ScriptReader::set_mysql_quoting(bool backslash_escapes, bool ansi_quotes) {
  // The flag is stored inverted: rules_ records the absence of backslash escapes.
  rules_.no_backslash_escapes = !backslash_escapes;
  rules_.ansi_quotes = ansi_quotes;
}

bool ScriptReader::copy_statement(std::string_view text) const {
  std::size_t p = sql_split::skip_space_and_comments(text, 0, rules_);
  if (!sql_split::construct_at(text, p, "COPY", rules_)) return false;
  while (p < text.size()) {
    // FROM has to begin a word, so a name that ends in "from" does not match, and skip_token()
    // keeps quoted text out of the search.
    if (is_word_char(text[p]) && (p == 0 || !is_word_char(text[p - 1])) &&
        sql_split::construct_at(text, p, "FROM STDIN", rules_)) {
      return true;
    }
    p = sql_split::skip_token(text, p, rules_);
  }
  return false;
}

std::optional<ScriptStatement> ScriptReader::next() {
  if (in_copy_) {
    // Unread rows are dropped batch by batch; clearing sink each time keeps the memory bounded.
    std::string sink;
    while (read_copy_data(sink)) sink.clear();
  }
  const auto& refused = sql_split::refused_constructs(dialect_);
  while (true) {
    fill(pos_ + kLookahead);
    if (pos_ - start_ > max_statement_bytes_) statement_too_long();
    const std::string_view s = buf_;
    const std::size_t n = s.size();
    if (pos_ >= n) {
      // The last statement may lack its delimiter; trailing blanks and comments alone end the
      // script.
      if (!content_) return std::nullopt;
      ScriptStatement out{std::string(s.substr(start_)), first_line_, false};
      start_ = pos_ = n;
      content_ = false;
      return out;
    }
    if (content_) {
      // The last byte read may start a token with the next chunk's first (E before a quote).
      std::size_t run_end = plain_.skip(s, pos_);
      if (run_end == n && !eof_ && run_end > pos_) --run_end;
      if (run_end > pos_) {
        pos_ = run_end;
        continue;
      }
    }
    const std::size_t i = pos_;
    const char c = s[i];
    // Before any content a client line is looked for at each position, afterwards only at a
    // backslash.
    if ((!content_ || c == '\\') && client_line(i)) continue;
    if (!content_) {
      for (std::string_view construct : refused) {
        if (construct != "DELIMITER" && sql_split::construct_at(s, i, construct, rules_)) {
          throw make_app_error(ErrorCode::IMPORT_003,
                               "unsupported script construct '" + std::string(construct) +
                                   "' - split the file into single statements and re-import");
        }
      }
    }
    if (rules_.brackets && content_ && (c == 'G' || c == 'g') && sql_split::go_line_at(s, i, rules_)) {
      throw make_app_error(ErrorCode::IMPORT_003,
                           "unsupported script construct 'GO' - split the file into single statements and re-import");
    }
    const bool at_delimiter =
        delimiter_ == ";" ? c == ';' : s.compare(i, delimiter_.size(), delimiter_) == 0;
    if (at_delimiter) {
      pos_ = i + delimiter_.size();
      const std::size_t begin = start_;
      start_ = pos_;
      // Nothing but blanks and comments before the delimiter is no statement; start_ has already
      // moved past it.
      if (!content_) continue;
      content_ = false;
      ScriptStatement out{std::string(s.substr(begin, i - begin)), first_line_, false};
      if (dialect_ == SqlDialect::PostgreSql && copy_statement(out.text)) {
        out.copy_from_stdin = true;
        in_copy_ = true;
        copy_started_ = false;
      }
      compact();
      return out;
    }
    std::size_t end = i + 1;
    bool is_content = true;
    if (auto comment_end = sql_split::line_comment_at(s, i, rules_)) {
      end = *comment_end;
      is_content = false;
    } else if (sql_split::block_comment_at(s, i)) {
      // MySQL runs the body of these comments, so only the opener is stepped over and the body is
      // scanned as content.
      if (rules_.mysql && i + 2 < n && s[i + 2] == '!') {
        end = i + 3;
      } else if (rules_.mysql && s.compare(i, 4, "/*M!") == 0) {
        end = i + 4;
      } else {
        end = sql_split::skip_block_comment(s, i, rules_.postgres);
        is_content = false;
      }
    } else if (is_space(c)) {
      is_content = false;
    } else {
      end = sql_split::skip_token(s, i, rules_);
    }
    // A token that runs to the end of what has been read may go on in the next chunk.
    if (end >= n && !eof_) {
      if (n - start_ > max_statement_bytes_) statement_too_long();
      // Reads at least as much again as is held, since the token is scanned anew from its start:
      // doubling keeps the repeated work in proportion to its length.
      fill(n + std::max(kChunk, n - start_));
      continue;
    }
    if (is_content && !content_) {
      content_ = true;
      first_line_ = line_at(i);
    }
    pos_ = end;
  }
}

// Appends whole lines, line feeds included, until a batch reaches kChunk, so it can exceed that by
// part of a line. False means that nothing was added and the data is over; a batch that ends at
// the closing line still gives true if it holds rows.
bool ScriptReader::read_copy_data(std::string& out) {
  if (!in_copy_) return false;
  if (!copy_started_) {
    // The data starts on the line after the statement.
    copy_started_ = true;
    const auto eol = end_of_line(pos_);
    pos_ = eol ? *eol + 1 : buf_.size();
  }
  const std::size_t before = out.size();
  while (out.size() - before < kChunk) {
    const auto eol = end_of_line(pos_);
    if (pos_ >= buf_.size()) {
      in_copy_ = false;
      break;
    }
    const std::size_t line_end = eol.value_or(buf_.size());
    std::string_view line = std::string_view(buf_).substr(pos_, line_end - pos_);
    // The closing line may end in a carriage return from a CRLF file; it is consumed but not
    // handed out.
    if (line == "\\." || line == "\\.\r") {
      pos_ = eol ? line_end + 1 : line_end;
      in_copy_ = false;
      break;
    }
    out.append(std::string_view(buf_).substr(pos_, (eol ? line_end + 1 : line_end) - pos_));
    pos_ = eol ? line_end + 1 : line_end;
  }
  // start_ moves only after the batch, so the size limit in fill() applies to the batch and the
  // line being read together.
  start_ = pos_;
  compact();
  return out.size() > before;
}

}  // namespace qv
