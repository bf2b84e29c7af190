#include "providers/database/pool/liveness_probe.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "providers/database/pool/connection_pool.hpp"
#include "runtime/blocking_pool.hpp"

namespace qv {

bool needs_liveness_probe(const std::optional<std::map<std::string, std::string>>& context) {
  return context && !context->empty() && context->count(std::string(kProbeLivenessKey)) != 0;
}

namespace {

std::string_view trim(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<std::pair<std::string, std::uint16_t>> probe_host_port(std::string_view target) {
  std::string_view rest = target;
  if (auto p = rest.find("://"); p != std::string_view::npos) rest = rest.substr(p + 3);
  if (auto p = rest.rfind('@'); p != std::string_view::npos) rest = rest.substr(p + 1);
  if (auto p = rest.find_first_of("/?"); p != std::string_view::npos) rest = rest.substr(0, p);
  rest = trim(rest);
  if (rest.empty()) return std::nullopt;
  std::string_view host;
  std::string_view port_text;
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    auto after = rest.substr(close + 1);
    if (after.empty() || after.front() != ':') return std::nullopt;
    port_text = after.substr(1);
  } else {
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, colon);
    if (host.empty() || host.find(':') != std::string_view::npos) return std::nullopt;
    port_text = rest.substr(colon + 1);
  }
  auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  return std::make_pair(std::string(host), *port);
}

namespace {

bool connect_one(const addrinfo* ai, std::chrono::steady_clock::time_point deadline) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
      break;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

ProbeAnswer probe_tcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Name resolution has no time-out of its own: it runs on the blocking pool and may outlive the
  // deadline, and the probe answers unreachable when it is late.
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    addrinfo* result = nullptr;
    ~Shared() {
      if (result) ::freeaddrinfo(result);
    }
  };
  auto shared = std::make_shared<Shared>();
  bool posted = blocking_pool().post([shared, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) res = nullptr;
    std::lock_guard lock(shared->mutex);
    shared->result = res;
    shared->done = true;
    shared->cv.notify_all();
  });
  if (!posted) return ProbeAnswer::CannotTell;  // the process is ending
  addrinfo* list = nullptr;
  {
    std::unique_lock lock(shared->mutex);
    if (!shared->cv.wait_until(lock, deadline, [&] { return shared->done; })) {
      return ProbeAnswer::Unreachable;
    }
    list = shared->result;
  }
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (connect_one(ai, deadline)) return ProbeAnswer::Reachable;
  }
  return ProbeAnswer::Unreachable;
}

ProbeAnswer run_liveness_probe(const ConnectionPool& pool, const std::string& connection_id) {
  auto target = pool.entry_target(connection_id);
  if (!target) return ProbeAnswer::CannotTell;
  auto host_port = probe_host_port(*target);
  wipe_string(*target);
  if (!host_port) return ProbeAnswer::CannotTell;
  return probe_tcp(host_port->first, host_port->second);
}

AppError resolve_liveness_error(AppError error, ProbeAnswer answer) {
  if (answer == ProbeAnswer::Unreachable) {
    return make_app_error(ErrorCode::CONN_011, "Connection lost - the database server is unreachable");
  }
  error.remove_context(kProbeLivenessKey);
  if (error.context() && error.context()->empty()) {
    // An emptied context becomes absent.
    return AppError(error.code(), error.message(), error.category());
  }
  return error;
}

void mark_connection_lost(ConnectionPool& pool, const std::string& connection_id,
                          const std::string& message) {
  std::optional<RuntimeChange> change;
  pool.update_runtime(connection_id, [&](RuntimeInfo& info) {
    if (info.state != RuntimeState::Connected) return;
    mark_runtime_error(info, message);
    change = ConnectionPool::change_of(info, ChangeOrigin::System);
  });
  if (!change) return;
  change->error_message = message;
  pool.publish_runtime_change(*change);
}

AppError probe_after_failure(ConnectionPool& pool, const std::string& connection_id, AppError error) {
  if (needs_liveness_probe(error.context())) {
    error = resolve_liveness_error(std::move(error), run_liveness_probe(pool, connection_id));
  }
  if (error.is(ErrorCode::CONN_011)) mark_connection_lost(pool, connection_id, error.message());
  return error;
}

std::string connection_target_label(const ConnectionPool& pool, const std::string& connection_id) {
  auto target = pool.entry_target(connection_id);
  if (!target) return connection_id;
  std::string_view text = *target;
  if (auto p = text.find("://"); p != std::string_view::npos) text = text.substr(p + 3);
  if (auto p = text.find('@'); p != std::string_view::npos) text = text.substr(p + 1);
  if (auto p = text.find('?'); p != std::string_view::npos) text = text.substr(0, p);
  std::string label;
  auto database = pool.entry_current_database(connection_id);
  if (!database) {
    label = std::string(text);
  } else if (!text.empty() && text.front() == '/') {
    label = std::string(text);
  } else {
    auto slash = text.find('/');
    label = std::string(text.substr(0, slash)) + "/" + *database;
  }
  wipe_string(*target);
  return label;
}

}  // namespace qv
