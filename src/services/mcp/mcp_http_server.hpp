#pragma once
// The MCP server's loopback HTTP listener: "/mcp" (the protocol, behind the token guard),
// "/healthz" (behind the local guard only) and a 404 for every other path (behind the token
// guard). libmicrohttpd parses the requests on one event thread, the thread that calls serve();
// a complete, authorised POST on "/mcp" is answered on the request pool handed to bind(), never
// on the event thread, so a slow tool call holds no other connection up.
//
// Every input is bounded before any route runs: the memory of a connection (its request head
// included), the number of header fields, the time a whole request may take to arrive, the body
// on every route (chunked and length-less ones included), the connections held at once, and the
// listen backlog. A request past a bound gets 431, 413 or 408 and the connection is closed.
// Pipelined requests are answered one after the other, in order. Every client is local and
// shares one address, so the connection cap holds for all of them together: when it is reached,
// the oldest connections that have not sent a whole request are closed (503) until a quarter of
// the room is free, and a request that has arrived whole is never dropped for room.
//
// Thread-safety: stop() may be called from any thread, also before serve() and more than once;
// McpAuthState is read by every request and written by the lifecycle under its write lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace qv {

class McpToolServer;
class WorkerPool;

inline constexpr std::size_t kMcpBodyLimit = 262144;

struct McpHttpLimits {
  // All a connection may hold at once, its request head included; a longer head gets 431.
  std::size_t connection_memory = 32 * 1024;
  // More header fields than this get 431.
  std::size_t max_headers = 100;
  // A whole request (head and body) must arrive within this, counted from the connection's start
  // or from the end of the answer before it; else 408 (or, on a kept-alive connection with no
  // request begun, a plain close).
  std::chrono::milliseconds request_timeout{10000};
  // No byte in either direction for this long closes the connection (a reader that stalls).
  std::chrono::seconds idle_timeout{30};
  // The body of any request; a larger one gets 413.
  std::size_t body_limit = kMcpBodyLimit;
  // Connections held at once; never more than a quarter of the process's open-file limit.
  unsigned max_connections = 1024;
  int backlog = 128;
  // At a stop, how long answers still being worked on may take before their connections close.
  std::chrono::milliseconds stop_grace{2000};
};

struct McpAuthState {
  mutable std::shared_mutex mutex;
  std::optional<std::string> token;  // absent while no server runs
  std::uint16_t port = 0;
};

// Replaces the token (wiping the old one) under the write lock.
void set_access_token(McpAuthState& auth, std::optional<std::string> token);

class McpHttpServer {
 public:
  // Binds 127.0.0.1:port (address reuse on) and listens; no connection is accepted before
  // serve(). None, with the system's error text, when it fails.
  static std::unique_ptr<McpHttpServer> bind(std::uint16_t port, std::shared_ptr<McpAuthState> auth,
                                             std::shared_ptr<McpToolServer> tools, std::shared_ptr<WorkerPool> requests,
                                             const McpHttpLimits& limits, std::string& error);
  ~McpHttpServer();
  McpHttpServer(const McpHttpServer&) = delete;
  McpHttpServer& operator=(const McpHttpServer&) = delete;

  // Serves on the calling thread until stop(); false when the loop ended on its own with a
  // failure. The listener is closed when it returns.
  bool serve();
  void stop();

  struct Impl;

 private:
  explicit McpHttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
