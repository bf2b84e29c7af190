#pragma once
// A loopback fake of the AI model services and GitHub's sign-in and token endpoints, over plain
// HTTP or HTTPS with a test CA made for it. It replays scripted answers: a status, a head that
// may be held back, and a body sent in pieces (so a line or a character can be split at any
// byte) with waits between them. It records each request.
//
// Thread-safety: scripts may be set and requests read while requests are served. Waits end when
// the fake is destroyed.
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

class AiFake {
 public:
  enum class Transport { Http, Https };

  struct Piece {
    std::string bytes;
    std::chrono::milliseconds wait_before{0};
  };
  struct Script {
    int status = 200;
    std::string content_type = "application/json";
    std::vector<Piece> pieces;
    std::chrono::milliseconds head_wait{0};  // before the status line goes out
    // After the pieces: sent again and again, `endless_wait` before each, until the client goes
    // away (a body that never ends).
    std::string endless;
    std::chrono::milliseconds endless_wait{0};
    std::vector<std::pair<std::string, std::string>> headers;  // more head fields
  };
  struct Recorded {
    std::string method;
    std::string target;  // path and query
    std::multimap<std::string, std::string> headers;  // names as sent
    std::string body;
    std::string header(const std::string& name) const;
  };

  explicit AiFake(Transport transport = Transport::Http);
  ~AiFake();
  AiFake(const AiFake&) = delete;
  AiFake& operator=(const AiFake&) = delete;

  std::string url() const;      // "http://127.0.0.1:<port>"
  std::string ca_file() const;  // HTTPS only

  // Scripts for a method and path (without the query), answered in turn; the last one repeats.
  // A path without a script answers 404.
  void on(const std::string& method, const std::string& path, std::vector<Script> scripts);
  void on(const std::string& method, const std::string& path, Script script) {
    on(method, path, std::vector<Script>{std::move(script)});
  }

  std::vector<Recorded> requests() const;
  // Bytes of `endless` bodies sent so far.
  std::size_t endless_bytes() const;
  std::size_t count(const std::string& path) const;

  // A body in one piece, or cut into pieces of `size` bytes with `wait` before each but the first.
  static std::vector<Piece> whole(std::string body);
  static std::vector<Piece> cut(const std::string& body, std::size_t size,
                                std::chrono::milliseconds wait = std::chrono::milliseconds(1));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::test
