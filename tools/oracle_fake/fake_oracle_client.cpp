/*
 * Plays a database server in memory behind the client interface. A library checks the marker file
 * and makes a context, the context makes connections, and a connection prepares statements.
 * Executing a statement logs it, applies breaks and delays, then takes the first reply that
 * matches: a scripted failure, a test's rule, the built-in schema, or a keyword in the text.
 * Fetching then hands the stored or generated rows out in batches. Statements share their
 * connection's state, while the log, rules and committed count belong to the one process-wide
 * server. The connection's mutex and the server's are never held together.
 */
#include "tools/oracle_fake/fake_oracle_client.hpp"

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace qv::ora::fake {

namespace {

// Puts the code into the text itself: "ORA-01017" gives "OCI Error: ORA-01017: " and then the
// message.
OracleClientError ora(const std::string& code, const std::string& text) {
  return OracleClientError("OCI Error: " + code + ": " + text);
}

ColumnInfo col(std::string name, OracleType type) {
  ColumnInfo c;
  c.name = std::move(name);
  c.type = type;
  return c;
}

// Reads the number after the first "word(", so "slow(250)" gives 250. The search is
// case-sensitive, hence the lower-cased SQL passed in. An argument without digits reads as 0, not
// as absent.
std::optional<long> number_after(const std::string& sql, const std::string& word) {
  auto at = sql.find(word + "(");
  if (at == std::string::npos) return std::nullopt;
  return std::strtol(sql.c_str() + at + word.size() + 1, nullptr, 10);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Two upper-case digits a byte, so "ID" becomes "4944". The unsigned loop variable keeps bytes
// from 0x80 up from becoming negative indexes.
std::string hex(std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The all_types row: one value of each of the 29 types, in type order.
ScriptedResult all_types() {
  ScriptedResult r;
  // Adds a column and its value together, so the first row stays as wide as the column list. That
  // row is created by the first call.
  auto add = [&](const char* name, OracleType t, Value v, std::int16_t precision = 0, std::int16_t scale = 0,
                 std::uint8_t fs = 0, std::uint8_t lead = 0) {
    ColumnInfo c = col(name, t);
    c.precision = precision;
    c.scale = scale;
    c.fractional_precision = fs;
    c.leading_precision = lead;
    c.size = 20;
    r.columns.push_back(c);
    if (r.rows.empty()) r.rows.emplace_back();
    r.rows[0].push_back(std::move(v));
  };
  add("C_VARCHAR2", OracleType::Varchar2, std::string("O'Brien"));
  add("C_NVARCHAR2", OracleType::NVarchar2, std::string("\u00e9t\u00e9"));
  add("C_CHAR", OracleType::Char, std::string("ab  "));
  add("C_NCHAR", OracleType::NChar, std::string("n"));
  add("C_ROWID", OracleType::Rowid, std::string("AAAR3sAAEAAAACXAAA"));
  add("C_RAW", OracleType::Raw, Bytes{{0x0A, 0xFF}});
  add("C_BINARY_FLOAT", OracleType::BinaryFloat, 1.5);
  add("C_BINARY_DOUBLE", OracleType::BinaryDouble, std::numeric_limits<double>::infinity());
  // Numbers travel as decimal text: this one is above the signed 64-bit maximum of
  // 9223372036854775807 and would not fit an int64.
  add("C_NUMBER_INT", OracleType::Number, std::string("12345678901234567890"), 20, 0);
  add("C_FLOAT", OracleType::Float, std::string("3.14"), 126, -127);
  add("C_DATE", OracleType::Date, Timestamp{2024, 2, 29, 0, 0, 0, 0, 0, 0});
  add("C_TIMESTAMP", OracleType::Timestamp, Timestamp{2024, 1, 2, 3, 4, 5, 500000000, 0, 0}, 0, 0, 6);
  add("C_TIMESTAMP_TZ", OracleType::TimestampTZ, Timestamp{2024, 1, 2, 3, 4, 5, 0, 0, 0}, 0, 0, 6);
  // The last two fields are the zone offset; both carry the sign, so this is five and a half hours
  // behind UTC. The fraction is in nanoseconds: 123000 is 123 microseconds.
  add("C_TIMESTAMP_LTZ", OracleType::TimestampLTZ, Timestamp{2024, 1, 2, 3, 4, 5, 123000, -5, -30}, 0, 0, 6);
  add("C_INTERVAL_DS", OracleType::IntervalDS, IntervalDS{3, 4, 5, 6, 700000000}, 0, 0, 3, 2);
  add("C_INTERVAL_YM", OracleType::IntervalYM, IntervalYM{1, 2}, 0, 0, 0, 2);
  add("C_CLOB", OracleType::CLOB, std::string("long text"));
  add("C_NCLOB", OracleType::NCLOB, std::string("n text"));
  add("C_BLOB", OracleType::BLOB, Bytes{{'h', 'i'}});
  // The failure is a cell value rather than an exception, so the other columns of the row still
  // reach the reader.
  add("C_BFILE", OracleType::BFILE, ReadFailure{"OCI Error: ORA-22288: file or LOB operation FILEOPEN failed"});
  add("C_REF_CURSOR", OracleType::RefCursor, Opaque{});
  add("C_BOOLEAN", OracleType::Boolean, true);
  add("C_OBJECT", OracleType::Object, Opaque{});
  add("C_LONG", OracleType::Long, std::string("long"));
  add("C_LONG_RAW", OracleType::LongRaw, Bytes{{1, 2, 3}});
  add("C_JSON", OracleType::Json, std::string("{\"a\":1}"));
  add("C_XML", OracleType::Xml, std::string("<a/>"));
  add("C_INT64", OracleType::Int64, std::string("-9223372036854775808"));
  add("C_UINT64", OracleType::UInt64, std::string("18446744073709551615"));
  // The second row takes its width from the column list, so a type added above gets its null here
  // as well.
  r.rows.emplace_back(r.columns.size(), std::monostate{});
  return r;
}

// Returns the bound value as a cell and sets the column's type to match, so the two cannot
// disagree. Integers become decimal text under NUMBER; a float is widened to double, so 0.1f comes
// back as roughly 0.100000001.
Value echo(const Bind& b, ColumnInfo& c) {
  return std::visit(
      [&](const auto& v) -> Value {
        using T = std::decay_t<decltype(v)>;
        // A null carries no type of its own, so the column is described as VARCHAR2.
        if constexpr (std::is_same_v<T, BindNull>) {
          c.type = OracleType::Varchar2;
          return std::monostate{};
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::int32_t>) {
          c.type = OracleType::Number;
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          c.type = OracleType::BinaryDouble;
          return static_cast<double>(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          c.type = OracleType::Varchar2;
          return v;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          c.type = OracleType::Raw;
          return v;
        } else if constexpr (std::is_same_v<T, BindDate>) {
          c.type = OracleType::Date;
          return Timestamp{v.year, v.month, v.day, 0, 0, 0, 0, 0, 0};
        } else if constexpr (std::is_same_v<T, BindTimestampTz>) {
          c.type = OracleType::TimestampTZ;
          return v.value;
        } else {
          // Any other kind of bind is shown as a null CLOB.
          c.type = OracleType::CLOB;
          return std::monostate{};
        }
      },
      b);
}

// The built-in schema FAKEDUMP answered to the backup's dictionary queries (owner bound as
// "FAKEDUMP"), so that qv-ipc's fake mode can dump and restore it.
std::optional<ScriptedResult> fake_dump_schema(const std::string& sql, const std::vector<Bind>& binds) {
  // A missing bind or one that is not a string reads as empty, so the comparisons below simply
  // fail to match instead of throwing.
  auto bound = [&](std::size_t i) {
    const std::string* text = i < binds.size() ? std::get_if<std::string>(&binds[i]) : nullptr;
    return text ? *text : std::string();
  };
  // Builds a result of text columns whose count comes from the first row, so the rows must be
  // equally wide. With no rows there is still one column, and the result counts as an answer.
  auto texts = [](std::vector<std::vector<std::string>> rows) {
    ScriptedResult r;
    for (std::size_t i = 0; i < (rows.empty() ? 1 : rows[0].size()); ++i) r.columns.push_back(col("C", OracleType::Varchar2));
    for (auto& row : rows) r.rows.emplace_back(row.begin(), row.end());
    return r;
  };
  struct Table {
    const char* name;
    std::vector<std::pair<const char*, const char*>> columns;
  };
  static const std::vector<Table> kTables = {{"ITEMS", {{"ID", "NUMBER"}, {"NAME", "VARCHAR2"}}},
                                             {"TAGS", {{"ITEM_ID", "NUMBER"}, {"TAG", "VARCHAR2"}}}};
  // The listing queries bind the owner first; the GET_DDL queries bind the object's name first and
  // the owner second. With another owner these branches are passed over.
  const bool owner_first = bound(0) == "FAKEDUMP", owner_second = bound(1) == "FAKEDUMP";
  if (owner_first && sql.find("FROM ALL_TABLES") != std::string::npos) return texts({{"ITEMS"}, {"TAGS"}});
  if (owner_first && sql.find("data_type_owner FROM ALL_TAB_COLUMNS") != std::string::npos) {
    ScriptedResult r = texts({});
    // The empty result came with one column; four are needed to match the rows built below, whose
    // last cell, the type's owner, is null.
    r.columns.assign(4, col("C", OracleType::Varchar2));
    for (const auto& t : kTables) {
      for (const auto& [c, type] : t.columns) r.rows.push_back(Row{std::string(t.name), std::string(c), std::string(type), std::monostate{}});
    }
    return r;
  }
  if (owner_first && sql.find("SELECT column_name FROM ALL_TAB_COLUMNS") != std::string::npos) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& t : kTables) {
      // An unknown table yields an empty list of columns, which is still an answer.
      if (bound(1) != t.name) continue;
      for (const auto& c : t.columns) rows.push_back({c.first});
    }
    return texts(rows);
  }
  if (owner_first && sql.find("FROM ALL_SEQUENCES") != std::string::npos) return texts({{"ITEM_SEQ"}});
  if (owner_first && sql.find("FROM ALL_CONSTRAINTS") != std::string::npos) {
    if (bound(1) == "TAGS") return texts({{"TAGS_ITEM_FK", "FAKEDUMP", "ITEMS"}});
    return texts({});
  }
  if (owner_second && sql.find("GET_DDL('SEQUENCE'") != std::string::npos) {
    return texts({{"CREATE SEQUENCE \"FAKEDUMP\".\"ITEM_SEQ\" START WITH 1;"}});
  }
  if (owner_second && sql.find("GET_DDL('TABLE'") != std::string::npos) {
    for (const auto& t : kTables) {
      // For ITEMS the text becomes CREATE TABLE "FAKEDUMP"."ITEMS" ("ID" NUMBER, "NAME" VARCHAR2).
      // A name not in the list leaves the loop without an answer.
      if (bound(0) != t.name) continue;
      std::string ddl = "CREATE TABLE \"FAKEDUMP\".\"" + std::string(t.name) + "\" (";
      for (std::size_t i = 0; i < t.columns.size(); ++i) {
        ddl += (i ? ", \"" : "\"") + std::string(t.columns[i].first) + "\" " + t.columns[i].second;
      }
      return texts({{ddl + ")"}});
    }
  }
  if (owner_second && sql.find("GET_DDL('REF_CONSTRAINT'") != std::string::npos) {
    return texts({{"ALTER TABLE \"FAKEDUMP\".\"TAGS\" ADD CONSTRAINT \"TAGS_ITEM_FK\" FOREIGN KEY (\"ITEM_ID\") "
                   "REFERENCES \"FAKEDUMP\".\"ITEMS\" (\"ID\")"}});
  }
  // Reading a table's rows is recognised by the quoted owner and name in the text alone; no bind
  // is looked at.
  for (const auto& t : kTables) {
    if (sql.find("FROM \"FAKEDUMP\".\"" + std::string(t.name) + "\"") == std::string::npos) continue;
    ScriptedResult r;
    // Relies on each table having exactly two columns, a number and then a text; a table of
    // another shape needs its own case here.
    r.columns = {col(t.columns[0].first, OracleType::Number), col(t.columns[1].first, OracleType::Varchar2)};
    // A query that asks only for the shape gets the columns and no rows. The match is on the exact
    // ending, including case and spaces.
    if (sql.ends_with("WHERE 1 = 0")) return r;
    // The quote in the first name and the null in the second give a dump both an escape and a
    // missing value to carry through.
    if (std::string(t.name) == "ITEMS") r.rows = {Row{std::string("1"), std::string("O'Brien")}, Row{std::string("2"), std::monostate{}}};
    else r.rows = {Row{std::string("1"), std::string("new")}};
    return r;
  }
  return std::nullopt;
}

// What a connection and its statements share. The mutex guards every field, because a break comes
// from another thread while a statement waits.
struct ConnState {
  std::mutex mutex;
  std::condition_variable cv;
  bool executing = false;
  bool break_now = false;      // a break for the running statement
  bool pending_break = false;  // a break that arrived while nothing ran
  bool fail_next_commit = false;
  // Write statements executed since the last successful commit or rollback.
  std::uint64_t pending_writes = 0;
};

// One prepared statement: execute picks the reply and stores it, and fetch_rows walks through it.
class FakeStatement final : public Statement {
 public:
  FakeStatement(std::shared_ptr<ConnState> conn, std::string sql) : conn_(std::move(conn)), sql_(std::move(sql)) {}

  // Ignored: the size of a batch is set by the max_rows given to fetch_rows.
  void set_fetch_array_size(std::uint32_t) override {}

  void execute(const std::vector<Bind>& binds) override {
    // Logged before anything can fail, so cancelled and failing statements appear in the log too.
    server().record(sql_, binds);
    {
      std::lock_guard lock(conn_->mutex);
      // Cleared before the throw, so one early break cancels one statement, however short that
      // statement is.
      if (conn_->pending_break) {
        conn_->pending_break = false;
        throw ora("ORA-01013", "user requested cancel of current operation");
      }
    }
    const std::string l = lower(sql_);
    // Blocking does not answer the statement: "select slow(50) from dual" waits 50 ms and then
    // goes on to return its one row. Delays and the scripted failure below come before the rules,
    // so a rule cannot replace them.
    if (auto ms = number_after(l, "slow")) block(*ms, true);
    if (auto ms = number_after(l, "stubborn")) block(*ms, false);
    // Matched against the original text, so the case matters: "raise ORA-00942" fails with that
    // code.
    static const std::regex raise("raise (ORA-[0-9]{5})");
    std::smatch m;
    if (std::regex_search(sql_, m, raise)) throw ora(m[1].str(), "scripted failure");
    // A rule may also throw; its exception leaves execute unchanged, as a server failure would.
    if (auto scripted = server().apply_rules(sql_, binds)) {
      result_ = std::move(*scripted);
      return;
    }
    if (auto schema = fake_dump_schema(sql_, binds)) {
      result_ = std::move(*schema);
      return;
    }
    if (l.find("fake_fail_next_commit") != std::string::npos) {
      std::lock_guard lock(conn_->mutex);
      conn_->fail_next_commit = true;
      return;
    }
    if (l.starts_with("declare")) {
      // The JSON describe block: binds[0] is the statement described.
      const std::string inner = binds.empty() ? "" : lower(std::get<std::string>(binds[0]));
      // Each column is a number, a colon and its name in hex, closed by a semicolon: the ordinary
      // reply is "2:4944;119:444F43;". Hex keeps the separators out of the names. The json_dup
      // reply gives both columns the same name.
      out_ = inner.find("json_dup") != std::string::npos ? "2:" + hex("ID") + ";119:" + hex("ID") + ";"
                                                          : "2:" + hex("ID") + ";119:" + hex("DOC") + ";";
      return;
    }
    // Must come before the json_col test: a re-read that still names json_col would otherwise get
    // the unsupported-type error.
    if (l.find("json_serialize(") != std::string::npos) {
      result_.columns = {col("ID", OracleType::Number), col("DOC", OracleType::CLOB)};
      result_.rows = {Row{std::string("1"), std::string("{\"k\":[1,2]}")}};
      return;
    }
    if (l.find("json_col") != std::string::npos || l.find("json_dup") != std::string::npos) {
      throw OracleClientError("unsupported Oracle type JSON");
    }
    // Only text that begins with the verb counts as a write; leading spaces would send it on to
    // the cases below.
    if (l.starts_with("insert") || l.starts_with("update") || l.starts_with("delete") || l.starts_with("merge")) {
      std::lock_guard lock(conn_->mutex);
      conn_->pending_writes += 1;
      result_.row_count = 1;
      return;
    }
    if (l.find("from fake_state") != std::string::npos) {
      std::uint64_t pending;
      {
        // The inner scope releases this lock before committed_writes takes the server's.
        std::lock_guard lock(conn_->mutex);
        pending = conn_->pending_writes;
      }
      ColumnInfo a = col("COMMITTED", OracleType::Number), b = col("PENDING", OracleType::Number);
      result_.columns = {a, b};
      result_.rows = {Row{std::to_string(server().committed_writes()), std::to_string(pending)}};
      return;
    }
    if (auto n = number_after(l, "gen_rows")) {
      generate(static_cast<std::uint64_t>(*n));
      return;
    }
    if (l.find("from all_types") != std::string::npos) {
      result_ = all_types();
      return;
    }
    if (l.find("from echo_binds") != std::string::npos) {
      Row row;
      for (std::size_t i = 0; i < binds.size(); ++i) {
        ColumnInfo c = col("B" + std::to_string(i + 1), OracleType::Varchar2);
        row.push_back(echo(binds[i], c));
        result_.columns.push_back(c);
      }
      result_.rows.push_back(std::move(row));
      return;
    }
    // The last resort: any other SELECT returns a single 1. A statement that matches nothing at
    // all succeeds with no columns and no rows.
    if (l.find("dual") != std::string::npos || l.starts_with("select")) {
      ColumnInfo c = col("1", OracleType::Number);
      result_.columns = {c};
      result_.rows = {Row{std::string("1")}};
      return;
    }
  }

  std::vector<ColumnInfo> columns() override { return result_.columns; }

  // Appends at most max_rows rows and returns how many; 0 marks the end. The position is kept
  // between calls for stored and generated rows alike.
  std::size_t fetch_rows(std::uint32_t max_rows, std::vector<Row>& out) override {
    std::size_t n = 0;
    if (generated_) {
      while (n < max_rows && next_ < total_) {
        out.push_back(generated_row(next_++));
        ++n;
      }
      return n;
    }
    while (n < max_rows && next_ < result_.rows.size()) {
      out.push_back(result_.rows[next_++]);
      ++n;
    }
    // Raised only once no row is left: with three rows and batches of two, the calls return 2,
    // then 1, then throw.
    if (n == 0 && result_.fetch_error) throw OracleClientError(*result_.fetch_error);
    return n;
  }

  std::uint64_t row_count() override {
    // The statement has run by the time this is asked, so a write already counts as pending when
    // the failure comes.
    if (lower(sql_).find("fail_rowcount") != std::string::npos) throw ora("ORA-03135", "connection lost contact");
    return result_.row_count;
  }

  std::optional<std::string> out_text(std::uint32_t) override { return out_; }

 private:
  // Holds the statement for the given time. The wait releases the mutex, which lets
  // break_execution set its flag and signal.
  void block(long ms, bool interruptible) {
    std::unique_lock lock(conn_->mutex);
    conn_->executing = true;
    conn_->break_now = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // For a stubborn statement the condition stays false, so only the deadline ends the wait.
    bool broken = conn_->cv.wait_until(lock, until, [&] { return interruptible && conn_->break_now; });
    conn_->executing = false;
    // A break 20 ms into stubborn(100) is kept here: that statement finishes normally at 100 ms,
    // and the next one executed fails with ORA-01013.
    if (conn_->break_now && !interruptible) conn_->pending_break = true;  // reached the server too late
    conn_->break_now = false;
    if (broken) throw ora("ORA-01013", "user requested cancel of current operation");
  }

  // Sets up only the columns and the count; rows are made during fetching, so a large N takes no
  // memory here. The columns must stay in the order in which generated_row adds its cells.
  void generate(std::uint64_t n) {
    generated_ = true;
    total_ = n;
    result_.columns = {col("ID", OracleType::Number),        col("NAME", OracleType::Varchar2),
                       col("CREATED", OracleType::Timestamp), col("SCORE", OracleType::BinaryDouble),
                       col("TAG", OracleType::Raw),           col("AMOUNT", OracleType::Number),
                       col("NOTE", OracleType::Varchar2),     col("DAY", OracleType::Date),
                       col("RATIO", OracleType::BinaryFloat), col("CODE", OracleType::Char)};
    result_.columns[5].scale = 2;
  }

  // A row depends on its index alone, so a reader can work out what to expect. Index 1001 gives ID
  // 1002, "name-1001", 22 January 17:41:41.001, score 500.5 and the bytes E9 03.
  Row generated_row(std::uint64_t i) {
    Row r;
    r.reserve(10);
    r.emplace_back(std::to_string(i + 1));
    r.emplace_back("name-" + std::to_string(i));
    // The remainder by 28 keeps the day within 1 to 28, valid in any month.
    r.emplace_back(Timestamp{2024, 1, static_cast<std::uint8_t>(1 + i % 28), static_cast<std::uint8_t>(i % 24),
                             static_cast<std::uint8_t>(i % 60), static_cast<std::uint8_t>(i % 60),
                             static_cast<std::uint32_t>((i % 1000) * 1000000), 0, 0});
    r.emplace_back(static_cast<double>(i) * 0.5);
    r.emplace_back(Bytes{{static_cast<std::uint8_t>(i & 255), static_cast<std::uint8_t>((i >> 8) & 255)}});
    r.emplace_back(std::to_string(i) + ".25");
    r.emplace_back(std::string("note"));
    r.emplace_back(Timestamp{2023, 12, 31, 0, 0, 0, 0, 0, 0});
    r.emplace_back(0.25);
    r.emplace_back(std::string("X"));
    return r;
  }

  // Shared ownership keeps the state alive for a statement that outlasts its connection.
  std::shared_ptr<ConnState> conn_;
  std::string sql_;
  ScriptedResult result_;
  std::optional<std::string> out_;
  bool generated_ = false;
  std::uint64_t total_ = 0;
  std::uint64_t next_ = 0;
};

// Counts itself in and out of the server's open connections, which lets a test wait until all have
// gone.
class FakeConnection final : public Connection {
 public:
  FakeConnection() : state_(std::make_shared<ConnState>()) {
    std::lock_guard lock(server().mutex);
    ++server().open_connections;
  }
  ~FakeConnection() override {
    std::lock_guard lock(server().mutex);
    --server().open_connections;
    // Wakes wait_for_no_open_connections, which then checks the count again.
    server().connections_changed.notify_all();
  }
  // A copy would lower the open count on destruction without ever having raised it.
  FakeConnection(const FakeConnection&) = delete;
  FakeConnection& operator=(const FakeConnection&) = delete;
  std::unique_ptr<Statement> prepare(const std::string& sql) override {
    return std::make_unique<FakeStatement>(state_, sql);
  }
  void commit() override { end(true); }
  void rollback() override { end(false); }
  // Meant to be called while another thread executes. A running statement gets the break now;
  // otherwise it is stored for the next execute.
  void break_execution() override {
    std::lock_guard lock(state_->mutex);
    if (state_->executing) state_->break_now = true;
    else state_->pending_break = true;
    state_->cv.notify_all();
  }

 private:
  // Three inserts and a commit add 3 to the server's total; a rollback drops them and adds
  // nothing.
  void end(bool commit) {
    std::uint64_t pending;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->fail_next_commit) {
        // Cleared before the throw, so only one commit or rollback fails.
        state_->fail_next_commit = false;
        throw ora("ORA-02091", "transaction rolled back");
      }
      // The count is taken out under the connection's lock and added under the server's
      // afterwards, so no lock order has to be kept.
      pending = state_->pending_writes;
      state_->pending_writes = 0;
    }
    if (commit) {
      std::lock_guard lock(server().mutex);
      server().committed += pending;
    }
  }
  std::shared_ptr<ConnState> state_;
};

class FakeContext final : public ClientContext {
 public:
  explicit FakeContext(int major) : major_(major) {}
  std::unique_ptr<Connection> connect(const std::string& user, const std::string& password,
                                      const std::string&) override {
    // User names are tested before the password, so "ora28040" gets its own error even with the
    // password "wrong".
    if (user == "ora28040") throw ora("ORA-28040", "No matching authentication protocol");
    if (user == "ora28041") throw ora("ORA-28041", "Authentication protocol internal error");
    if (password == "wrong") throw ora("ORA-01017", "invalid username/password; logon denied");
    return std::make_unique<FakeConnection>();
  }
  // Only the major number varies: 21 is reported as 21.5.0.24.7.
  std::optional<ClientVersion> client_version() override { return ClientVersion{major_, 5, 0, 24, 7}; }

 private:
  int major_;
};

class FakeLibrary final : public ClientLibrary {
 public:
  // Reports the flag a test has set on the server, not anything init has done.
  bool context_initialised() override {
    std::lock_guard lock(server().mutex);
    return server().elsewhere;
  }
  // The marker and the major number are read as two words. A file that cannot be opened leaves the
  // marker empty and so fails to load.
  std::shared_ptr<ClientContext> init(const std::filesystem::path& dir, const std::optional<std::filesystem::path>&) override {
    std::ifstream in(dir / "libclntsh.so");
    std::string marker;
    int major = 0;
    in >> marker >> major;
    if (marker != "QV-FAKE-ORACLE-CLIENT") {
      // Opened again because the first stream has already consumed the beginning of the file, and
      // the search needs the whole text.
      std::ifstream again(dir / "libclntsh.so");
      std::stringstream all;
      all << again.rdbuf();
      const bool aio = all.str().find("libaio") != std::string::npos;
      throw OracleClientError("DPI Error: DPI-1047: Cannot locate a 64-bit Oracle Client library: \"" +
                              (dir / "libclntsh.so").string() +
                              (aio ? ": libaio.so.1: cannot open shared object file\"" : ": invalid ELF header\""));
    }
    return std::make_shared<FakeContext>(major);
  }
};

}  // namespace

void FakeServer::add_rule(Rule rule) {
  std::lock_guard lock(mutex);
  // Put in front, so the newest rule is asked first and can override an older one.
  rules.insert(rules.begin(), std::move(rule));
}

void FakeServer::clear_rules() {
  std::lock_guard lock(mutex);
  rules.clear();
}

// Returns a copy, so the caller can go through it while other threads go on executing.
std::vector<LoggedStatement> FakeServer::log() {
  std::lock_guard lock(mutex);
  return statements;
}

void FakeServer::clear_log() {
  std::lock_guard lock(mutex);
  statements.clear();
}

// Takes the mutex itself, so it must not be called with that mutex held.
std::uint64_t FakeServer::committed_writes() {
  std::lock_guard lock(mutex);
  return committed;
}

void FakeServer::set_context_initialised_elsewhere(bool value) {
  std::lock_guard lock(mutex);
  elsewhere = value;
}

std::optional<ScriptedResult> FakeServer::apply_rules(const std::string& sql, const std::vector<Bind>& binds) {
  // The rules run on a copy, outside the lock, so a rule may read the log or add rules without
  // deadlock. Changes made meanwhile apply from the next statement.
  std::vector<Rule> copy;
  {
    std::lock_guard lock(mutex);
    copy = rules;
  }
  for (const auto& rule : copy) {
    if (auto r = rule(sql, binds)) return r;
  }
  return std::nullopt;
}

void FakeServer::record(const std::string& sql, const std::vector<Bind>& binds) {
  std::lock_guard lock(mutex);
  // Bounded: a long stream of statements keeps only the latest.
  if (statements.size() > 10000) statements.erase(statements.begin(), statements.begin() + 5000);
  // With 10001 entries held, the oldest 5000 go and this one makes 5002. Dropping them in bulk
  // keeps the shifting of the rest rare.
  statements.push_back({sql, binds});
}

// Returns true at once when no connection is open, including when none was ever made, so call it
// after the connections under test exist.
bool FakeServer::wait_for_no_open_connections(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex);
  return connections_changed.wait_for(lock, bound, [this] { return open_connections == 0; });
}

// The local static is built once even when several threads make the first call together.
FakeServer& server() {
  static FakeServer s;
  return s;
}

// Each call makes a new library object, but all of them act on the same server.
std::shared_ptr<ClientLibrary> make_fake_library() { return std::make_shared<FakeLibrary>(); }

// Creates the directory if needed and replaces an existing file. The marker and the space before
// the number must match what init reads.
void write_fake_client(const std::string& dir, int major) {
  std::filesystem::create_directories(dir);
  std::ofstream out(std::filesystem::path(dir) / "libclntsh.so");
  out << "QV-FAKE-ORACLE-CLIENT " << major << "\n";
}

}  // namespace qv::ora::fake
