#include "services/imports/import_preview.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "services/imports/csv_reader.hpp"
#include "services/imports/import_values.hpp"
#include "support/errors/errors.hpp"
#include "support/text/unicode.hpp"

namespace qv {

namespace {

Json preview_csv(const std::string& path, std::uint64_t limit, const CsvPreviewOptions& options) {
  const std::string text = decode_import_file(path, &options, false);
  const CsvReadSettings settings = csv_settings_from(options.delimiter, options.quote_char);

  Json out = Json::object();
  Json columns = Json::array();
  Json rows = Json::array();
  std::uint64_t total = 0;

  CsvReader reader(text, settings);
  std::vector<std::string> header;
  if (auto first = reader.next()) {
    if (first->error) {
      throw make_app_error(ErrorCode::IMPORT_003, fmt::format("Failed to read CSV headers: {}", *first->error));
    }
    header = std::move(first->fields);
    for (const auto& name : header) columns.push_back(name);
    std::uint64_t taken = 0;
    while (auto record = reader.next()) {
      ++total;
      if (taken >= limit) continue;
      ++taken;
      if (record->error) continue;
      Json row = Json::object();
      for (std::size_t i = 0; i < header.size() && i < record->fields.size(); ++i) {
        row[header[i]] = record->fields[i];
      }
      rows.push_back(std::move(row));
    }
  }
  out["columns"] = std::move(columns);
  out["rows"] = std::move(rows);
  out["totalRows"] = total;
  out["format"] = "csv";
  return out;
}

Json preview_json(const std::string& path, std::uint64_t limit) {
  std::string text = read_whole_file(path, "Failed to read JSON file: ");
  if (!is_valid_utf8(text)) {
    throw make_app_error(ErrorCode::IMPORT_002, "Failed to read JSON file: stream did not contain valid UTF-8");
  }
  Json doc;
  try {
    reject_byte_order_mark(text);
    doc = Json::parse(text);
  } catch (const std::exception& e) {
    throw make_app_error(ErrorCode::IMPORT_003, fmt::format("Failed to parse JSON: {}", e.what()));
  }
  Json items;
  if (doc.is_array()) {
    items = std::move(doc);
  } else if (doc.is_object()) {
    items = Json::array({std::move(doc)});
  } else {
    throw make_app_error(ErrorCode::IMPORT_003, "JSON must be an array of objects or a single object");
  }
  Json columns = Json::array();
  if (!items.empty() && items.front().is_object()) {
    for (const auto& [key, value] : items.front().items()) columns.push_back(key);
  }
  Json rows = Json::array();
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
    if (items[i].is_object()) rows.push_back(items[i]);
  }
  Json out = Json::object();
  out["columns"] = std::move(columns);
  out["rows"] = std::move(rows);
  out["totalRows"] = items.size();
  out["format"] = "json";
  return out;
}

[[noreturn]] void sql_read_failure(const std::string& reason) {
  throw make_app_error(ErrorCode::IMPORT_002, fmt::format("Failed to read SQL file: {}", reason));
}

}  // namespace

std::string_view import_format_name(ImportFormat format) {
  switch (format) {
    case ImportFormat::Csv: return "csv";
    case ImportFormat::Json: return "json";
    case ImportFormat::Sql: return "sql";
    case ImportFormat::Excel: return "excel";
  }
  return "csv";
}

std::optional<ImportFormat> import_format_from_name(std::string_view word) {
  for (auto f : {ImportFormat::Csv, ImportFormat::Json, ImportFormat::Sql, ImportFormat::Excel}) {
    if (import_format_name(f) == word) return f;
  }
  return std::nullopt;
}

CsvReadSettings csv_settings_from(const std::optional<std::string>& delimiter,
                              const std::optional<std::string>& quote_char) {
  CsvReadSettings settings;
  if (delimiter) {
    if (auto d = parse_csv_delimiter(*delimiter)) settings.delimiter = *d;
  }
  if (quote_char && !quote_char->empty()) settings.quote = quote_char->front();
  return settings;
}

Json preview_import_file(const std::string& path, ImportFormat format, std::uint64_t limit,
                         const CsvPreviewOptions& options) {
  switch (format) {
    case ImportFormat::Csv: return preview_csv(path, limit, options);
    case ImportFormat::Json: return preview_json(path, limit);
    case ImportFormat::Sql: throw make_app_error(ErrorCode::RES_003, "SQL file preview not supported");
    case ImportFormat::Excel: throw make_app_error(ErrorCode::RES_003, "Excel file preview not supported");
  }
  throw make_app_error(ErrorCode::RES_003, "Excel file preview not supported");
}

std::size_t utf8_complete_prefix(std::string_view text) {
  // Look back over at most three continuation bytes for the lead byte of the last sequence.
  std::size_t n = text.size();
  std::size_t back = 0;
  while (back < 3 && back < n && (static_cast<unsigned char>(text[n - 1 - back]) & 0xC0) == 0x80) ++back;
  if (back == n) return n;
  const auto lead = static_cast<unsigned char>(text[n - 1 - back]);
  std::size_t need = 1;
  if ((lead & 0xE0) == 0xC0) need = 2;
  else if ((lead & 0xF0) == 0xE0) need = 3;
  else if ((lead & 0xF8) == 0xF0) need = 4;
  if (need > 1 && back + 1 < need) return n - back - 1;
  return n;
}

Json preview_sql_file(const std::string& path, std::uint64_t max_bytes) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) sql_read_failure(ec.message());
  std::ifstream in(path, std::ios::binary);
  if (!in) sql_read_failure(std::error_code(errno, std::generic_category()).message());
  const std::uint64_t want = std::min<std::uint64_t>(max_bytes, size);
  std::string text(static_cast<std::size_t>(want), '\0');
  in.read(text.data(), static_cast<std::streamsize>(want));
  if (in.bad()) sql_read_failure("read error");
  text.resize(static_cast<std::size_t>(in.gcount()));
  const bool truncated = max_bytes < size;
  // A cut inside a character is not a fault of the file.
  if (truncated) text.resize(utf8_complete_prefix(text));
  if (!is_valid_utf8(text)) sql_read_failure("stream did not contain valid UTF-8");
  if (truncated) {
    const auto lf = text.rfind('\n');
    if (lf != std::string::npos) text.resize(lf);
  }
  std::uint64_t statements = 0;
  for (char c : text) statements += c == ';' ? 1 : 0;
  Json out = Json::object();
  out["content"] = std::move(text);
  out["truncated"] = truncated;
  out["totalBytes"] = static_cast<std::uint64_t>(size);
  out["statementCount"] = statements;
  return out;
}

}  // namespace qv
