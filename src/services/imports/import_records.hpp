#pragma once
// The records of an import: its request (ImportConfig with ImportOptions), its outcome
// (ImportResult with ImportRowError entries) and the progress payload. Plain values.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "services/imports/import_preview.hpp"
#include "services/sessions/session_service.hpp"  // ImportProgressEvent
#include "support/json.hpp"

namespace qv {

enum class ConflictMode { Ignore, Replace, Update, Error };

struct ImportOptions {
  bool has_header = true;
  std::optional<std::string> delimiter;
  std::optional<std::string> quote_char;
  std::optional<std::string> escape_char;  // carried, not read
  std::optional<std::string> null_string;
  std::optional<std::string> encoding;
  std::optional<std::uint64_t> batch_size;
  std::optional<ConflictMode> on_conflict;  // only "replace" is read, where the engine has it
  bool skip_errors = false;
};

struct ImportConfig {
  std::string connection_id;
  std::string table_name;
  std::string file_path;
  ImportFormat format = ImportFormat::Csv;
  ImportOptions options;
  std::optional<std::string> database;
  std::optional<std::map<std::string, std::string>> column_mapping;
};

struct ImportRowError {
  std::int64_t row = 0;
  std::optional<std::string> column;
  std::string error;
};

struct ImportResult {
  bool success = false;
  std::int64_t rows_imported = 0;
  std::int64_t rows_skipped = 0;
  std::vector<ImportRowError> errors;
  std::int64_t duration_ms = 0;
  bool was_cancelled = false;
};

// Sends one event; failures are the callback's own business and never reach the import.
using ImportProgressCallback = std::function<void(const ImportProgressEvent&)>;

// Strict readers (wrong types refused, required keys named "missing field `x`"); JsonReadError.
ImportOptions import_options_from_json(const Json& value);
ImportConfig import_config_from_json(const Json& value);

Json to_json(const ImportResult& result);

}  // namespace qv
