/*
 * Assembles shell statements by encoding names, filters and rows as JSON and joining them behind a
 * collection reference. The export read passes each filter through filter_entry, which skips what
 * it cannot express, and LIKE patterns go through like_to_regex. Collection references and queries
 * tolerate invalid UTF-8 by replacing it, while the insert's documents and the drop's name are
 * encoded strictly and raise an application error instead. The functions share no state and need
 * no order of calls.
 */
#include "providers/database/mongodb/command/shell_builders.hpp"

#include "support/errors/errors.hpp"

namespace qv::mongo {

namespace {

// Indent -1 keeps the text on one line, and the replace handler writes U+FFFD for invalid UTF-8
// where a plain dump() would throw.
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json wrapped(const char* op, Json value) {
  Json out = Json::object();
  out[op] = std::move(value);
  return out;
}

// A value that is not a string is matched by its JSON text, so 12 gives the pattern "^12$"; the
// "i" option makes the match ignore case.
Json like_entry(const Json& value) {
  const std::string pattern = value.is_string() ? value.get<std::string>() : compact(value);
  Json out = Json::object();
  out["$regex"] = like_to_regex(pattern);
  out["$options"] = "i";
  return out;
}

// The query entry of one filter, or nothing when the filter is skipped.
std::optional<Json> filter_entry(const FilterCondition& filter) {
  const std::string& op = filter.op;
  if (op == "IS NULL") {
    return wrapped("$eq", nullptr);
  }
  if (op == "IS NOT NULL") {
    return wrapped("$ne", nullptr);
  }
  if (op == "exists") {
    return wrapped("$exists", true);
  }
  if (op == "not exists") {
    return wrapped("$exists", false);
  }
  // The four operators above need no value, so they must be tested before this line. A null value
  // skips the filter even for "="; matching null is done with IS NULL.
  if (!filter.value || filter.value->is_null()) {
    return std::nullopt;
  }
  const Json& v = *filter.value;
  if (op == "=") {
    // Equality needs no operator object: the value itself is the entry, as in {"age": 5}.
    return v;
  }
  static constexpr std::pair<const char*, const char*> kComparisons[] = {
      {"!=", "$ne"}, {">", "$gt"}, {"<", "$lt"}, {">=", "$gte"}, {"<=", "$lte"}};
  for (const auto& [text, name] : kComparisons) {
    if (op == text) {
      return wrapped(name, v);
    }
  }
  if (op == "IN" || op == "NOT IN") {
    // A single value is put into an array because $in and $nin require one: 5 becomes {"$in":
    // [5]}.
    return wrapped(op == "IN" ? "$in" : "$nin", v.is_array() ? v : Json::array({v}));
  }
  if (op == "LIKE") {
    return like_entry(v);
  }
  if (op == "NOT LIKE") {
    return wrapped("$not", like_entry(v));
  }
  return std::nullopt;
}

}  // namespace

std::string collection_reference(std::string_view collection) {
  return "db.getCollection(" + compact(Json(std::string(collection))) + ")";
}

std::string like_to_regex(std::string_view pattern) {
  // The anchors make the pattern cover the whole value, as LIKE does: "a.b%" becomes "^a\.b.*$".
  std::string out = "^";
  for (const char c : pattern) {
    switch (c) {
      case '%': out += ".*"; break;
      case '_': out += '.'; break;
      case '$': case '(': case ')': case '*': case '+': case '.': case '?':
      case '[': case '\\': case ']': case '^': case '{': case '|': case '}':
        // The backslash is escaped like the other special characters, so it does not act as an
        // escape for "%" or "_" in the pattern.
        out += '\\';
        out += c;
        break;
      default: out += c;
    }
  }
  out += '$';
  return out;
}

std::string export_find_statement(std::string_view collection,
                                  const std::optional<std::vector<std::string>>& columns,
                                  const std::vector<FilterCondition>& filters) {
  Json query = Json::object();
  for (const FilterCondition& filter : filters) {
    if (std::optional<Json> entry = filter_entry(filter)) {
      query[filter.column] = std::move(*entry);
    }
  }
  std::string out = collection_reference(collection) + ".find(" + compact(query);
  // A missing or empty column list writes no projection, which returns whole documents.
  if (columns && !columns->empty()) {
    Json projection = Json::object();
    bool has_id = false;
    for (const std::string& column : *columns) {
      projection[column] = 1;
      has_id = has_id || column == "_id";
    }
    if (!has_id) {
      // The server returns _id unless told otherwise, so it is switched off when not asked for:
      // column "name" alone gives {"name":1,"_id":0}.
      projection["_id"] = 0;
    }
    out += ", " + compact(projection);
  }
  out += ")";
  return out;
}

std::string truncate_collection_statement(std::string_view collection) {
  return collection_reference(collection) + ".deleteMany({})";
}

std::string insert_documents_statement(std::string_view collection,
                                       const std::vector<std::string>& columns,
                                       const std::vector<std::vector<Json>>& rows) {
  std::string out = collection_reference(collection) + ".insertMany([";
  bool first = true;
  for (const std::vector<Json>& row : rows) {
    // This check keeps columns[i] below in range. A shorter row is accepted, and its document
    // simply lacks the trailing fields.
    if (row.size() > columns.size()) {
      throw make_app_error(ErrorCode::IMPORT_001,
                           "Failed to serialize row: the row has " + std::to_string(row.size()) +
                               " values for " + std::to_string(columns.size()) + " columns");
    }
    Json document = Json::object();
    for (std::size_t i = 0; i < row.size(); ++i) {
      document[columns[i]] = row[i];
    }
    std::string text;
    try {
      // The strict dump throws on invalid UTF-8, so a row is refused rather than stored with
      // altered text.
      text = document.dump();
    } catch (const Json::exception& e) {
      throw make_app_error(ErrorCode::IMPORT_001, std::string("Failed to serialize row: ") + e.what());
    }
    if (!first) {
      out += ", ";
    }
    first = false;
    out += text;
  }
  out += "])";
  return out;
}

std::string drop_collection_statement(DropObjectKind kind, std::string_view name) {
  if (kind != DropObjectKind::Table && kind != DropObjectKind::Collection) {
    throw make_app_error(ErrorCode::VALID_001, "MongoDB can only drop collections, not '" +
                                                   std::string(drop_object_kind_name(kind)) + "'");
  }
  std::string encoded;
  try {
    // Encoded strictly, unlike collection_reference: a replaced character would make the drop name
    // a different collection.
    encoded = Json(std::string(name)).dump();
  } catch (const Json::exception& e) {
    throw make_app_error(ErrorCode::QUERY_001,
                         std::string("Failed to encode collection name: ") + e.what());
  }
  return "db.getCollection(" + encoded + ").drop()";
}

}  // namespace qv::mongo
