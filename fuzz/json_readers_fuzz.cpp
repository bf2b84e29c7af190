// Feeds arbitrary text to the JSON readers: the bounded parse, the transports' envelope parse, the
// quick reading of known shapes and the strict record readers. None may crash, throw anything but
// its reading error, or hand back a value nested deeper than its bound; what the quick reading
// accepts, the bounded parse accepts with the same values. Traps on a broken invariant.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "domain/connections/connection_config.hpp"
#include "domain/table_filters/table_filter.hpp"
#include "support/json/json_input.hpp"
#include "support/json_read.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The value at a route ("a/0/b"), or null when the route leads nowhere.
const qv::Json* at_route(const qv::Json& root, std::string_view route) {
  const qv::Json* v = &root;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = route.find('/', start);
    const std::string step(route.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (step.find_first_not_of("0123456789") == std::string::npos) {
      const std::size_t index = std::stoul(step);
      if (!v->is_array() || index >= v->size()) return nullptr;
      v = &(*v)[index];
    } else {
      if (!v->is_object() || !v->contains(step)) return nullptr;
      v = &(*v)[step];
    }
    if (slash == std::string_view::npos) return v;
    start = slash + 1;
  }
}

// What the quick reader accepts, the bounded parse accepts with the same values at its routes.
void quick_agrees(std::string_view text, const qv::Json& bounded) {
  static constexpr std::string_view kRoutes[] = {"a", "a/0", "a/b", "0", "0/a", "choices/0/delta/content", "b/0/0"};
  static qv::JsonQuickReader quick{kRoutes[0], kRoutes[1], kRoutes[2], kRoutes[3], kRoutes[4], kRoutes[5], kRoutes[6]};
  if (!quick.read(text)) return;
  check(!bounded.is_discarded());
  for (std::size_t i = 0; i < std::size(kRoutes); ++i) {
    const qv::Json* want = at_route(bounded, kRoutes[i]);
    const auto& got = quick[i];
    check((want == nullptr) == (got.kind == qv::JsonQuickReader::Kind::Missing));
    if (want == nullptr) continue;
    if (want->is_string()) {
      check(got.kind == qv::JsonQuickReader::Kind::String && got.text == want->get<std::string>());
    } else {
      check(got.kind != qv::JsonQuickReader::Kind::String && qv::parse_json_bounded(got.text) == *want);
    }
  }
}

template <typename F>
void reads_or_refuses(F&& read) {
  try {
    read();
  } catch (const qv::JsonReadError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks how many envelope levels the transport reads around a payload.
  const std::size_t envelope = data[0] % 4;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const qv::Json bounded = qv::parse_json_bounded(text);
  const qv::Json enveloped = qv::parse_json_envelope(text, envelope);
  const bool valid = qv::Json::accept(text.begin(), text.end());
  check(enveloped.is_discarded() == !valid);
  if (!bounded.is_discarded()) {
    check(valid);
    check(!qv::json_deeper_than(bounded, qv::kMaxJsonDepth));
    check(enveloped == bounded);
  } else if (valid) {
    // Refused although well formed: only for nesting, which the envelope keeps one level past.
    check(qv::json_deeper_than(enveloped, qv::kMaxJsonDepth));
  }
  if (valid) check(!qv::json_deeper_than(enveloped, envelope + qv::kMaxJsonDepth + 1));
  quick_agrees(text, bounded);

  reads_or_refuses([&] { qv::connection_config_from_json(text); });
  reads_or_refuses([&] { qv::parse_filter_config(text); });
  if (!enveloped.is_discarded()) {
    reads_or_refuses([&] { qv::connection_config_from_value(enveloped); });
    reads_or_refuses([&] { qv::JsonReader<qv::Json>::read(enveloped); });
  }
  return 0;
}
