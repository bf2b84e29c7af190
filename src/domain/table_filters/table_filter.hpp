#pragma once
// Saved quick filters of one table: the filter records, their strict JSON reading and their
// compact JSON writing. The back end stores and returns them; it never applies them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/strict_json.hpp"
#include "support/time.hpp"

namespace qv {

enum class FilterOperator : std::uint8_t { Eq, NotEq, Gt, Lt, Gte, Lte, Like, In, IsNull, IsNotNull };

enum class LogicOperator : std::uint8_t { And, Or };

struct Filter {
  std::string id;
  std::string column;
  FilterOperator filter_operator = FilterOperator::Eq;
  std::string value;
  bool enabled = false;
  // How this filter joins the one before it; absent is null.
  std::optional<LogicOperator> logic_operator;

  bool operator==(const Filter&) const = default;
};

struct FilterConfig {
  std::vector<Filter> filters;

  bool operator==(const FilterConfig&) const = default;
};

// One saved record per (connection, database, table).
struct TableFilterState {
  std::string id;
  std::string connection_id;
  std::string database_name;
  std::string table_name;
  FilterConfig filters;
  bool show_filters = false;
  UtcTime created_at;
  UtcTime updated_at;
};

// Reads a FilterConfig from JSON text: keys in any order, unknown keys skipped, a missing or
// repeated key, a wrongly typed value or an unknown operator text refused. Throws JsonReadError.
FilterConfig parse_filter_config(std::string_view text);

Json filter_config_to_json(const FilterConfig& config);
// Compact text with the keys in record order and logicOperator written as null when absent.
std::string write_filter_config(const FilterConfig& config);

// The answer record, with snake_case keys and times in RFC 3339 with the suffix Z.
Json table_filter_state_to_json(const TableFilterState& state);

}  // namespace qv

namespace qv::strict {

template <>
struct EnumTexts<FilterOperator> {
  static constexpr std::array<std::string_view, 10> texts{"=",    "!=", ">",       "<",          ">=",
                                                          "<=",   "LIKE", "IN", "IS NULL", "IS NOT NULL"};
};

template <>
struct EnumTexts<LogicOperator> {
  static constexpr std::array<std::string_view, 2> texts{"AND", "OR"};
};

template <>
struct RecordSpec<Filter> {
  static constexpr std::string_view name = "Filter";
  static const auto& fields() {
    static const std::array kFields{required_field<&Filter::id>("id"),
                                    required_field<&Filter::column>("column"),
                                    required_field<&Filter::filter_operator>("operator"),
                                    required_field<&Filter::value>("value"),
                                    required_field<&Filter::enabled>("enabled"),
                                    optional_field<&Filter::logic_operator>("logicOperator")};
    return kFields;
  }
};

template <>
struct RecordSpec<FilterConfig> {
  static constexpr std::string_view name = "FilterConfig";
  static const auto& fields() {
    static const std::array kFields{required_field<&FilterConfig::filters>("filters")};
    return kFields;
  }
};

}  // namespace qv::strict
