#pragma once
// The compiled-in, numbered migrations of the application store, in ascending version order.
#include <cstdint>
#include <span>
#include <string_view>

namespace qv {

struct Migration {
  std::string_view name;
  std::string_view sql;  // one batch of statements
  std::uint32_t version;
};

std::span<const Migration> migrations();

}  // namespace qv
