#pragma once
// The MCP server's loopback HTTP listener: "/mcp" (the protocol, behind the token guard),
// "/healthz" (behind the local guard only) and a 404 for every other path (behind the token
// guard). cpp-httplib serves it; its connection tasks run on the given worker pool and its
// accept loop on the thread that calls serve().
//
// Thread-safety: stop() may be called from any thread, also before serve() and more than once;
// McpAuthState is read by every request and written by the lifecycle under its write lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace qv {

class McpToolServer;
class WorkerPool;

inline constexpr std::size_t kMcpBodyLimit = 262144;

struct McpAuthState {
  mutable std::shared_mutex mutex;
  std::optional<std::string> token;  // absent while no server runs
  std::uint16_t port = 0;
};

// Replaces the token (wiping the old one) under the write lock.
void set_access_token(McpAuthState& auth, std::optional<std::string> token);

class McpHttpServer {
 public:
  // Binds 127.0.0.1:port (address reuse on). None, with the system's error text, when it fails.
  static std::unique_ptr<McpHttpServer> bind(std::uint16_t port, std::shared_ptr<McpAuthState> auth,
                                             std::shared_ptr<McpToolServer> tools, std::shared_ptr<WorkerPool> workers,
                                             std::string& error);
  ~McpHttpServer();
  McpHttpServer(const McpHttpServer&) = delete;
  McpHttpServer& operator=(const McpHttpServer&) = delete;

  // Serves until stop(); false when the loop ended on its own with a failure.
  bool serve();
  void stop();

  struct Impl;

 private:
  explicit McpHttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv
