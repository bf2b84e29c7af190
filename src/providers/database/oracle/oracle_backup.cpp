/*
 * Turns the rows of one SELECT into finished INSERT statements and hands them over in chunks. Each
 * row passes from the fetch buffer through append_backup_row, which picks a literal form per
 * column from backup_value_class and writes it straight into the open chunk's buffer. The fetch
 * loop runs on the thread that owns the connection, while backup_rows is the caller's side, which
 * queues the job and blocks for the count. Client failures leave here as AppError.
 */
#include "providers/database/oracle/oracle_backup.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "providers/database/oracle/oracle_connection.hpp"
#include "providers/database/oracle/oracle_errors.hpp"
#include "providers/database/oracle/oracle_values.hpp"

namespace qv::ora {

namespace {

// Serves both as the array size set on the statement and as the most rows asked for per fetch_rows
// call.
constexpr std::uint32_t kFetchArraySize = 100;

AppError read_error(const ColumnInfo& c, std::string_view text) {
  return make_app_error(ErrorCode::BACKUP_001, fmt::format("Oracle backup: failed to read column '{}' ({}): {}", c.name,
                                                           oracle_type_debug_text(c), text));
}

AppError unsupported(const ColumnInfo& c) {
  return make_app_error(
      ErrorCode::RES_003,
      fmt::format("Oracle backup does not yet support column '{}' of type {}. This first slice handles NUMBER, "
                  "VARCHAR2/CHAR/NVARCHAR2/NCHAR, DATE, TIMESTAMP, BINARY_FLOAT/BINARY_DOUBLE, and small RAW. LOBs "
                  "(CLOB/BLOB), TIMESTAMP WITH TIME ZONE, intervals, XMLTYPE, JSON and object types are not supported "
                  "- exclude the table or use another backup method.",
                  c.name, oracle_type_debug_text(c)));
}

// The value as the class needs it, or the client's error text.
template <typename T>
const T& read_as(const Value& v, const ColumnInfo& c) {
  // A ReadFailure is tested first, so the client's own text reaches the error instead of the
  // generic type mismatch below.
  if (const auto* failure = std::get_if<ReadFailure>(&v)) throw read_error(c, failure->text);
  if (const auto* value = std::get_if<T>(&v)) return *value;
  throw read_error(c, "DPI Error: DPI-1007: the value is not of the column's type");
}

// Copies the text in runs that end just after a quote, then adds the second quote. For O'Brien the
// first run is O', one more quote follows, and the rest is Brien, giving 'O''Brien'.
void append_quoted(std::string& out, std::string_view text) {
  out += '\'';
  std::size_t from = 0;
  for (std::size_t at = text.find('\''); at != std::string_view::npos; at = text.find('\'', at + 1)) {
    out.append(text.substr(from, at + 1 - from));
    out += '\'';
    from = at + 1;
  }
  out.append(text.substr(from));
  out += '\'';
}

// The value's text, appended: text values as they are, the others as the client renders them.
void append_text(std::string& out, const Value& v, const ColumnInfo& c, bool quoted) {
  // Text cells are used in place without a copy; only other kinds go through client_text, whose
  // failure is reported with the column's name and type.
  const std::string* text = std::get_if<std::string>(&v);
  std::string converted;
  if (text == nullptr) {
    try {
      converted = client_text(v, c).value_or(std::string());
    } catch (const OracleClientError& e) {
      throw read_error(c, e.text());
    }
    text = &converted;
  }
  if (quoted) append_quoted(out, *text);
  else out += *text;
}

// Zero-padded decimal digits of n, `width` of them.
void append_digits(std::string& out, std::uint32_t n, int width) {
  // Filled from the right, so width may be at most 10 and digits beyond it are dropped: 7 at width
  // 2 gives 07, 123 at width 2 gives 23.
  char buffer[10];
  for (int i = width - 1; i >= 0; --i) {
    buffer[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  out.append(buffer, static_cast<std::size_t>(width));
}

// "YYYY-MM-DD HH:MM:SS"
void append_date_time(std::string& out, const Timestamp& t) {
  if (t.year < 0) {
    out += '-';
    append_digits(out, static_cast<std::uint32_t>(-t.year), 3);
  } else {
    append_digits(out, static_cast<std::uint32_t>(t.year), 4);
  }
  out += '-';
  append_digits(out, t.month, 2);
  out += '-';
  append_digits(out, t.day, 2);
  out += ' ';
  append_digits(out, t.hour, 2);
  out += ':';
  append_digits(out, t.minute, 2);
  out += ':';
  append_digits(out, t.second, 2);
}

// Shortest text that reads back to the same double, never with an exponent.
std::string plain_double(double d) {
  // Fixed notation of the largest doubles takes 309 digits and the smallest need over 320
  // decimals, so this size holds every finite value.
  char buffer[1100];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{:f}", d);
  return std::string(buffer, end);
}

// Expects a non-NULL value and an exportable class; append_backup_row settles both before calling.
void append_literal(std::string& out, std::uint8_t cls, const Value& v, const ColumnInfo& c) {
  switch (cls) {
    case 0:
      append_text(out, v, c, false);
      return;
    case 1:
      append_text(out, v, c, true);
      return;
    case 2:
      out += 'N';
      append_text(out, v, c, true);
      return;
    case 3: {
      const double d = read_as<double>(v, c);
      // NaN and the infinities have no digits to write, so they become Oracle's named constants; a
      // BINARY_FLOAT column gets the same double forms.
      if (std::isnan(d)) out += "binary_double_nan";
      else if (std::isinf(d)) out += d > 0 ? "binary_double_infinity" : "-binary_double_infinity";
      else out += plain_double(d);
      return;
    }
    case 4: {
      out += "TO_DATE('";
      append_date_time(out, read_as<Timestamp>(v, c));
      // The explicit format mask keeps the literal independent of the restoring session's
      // NLS_DATE_FORMAT.
      out += "', 'YYYY-MM-DD HH24:MI:SS')";
      return;
    }
    case 5: {
      const Timestamp& t = read_as<Timestamp>(v, c);
      out += "TO_TIMESTAMP('";
      append_date_time(out, t);
      out += '.';
      // The remainder keeps the fraction within nine digits, and the zero padding keeps its scale:
      // 5000 nanoseconds are written as .000005000.
      append_digits(out, t.nanosecond % 1000000000u, 9);
      out += "', 'YYYY-MM-DD HH24:MI:SS.FF9')";
      return;
    }
    // Reached only for class 6, RAW. The bytes 0A and FF become HEXTORAW('0AFF').
    default: {
      const Bytes& b = read_as<Bytes>(v, c);
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "HEXTORAW('";
      for (std::uint8_t byte : b.data) {
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
      }
      out += "')";
      return;
    }
  }
}

}  // namespace

std::uint8_t backup_value_class(OracleType type) {
  switch (type) {
    case OracleType::Number: case OracleType::Float: case OracleType::Int64: case OracleType::UInt64: return 0;
    case OracleType::Varchar2: case OracleType::Char: return 1;
    case OracleType::NVarchar2: case OracleType::NChar: return 2;
    case OracleType::BinaryFloat: case OracleType::BinaryDouble: return 3;
    case OracleType::Date: return 4;
    case OracleType::Timestamp: return 5;
    case OracleType::Raw: return 6;
    default: return kNotExportable;
  }
}

std::string quote_oracle_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

std::string render_backup_row(const Row& row, const std::vector<ColumnInfo>& columns) {
  std::string out;
  append_backup_row(out, row, columns);
  return out;
}

void append_backup_row(std::string& out, const Row& row, const std::vector<ColumnInfo>& columns) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ColumnInfo& c = columns[i];
    // Cells beyond the column list are ignored, but a short row is an error, since VALUES without
    // a column list depends on position.
    if (row.size() <= i) {
      throw make_app_error(ErrorCode::BACKUP_001, fmt::format("Backup row is missing column {} ({})", i, c.name));
    }
    // The class is checked before the NULL test, so an unsupported column fails on the first row
    // whatever it holds.
    const std::uint8_t cls = backup_value_class(c.type);
    if (cls == kNotExportable) throw unsupported(c);
    if (i) out += ", ";
    if (std::holds_alternative<std::monostate>(row[i])) {
      out += "NULL";
      continue;
    }
    append_literal(out, cls, row[i], c);
  }
}

std::uint64_t export_backup_rows(Connection& conn, BackupRowsJob& job) {
  // Closes the channel on every way out, exceptions included. The job belongs to the caller and
  // may outlive this call, so the receiver would otherwise wait for the job's own destruction.
  struct CloseChunks {
    ChunkSender& chunks;
    ~CloseChunks() { chunks.close(); }
  } close_chunks{job.chunks};
  std::unique_ptr<Statement> st;
  try {
    st = conn.prepare(job.select_sql);
    st->set_fetch_array_size(kFetchArraySize);
    st->execute({});
  } catch (const OracleClientError& e) {
    throw oracle_query_error("Backup data query failed", e.text());
  }
  const std::vector<ColumnInfo> columns = st->columns();
  const std::size_t per_chunk = job.rows_per_chunk == 0 ? 1 : job.rows_per_chunk;
  std::size_t statement_bytes = 256;  // the running size of one statement, for reserving
  BackupChunk chunk;
  chunk.reserve(per_chunk, per_chunk * statement_bytes);
  std::uint64_t exported = 0;
  // Sends the current chunk and starts a new one, sized by the latest statement: after one of 120
  // bytes, 500 rows per chunk reserve 500 * 136 = 68000 bytes.
  auto send = [&] {
    const bool delivered = job.chunks.send(std::move(chunk));
    chunk = BackupChunk();
    chunk.reserve(per_chunk, per_chunk * statement_bytes);
    return delivered;
  };
  const std::string head = "INSERT INTO " + job.target_table + " VALUES (";
  std::vector<Row> fetched;
  std::size_t at = 0;
  while (true) {
    // Fetches again only when the buffered rows are used up; zero rows mean the end of the result.
    if (at == fetched.size()) {
      fetched.clear();
      at = 0;
      std::size_t n = 0;
      try {
        n = st->fetch_rows(kFetchArraySize, fetched);
      } catch (const OracleClientError& e) {
        throw with_lost_connection(make_app_error(ErrorCode::BACKUP_001, "Backup row fetch failed: " + e.text()),
                                   e.text());
      }
      if (n == 0) break;
    }
    const Row& row = fetched[at++];
    // Cancelling only leaves the loop, so the statements already finished in the open chunk are
    // still sent below.
    if (job.cancel && job.cancel->load()) break;  // the row just fetched is dropped
    std::string& text = chunk.open_statement();
    // The buffer already holds the chunk's earlier statements, so the mark is needed to measure
    // this one alone.
    const std::size_t mark = text.size();
    text += head;
    // If this throws, the half-written statement is discarded with the unsent chunk and never
    // reaches the receiver.
    append_backup_row(text, row, columns);
    text += ')';
    chunk.end_statement();
    statement_bytes = text.size() - mark + 16;
    ++exported;
    if (chunk.size() >= per_chunk && !send()) return exported;
  }
  // The statement is released before the last send, so it is not held open if that send has to
  // wait.
  st.reset();
  if (!chunk.empty()) send();
  return exported;
}

std::uint64_t backup_rows(ConnHandle& handle, BackupRowsJob job) {
  // The job is moved into the request, so this callback can build it only once.
  return request_and_wait<std::uint64_t>(handle, [&](OneShot<std::uint64_t>::Sender reply) {
    return Request(BackupRowsRequest{std::move(job), std::move(reply)});
  });
}

}  // namespace qv::ora
