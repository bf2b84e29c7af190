/*
 * Runs ClickHouse statements over HTTP: a connection string becomes a ChConnection, a statement
 * becomes a ChRequest, and a body of rows is fed to a visitor that builds a whole result or
 * batches. Tracked reads and writes stay in RunningQueries while their request runs; a cancel
 * raises the entry's stop flag, then sends KILL QUERY through the ConnectionSlot. Forks share the
 * connection and the running set. Connecting comes first, since conn() throws without a
 * connection. Mutations are rewritten to ClickHouse's own statements, and a write returns once
 * they are applied.
 */
#include "providers/database/clickhouse/clickhouse_provider.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <cctype>
#include <thread>

#include "domain/connections/host_key_prompt.hpp"
#include "domain/database/result_ceiling.hpp"
#include "providers/database/clickhouse/ch_sql.hpp"
#include "providers/database/clickhouse/ch_text_rows.hpp"
#include "providers/database/clickhouse/ch_values.hpp"
#include "providers/database/common/row_keys.hpp"
#include "support/errors/errors.hpp"
#include "support/json/json_input.hpp"
#include "support/sql/classify.hpp"
#include "support/text/ascii.hpp"
#include "support/text/redact.hpp"
#include "support/text/unicode.hpp"
#include "support/json/json_input.hpp"
#include "support/text/percent.hpp"

namespace qv {

namespace ch {

// An id that is already present gets its existing flag back, so one stop reaches each statement
// running under that id. The to_end mark can be turned on by a later insert but not off again.
std::shared_ptr<std::atomic<bool>> RunningQueries::insert(const std::string& id, bool to_end) {
  std::lock_guard lock(mutex_);
  auto& entry = ids_[id];
  if (!entry.flag) entry.flag = std::make_shared<std::atomic<bool>>(false);
  entry.to_end = entry.to_end || to_end;
  return entry.flag;
}
bool RunningQueries::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  return ids_.erase(id) != 0;
}
// Looks up, raises the flag and forgets the id under one lock, so a second stop of the same id
// answers Absent. An entry marked to_end stays registered and its flag stays down.
RunningQueries::Stop RunningQueries::stop(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = ids_.find(id);
  if (it == ids_.end()) return Stop::Absent;
  if (it->second.to_end) return Stop::RunsToEnd;
  it->second.flag->store(true);
  // The flag outlives the entry, because the running statement holds a shared pointer to it and
  // reads it after this erase.
  ids_.erase(it);
  return Stop::Stopped;
}
bool RunningQueries::contains(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return ids_.count(id) != 0;
}
// Raises the flags of to_end entries as well, unlike stop, and empties the set. The returned ids
// are all that is left for naming the statements to the server.
std::vector<std::string> RunningQueries::stop_all() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(ids_.size());
  for (auto& [id, entry] : ids_) {
    entry.flag->store(true);
    ids.push_back(id);
  }
  ids_.clear();
  return ids;
}

// Hands out a shared owner taken under the lock, so the connection a cancel works with stays alive
// even if a disconnect clears the slot meanwhile.
std::shared_ptr<const ChConnection> ConnectionSlot::get() const {
  std::lock_guard lock(mutex_);
  return conn_;
}
void ConnectionSlot::set(std::shared_ptr<const ChConnection> conn) {
  std::lock_guard lock(mutex_);
  conn_ = std::move(conn);
}

namespace {
// How long a cancel waits for the server's kill report.
constexpr std::chrono::seconds kKillWait{10};
}  // namespace

namespace {

// KILL QUERY WHERE <condition> SYNC on a request of its own: the server's report, or none.
std::optional<std::string> send_kill(const ConnectionSlot& slot, const std::string& condition) {
  auto conn = slot.get();
  // The slot is empty before a connect and after a disconnect; there is then no server to ask.
  if (!conn) return std::nullopt;
  try {
    // The cancel changes no data; a read-only connection's readonly=1 would refuse it.
    ChConnection killer = *conn;
    // Changed on a copy, so the connection that other requests share keeps its read-only mode.
    killer.force_readonly = false;
    // SYNC makes the server answer only after the queries have stopped, with one JSON object per
    // line; kKillWait bounds that wait.
    ChResponse response(killer,
                        ChRequest{"KILL QUERY WHERE " + condition + " SYNC", "JSONEachRow", std::nullopt, {}, nullptr},
                        std::chrono::steady_clock::now() + kKillWait);
    if (!response.ok()) response.throw_status_error();
    return response.read_ok_body();
  } catch (...) {
    // A refused, failed or late kill gives no report, which kill_running answers as Unconfirmed.
    return std::nullopt;
  }
}

}  // namespace

// The flags go up first, so the local requests are told to stop even when the server cannot be
// reached. One KILL QUERY then names all the ids: a and b give query_id IN ('a', 'b'). Building
// the list can throw too, so it stands inside the try that keeps the noexcept promise.
void kill_all_running(RunningQueries& running, const ConnectionSlot& slot) noexcept {
  try {
    std::vector<std::string> ids = running.stop_all();
    if (ids.empty()) return;
    std::string list;
    for (const std::string& id : ids) {
      if (!list.empty()) list += ", ";
      list += "'" + escape_ch_literal(id) + "'";
    }
    send_kill(slot, "query_id IN (" + list + ")");
  } catch (...) {
    // The statements then end with their requests.
  }
}

// Ends the request on this side, then asks the server and reads its report line by line. An id
// that is not registered, or has already ended, gives NotTracked and nothing is sent. Confirmed
// needs a row whose kill_status is finished; a failed kill, a report without such a row or a line
// that is not JSON gives Unconfirmed.
CancelResult kill_running(RunningQueries& running, const ConnectionSlot& slot, std::string_view query_id) {
  // The statement's own exchange ends at once; the kill stops it on the server.
  switch (running.stop(std::string(query_id))) {
    case RunningQueries::Stop::Absent: return CancelResult{false, false, CancelOutcome::NotTracked};
    // A kill races the commit of the rows the server has read, and its answer cannot tell
    // whether they were stored: the statement ends on its own, and its answer says.
    case RunningQueries::Stop::RunsToEnd: return CancelResult{true, false, CancelOutcome::Requested};
    case RunningQueries::Stop::Stopped: break;
  }
  const CancelResult unconfirmed{true, false, CancelOutcome::Unconfirmed};
  std::optional<std::string> report = send_kill(slot, "query_id = '" + escape_ch_literal(query_id) + "'");
  if (!report) return unconfirmed;
  const std::string& body = *report;
  bool confirmed = false;
  std::size_t start = 0;
  // The last piece has no newline after it, so start is then set past the end to stop the loop. A
  // body of one line and its newline gives that line and an empty piece, which is skipped.
  while (start <= body.size()) {
    std::size_t nl = body.find('\n', start);
    std::string_view piece(body.data() + start, (nl == std::string::npos ? body.size() : nl) - start);
    start = nl == std::string::npos ? body.size() + 1 : nl + 1;
    std::string_view t = trim_white_space(piece);
    if (t.empty()) continue;
    Json v = parse_json_bounded(t);
    if (v.is_discarded()) return unconfirmed;
    if (v.is_object()) {
      auto it = v.find("kill_status");
      if (it != v.end() && it->is_string() && it->get<std::string>() == "finished") confirmed = true;
    }
  }
  return CancelResult{true, false, confirmed ? CancelOutcome::Confirmed : CancelOutcome::Unconfirmed};
}

ParsedTarget parse_connection_string(std::string_view text) {
  const std::size_t sep = text.find("://");
  const std::string_view scheme = sep == std::string_view::npos ? std::string_view() : text.substr(0, sep);
  if (scheme != "http" && scheme != "https") {
    throw make_app_error(ErrorCode::CONN_001, "ClickHouse connection string must start with http:// or https://");
  }
  std::string_view rest = text.substr(sep + 3);
  const std::size_t q = rest.find('?');
  // Without a question mark q is npos, and the substring is the whole rest.
  std::string_view authority = rest.substr(0, q);
  std::optional<std::string_view> options;
  if (q != std::string_view::npos) options = rest.substr(q + 1);
  ParsedTarget out;
  std::string_view host = authority;
  // The last @ ends the credentials, so a password with a bare @ still leaves the host whole:
  // u:a@b@h gives password a@b and host h.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    host = authority.substr(at + 1);
    // The first colon separates user and password. Further colons belong to the password, while
    // one in the user name has to be percent-encoded.
    if (std::size_t colon = info.find(':'); colon != std::string_view::npos) {
      out.user = percent_decode_text(info.substr(0, colon));
      out.password = percent_decode_text(info.substr(colon + 1));
    } else {
      out.user = percent_decode_text(info);
    }
  }
  if (host.empty()) throw make_app_error(ErrorCode::CONN_001, "ClickHouse connection string is missing a host");
  if (options) {
    std::size_t start = 0;
    while (start <= options->size()) {
      std::size_t amp = options->find('&', start);
      std::string_view piece = options->substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      // The first database option wins and ends the search; other options are not read here. The 9
      // is the length of the prefix.
      if (piece.rfind("database=", 0) == 0) {
        out.database = percent_decode_text(piece.substr(9));
        break;
      }
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
  }
  out.url = std::string(scheme) + "://" + std::string(host);
  return out;
}

std::string with_database(std::string_view connection_string, std::string_view database) {
  const std::size_t q = connection_string.find('?');
  std::string base(connection_string.substr(0, q));
  std::vector<std::string> pieces;
  if (q != std::string_view::npos) {
    std::string_view query = connection_string.substr(q + 1);
    std::size_t start = 0;
    while (true) {
      std::size_t amp = query.find('&', start);
      std::string piece(query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
      if (piece.rfind("database=", 0) != 0) pieces.push_back(std::move(piece));
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
  }
  // Encoded so that "&", "%" and "#" in the name reach the server unchanged.
  static constexpr char hexd[] = "0123456789ABCDEF";
  std::string encoded;
  // The byte is unsigned because isalnum does not accept negative values, and because the shift
  // must give a table index from 0 to 15. The character & is byte 0x26, so its halves 2 and 6 give
  // %26.
  for (unsigned char c : database) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += hexd[c >> 4];
      encoded += hexd[c & 15];
    }
  }
  pieces.push_back("database=" + encoded);
  std::string out = base + "?";
  for (std::size_t i = 0; i < pieces.size(); ++i) out += (i ? "&" : "") + pieces[i];
  return out;
}

}  // namespace ch

namespace {

using namespace ch;

// Rows of a body, batched as they are read.
class BatchingVisitor : public CompactVisitor {
 public:
  // Without a sink the rows are kept whole, up to max_bytes of their values (0: no bound).
  BatchingVisitor(std::size_t chunk_size, const RowBatchCallback* sink,
                  std::optional<std::uint64_t> max_rows = std::nullopt, std::uint64_t max_bytes = 0)
      : batcher_(init_row_batcher(chunk_size == 0 ? 1 : chunk_size)), sink_(sink), max_rows_(max_rows),
        max_bytes_(max_bytes) {}
  // Only rows kept whole are counted: with a sink all_ stays empty, and a cap of one row or more
  // would not be reached.
  bool full() const override { return max_rows_ && all_.size() >= *max_rows_; }
  void on_columns(const std::vector<ChColumn>& columns) override { columns_ = build_result_columns(columns, parsed_); }
  // The readers give each cell as it is shown.
  void on_row(ResultRow cells) override {
    if (sink_ == nullptr) {
      if (max_bytes_ != 0) {
        // The row is counted before it is kept, and a total of exactly max_bytes_ still passes.
        // The error leaves through the reader, so the rest of the body is not read.
        kept_bytes_ += result_row_bytes(cells);
        if (kept_bytes_ > max_bytes_) throw result_ceiling_error(max_bytes_);
      }
      all_.push_back(std::move(cells));
      return;
    }
    // A batch comes back only when one is complete. Its offset is the number of rows delivered
    // before it, so batches of 100 and then 200 rows start at 0 and 100.
    if (auto batch = push_batched_row(batcher_, std::move(cells))) {
      const std::uint64_t offset = delivered_;
      delivered_ += batch->size();
      (*sink_)(assemble_query_result(columns_, std::move(*batch), offset));
    }
  }
  // Has to follow a completed read, as it delivers the rows that did not fill a batch. The sink is
  // called even when no rows are left, so an empty result still brings its columns.
  void finish() {
    std::vector<ResultRow> rest = std::move(batcher_.rows);
    batcher_.rows.clear();
    (*sink_)(assemble_query_result(columns_, std::move(rest), delivered_));
  }
  // Moves the rows out of the visitor, so it can give the result only once.
  QueryResult whole(std::uint64_t offset) { return assemble_query_result(columns_, std::move(all_), offset); }

 private:
  std::vector<ColumnDescriptor> columns_;
  std::vector<ParsedChType> parsed_;
  RowBatcher batcher_;
  std::uint64_t delivered_ = 0;
  const RowBatchCallback* sink_;
  std::optional<std::uint64_t> max_rows_;
  std::uint64_t max_bytes_ = 0;
  std::uint64_t kept_bytes_ = 0;
  std::vector<ResultRow> all_;
};

// Rows written as JSON text as they are read, into text_; each row then goes to row_written().
class TextRowsVisitor : public CompactVisitor {
 public:
  void on_row(ResultRow row) override {
    append_row_values(row, text_);
    row_written();
  }
  // Writes the fields straight into the text without building cell values. Both vectors are
  // indexed up to the column count of text_, so each must hold at least that many entries. The
  // true tells the reader that the row is taken and on_row is not needed.
  bool on_fields(const std::vector<std::string_view>& fields, const std::vector<TextCellReader>& readers) override {
    text_.start_row();
    for (std::size_t c = 0; c < text_.columns; ++c) {
      text_.start_cell(c);
      readers[c].append_cell_text(text_.text, fields[c]);
      text_.end_cell();
    }
    text_.end_row();
    row_written();
    return true;
  }

 protected:
  // Called after the row is closed in text_, so an override can read the row's end offset and may
  // also replace text_ with a new one.
  virtual void row_written() = 0;

  std::vector<ColumnDescriptor> columns_;
  std::vector<ParsedChType> parsed_;
  RowText text_;
};

// The rows of a whole read written as JSON text as they are read (row_text), up to the read's
// row cap and under its ceiling, counted as they are held; the text's offsets bound it as well.
class WholeTextVisitor : public TextRowsVisitor {
 public:
  // A ceiling above 4294967295 is lowered to that value, the largest a 32-bit offset can hold.
  WholeTextVisitor(std::optional<std::uint64_t> max_rows, std::uint64_t max_bytes)
      : max_rows_(max_rows), max_bytes_(std::min<std::uint64_t>(max_bytes, std::numeric_limits<std::uint32_t>::max())) {}
  bool full() const override { return max_rows_ && text_.size() >= *max_rows_; }
  void on_columns(const std::vector<ChColumn>& columns) override {
    columns_ = build_result_columns(columns, parsed_);
    text_ = RowText(parsed_.size());
    named_ = true;
  }
  // The result as the values' read gives it, its rows as text.
  QueryResult whole(std::uint64_t offset) {
    // A body that gave no columns never laid out text_ either, so the answer is an ordinary result
    // without rows.
    if (!named_) return assemble_query_result(columns_, {}, offset);
    return assemble_text_query_result(columns_, std::move(text_), offset);
  }

 private:
  void row_written() override {
    // The last row end minus the end counted before is the length of this row alone: ends at 40
    // and then 100 count 40 and 60 bytes. Only the new row is measured, so the cost does not grow
    // with the text.
    const std::size_t end = text_.row_ends.back();
    kept_bytes_ += result_text_row_bytes(end - counted_, text_.columns, true);
    counted_ = end;
    if (kept_bytes_ > max_bytes_) throw result_ceiling_error(max_bytes_);
  }

  std::optional<std::uint64_t> max_rows_;
  std::uint64_t max_bytes_ = 0;
  std::uint64_t kept_bytes_ = 0;
  std::size_t counted_ = 0;
  bool named_ = false;
};

// The same batches with their rows written as JSON text (row_text).
class TextBatchingVisitor : public TextRowsVisitor {
 public:
  TextBatchingVisitor(std::size_t chunk_size, const RowBatchCallback& sink)
      : chunk_(chunk_size == 0 ? 1 : chunk_size), sink_(sink) {}
  void on_columns(const std::vector<ChColumn>& columns) override {
    columns_ = build_result_columns(columns, parsed_);
    start_batch();
  }
  // Pushes what is left, possibly no rows at all, so an empty result still delivers its columns.
  void finish() { push(); }

 private:
  void start_batch() {
    // Makes room for the whole batch at once: a row end per row, a cell end per row and column,
    // and the text at the average row size of the last batch. Before a size is known 32 bytes a
    // row are assumed, so a target of 100 rows reserves 3264 bytes.
    const std::size_t target = batch_target(chunk_, index_);
    text_ = RowText(parsed_.size());
    text_.row_ends.reserve(target);
    text_.cell_ends.reserve(target * parsed_.size());
    text_.text.reserve(target * bytes_per_row_ + 64);
  }
  void row_written() override {
    if (text_.size() >= batch_target(chunk_, index_)) {
      // The index must go up before push, because push lays out the next batch and start_batch
      // takes its target from the index.
      ++index_;
      push();
    }
  }
  void push() {
    QueryResult batch;
    batch.columns = columns_;
    batch.page = 0;
    batch.total_rows = batch.rows_in_page = batch.page_size = text_.size();
    // The average is rounded down and raised by one: 1000 bytes in 30 rows give 34. A batch
    // without rows keeps the earlier estimate and avoids a division by zero.
    if (!text_.empty()) bytes_per_row_ = text_.text.size() / text_.size() + 1;
    batch.row_text = std::move(text_);
    // text_ has just been moved from, so it is laid out again before the sink gets control.
    start_batch();
    sink_(std::move(batch));
  }

  const std::size_t chunk_;
  // Held by reference, so the callback has to outlive the visitor.
  const RowBatchCallback& sink_;
  std::size_t index_ = 0;
  std::size_t bytes_per_row_ = 32;
};

// The rows of a body pulled chunk by chunk: the text rows of the read's own format, or the text of
// the statement's own FORMAT.
void read_rows(const std::function<bool(std::string&)>& pull, const std::string& sql, CompactVisitor& visitor,
               const BodyErrors& errors) {
  // A FORMAT clause in the statement decides what the server writes, whatever format the request
  // names, so the reader is chosen from the statement's text.
  if (auto format = statement_format(sql)) {
    stream_format_text(pull, *format, visitor, errors);
  } else {
    stream_text_rows(pull, visitor, errors);
  }
}

void read_rows_body(ChResponse& response, const std::string& sql, CompactVisitor& visitor) {
  std::function<bool(std::string&)> pull = [&](std::string& out) { return response.next_chunk(out); };
  read_rows(pull, sql, visitor, response.body_errors());
}

// A body into the sink's batches, as values or as text.
void row_batches(const std::function<bool(std::string&)>& pull, const std::string& sql, std::size_t chunk_size,
                 const RowBatchCallback& on_batch, bool as_text, const BodyErrors& errors) {
  // finish is not reached when the read throws: the sink has then seen the full batches before the
  // error, but not the rows of the unfinished one.
  if (as_text) {
    TextBatchingVisitor visitor(chunk_size, on_batch);
    read_rows(pull, sql, visitor, errors);
    visitor.finish();
  } else {
    BatchingVisitor visitor(chunk_size, &on_batch);
    read_rows(pull, sql, visitor, errors);
    visitor.finish();
  }
}

void compact_batches(ChResponse& response, const std::string& sql, std::size_t chunk_size,
                     const RowBatchCallback& on_batch, bool as_text) {
  std::function<bool(std::string&)> pull = [&](std::string& out) { return response.next_chunk(out); };
  row_batches(pull, sql, chunk_size, on_batch, as_text, response.body_errors());
}

// Removes the id from the running set when the statement ends, whatever the outcome. A
// statement sent without an id runs under one of the program's own, so that the exit can stop
// it on the server as well.
class TrackedId {
 public:
  TrackedId(RunningQueries& running, std::optional<std::string> id, bool to_end = false)
      : running_(running), id_(id ? std::move(*id) : "qv-" + new_uuid_v4()) {
    // Inserted only once id_ has its final value, since this is the key that the destructor
    // removes.
    stop_ = running_.insert(id_, to_end);
  }
  const std::string& id() const { return id_; }
  // Raised when the id is cancelled.
  const std::shared_ptr<std::atomic<bool>>& stop() const { return stop_; }
  // Does nothing for an id that a cancel has already taken out of the set.
  ~TrackedId() { running_.remove(id_); }
  // A copy would remove the id when it is destroyed, while the statement is still running.
  TrackedId(const TrackedId&) = delete;
  TrackedId& operator=(const TrackedId&) = delete;

 private:
  RunningQueries& running_;
  std::string id_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

// Owns the running set and the slot together with the provider and holds no pointer to the
// provider itself. A cancel therefore works while the provider is busy in a read, and after it is
// destroyed.
class ChCancelHandle : public CancelHandle {
 public:
  ChCancelHandle(std::shared_ptr<RunningQueries> running, std::shared_ptr<ConnectionSlot> slot)
      : running_(std::move(running)), slot_(std::move(slot)) {}
  CancelResult cancel(std::string_view query_id) override { return kill_running(*running_, *slot_, query_id); }
  void cancel_all() noexcept override { kill_all_running(*running_, *slot_); }

 private:
  std::shared_ptr<RunningQueries> running_;
  std::shared_ptr<ConnectionSlot> slot_;
};

std::pair<int, int> parse_version(std::string_view text) {
  int major = 0, minor = 0;
  std::string_view t = trim_white_space(text);
  std::size_t i = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) major = major * 10 + (t[i++] - '0');
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) minor = minor * 10 + (t[i++] - '0');
  }
  return {major, minor};
}

// The minor version counts only when the major ones are equal: against 23.3, {24, 1} passes and
// {22, 9} does not.
bool at_least(std::pair<int, int> v, int major, int minor) {
  return v.first > major || (v.first == major && v.second >= minor);
}

}  // namespace

ClickHouseProvider::ClickHouseProvider(const ProviderOptions& options)
    : options_(options), running_(std::make_shared<RunningQueries>()), slot_(std::make_shared<ConnectionSlot>()) {}

ClickHouseProvider::~ClickHouseProvider() = default;

std::unique_ptr<DatabaseProvider> new_clickhouse_provider(const ProviderOptions& options) {
  return std::make_unique<ClickHouseProvider>(options);
}

// Throws CONN_008 where http_ is null, so callers need no check of their own. The reference is
// good only while something still owns this connection.
const ChConnection& ClickHouseProvider::conn() const {
  if (!http_) throw make_app_error(ErrorCode::CONN_008, "Not connected to ClickHouse");
  return *http_;
}

std::pair<int, int> ClickHouseProvider::server_version() const { return http_ ? http_->version : std::pair{0, 0}; }

namespace {

// Whether the server already runs this user's requests read-only (a readonly profile): a
// request's own readonly setting would then be refused. Past the connect's deadline the connect
// fails.
bool server_holds_read_only(const ChConnection& c, std::chrono::steady_clock::time_point deadline) {
  try {
    std::string text = fetch_text(
        c, ChRequest{"SELECT value FROM system.settings WHERE name = 'readonly'", "TabSeparated", std::nullopt, {}},
        deadline);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The line end has to be cut off first, or a 0 followed by a newline would count as read-only.
    // An answer without text counts as not read-only.
    return !text.empty() && text != "0";
  } catch (const AppError& e) {
    // QUERY_006 reports the passed deadline and must end the connect. After another error the
    // question stays open and is answered with no.
    if (e.code() == "QUERY_006") throw;
    return false;
  }
}

// Whether a query under readonly=2 may carry SETTINGS of its own on this server.
bool read_only_allows_settings(const ChConnection& c, std::chrono::steady_clock::time_point deadline) {
  try {
    // Tried out instead of derived from the version: the query reads no table, and its success
    // alone shows that the SETTINGS clause is accepted.
    fetch_text(c, ChRequest{"SELECT 1 SETTINGS max_threads = 1", "TabSeparated", std::nullopt, {}}, deadline);
    return true;
  } catch (const AppError& e) {
    if (e.code() == "QUERY_006") throw;
    return false;
  }
}

}  // namespace

// Prepares the connection aside and installs it only after the handshake, so a failed attempt
// leaves http_ and the slot as they were. Errors from the handshake come out as CONN_001.
void ClickHouseProvider::connect_with_config(std::string_view url, const ProviderOptions& options) {
  options_ = options;
  ParsedTarget target = parse_connection_string(url);
  auto next = std::make_shared<ChConnection>();
  next->url = target.url;
  next->user = target.user;
  next->password = target.password;
  next->database = target.database;
  next->tls = options.tls;
  next->connect_timeout = options.connect_timeout;
  try {
    // The whole handshake, answers and read-only checks included, is bounded by the connect time-out.
    const auto deadline = std::chrono::steady_clock::now() + next->connect_timeout;
    std::string version =
        fetch_text(*next, ChRequest{"SELECT version()", "TabSeparated", std::nullopt, {}}, deadline);
    next->version = parse_version(version);
    // This step decides force_readonly, and the probe after it has to come second, because it is
    // sent on the same connection with the flag already set.
    if (options.read_only) next->force_readonly = !server_holds_read_only(*next, deadline);
    if (next->force_readonly) next->readonly_allows_settings = read_only_allows_settings(*next, deadline);
  } catch (const AppError& e) {
    std::vector<std::string> secrets;
    // The message comes from the server or the transport and may repeat the password, so the
    // password is handed over for redaction. An empty one has nothing to hide.
    if (target.password && !target.password->empty()) secrets.push_back(*target.password);
    throw make_app_error(ErrorCode::CONN_001,
                         "ClickHouse connection handshake failed: " + redact_secrets(e.message(), secrets));
  }
  http_ = std::move(next);
  // Cancel handles hold the slot and not the connection, so those given out before a reconnect use
  // the new connection from here on.
  slot_->set(http_);
  connection_string_ = std::string(url);
  selected_database_ = target.database;
}

// Clearing the slot as well makes later kills end without a request. Handles given out earlier
// stay valid and find a connection again after the next connect.
void ClickHouseProvider::disconnect() {
  http_.reset();
  slot_->set(nullptr);
  connection_string_.reset();
  selected_database_.reset();
}

// A failure of whatever kind, the time-out included, gives false. The connection is kept, so a
// later check can succeed without a new connect.
bool ClickHouseProvider::health_check() {
  if (!http_) return false;
  try {
    fetch_text(*http_, ChRequest{"SELECT 1", std::nullopt, std::nullopt, {}},
               std::chrono::steady_clock::now() + http_->connect_timeout);
    return true;
  } catch (...) {
    return false;
  }
}

bool ClickHouseProvider::ping() { return health_check(); }

// Shares the connection object and the running set, so a cancel through either provider finds the
// statements of both. The slot is the fork's own: disconnecting one provider leaves the other able
// to send its kills. Null when not connected.
std::unique_ptr<DatabaseProvider> ClickHouseProvider::fork_shared() {
  if (!http_) return nullptr;
  auto fork = std::make_unique<ClickHouseProvider>(options_);
  fork->http_ = http_;
  fork->slot_->set(http_);
  fork->connection_string_ = connection_string_;
  fork->selected_database_ = selected_database_;
  fork->running_ = running_;
  return fork;
}

std::shared_ptr<CancelHandle> ClickHouseProvider::cancel_handle() {
  return std::make_shared<ChCancelHandle>(running_, slot_);
}

// ---- classification ----

StatementClassification ClickHouseProvider::classify(std::string_view sql) const {
  return classify_statement(sql, ParserDialect::ClickHouse);
}

bool ClickHouseProvider::has_row_limit(std::string_view sql) const {
  return inspect_read_query(sql, ParserDialect::ClickHouse).has_row_limit;
}

// An existing row limit is tested first and wins over the other conditions. Otherwise only a
// single read query that writes nothing may have a limit added.
AutoLimitEligibility ClickHouseProvider::auto_limit_eligibility(std::string_view sql) const {
  ReadQueryInspection i = inspect_read_query(sql, ParserDialect::ClickHouse);
  if (i.has_row_limit) return AutoLimitEligibility::AlreadyLimited;
  return i.single_read_query && !i.query_writes ? AutoLimitEligibility::Eligible : AutoLimitEligibility::NotEligible;
}

// A test of the first word instead of a parse: the text up to the first semicolon, trimmed and
// upper-cased, has to begin with SELECT or WITH. Statements such as SHOW give false.
bool ClickHouseProvider::may_return_many_rows(std::string_view sql) const {
  std::string_view head = sql.substr(0, sql.find(';'));
  std::string upper = unicode_upper(trim_white_space(head));
  return upper.rfind("SELECT", 0) == 0 || upper.rfind("WITH ", 0) == 0;
}

// ---- execution ----

QueryResult ClickHouseProvider::read_compact(const std::string& sql, std::optional<std::string> query_id,
                                             std::uint64_t offset, const ReadContext& read, bool as_text) {
  const ChConnection& c = conn();
  // Declared before the response and so destroyed after it: the id stays registered until the
  // request has been closed.
  TrackedId tracked(*running_, query_id);
  ChResponse response(c, ChRequest{sql, kTextRowsFormat, tracked.id(), {}, tracked.stop()});
  if (!response.ok()) response.throw_status_error();
  // The read's row cap stops a peer that answers more rows than the statement's limit.
  std::optional<std::uint64_t> max_rows;
  // A max_rows of 0 means no cap, and the optional stays empty.
  if (read.max_rows != 0) max_rows = read.max_rows;
  if (as_text) {
    WholeTextVisitor visitor(max_rows, read.ceiling());
    read_rows_body(response, sql, visitor);
    return visitor.whole(offset);
  }
  // With a null sink the rows are kept whole, so the chunk size of 1 has no effect.
  BatchingVisitor visitor(1, nullptr, max_rows, read.ceiling());
  read_rows_body(response, sql, visitor);
  return visitor.whole(offset);
}

QueryResult ClickHouseProvider::execute_read(std::string_view sql, const std::vector<BindValue>& params,
                                             const ReadContext& read) {
  std::string bound = bind_params(sql, params);
  return read_compact(bound, std::nullopt, 0, read);
}

QueryResult ClickHouseProvider::execute_read_tracked(std::string_view query_id, std::string_view sql,
                                                     const std::vector<BindValue>& params, const ReadContext& read) {
  std::string bound = bind_params(sql, params);
  conn();
  return read_compact(bound, std::string(query_id), 0, read);
}

QueryResult ClickHouseProvider::execute_read_tracked_capped(std::string_view query_id, std::string_view sql,
                                                            const std::vector<BindValue>& params,
                                                            std::uint64_t max_rows, const ReadContext& read) {
  std::string bound = bind_params(sql, params);
  conn();
  // The cap only stops the reading on this side; the statement's text goes out without an added
  // LIMIT.
  return read_compact(bound, std::string(query_id), 0, read.with_rows(max_rows));
}

QueryResult ClickHouseProvider::execute_read_with_pagination(std::string_view sql,
                                                             const std::vector<BindValue>& params,
                                                             std::uint64_t limit, std::uint64_t offset,
                                                             const ReadContext& read) {
  // The limit and offset are written into the text before the parameters are bound. The same limit
  // later caps the rows read, and the same offset numbers them.
  std::string wrapped = wrap_with_page_limit(sql, limit, offset, ParserDialect::ClickHouse);
  std::string bound = bind_params(wrapped, params);
  // Row keys continue from the page's offset, so no two pages share a key.
  return read_compact(bound, std::nullopt, offset, read.with_rows(limit));
}

std::uint64_t ClickHouseProvider::execute_write(std::string_view sql, const std::vector<BindValue>& params) {
  // A write without a reported count gives 0 here; execute_write_reported keeps the empty
  // optional, which tells an unknown count from a count of zero.
  return write(sql, params, std::nullopt).value_or(0);
}

QueryResult ClickHouseProvider::execute_read_typed(std::string_view sql, const std::vector<BindValue>& params,
                                                   const ParamTypeHints& hints, const ReadContext& read) {
  return read_compact(bind_params(sql, params, &hints), std::nullopt, 0, read);
}

QueryResult ClickHouseProvider::execute_read_typed_text(std::string_view sql, const std::vector<BindValue>& params,
                                                        const ParamTypeHints& hints, const ReadContext& read) {
  return read_compact(bind_params(sql, params, &hints), std::nullopt, 0, read, true);
}

std::uint64_t ClickHouseProvider::execute_write_typed(std::string_view sql, const std::vector<BindValue>& params,
                                                      const ParamTypeHints& hints) {
  return write(sql, params, std::nullopt, &hints).value_or(0);
}

std::uint64_t ClickHouseProvider::execute_write_tracked(std::string_view query_id, std::string_view sql,
                                                        const std::vector<BindValue>& params) {
  return write(sql, params, std::string(query_id)).value_or(0);
}

std::uint64_t ClickHouseProvider::execute_write_tracked_typed(std::string_view query_id, std::string_view sql,
                                                              const std::vector<BindValue>& params,
                                                              const ParamTypeHints& hints) {
  return write(sql, params, std::string(query_id), &hints).value_or(0);
}

std::optional<std::uint64_t> ClickHouseProvider::execute_write_reported(std::optional<std::string_view> query_id,
                                                                        std::string_view sql,
                                                                        const std::vector<BindValue>& params,
                                                                        const ParamTypeHints& hints,
                                                                        const ReadContext&) {
  if (query_id) return write(sql, params, std::string(*query_id));
  return write(sql, params, std::nullopt, &hints);
}

// Takes a snapshot of the table's mutations, finished ones included. wait_for_mutations leaves
// these ids out and so waits only for mutations added later.
std::unordered_set<std::string> ClickHouseProvider::mutation_ids(const std::string& database,
                                                                 const std::string& table) {
  std::unordered_set<std::string> ids;
  CompactAnswer a = parse_json_compact(fetch_text(
      conn(), ChRequest{"SELECT mutation_id FROM system.mutations WHERE database = " + quote_ch_string(database) +
                            " AND table = " + quote_ch_string(table),
                        "JSONCompact", std::nullopt, {}}));
  for (const auto& row : a.rows) {
    if (!row.empty()) ids.insert(value_to_text(row[0]));
  }
  return ids;
}

// A value its column cannot take fails a mutation on the server only after the server accepted
// it, and a failed mutation stays queued ahead of every later one of the table (18.16 can neither
// report nor kill it): each value is first cast to its column's type on the rows the condition
// picks, nothing written, and the server's refusal of that is the answer.
void ClickHouseProvider::check_mutation_values(const MutationShape& shape, const std::vector<BindValue>& params,
                                               const ParamTypeHints* hints) {
  auto assignments = mutation_assignments(shape.assignments);
  // Assignments that cannot be split are not checked here, and the mutation is sent without this
  // test.
  if (!assignments) return;
  auto [db_part, table_part] = split_qualified_name(shape.table);
  // A table written without a database is looked up in the effective one.
  const std::string db = db_part && !db_part->empty() ? *db_part : effective_database("");
  CompactAnswer a = parse_json_compact(fetch_text(
      conn(), ChRequest{"SELECT name, type FROM system.columns WHERE database = " + quote_ch_string(db) +
                            " AND table = " + quote_ch_string(table_part),
                        "JSONCompact", std::nullopt, {}}));
  std::string casts;
  for (const auto& assignment : *assignments) {
    // Named, not bound: clang before 16 cannot capture a structured binding.
    const auto& column = assignment.first;
    const auto& value = assignment.second;
    auto row = std::find_if(a.rows.begin(), a.rows.end(),
                            [&](const ResultRow& r) { return r.size() == 2 && value_to_text(r[0]) == column; });
    // A column the table lacks is named by the mutation's own refusal.
    if (row == a.rows.end()) return;
    if (!casts.empty()) casts += ", ";
    // Assigning 1 to a UInt8 column and 'x' to a String column gives CAST((1), 'UInt8'),
    // CAST(('x'), 'String'). The inner parentheses keep an expression such as 1 + 2 together as
    // one operand.
    casts += "CAST((" + value + "), " + quote_ch_string(value_to_text((*row)[1])) + ")";
  }
  // The server computes the casts on the rows the condition picks, and FORMAT Null keeps it from
  // sending them. The assignments stand before the condition, as they do in the mutation, so the
  // parameters bind in the same order.
  const std::string check = "SELECT " + casts + " FROM " + shape.table + " WHERE " + shape.condition + " FORMAT Null";
  fetch_text(conn(), ChRequest{bind_params(check, params, hints, true), std::nullopt, std::nullopt, {}});
}

// Failed mutations of the table are killed (from 19.x on), so that later ones are not held
// behind them; where the server cannot, nothing changes.
void ClickHouseProvider::kill_failed_mutations(const std::string& database, const std::string& table) {
  // Best effort: an AppError of the kill is dropped, so the callers can go on to report the
  // mutation's own failure.
  try {
    fetch_text(conn(), ChRequest{"KILL MUTATION WHERE database = " + quote_ch_string(database) + " AND table = " +
                                     quote_ch_string(table) + " AND is_done = 0 AND latest_fail_reason != ''",
                                 "JSONCompact", std::nullopt, {}});
  } catch (const AppError&) {
  }
}

// Polls system.mutations until no mutation outside the snapshot is unfinished. One that reports a
// failure reason ends the wait: failed mutations are killed and the reason is thrown. A mutation
// that another client adds to the table meanwhile is waited for as well.
void ClickHouseProvider::wait_for_mutations(const std::string& database, const std::string& table,
                                            const std::unordered_set<std::string>& before) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(60);
  auto pause = std::chrono::milliseconds(10);
  const std::string where = " FROM system.mutations WHERE database = " + quote_ch_string(database) +
                            " AND table = " + quote_ch_string(table);
  // Servers from 19.x on say why a mutation failed; 18.16 has no such column.
  bool with_reason = true;
  while (true) {
    CompactAnswer a;
    try {
      a = parse_json_compact(fetch_text(
          conn(), ChRequest{"SELECT mutation_id, is_done" + std::string(with_reason ? ", latest_fail_reason" : "") +
                                where,
                            "JSONCompact", std::nullopt, {}}));
    } catch (const AppError&) {
      // The first error may come from the missing reason column, so the query is repeated without
      // it. An error of the shorter query is a real one and is passed on.
      if (!with_reason) throw;
      with_reason = false;
      continue;
    }
    std::optional<std::string> pending;
    for (const auto& row : a.rows) {
      if (row.size() < 2) continue;
      std::string id = value_to_text(row[0]);
      if (before.count(id) != 0 || json_truthy(row[1])) continue;
      // Only one id is kept, the last unfinished one of the answer, to name it in the time-out
      // message.
      pending = id;
      if (row.size() > 2 && !value_to_text(row[2]).empty()) {
        kill_failed_mutations(database, table);
        throw make_app_error(ErrorCode::QUERY_001, "ClickHouse mutation " + id + " on " + database + "." + table +
                                                       " failed: " + value_to_text(row[2]));
      }
    }
    if (!pending) return;
    // Tested after the answer has been read, so at least one poll is made and a mutation that
    // finished just in time still counts.
    if (clock::now() >= deadline) {
      throw make_app_error(ErrorCode::QUERY_001, "ClickHouse mutation " + *pending + " on " + database + "." + table +
                                                     " was not applied within 60 s");
    }
    std::this_thread::sleep_for(pause);
    // The pause doubles up to its cap: 10, 20, 40, 80, 160 and then 200 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
}

// Works in a fixed order: rewrite the mutation, test its values, bind, settle how to wait, send,
// then count or wait. An update becomes ALTER TABLE ... UPDATE; a delete becomes DELETE FROM or
// ALTER TABLE ... DELETE. The result holds a count only for an INSERT whose summary header came
// with the answer.
std::optional<std::uint64_t> ClickHouseProvider::write(std::string_view sql, const std::vector<BindValue>& params,
                                        std::optional<std::string> query_id, const ParamTypeHints* hints) {
  std::string text(sql);
  if (auto shape = parse_mutation(sql)) {
    if (!shape->is_delete) {
      text = "ALTER TABLE " + shape->table + " UPDATE " + shape->assignments + " WHERE " + shape->condition;
    } else {
      bool lightweight = false;
      // DELETE FROM exists from 23.3 on, for the MergeTree family.
      if (at_least(conn().version, 23, 3)) {
        auto [db_part, table_part] = split_qualified_name(shape->table);
        const std::string db = db_part && !db_part->empty() ? *db_part : effective_database("");
        CompactAnswer a = parse_json_compact(fetch_text(
            conn(), ChRequest{"SELECT engine FROM system.tables WHERE database = '" + escape_ch_literal(db) +
                                  "' AND name = '" + escape_ch_literal(table_part) + "'",
                              "JSONCompact", std::nullopt, {}}));
        // An answer without a row or without a text cell yields no engine name, and the delete
        // then takes the ALTER TABLE form.
        std::string engine =
            !a.rows.empty() && !a.rows[0].empty() && a.rows[0][0].is_string() ? a.rows[0][0].get<std::string>() : "";
        // Matches within the name, so relatives such as ReplacingMergeTree and ReplicatedMergeTree
        // count too.
        lightweight = engine.find("MergeTree") != std::string::npos;
      }
      text = lightweight ? "DELETE FROM " + shape->table + " WHERE " + shape->condition
                         : "ALTER TABLE " + shape->table + " DELETE WHERE " + shape->condition;
    }
  }
  // Comes before the mutation is sent, as a refusal must arrive while nothing is queued. A delete
  // assigns no values and needs no test.
  if (auto shape = parse_mutation(sql); shape && !shape->is_delete) check_mutation_values(*shape, params, hints);
  std::string bound = bind_params(text, params, hints, altered_mutation_table(text).has_value());
  const ChConnection& c = conn();
  QueryPairs settings;
  std::optional<std::pair<std::string, std::string>> target;
  std::unordered_set<std::string> before;
  if (auto table = altered_mutation_table(bound)) {
    auto [db_part, table_part] = split_qualified_name(*table);
    target.emplace(db_part && !db_part->empty() ? *db_part : effective_database(""), table_part);
    // A mutation runs in the background; it is reported once applied.
    if (at_least(c.version, 20, 3)) {
      // With this setting the request itself answers only when the mutation is done, on all
      // replicas. Clearing target turns the polling below off.
      settings.emplace_back("mutations_sync", "2");
      target.reset();
    } else {
      // Has to be read before the statement goes out; afterwards the new mutation could not be
      // told from those already queued.
      before = mutation_ids(target->first, target->second);
    }
  }
  std::optional<std::uint64_t> count;
  {
    // An INSERT whose rows travel in its request is not cut off by a cancel (see kill_running).
    TrackedId tracked(*running_, query_id, query_id && insert_carries_rows(text));
    ChResponse response(c, ChRequest{bound, std::nullopt, tracked.id(), settings, tracked.stop()});
    if (!response.ok()) {
      // Waited for (mutations_sync), a failed mutation answers the server's failure and stays queued.
      if (auto table = altered_mutation_table(bound); table && !target) {
        // The error is caught only to kill the failed mutation before it goes on.
        // kill_failed_mutations drops its own AppError, so the bare throw passes on the server's
        // first refusal unchanged.
        try {
          response.throw_status_error();
        } catch (const AppError&) {
          auto [db_part, table_part] = split_qualified_name(*table);
          kill_failed_mutations(db_part && !db_part->empty() ? *db_part : effective_database(""), table_part);
          throw;
        }
      }
      response.throw_status_error();
    }
    response.discard_ok_body();
    // Newer servers count the rows an INSERT wrote in the summary header; a mutation's summary
    // counts no rows of the table (and 18.16 sends no summary at all): no count then.
    if (is_insert_statement(bound)) {
      if (auto summary = response.header("X-ClickHouse-Summary")) count = written_rows(*summary);
    }
  }
  // The block above has ended, so the request is closed and its id no longer tracked while the
  // mutation is polled for.
  if (target) wait_for_mutations(target->first, target->second, before);
  return count;
}

namespace {

// The format a plan comes in: the statement's own FORMAT, else TabSeparated; its body is read in it.
std::string plan_format(std::string_view text) { return statement_format(text).value_or("TabSeparated"); }

std::string fetch_plan(const ChConnection& c, std::string text) {
  // Worked out first, because the request below moves the text away.
  std::string format = plan_format(text);
  return fetch_text(c, ChRequest{std::move(text), std::move(format), std::nullopt, {}});
}

}  // namespace

ExplainResult ClickHouseProvider::explain(std::string_view sql) {
  std::string raw = fetch_plan(conn(), "EXPLAIN " + strip_explain_prefix(sql));
  return ExplainResult{std::string(sql), "text", raw, std::nullopt};
}

ExplainResult ClickHouseProvider::explain_analyze(std::string_view sql) {
  // actions = 1 adds the actions of each step to the plan. It is still a plan and holds no
  // measured run times.
  std::string raw = fetch_plan(conn(), "EXPLAIN actions = 1 " + strip_explain_prefix(sql));
  return ExplainResult{std::string(sql), "text", raw, std::nullopt};
}

// ---- read-only runs ----

WholeBody ClickHouseProvider::run_read_only_request(const std::string& sql, const std::string& format,
                                                    std::optional<std::chrono::milliseconds> timeout,
                                                    std::uint64_t ceiling, bool rows) {
  // Tries up to three requests: with readonly=2 and the close setting; without the close setting
  // if the server does not know it; and without settings if the server refuses them because the
  // user is already read-only there. The first successful answer is returned, and the last refusal
  // becomes the error.
  const ChConnection& c = conn();
  // Rows keep their bytes and where the transfer failed; their reader tells the server's error
  // apart.
  auto body_of = [&](ChResponse& response) {
    WholeBody body;
    if (!rows) {
      body.bytes = response.read_ok_body_within(ceiling);
      return body;
    }
    body.errors = response.body_errors();
    std::string chunk;
    while (true) {
      try {
        if (!response.next_chunk(chunk)) break;
      } catch (const AppError& e) {
        // These two codes end the run at once. Another failure is kept in cut, so that
        // rows_of_body first reads the bytes that did arrive, which may end in the server's own
        // error text.
        if (e.is(ErrorCode::QUERY_002) || e.is(ErrorCode::QUERY_006)) throw;
        body.cut = std::current_exception();
        break;
      }
      // The min keeps the unsigned subtraction from wrapping below zero. With a ceiling of 100 and
      // 90 bytes held, a chunk of 10 passes and one of 11 throws.
      if (chunk.size() > ceiling - std::min<std::uint64_t>(ceiling, body.bytes.size())) {
        throw result_ceiling_error(ceiling);
      }
      body.bytes += chunk;
    }
    return body;
  };
  QueryPairs settings{{"readonly", "2"}};
  if (timeout) {
    // The setting takes whole seconds and reads 0 as no limit, so a short time-out is raised to 1:
    // both 400 ms and 1500 ms give 1.
    long long secs = timeout->count() / 1000;
    settings.emplace_back("max_execution_time", std::to_string(secs == 0 ? 1 : secs));
  }
  auto send = [&](bool close_cancel) {
    QueryPairs s = settings;
    // Asks the server to stop the query when this side closes the connection, so an abandoned read
    // does not run on.
    if (close_cancel) s.emplace_back("cancel_http_readonly_queries_on_client_close", "1");
    return std::make_unique<ChResponse>(c, ChRequest{sql, format, std::nullopt, s});
  };
  std::unique_ptr<ChResponse> first = send(!c.close_cancel_refused->load());
  if (first->ok()) return body_of(*first);
  std::string body = first->read_error_body();
  // Servers without the close setting still run in read-only mode with their time limit.
  if (has_error_code(body, 115) && body.find("cancel_http_readonly_queries_on_client_close") != std::string::npos) {
    // Kept in the connection, which forks share, so later requests leave the setting out from the
    // start instead of being refused again.
    c.close_cancel_refused->store(true);
    // Replaces the refused response, so the status and the body used further down belong to the
    // same answer.
    first = send(false);
    if (first->ok()) return body_of(*first);
    body = first->read_error_body();
  }
  if (has_error_code(body, 164)) {
    std::optional<std::uint64_t> level;
    try {
      CompactAnswer probe = parse_json_compact(
          fetch_text(c, ChRequest{"SELECT toUInt8(getSetting('readonly'))", "JSONCompact", std::nullopt, {}}));
      if (!probe.rows.empty() && !probe.rows[0].empty()) {
        const Json& v = probe.rows[0][0];
        // The level may arrive as an unsigned number, a signed number or a text. The text +2 gives
        // 2, while a negative number or a text such as 2x leaves the level unset, and the refusal
        // is then reported as it came.
        if (v.is_number_unsigned()) level = v.get<std::uint64_t>();
        if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0) {
          level = static_cast<std::uint64_t>(v.get<std::int64_t>());
        }
        if (v.is_string()) {
          std::string_view s = v.get_ref<const std::string&>();
          if (!s.empty() && s[0] == '+') s.remove_prefix(1);
          std::uint64_t n = 0;
          auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
          if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) level = n;
        }
      }
    } catch (const AppError&) {
    }
    // The user is read-only on the server itself: run as that user, bounded by our own deadline.
    if (level && *level > 0) {
      // This run carries no time limit for the server, so it needs an id by which it can be killed
      // once the local deadline has passed.
      const std::string id = "read-only-" + new_uuid_v4();
      std::optional<std::chrono::steady_clock::time_point> deadline;
      if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
      try {
        ChResponse retry(c, ChRequest{sql, format, id, {}}, deadline);
        if (!retry.ok()) retry.throw_status_error();
        return body_of(retry);
      } catch (const AppError& e) {
        // Only a passed deadline leaves the statement running on the server, so only then is a
        // kill sent. An AppError of the kill is dropped, and the caller still gets the time-out.
        if (!e.is(ErrorCode::QUERY_006)) throw;
        try {
          fetch_text(c, ChRequest{"KILL QUERY WHERE query_id = '" + escape_ch_literal(id) + "' SYNC", "JSONEachRow",
                                  std::nullopt, {}});
        } catch (const AppError&) {
        }
        throw;
      }
    }
  }
  // The server's own time limit is reported with the same code as a deadline that passes on this
  // side.
  if (has_error_code(body, 159)) throw app_error_from_code(ErrorCode::QUERY_006);
  throw clickhouse_status_error(first->status(), body);
}

namespace {

// Gives the held bytes to the reader as a single chunk. At the second pull a stored transfer
// failure is thrown again, otherwise the body ends; the reader thus sees all the bytes before it
// learns of the failure.
QueryResult rows_of_body(const WholeBody& body, const std::string& sql) {
  bool given = false;
  std::function<bool(std::string&)> pull = [&](std::string& out) {
    if (given) {
      if (body.cut) std::rethrow_exception(body.cut);
      return false;
    }
    given = true;
    out = body.bytes;
    return true;
  };
  // Set up without a byte bound, as run_read_only_request has already held the body to the
  // ceiling.
  BatchingVisitor visitor(1, nullptr);
  read_rows(pull, sql, visitor, body.errors);
  return visitor.whole(0);
}

}  // namespace

QueryResult ClickHouseProvider::execute_read_only(std::string_view sql, std::uint64_t limit,
                                                  std::optional<std::chrono::milliseconds> timeout,
                                                  const ReadContext& read) {
  std::string text = apply_auto_limit(sql, limit, ParserDialect::ClickHouse, ParserDialect::ClickHouse);
  WholeBody body = run_read_only_request(text, kTextRowsFormat, timeout, read.ceiling(), true);
  // The rows are cut on this side too, so the limit holds whatever the statement's text lets
  // through.
  return truncate_result_rows(rows_of_body(body, text), limit);
}

QueryResult ClickHouseProvider::execute_read_only_unlimited(std::string_view sql,
                                                            std::optional<std::chrono::milliseconds> timeout,
                                                            const ReadContext& read) {
  std::string text(sql);
  return rows_of_body(run_read_only_request(text, kTextRowsFormat, timeout, read.ceiling(), true), text);
}

ExplainResult ClickHouseProvider::explain_read_only(std::string_view sql,
                                                    std::optional<std::chrono::milliseconds> timeout) {
  const std::string text = "EXPLAIN " + strip_explain_prefix(sql);
  std::string raw = run_read_only_request(text, plan_format(text), timeout).bytes;
  return ExplainResult{std::string(sql), "text", raw, std::nullopt};
}

// ---- streamed reads ----

void ClickHouseProvider::stream_fallback(const std::string& sql, std::size_t chunk_size,
                                         const RowBatchCallback& on_batch, const std::optional<std::string>& query_id,
                                         bool as_text, const std::shared_ptr<std::atomic<bool>>& stop) {
  // Sends the statement without the stream settings. The caller has already registered the id and
  // passes its stop flag, so nothing is tracked here.
  const ChConnection& c = conn();
  ChResponse response(c, ChRequest{sql, kTextRowsFormat, query_id, {}, stop});
  if (!response.ok()) response.throw_status_error();
  compact_batches(response, sql, chunk_size, on_batch, as_text);
}

void ClickHouseProvider::execute_read_streaming(std::string_view sql, const std::vector<BindValue>& params,
                                                std::size_t chunk_size, const RowBatchCallback& on_batch,
                                                std::optional<std::string_view> query_id) {
  stream_read(sql, params, chunk_size, on_batch, query_id, false);
}

void ClickHouseProvider::execute_read_streaming_cursor(std::string_view sql, const std::vector<BindValue>& params,
                                                       std::size_t chunk_size, const RowBatchCallback& on_batch,
                                                       std::optional<std::string_view> query_id) {
  stream_read(sql, params, chunk_size, on_batch, query_id, true);
}

// Rows reach on_batch while the body is still arriving, so an error can follow batches that were
// already delivered. The request asks for read-only mode and for a stop on close; a statement or
// server that cannot take these settings is read through a plain request instead.
void ClickHouseProvider::stream_read(std::string_view sql, const std::vector<BindValue>& params,
                                     std::size_t chunk_size, const RowBatchCallback& on_batch,
                                     std::optional<std::string_view> query_id, bool as_text) {
  std::string bound = bind_params(sql, params);
  const ChConnection& c = conn();
  std::optional<std::string> id;
  if (query_id) id = std::string(*query_id);
  TrackedId tracked(*running_, id);
  // Taken back from tracked, which makes an id when the caller gave none, so each request below
  // runs under the id that a cancel would name.
  id = tracked.id();
  if (needs_fallback(bound) || c.stream_settings_refused->load()) {
    stream_fallback(bound, chunk_size, on_batch, id, as_text, tracked.stop());
    return;
  }
  // The first setting keeps a late server error as plain text at the end of the body instead of
  // wrapping it in the output format. readonly 2 refuses writes yet lets the other settings be
  // changed, which a value of 1 would not.
  ChResponse response(c, ChRequest{bound,
                                   kTextRowsFormat,
                                   id,
                                   {{"http_write_exception_in_output_format", "0"},
                                    {"readonly", "2"},
                                    {"cancel_http_readonly_queries_on_client_close", "1"}},
                                   tracked.stop()});
  if (!response.ok()) {
    std::string body = response.read_error_body();
    if (!is_stream_settings_refusal(body)) throw clickhouse_status_error(response.status(), body);
    ChResponse fallback(c, ChRequest{bound, kTextRowsFormat, id, {}, tracked.stop()});
    if (!fallback.ok()) fallback.throw_status_error();
    // Noted only after the plain request was accepted, so a statement that fails either way does
    // not turn the stream settings off for the whole connection.
    c.stream_settings_refused->store(true);
    compact_batches(fallback, bound, chunk_size, on_batch, as_text);
    return;
  }
  if (auto encoding = response.header("Content-Encoding")) {
    // A header value with bytes other than tab and printable ASCII is passed over, and identity
    // means the body is not encoded. Another encoding is refused before the first row, as the row
    // readers need plain text.
    bool readable = std::all_of(encoding->begin(), encoding->end(), [](char ch) {
      return ch == '\t' || (static_cast<unsigned char>(ch) >= 0x20 && static_cast<unsigned char>(ch) < 0x7F);
    });
    if (readable && !ascii_iequals(*encoding, "identity")) {
      throw make_app_error(ErrorCode::QUERY_001, "ClickHouse sent a compressed stream body (" + *encoding +
                                                     "); the stream reader needs it uncompressed");
    }
  }
  std::function<bool(std::string&)> pull = [&](std::string& frame) {
    try {
      return response.next_chunk(frame);
    } catch (const AppError& e) {
      // QUERY_002 keeps its own meaning for the caller. Other failures are reworded, since the
      // sink may already hold batches and has to learn that they are not the whole result.
      if (e.is(ErrorCode::QUERY_002)) throw;
      throw make_app_error(ErrorCode::QUERY_001, "ClickHouse stream ended before the result was complete: " +
                                                     e.message());
    }
  };
  row_batches(pull, bound, chunk_size, on_batch, as_text, response.body_errors());
}

CancelResult ClickHouseProvider::cancel_running_query(std::string_view query_id) {
  return kill_running(*running_, *slot_, query_id);
}

// ---- transactions ----

void ClickHouseProvider::begin_transaction() {
  // Refusing outright, instead of succeeding without effect, keeps a caller from relying on a
  // rollback that would undo nothing.
  throw make_app_error(ErrorCode::RES_003, "ClickHouse does not support transactions");
}
void ClickHouseProvider::commit_transaction() {
  throw make_app_error(ErrorCode::RES_003, "ClickHouse does not support transactions");
}
void ClickHouseProvider::rollback_transaction() {
  throw make_app_error(ErrorCode::RES_003, "ClickHouse does not support transactions");
}

}  // namespace qv
