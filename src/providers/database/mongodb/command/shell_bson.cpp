// Plain documents written straight from the parse tree into BSON, without the Extended JSON text
// and its reader. Only what the reader would read one way, and without error, is taken here; the
// rest answers "none" and goes the reader's way.
#include <bson/bson.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "providers/database/mongodb/command/shell_values.hpp"

namespace qv::mongo {

namespace {

// Far below the reader's own nesting limit: deeper values take the reader's way.
constexpr std::size_t kDirectDepth = 64;

bool plain_text(std::string_view text) {
  // Plain ASCII without NUL, the common case, needs no decoding.
  unsigned char high = 0;
  bool nul = false;
  for (const char c : text) {
    high |= static_cast<unsigned char>(c);
    nul |= c == '\0';
  }
  return !nul && (high < 0x80 || bson_utf8_validate(text.data(), text.size(), false));
}

// The text of a `string` node: the written text itself when it holds no escape.
std::string_view string_text(NodeRef string_node, std::string& storage) {
  const std::optional<NodeRef> inner = string_node.first_child();
  if (inner && inner->text().find('\\') == std::string_view::npos) {
    return inner->text();
  }
  storage = unescape_string(string_node);
  return storage;
}

std::optional<std::int64_t> integer_text(std::string_view text) {
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && ptr == text.data() + text.size()) {
    return value;
  }
  return std::nullopt;
}

std::optional<double> float_text(std::string_view text) {
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && ptr == text.data() + text.size() && std::isfinite(value)) {
    return value;
  }
  return std::nullopt;
}

bool fits_int32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// "YYYY-MM-DDTHH:MM:SSZ" or "YYYY-MM-DDTHH:MM:SS.mmmZ" of a real day from 1970 to 9999, as
// milliseconds since the epoch.
std::optional<std::int64_t> plain_date(std::string_view t) {
  if (t.size() != 20 && t.size() != 24) {
    return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t n) -> int {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t.back() != 'Z') {
    return std::nullopt;
  }
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  int millis = 0;
  if (t.size() == 24) {
    if (t[19] != '.') return std::nullopt;
    millis = num(20, 3);
  }
  if (year < 1970 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59 || millis < 0) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) {
    return std::nullopt;
  }
  // Days from the civil date (proleptic Gregorian).
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = y / 400;
  const int yoe = y - era * 400;
  const int mp = (month + 9) % 12;
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  return ((days * 24 + hour) * 60 + minute) * 60000 + second * 1000 + millis;
}

class DirectWriter {
 public:
  explicit DirectWriter(std::vector<std::string>& keys) : keys_(keys) {}

  // Appends the value of a `value` node under the key; false when it is not for this writer.
  bool value(bson_t* parent, std::string_view key, NodeRef node, std::size_t depth) {
    const std::optional<NodeRef> child = node.first_child();
    if (!child || depth > kDirectDepth) {
      return false;
    }
    const char* k = key.data();
    const int kl = static_cast<int>(key.size());
    switch (child->rule()) {
      case ShellRule::object: {
        bson_t sub;
        bson_append_document_begin(parent, k, kl, &sub);
        const bool ok = object(&sub, *child, depth);
        bson_append_document_end(parent, &sub);
        return ok;
      }
      case ShellRule::array: {
        bson_t sub;
        bson_append_array_begin(parent, k, kl, &sub);
        bool ok = true;
        std::uint32_t index = 0;
        child->for_each_child([&](const NodeRef item) {
          if (!ok) return;
          const char* index_key = nullptr;
          char buffer[16];
          const std::size_t n = bson_uint32_to_string(index++, &index_key, buffer, sizeof buffer);
          ok = value(&sub, std::string_view(index_key, n), item, depth + 1);
        });
        bson_append_array_end(parent, &sub);
        return ok;
      }
      case ShellRule::string: {
        std::string storage;
        const std::string_view text = string_text(*child, storage);
        return plain_text(text) && bson_append_utf8(parent, k, kl, text.data(), static_cast<int>(text.size()));
      }
      case ShellRule::number: {
        const std::string_view text = child->text();
        if (const std::optional<std::int64_t> i = integer_text(text)) {
          return fits_int32(*i) ? bson_append_int32(parent, k, kl, static_cast<std::int32_t>(*i))
                                : bson_append_int64(parent, k, kl, *i);
        }
        const std::optional<double> f = float_text(text);
        return f && bson_append_double(parent, k, kl, *f);
      }
      case ShellRule::boolean:
        return bson_append_bool(parent, k, kl, child->text() == "true");
      case ShellRule::null:
        return bson_append_null(parent, k, kl);
      case ShellRule::call:
        return call(parent, k, kl, *child);
      default:
        return false;
    }
  }

  // The pairs of an `object` node into `doc`; false on a key that starts with "$", holds a NUL
  // or repeats, or on a value this writer does not take.
  bool object(bson_t* doc, NodeRef object_node, std::size_t depth) {
    bool ok = true;
    const std::size_t first_key = keys_.size();
    object_node.for_each_child([&](const NodeRef pair) {
      if (!ok) return;
      const std::optional<NodeRef> key_node = pair.first_child();
      const std::optional<NodeRef> key = key_node ? key_node->first_child() : std::nullopt;
      const std::optional<NodeRef> value_node = key_node ? key_node->next_sibling(pair) : std::nullopt;
      if (!key || !value_node) {
        ok = false;
        return;
      }
      std::string name;
      if (key->rule() == ShellRule::ident) {
        name = std::string(key->text());
      } else if (key->rule() == ShellRule::string) {
        std::string storage;
        name = std::string(string_text(*key, storage));
      } else {
        ok = false;
        return;
      }
      if (name.starts_with('$') || !plain_text(name)) {
        ok = false;
        return;
      }
      ok = value(doc, name, *value_node, depth + 1);
      keys_.push_back(std::move(name));
    });
    ok = ok && !repeated(first_key);
    keys_.resize(first_key);
    return ok;
  }

 private:
  // Keys of the objects being written, innermost last.
  std::vector<std::string>& keys_;

  // Whether a key written since first_key repeats (the reader keeps the first position).
  bool repeated(std::size_t first_key) const {
    const std::size_t n = keys_.size() - first_key;
    if (n <= 32) {
      for (std::size_t i = first_key; i < keys_.size(); ++i) {
        for (std::size_t j = i + 1; j < keys_.size(); ++j) {
          if (keys_[i] == keys_[j]) return true;
        }
      }
      return false;
    }
    std::unordered_set<std::string_view> seen;
    seen.reserve(n);
    for (std::size_t i = first_key; i < keys_.size(); ++i) {
      if (!seen.insert(keys_[i]).second) return true;
    }
    return false;
  }

  // ObjectId, ISODate or Date with one plain string; NumberLong or NumberInt with one integer.
  bool call(bson_t* parent, const char* k, int kl, NodeRef call_node) {
    std::optional<NodeRef> name;
    std::optional<NodeRef> args;
    call_node.for_each_child([&](const NodeRef part) {
      if (part.rule() == ShellRule::ident) {
        name = part;
      } else if (part.rule() == ShellRule::args) {
        args = part;
      }
    });
    if (!name || !args || args->child_count() != 1) {
      return false;
    }
    const std::optional<NodeRef> arg = args->first_child()->first_child();
    if (!arg) {
      return false;
    }
    const std::string_view n = name->text();
    if (arg->rule() == ShellRule::string) {
      std::string storage;
      const std::string_view text = string_text(*arg, storage);
      if (n == "ObjectId") {
        if (text.size() != 24 || !bson_oid_is_valid(text.data(), text.size())) return false;
        bson_oid_t oid;
        char hex[25];
        text.copy(hex, 24);
        hex[24] = '\0';
        bson_oid_init_from_string(&oid, hex);
        return bson_append_oid(parent, k, kl, &oid);
      }
      if (n == "ISODate" || n == "Date") {
        const std::optional<std::int64_t> millis = plain_date(text);
        return millis && bson_append_date_time(parent, k, kl, *millis);
      }
      return false;
    }
    if (arg->rule() == ShellRule::number) {
      const std::optional<std::int64_t> i = integer_text(arg->text());
      if (!i) return false;
      if (n == "NumberLong") return bson_append_int64(parent, k, kl, *i);
      if (n == "NumberInt" && fits_int32(*i)) return bson_append_int32(parent, k, kl, static_cast<std::int32_t>(*i));
    }
    return false;
  }
};

}  // namespace

std::optional<BsonDoc> DirectDocumentWriter::write(NodeRef value_node) {
  const std::optional<NodeRef> object = value_node.first_child();
  if (!object || object->rule() != ShellRule::object) {
    return std::nullopt;
  }
  BsonDoc doc;
  DirectWriter writer(keys_);
  keys_.clear();
  try {
    if (!writer.object(doc.get_mut(), *object, 0)) {
      return std::nullopt;
    }
  } catch (const AppError&) {
    return std::nullopt;  // the reader's way reports it
  }
  return doc;
}

std::optional<BsonDoc> direct_document(NodeRef value_node) {
  DirectDocumentWriter writer;
  return writer.write(value_node);
}

}  // namespace qv::mongo
