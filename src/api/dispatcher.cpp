/*
 * Routes each IPC call by exact name to its handler and turns the outcome, result or exception,
 * into an answer. The entry points look up the spec and choose the thread; a command that is run
 * goes through Core::run, which checks nesting, resolves the target, asks the gate and then calls
 * the handler. Queued task commands are counted under the core's mutex before they start and
 * uncounted after their answer. Shutdown rests on that count: stop_accepting has to come before
 * wait_for_commands, or new commands could still arrive after the wait.
 */
#include "api/dispatcher.hpp"

#include <condition_variable>
#include <new>

#include <fmt/format.h>

#include "domain/database/result_ceiling.hpp"
#include "support/errors/errors.hpp"
#include "support/json/json_input.hpp"
#include "support/text/redact.hpp"
#include "runtime/worker_pool.hpp"

namespace qv {

namespace {

// The failure value of an error, its message and context passed through the redactor: whatever
// text a failure carries, no secret in it reaches the window.
Json failure_answer(AppError error) {
  error.set_message(redact_secrets(error.message()));
  if (error.context()) {
    // The loop walks a copy because add_context writes to the error's own context, which must not
    // change under the iteration.
    const auto context = *error.context();
    for (const auto& [key, value] : context) error.add_context(key, redact_secrets(value));
  }
  return app_error_to_invoke_error(error);
}

}  // namespace

void ManagedState::set_services(std::shared_ptr<AppServices> services) {
  std::lock_guard lock(mutex_);
  // Test and store share one lock, so of two racing callers only the first is kept. A null
  // argument leaves the slot open for a later set.
  if (!services_) services_ = std::move(services);
}

void ManagedState::set_lifecycle(std::shared_ptr<McpLifecycle> lifecycle) {
  std::lock_guard lock(mutex_);
  if (!lifecycle_) lifecycle_ = std::move(lifecycle);
}

std::shared_ptr<AppServices> ManagedState::services() const {
  std::lock_guard lock(mutex_);
  // Returned as a share of its own, so the caller can go on using the object after the lock is
  // released.
  return services_;
}

std::shared_ptr<McpLifecycle> ManagedState::lifecycle() const {
  std::lock_guard lock(mutex_);
  return lifecycle_;
}

// Points into the payload, which the context only refers to, so the result is valid only while the
// caller's payload lives. A payload that is not an object counts as having no members.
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

namespace {

// The member at a dotted path; null when a level is missing, null or not an object.
const Json* member_at(const Json& payload, std::string_view path) {
  const Json* at = &payload;
  while (true) {
    if (!at->is_object()) return nullptr;
    // For "config.connectionId" the dot is at 6: "config" is looked up, 7 characters are dropped,
    // and "connectionId" is looked up inside it. With no dot left, substr takes the whole rest and
    // that member is the result.
    const std::size_t dot = path.find('.');
    auto it = at->find(path.substr(0, dot));
    if (it == at->end() || it->is_null()) return nullptr;
    at = &*it;
    if (dot == std::string_view::npos) return at;
    path.remove_prefix(dot + 1);
  }
}

}  // namespace

void CallContext::resolve_target(const TargetPlace& place) {
  place_ = place;
  target_ = {};
  // A bytes payload has no members to read, so the target stays absent instead of failing. The
  // call fails only if its handler asks for a target or an argument.
  if (bytes_payload_) return;
  auto read_at = [&](std::string_view path) -> std::optional<std::string> {
    if (path.empty()) return std::nullopt;
    const Json* v = member_at(payload_, path);
    if (v == nullptr) return std::nullopt;
    return read<std::string>(path, *v);
  };
  std::optional<std::string> connection = read_at(place.connection);
  // The same path holds either a session id or a connection id, so at most one of the two is set.
  // A gate that looks for connection_id finds none for a session command.
  if (place.session) {
    target_.session_id = std::move(connection);
  } else {
    target_.connection_id = std::move(connection);
  }
  target_.database = read_at(place.database);
}

namespace {

// The result refers to the context's own target and is valid as long as the context is.
const std::string& required_target(const std::optional<std::string>& value, std::string_view path,
                                   std::string_view command, const CallContext& call) {
  if (!value) {
    call.fail_arg(path, fmt::format("command {} missing required key {}", command,
                                    path.empty() ? std::string_view("connectionId") : path));
  }
  return *value;
}

}  // namespace

const std::string& CallContext::connection_id() const {
  // For a session place, place_.connection is the path of the session id and would name the wrong
  // key. The empty path makes the message say "connectionId" instead.
  return required_target(target_.connection_id, place_.session ? std::string_view() : place_.connection, command_,
                         *this);
}

const std::string& CallContext::database() const {
  return required_target(target_.database, place_.database, command_, *this);
}

const std::string& CallContext::session_id() const {
  return required_target(target_.session_id, place_.session ? place_.connection : std::string_view("sessionId"),
                         command_, *this);
}

void CallContext::fail_arg(std::string_view key, const std::string& reason) const {
  throw DecodeFailure(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

void CallContext::check_nesting() const {
  if (bytes_payload_ || !payload_.is_object()) return;
  for (auto it = payload_.begin(); it != payload_.end(); ++it) {
    // The payload object is one level of its own.
    if (json_deeper_than(it.value(), kMaxJsonDepth - 1)) fail_arg(it.key(), std::string(kJsonDepthExceeded));
  }
}

// Never returns null, which lets handlers dereference the result directly. Missing services are
// answered as a plain string, like a decoding failure.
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
  // Only a missing key fails here; null is passed to the host like other values and is refused
  // below if no channel can be opened from it.
  if (v == nullptr) fail_arg(key, fmt::format("command {} missing required key {}", command_, key));
  auto ch = host_.open_channel(*v);
  if (!ch) fail_arg(key, fmt::format("invalid type: {}, expected a channel", describe_json_value(*v)));
  return ch;
}

std::string Reply::take_text() && {
  // Bytes that are not valid UTF-8 are written as the replacement character; the strict mode would
  // throw and lose the whole answer.
  if (!is_text_) return value_.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (more_.empty()) return std::move(text_);
  std::size_t size = text_.size();
  for (const auto& part : more_) size += part.size();
  // Reserving the full size first avoids regrowth: 10 bytes of text with parts of 20 and 30
  // reserve 60 once.
  text_.reserve(size);
  for (auto& part : more_) {
    text_ += part;
    // Swapping with an empty string releases the part's buffer at once, so the parts already
    // copied do not stay in memory beside the joined text.
    std::string().swap(part);
  }
  more_.clear();
  return std::move(text_);
}

std::vector<std::string> Reply::take_text_parts() && {
  std::vector<std::string> parts;
  parts.reserve(more_.size() + 1);
  if (!is_text_) {
    parts.push_back(value_.dump(-1, ' ', false, Json::error_handler_t::replace));
    return parts;
  }
  // The leading text has to come first: the parts form one JSON text only when written in this
  // order.
  parts.push_back(std::move(text_));
  for (auto& part : more_) parts.push_back(std::move(part));
  more_.clear();
  return parts;
}

Json Reply::take_json() && {
  if (is_text_) {
    std::string text = std::move(*this).take_text();
    // A text answer is joined and parsed in full, with the depth limit for written JSON rather
    // than the one for arguments. A value answer is simply moved out.
    return parse_json_checked(text, kMaxWrittenJsonDepth);
  }
  return std::move(value_);
}

void CommandTable::add(std::string name, RunMode mode, CommandHandler handler) {
  auto& bucket = by_length_[name.size()];
  for (const auto& spec : bucket) {
    if (spec.name == name) throw std::logic_error("duplicate command " + name);
  }
  // Growing the bucket can move its specs, which breaks pointers handed out by find. All names
  // must therefore be added before commands are dispatched.
  bucket.push_back(CommandSpec{std::move(name), mode, std::move(handler)});
  ++count_;
}

const CommandSpec* CommandTable::find(std::string_view name) const {
  // Only names of equal length are compared: "databases_list" and "databases_drop", both 14 long,
  // share a bucket.
  auto it = by_length_.find(name.size());
  if (it == by_length_.end()) return nullptr;
  for (const auto& spec : it->second) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

bool CommandTable::set_access(std::string_view name, DbAccess access, TargetPlace target) {
  auto it = by_length_.find(name.size());
  if (it == by_length_.end()) return false;
  for (auto& spec : it->second) {
    if (spec.name == name) {
      spec.access = access;
      // The place holds string views, not copies, so the path texts must outlive the table; string
      // literals do.
      spec.target = target;
      return true;
    }
  }
  return false;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  // The buckets lie in an unordered map, so callers that need a stable order of names must sort.
  for (const auto& [len, bucket] : by_length_) {
    for (const auto& spec : bucket) out.push_back(spec.name);
  }
  return out;
}

struct Dispatcher::Core {
  std::shared_ptr<const CommandTable> table;
  std::shared_ptr<ManagedState> state;
  std::shared_ptr<Host> host;
  // Guards in_flight and accepting. The three pointers above are set in the Dispatcher's
  // constructor and read without the lock afterwards.
  mutable std::mutex mutex;
  mutable std::condition_variable idle;
  std::size_t in_flight = 0;
  bool accepting = true;

  void run(const CommandSpec& spec, const Json& payload, bool bytes_payload, const Responder& respond,
           std::string_view window = kMainWindowLabel) const;
  // The answer of a command whose allocation failed.
  AppError allocation_failure(const CommandSpec& spec, const std::bad_alloc& e) const;
  void finished() {
    std::lock_guard lock(mutex);
    // Must match exactly one earlier increment; an extra call at zero would wrap the unsigned
    // count, and waiters would not see zero.
    if (--in_flight == 0) idle.notify_all();
  }
};

namespace {

Json shutting_down_answer(std::string_view name) {
  return Json(fmt::format("Command {} was not run: the application is shutting down", name));
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<const CommandTable> table, std::shared_ptr<ManagedState> state,
                       std::shared_ptr<Host> host, std::shared_ptr<WorkerPool> pool)
    : core_(std::make_shared<Core>()), pool_(std::move(pool)) {
  core_->table = std::move(table);
  core_->state = std::move(state);
  core_->host = std::move(host);
}

Dispatcher::~Dispatcher() {
  // Refusing new commands first lets the count fall to zero for good. A task command that destroys
  // its own dispatcher would wait here for itself and never return.
  stop_accepting();
  wait_for_commands();
}

AppError Dispatcher::Core::allocation_failure(const CommandSpec& spec, const std::bad_alloc& e) const {
  const bool read = spec.access == DbAccess::Read || spec.access == DbAccess::UserText;
  if (read && table->read_ceiling()) {
    // This runs inside a catch block of run(), whose other handlers do not cover it. A failure to
    // read the ceiling is therefore caught here and the default is used.
    try {
      return result_ceiling_error(table->read_ceiling()(*state));
    } catch (const std::exception&) {
      return result_ceiling_error(kDefaultResultCeiling);
    }
  }
  return make_app_error(ErrorCode::SYS_010, fmt::format("Internal error: {}", e.what()));
}

void Dispatcher::Core::run(const CommandSpec& spec, const Json& payload, bool bytes_payload,
                           const Responder& respond, std::string_view window) const {
  bool ok = false;
  Reply value;
  // The order of the handlers matters, as the first match wins: DecodeFailure and std::bad_alloc
  // derive from std::exception and would otherwise be answered as general internal errors.
  try {
    CallContext ctx(spec.name, payload, bytes_payload, *state, *host, window);
    ctx.check_nesting();
    ctx.resolve_target(spec.target);
    // The gate needs the target, so it runs after resolve_target, and before the handler so that a
    // refusal leaves the handler uncalled. Commands with DbAccess::None skip it.
    if (spec.access != DbAccess::None && table->gate()) table->gate()(spec, ctx);
    value = spec.handler(ctx);
    ok = true;
  } catch (const DecodeFailure& e) {
    value = Json(redact_secrets(e.what()));
  } catch (const AppError& e) {
    value = failure_answer(e);
  } catch (const std::bad_alloc& e) {
    // What the command held is let go by now.
    value = failure_answer(allocation_failure(spec, e));
  } catch (const std::exception& e) {
    value = failure_answer(make_app_error(ErrorCode::SYS_010, fmt::format("Internal error: {}", e.what())));
  } catch (...) {
    value = failure_answer(app_error_from_code(ErrorCode::SYS_010));
  }
  // The answer is sent outside the first try block, so a throwing responder is not taken for a
  // failed command and called a second time.
  try {
    respond(ok, std::move(value));
  } catch (...) {
    // The responder itself failed: nobody is left to answer.
  }
}

bool Dispatcher::dispatch(std::string name, Json payload, bool bytes_payload, Responder respond,
                          std::string window) const {
  const CommandSpec* spec = core_->table->find(name);
  if (spec == nullptr) return false;
  // Main-thread commands run at once on the calling thread. They are neither counted nor refused
  // during shutdown, so wait_for_commands does not cover them.
  if (spec->mode == RunMode::MainThread) {
    core_->run(*spec, payload, bytes_payload, respond, window);
    return true;
  }
  bool accepted = false;
  {
    // The test and the increment share one lock. Otherwise a shutdown could slip in between, see a
    // count of zero and finish waiting before this command starts.
    std::lock_guard lock(core_->mutex);
    if (core_->accepting) {
      ++core_->in_flight;
      accepted = true;
    }
  }
  if (accepted) {
    // The spec lives in the table, which the core (held by the task) keeps.
    accepted = pool_->post([core = core_, spec, payload = std::move(payload), bytes_payload, respond,
                            window = std::move(window)]() mutable {
      // Locals are destroyed in reverse order, so this guard, declared first, lowers the count
      // last. It does so on exceptions as well.
      struct Finished {
        Core& core;
        ~Finished() { core.finished(); }
      } finished{*core};
      // Released before the command counts as finished.
      Responder answer = std::move(respond);
      Json args = std::move(payload);
      core->run(*spec, args, bytes_payload, answer, window);
    });
    // The pool did not take the task, so the count taken above is given back here; otherwise
    // wait_for_commands would never see zero.
    if (!accepted) core_->finished();
  }
  if (!accepted) {
    // Uses the caller's respond, which is why the task received a copy and not the moved original.
    try {
      respond(false, shutting_down_answer(name));
    } catch (...) {
      // The responder itself failed: nobody is left to answer.
    }
  }
  // True even for a refused command, because its name is known and it has been answered; false
  // would make handle answer again with "not found".
  return true;
}

void Dispatcher::handle(std::string name, Json payload, bool bytes_payload, Responder respond,
                        std::string window) const {
  // dispatch takes the name by move, so the message for an unknown name needs its own copy.
  std::string copy = name;
  if (!dispatch(std::move(name), std::move(payload), bytes_payload, respond, std::move(window))) {
    respond(false, Json(fmt::format("Command {} not found", copy)));
  }
}

bool Dispatcher::handle_here(std::string name, Json payload, bool bytes_payload, Responder respond,
                             const std::function<void()>& hand_off, std::string window) const {
  const CommandSpec* spec = core_->table->find(name);
  bool accepted = false;
  if (spec != nullptr && spec->mode == RunMode::Task) {
    std::lock_guard lock(core_->mutex);
    if (core_->accepting) {
      ++core_->in_flight;
      accepted = true;
    }
  }
  if (!accepted) {
    // Main-thread, unknown and refused commands all take the ordinary path. A refused one is
    // refused again there, since accepting never turns back to true.
    handle(std::move(name), std::move(payload), bytes_payload, std::move(respond), std::move(window));
    return false;
  }
  struct Finished {
    Core& core;
    ~Finished() { core.finished(); }
  } finished{*core_};
  // Released before the command counts as finished, as on a worker.
  Responder answer = std::move(respond);
  Json args = std::move(payload);
  // The command is already counted and owns its arguments, so the other thread may read the next
  // request, or a shutdown may begin, while this one runs.
  hand_off();
  core_->run(*spec, args, bytes_payload, answer, window);
  return true;
}

std::pair<bool, Json> Dispatcher::call_sync(std::string_view name, const Json& payload) const {
  const CommandSpec* spec = core_->table->find(name);
  if (spec == nullptr) return {false, Json(fmt::format("Command {} not found", name))};
  std::pair<bool, Json> out;
  // Runs even task commands here, without counting them or checking for shutdown. Taking the
  // answer as Json converts the Reply, so a text result is parsed back; capturing out by reference
  // works because run answers before it returns.
  core_->run(*spec, payload, false, [&](bool ok, Json v) { out = {ok, std::move(v)}; });
  return out;
}

void Dispatcher::stop_accepting() const {
  std::lock_guard lock(core_->mutex);
  core_->accepting = false;
}

bool Dispatcher::wait_for_commands(std::optional<std::chrono::steady_clock::time_point> deadline) const {
  std::unique_lock lock(core_->mutex);
  auto none_left = [&] { return core_->in_flight == 0; };
  if (!deadline) {
    // The predicate is checked before sleeping and after every wake, so an idle dispatcher returns
    // at once and a spurious wake is harmless.
    core_->idle.wait(lock, none_left);
    return true;
  }
  // Returns the predicate's final value: a deadline already past still gives true when no command
  // is left.
  return core_->idle.wait_until(lock, *deadline, none_left);
}

std::size_t Dispatcher::commands_in_flight() const {
  std::lock_guard lock(core_->mutex);
  // A snapshot only: the count may change as soon as the lock is released, so waiting belongs to
  // wait_for_commands.
  return core_->in_flight;
}

}  // namespace qv
