#pragma once
// A table of SQLite's storage classes in every column affinity: each edge value of each storage
// class (NULL, INTEGER, REAL, TEXT, BLOB; texts whose bytes are not UTF-8 among them) written into
// a column of each affinity (INTEGER, TEXT, BLOB, REAL, NUMERIC, and a column declared without a
// type), one cell per row, the other cells NULL.
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace qv::test {

struct SqliteSample {
  int id = 0;
  std::string column;       // the column holding the value
  std::string affinity;     // its declared type ("" for none)
  std::string storage;      // the storage class of the value written
  std::string literal;      // the value as an SQL expression
};

// The affinities by the declared type that gives each, and their columns.
inline const std::vector<std::pair<std::string, std::string>>& sqlite_affinity_columns() {
  static const std::vector<std::pair<std::string, std::string>> kColumns = {
      {"c_integer", "INTEGER"}, {"c_text", "TEXT"}, {"c_blob", "BLOB"},
      {"c_real", "REAL"},       {"c_numeric", "NUMERIC"}, {"c_none", ""},
  };
  return kColumns;
}

// The edge values of each storage class.
inline const std::vector<std::pair<std::string, std::vector<std::string>>>& sqlite_storage_values() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> kValues = {
      {"null", {"NULL"}},
      {"integer", {"0", "1", "-1", "9223372036854775807", "-9223372036854775808", "9007199254740993"}},
      {"real", {"0.0", "-0.0", "1.5", "0.1", "5e-324", "1.7976931348623157e308", "-2.2250738585072014e-308",
                "9e999", "-9e999", "1e15", "123456789012345678.0"}},
      {"text", {"''", "' '", "'12'", "'-1.5'", "'-0'", "' 7 '", "'1e999'", "'Infinity'", "'NULL'", "'Cg=='",
                "'X''0a'''", "'ünïcödé ☃ 𝄞'", "'tab\tand\nline'", "'a' || char(0) || 'b'",
                "CAST(X'C328' AS TEXT)", "CAST(X'FF00' AS TEXT)", "CAST(X'80' AS TEXT)"}},
      {"blob", {"X''", "X'00'", "X'00ff80fe'", "X'41'", "X'C328'", "X'3132'"}},
  };
  return kValues;
}

inline std::vector<SqliteSample> sqlite_samples() {
  std::vector<SqliteSample> out;
  int id = 0;
  for (const auto& [storage, values] : sqlite_storage_values()) {
    for (const std::string& literal : values) {
      for (const auto& [column, affinity] : sqlite_affinity_columns()) {
        out.push_back({++id, column, affinity, storage, literal});
      }
    }
  }
  return out;
}

// The statement that creates the table.
inline std::string sqlite_classes_create(const std::string& table) {
  std::string sql = "CREATE TABLE " + table + " (id INTEGER PRIMARY KEY";
  for (const auto& [column, affinity] : sqlite_affinity_columns()) sql += ", " + column + (affinity.empty() ? "" : " " + affinity);
  return sql + ")";
}

// The statement that fills it.
inline std::string sqlite_classes_insert(const std::string& table) {
  std::string sql = "INSERT INTO " + table + " VALUES ";
  bool first = true;
  for (const SqliteSample& s : sqlite_samples()) {
    sql += first ? "(" : ", (";
    first = false;
    sql += std::to_string(s.id);
    for (const auto& [column, affinity] : sqlite_affinity_columns()) sql += ", " + (column == s.column ? s.literal : "NULL");
    sql += ")";
  }
  return sql;
}

// Each cell as its exact stored form: the storage class, then the bytes in hex (a real by its 17
// digits), for sqlite3 to print.
inline std::string sqlite_classes_select(const std::string& table, const std::string& where) {
  std::string sql = "SELECT id";
  for (const auto& [column, affinity] : sqlite_affinity_columns()) {
    sql += ", typeof(" + column + ") || ':' || CASE typeof(" + column + ") WHEN 'real' THEN printf('%!.17g', " +
           column + ") ELSE hex(" + column + ") END";
  }
  return sql + " FROM " + table + " " + where + " ORDER BY id";
}

inline bool sqlite_base64_text(const std::string& literal) {
  if (literal.size() < 2 || literal.front() != '\'' || literal.back() != '\'') return false;
  const std::string t = literal.substr(1, literal.size() - 2);
  if (t.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    const bool alpha = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    if (!alpha && !(c == '=' && i + 2 >= t.size())) return false;
  }
  return true;
}

// A text literal that reads as a finite number, as a CSV field gives it.
inline bool sqlite_number_text(const std::string& literal) {
  if (literal.size() < 3 || literal.front() != '\'' || literal.back() != '\'') return false;
  const std::string t = literal.substr(1, literal.size() - 2);
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  return !std::isspace(static_cast<unsigned char>(t.front())) && end == t.c_str() + t.size() && std::isfinite(v);
}

// Why a format (csv, json, sql; "edit" for a row's shown cells written to another row through
// rows_insert, rows_update and rows_update_cell) cannot carry the cell back as it was, or nothing
// when it must come back equal. Each reason is given once.
inline std::string sqlite_sample_loss(const std::string& format, const SqliteSample& s) {
  const bool csv = format == "csv", json = format == "json", edit = format == "edit";
  const bool untyped = s.affinity == "BLOB" || s.affinity.empty();
  const bool infinity = s.literal == "9e999" || s.literal == "-9e999";
  if ((csv || json || edit) && s.storage == "text" && s.affinity == "BLOB" && sqlite_base64_text(s.literal)) {
    return "a text in a BLOB column that reads as Base64 is taken for the Base64 of bytes, as the grid shows "
           "bytes and files of other engines write them";
  }
  if ((csv || json || edit) &&
      ((infinity && untyped) || (s.literal == "'Infinity'" && !untyped && s.affinity != "TEXT"))) {
    return "CSV, JSON and the grid write an infinity as the word Infinity, as they write that text";
  }
  if ((csv && s.storage == "text" && untyped && sqlite_number_text(s.literal)) ||
      (edit && s.storage == "integer" && untyped)) {
    return "CSV and the grid write an integer and a text of its digits alike: a column without a fixed type "
           "keeps what it is given (a CSV import the number, an edit the text)";
  }
  if ((json || edit) && s.storage == "text" && s.literal.rfind("CAST(X'", 0) == 0) {
    return "JSON text and the grid hold no bytes that are not UTF-8: such a text is written in Base64, which "
           "reads back as a text of those letters (as bytes in a BLOB column)";
  }
  if ((json || edit) && s.storage == "blob" && s.affinity != "BLOB") {
    return "JSON and the grid have no bytes: a blob outside a BLOB column is written as its Base64 text";
  }
  return "";
}

inline bool sqlite_sample_lost(const std::string& format, const SqliteSample& s) {
  return !sqlite_sample_loss(format, s).empty();
}

}  // namespace qv::test
