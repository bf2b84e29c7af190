#include "services/mcp/mcp_http_server.hpp"

// The same feature set as the packaged library was built with.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "runtime/worker_pool.hpp"
#include "services/mcp/http_guards.hpp"
#include "services/mcp/mcp_protocol.hpp"
#include "services/mcp/mcp_settings.hpp"
#include "services/mcp/tool_calls.hpp"

namespace qv {

namespace {

constexpr const char* kTextPlain = "text/plain; charset=utf-8";

void status_response(httplib::Response& res, int status, const char* reason) {
  res.status = status;
  res.set_content(reason, kTextPlain);
}

std::optional<std::string> header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

// Connection tasks of the listener, run on the worker pool. shutdown() waits a short while for
// the running ones; each task keeps the server alive itself, so none outlives what it uses.
class PoolTaskQueue : public httplib::TaskQueue {
 public:
  struct Count {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;
  };
  PoolTaskQueue(std::shared_ptr<WorkerPool> pool, std::shared_ptr<void> keep_alive)
      : pool_(std::move(pool)), keep_alive_(std::move(keep_alive)), count_(std::make_shared<Count>()) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(count_->mutex);
      ++count_->running;
    }
    auto task = [fn = std::move(fn), count = count_, keep = keep_alive_]() {
      try {
        fn();
      } catch (...) {
      }
      std::lock_guard lock(count->mutex);
      if (--count->running == 0) count->idle.notify_all();
    };
    if (!pool_->post(task)) task();
  }

  void shutdown() override {
    std::unique_lock lock(count_->mutex);
    count_->idle.wait_for(lock, std::chrono::seconds(2), [&] { return count_->running == 0; });
  }

 private:
  std::shared_ptr<WorkerPool> pool_;
  std::shared_ptr<void> keep_alive_;
  std::shared_ptr<Count> count_;
};

}  // namespace

void set_access_token(McpAuthState& auth, std::optional<std::string> token) {
  std::unique_lock lock(auth.mutex);
  if (auth.token) wipe_secret(*auth.token);
  auth.token = std::move(token);
}

struct McpHttpServer::Impl : std::enable_shared_from_this<McpHttpServer::Impl> {
  httplib::Server server;
  std::shared_ptr<McpAuthState> auth;
  std::shared_ptr<McpToolServer> tools;
  std::shared_ptr<WorkerPool> workers;
  std::atomic<bool> stop_asked{false};

  // The Origin and Host checks of both guards; the answer is written on failure.
  bool local_checks(const httplib::Request& req, httplib::Response& res, std::uint16_t port) {
    if (auto origin = header(req, "Origin")) {
      if (!is_visible_header_text(*origin) || !origin_is_local(*origin)) {
        status_response(res, 403, "Forbidden");
        return false;
      }
    }
    if (!host_is_allowed(header(req, "Host"), port)) {
      status_response(res, 403, "Forbidden");
      return false;
    }
    return true;
  }

  bool authorized(const httplib::Request& req, httplib::Response& res) {
    std::shared_lock lock(auth->mutex);
    if (!auth->token) {
      status_response(res, 404, "Not Found");
      return false;
    }
    if (!local_checks(req, res, auth->port)) return false;
    if (!bearer_matches(header(req, "Authorization"), *auth->token)) {
      status_response(res, 401, "Unauthorized");
      res.set_header("WWW-Authenticate", "Bearer");
      return false;
    }
    return true;
  }

  bool local(const httplib::Request& req, httplib::Response& res) {
    std::uint16_t port;
    {
      std::shared_lock lock(auth->mutex);
      port = auth->port;
    }
    return local_checks(req, res, port);
  }

  // The transport rules of a POST on /mcp, before its body is read.
  bool transport_checks(const httplib::Request& req, httplib::Response& res) {
    const std::string accept = req.get_header_value("Accept");
    if (accept.find("application/json") == std::string::npos || accept.find("text/event-stream") == std::string::npos) {
      status_response(res, 406, "Not Acceptable: Client must accept both application/json and text/event-stream");
      return false;
    }
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
      status_response(res, 415, "Unsupported Media Type: Content-Type must be application/json");
      return false;
    }
    if (req.has_header("Content-Length")) {
      const std::string length = req.get_header_value("Content-Length");
      if (length.size() > 7 || std::strtoull(length.c_str(), nullptr, 10) > kMcpBodyLimit) {
        too_large(res);
        return false;
      }
    }
    return true;
  }

  static void too_large(httplib::Response& res) {
    status_response(res, 413, "Payload Too Large: request body exceeds 262144 bytes");
    res.set_header("Connection", "close");
  }

  void install_routes() {
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/healthz") {
        return local(req, res) ? httplib::Server::HandlerResponse::Unhandled : httplib::Server::HandlerResponse::Handled;
      }
      if (!authorized(req, res)) {
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.path == "/mcp") {
        if (req.method != "POST") {
          res.status = 405;
          res.set_content("Method Not Allowed", kTextPlain);
          res.set_header("Allow", "POST");
          return httplib::Server::HandlerResponse::Handled;
        }
        if (!transport_checks(req, res)) return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get("/healthz", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", kTextPlain); });
    auto not_allowed = [](const httplib::Request&, httplib::Response& res) { res.status = 405; };
    server.Post("/healthz", not_allowed);
    server.Put("/healthz", not_allowed);
    server.Delete("/healthz", not_allowed);
    server.Patch("/healthz", not_allowed);
    server.Options("/healthz", not_allowed);
    server.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      std::string body;
      bool over = false;
      reader([&](const char* data, std::size_t length) {
        if (body.size() + length > kMcpBodyLimit) {
          over = true;
          return false;
        }
        body.append(data, length);
        return true;
      });
      if (over) {
        too_large(res);
        return;
      }
      McpPost post;
      post.body = std::move(body);
      post.user_agent = header(req, "User-Agent");
      post.protocol_version_header = header(req, "MCP-Protocol-Version");
      McpHttpAnswer answer = handle_mcp_post(*tools, post);
      res.status = answer.status;
      if (answer.status != 202) res.set_content(answer.body, answer.content_type.c_str());
    });
  }
};

std::unique_ptr<McpHttpServer> McpHttpServer::bind(std::uint16_t port, std::shared_ptr<McpAuthState> auth,
                                                   std::shared_ptr<McpToolServer> tools,
                                                   std::shared_ptr<WorkerPool> workers, std::string& error) {
  auto impl = std::make_shared<Impl>();
  impl->auth = std::move(auth);
  impl->tools = std::move(tools);
  impl->workers = std::move(workers);
  impl->server.set_payload_max_length(kMcpBodyLimit);
  // Headers and body go out as separate writes: without this the body waits for the peer's
  // delayed acknowledgement (tens of milliseconds per answer).
  impl->server.set_tcp_nodelay(true);
  impl->server.set_keep_alive_timeout(5);
  impl->server.set_read_timeout(10);
  impl->server.set_write_timeout(30);
  impl->server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 413 && res.body.empty()) status_response(res, 413, "Payload Too Large: request body exceeds 262144 bytes");
  });
  std::weak_ptr<Impl> weak = impl;
  impl->server.new_task_queue = [weak]() -> httplib::TaskQueue* {
    auto self = weak.lock();
    return new PoolTaskQueue(self ? self->workers : nullptr, self);
  };
  impl->install_routes();
  errno = 0;
  if (!impl->server.bind_to_port("127.0.0.1", port)) {
    const int code = errno;
    error = code != 0 ? std::strerror(code) : "the address could not be bound";
    return nullptr;
  }
  return std::unique_ptr<McpHttpServer>(new McpHttpServer(std::move(impl)));
}

McpHttpServer::~McpHttpServer() { stop(); }

bool McpHttpServer::serve() {
  // Another stop may come before the loop starts: it ends at once then.
  if (impl_->stop_asked.load()) return true;
  bool ok = impl_->server.listen_after_bind();
  return ok || impl_->stop_asked.load();
}

void McpHttpServer::stop() {
  impl_->stop_asked.store(true);
  impl_->server.stop();
}

}  // namespace qv
