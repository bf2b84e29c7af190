#pragma once
// What a backup client needs of a Redis server, without this folder's internals: the settings
// of a connection's configuration on one logical database (with TLS material added), a session of its own connection, the
// commands sent on it (one, a pipeline, or encoded bytes with their replies read later) and its
// cancel. Replies are RESP values; the command encoder writes the bytes for exchange().
//
// Thread-safety: a session is used by one thread at a time, except cancel(), which any thread may
// call while another uses it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connections/connection_config.hpp"
#include "providers/database/redis/resp_value.hpp"

namespace qv::redis {

// A logical database's name as its number: "3", "db3", "+3" -> 3; none when it does not read.
std::optional<std::uint64_t> database_number(std::string_view text);

// A failure with the client's text: settings that cannot be used, a connection that could not be
// opened, or a transport fault of a command (the session cannot be used after it).
class NativeSessionError : public std::runtime_error {
 public:
  enum class Stage : std::uint8_t { Settings, Connect, Command };
  NativeSessionError(Stage stage, const std::string& text) : std::runtime_error(text), stage_(stage) {}
  Stage stage() const noexcept { return stage_; }

 private:
  Stage stage_;
};

class NativeSettings {
 public:
  // redis:// or rediss:// (see parse_redis_url). Throws NativeSessionError (Settings); the text
  // never repeats the URL.
  static NativeSettings from_url(std::string_view url);
  // The configuration (secrets in clear) on logical database `database`: its host, port, login
  // (an ACL user as itself) and TLS mode as the engine writes them. Throws AppError VALID_007 for a
  // configuration without host, else as from_url.
  static NativeSettings from_config(const ConnectionConfig& connection, unsigned database);
  ~NativeSettings();
  NativeSettings(NativeSettings&&) noexcept;
  NativeSettings& operator=(NativeSettings&&) noexcept;

  // The server's certificate is checked against this CA (PEM), whatever the URL says.
  void verify_with_ca(std::string ca_pem);
  // The client certificate and key (PEM) shown to the server.
  void present_client_certificate(std::string cert_pem, std::string key_pem);

  struct Impl;

 private:
  explicit NativeSettings(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class NativeSession;
};

class NativeSession {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects and logs in within the settings' connect time-out. Throws NativeSessionError
  // (Connect), also for TLS material that cannot be used.
  static std::unique_ptr<NativeSession> open(const NativeSettings& settings);
  virtual ~NativeSession() = default;

  // An error reply is answered as a value; transport faults throw NativeSessionError (Command).
  virtual RespValue command(const std::vector<std::string>& args, Clock::time_point deadline) = 0;
  virtual std::vector<RespValue> pipeline(const std::vector<std::vector<std::string>>& commands,
                                          Clock::time_point deadline) = 0;
  // Writes encoded commands while reading `replies` replies in order; with none it returns once
  // the bytes are written.
  virtual void exchange(std::string_view bytes, std::size_t replies, const std::function<void(RespValue&&)>& on_reply,
                        Clock::time_point deadline) = 0;
  // Makes the running (or next) command fail.
  virtual void cancel() noexcept = 0;
};

}  // namespace qv::redis
