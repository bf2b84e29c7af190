#pragma once
// The IPC command dispatcher: exact name matching, argument decoding, and answers in the IPC
// form. The table is filled once at start-up by the api families and never changes after.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domain/events/host.hpp"
#include "support/json.hpp"
#include "support/json_read.hpp"

namespace qv {

struct AppServices;
struct McpLifecycle;
class WorkerPool;

inline constexpr std::string_view kMainWindowLabel = "main";

// The managed state objects commands receive. Each slot is set once; a second set is ignored.
// Where a command's target lies in its arguments: the member path (a dot between the levels,
// "connectionId", "config.connectionId") of the connection id or, for a command on a session, of
// the session id; and the path of the database it names, where it names one. A command reads its
// target from these places only.
struct TargetPlace {
  std::string_view connection;
  std::string_view database;
  bool session = false;
};

// A call's target, read once from its places before the gate runs. An absent or null member is
// absent here.
struct CommandTarget {
  std::optional<std::string> connection_id;  // none for a session place
  std::optional<std::string> session_id;
  std::optional<std::string> database;
};

class ManagedState {
 public:
  void set_services(std::shared_ptr<AppServices> services);
  void set_lifecycle(std::shared_ptr<McpLifecycle> lifecycle);
  std::shared_ptr<AppServices> services() const;
  std::shared_ptr<McpLifecycle> lifecycle() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<AppServices> services_;
  std::shared_ptr<McpLifecycle> lifecycle_;
};

// A failure before the command's operation runs; answered as a plain JSON string.
class DecodeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a command handler sees of its call. Handlers decode every parameter, in declared order,
// before calling their service, so a decoding failure leaves everything unchanged.
class CallContext {
 public:
  CallContext(std::string_view command, const Json& payload, bool bytes_payload, ManagedState& state,
              Host& host, std::string_view window = kMainWindowLabel)
      : command_(command), payload_(payload), bytes_payload_(bytes_payload), state_(state), host_(host),
        window_(window) {}

  std::string_view command() const { return command_; }
  const Json& payload() const { return payload_; }
  Host& host() const { return host_; }
  // The label of the window that made the call.
  std::string_view window_label() const { return window_; }

  // Reads the target from its places; a member of another type than text fails as an argument.
  void resolve_target(const TargetPlace& place);
  const CommandTarget& target() const { return target_; }
  // The target's connection id and database; absent, the call fails as for a missing argument.
  const std::string& connection_id() const;
  const std::string& database() const;
  const std::string& session_id() const;

  // A required argument: missing member fails; null goes to the type's reader.
  template <typename T>
  T arg(std::string_view key) const {
    const Json* v = member(key);
    if (v == nullptr) fail_arg(key, "command " + std::string(command_) + " missing required key " + std::string(key));
    return read<T>(key, *v);
  }

  // An optional argument: a missing member or null is absent.
  template <typename T>
  std::optional<T> opt_arg(std::string_view key) const {
    const Json* v = member(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return read<T>(key, *v);
  }

  std::shared_ptr<AppServices> services() const;
  std::shared_ptr<McpLifecycle> lifecycle() const;
  std::shared_ptr<Channel> channel(std::string_view key) const;

  [[noreturn]] void fail_arg(std::string_view key, const std::string& reason) const;
  // Refuses a payload whose members nest deeper than any JSON reader accepts, naming the first
  // such member, whether or not the command reads it.
  void check_nesting() const;

 private:
  const Json* member(std::string_view key) const;
  template <typename T>
  T read(std::string_view key, const Json& v) const {
    try {
      return JsonReader<T>::read(v);
    } catch (const JsonReadError& e) {
      fail_arg(key, e.what());
    } catch (const std::exception& e) {
      fail_arg(key, e.what());
    }
  }

  std::string_view command_;
  const Json& payload_;
  bool bytes_payload_;
  ManagedState& state_;
  Host& host_;
  std::string_view window_;
  TargetPlace place_;
  CommandTarget target_;
};

enum class RunMode { MainThread, Task };

// A value already written as compact JSON text (the bytes Json::dump writes for it).
struct JsonText {
  std::string text;
  // Text that follows `text`, part by part: the rows of a large answer, never joined into one
  // buffer by the hosts that write parts.
  std::vector<std::string> more;
};

// A command's answer: a JSON value, or a large one (a query result) written straight into text.
// Converts both ways, so that code reading answers as values keeps working; the hosts that carry
// text take it as it is.
class Reply {
 public:
  Reply() = default;
  template <typename T, typename = std::enable_if_t<std::is_constructible_v<Json, T&&> &&
                                                    !std::is_same_v<std::decay_t<T>, Reply>>>
  Reply(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT(google-explicit-constructor)
  Reply(JsonText text)  // NOLINT(google-explicit-constructor)
      : text_(std::move(text.text)), more_(std::move(text.more)), is_text_(true) {}

  bool is_text() const { return is_text_; }
  // The answer as compact JSON text.
  std::string take_text() &&;
  // The same text in parts, to be written one after the other.
  std::vector<std::string> take_text_parts() &&;
  // The answer as a value (text is read back).
  Json take_json() &&;
  operator Json() && { return std::move(*this).take_json(); }  // NOLINT(google-explicit-constructor)

 private:
  Json value_;
  std::string text_;
  std::vector<std::string> more_;
  bool is_text_ = false;
};

// A handler returns the command's result; it throws AppError for an operation failure and
// DecodeFailure (through CallContext) for a decoding failure.
using CommandHandler = std::function<Reply(CallContext&)>;

// What a command may do to the database of the connection it names.
enum class DbAccess : std::uint8_t {
  None,       // names no database (the store, files, the window)
  Read,       // reads only
  Write,      // changes rows, keys or the data of a database (writes, imports, restores, flushes)
  Structure,  // changes structure: tables, databases, DDL
  UserText,   // runs the caller's own statement text, which is classified before it runs
};

struct CommandSpec;
// Runs before a command's handler (after the payload's nesting check): it may refuse the call
// by throwing AppError, and changes nothing.
using CommandGate = std::function<void(const CommandSpec& spec, CallContext& call)>;
// The ceiling of one answer ("query.max_result_bytes"), read after a read's allocation failed.
using ReadCeiling = std::function<std::uint64_t(const ManagedState& state)>;

struct CommandSpec {
  std::string name;
  RunMode mode = RunMode::Task;
  CommandHandler handler;
  DbAccess access = DbAccess::None;
  TargetPlace target;
};

class CommandTable {
 public:
  void add(std::string name, RunMode mode, CommandHandler handler);
  // Exact byte match, bucketed by length; no allocation.
  const CommandSpec* find(std::string_view name) const;
  std::vector<std::string> names() const;
  std::size_t size() const { return count_; }
  // Sets a command's access and target places; false for a name not in the table.
  bool set_access(std::string_view name, DbAccess access, TargetPlace target = {});
  void set_gate(CommandGate gate) { gate_ = std::move(gate); }
  const CommandGate& gate() const { return gate_; }
  // A read (a command that reads only, or runs the caller's text) whose allocation fails answers
  // the ceiling's QUERY_001 with this ceiling; without one, or for other commands, SYS_010.
  void set_read_ceiling(ReadCeiling ceiling) { read_ceiling_ = std::move(ceiling); }
  const ReadCeiling& read_ceiling() const { return read_ceiling_; }

 private:
  std::unordered_map<std::size_t, std::vector<CommandSpec>> by_length_;
  std::size_t count_ = 0;
  CommandGate gate_;
  ReadCeiling read_ceiling_;
};

// One answer: ok = true with the result, or ok = false with the failure value (a JSON string for
// decoding failures, the AppError's IPC form otherwise).
using Responder = std::function<void(bool ok, Reply value)>;

// Threads and ownership: task commands run on the worker pool (through handle_here, on the
// calling thread). Every queued or running command
// holds a share of the dispatcher's core (the table, the state, the host and the count of
// running commands), so a command never outlives what it uses, whenever the Dispatcher object
// goes. Thread-safety: every member may be called from any thread; the core's lock is never held
// while a command runs or answers.
//
// Shutdown, in order: stop_accepting() (task commands asked for from then on are answered at once
// with a plain "shutting down" string and never run), wait_for_commands() for the ones running,
// then the owner drains the pool. The destructor does the first two, waiting without limit.
class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<const CommandTable> table, std::shared_ptr<ManagedState> state,
             std::shared_ptr<Host> host, std::shared_ptr<WorkerPool> pool);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Returns false only for a name not in the table (the caller answers "Command {name} not found").
  // Main-thread commands answer before this returns; the others answer from a worker.
  bool dispatch(std::string name, Json payload, bool bytes_payload, Responder respond,
                std::string window = std::string(kMainWindowLabel)) const;

  // Dispatch, and answer "Command {name} not found" for unknown names.
  void handle(std::string name, Json payload, bool bytes_payload, Responder respond,
              std::string window = std::string(kMainWindowLabel)) const;

  // For a host that reads its requests on a worker of the pool: a task command runs on the
  // calling thread right after hand_off() has passed the reading on to another thread, so no
  // hand-off to a waiting worker lies between a request and its command. Main-thread commands,
  // unknown names and commands refused while shutting down answer as with handle(), and hand_off
  // is not called then. Returns whether hand_off was called.
  bool handle_here(std::string name, Json payload, bool bytes_payload, Responder respond,
                   const std::function<void()>& hand_off, std::string window = std::string(kMainWindowLabel)) const;

  // Runs one command to completion on the calling thread (tests, benchmarks).
  std::pair<bool, Json> call_sync(std::string_view name, const Json& payload) const;

  // Shutdown: no task command starts from now on.
  void stop_accepting() const;
  // Waits until no task command is queued or running, or the deadline passes (none: no limit).
  // Answers whether none is left.
  bool wait_for_commands(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const;
  // Task commands queued or running now.
  std::size_t commands_in_flight() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
  std::shared_ptr<WorkerPool> pool_;
};

}  // namespace qv
