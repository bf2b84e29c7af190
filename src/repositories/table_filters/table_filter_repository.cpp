/*
 * Reads, upserts and deletes the per-table filter records of the store, and converts their stored
 * times. The statements run inside with_connection callbacks, while filter JSON is parsed and
 * written outside them, so the store lock is not held for that work. A save first looks up the
 * record to reuse its id and created_at, then upserts, and takes over whatever identity the
 * database answers. Failures from the statements are rethrown as AppErrors whose code names the
 * step and whose text keeps the cause.
 */
#include "repositories/table_filters/table_filter_repository.hpp"

#include "support/errors/errors.hpp"
#include "repositories/store/app_database.hpp"
#include "domain/connections/host_key_prompt.hpp"

namespace qv {

namespace {

// find_filter_state reads these columns by position, 0 to 7, so a change to their order or number
// must be made there too.
constexpr std::string_view kSelectState =
    "SELECT id, connection_id, database_name, table_name, filters, show_filters, created_at, updated_at "
    "FROM table_filter_states WHERE connection_id = ?1 AND database_name = ?2 AND table_name = ?3";

// The stored row keeps its own id and created_at on conflict; RETURNING answers what was stored,
// so two overlapping first saves of one table both answer the record that won.
constexpr std::string_view kUpsertState =
    "INSERT INTO table_filter_states "
    "(id, connection_id, database_name, table_name, filters, show_filters, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
    "ON CONFLICT(connection_id, database_name, table_name) DO UPDATE SET "
    "filters = excluded.filters, show_filters = excluded.show_filters, updated_at = excluded.updated_at "
    "RETURNING id, created_at";

constexpr std::string_view kConnectionExists = "SELECT 1 FROM connections WHERE id = ?1";

constexpr std::string_view kDeleteState =
    "DELETE FROM table_filter_states WHERE connection_id = ?1 AND database_name = ?2 AND table_name = ?3";

constexpr std::string_view kDeleteConnectionStates = "DELETE FROM table_filter_states WHERE connection_id = ?1";

std::string store_message(const std::exception& e) {
  const auto* app = dynamic_cast<const AppError*>(&e);
  return app ? app->message() : std::string(e.what());
}

// The caller's code replaces the one the caught error carried; only its message survives, behind
// the prefix.
AppError store_error(ErrorCode code, std::string_view prefix, const std::exception& e) {
  return make_app_error(code, std::string(prefix) + store_message(e));
}

// A plain range comparison also holds for negative char values from non-ASCII bytes, for which
// std::isdigit would be undefined.
bool digit(char c) { return c >= '0' && c <= '9'; }

// Each call takes a fresh time for an unreadable text, so two lookups of one such row can answer
// different times. A later save rewrites updated_at, but the upsert leaves created_at in the row
// untouched.
UtcTime time_or_now(const std::string& text) {
  if (auto t = parse_rfc3339_strict(text)) return *t;
  return utc_now();
}

}  // namespace

// Swaps the one-character zone for a numeric offset: "2025-01-02T03:04:05Z" becomes
// "2025-01-02T03:04:05+00:00".
std::string format_filter_store_time(UtcTime t) {
  std::string text = format_rfc3339(t);
  text.pop_back();  // the "Z"
  return text + "+00:00";
}

std::optional<UtcTime> parse_rfc3339_strict(std::string_view text) {
  // The shortest accepted form, "2025-01-02T03:04:05Z", has 20 characters. The check also keeps
  // back() off an empty text and the size() - 6 below from wrapping around.
  if (text.size() < 20) return std::nullopt;
  const char last = text.back();
  const bool zulu = last == 'Z' || last == 'z';
  if (!zulu) {
    // "±HH:MM"
    const std::string_view off = text.substr(text.size() - 6);
    // For a text without an offset, such as "2025-01-02T03:04:05.120", the last six characters are
    // "05.120"; they start with '0', not a sign, so it is refused. Only the shape is checked here.
    if ((off[0] != '+' && off[0] != '-') || !digit(off[1]) || !digit(off[2]) || off[3] != ':' ||
        !digit(off[4]) || !digit(off[5])) {
      return std::nullopt;
    }
  }
  return parse_time_text(text);
}

std::optional<TableFilterState> TableFilterRepository::find_filter_state(const std::string& connection_id,
                                                                         const std::string& database_name,
                                                                         const std::string& table_name) const {
  // Carries the raw texts out of the callback, so that JSON and times are parsed after the store
  // lock is released.
  struct Row {
    TableFilterState state;
    std::string filters;
    std::string created_at;
    std::string updated_at;
  };
  std::optional<Row> row = db_->with_connection([&](SqliteConnection& c) -> std::optional<Row> {
    // Held in an optional so the statement outlives the first try block, which lets preparing and
    // running fail with different codes.
    std::optional<Statement> st;
    try {
      st.emplace(c.cached(kSelectState));
    } catch (const std::exception& e) {
      throw store_error(ErrorCode::SYS_003, "Failed to prepare statement: ", e);
    }
    try {
      st->bind(1, connection_id).bind(2, database_name).bind(3, table_name);
      if (!st->step()) return std::nullopt;
      Row r;
      r.state.id = st->column_text(0);
      r.state.connection_id = st->column_text(1);
      r.state.database_name = st->column_text(2);
      r.state.table_name = st->column_text(3);
      r.filters = st->column_text(4);
      r.state.show_filters = st->column_int(5) != 0;
      r.created_at = st->column_text(6);
      r.updated_at = st->column_text(7);
      return r;
    } catch (const std::exception& e) {
      throw store_error(ErrorCode::QUERY_001, "Failed to query filter state: ", e);
    }
  });
  if (!row) return std::nullopt;
  try {
    row->state.filters = parse_filter_config(row->filters);
  } catch (const std::exception& e) {
    throw make_app_error(ErrorCode::SYS_002, std::string("Failed to parse filters JSON: ") + e.what());
  }
  row->state.created_at = time_or_now(row->created_at);
  row->state.updated_at = time_or_now(row->updated_at);
  // The state is a member of row, not a local of its own, so without the move it would be copied.
  return std::move(row->state);
}

TableFilterState TableFilterRepository::save_filter_state(const std::string& connection_id,
                                                          const std::string& database_name,
                                                          const std::string& table_name,
                                                          const FilterConfig& filters, bool show_filters) const {
  const UtcTime now = utc_now();
  TableFilterState state;
  // A lookup that throws ends the save here, before anything is written.
  if (auto existing = find_filter_state(connection_id, database_name, table_name)) {
    state = std::move(*existing);
    state.updated_at = now;
  } else {
    state.id = new_uuid_v4();
    state.connection_id = connection_id;
    state.database_name = database_name;
    state.table_name = table_name;
    state.created_at = now;
    state.updated_at = now;
  }
  state.filters = filters;
  state.show_filters = show_filters;

  std::string text;
  try {
    // Serialized before the store is entered, so a failure here leaves the row untouched.
    text = write_filter_config(state.filters);
  } catch (const std::exception& e) {
    throw make_app_error(ErrorCode::SYS_002, std::string("Failed to serialize filters: ") + e.what());
  }

  auto stored = db_->with_connection([&](SqliteConnection& c) {
    // The record belongs to a stored connection; checked under the same store lock as the write.
    bool known = false;
    try {
      auto exists = c.cached(kConnectionExists);
      exists.bind(1, state.connection_id);
      known = exists.step();
      exists.reset();
    } catch (const std::exception& e) {
      throw store_error(ErrorCode::SYS_003, "Failed to save filter state: ", e);
    }
    // Thrown between the two try blocks, so callers see CONN_002 itself and not a SYS_003 wrapped
    // around it.
    if (!known) throw app_error_from_code(ErrorCode::CONN_002);
    try {
      auto st = c.cached(kUpsertState);
      st.bind(1, state.id)
          .bind(2, state.connection_id)
          .bind(3, state.database_name)
          .bind(4, state.table_name)
          .bind(5, text)
          .bind(6, state.show_filters)
          .bind(7, format_filter_store_time(state.created_at))
          .bind(8, format_filter_store_time(state.updated_at));
      // The catch below takes this one too, so it leaves as SYS_003 with "no row returned" behind
      // the prefix.
      if (!st.step()) throw make_app_error(ErrorCode::SYS_004, "no row returned");
      // Copied into strings before run(), since SQLite's column values do not outlast the next
      // step or reset.
      std::pair<std::string, std::string> out{st.column_text(0), st.column_text(1)};
      st.run();
      return out;
    } catch (const std::exception& e) {
      throw store_error(ErrorCode::SYS_003, "Failed to save filter state: ", e);
    }
  });
  // Two first saves can both find nothing and make ids A and B. If A is inserted first, B's upsert
  // hits the conflict and gets A back, so B's caller receives id A and its created_at, with B's
  // filters.
  if (stored.first != state.id) {
    state.id = std::move(stored.first);
    state.created_at = time_or_now(stored.second);
  }
  return state;
}

void TableFilterRepository::delete_filter_state(const std::string& connection_id, const std::string& database_name,
                                                const std::string& table_name) const {
  db_->with_connection([&](SqliteConnection& c) {
    try {
      c.cached(kDeleteState).bind(1, connection_id).bind(2, database_name).bind(3, table_name).run();
    } catch (const std::exception& e) {
      throw store_error(ErrorCode::SYS_003, "Failed to delete filter state: ", e);
    }
  });
}

// Matches on the connection alone, so the states of all its databases and tables go in one
// statement.
void TableFilterRepository::delete_connection_filter_states(const std::string& connection_id) const {
  db_->with_connection([&](SqliteConnection& c) {
    try {
      c.cached(kDeleteConnectionStates).bind(1, connection_id).run();
    } catch (const std::exception& e) {
      throw store_error(ErrorCode::SYS_003, "Failed to delete connection filter states: ", e);
    }
  });
}

}  // namespace qv
