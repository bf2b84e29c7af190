#pragma once
// The SQL texts of the PostgreSQL provider by flavour, and the pure steps around them: the
// create-database statement, identity options, the DDL generator, explain statements and plan
// reading. No I/O.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/provider_records.hpp"
#include "providers/database/postgres/pg_client.hpp"
#include "support/json.hpp"

namespace qv::pg {

std::string_view flavour_display_name(Flavour flavour);
const std::vector<std::string>& system_schemas(Flavour flavour);
bool is_system_schema(Flavour flavour, std::string_view schema);

// Listing of tables, views, materialized views and routines.
std::string table_listing_sql(bool include_system, Flavour flavour);
std::string table_size_sql(Flavour flavour);
std::string table_properties_sql(Flavour flavour);
extern const char* const kEstimatedCountSql;
extern const char* const kDatabaseInfoSql;
extern const char* const kListDatabasesSql;

// VALID_001 for an option that does not validate; the statement otherwise.
std::string create_database_sql(std::string_view name, const std::map<std::string, std::string>& options);

// Structure fetches ($1 schema, $2 table).
std::string structure_columns_sql(Flavour flavour);
extern const char* const kStructureIndexesSql;
std::string structure_foreign_keys_sql(Flavour flavour);
extern const char* const kStructureTriggersSql;
extern const char* const kStructureChecksSql;
extern const char* const kRelationKindSql;
extern const char* const kPrimaryKeyConstraintSql;

struct SequenceFacts {
  std::int64_t start = 1, increment = 1, min = 1, max = 0, cache = 1;
  bool cycle = false;
  std::string data_type;
};
std::optional<std::string> identity_options_text(const SequenceFacts& seq);

bool is_inline_unique_index(const Json& index);
// The CREATE text from the structure `data` (columns, indexes, foreignKeys, checkConstraints,
// tableProperties). RES_003 is the caller's (non-relational structures).
struct PrimaryKeyConstraint {
  std::string name;
  std::string definition;
};
std::string generate_postgres_ddl(std::string_view schema, std::string_view table,
                                  std::string_view relkind,
                                  const std::optional<std::string>& view_definition,
                                  const std::optional<PrimaryKeyConstraint>& pk, const Json& structure);

// Column metadata of one table ($1 database, $2 table, $3 schema).
std::string primary_key_columns_sql(Flavour flavour);
// The column descriptors of a table ($1 database, $2 table, $3 schema), each domain with its root
// base type.
const std::string& column_descriptors_sql(Flavour flavour);
extern const char* const kEnumLabelsSql;
// $1 database, $2 table, $3 schema.
std::string table_columns_sql(Flavour flavour);
extern const char* const kDetailedTablesSql;
extern const char* const kDetailedColumnsSql;
extern const char* const kDetailedConstraintsSql;
extern const char* const kDetailedForeignKeysSql;
extern const char* const kSchemaViewsSql;
extern const char* const kSchemaFunctionsSql;
extern const char* const kSchemaProceduresSql;

// Routine definitions and drops. Routine names are bound ($1 name, $2 schema[, $3 arguments]).
std::string routine_definition_sql(bool with_signature);
// The routine's catalogue argument lists ($1 name, $2 schema, $3 prokind letter).
extern const char* const kRoutineSignaturesSql;
// "SHOW CREATE FUNCTION|PROCEDURE <qualified>" for CockroachDB; the argument list must come from
// the catalogue.
std::string crdb_show_create_sql(std::string_view kind_word, std::string_view schema,
                                 std::string_view routine, const std::optional<std::string>& catalogue_args);
// Cuts at the first "(" then splits schema.routine (schema "public" by default).
std::pair<std::string, std::string> split_routine_name(std::string_view name);

// Explain statements by flavour; VALID_001 when the statement text starts with ANALYZE or an
// option list, which would change what runs.
struct ExplainStatement {
  std::string sql;
  bool json = false;
};
ExplainStatement explain_statement(std::string_view sql, Flavour flavour, bool analyze);
ExplainResult build_plan(std::string_view query, const ExplainStatement& statement,
                         const std::vector<std::vector<Json>>& rows);
PlanNode parse_plan_node(const Json& value);

// The statement time-out in milliseconds: at least 1, capped at the signed 64-bit maximum.
std::int64_t statement_timeout_ms(std::optional<std::chrono::milliseconds> timeout);

}  // namespace qv::pg
