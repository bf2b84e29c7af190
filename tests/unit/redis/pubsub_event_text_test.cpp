// A pub/sub batch reaches the host as the same text the dumped event records give.
#include <gtest/gtest.h>

#include "domain/events/events.hpp"

namespace qv {
namespace {

class TextHost : public Host {
 public:
  bool deliver_event(std::string_view, std::string_view name, const std::string& payload_json) override {
    names.emplace_back(name);
    payloads.push_back(payload_json);
    return true;
  }
  std::shared_ptr<Channel> open_channel(const Json&) override { return nullptr; }
  std::shared_ptr<WindowHandle> find_window(std::string_view) override { return nullptr; }

  std::vector<std::string> names;
  std::vector<std::string> payloads;
};

std::string dumped(const std::vector<RedisPubSubEvent>& batch) {
  Json arr = Json::array();
  for (const auto& e : batch) arr.push_back(to_json(e));
  return arr.dump(-1, ' ', false, Json::error_handler_t::replace);
}

TEST(PubSubEventText, SameBytesAsTheDumpedRecords) {
  auto event = [](std::optional<std::string> channel, std::optional<std::string> pattern,
                  std::optional<std::string> payload, bool closed, std::optional<std::string> error) {
    RedisPubSubEvent e;
    e.subscription_id = "3f0c1d52-8a51-4c1e-9a4e-2f6d0b7f4a10";
    e.connection_id = "conn \"quoted\"";
    e.channel = std::move(channel);
    e.pattern = std::move(pattern);
    e.payload = std::move(payload);
    e.closed = closed;
    e.error = std::move(error);
    e.timestamp = UtcTime{std::chrono::milliseconds(1700000000123)};
    return e;
  };
  const std::vector<std::vector<RedisPubSubEvent>> batches = {
      {},
      {event("news", std::nullopt, "hello", false, std::nullopt)},
      {event("n\x01\n\t\\\"", "n*", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", false, std::nullopt),
       event("?", std::nullopt, std::string("bad \xFF\xC3 utf8 \0 nul", 18), false, std::nullopt),
       event(std::nullopt, std::nullopt, std::nullopt, true, "Stream ended: password=hunter2 lost"),
       event(std::nullopt, std::nullopt, std::nullopt, true, std::nullopt)},
  };
  for (const auto& batch : batches) {
    auto host = std::make_shared<TextHost>();
    EventEmitter emitter(host);
    ASSERT_TRUE(emitter.emit_app_event(AppEvent{batch}));
    ASSERT_EQ(host->payloads.size(), 1u);
    EXPECT_EQ(host->names[0], "redis://pubsub");
    EXPECT_EQ(host->payloads[0], dumped(batch));
  }
}

}  // namespace
}  // namespace qv
