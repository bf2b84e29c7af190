#pragma once
// The narrow interface through which the Oracle provider reaches the Oracle client library:
// client loading, connections, statements with positional binds, array fetches with column
// information (LOB contents arrive already read), row counts, commit, rollback, break and the
// client version. Everything above it (threads, conversion, errors, cancellation) is ours and is
// tested against a fake implementation; the run-time binding to the vendor library lives in
// oracle_dl_client.cpp.
//
// Errors: every operation that fails throws OracleClientError carrying the client's display
// text ("OCI Error: ORA-nnnnn: ..." for the server's and the client's errors, "DPI Error:
// DPI-nnnn: ..." for the binding's own).
//
// Thread-safety: a connection and its statements are used by one thread (the connection's owner
// thread), except break_execution, which any thread may call while a statement runs. The
// library object is process-wide and guarded by the caller's client-load lock.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qv::ora {

class OracleClientError : public std::exception {
 public:
  explicit OracleClientError(std::string text, bool context_already_initialised = false)
      : text_(std::move(text)), already_initialised_(context_already_initialised) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }
  // Set by init when the process context was created meanwhile by another path.
  bool context_already_initialised() const noexcept { return already_initialised_; }

 private:
  std::string text_;
  bool already_initialised_;
};

// The 29 column types the client reports.
enum class OracleType : std::uint8_t {
  Varchar2, NVarchar2, Char, NChar, Rowid, Raw, BinaryFloat, BinaryDouble, Number, Float, Date,
  Timestamp, TimestampTZ, TimestampLTZ, IntervalDS, IntervalYM, CLOB, NCLOB, BLOB, BFILE,
  RefCursor, Boolean, Object, Long, LongRaw, Json, Xml, Int64, UInt64,
};
inline constexpr std::size_t kOracleTypeCount = 29;

struct ColumnInfo {
  std::string name;
  OracleType type = OracleType::Varchar2;
  std::int16_t precision = 0;  // Number, Float
  std::int16_t scale = 0;      // Number; -127 for an unconstrained NUMBER
  std::uint32_t size = 0;      // character and raw types
  std::uint8_t fractional_precision = 0;  // timestamps, IntervalDS
  std::uint8_t leading_precision = 0;     // intervals
  std::string object_type_name;           // Object
  bool nullable = true;
};

struct Timestamp {
  std::int16_t year = 0;
  std::uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  std::int8_t tz_hour = 0, tz_minute = 0;
  bool operator==(const Timestamp&) const = default;
};
struct IntervalDS {
  std::int32_t days = 0, hours = 0, minutes = 0, seconds = 0, nanoseconds = 0;
  bool operator==(const IntervalDS&) const = default;
};
struct IntervalYM {
  std::int32_t years = 0, months = 0;
  bool operator==(const IntervalYM&) const = default;
};
struct Bytes {
  std::vector<std::uint8_t> data;
  bool operator==(const Bytes&) const = default;
};
// A value the client could not read (for example a failed LOB read); the text is its error.
struct ReadFailure {
  std::string text;
  bool operator==(const ReadFailure&) const = default;
};
// A value that is not read (ref cursors, object instances).
struct Opaque {
  bool operator==(const Opaque&) const = default;
};

// One fetched cell as the client delivers it: NULL; text (character types, character LOBs,
// numbers as their decimal text, ROWIDs, LONG, XML and JSON text); bytes (RAW, binary LOBs,
// BFILE, LONG RAW); a double (BINARY_FLOAT, BINARY_DOUBLE); a native boolean; a date or
// timestamp (zone fields used by the zoned types); an interval.
using Value = std::variant<std::monostate, std::string, Bytes, double, bool, Timestamp, IntervalDS,
                           IntervalYM, Opaque, ReadFailure>;
using Row = std::vector<Value>;

// A positional bind as the client takes it.
struct BindNull {
  bool operator==(const BindNull&) const = default;
};
struct BindDate {
  std::int16_t year;
  std::uint8_t month, day;
  bool operator==(const BindDate&) const = default;
};
struct BindTimestampTz {
  Timestamp value;
  bool operator==(const BindTimestampTz&) const = default;
};
// An output CLOB (read back with Statement::out_text).
struct BindOutClob {
  bool operator==(const BindOutClob&) const = default;
};
using Bind = std::variant<BindNull, std::int64_t, std::int32_t, float, double, std::string, Bytes, BindDate,
                          BindTimestampTz, BindOutClob>;

class Statement {
 public:
  virtual ~Statement() = default;
  virtual void set_fetch_array_size(std::uint32_t rows) = 0;
  // Binds by position (1-based) and executes.
  virtual void execute(const std::vector<Bind>& binds) = 0;
  virtual std::vector<ColumnInfo> columns() = 0;
  // Appends at most max_rows rows; answers how many; 0 at the end.
  virtual std::size_t fetch_rows(std::uint32_t max_rows, std::vector<Row>& out) = 0;
  virtual std::uint64_t row_count() = 0;
  // The text of an output CLOB bind after execution; none for a NULL CLOB.
  virtual std::optional<std::string> out_text(std::uint32_t position) = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual std::unique_ptr<Statement> prepare(const std::string& sql) = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
  // Callable from any thread while the owner thread is inside execute or fetch_rows.
  virtual void break_execution() = 0;
};

struct ClientVersion {
  int version = 0, release = 0, update = 0, port_release = 0, port_update = 0;
};

// The process's client: made once by ClientLibrary::init, never unloaded.
class ClientContext {
 public:
  virtual ~ClientContext() = default;
  // Threaded mode, so break_execution may come from other threads. Empty texts mean absent.
  virtual std::unique_ptr<Connection> connect(const std::string& user, const std::string& password,
                                              const std::string& connect_string) = 0;
  virtual std::optional<ClientVersion> client_version() = 0;
};

class ClientLibrary {
 public:
  virtual ~ClientLibrary() = default;
  // Whether a process context exists already (perhaps made by another path).
  virtual bool context_initialised() = 0;
  // Loads the client from the directory, with the optional configuration directory.
  virtual std::shared_ptr<ClientContext> init(const std::filesystem::path& library_dir,
                                              const std::optional<std::filesystem::path>& config_dir) = 0;
};

// The process's library binding: the run-time (dlopen) binding unless a replacement was
// installed. The replacement serves the test fakes and the IPC driver's fake mode only.
ClientLibrary& client_library();
// Installs (or, with null, removes) the replacement. Call before any Oracle connection starts.
void set_client_library_for_tests(std::shared_ptr<ClientLibrary> library);
// The run-time binding (for its own tests).
std::shared_ptr<ClientLibrary> make_dl_client_library();

}  // namespace qv::ora
