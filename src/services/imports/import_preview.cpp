#include "services/imports/import_preview.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "domain/database/result_ceiling.hpp"
#include "services/imports/csv_reader.hpp"
#include "services/imports/import_values.hpp"
#include "services/imports/json_items.hpp"
#include "support/files/input_file.hpp"
#include "support/json/json_input.hpp"
#include "support/json/json_text.hpp"
#include "support/errors/errors.hpp"
#include "support/text/unicode.hpp"

namespace qv {

namespace {

// What the answer holds for a kept row: the row itself as held and its JSON text.
std::uint64_t row_held_bytes(const Json& row) {
  return held_value_bytes(row) + json::value_size(row) + 1;
}

// A text value's own object and the string it points to, before the text's heap.
const std::uint64_t kTextValueBytes = held_value_bytes(Json(std::string()));

// What a column name of `size` bytes costs the answer: the reader's string, the name as a value
// of `columns`, its entry in the index of repeated names, its place among the kept positions and
// its size, and its JSON text (at least its quotes and comma).
std::uint64_t header_name_bytes(std::size_t size) {
  constexpr std::uint64_t kIndexEntry = 64;  // a hash node of a view and a position, and its bucket
  return sizeof(std::string) + held_text_bytes(size) + kTextValueBytes + held_text_bytes(size) + kIndexEntry +
         2 * sizeof(std::size_t) + size + 3;
}

Json preview_csv(const std::string& path, std::uint64_t limit, const CsvPreviewOptions& options,
                 std::uint64_t max_record_bytes, std::uint64_t max_answer_bytes) {
  ImportTextStream stream(path, options.encoding.value_or("utf-8"), false);
  CsvReadSettings settings = csv_settings_from(options.delimiter, options.quote_char);
  settings.max_record_bytes = max_record_bytes;
  // No record holds more than the answer may, counted as the preview keeps it: the header's
  // names past it are not columns, a row's fields past what is left are not shown.
  settings.max_held_bytes = max_answer_bytes;
  bool in_header = true;
  std::vector<std::size_t> name_sizes;  // the columns' names, by position
  settings.field_held_bytes = [&](std::size_t position, std::size_t size) -> std::uint64_t {
    if (in_header) return header_name_bytes(size);
    // The reader's string, then the row's member (the name again, the value's string) and its text.
    std::uint64_t bytes = sizeof(std::string) + held_text_bytes(size);
    if (position < name_sizes.size()) {
      bytes += sizeof(Json::object_t::value_type) + held_text_bytes(name_sizes[position]) + kTextValueBytes +
               name_sizes[position] + size + 6;
    }
    return bytes;
  };

  Json out = Json::object();
  Json columns = Json::array();
  Json rows = Json::array();
  std::uint64_t total = 0;
  bool cut = false;

  // One pass counts every record and keeps the first `limit`.
  CsvReader reader([&stream](std::string& text) { return stream.read(text); }, settings);
  if (auto first = reader.next()) {
    if (first->error) {
      throw make_app_error(ErrorCode::IMPORT_003, fmt::format("Failed to read CSV headers: {}", *first->error));
    }
    // The names the answer holds; the rest are not shown, nor their fields.
    cut = first->fields.size() < first->field_count;
    std::uint64_t answer_bytes = 2;
    for (const std::string& name : first->fields) answer_bytes += header_name_bytes(name.size());
    auto& names = columns.get_ref<Json::array_t&>();
    names.reserve(first->fields.size());
    for (std::string& name : first->fields) {
      name_sizes.push_back(name.size());
      names.emplace_back(std::move(name));
    }
    first.reset();
    in_header = false;
    auto name_at = [&](std::size_t i) -> const std::string& { return names[i].get_ref<const std::string&>(); };
    // A name that repeats keeps its last field's value: only that position goes into a row, so a
    // row is built without looking its names up.
    std::vector<std::size_t> kept;
    {
      std::unordered_map<std::string_view, std::size_t> last;
      last.reserve(names.size());
      for (std::size_t i = 0; i < names.size(); ++i) last[name_at(i)] = i;
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (last[name_at(i)] == i) kept.push_back(i);
      }
    }
    std::uint64_t taken = 0;
    while (true) {
      if (taken >= limit || answer_bytes >= max_answer_bytes) {
        if (!reader.skip()) break;
        ++total;
        if (taken < limit) cut = true;
        continue;
      }
      reader.set_max_held_bytes(max_answer_bytes - answer_bytes);
      auto record = reader.next();
      if (!record) break;
      ++total;
      ++taken;
      if (record->error) continue;
      if (record->fields.size() < std::min(record->field_count, names.size())) {
        // Its fields passed what is left: past the ceiling, counted, not shown.
        answer_bytes = max_answer_bytes;
        cut = true;
        continue;
      }
      Json row = Json::object();
      auto& members = row.get_ref<Json::object_t&>();
      members.reserve(kept.size());
      for (std::size_t i : kept) {
        if (i >= record->fields.size()) break;
        // The names in `kept` are distinct: appended without the map's search.
        members.emplace_back(name_at(i), std::move(record->fields[i]));
      }
      const std::uint64_t bytes = row_held_bytes(row);
      if (answer_bytes + bytes > max_answer_bytes) {  // past the ceiling: counted, not shown
        answer_bytes = max_answer_bytes;
        cut = true;
        continue;
      }
      answer_bytes += bytes;
      rows.push_back(std::move(row));
    }
  }
  out["columns"] = std::move(columns);
  out["rows"] = std::move(rows);
  out["totalRows"] = total;
  out["format"] = "csv";
  // Said only when the ceiling left out names or rows the limit would have shown.
  if (cut) out["truncated"] = true;
  return out;
}

// Builds the items a preview shows and counts the rest, from the parser's events.
class PreviewItems final : public JsonEvents {
 public:
  PreviewItems(std::uint64_t limit, std::uint64_t max_answer_bytes) : limit_(limit), max_answer_bytes_(max_answer_bytes) {}

  bool null() override { return scalar([](auto& d) { return d.null(); }); }
  bool boolean(bool v) override { return scalar([v](auto& d) { return d.boolean(v); }); }
  bool number_integer(number_integer_t v) override { return scalar([v](auto& d) { return d.number_integer(v); }); }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar([v](auto& d) { return d.number_unsigned(v); });
  }
  bool number_float(number_float_t v, const string_t& s) override {
    return scalar([&](auto& d) { return d.number_float(v, s); });
  }
  bool string(string_t& v) override {
    return scalar([&](auto& d) { return d.string(v); }, kStringBytes + held_text_bytes(v.size()) + v.size());
  }
  bool binary(binary_t& v) override {
    return scalar([&](auto& d) { return d.binary(v); }, kStringBytes + held_text_bytes(v.size()) + v.size());
  }
  bool key(string_t& v) override {
    // The first item's own members are the columns, as many as the answer's bytes hold.
    if (items == 1 && depth_ == (top_array ? 2u : 1u) && column_bytes_ <= max_answer_bytes_) {
      // The name in `columns`, in the set of names seen, and its text.
      column_bytes_ += 2 * (kTextValueBytes + held_text_bytes(v.size())) + v.size() + 3;
      if (column_bytes_ > max_answer_bytes_) {
        cut = true;
      } else if (column_names_.insert(v).second) {
        columns.push_back(v);
      }
    }
    if (!builder_ || !counted(sizeof(Json::object_t::value_type) + held_text_bytes(v.size()) + v.size() + 3)) {
      return true;
    }
    return builder_->key(v);
  }
  bool start_object(std::size_t n) override { return open(true, n); }
  bool start_array(std::size_t n) override { return open(false, n); }
  bool end_object() override { return close(true); }
  bool end_array() override { return close(false); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool top_array = false;
  bool top_object = false;
  std::uint64_t items = 0;
  Json columns = Json::array();  // the first item's members, when it is an object
  Json rows = Json::array();
  bool cut = false;  // the ceiling left out names or items the limit would have shown

 private:
  using Builder = JsonValueBuilder;
  // What a scalar, a string's own object and an open container hold besides their text.
  static constexpr std::uint64_t kScalarBytes = sizeof(Json) + 8;
  static constexpr std::uint64_t kStringBytes = sizeof(Json) + 48;
  static constexpr std::uint64_t kContainerBytes = sizeof(Json) + 64;

  // Counts bytes of the item being built; past the answer's bytes it is dropped (not shown).
  bool counted(std::size_t bytes) {
    building_bytes_ += bytes;
    if (answer_bytes_ + building_bytes_ <= max_answer_bytes_) return true;
    cut = true;
    builder_.reset();
    item_ = Json();
    return false;
  }
  template <typename F>
  bool scalar(F&& event, std::uint64_t bytes = kScalarBytes) {
    if (builder_) return !counted(bytes + 2) || event(*builder_);
    if (depth_ == 1 && top_array) ++items;  // an item that is not an object: counted, not shown
    return true;
  }
  bool open(bool object, std::size_t n) {
    if (depth_ == 0) {
      (object ? top_object : top_array) = true;
    }
    const bool starts_item = object && ((depth_ == 0) || (depth_ == 1 && top_array));
    if (depth_ == 1 && top_array) ++items;
    if (depth_ == 0 && object) items = 1;
    ++depth_;
    if (starts_item && items <= limit_) {
      if (answer_bytes_ < max_answer_bytes_) {
        item_ = Json();
        building_bytes_ = 0;
        builder_.emplace(item_);
      } else {
        cut = true;
      }
    }
    if (!builder_ || !counted(kContainerBytes + 2)) return true;
    return object ? builder_->start_object(n) : builder_->start_array(n);
  }
  bool close(bool object) {
    --depth_;
    if (!builder_) return true;
    const bool ok = object ? builder_->end_object() : builder_->end_array();
    if (depth_ == (top_array ? 1 : 0)) {
      builder_.reset();
      // What was counted while it was built stays counted: the item as held and as text.
      answer_bytes_ += building_bytes_;
      rows.push_back(std::move(item_));
    }
    return ok;
  }

  const std::uint64_t limit_;
  const std::uint64_t max_answer_bytes_;
  std::uint64_t answer_bytes_ = 0;
  std::uint64_t building_bytes_ = 0;
  std::uint64_t column_bytes_ = 0;
  std::unordered_set<std::string> column_names_;
  std::size_t depth_ = 0;
  Json item_;
  std::optional<Builder> builder_;
};

Json preview_json(const std::string& path, std::uint64_t limit, std::uint64_t max_record_bytes,
                  std::uint64_t max_answer_bytes) {
  check_json_file_text(path);
  ImportTextStream stream(path, "utf-8", false, ImportTextStream::kDefaultChunkBytes, "Failed to read JSON file: ");
  PreviewItems items(limit, max_answer_bytes);
  try {
    parse_json_events([&stream](std::string& text) { return stream.read(text); }, items, kMaxJsonDepth,
                      max_record_bytes);
  } catch (const JsonParseError& e) {
    throw make_app_error(ErrorCode::IMPORT_003, fmt::format("Failed to parse JSON: {}", e.what()));
  }
  if (!items.top_array && !items.top_object) {
    throw make_app_error(ErrorCode::IMPORT_003, "JSON must be an array of objects or a single object");
  }
  Json out = Json::object();
  out["columns"] = std::move(items.columns);
  out["rows"] = std::move(items.rows);
  out["totalRows"] = items.items;
  out["format"] = "json";
  if (items.cut) out["truncated"] = true;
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
                         const CsvPreviewOptions& options, std::uint64_t max_record_bytes,
                         std::uint64_t max_answer_bytes) {
  limit = std::min(limit, kMaxPreviewRows);
  switch (format) {
    case ImportFormat::Csv: return preview_csv(path, limit, options, max_record_bytes, max_answer_bytes);
    case ImportFormat::Json: return preview_json(path, limit, max_record_bytes, max_answer_bytes);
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
  std::optional<InputFile> file;
  try {
    file.emplace(path);
  } catch (const InputFileError& e) {
    sql_read_failure(e.what());
  }
  const std::uint64_t size = file->size();
  const std::uint64_t want = std::min<std::uint64_t>(max_bytes, size);
  std::string text;
  try {
    while (text.size() < want && file->read_append(text, static_cast<std::size_t>(want - text.size()))) {
    }
  } catch (const InputFileError& e) {
    sql_read_failure(e.what());
  }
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
