/*
 * Writes batches of query rows as CSV, JSON, SQL or XLSX behind one interface: open_export_writer
 * builds the writer, write_batch takes successive batches, and finish completes the file. Output
 * collects in a staged file beside the target, and finish puts it under the target's name, so it
 * must come last, once. CSV and XLSX fix their columns at construction and find them by name in
 * each batch, while JSON and SQL take the columns of the batch itself. Cells become text through
 * the CellForm functions, which depend on column type and dialect. A raised cancel flag ends a
 * batch by an exception, before the next row, or for SQL before the next INSERT statement.
 */
#include "services/exports/export_writers.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "services/exports/export_values.hpp"
#include "services/exports/xlsx_fixups.hpp"
#include "support/errors/errors.hpp"
#include "support/json/json_text.hpp"
#include "support/sql/dialect.hpp"
#include "support/text/ascii.hpp"

namespace qv {

namespace {

AppError export_error(std::string message) { return make_app_error(ErrorCode::EXPORT_001, std::move(message)); }
AppError cancelled() { return app_error_from_code(ErrorCode::QUERY_002); }

// Rows per INSERT statement: a batch of 2,500 rows becomes three statements of 1,000, 1,000 and
// 500 rows.
constexpr std::size_t kSqlGroup = 1000;
// Counts the header row too. Row indexes start at 0, so the last usable index is 1048575 and a
// sheet takes 1,048,575 data rows.
constexpr lxw_row_t kXlsxRowLimit = 1048576;

// Null reads as "not given", so the default setting stays. A value of the wrong type throws, which
// read_csv_export_options turns into a rejection of the whole set of options.
template <typename T>
std::optional<T> field_of(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) throw std::invalid_argument("type");
  } else {
    if (!v.is_string()) throw std::invalid_argument("type");
  }
  return v.get<T>();
}

std::vector<std::string> column_names(const std::vector<ColumnDescriptor>& columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const auto& c : columns) names.push_back(c.name);
  return names;
}

// Null when the batch lacks the column or the row is too short; callers treat that like a null
// cell. The pointer refers into the row, so it is valid only while the batch is.
const Json* value_at(const ResultRow& row, const std::optional<std::size_t>& pos) {
  if (!pos || *pos >= row.size()) return nullptr;
  return &row[*pos];
}

// ---- CSV ----

class CsvWriter final : public ExportWriter {
 public:
  // Header names go through append_field, so an empty name is written as nothing, while an empty
  // text cell gets a pair of quotes.
  CsvWriter(const std::filesystem::path& path, const ExportWriterSetup& setup)
      : file_(path), settings_(resolve_csv_settings(setup.csv_options)), header_(column_names(setup.columns)),
        dialect_(setup.dialect) {
    if (settings_.header) {
      std::string record;
      for (std::size_t i = 0; i < header_.size(); ++i) {
        if (i) record += settings_.delimiter;
        append_field(record, header_[i]);
      }
      record += settings_.terminator;
      file_.write(record);
    }
  }

  void write_batch(const QueryResult& batch, const std::atomic<bool>& cancel) override {
    // Built anew for each batch, so a batch may order its columns differently from the header:
    // header a, b against batch b, a gives positions 1, 0.
    const auto map = map_columns_by_name(header_, batch.columns);
    const auto forms = cell_forms(batch.columns, dialect_);
    std::string record;
    for (const auto& row : batch.rows) {
      if (cancel.load()) throw cancelled();
      record.clear();
      for (std::size_t i = 0; i < map.size(); ++i) {
        if (i) record += settings_.delimiter;
        const Json* v = value_at(row, map[i]);
        // Nothing at all between the delimiters stands for NULL; an empty text is told apart from
        // it by its quotes.
        if (!v || v->is_null()) continue;
        // Forms follow the batch's column order, so they are indexed by the mapped position and
        // not by i. A non-null v guarantees that the position is set.
        const CellForm form = forms[*map[i]];
        // Tried before the plain path, which would quote such a text only if it held a delimiter,
        // quote character or line break.
        if (dialect_ == SqlDialect::Sqlite && append_sqlite_field(record, *v)) continue;
        // The cell text without a copy of each value (plain texts are used in place).
        if (v->is_string() && (form == CellForm::Plain || form == CellForm::ChText)) {
          append_text_field(record, v->get_ref<const std::string&>());
        } else if (form == CellForm::Plain && !v->is_binary() && !is_non_finite(*v) &&
                   !(dialect_ == SqlDialect::PostgreSql && v->is_array())) {
          // (A PostgreSQL array of a catalogue type is written as its array literal below.)
          scratch_.clear();
          json::append_value(scratch_, *v);
          append_field(record, scratch_);
        } else {
          append_text_field(record, export_cell_text(*v, form, dialect_));
        }
      }
      record += settings_.terminator;
      file_.write(record);
    }
  }

  void finish() override { file_.close(); }

 private:
  // SQLite bytes are written in the engine's blob literal, which the import reads back as bytes
  // in any column: a text of that shape is quoted, so that it stays a text.
  bool append_sqlite_field(std::string& out, const Json& v) const {
    if (!v.is_string() || !read_sqlite_blob_literal(v.get_ref<const std::string&>())) return false;
    append_quoted(out, v.get_ref<const std::string&>());
    return true;
  }

  // Quoted, an empty text is not read back as NULL.
  void append_text_field(std::string& out, std::string_view text) const {
    if (!text.empty()) return append_field(out, text);
    out += settings_.quote;
    out += settings_.quote;
  }

  // Quotes a text only when it holds one of the special bytes: with a comma as delimiter, abc
  // stays bare and a,b becomes "a,b".
  void append_field(std::string& out, std::string_view text) const {
    bool quote = false;
    for (char c : text) {
      if (special_[static_cast<unsigned char>(c)]) {
        quote = true;
        break;
      }
    }
    if (!quote) {
      out += text;
      return;
    }
    append_quoted(out, text);
  }

  // A quote character inside the text is doubled, so with the double quote say "hi" becomes "say
  // ""hi""".
  void append_quoted(std::string& out, std::string_view text) const {
    out += settings_.quote;
    for (char c : text) {
      out += c;
      if (c == settings_.quote) out += c;
    }
    out += settings_.quote;
  }

  ExportFile file_;
  CsvSettings settings_;
  std::vector<std::string> header_;
  SqlDialect dialect_;
  std::string scratch_;  // one non-text cell's text
  // The bytes that make a field quoted: the delimiter, the quote character, CR and LF.
  std::array<bool, 256> special_ = [this] {
    // Reads settings_, which is declared earlier and therefore already set. Moved above it, this
    // table would be built from an uninitialised delimiter and quote; the constructor body needs
    // the table for the header.
    std::array<bool, 256> table{};
    for (char c : {settings_.delimiter, settings_.quote, '\r', '\n'}) table[static_cast<unsigned char>(c)] = true;
    return table;
  }();
};

// ---- JSON ----

class JsonWriter final : public ExportWriter {
 public:
  JsonWriter(const std::filesystem::path& path, SqlDialect dialect) : file_(path), dialect_(dialect) {
    // Each row brings its own leading separator and finish adds the closing bracket, so an export
    // without rows is still a valid empty array.
    file_.write("[");
  }

  void write_batch(const QueryResult& batch, const std::atomic<bool>& cancel) override {
    // Repeated names keep their first position and take the later value.
    std::vector<std::string> keys;
    std::vector<std::size_t> slot_of(batch.columns.size());
    const auto column_forms = cell_forms(batch.columns, dialect_);
    // Gives each column the slot of its name. Columns id, name, id give the keys id, name and the
    // slots 0, 1, 0, so the second id overwrites the first when a row is read.
    for (std::size_t i = 0; i < batch.columns.size(); ++i) {
      std::size_t k = 0;
      while (k < keys.size() && keys[k] != batch.columns[i].name) ++k;
      if (k == keys.size()) keys.push_back(batch.columns[i].name);
      slot_of[i] = k;
    }
    std::vector<const Json*> values(keys.size());
    std::vector<CellForm> forms(keys.size(), CellForm::Plain);
    // Cells that a short row lacks point here and are written as null, so every object has the
    // same keys.
    static const Json null_value;
    std::string text;
    for (const auto& row : batch.rows) {
      if (cancel.load()) throw cancelled();
      // Without the reset, a short row would repeat the values of the row before it.
      std::fill(values.begin(), values.end(), &null_value);
      for (std::size_t i = 0; i < slot_of.size(); ++i) {
        if (i < row.size()) {
          values[slot_of[i]] = &row[i];
          // The form travels with the value, since two columns of the same name can have different
          // types.
          forms[slot_of[i]] = column_forms[i];
        }
      }
      text.clear();
      // rows_ counts across batches, so the first row of a later batch still gets its comma.
      text += rows_ ? ",\n" : "\n";
      if (keys.empty()) {
        text += "{}";
      } else {
        text += '{';
        for (std::size_t k = 0; k < keys.size(); ++k) {
          text += k ? ",\n  " : "\n  ";
          json::append_string(text, keys[k]);
          text += ": ";
          // Depth 1 matches the two-space indent of the keys, so the members of a nested value are
          // indented by four.
          append_pretty_cell(text, *values[k], forms[k], 1);
        }
        text += "\n}";
      }
      file_.write(text);
      ++rows_;
    }
  }

  void finish() override {
    file_.write("\n]");
    file_.close();
  }

 private:
  ExportFile file_;
  SqlDialect dialect_;
  std::uint64_t rows_ = 0;
};

// ---- SQL ----

}  // namespace

std::string_view sql_file_preamble(SqlDialect dialect) {
  // The mariadb/mysql clients read a file in their own default character set, in which
  // characters beyond the Basic Multilingual Plane are refused (as mysqldump's files do).
  return dialect == SqlDialect::MySql ? "SET NAMES utf8mb4;\n" : "";
}

// The target goes into the statement as it stands, so it must already be quoted; SqlWriter passes
// the result of qualified_table_name.
SqlInserts::SqlInserts(std::string target, const ExportWriterSetup& setup)
    : target_(std::move(target)), dialect_(setup.dialect), one_line_(setup.inserts_on_one_line),
      generated_(setup.generated_columns), generated_positions_(setup.generated_positions),
      overriding_(setup.overriding_system_value), literal_(setup.cell_literal) {}

void SqlInserts::write_batch(ExportFile& file, const QueryResult& batch, const std::atomic<bool>& cancel) {
  if (batch.rows.empty()) return;
  // The generated columns are the engine's to compute: it refuses a value for them (a query's
  // result columns the engine reports as a table's generated columns are left out too).
  std::vector<bool> kept(batch.columns.size(), true);
  for (std::size_t i = 0; i < batch.columns.size(); ++i) {
    // A column is left out if it is marked by position or listed by name; positions beyond the end
    // of the vector count as unmarked. With "total" listed, the columns id, total, qty give the
    // list (id, qty). The row loop below skips by the same flags, which keeps names and values
    // aligned.
    kept[i] = !(i < generated_positions_.size() && generated_positions_[i]) &&
              std::find(generated_.begin(), generated_.end(), batch.columns[i].name) == generated_.end();
  }
  std::string head = "INSERT INTO " + target_ + " (";
  // A flag and not the index decides on the comma, because column 0 itself may be left out.
  bool first = true;
  for (std::size_t i = 0; i < batch.columns.size(); ++i) {
    if (!kept[i]) continue;
    if (!first) head += ", ";
    first = false;
    head += quote_identifier(dialect_, batch.columns[i].name);
  }
  // PostgreSQL refuses explicit values for an identity column declared GENERATED ALWAYS unless the
  // statement has this clause.
  head += overriding_ ? ") OVERRIDING SYSTEM VALUE VALUES" : ") VALUES";
  const auto forms = cell_forms(batch.columns, dialect_);
  // The columns the engine writes its own literals for: it answers one for their NULL.
  std::vector<bool> own_literal(batch.columns.size(), false);
  // One probe per column with a null value decides for the whole batch, so literal_ is later
  // called only for cells of columns it handles. Without a literal_ function the loop does not run
  // and every flag stays false.
  for (std::size_t i = 0; literal_ && i < batch.columns.size(); ++i) {
    own_literal[i] = literal_(Json(), batch.columns[i].type).has_value();
  }
  std::string text;
  for (std::size_t start = 0; start < batch.rows.size(); start += kSqlGroup) {
    // Polled before the head is written, so cancelling does not stop in the middle of a statement.
    if (cancel.load()) throw cancelled();
    file.write(head);
    const std::size_t end = std::min(batch.rows.size(), start + kSqlGroup);
    for (std::size_t r = start; r < end; ++r) {
      // The first row of a group follows VALUES directly and later rows bring their own comma. Two
      // rows on one line read VALUES (1), (2); and otherwise each row starts a new line.
      text.assign(r == start ? (one_line_ ? " (" : "\n(") : (one_line_ ? ", (" : ",\n("));
      const auto& row = batch.rows[r];
      bool first_cell = true;
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i < kept.size() && !kept[i]) continue;
        if (!first_cell) text += ", ";
        first_cell = false;
        // The engine's own literal of its column's type, where it writes one.
        std::optional<std::string> own;
        // literal_ may still give nothing for a particular value, which then falls back to
        // sql_cell_literal.
        if (i < own_literal.size() && own_literal[i]) own = literal_(row[i], batch.columns[i].type);
        text += own ? *own : sql_cell_literal(row[i], i < forms.size() ? forms[i] : CellForm::Plain, dialect_);
      }
      text += ')';
      file.write(text);
    }
    file.write(";\n");
  }
}

namespace {

class SqlWriter final : public ExportWriter {
 public:
  SqlWriter(const std::filesystem::path& path, const ExportWriterSetup& setup)
      : file_(path), inserts_(qualified_table_name(setup.dialect, std::nullopt, setup.table_name), setup) {
    file_.write(sql_file_preamble(setup.dialect));
    if (setup.ddl) {
      // Trailing semicolons are removed so that exactly one ends the statement. The DROP comes
      // first, so running the file again replaces the table instead of failing on its CREATE.
      std::string ddl = *setup.ddl;
      while (!ddl.empty() && ddl.back() == ';') ddl.pop_back();
      file_.write("DROP TABLE IF EXISTS " + inserts_.target() + ";\n" + ddl + ";\n\n");
    }
  }

  void write_batch(const QueryResult& batch, const std::atomic<bool>& cancel) override {
    inserts_.write_batch(file_, batch, cancel);
  }

  void finish() override { file_.close(); }

 private:
  ExportFile file_;
  SqlInserts inserts_;
};

// ---- XLSX ----

struct WorkbookFree {
  // Frees the workbook without writing it. This runs when a writer is destroyed before finish has
  // handed the workbook to workbook_close.
  void operator()(lxw_workbook* wb) const { lxw_workbook_free(wb); }
};

class XlsxWriter final : public ExportWriter {
 public:
  XlsxWriter(const std::filesystem::path& path, const ExportWriterSetup& setup)
      : path_(path.string()), header_(column_names(setup.columns)), dialect_(setup.dialect) {
    refuse_export_target(path);
    // The workbook is written beside the target and takes its place once complete.
    try {
      staged_.emplace(StagedFile::beside(path_, ".tmp", kExportFileMode));
      // The library is given only the path and opens the file itself.
      staged_->close();
    } catch (const StagedFileError& e) {
      throw export_error(std::string("Failed to create the workbook: ") + e.what());
    }
    lxw_workbook_options options{};
    // In this mode the library keeps just the current row in memory and flushes it when a later
    // row begins, so cells must be written in ascending row order, as next_row_ ensures.
    options.constant_memory = LXW_TRUE;
    // Allows the archive and its parts to grow beyond the 4 GB limit of the plain ZIP format.
    options.use_zip64 = LXW_TRUE;
    workbook_.reset(workbook_new_opt(staged_->path().c_str(), &options));
    if (!workbook_) throw export_error("Failed to create the workbook");
    sheet_ = workbook_add_worksheet(workbook_.get(), nullptr);
    if (!sheet_) throw export_error("Failed to create the worksheet");
    for (std::size_t j = 0; j < header_.size(); ++j) {
      // The index is tested before it is narrowed to the 16-bit lxw_col_t, in which 65536 would
      // wrap to 0 and land in the first column.
      check(j > LXW_COL_MAX ? LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE
                            : worksheet_write_string(sheet_, 0, static_cast<lxw_col_t>(j),
                                                     escape_literal_escapes(header_[j]).c_str(), nullptr));
    }
  }

  void write_batch(const QueryResult& batch, const std::atomic<bool>& cancel) override {
    const auto map = map_columns_by_name(header_, batch.columns);
    const auto forms = cell_forms(batch.columns, dialect_);
    for (const auto& row : batch.rows) {
      if (cancel.load()) throw cancelled();
      if (next_row_ >= kXlsxRowLimit) {
        throw export_error("Excel sheet limit (1,048,576 rows) exceeded \u2014 use CSV/JSON for larger exports");
      }
      for (std::size_t j = 0; j < map.size(); ++j) {
        const Json* v = value_at(row, map[j]);
        if (!v || v->is_null()) continue;
        if (j >= 16384) check(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE);
        const auto col = static_cast<lxw_col_t>(j);
        if (v->is_boolean()) {
          check(worksheet_write_boolean(sheet_, next_row_, col, v->get<bool>() ? 1 : 0, nullptr));
        } else if (v->is_number() && !beyond_double_integers(*v)) {
          write_number(col, v->get<double>());
        } else {
          // Takes everything that is neither boolean nor an exactly held number: texts, bytes,
          // arrays, documents and integers beyond 2^53.
          write_text(col, export_cell_text(*v, forms[*map[j]], dialect_));
        }
      }
      // Advances even when every cell was null, so such a row stays as a blank line in the sheet.
      ++next_row_;
    }
  }

  void finish() override {
    // workbook_close frees the workbook even when it fails, so ownership is given up first;
    // otherwise the destructor would free it a second time.
    lxw_workbook* wb = workbook_.release();
    const lxw_error err = workbook_close(wb);
    if (err != LXW_NO_ERROR) throw export_error(lxw_strerror(err));
    // Needs the finished archive, so it comes after the close, and before the commit so that the
    // target appears with its cells already corrected.
    fixups_.apply(staged_->path());
    try {
      // The fix-ups write the workbook anew under the staged name.
      staged_->adopt_written_file();
      staged_->commit(path_);
    } catch (const StagedFileError& e) {
      throw export_error(std::string("Write error: ") + e.what());
    }
  }

 private:
  // Integers a double does not hold exactly are written as their digits.
  static bool beyond_double_integers(const Json& v) {
    constexpr std::uint64_t kExact = 9007199254740992ULL;  // 2^53
    // Must precede the next test: is_number_integer is also true for unsigned values, and one
    // above the int64 range would turn negative there. As an example, 9007199254740993 would round
    // to 9007199254740992 as a double, so it is written as text.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() > kExact;
    if (v.is_number_integer()) {
      const std::int64_t i = v.get<std::int64_t>();
      return i > static_cast<std::int64_t>(kExact) || i < -static_cast<std::int64_t>(kExact);
    }
    return false;
  }

  // The library prints 16 significant digits, which may not read back as the same double (the
  // largest double reads as infinity): such cells get the shortest exact text once saved.
  void write_number(lxw_col_t col, double d) {
    check(worksheet_write_number(sheet_, next_row_, col, d, nullptr));
    if (!std::isfinite(d)) return;
    char printed[64];
    // Repeats the library's own format to see what it will print. 0.30000000000000004 prints as
    // 0.3, which reads back as another double, so it is fixed up. 5E-324 prints as
    // 4.940656458412465E-324, which reads back correctly but is longer than the shortest text, so
    // it is fixed up too.
    std::snprintf(printed, sizeof printed, "%.16G", d);
    const std::string shortest = shortest_double_text(d);
    if (std::strtod(printed, nullptr) != d || std::strlen(printed) > shortest.size()) {
      fixups_.number(next_row_, col, shortest);
    }
  }

  void write_text(lxw_col_t col, const std::string& text) {
    // A UTF-8 text has at least as many bytes as UTF-16 units, so the count is needed only above
    // 32,767 bytes. 20,000 two-byte letters take 40,000 bytes but only 20,000 units and pass.
    if (text.size() > 32767 && utf16_length(text) > 32767) check(LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED);
    if (text.empty()) {
      // The library writes no cell for an empty text: a placeholder, rewritten once saved.
      check(worksheet_write_number(sheet_, next_row_, col, 0, nullptr));
      fixups_.empty_text(next_row_, col);
      return;
    }
    check(worksheet_write_string(sheet_, next_row_, col, escape_literal_escapes(text).c_str(), nullptr));
  }

  // A reader turns "_xHHHH_" into the character HHHH, so such a text written literally has its
  // underscore escaped as "_x005F_". The library escapes the other control characters itself but
  // takes C strings, so a NUL is escaped here.
  static std::string escape_literal_escapes(const std::string& text) {
    if (text.find("_x") == std::string::npos && text.find('\0') == std::string::npos) return text;
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\0') {
        out += "_x0000_";
        continue;
      }
      // Only the underscore is consumed on a match, so "_x000D_" becomes "_x005F_x000D_", and in
      // "_x0041_x0042_" the shared middle underscore is examined again and both sequences are
      // escaped.
      if (text[i] == '_' && i + 6 < text.size() && text[i + 1] == 'x' && text[i + 6] == '_') {
        bool hex = true;
        // The cast is required: isxdigit has undefined behaviour for the negative values that
        // bytes of non-ASCII characters have where char is signed.
        for (std::size_t k = i + 2; k < i + 6; ++k) hex = hex && std::isxdigit(static_cast<unsigned char>(text[k]));
        if (hex) out += "_x005F";
      }
      out += text[i];
    }
    return out;
  }

  static std::size_t utf16_length(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
      // Continuation bytes are skipped and each lead byte counts its character: one unit, or two
      // from 0xF0 up, where UTF-16 needs a surrogate pair.
      if ((c & 0xC0) != 0x80) n += (c >= 0xF0) ? 2 : 1;
    }
    return n;
  }
  static void check(lxw_error err) {
    if (err == LXW_NO_ERROR) return;
    if (err == LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED) throw export_error("String exceeds Excel's limit of 32,767 characters.");
    if (err == LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE) {
      throw export_error("Row or column exceeds Excel's allowed limits (1,048,576 x 16,384).");
    }
    throw export_error(lxw_strerror(err));
  }

  std::string path_;
  std::optional<StagedFile> staged_;
  std::vector<std::string> header_;
  SqlDialect dialect_;
  XlsxFixups fixups_;
  // Declared after staged_, so it is destroyed first and an abandoned workbook is freed before its
  // staged file is let go.
  std::unique_ptr<lxw_workbook, WorkbookFree> workbook_;
  // Owned by the workbook, so it dangles once finish has closed that; no cell may be written
  // afterwards.
  lxw_worksheet* sheet_ = nullptr;
  // Row 0 holds the header.
  lxw_row_t next_row_ = 1;
};

}  // namespace

// Ignores ASCII case. The spreadsheet format is recognised as "excel" and not by its extension
// "xlsx".
std::optional<ExportFormat> parse_export_format(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "csv") return ExportFormat::Csv;
  if (lower == "json") return ExportFormat::Json;
  if (lower == "sql") return ExportFormat::Sql;
  if (lower == "excel") return ExportFormat::Excel;
  return std::nullopt;
}

std::string_view export_extension(ExportFormat format) {
  switch (format) {
    case ExportFormat::Csv: return "csv";
    case ExportFormat::Json: return "json";
    case ExportFormat::Sql: return "sql";
    case ExportFormat::Excel: break;
  }
  return "xlsx";
}

// Accepts an object by key, ignoring unknown keys, or an array by position: [";", null, null,
// false] sets a semicolon and no header and leaves the rest at their defaults. More than four
// elements, a wrong type or any other kind of value gives nullopt, whereas an empty object gives
// options with nothing set.
std::optional<CsvExportOptions> read_csv_export_options(const Json& value) {
  try {
    CsvExportOptions o;
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() == "delimiter") o.delimiter = field_of<std::string>(it.value());
        else if (it.key() == "quoteChar") o.quote_char = field_of<std::string>(it.value());
        else if (it.key() == "lineBreak") o.line_break = field_of<std::string>(it.value());
        else if (it.key() == "includeHeaders") o.include_headers = field_of<bool>(it.value());
      }
      return o;
    }
    if (value.is_array()) {
      if (value.size() > 4) return std::nullopt;
      if (value.size() > 0) o.delimiter = field_of<std::string>(value[0]);
      if (value.size() > 1) o.quote_char = field_of<std::string>(value[1]);
      if (value.size() > 2) o.line_break = field_of<std::string>(value[2]);
      if (value.size() > 3) o.include_headers = field_of<bool>(value[3]);
      return o;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

CsvSettings resolve_csv_settings(const std::optional<CsvExportOptions>& options) {
  CsvSettings s;
  if (!options) return s;
  if (options->delimiter && !options->delimiter->empty()) {
    // A backslash followed by the letter t means a tab; of any other text only the first byte
    // counts, so "||" gives a single bar.
    s.delimiter = *options->delimiter == "\\t" ? '\t' : (*options->delimiter)[0];
  }
  if (options->quote_char && !options->quote_char->empty()) s.quote = (*options->quote_char)[0];
  if (options->line_break) {
    // Matched as a backslash and a letter, not as the control character itself. Any other text, a
    // real line break included, keeps the default terminator.
    if (*options->line_break == "\\n") s.terminator = "\n";
    else if (*options->line_break == "\\r") s.terminator = "\r";
  }
  if (options->include_headers) s.header = *options->include_headers;
  return s;
}

// Null and an empty text give the same result, so a caller that must tell them apart tests for
// null first, as the CSV and XLSX writers do.
std::string cell_text(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  std::string out;
  json::append_value(out, value);
  return out;
}

namespace {

// The sqlite3 shell drops a carriage return that ends an input line, even inside a literal, and
// a NUL byte ends the statement's text, so a SQLite text that holds either is written as pieces
// joined with char(13) and char(0).
std::string text_literal(std::string_view text, SqlDialect dialect) {
  const StringEscaping escaping = string_escaping_for(dialect);
  // The length is explicit because a view built from the bare literal would end at the NUL and
  // hold only the carriage return.
  constexpr std::string_view kSplit("\r\0", 2);
  if (dialect != SqlDialect::Sqlite || text.find_first_of(kSplit) == std::string_view::npos) {
    return sql_string_literal(text, escaping);
  }
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t at = text.find_first_of(kSplit, start);
    // The text a, CR, b becomes 'a' || char(13) || 'b'. A text that ends in a carriage return goes
    // round once more with an empty last piece, so the expression never ends in an operator.
    out += sql_string_literal(text.substr(start, at == std::string_view::npos ? at : at - start), escaping);
    if (at == std::string_view::npos) return out;
    out += text[at] == '\r' ? " || char(13) || " : " || char(0) || ";
    start = at + 1;
  }
}

}  // namespace

std::string sql_literal(const Json& value, SqlDialect dialect) {
  if (value.is_null()) return "NULL";
  if (value.is_boolean()) {
    const bool b = value.get<bool>();
    // The other dialects get 1 and 0.
    if (dialect == SqlDialect::PostgreSql) return b ? "TRUE" : "FALSE";
    return b ? "1" : "0";
  }
  std::string out;
  if (value.is_number()) {
    json::append_value(out, value);
    return out;
  }
  if (value.is_string()) return text_literal(value.get_ref<const std::string&>(), dialect);
  json::append_value(out, value);
  // Arrays and objects are written as a quoted text of their JSON.
  return text_literal(out, dialect);
}

std::string comment_safe(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // A line break would end a single-line SQL comment and leave the rest of the text to be read
    // as a statement. Bytes of multi-byte UTF-8 characters are all 0x80 or above and pass
    // unchanged.
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return out;
}

std::string file_name_component(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) c = '_';
  }
  // An empty name, or one of dots alone such as "..", would name no file or a directory. Others
  // keep their dots: "a/b.c" becomes "a_b.c".
  if (out.find_first_not_of('.') == std::string::npos) return "export";
  return out;
}

// Gives, for each header name, the first column of exactly that name, or nullopt if there is none.
// Header a, b, a against columns b, a gives 1, 0, 1, so repeated header names share one column.
std::vector<std::optional<std::size_t>> map_columns_by_name(const std::vector<std::string>& header,
                                                            const std::vector<ColumnDescriptor>& columns) {
  std::vector<std::optional<std::size_t>> map;
  map.reserve(header.size());
  for (const auto& name : header) {
    std::optional<std::size_t> pos;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].name == name) {
        pos = i;
        break;
      }
    }
    map.push_back(pos);
  }
  return map;
}

std::unique_ptr<ExportWriter> open_export_writer(ExportFormat format, const std::filesystem::path& path,
                                                 const ExportWriterSetup& setup) {
  switch (format) {
    case ExportFormat::Csv: return std::make_unique<CsvWriter>(path, setup);
    case ExportFormat::Json: return std::make_unique<JsonWriter>(path, setup.dialect);
    case ExportFormat::Sql: return std::make_unique<SqlWriter>(path, setup);
    case ExportFormat::Excel: break;
  }
  return std::make_unique<XlsxWriter>(path, setup);
}

// Opening already writes what precedes the rows, so the result is a CSV header if enabled, an
// empty JSON array, the SQL preamble with any DDL, or a sheet with just its header.
void write_empty_export(ExportFormat format, const std::filesystem::path& path, const ExportWriterSetup& setup) {
  open_export_writer(format, path, setup)->finish();
}

void refuse_export_target(const std::filesystem::path& path) {
  if (path.empty()) throw export_error("Export path is empty");
  try {
    refuse_program_file(path.string());
  } catch (const StagedFileError& e) {
    throw export_error(e.what());
  }
  struct stat st {};
  // A path that cannot be examined is let through, since a new export normally names a file that
  // does not exist yet; other causes surface when the staged file is created. stat follows
  // symbolic links, so a link to a directory is refused as well.
  if (::stat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) throw export_error("Export path is a directory: " + path.string());
  if (!S_ISREG(st.st_mode)) throw export_error("Export path is not a regular file: " + path.string());
}

ExportFile::ExportFile(const std::filesystem::path& path, std::string_view prefix) : target_(path.string()) {
  // Checked before staging, so a refused target leaves no temporary file beside it.
  refuse_export_target(path);
  try {
    staged_.emplace(StagedFile::beside(target_, ".tmp", kExportFileMode));
  } catch (const StagedFileError& e) {
    throw export_error(std::string(prefix) + e.what());
  }
}

void ExportFile::write(std::string_view text) {
  // Writing after close is an error, while flush and close then do nothing.
  if (!staged_) throw export_error("Write error: file is closed");
  try {
    staged_->write(text);
  } catch (const StagedFileError& e) {
    throw export_error(std::string("Write error: ") + e.what());
  }
}

void ExportFile::flush() {
  if (!staged_) return;
  try {
    staged_->flush();
  } catch (const StagedFileError& e) {
    throw export_error(std::string("Write error: ") + e.what());
  }
}

void ExportFile::close() {
  if (!staged_) return;
  try {
    staged_->commit(target_);
  } catch (const StagedFileError& e) {
    // A failed commit also closes the file: a second close does nothing and a later write throws,
    // so the commit is not retried.
    staged_.reset();
    throw export_error(std::string("Write error: ") + e.what());
  }
  staged_.reset();
}

}  // namespace qv
