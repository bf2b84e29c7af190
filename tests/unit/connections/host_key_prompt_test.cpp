// The SSH host-key prompt: the event it emits, the answers it takes, and its time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "domain/connections/host_key_prompt.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Records delivered events; can refuse them. A callback may answer from the delivering thread.
class FakeHost : public Host {
 public:
  bool accept = true;
  std::function<void(const Json&)> on_event;

  bool deliver_event(std::string_view target, std::string_view name, const std::string& payload) override {
    if (!accept) return false;
    Json parsed = Json::parse(payload);
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(target), std::string(name), parsed});
    }
    cv_.notify_all();
    if (on_event) on_event(parsed);
    return true;
  }
  std::shared_ptr<Channel> open_channel(const Json&) override { return nullptr; }
  std::shared_ptr<WindowHandle> find_window(std::string_view) override { return nullptr; }

  struct Event {
    std::string target;
    std::string name;
    Json payload;
  };
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits for the n-th event and returns its payload.
  Json wait_for_event(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 5s, [&] { return events_.size() >= n; });
    return events_.size() >= n ? events_[n - 1].payload : Json();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class HostKeyPromptTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<const EventEmitter> emitter = std::make_shared<EventEmitter>(host);
  std::shared_ptr<HostKeyPromptRegistry> registry = std::make_shared<HostKeyPromptRegistry>();

  HostKeyPrompt prompt(std::chrono::milliseconds timeout = 5s) {
    auto e = emitter;
    return HostKeyPrompt([e] { return e; }, registry, timeout);
  }
};

TEST_F(HostKeyPromptTest, AnswersDecide) {
  for (bool answer : {true, false}) {
    host->on_event = [&](const Json& p) { registry->respond(p["requestId"].get<std::string>(), answer); };
    EXPECT_EQ(prompt()("bastion.example", 2222, "SHA256:abc"), answer);
  }
  auto events = host->events();
  ASSERT_EQ(events.size(), 2u);
  const auto& e = events[0];
  EXPECT_EQ(e.name, "ssh-host-key-prompt");
  EXPECT_EQ(e.target, "");
  ASSERT_EQ(e.payload.size(), 4u);
  EXPECT_EQ(e.payload["host"], "bastion.example");
  EXPECT_EQ(e.payload["port"], 2222);
  EXPECT_EQ(e.payload["fingerprint"], "SHA256:abc");
  const std::string id = e.payload["requestId"].get<std::string>();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_NE(id, events[1].payload["requestId"].get<std::string>());
  EXPECT_EQ(registry->size(), 0u);
}

TEST_F(HostKeyPromptTest, TimeoutYieldsFalseAndLateAnswersAreIgnored) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(prompt(150ms)("h", 22, "fp"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(registry->size(), 0u);
  const std::string id = host->events().at(0).payload["requestId"].get<std::string>();
  registry->respond(id, true);  // no error, no effect
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_EQ(kHostKeyPromptTimeout, 90s);
}

TEST_F(HostKeyPromptTest, NoEmitterOrRefusedEventIsFalseAtOnce) {
  // A prompt that waited would outlast the test: answering at all shows it did not.
  HostKeyPrompt no_emitter([] { return std::shared_ptr<const EventEmitter>(); }, registry, std::chrono::hours(1));
  EXPECT_FALSE(no_emitter("h", 22, "fp"));
  host->accept = false;
  EXPECT_FALSE(prompt(std::chrono::hours(1))("h", 22, "fp"));
  EXPECT_EQ(registry->size(), 0u);
}

TEST_F(HostKeyPromptTest, ConcurrentPromptsGetTheirOwnAnswers) {
  auto p = prompt();
  auto first = std::async(std::launch::async, [&p] { return p("a", 22, "fp-a"); });
  Json e1 = host->wait_for_event(1);
  auto second = std::async(std::launch::async, [&p] { return p("b", 22, "fp-b"); });
  Json e2 = host->wait_for_event(2);
  ASSERT_TRUE(e1.is_object() && e2.is_object());
  EXPECT_EQ(registry->size(), 2u);
  const std::string id_a = e1["host"] == "a" ? e1["requestId"].get<std::string>() : e2["requestId"].get<std::string>();
  const std::string id_b = e1["host"] == "a" ? e2["requestId"].get<std::string>() : e1["requestId"].get<std::string>();
  registry->respond(id_b, true);
  registry->respond(id_b, false);  // a second answer is ignored
  registry->respond(id_a, false);
  registry->respond("not-a-request", true);
  EXPECT_FALSE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(registry->size(), 0u);
}

TEST(HostKeyPromptRegistry, ClosedSlotAndRemoval) {
  HostKeyPromptRegistry registry;
  auto answer = registry.insert("r1");
  EXPECT_TRUE(registry.contains("r1"));
  registry.remove("r1");  // closes the slot without a value
  EXPECT_FALSE(registry.contains("r1"));
  EXPECT_THROW(answer.get(), std::future_error);
  registry.remove("r1");
  registry.respond("r1", true);
}

}  // namespace
}  // namespace qv
