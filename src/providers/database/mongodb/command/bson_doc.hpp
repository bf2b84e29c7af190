#pragma once
// Owned BSON documents and single BSON values, kept opaque so that libbson's headers stay inside
// this folder's .cpp files. Documents keep the order in which their keys were written.
//
// A BsonDoc is a plain value: copyable, movable, and safe to read from several threads at once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct _bson_t;

namespace qv::mongo {

class BsonDoc {
 public:
  BsonDoc();  // an empty document
  // Takes ownership of a document made by libbson (bson_new and friends).
  static BsonDoc adopt(_bson_t* doc);
  // A copy of the document held in `size` bytes of BSON.
  static std::optional<BsonDoc> from_bytes(const std::uint8_t* data, std::size_t size);
  // A document read from Extended JSON text (canonical or relaxed); none, with the reader's
  // message in `error` when given, when the text is refused.
  static std::optional<BsonDoc> from_json(std::string_view text, std::string* error = nullptr);

  BsonDoc(const BsonDoc& other);
  BsonDoc& operator=(const BsonDoc& other);
  BsonDoc(BsonDoc&&) noexcept = default;
  BsonDoc& operator=(BsonDoc&&) noexcept = default;
  ~BsonDoc() = default;

  const _bson_t* get() const { return doc_.get(); }
  _bson_t* get_mut() { return doc_.get(); }
  const std::uint8_t* data() const;
  std::size_t size() const;
  bool empty() const;
  std::size_t key_count() const;
  bool has_key(std::string_view key) const;

  std::string canonical_json() const;
  std::string relaxed_json() const;

  friend bool operator==(const BsonDoc& a, const BsonDoc& b);

 private:
  struct Deleter {
    void operator()(_bson_t* doc) const noexcept;
  };
  explicit BsonDoc(_bson_t* doc) : doc_(doc) {}
  std::unique_ptr<_bson_t, Deleter> doc_;
};

// The embedded document (or, with `array`, the array as a document) under `key`; none when the key
// is absent or holds another type.
std::optional<BsonDoc> document_member(const _bson_t* doc, const char* key, bool array);
// The UTF-8 string under `key`; none when the key is absent or holds another type.
std::optional<std::string> string_member(const _bson_t* doc, const char* key);

// The name of a BSON element type as messages write it: "Double", "String", "EmbeddedDocument",
// "Array", ..., "MinKey"; "Unknown" for a code libbson does not define.
std::string_view bson_type_name(std::uint8_t type);

// One BSON value of any type, held as the only element of a small document.
class BsonValue {
 public:
  explicit BsonValue(BsonDoc holder) : holder_(std::move(holder)) {}
  std::uint8_t type() const;
  std::string_view type_name() const { return bson_type_name(type()); }
  // The embedded document or array as a document of its own (keys "0", "1", ... for an array).
  std::optional<BsonDoc> as_document() const;
  std::optional<std::string> as_string() const;
  // The holding document: the value under the key "v".
  const BsonDoc& holder() const { return holder_; }

 private:
  BsonDoc holder_;
};

}  // namespace qv::mongo
