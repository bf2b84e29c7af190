#pragma once
// What a backup client needs of a PostgreSQL-protocol server, without this folder's internals: a
// session of its own connection (a pool of one, tested before each statement) opened from the
// connection text, a statement run on it with an optional time limit, and the cancel of the
// statement that runs.
//
// Thread-safety: a session runs one statement at a time; cancel() may be called from any thread.
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::pg {

enum class NativeServer : std::uint8_t { PostgreSql, CockroachDb };

// A failure with the driver's display text: the connection text did not parse, the connection
// could not be opened, or a statement failed (cut by its time limit when timed_out()).
class NativeSessionError : public std::exception {
 public:
  enum class Stage : std::uint8_t { ConnectionText, Connect, Statement };
  NativeSessionError(Stage stage, std::string text, bool timed_out = false)
      : stage_(stage), text_(std::move(text)), timed_out_(timed_out) {}
  const char* what() const noexcept override { return text_.c_str(); }
  Stage stage() const { return stage_; }
  const std::string& text() const { return text_; }
  bool timed_out() const { return timed_out_; }

 private:
  Stage stage_;
  std::string text_;
  bool timed_out_;
};

// Every row of a statement: the column names and each value's text, none for NULL.
struct NativeRows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

// The host and port the connection text names (read as libpq connect options), none when absent.
// Throws NativeSessionError (ConnectionText).
struct NativeEndpoint {
  std::optional<std::string> host;
  std::optional<std::string> port;
};
NativeEndpoint native_endpoint(std::string_view connection_text);

class NativeSession {
 public:
  // Opens the connection at once; `acquire_limit` bounds each later wait for it (a reconnect
  // included). Throws NativeSessionError (ConnectionText or Connect).
  static std::unique_ptr<NativeSession> open(std::string_view connection_text, NativeServer server,
                                             std::chrono::milliseconds acquire_limit);
  virtual ~NativeSession() = default;

  // Runs the text with the simple protocol. With a limit, the statement runs under that
  // statement_timeout and the next one without it. Throws NativeSessionError (Statement).
  virtual NativeRows query(std::string_view sql, std::optional<std::chrono::milliseconds> limit) = 0;
  // Asks the server to cancel the statement that runs now, if any; true when delivered.
  virtual bool cancel() = 0;
};

}  // namespace qv::pg
