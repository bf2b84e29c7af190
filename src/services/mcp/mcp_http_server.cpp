#include "services/mcp/mcp_http_server.hpp"

#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/sigpipe_guard.hpp"
#include "runtime/worker_pool.hpp"
#include "services/mcp/http_guards.hpp"
#include "services/mcp/mcp_protocol.hpp"
#include "services/mcp/mcp_settings.hpp"
#include "services/mcp/tool_calls.hpp"
#include "support/files/unique_fd.hpp"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTextPlain = "text/plain; charset=utf-8";

using Fd = UniqueFd;

struct DaemonStop {
  void operator()(MHD_Daemon* daemon) const noexcept { MHD_stop_daemon(daemon); }
};
using DaemonPtr = std::unique_ptr<MHD_Daemon, DaemonStop>;

struct ResponseRelease {
  void operator()(MHD_Response* response) const noexcept { MHD_destroy_response(response); }
};
using ResponsePtr = std::unique_ptr<MHD_Response, ResponseRelease>;

struct Answer {
  unsigned status = 200;
  std::string body;
  std::optional<std::string> content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  bool close = false;
};

Answer text_answer(unsigned status, std::string body, bool close = false) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.content_type = kTextPlain;
  a.close = close;
  return a;
}

Answer empty_answer(unsigned status) {
  Answer a;
  a.status = status;
  return a;
}

std::string too_large_text(std::size_t limit) {
  return "Payload Too Large: request body exceeds " + std::to_string(limit) + " bytes";
}

// A refusal written straight to the socket, for a request the library is still reading: its own
// answers can be queued only before the body or after it. The write side is shut after it, so
// the answer goes out ahead of the close.
void write_refusal(int fd, unsigned status, const char* reason, const std::string& body) {
  const std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                          "\r\nConnection: close\r\nContent-Type: " + kTextPlain +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
}

// The first header of that name, without the white space around its value.
std::optional<std::string> header(MHD_Connection* c, const char* name) {
  const char* value = nullptr;
  std::size_t size = 0;
  if (MHD_lookup_connection_value_n(c, MHD_HEADER_KIND, name, std::strlen(name), &value, &size) != MHD_YES ||
      value == nullptr) {
    return std::nullopt;
  }
  std::string_view v(value, size);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return std::string(v);
}

enum class Route { Healthz, HealthzOtherMethod, Mcp, NotFound };

struct Request {
  Route route = Route::NotFound;
  std::size_t received = 0;
  McpPost post;
  MHD_Connection* connection = nullptr;
  // Under Hub::mutex once the request is handed to the request pool.
  bool suspended = false;
  bool detached = false;
  std::optional<McpHttpAnswer> answer;
};

// One TCP connection, as the event thread keeps it.
struct ConnectionState {
  std::uint64_t id = 0;
  int fd = -1;
  std::uint64_t generation = 0;  // bumped whenever the deadline is set or cleared
  bool awaiting = false;         // a request is due (its deadline runs)
  std::size_t answered = 0;
  bool ending = false;
};

// What the request pool's tasks share with the event thread.
struct Hub {
  std::mutex mutex;
  bool closed = false;
  std::set<std::shared_ptr<Request>> in_flight;
  Fd wake;  // an eventfd the event thread polls

  void signal() {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }
  void drain() {
    std::uint64_t count = 0;
    (void)!::read(wake.get(), &count, sizeof count);
  }
};

}  // namespace

void set_access_token(McpAuthState& auth, std::optional<std::string> token) {
  std::unique_lock lock(auth.mutex);
  if (auth.token) wipe_secret(*auth.token);
  auth.token = std::move(token);
}

struct McpHttpServer::Impl {
  McpHttpLimits limits;
  std::shared_ptr<McpAuthState> auth;
  std::shared_ptr<McpToolServer> tools;
  std::shared_ptr<WorkerPool> requests;
  std::shared_ptr<Hub> hub = std::make_shared<Hub>();
  std::atomic<bool> stop_asked{false};

  // Event thread only.
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<ConnectionState>> connections;
  struct Deadline {
    Clock::time_point at;
    std::uint64_t id;
    std::uint64_t generation;
  };
  // In the order they fall due: every deadline is the same time-out from the moment it is set.
  std::deque<Deadline> deadlines;

  DaemonPtr daemon;  // last: it goes first, while the rest is still there for its callbacks

  ~Impl() { daemon.reset(); }

  // ---- deadlines of the requests due on each connection

  void arm(ConnectionState& s) {
    ++s.generation;
    s.awaiting = true;
    deadlines.push_back({Clock::now() + limits.request_timeout, s.id, s.generation});
  }

  void disarm(ConnectionState& s) {
    ++s.generation;
    s.awaiting = false;
  }

  void expire_due(Clock::time_point now) {
    while (!deadlines.empty() && deadlines.front().at <= now) {
      const Deadline d = deadlines.front();
      deadlines.pop_front();
      auto it = connections.find(d.id);
      if (it == connections.end()) continue;
      ConnectionState& s = *it->second;
      if (s.generation != d.generation || !s.awaiting || s.ending) continue;
      // A first request that did not arrive in time is told so; an idle kept-alive connection
      // just closes. The library sees the shut socket and lets the connection go.
      if (s.answered == 0) write_refusal(s.fd, 408, "Request Timeout", "Request Timeout");
      ::shutdown(s.fd, SHUT_RDWR);
      s.ending = true;
    }
  }

  // At the cap: the oldest connections still waiting for a whole request close, until a quarter
  // of the room is free; those whose request arrived whole (being answered) stay.
  void shed() {
    std::size_t live = 0;
    std::vector<ConnectionState*> waiting;
    for (auto& [id, state] : connections) {
      if (state->ending) continue;
      ++live;
      if (state->awaiting) waiting.push_back(state.get());
    }
    if (live < limits.max_connections) return;
    const std::size_t keep = limits.max_connections - limits.max_connections / 4;
    std::sort(waiting.begin(), waiting.end(), [](const ConnectionState* a, const ConnectionState* b) { return a->id < b->id; });
    for (ConnectionState* s : waiting) {
      if (live <= keep) break;
      if (s->answered == 0) write_refusal(s->fd, 503, "Service Unavailable", "Service Unavailable: too many connections");
      ::shutdown(s->fd, SHUT_RDWR);
      s->ending = true;
      --live;
    }
  }

  // Milliseconds until the library or a deadline needs the loop again; -1 for none.
  int wait_ms(Clock::time_point now) {
    long long wait = -1;
    MHD_UNSIGNED_LONG_LONG library = 0;
    if (MHD_get_timeout(daemon.get(), &library) == MHD_YES) {
      wait = static_cast<long long>(std::min<MHD_UNSIGNED_LONG_LONG>(library, std::numeric_limits<int>::max()));
    }
    if (!deadlines.empty()) {
      auto until = std::chrono::ceil<std::chrono::milliseconds>(deadlines.front().at - now).count();
      until = std::max<long long>(until, 0);
      wait = wait < 0 ? until : std::min(wait, static_cast<long long>(until));
    }
    return static_cast<int>(std::min<long long>(wait, std::numeric_limits<int>::max()));
  }

  // ---- the guards

  std::optional<Answer> local_checks(MHD_Connection* c, std::uint16_t port) {
    if (auto origin = header(c, "Origin")) {
      if (!is_visible_header_text(*origin) || !origin_is_local(*origin)) return text_answer(403, "Forbidden");
    }
    if (!host_is_allowed(header(c, "Host"), port)) return text_answer(403, "Forbidden");
    return std::nullopt;
  }

  std::optional<Answer> authorized(MHD_Connection* c) {
    std::shared_lock lock(auth->mutex);
    if (!auth->token) return text_answer(404, "Not Found");
    if (auto refused = local_checks(c, auth->port)) return refused;
    if (!bearer_matches(header(c, "Authorization"), *auth->token)) {
      Answer a = text_answer(401, "Unauthorized");
      a.headers.emplace_back("WWW-Authenticate", "Bearer");
      return a;
    }
    return std::nullopt;
  }

  std::optional<Answer> local(MHD_Connection* c) {
    std::uint16_t port;
    {
      std::shared_lock lock(auth->mutex);
      port = auth->port;
    }
    return local_checks(c, port);
  }

  // The transport rules of a POST on /mcp, before its body is read.
  static std::optional<Answer> transport_checks(MHD_Connection* c) {
    const std::string accept = header(c, "Accept").value_or("");
    if (accept.find("application/json") == std::string::npos || accept.find("text/event-stream") == std::string::npos) {
      return text_answer(406, "Not Acceptable: Client must accept both application/json and text/event-stream");
    }
    if (header(c, "Content-Type").value_or("").rfind("application/json", 0) != 0) {
      return text_answer(415, "Unsupported Media Type: Content-Type must be application/json");
    }
    return std::nullopt;
  }

  bool declared_too_large(MHD_Connection* c) const {
    auto length = header(c, "Content-Length");
    if (!length) return false;
    std::uint64_t value = 0;
    for (char ch : *length) {
      if (ch < '0' || ch > '9') return false;  // the library refuses it itself
      if (value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return true;
      value = value * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    return value > limits.body_limit;
  }

  Answer too_large() const { return text_answer(413, too_large_text(limits.body_limit), true); }

  // Routes and refuses a request whose head has just arrived; none when its body is to be read.
  std::optional<Answer> first_look(Request& req, MHD_Connection* c, const std::string& path, const std::string& method) {
    if (static_cast<std::size_t>(MHD_get_connection_values(c, MHD_HEADER_KIND, nullptr, nullptr)) > limits.max_headers) {
      return text_answer(431, "Request Header Fields Too Large", true);
    }
    if (path == "/healthz") {
      if (auto refused = local(c)) return refused;
      req.route = method == "GET" || method == "HEAD" ? Route::Healthz : Route::HealthzOtherMethod;
    } else {
      if (auto refused = authorized(c)) {
        refused->close = true;
        return refused;
      }
      if (path == "/mcp") {
        if (method != "POST") {
          Answer a = text_answer(405, "Method Not Allowed");
          a.headers.emplace_back("Allow", "POST");
          return a;
        }
        if (auto refused = transport_checks(c)) return refused;
        req.route = Route::Mcp;
        req.post.user_agent = header(c, "User-Agent");
        req.post.protocol_version_header = header(c, "MCP-Protocol-Version");
      } else {
        req.route = Route::NotFound;
      }
    }
    if (declared_too_large(c)) return too_large();
    return std::nullopt;
  }

  static MHD_Result queue(MHD_Connection* c, const Answer& a) {
    static const char kEmpty[] = "";
    ResponsePtr response(MHD_create_response_from_buffer(a.body.size(),
                                                         const_cast<char*>(a.body.empty() ? kEmpty : a.body.data()),
                                                         MHD_RESPMEM_MUST_COPY));
    if (!response) return MHD_NO;
    if (a.content_type) MHD_add_response_header(response.get(), "Content-Type", a.content_type->c_str());
    for (const auto& [name, value] : a.headers) MHD_add_response_header(response.get(), name.c_str(), value.c_str());
    if (a.close) MHD_add_response_header(response.get(), "Connection", "close");
    return MHD_queue_response(c, a.status, response.get());
  }

  static ConnectionState& state_of(MHD_Connection* c) {
    return *static_cast<ConnectionState*>(MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT)->socket_context);
  }

  // ---- a request

  MHD_Result on_request(MHD_Connection* c, const char* url, const char* method, const char* upload_data,
                        std::size_t* upload_data_size, void** request_context) {
    ConnectionState& state = state_of(c);
    if (*request_context == nullptr) {
      auto req = std::make_shared<Request>();
      req->connection = c;
      *request_context = new std::shared_ptr<Request>(req);
      if (auto refused = first_look(*req, c, url, method)) {
        disarm(state);
        return queue(c, *refused);
      }
      return MHD_YES;
    }
    std::shared_ptr<Request> req = *static_cast<std::shared_ptr<Request>*>(*request_context);
    if (*upload_data_size != 0) {
      req->received += *upload_data_size;
      if (req->received > limits.body_limit) {
        disarm(state);
        state.ending = true;
        write_refusal(state.fd, 413, "Payload Too Large", too_large_text(limits.body_limit));
        return MHD_NO;
      }
      if (req->route == Route::Mcp) req->post.body.append(upload_data, *upload_data_size);
      *upload_data_size = 0;
      return MHD_YES;
    }
    // The whole request is in.
    disarm(state);
    switch (req->route) {
      case Route::Healthz:
        return queue(c, text_answer(200, "ok"));
      case Route::HealthzOtherMethod:
        return queue(c, empty_answer(405));
      case Route::NotFound:
        return queue(c, empty_answer(404));
      case Route::Mcp:
        return answer_mcp(c, req);
    }
    return MHD_NO;
  }

  MHD_Result answer_mcp(MHD_Connection* c, const std::shared_ptr<Request>& req) {
    if (req->answer) {
      Answer a;
      a.status = static_cast<unsigned>(req->answer->status);
      if (req->answer->status != 202) {
        a.body = std::move(req->answer->body);
        a.content_type = req->answer->content_type;
      }
      return queue(c, a);
    }
    if (req->detached || stop_asked.load()) return MHD_NO;
    {
      std::lock_guard lock(hub->mutex);
      req->suspended = true;
      hub->in_flight.insert(req);
      MHD_suspend_connection(c);
    }
    auto task = [hub = hub, tools = tools, req] {
      McpHttpAnswer answer;
      try {
        answer = handle_mcp_post(*tools, req->post);
      } catch (...) {
        answer = McpHttpAnswer{500, kTextPlain, "Internal Server Error"};
      }
      std::lock_guard lock(hub->mutex);
      if (hub->closed || req->detached || !req->suspended) return;
      req->answer = std::move(answer);
      req->suspended = false;
      hub->in_flight.erase(req);
      MHD_resume_connection(req->connection);
      hub->signal();
    };
    if (!requests->post(std::move(task))) {
      std::lock_guard lock(hub->mutex);
      if (req->suspended) {
        req->answer = McpHttpAnswer{503, kTextPlain, "Service Unavailable"};
        req->suspended = false;
        hub->in_flight.erase(req);
        MHD_resume_connection(c);
      }
    }
    return MHD_YES;
  }

  // ---- the library's callbacks

  static MHD_Result on_access(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                              const char* upload_data, std::size_t* upload_data_size, void** request_context) {
    try {
      return static_cast<Impl*>(cls)->on_request(c, url, method, upload_data, upload_data_size, request_context);
    } catch (...) {
      return MHD_NO;
    }
  }

  static void on_completed(void* cls, MHD_Connection* c, void** request_context, MHD_RequestTerminationCode toe) {
    delete static_cast<std::shared_ptr<Request>*>(*request_context);
    *request_context = nullptr;
    if (toe != MHD_REQUEST_TERMINATED_COMPLETED_OK) return;
    // Answered: the next request on this connection is due within the time-out.
    auto* self = static_cast<Impl*>(cls);
    ConnectionState& state = state_of(c);
    ++state.answered;
    if (!state.ending) self->arm(state);
  }

  static void on_connection(void* cls, MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode toe) {
    auto* self = static_cast<Impl*>(cls);
    if (toe == MHD_CONNECTION_NOTIFY_STARTED) {
      auto state = std::make_unique<ConnectionState>();
      state->id = self->next_id++;
      state->fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)->connect_fd;
      self->arm(*state);
      *socket_context = state.get();
      self->connections.emplace(state->id, std::move(state));
    } else if (toe == MHD_CONNECTION_NOTIFY_CLOSED && *socket_context != nullptr) {
      self->connections.erase(static_cast<ConnectionState*>(*socket_context)->id);
      *socket_context = nullptr;
    }
  }

  // ---- the loop

  // Runs the library once, ends the requests past their time, and waits for the next event.
  bool turn(int epoll_fd, std::optional<Clock::time_point> until) {
    const std::size_t before = connections.size();
    if (MHD_run(daemon.get()) != MHD_YES) return false;
    // At the connection limit the library stops watching the listener and looks again only at
    // the start of a run: when a connection went, run once more, so one waiting is taken.
    if (before >= limits.max_connections && connections.size() < before && MHD_run(daemon.get()) != MHD_YES) {
      return false;
    }
    if (connections.size() >= limits.max_connections) shed();
    auto now = Clock::now();
    expire_due(now);
    int wait = wait_ms(now);
    if (until) {
      const auto left = std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(*until - now).count());
      wait = wait < 0 ? static_cast<int>(left) : std::min(wait, static_cast<int>(left));
    }
    pollfd fds[2] = {{epoll_fd, POLLIN, 0}, {hub->wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, wait) < 0 && errno != EINTR) return false;
    if ((fds[1].revents & POLLIN) != 0) hub->drain();
    return true;
  }

  bool run() {
    SigpipeGuard sigpipe;
    const int epoll_fd = MHD_get_daemon_info(daemon.get(), MHD_DAEMON_INFO_EPOLL_FD)->epoll_fd;
    bool ok = true;
    while (!stop_asked.load()) {
      if (!turn(epoll_fd, std::nullopt)) {
        ok = false;
        break;
      }
    }
    // No new connections from here (the port is free at once); answers being worked on get a
    // short while, then every connection closes.
    const MHD_socket listener = MHD_quiesce_daemon(daemon.get());
    if (listener != MHD_INVALID_SOCKET) ::close(listener);
    const auto grace = Clock::now() + limits.stop_grace;
    while (ok && Clock::now() < grace) {
      {
        std::lock_guard lock(hub->mutex);
        if (hub->in_flight.empty()) break;
      }
      if (!turn(epoll_fd, grace)) break;
    }
    {
      std::lock_guard lock(hub->mutex);
      hub->closed = true;
      for (const auto& req : hub->in_flight) {
        req->detached = true;
        if (req->suspended) {
          req->suspended = false;
          MHD_resume_connection(req->connection);
        }
      }
      hub->in_flight.clear();
    }
    MHD_run(daemon.get());
    daemon.reset();
    return ok;
  }
};

McpHttpServer::McpHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<McpHttpServer> McpHttpServer::bind(std::uint16_t port, std::shared_ptr<McpAuthState> auth,
                                                   std::shared_ptr<McpToolServer> tools,
                                                   std::shared_ptr<WorkerPool> requests, const McpHttpLimits& limits,
                                                   std::string& error) {
  auto system_error = [&error](const char* fallback) {
    const int code = errno;
    error = code != 0 ? std::strerror(code) : fallback;
    return nullptr;
  };
  errno = 0;
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener.open()) return system_error("no socket could be made");
  int yes = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), limits.backlog) != 0) {
    return system_error("the address could not be bound");
  }

  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  // Room for the store, the engines' connections and the tools beside the listener's sockets.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const auto budget = static_cast<unsigned>(std::min<rlim_t>(std::max<rlim_t>(files.rlim_cur / 4, 16), UINT_MAX));
    impl->limits.max_connections = std::min(limits.max_connections, budget);
  }
  impl->auth = std::move(auth);
  impl->tools = std::move(tools);
  impl->requests = std::move(requests);
  impl->hub->wake = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!impl->hub->wake.open()) return system_error("no event descriptor could be made");

  // External polling: the loop of serve() runs the library; epoll gives it one descriptor to
  // wait on, and suspend/resume lets the request pool answer in its own time.
  impl->daemon.reset(MHD_start_daemon(
      MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &Impl::on_access, impl.get(),
      MHD_OPTION_LISTEN_SOCKET, listener.get(), MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.connection_memory,
      MHD_OPTION_CONNECTION_LIMIT, impl->limits.max_connections, MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(limits.idle_timeout.count()), MHD_OPTION_NOTIFY_COMPLETED, &Impl::on_completed,
      impl.get(), MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_connection, impl.get(), MHD_OPTION_END));
  if (!impl->daemon) {
    error = "the HTTP server could not start";
    return nullptr;
  }
  listener.release();  // the daemon's now: closed when serving ends or the daemon stops
  return std::unique_ptr<McpHttpServer>(new McpHttpServer(std::move(impl)));
}

McpHttpServer::~McpHttpServer() { stop(); }

bool McpHttpServer::serve() {
  // Another stop may come before the loop starts: it ends at once then.
  if (impl_->stop_asked.load() || !impl_->daemon) return true;
  return impl_->run();
}

void McpHttpServer::stop() {
  impl_->stop_asked.store(true);
  impl_->hub->signal();
}

}  // namespace qv
