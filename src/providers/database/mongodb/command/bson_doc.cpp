/*
 * Wraps libbson documents in owning values and reads members out of them. Each BsonDoc owns one
 * heap document that its deleter destroys, and copying duplicates the bytes. The readers place an
 * iterator on an element, check its type, then copy the content out, so results do not depend on
 * the document they came from.
 */
#include "providers/database/mongodb/command/bson_doc.hpp"

#include <bson/bson.h>

#include <cstring>

namespace qv::mongo {

namespace {

// Takes over a string that libbson allocated, which must go back through bson_free. A null text
// becomes "{}".
std::string take_json(char* text) {
  if (text == nullptr) {
    return "{}";
  }
  std::string out(text);
  bson_free(text);
  return out;
}

}  // namespace

void BsonDoc::Deleter::operator()(_bson_t* doc) const noexcept { bson_destroy(doc); }

BsonDoc::BsonDoc() : doc_(bson_new()) {}

// The caller must not destroy the document afterwards, since the returned value now does.
BsonDoc BsonDoc::adopt(_bson_t* doc) { return BsonDoc(doc); }

// libbson copies the bytes, so the caller's buffer may go away afterwards. It checks the length
// header against the size and the closing zero byte, but does not walk the elements.
std::optional<BsonDoc> BsonDoc::from_bytes(const std::uint8_t* data, std::size_t size) {
  bson_t* doc = bson_new_from_data(data, size);
  if (doc == nullptr) {
    return std::nullopt;
  }
  return BsonDoc(doc);
}

// The length is passed along, so the text needs no terminating zero. The error string is written
// only on failure.
std::optional<BsonDoc> BsonDoc::from_json(std::string_view text, std::string* error) {
  bson_error_t failure;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(text.data()),
                                   static_cast<ssize_t>(text.size()), &failure);
  if (doc == nullptr) {
    if (error != nullptr) {
      *error = failure.message;
    }
    return std::nullopt;
  }
  return BsonDoc(doc);
}

// The source must still hold a document: a moved-from BsonDoc has a null pointer and may only be
// assigned to or destroyed.
BsonDoc::BsonDoc(const BsonDoc& other) : doc_(bson_copy(other.doc_.get())) {}

BsonDoc& BsonDoc::operator=(const BsonDoc& other) {
  if (this != &other) {
    // The copy is made before reset frees the old document.
    doc_.reset(bson_copy(other.doc_.get()));
  }
  return *this;
}

const std::uint8_t* BsonDoc::data() const { return bson_get_data(doc_.get()); }
// Counts encoded bytes, not keys: an empty document has size 5, a four-byte length and a closing
// zero.
std::size_t BsonDoc::size() const { return doc_->len; }
bool BsonDoc::empty() const { return bson_empty(doc_.get()); }
std::size_t BsonDoc::key_count() const { return bson_count_keys(doc_.get()); }

// Looks at top-level keys only; a dotted name is not followed as a path. The explicit length is
// needed because a string_view may lack a terminating zero.
bool BsonDoc::has_key(std::string_view key) const {
  bson_iter_t iter;
  return bson_iter_init_find_w_len(&iter, doc_.get(), key.data(), static_cast<int>(key.size()));
}

std::string BsonDoc::canonical_json() const {
  return take_json(bson_as_canonical_extended_json(doc_.get(), nullptr));
}

std::string BsonDoc::relaxed_json() const {
  return take_json(bson_as_relaxed_extended_json(doc_.get(), nullptr));
}

// Compares the encoded bytes, so key order and number types matter: {a: 1, b: 2} differs from {b:
// 2, a: 1}, and an Int32 1 differs from an Int64 1.
bool operator==(const BsonDoc& a, const BsonDoc& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view bson_type_name(std::uint8_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE: return "Double";
    case BSON_TYPE_UTF8: return "String";
    case BSON_TYPE_DOCUMENT: return "EmbeddedDocument";
    case BSON_TYPE_ARRAY: return "Array";
    case BSON_TYPE_BINARY: return "Binary";
    case BSON_TYPE_UNDEFINED: return "Undefined";
    case BSON_TYPE_OID: return "ObjectId";
    case BSON_TYPE_BOOL: return "Boolean";
    case BSON_TYPE_DATE_TIME: return "DateTime";
    case BSON_TYPE_NULL: return "Null";
    case BSON_TYPE_REGEX: return "RegularExpression";
    case BSON_TYPE_DBPOINTER: return "DbPointer";
    case BSON_TYPE_CODE: return "JavaScriptCode";
    case BSON_TYPE_SYMBOL: return "Symbol";
    case BSON_TYPE_CODEWSCOPE: return "JavaScriptCodeWithScope";
    case BSON_TYPE_INT32: return "Int32";
    case BSON_TYPE_TIMESTAMP: return "Timestamp";
    case BSON_TYPE_INT64: return "Int64";
    case BSON_TYPE_DECIMAL128: return "Decimal128";
    case BSON_TYPE_MAXKEY: return "MaxKey";
    case BSON_TYPE_MINKEY: return "MinKey";
    default: return "Unknown";
  }
}

// An iterator starts before the first element, so bson_iter_next must succeed before the type is
// read. An empty holder gives 0, which bson_type_name reports as "Unknown".
std::uint8_t BsonValue::type() const {
  bson_iter_t iter;
  if (!bson_iter_init(&iter, holder_.get()) || !bson_iter_next(&iter)) {
    return 0;
  }
  return static_cast<std::uint8_t>(bson_iter_type(&iter));
}

std::optional<BsonDoc> BsonValue::as_document() const {
  bson_iter_t iter;
  if (!bson_iter_init(&iter, holder_.get()) || !bson_iter_next(&iter)) {
    return std::nullopt;
  }
  if (!BSON_ITER_HOLDS_DOCUMENT(&iter) && !BSON_ITER_HOLDS_ARRAY(&iter)) {
    return std::nullopt;
  }
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  if (BSON_ITER_HOLDS_DOCUMENT(&iter)) {
    bson_iter_document(&iter, &length, &data);
  } else {
    bson_iter_array(&iter, &length, &data);
  }
  // The data pointer leads into the holder's buffer; from_bytes copies it into a document of its
  // own.
  return BsonDoc::from_bytes(data, length);
}

std::optional<std::string> BsonValue::as_string() const {
  bson_iter_t iter;
  if (!bson_iter_init(&iter, holder_.get()) || !bson_iter_next(&iter) ||
      !BSON_ITER_HOLDS_UTF8(&iter)) {
    return std::nullopt;
  }
  std::uint32_t length = 0;
  const char* text = bson_iter_utf8(&iter, &length);
  // Building from the reported length keeps any zero bytes inside the string, where a plain
  // C-string copy would stop at the first.
  return std::string(text, length);
}

// The flag demands one exact type: an array under the key yields none when a document is asked
// for, and the reverse.
std::optional<BsonDoc> document_member(const bson_t* doc, const char* key, bool array) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, doc, key)) return std::nullopt;
  if (array ? !BSON_ITER_HOLDS_ARRAY(&iter) : !BSON_ITER_HOLDS_DOCUMENT(&iter)) return std::nullopt;
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  if (array) {
    bson_iter_array(&iter, &length, &data);
  } else {
    bson_iter_document(&iter, &length, &data);
  }
  return BsonDoc::from_bytes(data, length);
}

// A null or a number under the key gives none as well; nothing is converted to text.
std::optional<std::string> string_member(const bson_t* doc, const char* key) {
  bson_iter_t iter;
  if (bson_iter_init_find(&iter, doc, key) && BSON_ITER_HOLDS_UTF8(&iter)) {
    std::uint32_t length = 0;
    const char* text = bson_iter_utf8(&iter, &length);
    return std::string(text, length);
  }
  return std::nullopt;
}

}  // namespace qv::mongo
