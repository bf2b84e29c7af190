#include "support/json_depth.hpp"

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
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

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
};

Json parse_with(std::string_view text, std::size_t limit, BoundedBuilder::Mode mode) {
  Json root;
  BoundedBuilder builder(root, limit, mode);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return Json(Json::value_t::discarded);
  return root;
}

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
  return parse_with(text, limit, BoundedBuilder::Mode::Refuse);
}

Json parse_json_envelope(std::string_view text, std::size_t envelope_levels) {
  return parse_with(text, envelope_levels + kMaxJsonDepth, BoundedBuilder::Mode::Prune);
}

}  // namespace qv
