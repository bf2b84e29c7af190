#pragma once
// What a backup client needs of a MySQL or MariaDB server beside its tools, without this
// folder's internals: a connection of its own opened from a connection URL, the first cell of a
// text statement's answer, and a statement without an answer (a KILL).
//
// Thread-safety: a session runs one statement at a time, on one thread.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::my {

// The driver's display text (never the password) of a failed open or statement.
class NativeSessionError : public std::exception {
 public:
  explicit NativeSessionError(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

class NativeSession {
 public:
  // "mysql://" or "mariadb://" URL (its password a secret), each read of the login bounded by
  // `connect_limit`. Throws NativeSessionError.
  static std::unique_ptr<NativeSession> open(std::string_view url, std::chrono::milliseconds connect_limit);
  virtual ~NativeSession() = default;

  // The first cell of the text's first row; none for NULL or no row. Throws NativeSessionError.
  virtual std::optional<std::string> value(std::string_view sql) = 0;
  // Throws NativeSessionError.
  virtual void command(std::string_view sql) = 0;
};

}  // namespace qv::my
