// Feeds arbitrary text to the JSON readers: the bounded parse, the transports' envelope parse and
// the strict record readers. None may crash, throw anything but its reading error, or hand back a
// value nested deeper than its bound. Traps on a broken invariant.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "domain/connections/connection_config.hpp"
#include "domain/table_filters/table_filter.hpp"
#include "support/json_depth.hpp"
#include "support/json_read.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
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

  reads_or_refuses([&] { qv::connection_config_from_json(text); });
  reads_or_refuses([&] { qv::parse_filter_config(text); });
  if (!enveloped.is_discarded()) {
    reads_or_refuses([&] { qv::connection_config_from_value(enveloped); });
    reads_or_refuses([&] { qv::JsonReader<qv::Json>::read(enveloped); });
  }
  return 0;
}
