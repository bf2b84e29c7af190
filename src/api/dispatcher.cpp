#include "api/dispatcher.hpp"

#include <fmt/format.h>

#include "support/errors/errors.hpp"
#include "runtime/worker_pool.hpp"

namespace qv {

void ManagedState::set_services(std::shared_ptr<AppServices> services) {
  std::lock_guard lock(mutex_);
  if (!services_) services_ = std::move(services);
}

void ManagedState::set_lifecycle(std::shared_ptr<McpLifecycle> lifecycle) {
  std::lock_guard lock(mutex_);
  if (!lifecycle_) lifecycle_ = std::move(lifecycle);
}

std::shared_ptr<AppServices> ManagedState::services() const {
  std::lock_guard lock(mutex_);
  return services_;
}

std::shared_ptr<McpLifecycle> ManagedState::lifecycle() const {
  std::lock_guard lock(mutex_);
  return lifecycle_;
}

const Json* CallContext::member(std::string_view key) const {
  if (bytes_payload_) {
    fail_arg(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                              command_, key));
  }
  if (!payload_.is_object()) return nullptr;
  auto it = payload_.find(key);
  if (it == payload_.end()) return nullptr;
  return &*it;
}

void CallContext::fail_arg(std::string_view key, const std::string& reason) const {
  throw DecodeFailure(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

std::shared_ptr<AppServices> CallContext::services() const {
  auto s = state_.services();
  if (!s) {
    throw DecodeFailure(fmt::format(
        "state not managed for field `services` on command `{}`. You must call `.manage()` before using this command",
        command_));
  }
  return s;
}

std::shared_ptr<McpLifecycle> CallContext::lifecycle() const {
  auto s = state_.lifecycle();
  if (!s) {
    throw DecodeFailure(fmt::format(
        "state not managed for field `lifecycle` on command `{}`. You must call `.manage()` before using this command",
        command_));
  }
  return s;
}

std::shared_ptr<Channel> CallContext::channel(std::string_view key) const {
  const Json* v = member(key);
  if (v == nullptr) fail_arg(key, fmt::format("command {} missing required key {}", command_, key));
  auto ch = host_.open_channel(*v);
  if (!ch) fail_arg(key, fmt::format("invalid type: {}, expected a channel", describe_json_value(*v)));
  return ch;
}

std::string Reply::take_text() && {
  if (is_text_) return std::move(text_);
  return value_.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json Reply::take_json() && {
  if (is_text_) return Json::parse(text_);
  return std::move(value_);
}

void CommandTable::add(std::string name, RunMode mode, CommandHandler handler) {
  auto& bucket = by_length_[name.size()];
  for (const auto& spec : bucket) {
    if (spec.name == name) throw std::logic_error("duplicate command " + name);
  }
  bucket.push_back(CommandSpec{std::move(name), mode, std::move(handler)});
  ++count_;
}

const CommandSpec* CommandTable::find(std::string_view name) const {
  auto it = by_length_.find(name.size());
  if (it == by_length_.end()) return nullptr;
  for (const auto& spec : it->second) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [len, bucket] : by_length_) {
    for (const auto& spec : bucket) out.push_back(spec.name);
  }
  return out;
}

Dispatcher::Dispatcher(std::shared_ptr<const CommandTable> table, std::shared_ptr<ManagedState> state,
                       std::shared_ptr<Host> host, std::shared_ptr<WorkerPool> pool)
    : table_(std::move(table)), state_(std::move(state)), host_(std::move(host)), pool_(std::move(pool)) {}

void Dispatcher::run(const CommandSpec& spec, const Json& payload, bool bytes_payload,
                     const Responder& respond) const {
  bool ok = false;
  Reply value;
  try {
    CallContext ctx(spec.name, payload, bytes_payload, *state_, *host_);
    value = spec.handler(ctx);
    ok = true;
  } catch (const DecodeFailure& e) {
    value = Json(std::string(e.what()));
  } catch (const AppError& e) {
    value = app_error_to_invoke_error(e);
  } catch (const std::exception& e) {
    value = app_error_to_invoke_error(make_app_error(ErrorCode::SYS_010, fmt::format("Internal error: {}", e.what())));
  } catch (...) {
    value = app_error_to_invoke_error(app_error_from_code(ErrorCode::SYS_010));
  }
  try {
    respond(ok, std::move(value));
  } catch (...) {
  }
}

bool Dispatcher::dispatch(std::string name, Json payload, bool bytes_payload, Responder respond) const {
  const CommandSpec* spec = table_->find(name);
  if (spec == nullptr) return false;
  if (spec->mode == RunMode::MainThread) {
    run(*spec, payload, bytes_payload, respond);
    return true;
  }
  pool_->post([this, spec, payload = std::move(payload), bytes_payload, respond = std::move(respond)] {
    run(*spec, payload, bytes_payload, respond);
  });
  return true;
}

void Dispatcher::handle(std::string name, Json payload, bool bytes_payload, Responder respond) const {
  std::string copy = name;
  if (!dispatch(std::move(name), std::move(payload), bytes_payload, respond)) {
    respond(false, Json(fmt::format("Command {} not found", copy)));
  }
}

std::pair<bool, Json> Dispatcher::call_sync(std::string_view name, const Json& payload) const {
  const CommandSpec* spec = table_->find(name);
  if (spec == nullptr) return {false, Json(fmt::format("Command {} not found", name))};
  std::pair<bool, Json> out;
  run(*spec, payload, false, [&](bool ok, Json v) { out = {ok, std::move(v)}; });
  return out;
}

}  // namespace qv
