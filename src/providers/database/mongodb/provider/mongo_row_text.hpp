#pragma once
// Documents written straight into row text: each top-level field under its column, each value as
// MongoDB Extended JSON v2 (canonical or relaxed) in the bytes the JSON library prints for what
// libbson's own writer renders, without a JSON value or a libbson text per cell.
//
// Pure; a FieldColumns is used by one thread at a time.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/database/row_text.hpp"
#include "providers/database/mongodb/command/bson_doc.hpp"
#include "support/json.hpp"

namespace qv::mongo {

enum class EjsonMode { Canonical, Relaxed };

// The whole document as compact Extended JSON text, appended to `out`.
void append_document_ejson(std::string& out, const BsonDoc& document, EjsonMode mode);

// The column names of a batch and where each one sits.
class FieldColumns {
 public:
  FieldColumns() = default;
  explicit FieldColumns(std::vector<std::string> names);

  const std::vector<std::string>& names() const { return names_; }
  // The column of the field, or npos.
  std::size_t find(std::string_view name) const;
  // Adds the top-level names of the documents that are not columns yet, after the known ones:
  // "_id" first, the others in byte order. False when nothing was added.
  bool add_new_fields(const std::vector<BsonDoc>& documents);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

// One row per document under the columns (null where a document lacks the field; fields that are
// not columns left out), appended to `out`, whose column count must be the columns'.
void append_document_rows(const std::vector<BsonDoc>& documents, const FieldColumns& columns,
                          EjsonMode mode, RowText& out);

// The rows of row text as JSON values.
std::vector<std::vector<Json>> row_text_values(const RowText& rows);

}  // namespace qv::mongo
