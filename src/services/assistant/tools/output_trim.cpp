#include "services/assistant/tools/output_trim.hpp"

namespace qv::assistant {

namespace {

constexpr std::string_view kPreviewReason = "result exceeded byte cap and had no array field to trim";

std::string compact_text(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception&) {
    return {};
  }
}

// The longest prefix of at most max bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::uint64_t compact_json_size(const Json& value) { return compact_text(value).size(); }

TrimOutcome trim_tool_output(Json value, std::optional<std::string_view> payload_key) {
  const std::uint64_t size = compact_json_size(value);
  TrimOutcome out;
  out.original_bytes = size;
  if (size <= kToolOutputCap) {
    out.returned_bytes = size;
    out.value = std::move(value);
    return out;
  }
  if (value.is_object()) {
    std::optional<std::string> chosen;
    std::size_t n = 0;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!it.value().is_array()) continue;
      if (payload_key && it.key() != *payload_key) continue;
      if (!chosen || it.value().size() >= n) {
        chosen = it.key();
        n = it.value().size();
      }
    }
    if (chosen && n >= 1) {
      Json array = std::move(value[*chosen]);
      std::size_t keep = n;
      while (true) {
        Json copy = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
          if (it.key() == *chosen) {
            copy[it.key()] = Json(array.begin(), array.begin() + static_cast<std::ptrdiff_t>(keep));
          } else {
            copy[it.key()] = it.value();
          }
        }
        const std::uint64_t copy_size = compact_json_size(copy);
        if (copy_size <= kToolOutputCap) {
          out.value = std::move(copy);
          out.trimmed_array = TrimmedArray{*chosen, keep, n};
          out.returned_bytes = copy_size;
          out.truncated = true;
          return out;
        }
        const std::size_t step = std::max<std::size_t>(keep / 10, 1);
        if (step >= keep) break;
        keep -= step;
      }
      value[*chosen] = std::move(array);
    }
  }
  Json preview = Json::object();
  preview["truncated"] = true;
  preview["reason"] = kPreviewReason;
  preview["original_bytes"] = size;
  preview["preview"] = std::string(utf8_prefix(compact_text(value), kToolPreviewCap));
  out.returned_bytes = compact_json_size(preview);
  out.value = std::move(preview);
  out.truncated = true;
  return out;
}

Json trim_record_json(const TrimOutcome& outcome) {
  Json r = Json::object();
  r["truncated"] = outcome.truncated;
  r["original_bytes"] = outcome.original_bytes;
  r["returned_bytes"] = outcome.returned_bytes;
  if (outcome.trimmed_array) {
    Json t = Json::object();
    t["key"] = outcome.trimmed_array->key;
    t["kept"] = outcome.trimmed_array->kept;
    t["original_len"] = outcome.trimmed_array->original_len;
    r["trimmed_array"] = std::move(t);
  } else {
    r["trimmed_array"] = nullptr;
  }
  return r;
}

}  // namespace qv::assistant
