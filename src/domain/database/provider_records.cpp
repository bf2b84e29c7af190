/*
 * Turns provider records into JSON objects and wipes secrets held in strings. Plan trees are
 * converted by recursion. An absent optional value is written as null for table properties, while
 * the other records leave its key out. No state is kept between calls.
 */
#include "domain/database/provider_records.hpp"

#include <openssl/crypto.h>

namespace qv {

void wipe_string(std::string& text) noexcept {
  // Must run before clear(), after which size() is 0 and nothing would be overwritten. A plain
  // memset could be optimised away here.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
  text.shrink_to_fit();
}

void wipe_string(std::optional<std::string>& text) noexcept {
  // reset() alone would free the string with its bytes still in memory.
  if (text) wipe_string(*text);
  text.reset();
}

void ColumnEngineDetails::annotate(ColumnDescriptor&) const {}

void ProviderOptions::wipe() noexcept {
  if (tls) wipe_string(tls->client_key_password);
}

ProviderOptions default_provider_options() { return ProviderOptions{}; }

std::string_view cancel_outcome_name(CancelOutcome outcome) {
  switch (outcome) {
    case CancelOutcome::Confirmed: return "confirmed";
    case CancelOutcome::Requested: return "requested";
    case CancelOutcome::TooLate: return "too_late";
    case CancelOutcome::Unconfirmed: return "unconfirmed";
    case CancelOutcome::NotTracked: return "not_tracked";
  }
  // Reached only by a value outside the enum; it answers with the name of CancelResult's default
  // outcome.
  return "requested";
}

Json to_json(const CancelResult& result) {
  Json j = Json::object();
  j["partialExecutionPossible"] = result.partial_execution_possible;
  j["transactionRolledBack"] = result.transaction_rolled_back;
  j["outcome"] = std::string(cancel_outcome_name(result.outcome));
  return j;
}

Json to_json(const PlanNode& node) {
  Json j = Json::object();
  j["label"] = node.label;
  if (node.detail) j["detail"] = *node.detail;
  // Empty lists are left out.
  if (!node.metrics.empty()) {
    Json metrics = Json::array();
    // An array of pairs keeps the order of the metrics and repeated keys: two metrics named "rows"
    // stay two entries.
    for (const auto& m : node.metrics) metrics.push_back(Json{{"key", m.key}, {"value", m.value}});
    j["metrics"] = std::move(metrics);
  }
  if (!node.children.empty()) {
    Json children = Json::array();
    // Recursion goes as deep as the plan does; a leaf ends it, since its empty child list skips
    // this block.
    for (const auto& c : node.children) children.push_back(to_json(c));
    j["children"] = std::move(children);
  }
  return j;
}

Json to_json(const ExplainResult& result) {
  Json j = Json::object();
  j["query"] = result.query;
  j["format"] = result.format;
  j["raw"] = result.raw;
  if (result.tree) j["tree"] = to_json(*result.tree);
  return j;
}

namespace {
template <typename T>
void put_opt(Json& j, const char* key, const std::optional<T>& v) {
  // Tests presence, not the value: a size of 0 is written as 0, and only nullopt leaves the key
  // out.
  if (v) j[key] = *v;
}
}  // namespace

Json to_json(const DatabaseInfo& info) {
  Json j = Json::object();
  j["name"] = info.name;
  put_opt(j, "size", info.size);
  put_opt(j, "tableCount", info.table_count);
  put_opt(j, "charset", info.charset);
  put_opt(j, "collation", info.collation);
  put_opt(j, "createdAt", info.created_at);
  put_opt(j, "updatedAt", info.updated_at);
  return j;
}

Json to_json(const TableInfo& info) {
  Json j = Json::object();
  j["name"] = info.name;
  put_opt(j, "schema", info.schema);
  j["type"] = info.type;
  put_opt(j, "rowCount", info.row_count);
  put_opt(j, "size", info.size);
  put_opt(j, "createdAt", info.created_at);
  put_opt(j, "updatedAt", info.updated_at);
  put_opt(j, "comment", info.comment);
  j["isSystem"] = info.is_system;
  put_opt(j, "signature", info.signature);
  return j;
}

// Every key is written; an absent value is null.
Json to_json(const TableProperties& p) {
  // Both branches are wrapped in Json because the conditional needs one common type.
  auto or_null = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["engine"] = or_null(p.engine);
  j["comment"] = or_null(p.comment);
  j["owner"] = or_null(p.owner);
  j["tablespace"] = or_null(p.tablespace);
  j["collation"] = or_null(p.collation);
  j["rowCount"] = or_null(p.row_count);
  j["dataSize"] = or_null(p.data_size);
  return j;
}

Json to_json(const TableStructure& structure) {
  static constexpr const char* kNames[] = {"Relational", "Document", "KeyValue"};
  Json j = Json::object();
  // The enum value is the index, so kNames must follow the order of TableStructureKind: KeyValue
  // is 2 and picks the third name. A new kind needs its name added, or the read runs past the
  // array.
  j["type"] = kNames[static_cast<int>(structure.kind)];
  j["data"] = structure.data;
  return j;
}

}  // namespace qv
