// The RESP parser on arbitrary bytes fed in arbitrary pieces: it either refuses the stream or
// yields values that encode and parse back to themselves.
#include <cstddef>
#include <cstdint>
#include <string>

#include "providers/database/redis/resp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::redis;
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 16;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  RespLimits limits;
  limits.max_bulk = 1 << 16;
  limits.max_elements = 1 << 12;
  RespParser parser(limits);
  try {
    for (std::size_t i = 0; i < input.size(); i += step) {
      parser.feed(std::string_view(input).substr(i, step));
      while (auto v = parser.next()) {
        // Compared by their encodings: a NaN never compares equal to itself.
        std::string wire;
        encode_value(*v, wire);
        RespParser again;
        again.feed(wire);
        auto back = again.next();
        if (!back) __builtin_trap();
        std::string rewire;
        encode_value(*back, rewire);
        if (rewire != wire) __builtin_trap();
      }
    }
  } catch (const RespProtocolError&) {
  }
  return 0;
}
