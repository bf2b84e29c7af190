/*
 * Runs Redis commands through a NativeSession that owns one RedisConnection, and rethrows a caught
 * RedisError as NativeSessionError, keeping only its text plus the stage that failed: Settings,
 * Connect or Command. Callers parse a URL into NativeSettings, optionally add certificates, then
 * pass it to NativeSession::open. Other exception types pass through untranslated.
 */
#include "providers/database/redis/redis_native_session.hpp"

#include "providers/database/redis/redis_client.hpp"

namespace qv::redis {

struct NativeSettings::Impl {
  RedisSettings settings;
};

namespace {

class ConnectionSession : public NativeSession {
 public:
  explicit ConnectionSession(std::unique_ptr<RedisConnection> conn) : conn_(std::move(conn)) {}

  RespValue command(const std::vector<std::string>& args, Clock::time_point deadline) override {
    try {
      return conn_->command(args, deadline);
    } catch (const RedisError& e) {
      throw NativeSessionError(NativeSessionError::Stage::Command, e.what());
    }
  }
  std::vector<RespValue> pipeline(const std::vector<std::vector<std::string>>& commands,
                                  Clock::time_point deadline) override {
    try {
      return conn_->pipeline(commands, deadline);
    } catch (const RedisError& e) {
      throw NativeSessionError(NativeSessionError::Stage::Command, e.what());
    }
  }
  void exchange(std::string_view bytes, std::size_t replies, const std::function<void(RespValue&&)>& on_reply,
                Clock::time_point deadline) override {
    // The callback runs inside this try, so a RedisError escaping from on_reply is also reported
    // as a Command failure.
    try {
      conn_->exchange(bytes, replies, on_reply, deadline);
    } catch (const RedisError& e) {
      throw NativeSessionError(NativeSessionError::Stage::Command, e.what());
    }
  }
  // Being noexcept, this has no error translation: an exception leaving abort() would call
  // std::terminate.
  void cancel() noexcept override { conn_->abort(); }

 private:
  std::unique_ptr<RedisConnection> conn_;
};

}  // namespace

NativeSettings::NativeSettings(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
NativeSettings::~NativeSettings() = default;
// Moving leaves the source with a null impl_, so it must be assigned again before its setters or
// open use it.
NativeSettings::NativeSettings(NativeSettings&&) noexcept = default;
NativeSettings& NativeSettings::operator=(NativeSettings&&) noexcept = default;

NativeSettings NativeSettings::from_url(std::string_view url) {
  auto impl = std::make_unique<Impl>();
  try {
    impl->settings = parse_redis_url(url);
  } catch (const RedisError& e) {
    throw NativeSessionError(NativeSessionError::Stage::Settings, e.what());
  }
  return NativeSettings(std::move(impl));
}

void NativeSettings::verify_with_ca(std::string ca_pem) {
  impl_->settings.ca_pem = std::move(ca_pem);
  // Overrides whatever verify value URL parsing left.
  impl_->settings.verify = true;
}

void NativeSettings::present_client_certificate(std::string cert_pem, std::string key_pem) {
  // Replaces both halves of the pair together and leaves verify unchanged.
  impl_->settings.cert_pem = std::move(cert_pem);
  impl_->settings.key_pem = std::move(key_pem);
}

std::unique_ptr<NativeSession> NativeSession::open(const NativeSettings& settings) {
  try {
    return std::make_unique<ConnectionSession>(RedisConnection::open(settings.impl_->settings));
  } catch (const RedisError& e) {
    throw NativeSessionError(NativeSessionError::Stage::Connect, e.what());
  }
}

}  // namespace qv::redis
