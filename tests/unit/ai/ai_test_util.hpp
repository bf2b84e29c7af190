#pragma once
// Shared bits of the AI client tests: settings aimed at a fake, and events collected as JSON.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "providers/ai/ai_http.hpp"
#include "providers/ai/ai_provider.hpp"
#include "providers/ai/ai_records.hpp"
#include "support/ai_fake.hpp"
#include "support/errors/errors.hpp"

namespace qv::ai::test {

inline AiHttpSettings fake_settings(const qv::test::AiFake& fake) {
  AiHttpSettings s;
  s.connect_timeout = std::chrono::milliseconds(2000);
  s.read_timeout = std::chrono::milliseconds(1000);
  s.probe_timeout = std::chrono::milliseconds(1500);
  if (fake.url().rfind("https", 0) == 0) s.ca_file = fake.ca_file();
  return s;
}

struct Events {
  Json list = Json::array();
  ChatEventSink sink() {
    return [this](ChatStreamEvent e) { list.push_back(chat_stream_event_json(e)); };
  }
};

struct StreamOutcome {
  Json events;
  std::optional<AppError> error;
};
// Runs a streaming call with a collecting sink; keeps its failure.
template <typename F>
StreamOutcome collect(F&& call) {
  Events ev;
  StreamOutcome out;
  try {
    call(ev.sink());
  } catch (const AppError& e) {
    out.error = e;
  }
  out.events = ev.list;
  return out;
}

// "data: {...}\n\n" for each JSON text.
inline std::string sse(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) out += "data: " + p + "\n\n";
  return out;
}

// Runs f and returns the AppError it throws (fails the test when it does not throw one).
template <typename F>
AppError error_of(F&& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e;
  }
  ADD_FAILURE() << "no AppError thrown";
  return make_app_error(ErrorCode::SYS_001, "none");
}

}  // namespace qv::ai::test
