#include "support/json/json_input.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <istream>
#include <limits>
#include <memory>
#include <optional>
#include <streambuf>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/json/json_text.hpp"
#include "support/text/unicode.hpp"

namespace qv {

namespace {

// Builds the value from the parser's events, as nlohmann's own DOM builder does (a repeated member
// name keeps its first place and takes the last value), with a bound on the open containers.
// Refusing: the first container past the bound stops the parse. Pruning: that container is kept
// empty and every event inside it is dropped. A member is found by a hash of the names once its
// object grows past a few members, so an object of n members is read in time linear in n.
class BoundedBuilder final : public nlohmann::json_sax<Json> {
 public:
  enum class Mode { Refuse, Prune };

  BoundedBuilder(Json& root, std::size_t limit, Mode mode) : root_(root), limit_(limit), mode_(mode) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool value) override { return put(Json(value)); }
  bool number_integer(number_integer_t value) override { return put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return put(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return put(Json(value)); }
  bool string(string_t& value) override { return put(Json(std::move(value))); }
  bool binary(binary_t& value) override { return put(Json::binary(std::move(value))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& key) override {
    if (dropped_ == 0) key_ = std::move(key);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }
  // Why the parse stopped: the parser's message, or empty when the bound was met.
  const std::string& error() const { return error_; }

 private:
  struct Open {
    Json* value;
    std::optional<JsonMemberIndex> members;  // for an object
  };

  // Places a value where the parser stands: the root, the next element, or the last key's member.
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Open& parent = open_.back();
    if (parent.value->is_array()) {
      parent.value->push_back(std::move(value));
      return &parent.value->back();
    }
    Json& member = parent.members->member(std::move(key_));
    member = std::move(value);
    return &member;
  }

  bool put(Json value) {
    if (dropped_ == 0) place(std::move(value));
    return true;
  }

  bool open(Json container) {
    if (dropped_ > 0) {
      ++dropped_;
      return true;
    }
    if (open_.size() >= limit_) {
      if (mode_ == Mode::Refuse) return false;
      place(std::move(container));
      dropped_ = 1;
      return true;
    }
    // Only the innermost open container grows, so the pointers to its ancestors stay valid.
    Json* opened = place(std::move(container));
    Open entry{opened, std::nullopt};
    if (opened->is_object()) entry.members.emplace(*opened);
    open_.push_back(std::move(entry));
    return true;
  }

  bool close() {
    if (dropped_ > 0) {
      --dropped_;
    } else {
      open_.pop_back();
    }
    return true;
  }

  Json& root_;
  const std::size_t limit_;
  const Mode mode_;
  std::vector<Open> open_;
  std::string key_;
  std::size_t dropped_ = 0;  // containers entered inside a pruned one
  std::string error_;
};

// True when no container in the text lies more than `limit` deep. Strings are skipped whole by
// their closing quote, so the scan costs a few instructions per container, not per character.
// Where the text is valid JSON up to a point this counts exactly what the parser would open; a
// text invalid before its first container past the bound is refused by the parser either way.
bool depth_within(std::string_view text, std::size_t limit) {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::size_t depth = 0;
  while (p < end) {
    const char c = *p++;
    if (c == '\0') return true;  // the parser's input ends at a NUL outside strings
    if (c == '"') {
      // The closing quote is the first one after an even run of backslashes.
      for (;;) {
        const void* q = std::memchr(p, '"', static_cast<std::size_t>(end - p));
        if (q == nullptr) return true;  // unterminated: the parser refuses it
        const char* quote = static_cast<const char*>(q);
        std::size_t slashes = 0;
        for (const char* b = quote; b > p && b[-1] == '\\'; --b) ++slashes;
        p = quote + 1;
        if (slashes % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return true;
}

Json parse_with(std::string_view text, std::size_t limit, BoundedBuilder::Mode mode) {
  Json root;
  BoundedBuilder builder(root, limit, mode);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return Json(Json::value_t::discarded);
  return root;
}

// Hands every event on to the caller's handler, refusing the first container past the bound.
class DepthGate final : public JsonEvents {
 public:
  DepthGate(JsonEvents& inner, std::size_t limit, std::function<void()> on_event)
      : inner_(inner), limit_(limit), on_event_(std::move(on_event)) {}

  bool null() override { return seen() && inner_.null(); }
  bool boolean(bool v) override { return seen() && inner_.boolean(v); }
  bool number_integer(number_integer_t v) override { return seen() && inner_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return seen() && inner_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) override { return seen() && inner_.number_float(v, s); }
  bool string(string_t& v) override { return seen() && inner_.string(v); }
  bool binary(binary_t& v) override { return seen() && inner_.binary(v); }
  bool key(string_t& v) override { return seen() && inner_.key(v); }
  bool start_object(std::size_t n) override { return enter() && inner_.start_object(n); }
  bool start_array(std::size_t n) override { return enter() && inner_.start_array(n); }
  bool end_object() override { return leave() && inner_.end_object(); }
  bool end_array() override { return leave() && inner_.end_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  // After the parse answered false: throws for a refusal; a stop of the handler's own is quiet.
  void raise() const {
    if (too_deep_) throw JsonParseError(std::string(kJsonDepthExceeded));
    if (!error_.empty()) throw JsonParseError(error_);
  }

 private:
  bool seen() {
    if (on_event_) on_event_();
    return true;
  }
  bool enter() {
    seen();
    if (depth_ >= limit_) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  bool leave() {
    seen();
    --depth_;
    return true;
  }

  JsonEvents& inner_;
  const std::size_t limit_;
  std::function<void()> on_event_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

// A text read from a source chunk by chunk, for the parser's stream input; counts what it hands
// out between two events.
class SourceBuffer final : public std::streambuf {
 public:
  SourceBuffer(const JsonTextSource& source, std::uint64_t max_gap) : source_(source), max_gap_(max_gap) {}
  // The position of the event: what was handed out before it.
  void event() { mark_ = delivered_ - static_cast<std::uint64_t>(egptr() - gptr()); }

 protected:
  int_type underflow() override {
    if (gptr() != nullptr && gptr() < egptr()) return traits_type::to_int_type(*gptr());
    chunk_.clear();
    while (chunk_.empty()) {
      if (ended_ || !source_(chunk_)) {
        ended_ = true;
        if (chunk_.empty()) return traits_type::eof();
      }
    }
    // Everything before this chunk has been read without an event since the mark.
    if (delivered_ - mark_ > max_gap_) {
      throw JsonParseError(fmt::format("a JSON token is longer than {} bytes", max_gap_));
    }
    delivered_ += chunk_.size();
    setg(chunk_.data(), chunk_.data(), chunk_.data() + chunk_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  const JsonTextSource& source_;
  const std::uint64_t max_gap_;
  std::uint64_t delivered_ = 0;
  std::uint64_t mark_ = 0;
  bool ended_ = false;
  std::string chunk_;
};

}  // namespace

bool json_deeper_than(const Json& value, std::size_t limit) {
  // Each entry is a container and how many containers hold it, itself included.
  std::vector<std::pair<const Json*, std::size_t>> pending;
  if (value.is_structured()) pending.emplace_back(&value, 1);
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > limit) return true;
    for (const auto& child : *node) {
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

namespace {
// Objects with at most this many members are searched in order.
constexpr std::size_t kScanMembers = 16;
}  // namespace

JsonMemberIndex::JsonMemberIndex(Json& object) : object_(&object) {}
JsonMemberIndex::~JsonMemberIndex() = default;
JsonMemberIndex::JsonMemberIndex(JsonMemberIndex&&) noexcept = default;
JsonMemberIndex& JsonMemberIndex::operator=(JsonMemberIndex&&) noexcept = default;

Json& JsonMemberIndex::member(std::string name) {
  // The object's vector itself: appending there skips the map's own search.
  auto& members = static_cast<Json::object_t::Container&>(object_->get_ref<Json::object_t&>());
  if (!names_) {
    for (auto& [known, value] : members) {
      if (known == name) return value;
    }
    if (members.size() >= kScanMembers) {
      names_ = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = 0; i < members.size(); ++i) names_->emplace(members[i].first, i);
    }
  } else if (auto it = names_->find(name); it != names_->end()) {
    return members[it->second].second;
  }
  if (names_) names_->emplace(name, members.size());
  members.emplace_back(std::move(name), nullptr);
  return members.back().second;
}

JsonValueBuilder::JsonValueBuilder(Json& root)
    : builder_(std::make_unique<BoundedBuilder>(root, std::numeric_limits<std::size_t>::max(),
                                                BoundedBuilder::Mode::Refuse)) {}
JsonValueBuilder::~JsonValueBuilder() = default;
bool JsonValueBuilder::null() { return builder_->null(); }
bool JsonValueBuilder::boolean(bool value) { return builder_->boolean(value); }
bool JsonValueBuilder::number_integer(number_integer_t value) { return builder_->number_integer(value); }
bool JsonValueBuilder::number_unsigned(number_unsigned_t value) { return builder_->number_unsigned(value); }
bool JsonValueBuilder::number_float(number_float_t value, const string_t& text) {
  return builder_->number_float(value, text);
}
bool JsonValueBuilder::string(string_t& value) { return builder_->string(value); }
bool JsonValueBuilder::binary(binary_t& value) { return builder_->binary(value); }
bool JsonValueBuilder::start_object(std::size_t n) { return builder_->start_object(n); }
bool JsonValueBuilder::key(string_t& name) { return builder_->key(name); }
bool JsonValueBuilder::end_object() { return builder_->end_object(); }
bool JsonValueBuilder::start_array(std::size_t n) { return builder_->start_array(n); }
bool JsonValueBuilder::end_array() { return builder_->end_array(); }
bool JsonValueBuilder::parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& e) {
  return builder_->parse_error(at, token, e);
}

Json parse_json_bounded(std::string_view text, std::size_t limit) {
  // Past the bound nothing is parsed.
  if (!depth_within(text, limit)) return Json(Json::value_t::discarded);
  Json root;
  BoundedBuilder builder(root, limit, BoundedBuilder::Mode::Refuse);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return Json(Json::value_t::discarded);
  return root;
}

Json parse_json_checked(std::string_view text, std::size_t limit) {
  // The builder also tells which refusal comes first past the bound: a syntax error, a number
  // out of range, or the depth.
  Json root;
  BoundedBuilder builder(root, limit, BoundedBuilder::Mode::Refuse);
  if (Json::sax_parse(text.begin(), text.end(), &builder)) return root;
  throw JsonParseError(builder.error().empty() ? std::string(kJsonDepthExceeded) : builder.error());
}

bool json_text_accepted(std::string_view text, std::size_t limit) {
  struct Acceptor final : JsonEvents {
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool key(string_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_object() override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  } accept;
  try {
    return parse_json_events(text, accept, limit);
  } catch (const JsonParseError&) {
    return false;
  }
}

bool parse_json_events(std::string_view text, JsonEvents& handler, std::size_t limit) {
  DepthGate gate(handler, limit, nullptr);
  if (Json::sax_parse(text.begin(), text.end(), &gate)) return true;
  gate.raise();
  return false;
}

bool parse_json_events(std::istream& in, JsonEvents& handler, std::size_t limit) {
  DepthGate gate(handler, limit, nullptr);
  if (Json::sax_parse(in, &gate)) return true;
  gate.raise();
  return false;
}

bool parse_json_events(const JsonTextSource& source, JsonEvents& handler, std::size_t limit,
                       std::uint64_t max_gap_bytes) {
  SourceBuffer buffer(source, max_gap_bytes);
  std::istream in(&buffer);
  DepthGate gate(handler, limit, [&buffer] { buffer.event(); });
  if (Json::sax_parse(in, &gate)) return true;
  gate.raise();
  return false;
}

// ---- quick reading ----

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// How many of the eight bytes at p a string's body takes as they are, up to the first quote,
// backslash, control character or byte of a multi-byte character (8 when there is none).
std::size_t plain_bytes(const char* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, 8);
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t slash = w ^ (kOnes * '\\');
  // (x - 1) & ~x marks a zero byte; with no high bit set, x - 0x20 marks a byte below 0x20. A
  // borrow can only mark bytes after a true mark, so the lowest mark is a true one.
  const std::uint64_t marked =
      (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | (w - kOnes * 0x20) | w) & kHighs;
  if (marked == 0) return 8;
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(__builtin_ctzll(marked)) / 8;
  } else {
    return 0;
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at p, or -1.
int hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(p[i]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A string's body from just after its opening quote: the position after the closing quote, or
// null for a string the parser refuses (or an unterminated one). Escapes are checked as the
// parser checks them; `escaped` tells whether any was met, `high` whether any byte is not ASCII.
const char* scan_string(const char* p, const char* end, bool& escaped, bool& high) {
  for (;;) {
    while (end - p >= 8) {
      const std::size_t plain = plain_bytes(p);
      p += plain;
      if (plain < 8) break;
    }
    if (p >= end) return nullptr;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p + 1;
    if (c == '\\') {
      escaped = true;
      if (end - p < 2) return nullptr;
      switch (p[1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          p += 2;
          continue;
        case 'u': {
          const int unit = hex4(p + 2, end);
          if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return nullptr;
          p += 6;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return nullptr;
            const int low = hex4(p + 2, end);
            if (low < 0xDC00 || low > 0xDFFF) return nullptr;
            p += 6;
          }
          continue;
        }
        default:
          return nullptr;
      }
    }
    if (c < 0x20) return nullptr;
    if (c >= 0x80) high = true;
    ++p;
  }
}

// An integer of at most 18 digits: the position after it, or null (a fraction or an exponent
// included, which the quick reading leaves to the parser).
const char* scan_integer(const char* p, const char* end) {
  if (p < end && *p == '-') ++p;
  const char* const digits = p;
  if (p >= end) return nullptr;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (p < end && *p >= '0' && *p <= '9') ++p;
  } else {
    return nullptr;
  }
  if (p - digits > 18) return nullptr;
  if (p < end && (*p == '.' || *p == 'e' || *p == 'E' || (*p >= '0' && *p <= '9'))) return nullptr;
  return p;
}

}  // namespace

JsonQuickReader::JsonQuickReader(std::initializer_list<std::string_view> routes) {
  if (routes.size() > 32) throw std::invalid_argument("a quick JSON reader takes at most 32 routes");
  for (std::string_view route : routes) {
    std::vector<Step> steps;
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = route.find('/', start);
      const std::string_view name =
          route.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (name.empty()) throw std::invalid_argument("an empty step in a JSON route");
      Step step;
      if (name.find_first_not_of("0123456789") == std::string_view::npos) {
        step.is_element = true;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), step.element);
        if (ec != std::errc() || end != name.data() + name.size()) {
          throw std::invalid_argument("an element index out of range in a JSON route");
        }
      } else {
        step.member = std::string(name);
      }
      steps.push_back(std::move(step));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    routes_.push_back(std::move(steps));
  }
  found_.resize(routes_.size());
  decoded_.resize(routes_.size());
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    if (routes_[i].size() <= kQuickDepth) ends_at_[routes_[i].size()] |= 1U << i;
  }
}

bool JsonQuickReader::read(std::string_view text) {
  for (Found& f : found_) f = Found{};
  struct Frame {
    bool object;
    std::uint32_t deeper;  // routes that go on into an item
    std::uint32_t here;    // routes that end at this container
    std::size_t count;     // items before the current one
    std::size_t members_from;
    const char* start;
  };
  // Only what has been written is read: no need to clear them for each text.
  std::array<Frame, kQuickDepth> frames;
  std::array<std::string_view, kQuickMembers> members;
  std::size_t open = 0;
  std::size_t member_count = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  auto blank = [&] {
    while (p < end && is_blank(*p)) ++p;
  };
  auto set = [&](std::uint32_t routes, Kind kind, std::string_view value) {
    for (; routes != 0; routes &= routes - 1) found_[static_cast<std::size_t>(__builtin_ctz(routes))] = {kind, value};
  };

  // The routes whose steps so far lead to the value at p.
  std::uint32_t arriving = routes_.size() == 32 ? ~0U : (1U << routes_.size()) - 1;
  blank();
  for (;;) {
    const std::uint32_t here = arriving & ends_at_[open];
    const std::uint32_t deeper = arriving & ~here;
    if (p >= end) return false;
    const char* const start = p;
    bool item = false;  // a container was opened with an item to read
    switch (*p) {
      case '{':
      case '[': {
        if (open == kQuickDepth) return false;
        const bool object = *p == '{';
        ++p;
        blank();
        if (p < end && *p == (object ? '}' : ']')) {
          ++p;
          set(here, object ? Kind::Object : Kind::Array, std::string_view(start, static_cast<std::size_t>(p - start)));
        } else {
          frames[open++] = Frame{object, deeper, here, 0, member_count, start};
          item = true;
        }
        break;
      }
      case '"': {
        bool escaped = false, high = false;
        const char* after = scan_string(p + 1, end, escaped, high);
        if (after == nullptr) return false;
        const std::string_view body(p + 1, static_cast<std::size_t>(after - p - 2));
        if (high && !is_valid_utf8(body)) return false;
        p = after;
        for (std::uint32_t m = here; m != 0; m &= m - 1) {
          const auto i = static_cast<std::size_t>(__builtin_ctz(m));
          if (escaped) {
            decoded_[i].clear();
            json::read_string(std::string_view(body.data() - 1, body.size() + 2), decoded_[i]);
            found_[i] = {Kind::String, decoded_[i]};
          } else {
            found_[i] = {Kind::String, body};
          }
        }
        break;
      }
      case 't':
      case 'f':
      case 'n': {
        const std::string_view word = *p == 't' ? "true" : *p == 'f' ? "false" : "null";
        if (static_cast<std::size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word) return false;
        p += word.size();
        set(here, *start == 'n' ? Kind::Null : Kind::Boolean, word);
        break;
      }
      default: {
        const char* after = scan_integer(p, end);
        if (after == nullptr) return false;
        p = after;
        set(here, Kind::Number, std::string_view(start, static_cast<std::size_t>(p - start)));
        break;
      }
    }

    // After a whole value: close what ends here, up to the next item.
    while (!item) {
      blank();
      if (open == 0) return p == end;
      Frame& f = frames[open - 1];
      if (p >= end) return false;
      if (*p == ',') {
        ++p;
        blank();
        ++f.count;
        item = true;
      } else if (*p == (f.object ? '}' : ']')) {
        ++p;
        set(f.here, f.object ? Kind::Object : Kind::Array, std::string_view(f.start, static_cast<std::size_t>(p - f.start)));
        member_count = f.members_from;
        --open;
      } else {
        return false;
      }
    }

    // The next item of the innermost container: which routes lead into it.
    const Frame& f = frames[open - 1];
    const std::size_t step = open - 1;
    arriving = 0;
    if (f.object) {
      if (p >= end || *p != '"') return false;
      bool escaped = false, high = false;
      const char* after = scan_string(p + 1, end, escaped, high);
      if (after == nullptr || escaped) return false;
      const std::string_view name(p + 1, static_cast<std::size_t>(after - p - 2));
      if (high && !is_valid_utf8(name)) return false;
      for (std::size_t k = f.members_from; k < member_count; ++k) {
        if (members[k] == name) return false;  // the parser keeps the last one: left to it
      }
      if (member_count == kQuickMembers) return false;
      members[member_count++] = name;
      p = after;
      blank();
      if (p >= end || *p != ':') return false;
      ++p;
      blank();
      for (std::uint32_t m = f.deeper; m != 0; m &= m - 1) {
        const auto i = static_cast<std::size_t>(__builtin_ctz(m));
        const Step& s = routes_[i][step];
        if (!s.is_element && s.member == name) arriving |= 1U << i;
      }
    } else {
      for (std::uint32_t m = f.deeper; m != 0; m &= m - 1) {
        const auto i = static_cast<std::size_t>(__builtin_ctz(m));
        const Step& s = routes_[i][step];
        if (s.is_element && s.element == f.count) arriving |= 1U << i;
      }
    }
  }
}

Json parse_json_envelope(std::string_view text, std::size_t envelope_levels) {
  return parse_with(text, envelope_levels + kMaxJsonDepth, BoundedBuilder::Mode::Prune);
}

}  // namespace qv
