#include "providers/database/mongodb/provider/mongo_row_text.hpp"

#include <bson/bson.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <set>

#include "providers/database/mongodb/provider/mongo_results.hpp"
#include "support/errors/errors.hpp"
#include "support/json/json_text.hpp"
#include "support/json/json_input.hpp"
#include "support/text/base64.hpp"
#include "support/json/json_input.hpp"

namespace qv::mongo {

namespace {

void append_value(std::string& out, const bson_iter_t* iter, EjsonMode mode, std::size_t depth = 0);

void append_key(std::string& out, const bson_iter_t* iter) {
  json::append_string(out, std::string_view(bson_iter_key(iter), bson_iter_key_len(iter)));
}

void append_i64(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// {"<tag>":"<digits>"}: the canonical wrapper of a number.
void append_wrapped_number(std::string& out, std::string_view tag, std::int64_t value) {
  out += "{\"";
  out += tag;
  out += "\":\"";
  append_i64(out, value);
  out += "\"}";
}

void append_canonical_double(std::string& out, double value) {
  out += "{\"$numberDouble\":\"";
  if (value != value) {
    out += "NaN";
  } else if (value * 0 != 0) {
    out += value > 0 ? "Infinity" : "-Infinity";
  } else {
    // libbson writes twenty significant digits, with ".0" after an integral text.
    char buffer[40];
    const int n = std::snprintf(buffer, sizeof buffer, "%.20g", value);
    const std::string_view text(buffer, static_cast<std::size_t>(n));
    out += text;
    if (text.find_first_not_of("0123456789-") == std::string_view::npos) out += ".0";
  }
  out += "\"}";
}

// Days since 1970-01-01 as a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// ms >= 0: "YYYY-MM-DDTHH:MM:SS[.mmm]Z", the year in as many digits as it takes.
void append_iso_date(std::string& out, std::int64_t ms) {
  const std::int64_t seconds = ms / 1000;
  const auto millis = static_cast<unsigned>(ms % 1000);
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(seconds / 86400, year, month, day);
  const auto in_day = static_cast<unsigned>(seconds % 86400);
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02u:%02u:%02u",
                        static_cast<long long>(year), month, day, in_day / 3600, in_day / 60 % 60,
                        in_day % 60);
  if (millis != 0) {
    n += std::snprintf(buffer + n, sizeof buffer - static_cast<std::size_t>(n), ".%03u", millis);
  }
  out.append(buffer, static_cast<std::size_t>(n));
  out += 'Z';
}

void append_date(std::string& out, std::int64_t ms, EjsonMode mode) {
  // As libbson writes it: every instant from 1970 on as a date text, later years than 9999 too.
  if (mode == EjsonMode::Relaxed && ms >= 0) {
    out += "{\"$date\":\"";
    append_iso_date(out, ms);
    out += "\"}";
    return;
  }
  out += "{\"$date\":";
  append_wrapped_number(out, "$numberLong", ms);
  out += '}';
}

void append_binary(std::string& out, const bson_iter_t* iter) {
  bson_subtype_t subtype = BSON_SUBTYPE_BINARY;
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_binary(iter, &subtype, &length, &data);
  out += "{\"$binary\":{\"base64\":\"";
  out += base64_standard(data, length);
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(subtype));
  out += "\",\"subType\":\"";
  out += hex;
  out += "\"}}";
}

// Rare kinds (regular expressions, code, symbols, DB pointers): libbson's own text of the value,
// read back and written as the JSON library writes it.
void append_through_libbson(std::string& out, const bson_iter_t* iter, EjsonMode mode) {
  bson_t holder = BSON_INITIALIZER;
  bson_append_iter(&holder, "v", 1, iter);
  char* text = mode == EjsonMode::Canonical ? bson_as_canonical_extended_json(&holder, nullptr)
                                            : bson_as_relaxed_extended_json(&holder, nullptr);
  bson_destroy(&holder);
  if (text == nullptr) {
    json::append_null(out);
    return;
  }
  const Json parsed = parse_json_bounded(text, kMaxJsonDepth + 1);
  bson_free(text);
  if (parsed.is_object() && parsed.contains("v")) {
    json::append_value(out, parsed["v"]);
  } else {
    json::append_null(out);
  }
}

void append_members(std::string& out, const bson_iter_t* iter, EjsonMode mode, bool array, std::size_t depth) {
  // The server stores at most 100 levels; a reply nested deeper is refused, not walked.
  if (depth >= kMaxJsonDepth) {
    throw make_app_error(ErrorCode::QUERY_001, "MongoDB document nests deeper than " +
                                                   std::to_string(kMaxJsonDepth) + " levels");
  }
  bson_iter_t child;
  out.push_back(array ? '[' : '{');
  if (bson_iter_recurse(iter, &child)) {
    bool first = true;
    while (bson_iter_next(&child)) {
      if (!first) out.push_back(',');
      first = false;
      if (!array) {
        append_key(out, &child);
        out.push_back(':');
      }
      append_value(out, &child, mode, depth + 1);
    }
  }
  out.push_back(array ? ']' : '}');
}

void append_value(std::string& out, const bson_iter_t* iter, EjsonMode mode, std::size_t depth) {
  const bool canonical = mode == EjsonMode::Canonical;
  switch (bson_iter_type(iter)) {
    case BSON_TYPE_DOUBLE: {
      const double value = bson_iter_double(iter);
      if (canonical || value != value || value * 0 != 0) {
        append_canonical_double(out, value);
      } else {
        json::append_double(out, value);
      }
      return;
    }
    case BSON_TYPE_UTF8: {
      std::uint32_t length = 0;
      const char* text = bson_iter_utf8(iter, &length);
      json::append_string(out, std::string_view(text, length));
      return;
    }
    case BSON_TYPE_DOCUMENT:
      append_members(out, iter, mode, false, depth);
      return;
    case BSON_TYPE_ARRAY:
      append_members(out, iter, mode, true, depth);
      return;
    case BSON_TYPE_BINARY:
      append_binary(out, iter);
      return;
    case BSON_TYPE_UNDEFINED:
      out += "{\"$undefined\":true}";
      return;
    case BSON_TYPE_OID: {
      char hex[25];
      bson_oid_to_string(bson_iter_oid(iter), hex);
      out += "{\"$oid\":\"";
      out.append(hex, 24);
      out += "\"}";
      return;
    }
    case BSON_TYPE_BOOL:
      json::append_bool(out, bson_iter_bool(iter));
      return;
    case BSON_TYPE_DATE_TIME:
      append_date(out, bson_iter_date_time(iter), mode);
      return;
    case BSON_TYPE_NULL:
      json::append_null(out);
      return;
    case BSON_TYPE_INT32:
      if (canonical) {
        append_wrapped_number(out, "$numberInt", bson_iter_int32(iter));
      } else {
        append_i64(out, bson_iter_int32(iter));
      }
      return;
    case BSON_TYPE_INT64:
      if (canonical) {
        append_wrapped_number(out, "$numberLong", bson_iter_int64(iter));
      } else {
        append_i64(out, bson_iter_int64(iter));
      }
      return;
    case BSON_TYPE_TIMESTAMP: {
      std::uint32_t seconds = 0;
      std::uint32_t increment = 0;
      bson_iter_timestamp(iter, &seconds, &increment);
      out += "{\"$timestamp\":{\"t\":";
      append_i64(out, seconds);
      out += ",\"i\":";
      append_i64(out, increment);
      out += "}}";
      return;
    }
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t value;
      bson_iter_decimal128(iter, &value);
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&value, text);
      out += "{\"$numberDecimal\":\"";
      out += text;
      out += "\"}";
      return;
    }
    case BSON_TYPE_MAXKEY:
      out += "{\"$maxKey\":1}";
      return;
    case BSON_TYPE_MINKEY:
      out += "{\"$minKey\":1}";
      return;
    default:
      append_through_libbson(out, iter, mode);
      return;
  }
}

}  // namespace

void append_document_ejson(std::string& out, const BsonDoc& document, EjsonMode mode) {
  bson_iter_t iter;
  out.push_back('{');
  if (bson_iter_init(&iter, document.get())) {
    bool first = true;
    while (bson_iter_next(&iter)) {
      if (!first) out.push_back(',');
      first = false;
      append_key(out, &iter);
      out.push_back(':');
      append_value(out, &iter, mode);
    }
  }
  out.push_back('}');
}

FieldColumns::FieldColumns(std::vector<std::string> names) : names_(std::move(names)) {
  for (std::size_t i = 0; i < names_.size(); ++i) index_.emplace(names_[i], i);
}

std::size_t FieldColumns::find(std::string_view name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? std::string::npos : it->second;
}

bool FieldColumns::add_new_fields(const std::vector<BsonDoc>& documents) {
  std::set<std::string> fresh;
  for (const BsonDoc& doc : documents) {
    bson_iter_t iter;
    if (!bson_iter_init(&iter, doc.get())) continue;
    while (bson_iter_next(&iter)) {
      const std::string_view key(bson_iter_key(&iter), bson_iter_key_len(&iter));
      if (find(key) == std::string::npos) fresh.emplace(key);
    }
  }
  if (fresh.empty()) return false;
  for (std::string& name : order_field_names(fresh)) {
    index_.emplace(name, names_.size());
    names_.push_back(std::move(name));
  }
  return true;
}

void append_document_rows(const std::vector<BsonDoc>& documents, const FieldColumns& columns,
                          EjsonMode mode, RowText& out) {
  const std::size_t width = columns.names().size();
  // libbson declares bson_iter_t with an alignment larger than its size, so a plain array of them
  // misaligns every element after the first; the wrapper's size is a multiple of that alignment.
  struct alignas(alignof(bson_iter_t)) Cell {
    bson_iter_t iter;
  };
  static_assert(sizeof(Cell) % alignof(bson_iter_t) == 0);
  std::vector<Cell> cells(width);
  std::vector<unsigned char> present(width);
  for (const BsonDoc& doc : documents) {
    std::fill(present.begin(), present.end(), 0);
    bson_iter_t iter;
    if (bson_iter_init(&iter, doc.get())) {
      while (bson_iter_next(&iter)) {
        // A repeated key shows its last value.
        const std::size_t c =
            columns.find(std::string_view(bson_iter_key(&iter), bson_iter_key_len(&iter)));
        if (c == std::string::npos) continue;
        cells[c].iter = iter;
        present[c] = 1;
      }
    }
    out.start_row();
    for (std::size_t c = 0; c < width; ++c) {
      out.start_cell(c);
      if (present[c] != 0) {
        append_value(out.text, &cells[c].iter, mode);
      } else {
        json::append_null(out.text);
      }
      out.end_cell();
    }
    out.end_row();
  }
}

std::vector<std::vector<Json>> row_text_values(const RowText& rows) {
  std::vector<std::vector<Json>> out;
  out.reserve(rows.size());
  std::size_t begin = 0;
  for (const std::uint32_t end : rows.row_ends) {
    Json row = parse_json_checked(std::string_view(rows.text).substr(begin, end - begin), kMaxWrittenJsonDepth);
    out.push_back(std::move(row.get_ref<Json::array_t&>()));
    begin = end + 1;
  }
  return out;
}

}  // namespace qv::mongo
