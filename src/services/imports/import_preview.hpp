#pragma once
// Previews of import files: the columns, first rows and row count of a CSV or JSON file, and the
// head of a SQL file. Nothing here touches a database. Pure functions; thread-safe.
#include <cstdint>
#include <string>

#include "services/imports/csv_reader.hpp"
#include "services/imports/text_decoding.hpp"
#include "support/json.hpp"

namespace qv {

enum class ImportFormat { Csv, Json, Sql, Excel };

// The lower-case word of a format, and back (none for any other word).
std::string_view import_format_name(ImportFormat format);
std::optional<ImportFormat> import_format_from_name(std::string_view word);

// The CSV reader's settings from the text options (comma and double quote unless given).
CsvReadSettings csv_settings_from(const std::optional<std::string>& delimiter,
                              const std::optional<std::string>& quote_char);

// The most rows a preview shows, whatever limit it is asked for.
inline constexpr std::uint64_t kMaxPreviewRows = 1000;
// What a preview's rows may add up to by default (the size of one whole answer).
inline constexpr std::uint64_t kDefaultPreviewAnswerBytes = std::uint64_t{1} << 30;

// {columns, rows, totalRows, format}. RES_003 for sql and excel. The file is read once, in
// chunks; only the previewed rows are held: at most min(limit, kMaxPreviewRows), and no more once
// what the answer holds of its names and rows (as held and as text) reaches `max_answer_bytes`
// (every row is still counted); "truncated": true follows when that left out names or rows. A CSV record or JSON
// item longer than `max_record_bytes` fails with IMPORT_003 naming its line or number.
Json preview_import_file(const std::string& path, ImportFormat format, std::uint64_t limit,
                         const CsvPreviewOptions& options, std::uint64_t max_record_bytes = kMaxImportRecordBytes,
                         std::uint64_t max_answer_bytes = kDefaultPreviewAnswerBytes);

// {content, truncated, totalBytes, statementCount} of the first max_bytes bytes.
Json preview_sql_file(const std::string& path, std::uint64_t max_bytes);

// The length of text without an incomplete UTF-8 sequence at its end (at most 3 bytes dropped).
std::size_t utf8_complete_prefix(std::string_view text);

}  // namespace qv
