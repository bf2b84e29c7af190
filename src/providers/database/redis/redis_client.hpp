#pragma once
// Our own Redis client: the connection settings read from a redis:// or rediss:// URL, and one
// synchronous connection over TCP or TLS (OpenSSL) with poll() deadlines, pipelining and the
// login handshake (HELLO 3 or AUTH, then SELECT).
//
// Thread-safety: a RedisConnection is used by one thread at a time, except abort(), which any
// thread may call while another uses the connection; the connection fails with Cancelled then.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "providers/database/redis/resp.hpp"

namespace qv::redis {

enum class RedisErrorKind : std::uint8_t {
  Config,     // settings or TLS material that cannot be used
  Connect,    // the server could not be reached, or refused the handshake
  Io,         // the connection broke
  Timeout,    // no answer before the deadline
  Cancelled,  // abort() was called
  Protocol,   // a reply stream that does not parse
  TooLarge,   // a reply past the bound set with set_max_reply_bytes
  Server,     // an error reply (text holds it whole)
  Reply,      // a reply of another form than the operation expects
};

class RedisError : public std::runtime_error {
 public:
  RedisError(RedisErrorKind kind, std::string text) : std::runtime_error(std::move(text)), kind_(kind) {}
  RedisErrorKind kind() const noexcept { return kind_; }
  // The connection can no longer carry commands.
  bool connection_lost() const noexcept {
    return kind_ == RedisErrorKind::Io || kind_ == RedisErrorKind::Timeout ||
           kind_ == RedisErrorKind::Protocol || kind_ == RedisErrorKind::TooLarge || kind_ == RedisErrorKind::Cancelled ||
           kind_ == RedisErrorKind::Connect;
  }

 private:
  RedisErrorKind kind_;
};

struct RedisSettings {
  std::string host;
  std::uint16_t port = 6379;
  bool tls = false;
  // Verify the server's certificate chain and its host name or IP address.
  bool verify = true;
  // PEM contents (not paths).
  std::optional<std::string> ca_pem;
  std::optional<std::string> cert_pem;
  std::optional<std::string> key_pem;
  std::optional<std::string> username;
  std::optional<std::string> password;  // a secret
  std::uint64_t database = 0;
  int protocol = 2;  // 2, or 3 for HELLO 3
  std::chrono::milliseconds connect_timeout{10000};
};

// scheme "redis://" or "rediss://", optional user-info (user, ":" password, "@", percent-encoded),
// host (IPv6 in brackets), ":" port, "/" database, "?protocol=3", "#insecure". Throws RedisError
// Config; the message never repeats the URL.
RedisSettings parse_redis_url(std::string_view url);

class RedisConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects, performs the TLS handshake and logs in, all within settings.connect_timeout.
  // Throws RedisError: Config, Connect (text of the refusal), Timeout.
  static std::unique_ptr<RedisConnection> open(const RedisSettings& settings);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // One command; an error reply is answered as a value. Throws RedisError for transport faults,
  // which leave the connection unusable.
  RespValue command(const std::vector<std::string>& args, Clock::time_point deadline);
  // The commands in one exchange; one reply each, in order.
  std::vector<RespValue> pipeline(const std::vector<std::vector<std::string>>& commands,
                                  Clock::time_point deadline);
  // Writes the encoded bytes while reading `replies` replies, each handed to on_reply in order.
  // With no replies it returns once the bytes are written: commands sent ahead, whose replies a
  // later exchange reads.
  void exchange(std::string_view bytes, std::size_t replies,
                const std::function<void(RespValue&&)>& on_reply, Clock::time_point deadline);
  // The next value the server sends (pub/sub), or none when the deadline passes first; the
  // connection stays usable after such a time-out.
  std::optional<RespValue> read_value(Clock::time_point deadline);

  // The bytes one reply may take (0: no bound); past them the exchange fails with TooLarge and
  // the connection is left unusable.
  void set_max_reply_bytes(std::size_t bytes) { parser_.set_max_value_bytes(bytes); }
  // Any thread: makes the running (or next) exchange fail with Cancelled.
  void abort() noexcept;
  // True after a transport fault, a time-out inside an exchange, or abort().
  bool broken() const noexcept { return broken_ || aborted_.load(); }
  int protocol() const noexcept { return protocol_; }
  // The user the connection logged in as ("default" without one).
  const std::string& user() const noexcept { return user_; }

 private:
  struct Impl;
  explicit RedisConnection(std::unique_ptr<Impl> impl);
  [[noreturn]] void fail(RedisErrorKind kind, std::string text);
  // Waits for the socket; false when the deadline passed.
  bool wait(short events, Clock::time_point deadline);
  // -1 would block (direction in want), 0 end of stream, else bytes moved.
  long write_some(const char* data, std::size_t n, short& want);
  long read_some(char* data, std::size_t n, short& want);
  void write_all(std::string_view bytes, Clock::time_point deadline);
  void login(const RedisSettings& settings, Clock::time_point deadline);

  std::unique_ptr<Impl> impl_;
  RespParser parser_;
  std::atomic<bool> aborted_{false};
  bool broken_ = false;
  int protocol_ = 2;
  std::string user_ = "default";
};

}  // namespace qv::redis
