#pragma once
// What a backup client needs of a SQL Server, without this folder's internals: where the
// connection text points, a session of its own connection (a pool of one, probed before each
// batch) opened from that text, and batches run on it with their result sets as text. The
// session has no cancel: a native BACKUP or RESTORE runs to its end.
//
// Thread-safety: a session is used by one thread at a time.
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::ms {

// The host and port of a "sqlserver://" connection text. Throws AppError CONN_001.
struct NativeEndpoint {
  std::string host;
  std::uint16_t port = 1433;
};
NativeEndpoint native_endpoint(std::string_view connection_text);

struct NativeColumn {
  std::string name;
  bool text = false;  // a character or XML column
};
// One result set: each cell's text as the client library holds it, none for NULL.
struct NativeResultSet {
  std::vector<NativeColumn> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

// A failure with the driver's text: the connection could not be opened, none could be taken
// from the session's pool, or the batch failed.
class NativeSessionError : public std::exception {
 public:
  enum class Stage : std::uint8_t { Connect, Acquire, Batch };
  NativeSessionError(Stage stage, std::string text) : stage_(stage), text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  Stage stage() const noexcept { return stage_; }
  const std::string& text() const noexcept { return text_; }

 private:
  Stage stage_;
  std::string text_;
};

class NativeSession {
 public:
  // Opens the connection at once, on `database` when given (else the text's own), each handshake
  // within `connect_limit` and each wait for the connection within `acquire_limit`. Throws AppError
  // CONN_001 for a text that does not parse, else NativeSessionError (Connect).
  static std::unique_ptr<NativeSession> open(std::string_view connection_text, const std::optional<std::string>& database,
                                             std::chrono::milliseconds connect_limit,
                                             std::chrono::milliseconds acquire_limit);
  virtual ~NativeSession() = default;

  // Runs one batch to its end. Throws NativeSessionError (Acquire or Batch); a wait cancelled on
  // this thread keeps its AppError (QUERY_002).
  virtual std::vector<NativeResultSet> run(std::string_view sql) = 0;
};

}  // namespace qv::ms
