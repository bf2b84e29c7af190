// get_sample_values, explain_statement, execute_statement: the tools that read data on a SQL
// connection. Every statement they run passes the connection's statement guard first.
#include <algorithm>
#include <string>
#include <vector>

#include "services/assistant/guards/statement_guard.hpp"
#include "services/assistant/tools/tool_args.hpp"
#include "services/assistant/tools/output_trim.hpp"
#include "support/debug_quote.hpp"
#include "support/text/unicode.hpp"

namespace qv::assistant {
namespace {

using Kind = StatementVerdict::Kind;

Json string_property(std::string_view description) {
  Json p = Json::object();
  p["type"] = "string";
  p["description"] = description;
  return p;
}

// The bounds are stated to the caller, not enforced here. The runs clamp instead of refusing, so a
// limit of 80 where the maximum is 50 is read as 50.
Json integer_property(int min, int max, std::string_view description) {
  Json p = Json::object();
  p["type"] = "integer";
  p["minimum"] = min;
  p["maximum"] = max;
  p["description"] = description;
  return p;
}

bool identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// Gives the error message, or nothing when the value is acceptable. Table and column names are put
// into the SELECT DISTINCT text unquoted, so this check keeps a value from adding SQL of its own:
// "id, name" fails at the comma and "orders o" at the space.
std::optional<std::string> check_identifier(std::string_view field, const std::string& value) {
  if (value.empty()) return std::string(field) + " must not be empty";
  for (char c : value) {
    if (!identifier_char(c)) {
      return std::string(field) + " must match ^[A-Za-z0-9_.]+$ (got " + debug_quoted(value) + ")";
    }
  }
  return std::nullopt;
}

// Counterpart of the catalogue base for tools whose answers carry data from the connection.
// Writing is off by default; ExecuteStatement overrides it.
class DataTool : public AssistantTool {
 public:
  bool reads_data() const override { return true; }
  bool can_write() const override { return false; }
};

class GetSampleValues final : public DataTool {
 public:
  std::string_view name() const override { return "get_sample_values"; }
  ToolDefinition definition() const override {
    Json props = Json::object();
    props["table"] = string_property("Table name. May include `schema.table` qualifier.");
    props["column"] = string_property("Column name within `table`.");
    props["limit"] = integer_property(1, 50, "Max distinct values to return. Default 10.");
    props["database"] = database_property();
    return {std::string(name()),
            "Fetches up to N distinct values of a single column. Use it before writing a WHERE clause against "
            "a column whose value space you do not know (status enums, type discriminators, categorical "
            "fields). Default limit is 10; max is 50. Read-only: it runs a SELECT DISTINCT with a LIMIT.",
            input_schema(std::move(props), {"table", "column"})};
  }
  ToolOutput run(const Json& args, const ToolContext& context) const override {
    std::optional<std::string> table = string_arg(args, "table");
    if (!table) return tool_error("get_sample_values requires `table` (string).");
    std::optional<std::string> column = string_arg(args, "column");
    if (!column) return tool_error("get_sample_values requires `column` (string).");
    // Both checks must precede sample_values_statement and column_samples, which rely on names
    // that have already been checked.
    if (auto bad = check_identifier("table", *table)) return tool_error(*bad);
    if (auto bad = check_identifier("column", *column)) return tool_error(*bad);
    // Absent or not a count gives 10, 0 gives 1 and 200 gives 50.
    const std::uint32_t limit = clamped_count(args, "limit", 1, 50, 10);
    // The built text is judged like any other: a column that is a sequence's NEXTVAL or a
    // package function never runs.
    StatementVerdict verdict = build_statement_guard(context.database_type, context.sql_lex)
                                   ->classify(sample_values_statement(*table, *column));
    // Both other verdicts go on. The built text serves only for this judgement: the port receives
    // the table and column and forms the same statement itself.
    if (verdict.kind == Kind::NeedsApproval || verdict.kind == Kind::Rejected) {
      return tool_error("Statement rejected: " + verdict.text);
    }
    return run_port(name(), [&] {
      std::vector<Json> values =
          context.schema->column_samples(context.connection_id, database_arg(args, context), *table, *column, limit);
      Json out = Json::object();
      out["table"] = *table;
      out["column"] = *column;
      out["limit"] = limit;
      // The size has to be taken before the next line moves the vector away.
      out["returned"] = values.size();
      out["values"] = std::move(values);
      return tool_json(std::move(out));
    });
  }
};

// Lets the guard judge the statement before the port sees it, so a write is refused without any
// plan being asked for.
class ExplainStatement final : public DataTool {
 public:
  std::string_view name() const override { return "explain_statement"; }
  ToolDefinition definition() const override {
    Json props = Json::object();
    props["statement"] =
        string_property("The SELECT statement to explain (no leading EXPLAIN — added internally).");
    props["database"] = database_property();
    return {std::string(name()),
            "Gets the query plan of a SELECT statement, so that you can check before running it whether it "
            "scans large tables or uses indexes. Read-only: write statements are rejected, because their "
            "EXPLAIN ANALYZE form would execute them.",
            input_schema(std::move(props), {"statement"})};
  }
  ToolOutput run(const Json& args, const ToolContext& context) const override {
    std::optional<std::string> statement = string_arg(args, "statement");
    if (!statement) return tool_error("Missing or non-string 'statement' field. Expected: { statement: string }");
    if (trim_white_space(*statement).empty()) return tool_error("'statement' is empty.");
    StatementVerdict verdict = build_statement_guard(context.database_type, context.sql_lex)->classify(*statement);
    // Kept apart from Rejected to give the caller a more useful message: the statement is a write,
    // and only reads can be explained. Both verdicts end the call.
    if (verdict.kind == Kind::NeedsApproval) {
      return tool_error("Cannot EXPLAIN write statement (DML): " + verdict.text +
                        "\nOnly read-shaped statements (SELECT) are explainable.");
    }
    if (verdict.kind == Kind::Rejected) return tool_error("Statement rejected: " + verdict.text);
    return run_port(name(), [&] {
      ExplainOutcome plan = context.schema->explain_plan(context.connection_id, database_arg(args, context), *statement);
      Json out = Json::object();
      out["plan"] = std::move(plan.plan);
      out["warnings"] = std::move(plan.warnings);
      return tool_json(std::move(out));
    });
  }
};

// Upper clamp for the limit argument. The schema property and the MCP description repeat the
// number as literals, so all three must change together.
constexpr std::uint32_t kMaxStatementRows = 1000;

// The guard's verdict picks the path: a read goes to the context's runner, a write to its approved
// writer if there is one, and a rejected statement to neither. Both paths end in trimmed, which
// bounds the size of the answer.
class ExecuteStatement final : public DataTool {
 public:
  std::string_view name() const override { return "execute_statement"; }
  // Answers for the tool as a whole. Whether a given call may write is settled in run, by the
  // verdict and the presence of an approved writer.
  bool can_write() const override { return true; }
  ToolDefinition definition() const override {
    Json props = Json::object();
    props["statement"] = string_property(
        "The SQL statement to execute: a read, or a write only where this tool's description allows one (then "
        "it runs only once the user approved it).");
    props["limit"] = integer_property(1, 1000, "Max rows to return. Defaults to 100.");
    props["database"] = database_property();
    return {std::string(name()),
            "VALIDATION-ONLY: runs a read-only statement (SELECT, EXPLAIN, SHOW) so that you can verify your "
            "own query before handing it to the user. Never use it to fetch and summarise data: for data "
            "safety the user runs queries in the workspace editor. Use it only when validation is "
            "unavoidable, with minimal scope (EXPLAIN or LIMIT 1). Write statements (INSERT, UPDATE, DELETE, "
            "DDL) are blocked: return them in a sql code block for the user to confirm and run in the "
            "interface.",
            input_schema(std::move(props), {"statement"})};
  }
  std::optional<std::string_view> mcp_description() const override {
    // Static because the function returns a view: the string is built once, on the first call, and
    // outlives every view handed out. A local string would leave the view dangling.
    static const std::string text =
        "Runs one SQL statement on the connection. A read (SELECT, WITH ... SELECT, SHOW, EXPLAIN) runs in the "
        "database's read-only mode and returns its columns and rows. A write (INSERT, UPDATE, DELETE, MERGE) "
        "asks the user to approve it in the application and waits up to " +
        std::to_string(kApprovalWaitSeconds) +
        " s; pass `reason` to say why. Approved, exactly that statement runs and the result reports "
        "rows_affected; denied returns DENIED; no answer in time returns APPROVAL_PENDING with an id for "
        "get_approval. A read-only connection, DDL and admin statements return REJECTED. Only built-in "
        "functions may be called: a user-defined function returns REJECTED. `limit` caps the rows (default "
        "100, max 1000).";
    return text;
  }
  ToolOutput run(const Json& args, const ToolContext& context) const override {
    std::optional<std::string> statement = string_arg(args, "statement");
    if (!statement) {
      return tool_error("Missing or non-string 'statement' field. Expected: { statement: string, limit?: integer }");
    }
    if (trim_white_space(*statement).empty()) return tool_error("'statement' is empty.");
    // 0 is below the schema's minimum and would mean no limit: it reads as 1.
    const std::uint32_t limit = clamped_count(args, "limit", 1, kMaxStatementRows, 100);
    StatementVerdict verdict = build_statement_guard(context.database_type, context.sql_lex)->classify(*statement);
    std::string to_run = *statement;
    // Each Kind needs its own case: a value without one would drop past the switch to the read
    // below, with the text as given.
    switch (verdict.kind) {
      case Kind::Allowed: break;
      // From here on the guard's text replaces the caller's; running the original would bypass
      // what the guard changed.
      case Kind::AllowedRewritten: to_run = verdict.text; break;
      case Kind::NeedsApproval:
        // Without a writer in the context there is no way to ask for approval, so the statement is
        // handed back for the user to run.
        if (context.approved_writer == nullptr) {
          return tool_error("Statement requires user confirmation and cannot be auto-executed: " + verdict.text +
                            "\nPropose the statement as text in your reply; the user will run it via the UI.");
        }
        // The label is "Execution", not the tool's name, so a failure reads "Execution failed
        // [code]: message".
        return run_port("Execution", [&] {
          ApprovedWriteResult written =
              context.approved_writer->write(context.connection_id, database_arg(args, context), to_run, limit);
          Json out = Json::object();
          // Null means the server reported no count, which differs from a reported 0.
          out["rows_affected"] = written.rows_affected ? Json(*written.rows_affected) : Json(nullptr);
          out["columns"] = std::move(written.columns);
          out["rows"] = std::move(written.rows);
          return trimmed(std::move(out));
        });
      case Kind::Rejected: return tool_error("Statement rejected by safety classifier: " + verdict.text);
    }
    return run_port("Execution", [&] {
      // The answer carries at most kToolOutputCap of text (less where the context says so): no
      // more is read.
      std::uint64_t cap = kToolOutputCap;
      // A context value of 0 sets no limit of its own, and any other value can only lower the cap:
      // 8000 gives 8000, while 100000 leaves 32768. The template argument is spelled out because
      // std::min needs both operands to have one type.
      if (context.max_answer_bytes != 0) cap = std::min<std::uint64_t>(cap, context.max_answer_bytes);
      ToolRowSet rows =
          context.runner->run(context.connection_id, database_arg(args, context), to_run, limit, cap);
      Json out = Json::object();
      out["columns"] = std::move(rows.columns);
      out["rows"] = std::move(rows.rows);
      // The runner's count, which trimmed does not adjust: if 400 rows were read and 250 fit,
      // row_count still says 400.
      out["row_count"] = rows.row_count;
      out["effective_limit"] = rows.effective_limit ? Json(*rows.effective_limit) : Json(nullptr);
      // The cap is passed on only when the read stopped because of it; otherwise the record
      // depends on the trimming alone.
      return trimmed(std::move(out), rows.cut_at_bytes ? std::optional<std::uint64_t>(cap) : std::nullopt);
    });
  }

  // Only fills in the text of mcp_description; nothing in this class waits by it.
  static constexpr int kApprovalWaitSeconds = 45;

 private:
  // Only the rows are ever shortened, so that each row still matches the columns. `read_cut`:
  // the read itself stopped at that many bytes of answer, so rows past them were never read.
  static ToolOutput trimmed(Json out, std::optional<std::uint64_t> read_cut = std::nullopt) {
    TrimOutcome outcome = trim_tool_output(std::move(out), "rows");
    // The record is added as a member, which needs an object. An answer that was neither shortened
    // nor cut during the read gets no record.
    if ((outcome.truncated || read_cut) && outcome.value.is_object()) {
      Json record = trim_record_json(outcome);
      if (read_cut) {
        // The trim sees only the rows that were read, and these may fit, leaving truncated false.
        // A read that stopped at 32768 bytes still lacks rows, so the flag is forced to true and
        // the stopping point is added.
        record["truncated"] = true;
        record["read_stopped_at_bytes"] = *read_cut;
      }
      outcome.value["size_truncation"] = std::move(record);
    }
    return tool_json(std::move(outcome.value));
  }
};

}  // namespace

// As with the catalogue tools, these functions are the only access to the classes from outside
// this file.
std::shared_ptr<const AssistantTool> make_get_sample_values() { return std::make_shared<GetSampleValues>(); }
std::shared_ptr<const AssistantTool> make_explain_statement() { return std::make_shared<ExplainStatement>(); }
std::shared_ptr<const AssistantTool> make_execute_statement() { return std::make_shared<ExecuteStatement>(); }

}  // namespace qv::assistant
