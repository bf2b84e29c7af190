#pragma once
// The byte stream under a TDS session: a TCP socket (non-blocking, waited on with poll) and,
// once negotiated, TLS over OpenSSL memory buffers, its handshake carried inside PRELOGIN packets
// as TDS requires. Certificates are checked against a given authority file, the system's roots,
// or not at all.
//
// Thread-safety: one thread reads and writes; write() and sever() may also be called from any
// other thread while it does. Writes and every use of the TLS state hold one lock; waiting for
// the socket happens outside it, and sever() takes no lock (it shuts the socket down, which
// wakes a blocked wait at once).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv::ms {

using TdsClock = std::chrono::steady_clock;
using TdsDeadline = std::optional<TdsClock::time_point>;

struct TlsChecks {
  std::string host;
  std::optional<std::string> ca_file;
  bool trust_server_certificate = false;
};

class TdsTransport {
 public:
  // A TCP connection to the first address of host:port that accepts one before the deadline.
  // Throws TdsException (Io).
  static std::unique_ptr<TdsTransport> connect(const std::string& host, std::uint16_t port, TdsClock::time_point deadline);
  ~TdsTransport();
  TdsTransport(const TdsTransport&) = delete;
  TdsTransport& operator=(const TdsTransport&) = delete;

  // The TLS handshake, its records inside PRELOGIN packets. Throws TdsException (Tls or Io).
  void start_tls(const TlsChecks& checks, TdsClock::time_point deadline);

  // Back to the plain socket once the login alone went encrypted.
  void end_tls();

  // Writes every byte. Throws TdsException (Io).
  void write(std::string_view bytes, TdsDeadline deadline = std::nullopt);
  // Appends what arrives next; false when the deadline passed first. Throws TdsException (Io,
  // Tls) when the connection fails or was severed.
  bool read(std::string& out, TdsDeadline deadline = std::nullopt);

  // Any thread: shuts the socket down; a blocked read or write fails at once.
  void sever();
  bool severed() const;

  struct Tls;

 private:
  explicit TdsTransport(int fd);
  void raw_send(std::string_view bytes, TdsDeadline deadline);
  // 0 when the deadline passed.
  std::size_t raw_recv(char* buf, std::size_t size, TdsDeadline deadline);
  void flush_tls_locked(TdsDeadline deadline);

  int fd_ = -1;
  std::mutex mutex_;  // writes and the TLS state
  std::unique_ptr<Tls> tls_;
  std::atomic<bool> severed_{false};
};

}  // namespace qv::ms
