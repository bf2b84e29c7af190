/*
 * Gives a backup client its own Oracle connection without exposing the connection thread behind
 * it. NativeTarget::prepare turns the connection text and options into ConnectParams, and
 * NativeSession::start moves them into a new thread. After that, a call packs its work into a
 * request, sends it to the thread and waits for the answer. An export also receives batches of
 * statements through a channel while the thread is still reading rows.
 */
#include "providers/database/oracle/oracle_native_session.hpp"

#include "providers/database/oracle/oracle_connection.hpp"
#include "providers/database/oracle/oracle_settings.hpp"

namespace qv::ora {

struct NativeTarget::Impl {
  ConnectParams params;
};

NativeTarget::NativeTarget(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The destructor and the moves are defined here because Impl is complete only in this file, and
// destroying a unique_ptr needs the complete type.
NativeTarget::~NativeTarget() = default;
NativeTarget::NativeTarget(NativeTarget&&) noexcept = default;
NativeTarget& NativeTarget::operator=(NativeTarget&&) noexcept = default;

NativeTarget NativeTarget::prepare(const std::string& connection_text, const ConnectionConfig& connection,
                                   const std::filesystem::path& data_dir) {
  OracleTarget target = parse_oracle_connection_string(connection_text);
  const std::uint32_t major = read_instant_client_major(connection.options);
  // The folder may come back empty. That is not an error here; init_oracle_client refuses such a
  // request when it tries to load the client.
  std::optional<std::filesystem::path> dir =
      locate_driver_library(data_dir, oracle_driver_spec(major), read_instant_client_dir(connection.options));
  auto impl = std::make_unique<Impl>();
  ConnectParams& params = impl->params;
  params.user = target.user;
  params.password = std::move(target.password);
  params.connect_string = build_oracle_connect_string(target);
  params.client_lib_dir = std::move(dir);
  // With an empty data folder the network admin folder stays unset.
  if (!data_dir.empty()) params.tns_admin_dir = oracle_network_admin_dir(data_dir);
  params.requested_major = major;
  params.allow_legacy_auth = read_allow_legacy_auth(connection.options);
  // A registry of its own keeps this session's cancel apart from the statements of other
  // connections.
  params.cancel_registry = std::make_shared<CancelRegistry>();
  return NativeTarget(std::move(impl));
}

NativeSession::NativeSession(std::shared_ptr<ConnHandle> conn) : conn_(std::move(conn)) {}
NativeSession::~NativeSession() = default;

std::unique_ptr<NativeSession> NativeSession::start(NativeTarget target) {
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<NativeSession>(new NativeSession(spawn_connection_thread(std::move(target.impl_->params))));
}

// The binds are moved into the request, so the lambda can build it only once. Cells come back in
// row and column order with their error flag kept, so a failed cell does not fail the read.
NativeRows NativeSession::read_rows(const std::string& sql, const std::vector<std::string>& binds) {
  std::vector<Bind> values;
  values.reserve(binds.size());
  for (const auto& b : binds) values.emplace_back(b);
  TextRows rows = request_and_wait<TextRows>(*conn_, [&](OneShot<TextRows>::Sender reply) {
    return Request(ReadRowsRequest{sql, std::move(values), std::move(reply)});
  });
  NativeRows out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    std::vector<NativeCell> cells;
    cells.reserve(row.size());
    for (TextCell& cell : row) cells.push_back(NativeCell{std::move(cell.text), cell.error});
    out.push_back(std::move(cells));
  }
  return out;
}

void NativeSession::execute(const std::string& sql) {
  request_and_wait<std::uint64_t>(*conn_, [&](OneShot<std::uint64_t>::Sender reply) {
    // The empty list means no binds, and the null registration means the statement has no query id
    // to be cancelled by. The count in the answer is dropped.
    return Request(ExecuteWriteRequest{sql, {}, nullptr, std::move(reply)});
  });
}

std::uint64_t NativeSession::export_rows(const std::string& select_sql, const std::string& target,
                                         std::size_t rows_per_batch, std::size_t batches_in_flight,
                                         const std::shared_ptr<std::atomic<bool>>& stop,
                                         const std::function<void(std::string_view)>& on_statement) {
  auto channel = std::make_shared<BackupChunkChannel>(batches_in_flight);
  auto [reply, answer] = OneShot<std::uint64_t>::make();
  conn_->check();
  BackupRowsJob job{ChunkSender(channel), select_sql, target, stop, rows_per_batch};
  // A failed send means no answer will ever come, so it has to throw before the receive loop
  // starts.
  if (!conn_->send(Request(BackupRowsRequest{std::move(job), std::move(reply)}))) throw_thread_gone();
  try {
    while (auto batch = channel->receive()) {
      for (std::string_view statement : *batch) on_statement(statement);
    }
  } catch (...) {
    // The writer failed: the thread stops at its next batch; its answer no longer matters.
    channel->close_receiver();
    try {
      // The receiver is closed before this wait, because nobody takes batches any more. Waiting
      // ensures that the thread has finished with the export before the caller's exception
      // continues.
      answer.wait();
    } catch (...) {
      // The writer's failure is the one that is rethrown; the thread's own end adds nothing.
    }
    throw;
  }
  // An error from the thread is thrown by this wait, after the statements already delivered. An
  // empty result means the reply was dropped without an answer.
  std::optional<std::uint64_t> rows = answer.wait();
  if (!rows) throw_reply_dropped();
  return *rows;
}

std::function<void()> NativeSession::canceller() const {
  // Captures the registry and not the session, which is why the function still works after the
  // session is gone.
  return [registry = conn_->registry()] { registry->break_running(); };
}

}  // namespace qv::ora
