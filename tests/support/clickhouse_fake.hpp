#pragma once
// A loopback fake of the ClickHouse HTTP interface for tests: each statement is answered by the
// first rule whose text it contains (newest rules first), and every request is recorded. Helpers
// make the bodies: a status with a text, a body in chunks, and a body that never ends.
//
// Thread-safety: rules may be added and the record read from any thread while it serves.
// The library is built with these; its header must see the same.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv::test {


struct Seen {
  std::string query;
  std::map<std::string, std::string> params;
  std::string user, key;
};

// Answers each statement with the first rule whose text it contains; records every request.
class FakeClickHouse {
 public:
  using Rule = std::function<void(const httplib::Request&, httplib::Response&)>;
  FakeClickHouse() {
    server_.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      Seen s{req.body, {}, req.get_header_value("X-ClickHouse-User"), req.get_header_value("X-ClickHouse-Key")};
      for (const auto& [k, v] : req.params) s.params[k] = v;
      Rule rule;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(s);
        for (const auto& [text, r] : rules_) {
          if (req.body.find(text) != std::string::npos) {
            rule = r;
            break;
          }
        }
      }
      if (rule) {
        rule(req, res);
      } else {
        res.set_content("1\n", "text/plain");
      }
    });
    server_.Get("/ping", [this](const httplib::Request&, httplib::Response& res) {
      pings_.fetch_add(1);
      res.set_content("Ok.\n", "text/plain");
    });
    // One request per connection, so that stopping never waits on an idle kept-alive one.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeClickHouse() {
    server_.stop();
    thread_.join();
  }
  void on(const std::string& text, Rule rule) {
    std::lock_guard lock(mutex_);
    rules_.insert(rules_.begin(), {text, std::move(rule)});
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::optional<Seen> last_with(const std::string& text) {
    auto all = seen();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->query.find(text) != std::string::npos) return *it;
    }
    return std::nullopt;
  }
  int port() const { return port_; }
  // How many health checks (GET /ping) arrived.
  int pings() const { return pings_.load(); }
  std::string url(const std::string& userinfo = "u:p%40ss@") const {
    return "http://" + userinfo + "127.0.0.1:" + std::to_string(port_) + "/?database=d%20b";
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Rule>> rules_;
  std::vector<Seen> seen_;
  std::atomic<int> pings_{0};
};

// A body sent in the given pieces, each its own chunk.
inline FakeClickHouse::Rule chunked(std::vector<std::string> pieces, std::string encoding = "") {
  return [pieces, encoding](const httplib::Request&, httplib::Response& res) {
    if (!encoding.empty()) res.set_header("Content-Encoding", encoding);
    auto shared = std::make_shared<std::vector<std::string>>(pieces);
    auto next = std::make_shared<std::size_t>(0);
    res.set_chunked_content_provider("text/plain", [shared, next](size_t, httplib::DataSink& sink) {
      if (*next < shared->size()) {
        const std::string& piece = (*shared)[(*next)++];
        sink.write(piece.data(), piece.size());
      }
      if (*next >= shared->size()) sink.done();
      return true;
    });
  };
}

// A body that starts with `head` and then repeats `piece` until the client goes away, with a pause
// between pieces.
inline FakeClickHouse::Rule endless(std::string head, std::string piece, int status_code = 200,
                             std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  return [head, piece, status_code, pause](const httplib::Request&, httplib::Response& res) {
    res.status = status_code;
    auto started = std::make_shared<bool>(false);
    res.set_chunked_content_provider("text/plain", [=](size_t, httplib::DataSink& sink) {
      if (!*started) {
        *started = true;
        return sink.write(head.data(), head.size());
      }
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      return sink.write(piece.data(), piece.size());
    });
  };
}

inline FakeClickHouse::Rule status(int code, std::string body) {
  return [code, body](const httplib::Request&, httplib::Response& res) {
    res.status = code;
    res.set_content(body, "text/plain");
  };
}

}  // namespace qv::test
