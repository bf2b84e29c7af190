#include "support/maker_fake.hpp"

// The library is built with TLS; its header must say so too.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/test_ca.hpp"

namespace qv::test {

namespace {

// The fake's own temporary folder (the benchmarks use the fake without the test harness).
class FakeDir {
 public:
  FakeDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-maker-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the template has to be a writable string; afterwards
    // it holds the real path.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("maker fake: mkdtemp failed");
    path_ = tmpl;
  }
  ~FakeDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

struct MakerFake::Impl {
  // Declared before the server and so destroyed after it: the certificate files outlast the server
  // that was given their paths.
  FakeDir dir;
  bool https = false;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable stopping_cv;
  bool stopping = false;
  int feedback_status = 200;
  Answer promo{200, R"({"active":false})", ""};
  std::chrono::milliseconds stall{0};
  std::vector<Recorded> feedback;
  std::size_t promo_count = 0;

  // The stall is copied under the lock, so a change made later does not alter a wait already
  // begun. wait_for releases the mutex while it sleeps, which lets other requests and the setters
  // go on. The predicate also covers a stop that came before the wait.
  void wait_stall() {
    std::unique_lock lock(mutex);
    const auto wait = stall;
    if (wait.count() > 0) stopping_cv.wait_for(lock, wait, [this] { return stopping; });
  }
};

namespace {

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace

MakerFake::MakerFake(Transport transport) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.https = transport == Transport::Https;
  if (s.https) {
    const TestCa ca = make_test_ca();
    write_file(s.dir.path() / "ca.pem", ca.ca_pem);
    write_file(s.dir.path() / "cert.pem", ca.cert_pem);
    write_file(s.dir.path() / "key.pem", ca.key_pem);
    s.server = std::make_unique<httplib::SSLServer>((s.dir.path() / "cert.pem").c_str(),
                                                    (s.dir.path() / "key.pem").c_str());
  } else {
    s.server = std::make_unique<httplib::Server>();
  }
  // A certificate or key that cannot be loaded shows up here, before any port is bound.
  if (!s.server->is_valid()) throw std::runtime_error("maker fake: the server could not be set up");
  s.server->set_keep_alive_max_count(100000);
  // Small answers go out at once rather than after the peer's delayed acknowledgement.
  s.server->set_tcp_nodelay(true);
  s.server->Post("/v1/feedback/app", [&s](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(s.mutex);
      s.feedback.push_back({req.body, req.get_header_value("Content-Type")});
    }
    // wait_stall takes the same non-recursive mutex, so the recording lock must have gone out of
    // scope by now.
    s.wait_stall();
    std::lock_guard lock(s.mutex);
    res.status = s.feedback_status;
  });
  s.server->Get("/v1/promo", [&s](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(s.mutex);
      ++s.promo_count;
    }
    s.wait_stall();
    std::lock_guard lock(s.mutex);
    res.status = s.promo.status;
    if (!s.promo.location.empty()) res.set_header("Location", s.promo.location);
    if (!s.promo.body.empty()) res.set_content(s.promo.body, "application/json");
  });
  // Where the redirects of the tests point: following one would find the banner here.
  s.server->Get("/elsewhere", [&s](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(s.mutex);
    res.set_content(s.promo.body, "application/json");
  });
  // Binding here rather than in the thread makes the port known before url() can be called, and
  // lets a failed bind throw while there is no thread to join.
  s.port = s.server->bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("maker fake: could not bind 127.0.0.1");
  s.thread = std::thread([&s] { s.server->listen_after_bind(); });
  while (!s.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

MakerFake::~MakerFake() {
  {
    // The flag is set under the mutex so that a handler between testing the predicate and falling
    // asleep cannot miss the notification.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  // listen_after_bind returns only once the server is stopped, so the join has to come second.
  impl_->server->stop();
  impl_->thread.join();
}

std::string MakerFake::url() const {
  return std::string(impl_->https ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string MakerFake::ca_file() const { return (impl_->dir.path() / "ca.pem").string(); }

void MakerFake::answer_feedback(int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->feedback_status = status;
}

void MakerFake::answer_promo(Answer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->promo = std::move(answer);
}

void MakerFake::stall(std::chrono::milliseconds wait) {
  std::lock_guard lock(impl_->mutex);
  impl_->stall = wait;
}

std::vector<MakerFake::Recorded> MakerFake::feedback_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->feedback;
}

std::size_t MakerFake::promo_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->promo_count;
}

}  // namespace qv::test
