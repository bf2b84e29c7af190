#include "providers/database/mysql/provider_internals.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "support/sql/lexer.hpp"
#include "support/json/json_input.hpp"

namespace qv::my {

namespace {

bool block_key(std::string_view key) {
  return key == "query_block" || key == "ordering_operation" || key == "grouping_operation" ||
         key == "duplicates_removal" || key == "materialized_from_subquery";
}

std::optional<double> number_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (!s.empty() && end == s.c_str() + s.size()) return d;
  }
  return std::nullopt;
}

PlanNode table_node(const Json& v) {
  PlanNode node;
  std::string access = "table";
  if (v.is_object() && v.contains("access_type") && v["access_type"].is_string()) {
    access = v["access_type"].get<std::string>();
  }
  node.label = access + " scan";
  if (!v.is_object()) return node;
  std::vector<std::string> parts;
  if (v.contains("table_name") && v["table_name"].is_string()) parts.push_back(v["table_name"].get<std::string>());
  if (v.contains("key") && v["key"].is_string()) parts.push_back("key: " + v["key"].get<std::string>());
  if (!parts.empty()) {
    std::string detail = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) detail += " \xC2\xB7 " + parts[i];
    node.detail = detail;
  }
  if (v.contains("rows_examined_per_scan")) {
    if (auto d = number_of(v["rows_examined_per_scan"])) {
      std::int64_t rows = 0;
      if (std::isnan(*d)) {
        rows = 0;
      } else if (*d >= 9.2233720368547758e18) {
        rows = std::numeric_limits<std::int64_t>::max();
      } else if (*d <= -9.2233720368547758e18) {
        rows = std::numeric_limits<std::int64_t>::min();
      } else {
        rows = static_cast<std::int64_t>(*d);
      }
      node.metrics.push_back(PlanMetric{"rows", std::to_string(rows)});
    }
  }
  if (v.contains("cost_info") && v["cost_info"].is_object() && v["cost_info"].contains("read_cost")) {
    if (auto d = number_of(v["cost_info"]["read_cost"])) node.metrics.push_back(PlanMetric{"cost", fmt::format("{:.2f}", *d)});
  }
  return node;
}

PlanNode block_node(std::string_view label, const Json& v) {
  PlanNode node;
  node.label = std::string(label);
  if (!v.is_object()) return node;
  for (const auto& [key, value] : v.items()) {
    if (key == "table") {
      node.children.push_back(table_node(value));
    } else if (key == "nested_loop") {
      if (!value.is_array()) continue;
      for (const auto& element : value) {
        if (element.is_object() && element.contains("table")) node.children.push_back(table_node(element["table"]));
      }
    } else if (block_key(key)) {
      node.children.push_back(block_node(key, value));
    }
  }
  return node;
}

}  // namespace

std::string value_to_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

ExplainResult parse_mysql_explain(std::string_view sql, const std::vector<ResultRow>& rows) {
  ExplainResult out;
  out.query = std::string(sql);
  out.format = "json";
  if (!rows.empty() && !rows.front().empty()) out.raw = value_to_text(rows.front().front());
  Json plan = parse_json_bounded(out.raw, kMaxWrittenJsonDepth);
  if (!plan.is_discarded() && plan.is_object() && plan.contains("query_block")) {
    out.tree = block_node("query_block", plan["query_block"]);
  }
  return out;
}

std::string hex_literal(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  if (text.empty()) return "''";
  std::string out = "_utf8mb4 X'";
  out.reserve(text.size() * 2 + 12);
  for (unsigned char c : text) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  out.push_back('\'');
  return out;
}

namespace {

std::string literal_of(const BindValue& v) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "NULL";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "TRUE" : "FALSE";
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          if (!std::isfinite(x)) return "NULL";
          return fmt::format("{}", x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return hex_literal(x);
        } else if constexpr (std::is_same_v<T, BindBytes>) {
          return hex_literal(std::string(x.data.begin(), x.data.end()));
        } else if constexpr (std::is_same_v<T, BindJson> || std::is_same_v<T, BindEjson>) {
          return hex_literal(x.json_text());
        } else if constexpr (std::is_same_v<T, BindArray>) {
          return "NULL";
        } else {
          return hex_literal(x.text);
        }
      },
      v.value);
}

}  // namespace

std::string inline_bound_values(std::string_view sql, const std::vector<BindValue>& params) {
  sql::LexResult lexed = sql::lex_sql(sql, ParserDialect::MySql);
  std::string out;
  std::size_t pos = 0;
  std::size_t next = 0;
  for (const auto& tok : lexed.tokens) {
    if (tok.kind != sql::TokenKind::Parameter || sql.substr(tok.begin, tok.end - tok.begin) != "?") continue;
    if (next >= params.size()) break;
    out.append(sql.substr(pos, tok.begin - pos));
    out += literal_of(params[next++]);
    pos = tok.end;
  }
  out.append(sql.substr(pos));
  return out;
}

bool is_charset_token(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

}  // namespace qv::my
