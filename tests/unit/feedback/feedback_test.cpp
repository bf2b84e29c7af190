// feedback_submit through qv-ipc against a loopback fake of the maker's service that records each
// body and answers the status it is told to.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/ipc_harness.hpp"

namespace qv::test {
namespace {

// A loopback HTTP server on its own thread. Handlers run on the server's threads while the test
// goes on, so the two vectors are filled under the mutex and the status is atomic.
class FakeMaker {
 public:
  FakeMaker() {
    server_.Post("/v1/feedback/app", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        bodies.push_back(req.body);
        content_types.push_back(req.get_header_value("Content-Type"));
      }
      if (stall.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.status = status.load();
    });
    // Binding comes before the thread starts, so the port is known by the time url() is called;
    // the loop below then waits until the server is running, so no request or stop comes too
    // early.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FakeMaker() {
    // stop() makes listen_after_bind return; the join would otherwise wait forever.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex_);
    return bodies;
  }

  std::atomic<int> status{200};
  std::atomic<bool> stall{false};
  std::vector<std::string> bodies;
  std::vector<std::string> content_types;

 private:
  httplib::Server server_;
  std::mutex mutex_;
  int port_ = 0;
  std::thread thread_;
};

// Feeds the requests as one JSON line each to a new qv-ipc with its own data folder, so no state
// carries over between calls. Flags are put between single quotes and must not contain one.
std::vector<Json> run_ipc(const std::vector<std::string>& flags, const std::vector<Json>& requests) {
  TempDir io;
  {
    std::ofstream in(io.path() / "in");
    for (const auto& r : requests) in << r.dump() << "\n";
  }
  std::string cmd = std::string("'") + QV_IPC_BINARY + "' --serial --data-dir '" + (io.path() / "data").string() + "'";
  for (const auto& f : flags) cmd += " '" + f + "'";
  cmd += " < '" + (io.path() / "in").string() + "' > '" + (io.path() / "out").string() + "' 2>/dev/null";
  // The process must end with 0 even when its answers are errors; EXPECT lets the answers still be
  // read after a failure.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream out(io.path() / "out");
  std::vector<Json> answers;
  for (std::string line; std::getline(out, line);) {
    // With exceptions off, a line that is not JSON parses to a discarded value, and is_object()
    // then drops it.
    Json v = Json::parse(line, nullptr, false);
    if (v.is_object() && v.contains("id")) answers.push_back(v);
  }
  return answers;
}

Json submit(const Json& payload, int id = 1) {
  return {{"id", id}, {"cmd", "feedback_submit"}, {"args", {{"payload", payload}}}};
}

TEST(FeedbackTest, BodiesKeepTheirOrderAndLeaveAbsentMembersOut) {
  FakeMaker fake;
  auto answers = run_ipc({"--maker-url", fake.url()},
                         {submit({{"message", "m"}, {"kind", "bug"}}, 1),
                          submit({{"kind", "idea"}, {"message", ""}, {"diagnostics", {{"arch", "x86_64"}, {"os", "linux"}, {"appVersion", "1.0"}}},
                                  {"email", "a@b.c"}}, 2)});
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& a : answers) EXPECT_EQ(a["ok"], nullptr) << a.dump();
  // The first payload came in as message, kind and goes out as kind, message with no email key; an
  // empty message is kept. Comparing text, not parsed JSON, makes the order count.
  EXPECT_EQ(fake.recorded(), (std::vector<std::string>{
                                 R"({"kind":"bug","message":"m"})",
                                 R"({"kind":"idea","message":"","email":"a@b.c","diagnostics":{"appVersion":"1.0","os":"linux","arch":"x86_64"}})"}));
  EXPECT_EQ(fake.content_types[0], "application/json");
}

TEST(FeedbackTest, StatusesDecideTheAnswer) {
  FakeMaker fake;
  // 203 is refused although it is a 2xx status. The status comes back in the context as text,
  // "203" and not 203.
  const std::vector<std::pair<int, Json>> cases{
      {200, nullptr}, {201, nullptr}, {202, nullptr}, {204, nullptr}, {203, "203"}, {404, "404"}};
  for (const auto& [status, context] : cases) {
    fake.status = status;
    auto answers = run_ipc({"--maker-url", fake.url()}, {submit({{"kind", "other"}, {"message", "x"}})});
    ASSERT_EQ(answers.size(), 1u);
    if (context.is_null()) {
      EXPECT_EQ(answers[0]["ok"], nullptr) << status;
    } else {
      EXPECT_EQ(answers[0]["err"]["code"], "FBK_001") << status;
      EXPECT_EQ(answers[0]["err"]["message"], "Could not submit feedback");
      EXPECT_EQ(answers[0]["err"]["context"], (Json{{"status", context}}));
    }
  }
}

TEST(FeedbackTest, UnreachableServiceGivesADetail) {
  // With no HTTP response there is no status to report, so the context carries detail instead.
  auto answers = run_ipc({"--maker-url", "http://127.0.0.1:1"}, {submit({{"kind", "bug"}, {"message", "x"}})});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["err"]["code"], "FBK_001");
  EXPECT_TRUE(answers[0]["err"]["context"].contains("detail")) << answers[0].dump();
}

TEST(FeedbackTest, BadPayloadsAreRefusedBeforeAnyRequest) {
  FakeMaker fake;
  // The payloads lack a kind, name an unlisted one, and leave appVersion out of diagnostics.
  auto answers = run_ipc({"--maker-url", fake.url()},
                         {submit({{"message", "x"}}, 1), submit({{"kind", "rant"}, {"message", "x"}}, 2),
                          submit({{"kind", "bug"}, {"message", "x"}, {"diagnostics", {{"os", "l"}, {"arch", "a"}}}}, 3)});
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& a : answers) EXPECT_TRUE(a["err"].is_string()) << a.dump();
  EXPECT_TRUE(fake.recorded().empty());
}

}  // namespace
}  // namespace qv::test
