/*
 * Runs a cpp-httplib server on a thread of its own and answers GET and POST requests from queues
 * of scripts keyed by method and path. The constructor prepares the certificate files if needed,
 * binds a free loopback port and returns once the server is running. Each request is logged, then
 * matched to a script, and the answer goes out whole or in timed chunks. Test threads and server
 * threads share the queues and the log under one mutex. The destructor wakes the waiting handlers
 * before it stops the server and joins the thread.
 */
#include "support/ai_fake.hpp"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/test_ca.hpp"

namespace qv::test {

struct AiFake::Impl {
  std::filesystem::path dir;
  bool https = false;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable stop_cv;
  bool stopping = false;
  // Shared pointers let an answer in progress keep its script after on() has replaced the queue.
  std::map<std::string, std::deque<std::shared_ptr<const Script>>> scripts;  // "METHOD path"
  std::vector<Recorded> recorded;
  std::atomic<std::size_t> endless_sent{0};

  // False when the fake is going away.
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // The predicate ignores spurious wake-ups and ends the wait at once when stopping is set. A
    // zero wait skips this but still reports stopping.
    if (d.count() > 0) stop_cv.wait_for(lock, d, [this] { return stopping; });
    return !stopping;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<const Script> found;
    {
      std::lock_guard lock(mutex);
      // Logged before the lookup, so requests that get a 404 are recorded too. The log keeps the
      // query, the lookup does not: "/a?x=1" is found under "GET /a".
      Recorded r{req.method, req.target, {}, req.body};
      for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
      recorded.push_back(std::move(r));
      auto it = scripts.find(req.method + " " + req.path);
      if (it != scripts.end() && !it->second.empty()) {
        found = it->second.front();
        // The last script stays in the queue: with A and B set, the answers are A, B, B and so on.
        if (it->second.size() > 1) it->second.pop_front();
      }
    }
    if (!found) {
      res.status = 404;
      return;
    }
    const Script& script = *found;
    if (!wait(script.head_wait)) return;
    res.status = script.status;
    for (const auto& [name, value] : script.headers) res.set_header(name, value);
    if (script.pieces.empty() && script.endless.empty()) {
      res.set_content("", script.content_type.c_str());
      return;
    }
    // A single piece without a wait is sent with a known length; anything else needs the chunked
    // form below.
    if (script.endless.empty() && script.pieces.size() == 1 && script.pieces[0].wait_before.count() == 0) {
      res.set_content(script.pieces[0].bytes, script.content_type.c_str());
      return;
    }
    // The provider runs after serve() has returned, so it holds its own reference to the script.
    res.set_chunked_content_provider(script.content_type, [this, found](std::size_t, httplib::DataSink& sink) {
      for (const auto& p : found->pieces) {
        // Returning false breaks the body off without the closing chunk, so the client sees a cut
        // answer, not a complete one.
        if (!wait(p.wait_before)) return false;
        if (!sink.write(p.bytes.data(), p.bytes.size())) return false;
      }
      while (!found->endless.empty()) {
        if (!wait(found->endless_wait)) return false;
        if (!sink.write(found->endless.data(), found->endless.size())) return false;
        endless_sent += found->endless.size();
      }
      sink.done();
      return true;
    });
  }
};

namespace {

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace

std::string AiFake::Recorded::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // Header names are compared without regard to case, and the first match wins. The casts are
    // needed because tolower is undefined for negative char values.
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return {};
}

AiFake::AiFake(Transport transport) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.https = transport == Transport::Https;
  if (s.https) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-ai-fake-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("ai fake: mkdtemp failed");
    s.dir = tmpl;
    const TestCa ca = make_test_ca();
    write_file(s.dir / "ca.pem", ca.ca_pem);
    write_file(s.dir / "cert.pem", ca.cert_pem);
    write_file(s.dir / "key.pem", ca.key_pem);
    s.server = std::make_unique<httplib::SSLServer>((s.dir / "cert.pem").c_str(), (s.dir / "key.pem").c_str());
  } else {
    s.server = std::make_unique<httplib::Server>();
  }
  if (!s.server->is_valid()) throw std::runtime_error("ai fake: the server could not be set up");
  s.server->set_keep_alive_max_count(1000000);
  s.server->set_tcp_nodelay(true);
  // Capturing by reference works because Impl is on the heap and the destructor joins the thread
  // before releasing it.
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.serve(req, res); };
  s.server->Get(".*", handler);
  s.server->Post(".*", handler);
  s.port = s.server->bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("ai fake: could not bind 127.0.0.1");
  // The port is already bound, so url() is valid however late the thread starts.
  s.thread = std::thread([&s] { s.server->listen_after_bind(); });
  while (!s.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

AiFake::~AiFake() {
  {
    // Set under the mutex, so a handler about to wait cannot miss the wake-up. It must precede the
    // join, which would otherwise last as long as the scripted waits.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->server->stop();
  impl_->thread.join();
  if (!impl_->dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->dir, ec);
  }
}

std::string AiFake::url() const {
  return std::string(impl_->https ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string AiFake::ca_file() const { return (impl_->dir / "ca.pem").string(); }

void AiFake::on(const std::string& method, const std::string& path, std::vector<Script> scripts) {
  std::lock_guard lock(impl_->mutex);
  auto& queue = impl_->scripts[method + " " + path];
  // Replaces earlier scripts for this key but keeps the log. An empty list leads to 404.
  queue.clear();
  for (auto& s : scripts) queue.push_back(std::make_shared<const Script>(std::move(s)));
}

std::vector<AiFake::Recorded> AiFake::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t AiFake::endless_bytes() const { return impl_->endless_sent.load(); }

std::size_t AiFake::count(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (const auto& r : impl_->recorded) {
    // Without a query, find gives npos and the whole target is compared. All methods count.
    if (r.target.substr(0, r.target.find('?')) == path) ++n;
  }
  return n;
}

std::vector<AiFake::Piece> AiFake::whole(std::string body) { return {Piece{std::move(body), {}}}; }

std::vector<AiFake::Piece> AiFake::cut(const std::string& body, std::size_t size, std::chrono::milliseconds wait) {
  std::vector<Piece> out;
  // "abcde" with size 2 gives "ab", "cd", "e". The size must be above 0, or the loop would not
  // advance; an empty body gives no pieces.
  for (std::size_t i = 0; i < body.size(); i += size) {
    out.push_back(Piece{body.substr(i, size), i == 0 ? std::chrono::milliseconds(0) : wait});
  }
  return out;
}

}  // namespace qv::test
