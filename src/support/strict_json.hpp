#pragma once
// Strict, serde-style reading of records from a JSON value or from JSON text.
//
// Rules every record read through this layer follows:
//   - an object's keys are compared exactly with the record's keys; unknown keys are skipped with
//     their value;
//   - a key given twice is "duplicate field `<key>`" (only JSON text can carry one: a parsed
//     value keeps the last one given);
//   - a missing required member is "missing field `<key>`" (checked in declaration order once
//     the object ends); a missing or null optional member is absent; a missing defaulted member
//     (has-flags and the like) keeps the record's default, and null for it is an error;
//   - a record may also be a JSON array of its members in declaration order; defaulted members
//     may be left off; too few elements is "invalid length <i>, expected struct <Name> with <N>
//     elements", too many "invalid length <n>, expected fewer elements in array";
//   - anything else in place of a record is "invalid type: <what>, expected struct <Name>";
//   - types are strict (see support/json_read.hpp for the primitive texts);
//   - enumerations are a string equal to one of their texts or {"<text>": null}; another text is
//     "unknown variant `<text>`, expected one of `a`, `b`, ...";
//   - errors from JSON text end with " at line L column C", where the position follows the
//     serde_json conventions (just after the offending token; for record-level errors just after
//     the record's closing bracket; for syntax errors at the offending character).
//
// Declaring a record:
//
//   struct Pool { std::optional<std::uint32_t> min; bool flag = false; };
//   template <> struct qv::strict::RecordSpec<Pool> {
//     static constexpr std::string_view name = "Pool";
//     static const auto& fields() {
//       static const std::array kFields{optional_field<&Pool::min>("min"),
//                                       defaulted_field<&Pool::flag>("flag")};
//       return kFields;
//     }
//   };
//   Pool p = qv::strict::read_value<Pool>(json);      // or read_text<Pool>(text)
//   Pool q = qv::JsonReader<Pool>::read(json);         // what the dispatcher calls
//
// Enumerations: specialise EnumTexts<E> with `static constexpr std::array<std::string_view, N>
// texts` in declaration order (value i is static_cast<E>(i)).
//
// Every failure throws JsonReadError (support/json_read.hpp) carrying the full message.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/json_read.hpp"

namespace qv::strict {

// A JSON text being read front to back, with serde_json's error positions.
class TextState {
 public:
  explicit TextState(std::string_view text) : text_(text) {}

  // Fails with "trailing characters" unless only white space is left.
  void finish();

  // --- low-level access used by Cursor ---
  std::optional<char> skip_whitespace();  // peeks the next non-blank byte
  void eat() { ++index_; }
  std::size_t index() const { return index_; }
  // A message with " at line L column C" for the byte position `pos` (serde_json counting).
  std::string at(std::string_view message, std::size_t pos) const;
  [[noreturn]] void fail_here(std::string_view message) const;   // position: bytes consumed
  [[noreturn]] void fail_peek(std::string_view message) const;   // position: the next byte
  std::string parse_string_body();                               // after the opening quote
  void parse_ident(std::string_view rest);                       // "ull", "rue", "alse"
  Json parse_number();                                           // at '-' or a digit
  // The next scalar as a value (a string, number, boolean or null); `[` and `{` give an empty
  // array/object without being consumed; anything else is a syntax error.
  Json scalar_token();
  Json parse_value();  // any JSON value
  void enter();        // recursion limit
  void leave() { --depth_; }

 private:
  std::string_view text_;
  std::size_t index_ = 0;
  int depth_ = 0;
};

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

// Type-erased view of a record's field table, used by the record reader.
class RecordTarget {
 public:
  virtual std::size_t field_count() const = 0;
  virtual std::string_view key(std::size_t i) const = 0;
  virtual Presence presence(std::size_t i) const = 0;
  virtual void read(std::size_t i, class Cursor& value) = 0;

 protected:
  ~RecordTarget() = default;
};

// Receives the elements of a sequence one at a time, used by the list readers.
class SequenceTarget {
 public:
  virtual void read_element(class Cursor& element) = 0;

 protected:
  ~SequenceTarget() = default;
};

// Receives the members of a JSON object whose keys are data (a map), in order; a key given twice
// is handed over twice, so the target decides (the later one usually replaces the earlier).
class MapTarget {
 public:
  virtual void read_entry(std::string key, class Cursor& value) = 0;

 protected:
  ~MapTarget() = default;
};

// The position of one JSON value, either inside a parsed value or inside a JSON text.
class Cursor {
 public:
  explicit Cursor(const Json& value) : value_(&value) {}
  explicit Cursor(TextState& text) : text_(&text) {}
  bool from_text() const { return text_ != nullptr; }

  // True (and consumed) when the value is null; used for optional members.
  bool take_null();
  std::string read_string();
  bool read_bool();
  std::uint8_t read_u8();
  std::uint16_t read_u16();
  std::uint32_t read_u32();
  std::uint64_t read_u64();
  std::int32_t read_i32();
  std::int64_t read_i64();
  double read_f64();
  Json read_any();
  void skip();
  std::vector<std::string> read_string_list();
  // A JSON array, each element handed to target in order.
  void read_sequence(SequenceTarget& target);
  // A JSON object, each member handed to target in order.
  void read_map(MapTarget& target);
  // The index of the matching text.
  std::size_t read_enum(std::span<const std::string_view> texts);
  void read_record(std::string_view record_name, RecordTarget& target);

 private:
  template <typename F>
  auto scalar(F&& read);
  void read_member(RecordTarget& target, std::size_t i, Cursor& value);

  const Json* value_ = nullptr;
  TextState* text_ = nullptr;
};

// "unknown variant `x`, expected one of `a`, `b`, `c`" (serde's wording for 1, 2 or more texts).
std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> texts);

// ---- typed reading ----

template <typename E>
struct EnumTexts;  // static constexpr std::array<std::string_view, N> texts;

template <typename R>
struct RecordSpec;  // static constexpr std::string_view name; static const auto& fields();

template <typename T, typename = void>
struct Read;

// Distinct traits for the two families below (clang treats two void_t specialisations alike).
template <typename T, typename = void>
struct HasEnumTexts : std::false_type {};
template <typename T>
struct HasEnumTexts<T, std::void_t<decltype(EnumTexts<T>::texts)>> : std::true_type {};
template <typename T, typename = void>
struct HasRecordSpec : std::false_type {};
template <typename T>
struct HasRecordSpec<T, std::void_t<decltype(RecordSpec<T>::name)>> : std::true_type {};

template <>
struct Read<std::string> {
  static std::string read(Cursor& c) { return c.read_string(); }
};
template <>
struct Read<bool> {
  static bool read(Cursor& c) { return c.read_bool(); }
};
template <>
struct Read<std::uint8_t> {
  static std::uint8_t read(Cursor& c) { return c.read_u8(); }
};
template <>
struct Read<std::uint16_t> {
  static std::uint16_t read(Cursor& c) { return c.read_u16(); }
};
template <>
struct Read<std::uint32_t> {
  static std::uint32_t read(Cursor& c) { return c.read_u32(); }
};
template <>
struct Read<std::uint64_t> {
  static std::uint64_t read(Cursor& c) { return c.read_u64(); }
};
template <>
struct Read<std::int32_t> {
  static std::int32_t read(Cursor& c) { return c.read_i32(); }
};
template <>
struct Read<std::int64_t> {
  static std::int64_t read(Cursor& c) { return c.read_i64(); }
};
template <>
struct Read<double> {
  static double read(Cursor& c) { return c.read_f64(); }
};
template <>
struct Read<Json> {
  static Json read(Cursor& c) { return c.read_any(); }
};
template <>
struct Read<std::vector<std::string>> {
  static std::vector<std::string> read(Cursor& c) { return c.read_string_list(); }
};

template <typename E>
struct Read<E, std::enable_if_t<HasEnumTexts<E>::value>> {
  static E read(Cursor& c) {
    const auto& texts = EnumTexts<E>::texts;
    return static_cast<E>(c.read_enum(std::span<const std::string_view>(texts.data(), texts.size())));
  }
};

template <typename R>
struct Field {
  std::string_view key;
  Presence presence;
  void (*read)(R&, Cursor&);
};

template <typename R, std::size_t N>
class FieldTableTarget final : public RecordTarget {
 public:
  FieldTableTarget(const std::array<Field<R>, N>& fields, R& record) : fields_(fields), record_(record) {}
  std::size_t field_count() const override { return N; }
  std::string_view key(std::size_t i) const override { return fields_[i].key; }
  Presence presence(std::size_t i) const override { return fields_[i].presence; }
  void read(std::size_t i, Cursor& value) override { fields_[i].read(record_, value); }

 private:
  const std::array<Field<R>, N>& fields_;
  R& record_;
};

template <typename R>
struct Read<R, std::enable_if_t<HasRecordSpec<R>::value && !HasEnumTexts<R>::value>> {
  static R read(Cursor& c) {
    R record{};
    FieldTableTarget target(RecordSpec<R>::fields(), record);
    c.read_record(RecordSpec<R>::name, target);
    return record;
  }
};

// A list of records.
template <typename R>
struct Read<std::vector<R>, std::enable_if_t<HasRecordSpec<R>::value>> {
  static std::vector<R> read(Cursor& c) {
    struct Target final : SequenceTarget {
      std::vector<R> out;
      void read_element(Cursor& element) override { out.push_back(Read<R>::read(element)); }
    } target;
    c.read_sequence(target);
    return std::move(target.out);
  }
};

template <auto Member>
struct MemberOf;
template <typename R, typename T, T R::*Member>
struct MemberOf<Member> {
  using Record = R;
  using Type = T;
};

template <typename T>
struct OptionalInner;
template <typename T>
struct OptionalInner<std::optional<T>> {
  using Type = T;
};

// A member that must be there (null is an error).
template <auto Member>
Field<typename MemberOf<Member>::Record> required_field(std::string_view key) {
  using R = typename MemberOf<Member>::Record;
  using T = typename MemberOf<Member>::Type;
  return {key, Presence::Required, [](R& r, Cursor& c) { r.*Member = Read<T>::read(c); }};
}

// A std::optional member: missing or null is absent.
template <auto Member>
Field<typename MemberOf<Member>::Record> optional_field(std::string_view key) {
  using R = typename MemberOf<Member>::Record;
  using T = typename OptionalInner<typename MemberOf<Member>::Type>::Type;
  return {key, Presence::Optional, [](R& r, Cursor& c) { r.*Member = Read<T>::read(c); }};
}

// A member with a default: missing keeps the default; null is an error.
template <auto Member>
Field<typename MemberOf<Member>::Record> defaulted_field(std::string_view key) {
  using R = typename MemberOf<Member>::Record;
  using T = typename MemberOf<Member>::Type;
  return {key, Presence::Defaulted, [](R& r, Cursor& c) { r.*Member = Read<T>::read(c); }};
}

// Reads a T from a parsed value (a stored row, an IPC argument).
template <typename T>
T read_value(const Json& value) {
  Cursor c(value);
  return Read<T>::read(c);
}

// Reads a T from JSON text; the whole text must be that one value.
template <typename T>
T read_text(std::string_view text) {
  TextState state(text);
  Cursor c(state);
  T result = Read<T>::read(c);
  state.finish();
  return result;
}

}  // namespace qv::strict

namespace qv {

// Every record with a RecordSpec and every enumeration with EnumTexts is also readable through
// the dispatcher's JsonReader (from a parsed argument value).
template <typename T>
  requires requires { strict::RecordSpec<T>::name; } || requires { strict::EnumTexts<T>::texts; }
struct JsonReader<T> {
  static T read(const Json& v) { return strict::read_value<T>(v); }
};

}  // namespace qv

namespace qv::strict {

// ---- writing helpers (compact JSON through qv::Json, members in insertion order) ----

template <typename T>
void write_optional(Json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}
inline void write_flag_if_true(Json& object, const char* key, bool value) {
  if (value) object[key] = true;
}
template <typename E>
std::string_view enum_text(E value) {
  return EnumTexts<E>::texts[static_cast<std::size_t>(value)];
}
// Compact text; never throws (invalid UTF-8 is replaced).
std::string dump_compact(const Json& value);

}  // namespace qv::strict
