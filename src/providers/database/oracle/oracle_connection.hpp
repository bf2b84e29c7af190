#pragma once
// One Oracle connection, owned by its own thread ("oracle-conn", 2 MiB stack): the thread loads
// the client, connects, then serves typed requests from an unbounded channel one at a time and
// answers each on the request's one-shot reply. Statements register in the connection's cancel
// registry so that a break from another thread can reach them. A failed commit or rollback, or
// a break whose effect could not be cleared, poisons the connection: every later request but the
// ping answers CONN_006 until a new connection is made.
//
// Thread-safety: ConnHandle's members may be called from any thread; the connection itself is
// touched only by its thread (and break_execution through the registry).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "domain/database/query_result.hpp"
#include "providers/database/oracle/oracle_backup.hpp"
#include "providers/database/oracle/oracle_client.hpp"
#include "providers/database/oracle/oracle_registry.hpp"
#include "runtime/channel.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/owner_thread.hpp"

namespace qv::ora {

struct ConnectParams {
  std::string user;
  std::string password;
  std::string connect_string;
  std::optional<std::filesystem::path> client_lib_dir;
  std::optional<std::filesystem::path> tns_admin_dir;
  std::optional<std::uint32_t> requested_major;
  bool allow_legacy_auth = false;
  std::shared_ptr<CancelRegistry> cancel_registry;
  // The connection is marked read-only: every statement outside the caller's transaction runs in
  // a read-only transaction of its own ("SET TRANSACTION READ ONLY", rolled back after it), and
  // the caller's transactions are read-only from their start.
  bool read_only = false;
};

// One cell of a text read: its text, NULL (no text), or the text of the error met reading it.
struct TextCell {
  std::optional<std::string> text;
  bool error = false;
  bool operator==(const TextCell&) const = default;
};
using TextRows = std::vector<std::vector<TextCell>>;

using BatchChannel = BoundedChannel<QueryResult>;
// The sending end of a stream's batch channel: closed when the request is done with it.
class BatchSender {
 public:
  explicit BatchSender(std::shared_ptr<BatchChannel> channel) : channel_(std::move(channel)) {}
  BatchSender(BatchSender&&) noexcept = default;
  BatchSender& operator=(BatchSender&&) noexcept = default;
  ~BatchSender() {
    if (channel_) channel_->close();
  }
  BatchChannel& channel() { return *channel_; }

 private:
  std::shared_ptr<BatchChannel> channel_;
};

struct ExecuteReadRequest {
  std::string sql;
  std::vector<Bind> binds;
  std::unique_ptr<QueryRegistration> registration;
  OneShot<QueryResult>::Sender reply;
  std::uint64_t max_bytes = 0;  // of the rows kept; 0: no bound
  std::uint64_t max_rows = 0;   // kept; the fetch stops there; 0: no bound
};
struct ReadRowsRequest {
  std::string sql;
  std::vector<Bind> binds;
  OneShot<TextRows>::Sender reply;
};
struct ExecuteWriteRequest {
  std::string sql;
  std::vector<Bind> binds;
  std::unique_ptr<QueryRegistration> registration;
  OneShot<std::uint64_t>::Sender reply;
};
struct PingRequest {
  OneShot<bool>::Sender reply;
};
struct TransactionRequest {
  enum class Kind : std::uint8_t { Begin, Commit, Rollback } kind;
  OneShot<bool>::Sender reply;
};
struct StreamReadRequest {
  std::string sql;
  std::vector<Bind> binds;
  std::size_t chunk_size = 0;
  std::unique_ptr<QueryRegistration> registration;
  std::uint64_t statement_number = 0;
  // Rows written as row text (no JSON value per cell) instead of result rows.
  bool as_text = false;
  BatchSender batches;
  OneShot<std::uint64_t>::Sender reply;
};
// A backup's table data (oracle_backup.hpp): never refused by a cancel, publishes no outcome.
struct BackupRowsRequest {
  BackupRowsJob job;
  OneShot<std::uint64_t>::Sender reply;
};
using Request = std::variant<ExecuteReadRequest, ReadRowsRequest, ExecuteWriteRequest, PingRequest,
                             TransactionRequest, StreamReadRequest, BackupRowsRequest>;

// What the asynchronous side keeps of a connection thread.
class ConnHandle {
 public:
  ConnHandle(std::shared_ptr<BoundedChannel<Request>> requests, std::shared_ptr<CancelRegistry> registry,
             std::shared_ptr<std::atomic<bool>> poisoned, OwnerThread thread);
  // Breaks a running statement, closes the channel and waits for the thread, at most the join
  // bound: a thread that does not end by then finishes on its own.
  ~ConnHandle();
  ConnHandle(const ConnHandle&) = delete;
  ConnHandle& operator=(const ConnHandle&) = delete;

  // CONN_006 when poisoned (first), CONN_008 "Oracle connection thread is gone" when it ended.
  void check() const;
  // False when the thread has ended (the request is dropped).
  bool send(Request request);
  bool poisoned() const { return poisoned_->load(); }
  const std::shared_ptr<CancelRegistry>& registry() const { return registry_; }
  // True when the thread had ended within the bound.
  bool shut_down(std::chrono::milliseconds bound);

 private:
  std::shared_ptr<BoundedChannel<Request>> requests_;
  std::shared_ptr<CancelRegistry> registry_;
  std::shared_ptr<std::atomic<bool>> poisoned_;
  OwnerThread thread_;
  bool shut_ = false;
};

// How long destroying a handle waits for its thread (10 s unless changed).
std::chrono::milliseconds handle_join_bound();
void set_handle_join_bound(std::chrono::milliseconds bound);

// Starts the thread and waits for its readiness. Throws AppError (CONN_001, CONN_014, CONN_015).
std::shared_ptr<ConnHandle> spawn_connection_thread(ConnectParams params);

// Sends a request built around a fresh reply sender and waits for its answer.
template <typename T, typename Make>
T request_and_wait(ConnHandle& handle, Make make);

[[noreturn]] void throw_thread_gone();
[[noreturn]] void throw_reply_dropped();

template <typename T, typename Make>
T request_and_wait(ConnHandle& handle, Make make) {
  auto [sender, receiver] = OneShot<T>::make();
  handle.check();
  if (!handle.send(make(std::move(sender)))) throw_thread_gone();
  std::optional<T> answer = receiver.wait();
  if (!answer) throw_reply_dropped();
  return std::move(*answer);
}

}  // namespace qv::ora
