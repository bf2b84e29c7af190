/*
 * Turns saved table filters into JSON and back: reading is left to the strict reader, while
 * writing builds the tree by hand, so a new Filter field must be added to the writer here as well
 * as to its record spec.
 */
#include "domain/table_filters/table_filter.hpp"

namespace qv {

FilterConfig parse_filter_config(std::string_view text) { return strict::read_text<FilterConfig>(text); }

Json filter_config_to_json(const FilterConfig& config) {
  // Starting as an array makes a config without filters write an empty list, not null.
  Json list = Json::array();
  for (const auto& f : config.filters) {
    Json item = Json::object();
    item["id"] = f.id;
    item["column"] = f.column;
    item["operator"] = std::string(strict::enum_text(f.filter_operator));
    item["value"] = f.value;
    item["enabled"] = f.enabled;
    // The key is written even when there is no operator, with null as its value.
    item["logicOperator"] = f.logic_operator ? Json(std::string(strict::enum_text(*f.logic_operator))) : Json(nullptr);
    list.push_back(std::move(item));
  }
  Json out = Json::object();
  out["filters"] = std::move(list);
  return out;
}

std::string write_filter_config(const FilterConfig& config) {
  return strict::dump_compact(filter_config_to_json(config));
}

Json table_filter_state_to_json(const TableFilterState& state) {
  Json out = Json::object();
  out["id"] = state.id;
  out["connection_id"] = state.connection_id;
  out["database_name"] = state.database_name;
  out["table_name"] = state.table_name;
  out["filters"] = filter_config_to_json(state.filters);
  out["show_filters"] = state.show_filters;
  out["created_at"] = format_rfc3339(state.created_at);
  out["updated_at"] = format_rfc3339(state.updated_at);
  return out;
}

}  // namespace qv
