#pragma once
// The assistant's IPC tests: a start-up whose AI services all live on one loopback fake, scripted
// OpenAI-style streams, and the events of one chat.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "support/ai_fake.hpp"
#include "support/ipc_harness.hpp"

namespace qv::test {

inline SetupOptions ai_options(const AiFake& fake) {
  static std::ostringstream quiet;
  SetupOptions o;
  o.migration_log = &quiet;
  o.reveal_fallback = false;
  o.ai_base_url = fake.url();
  return o;
}

// One streamed answer: "data: ..." lines of the chunks, then "[DONE]".
inline std::string openai_sse(const std::vector<Json>& chunks) {
  std::string out;
  for (const auto& c : chunks) out += "data: " + c.dump() + "\n\n";
  return out + "data: [DONE]\n\n";
}
inline Json text_chunk(const std::string& text) { return {{"choices", {{{"delta", {{"content", text}}}}}}}; }
inline Json finish_chunk(const std::string& reason, const Json& usage = nullptr) {
  Json c = {{"choices", {{{"delta", Json::object()}, {"finish_reason", reason}}}}};
  if (!usage.is_null()) c["usage"] = usage;
  return c;
}
inline Json tool_chunk(int index, const std::string& id, const std::string& name, const std::string& args) {
  return {{"choices",
           {{{"delta", {{"tool_calls", {{{"index", index}, {"id", id}, {"function", {{"name", name}, {"arguments", args}}}}}}}}}}}};
}
inline AiFake::Script sse_script(const std::vector<Json>& chunks) {
  return AiFake::Script{200, "text/event-stream", AiFake::whole(openai_sse(chunks)), {}};
}

// The payloads sent on the chat's event name, in order.
inline std::vector<Json> stream_events(RecordingHost& host, const std::string& stream_id) {
  std::vector<Json> out;
  for (const auto& e : host.events()) {
    if (e.name == "assistant://stream/" + stream_id) out.push_back(e.payload);
  }
  return out;
}

// The request bodies the fake received on a path, parsed.
inline std::vector<Json> bodies(const AiFake& fake, const std::string& path) {
  std::vector<Json> out;
  for (const auto& r : fake.requests()) {
    if (r.target == path) out.push_back(Json::parse(r.body));
  }
  return out;
}

}  // namespace qv::test
