// The stream parsers read a chunk of text alone without building a value; every other chunk is
// read in full. Both ways must give the same events and failures for the same lines.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "providers/ai/anthropic_provider.hpp"
#include "providers/ai/openai_provider.hpp"
#include "support/errors/errors.hpp"
#include "support/json/json_input.hpp"

namespace qv::ai {
namespace {

struct Outcome {
  Json events = Json::array();
  std::string error;  // "CODE: message" of the failure that ended the lines, if any
  bool operator==(const Outcome&) const = default;
};

template <typename Feed>
Outcome run(const std::vector<std::string>& payloads, Feed&& feed) {
  Outcome out;
  const ChatEventSink sink = [&out](ChatStreamEvent e) { out.events.push_back(chat_stream_event_json(e)); };
  try {
    for (const auto& p : payloads) feed(p, sink);
  } catch (const AppError& e) {
    out.error = e.code() + ": " + e.message();
  }
  return out;
}

Outcome openai_quick(const std::vector<std::string>& payloads) {
  OpenAiStreamParser parser;
  Outcome out = run(payloads, [&](const std::string& p, const ChatEventSink& s) { parser.parse_text(p, s); });
  if (out.error.empty()) run({""}, [&](const std::string&, const ChatEventSink& s) { parser.finish(s); });
  return out;
}

Outcome openai_full(const std::vector<std::string>& payloads) {
  OpenAiStreamParser parser;
  Outcome out = run(payloads, [&](const std::string& p, const ChatEventSink& s) {
    const Json chunk = parse_json_bounded(p);
    if (!chunk.is_discarded()) parser.parse_chunk(chunk, s);
  });
  if (out.error.empty()) run({""}, [&](const std::string&, const ChatEventSink& s) { parser.finish(s); });
  return out;
}

Outcome anthropic_quick(const std::vector<std::string>& payloads) {
  AnthropicStreamParser parser;
  return run(payloads, [&](const std::string& p, const ChatEventSink& s) { parser.parse_text(p, s); });
}

Outcome anthropic_full(const std::vector<std::string>& payloads) {
  AnthropicStreamParser parser;
  return run(payloads, [&](const std::string& p, const ChatEventSink& s) {
    const Json event = parse_json_bounded(p);
    if (!event.is_discarded()) parser.parse_event(event, s);
  });
}

const std::vector<std::string> kOpenAiLines{
    R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})",
    R"({"id":"chatcmpl-2","choices":[{"index":0,"delta":{"content":"Hel"},"finish_reason":null}]})",
    R"({"choices":[{"index":0,"delta":{"content":"lo \"w\u00f6rld\" \ud83d\ude00\n"}}],"usage":null})",
    R"({"choices":[{"delta":{"content":"x","tool_calls":[{"index":0,"id":"call_1","function":{"name":"f","arguments":"{\"a\""}}]}}]})",
    R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]}}]})",
    R"({"choices":[{"delta":{"content":"y","tool_calls":null},"finish_reason":"tool_calls"}]})",
    R"({"choices":[{"delta":{"content":"z"},"finish_reason":"length"}],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})",
    R"({"choices":[{"delta":{"content":"dup"}}],"choices":[{"delta":{"content":"last"}}]})",
    R"({"choices":[{"delta":{"content":"e"}}],"error":null})",
    R"({"choices":[{"delta":{"content":"num"}}],"n":1.5e3})",
    R"({"choices":[{"delta":{"content":7}}]})",
    R"({"choices":[],"usage":{"prompt_tokens":1}})",
    R"({"choices":[{"delta":{"content":"q"},"finish_reason":"weird"}]})",
    R"(not json)",
    R"({"choices":[{"delta":{"content":"after"}}],"error":{"message":"quota"}})",
};

const std::vector<std::string> kAnthropicLines{
    R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":5}}})",
    R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"caf\u00e9 \"q\""}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"},"type":"ping"})",
    R"({"type":"content_block_delta","delta":{"type":"text_delta","text":1}})",
    R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tu","name":"t"}})",
    R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"k\":"}})",
    R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"2}"}})",
    R"({"type":"content_block_stop","index":1})",
    R"({"type":"ping"})",
    R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9}})",
    R"({"type":"message_stop"})",
    R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
};

TEST(StreamQuickReading, GivesTheEventsOfTheFullReading) {
  // Each line alone (with the stream's end), then the whole transcript.
  for (const auto& line : kOpenAiLines) EXPECT_EQ(openai_quick({line}), openai_full({line})) << line;
  const Outcome openai = openai_quick(kOpenAiLines);
  EXPECT_EQ(openai, openai_full(kOpenAiLines));
  EXPECT_EQ(openai.error, "AI_005: quota");
  EXPECT_EQ(openai.events[0], (Json{{"type", "delta"}, {"content", "Hel"}}));
  EXPECT_EQ(openai.events[1], (Json{{"type", "delta"}, {"content", "lo \"w\xC3\xB6rld\" \xF0\x9F\x98\x80\n"}}));

  for (const auto& line : kAnthropicLines) EXPECT_EQ(anthropic_quick({line}), anthropic_full({line})) << line;
  const Outcome anthropic = anthropic_quick(kAnthropicLines);
  EXPECT_EQ(anthropic, anthropic_full(kAnthropicLines));
  EXPECT_EQ(anthropic.error, "AI_005: Overloaded");
}

TEST(StreamQuickReading, GivesTheEventsOfTheFullReadingOnDamagedLines) {
  std::mt19937 rng(47);
  auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const std::string alphabet = "{}[]:,\"\\ 0123456789-.eEnulltrue\xc3\xa9\x01";
  auto damaged = [&](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (std::size_t n = 1 + pick(6); n > 0; --n) {
      std::string line = lines[pick(lines.size())];
      for (std::size_t e = pick(3); e > 0 && !line.empty(); --e) {
        const std::size_t at = pick(line.size());
        const char c = alphabet[pick(alphabet.size())];
        switch (pick(3)) {
          case 0: line.insert(at, 1, c); break;
          case 1: line.erase(at, 1); break;
          default: line[at] = c; break;
        }
      }
      out.push_back(std::move(line));
    }
    return out;
  };
  for (int i = 0; i < 20000 && !::testing::Test::HasFailure(); ++i) {
    const auto openai = damaged(kOpenAiLines);
    EXPECT_EQ(openai_quick(openai), openai_full(openai)) << Json(openai).dump(-1, ' ', false, Json::error_handler_t::replace);
    const auto anthropic = damaged(kAnthropicLines);
    EXPECT_EQ(anthropic_quick(anthropic), anthropic_full(anthropic)) << Json(anthropic).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

TEST(StreamQuickReading, AnEventsTextIsItsValuesDump) {
  const std::vector<ChatStreamEvent> events{
      DeltaEvent{"plain"},
      DeltaEvent{""},
      DeltaEvent{"q\"b\\s/\b\f\n\r\t\x01\x1f\x7f caf\xC3\xA9 \xF0\x9F\x98\x80"},
      DeltaEvent{std::string("nul\0in", 6)},
      DeltaEvent{"bad \xff \xC3 \xED\xA0\x80 \xF4\x90\x80\x80 end\xE2\x82"},
      ToolUseStartEvent{"t1", "list_tables"},
      DoneEvent{"m1", TokenUsage{1, 2, 3}, StopReason::EndTurn},
  };
  for (const auto& e : events) {
    EXPECT_EQ(chat_stream_event_text(e), chat_stream_event_json(e).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

}  // namespace
}  // namespace qv::ai
