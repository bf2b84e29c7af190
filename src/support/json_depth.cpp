#include "support/json_depth.hpp"

#include <fmt/format.h>

#include <cstring>
#include <istream>
#include <streambuf>
#include <utility>
#include <vector>

namespace qv {

namespace {

// Builds the value from the parser's events, as nlohmann's own DOM builder does, with a bound on
// the open containers. Refusing: the first container past the bound stops the parse. Pruning: that
// container is kept empty and every event inside it is dropped.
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
  // Places a value where the parser stands: the root, the next element, or the last key's member.
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& member = parent[key_];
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
    open_.push_back(place(std::move(container)));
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
  std::vector<Json*> open_;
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

Json parse_json_bounded(std::string_view text, std::size_t limit) {
  // Within the bound the library's own builder makes the value; past it nothing is parsed.
  if (!depth_within(text, limit)) return Json(Json::value_t::discarded);
  return Json::parse(text.begin(), text.end(), nullptr, false);
}

Json parse_json_checked(std::string_view text, std::size_t limit) {
  if (depth_within(text, limit)) {
    try {
      return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {  // a syntax error, or a number out of range
      throw JsonParseError(e.what());
    }
  }
  // Past the bound: the event builder tells which refusal comes first.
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

Json parse_json_envelope(std::string_view text, std::size_t envelope_levels) {
  return parse_with(text, envelope_levels + kMaxJsonDepth, BoundedBuilder::Mode::Prune);
}

}  // namespace qv
