#pragma once
// A Redis key read whole but bounded: what an agent's read of one key takes.
//
// Thread-safety: as the provider that offers it.
#include <cstdint>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace qv {

class RedisBoundedKeyRead {
 public:
  struct Reading {
    std::string type;
    Json value;  // null for a missing key or a type that is not read
    bool truncated = false;
  };
  // The key's type and its value read in pages (a string by ranges), cut once its texts pass
  // `max_bytes` (0: the built-in ceiling of one answer): the value then holds what came before
  // the cut, and `truncated` says so.
  virtual Reading read_key_bounded(std::string_view database, std::string_view key, std::uint64_t max_bytes) = 0;

 protected:
  ~RedisBoundedKeyRead() = default;
};

}  // namespace qv
