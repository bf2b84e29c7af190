// The pub/sub listener: its own connection, SUBSCRIBE and PSUBSCRIBE confirmed one by one, then
// messages in batches of at most 500, a batch handed on whenever the connection is quiet for
// 250 ms.
#include <deque>

#include <fmt/format.h>

#include "providers/database/redis/provider_internals.hpp"
#include "support/text/unicode.hpp"
#include "support/time.hpp"

namespace qv {

using namespace redis;

namespace {

constexpr std::size_t kBatch = 500;
// Applied twice for each name, once to sending the command and once to waiting for its
// confirmation. The failure text in confirm spells out 10 s and must change with it.
constexpr auto kSetupWait = std::chrono::seconds(10);
constexpr auto kQuietWait = std::chrono::milliseconds(250);

// A message is [kind, channel, payload] and a pattern message [kind, pattern, channel, payload],
// as an array or as a push. handle indexes up to items[3] on the strength of these size checks.
bool is_message(const RespValue& v) {
  if ((v.type != RespType::Array && v.type != RespType::Push) || v.items.empty() || !v.items[0].is_string()) return false;
  const std::string& kind = v.items[0].text;
  return (kind == "message" && v.items.size() >= 3) || (kind == "pmessage" && v.items.size() >= 4);
}

class Listener final : public PubSubListener {
 public:
  Listener(RedisSettings settings, std::string connection_id, std::vector<std::string> channels,
           std::vector<std::string> patterns)
      : settings_(std::move(settings)),
        connection_id_(std::move(connection_id)),
        channels_(std::move(channels)),
        patterns_(std::move(patterns)) {}

  ~Listener() override {
    if (settings_.password) std::fill(settings_.password->begin(), settings_.password->end(), '\0');
  }

  // Blocks the calling thread until stop is set or the connection fails. A failed setup is
  // reported through ready alone and the sink is never called; after ready(nullopt) the sink's
  // last event is the one marked closed.
  void run(const std::string& subscription_id, std::shared_ptr<std::atomic<bool>> stop, const PubSubSink& sink,
           const PubSubReady& ready) override {
    std::unique_ptr<RedisConnection> conn;
    try {
      conn = RedisConnection::open(settings_);
    } catch (const RedisError& e) {
      ready(fmt::format("Failed to open pub/sub connection: {}", e.what()));
      return;
    }
    // Messages for names already confirmed can arrive while a later name is still being set up.
    // They wait here and are delivered first, in order of arrival, once ready has been called.
    std::deque<RespValue> held;
    auto confirm = [&](const char* cmd, const std::string& name) -> std::optional<std::string> {
      try {
        std::string out;
        encode_command({cmd, name}, out);
        // The confirmation is read by the loop below and not through this call, because messages
        // of earlier subscriptions may come ahead of it.
        conn->exchange(out, 0, [](RespValue&&) {}, RedisConnection::Clock::now() + kSetupWait);
        const auto deadline = RedisConnection::Clock::now() + kSetupWait;
        const std::string want = cmd[0] == 'P' ? "psubscribe" : "subscribe";
        for (;;) {
          auto v = conn->read_value(deadline);
          if (!v) return fmt::format("{} {} failed: no confirmation within 10 s", cmd, name);
          if (v->is_error()) return fmt::format("{} {} failed: {}", cmd, name, v->text);
          if (is_message(*v)) {
            held.push_back(std::move(*v));
            continue;
          }
          // Names are subscribed one at a time, so the next confirmation of the wanted kind
          // belongs to this name. Other replies are passed over, and they do not extend the
          // deadline.
          if ((v->type == RespType::Array || v->type == RespType::Push) && !v->items.empty() && v->items[0].text == want) {
            return std::nullopt;
          }
        }
      } catch (const RedisError& e) {
        return fmt::format("{} {} failed: {}", cmd, name, e.what());
      }
    };
    for (const auto& c : channels_) {
      if (auto err = confirm("SUBSCRIBE", c)) {
        ready(*err);
        return;
      }
    }
    for (const auto& p : patterns_) {
      if (auto err = confirm("PSUBSCRIBE", p)) {
        ready(*err);
        return;
      }
    }
    ready(std::nullopt);

    std::vector<RedisPubSubEvent> batch;
    auto flush = [&] {
      if (batch.empty()) return;
      sink(std::move(batch));
      // The vector was moved from, so clear brings it back to a known empty state before it is
      // filled again.
      batch.clear();
    };
    auto closing = [&](std::optional<std::string> error) {
      RedisPubSubEvent e;
      e.subscription_id = subscription_id;
      e.connection_id = connection_id_;
      e.closed = true;
      e.error = std::move(error);
      e.timestamp = utc_now();
      sink({std::move(e)});
    };
    // For ["pmessage", "news.*", "news.eu", "hi"] the pattern is items[1], the channel items[2]
    // and the payload items[3]. A channel that is not valid UTF-8 becomes "?", such a pattern is
    // left unset, and a payload is repaired instead.
    auto handle = [&](RespValue& v) {
      if (!is_message(v)) return;
      RedisPubSubEvent e;
      e.subscription_id = subscription_id;
      e.connection_id = connection_id_;
      const bool pattern = v.items[0].text == "pmessage";
      const RespValue& channel = v.items[pattern ? 2 : 1];
      const RespValue& payload = v.items[pattern ? 3 : 2];
      e.channel = channel.is_string() && is_valid_utf8(channel.text) ? channel.text : "?";
      if (pattern && v.items[1].is_string() && is_valid_utf8(v.items[1].text)) e.pattern = v.items[1].text;
      e.payload = payload.is_string() ? repaired_utf8(payload.text) : "";
      e.timestamp = utc_now();
      batch.push_back(std::move(e));
      if (batch.size() >= kBatch) flush();
    };
    for (;;) {
      if (!held.empty()) {
        RespValue v = std::move(held.front());
        held.pop_front();
        handle(v);
      } else {
        std::optional<RespValue> v;
        try {
          // The short wait also bounds how long a stop goes unnoticed on a quiet connection, since
          // the flag is looked at after each pass.
          v = conn->read_value(RedisConnection::Clock::now() + kQuietWait);
        } catch (const RedisError& e) {
          // What was received before the failure goes out first, so that the closed event stays
          // the last one.
          flush();
          closing(fmt::format("Stream ended: {}", e.what()));
          return;
        }
        if (v) handle(*v);
        else flush();
      }
      if (stop->load()) break;
    }
    flush();
    closing(std::nullopt);
    // The subscriber has had its closed event by now, so a failure here has nobody to reach and is
    // dropped. The connection itself ends when run returns.
    try {
      std::string out;
      encode_command({"UNSUBSCRIBE"}, out);
      encode_command({"PUNSUBSCRIBE"}, out);
      conn->exchange(out, 0, [](RespValue&&) {}, RedisConnection::Clock::now() + std::chrono::seconds(1));
    } catch (const RedisError&) {
    }
  }

 private:
  RedisSettings settings_;
  std::string connection_id_;
  std::vector<std::string> channels_;
  std::vector<std::string> patterns_;
};

}  // namespace

// Opens nothing yet: the listener takes its own copy of the settings and connects in run, apart
// from the provider's connection and its lock. The result is null when there are no settings,
// which the caller must check.
std::unique_ptr<PubSubListener> RedisProvider::subscribe(std::string connection_id, std::vector<std::string> channels,
                                                         std::vector<std::string> patterns) {
  std::optional<RedisSettings> settings = settings_copy();
  if (!settings) return nullptr;
  return std::make_unique<Listener>(std::move(*settings), std::move(connection_id), std::move(channels),
                                    std::move(patterns));
}

}  // namespace qv
