// The Ollama client against the loopback fake: /api/chat NDJSON lines, made-up call ids, usage
// from the final line, message conversion, models and failures.
#include <gtest/gtest.h>

#include "ai_test_util.hpp"
#include "providers/ai/ollama_provider.hpp"

namespace qv::ai {
namespace {

using qv::test::AiFake;
using test::error_of;
using test::fake_settings;

// Checks the Ollama client by scripting an AiFake server, making a provider for its address and
// comparing the events, results and recorded requests with expected values. Streaming tests send
// newline-separated JSON built by lines() and collect what chat_stream emits, together with any
// error. The body test needs no server: it runs to_ollama_messages and passes the result to
// ollama_body. Where a route has several scripts, the calls must be made in the order of those
// scripts.
const std::vector<ChatMessage> kHello{{"user", "hi", std::nullopt}};

// Ends each item with a newline, the last one included. Text appended after the result is
// therefore an unfinished line, which the trailing fragment case relies on.
std::string lines(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& l : items) out += l + "\n";
  return out;
}

TEST(OllamaStream, EdgeCasesGiveTheirEventSequences) {
  struct Case {
    const char* name;
    std::string body;
    const char* expected;
  };
  // Blank lines and non-JSON lines are skipped, and the total is worked out here as 12 + 30 = 42.
  // Calls with an empty or missing name are dropped and use up no number, so "a" and "b" get
  // "call_1" and "call_2" while "own" is kept. Missing arguments become {} without an input delta.
  // An eval_count of 0 with no prompt count leaves usage null. If no valid call was seen the stop
  // reason is "end_turn", even when the stream ends without a done line.
  const std::vector<Case> cases{
      {"three deltas and usage, nothing read after done",
       lines({R"({"message":{"content":"a"}})", "", "   ", "not json", R"({"message":{"content":"€"}})",
              R"({"message":{"content":"c"}})",
              R"({"message":{"content":""},"done":true,"prompt_eval_count":12,"eval_count":30})",
              R"({"message":{"content":"late"}})"}),
       R"([{"type":"delta","content":"a"},{"type":"delta","content":"€"},{"type":"delta","content":"c"},
           {"type":"done","message_id":"","usage":{"prompt_tokens":12,"completion_tokens":30,"total_tokens":42},"stop_reason":"end_turn"}])"},
      {"tool calls with made-up ids, empty and missing names",
       lines({R"({"message":{"tool_calls":[{"function":{"name":"a","arguments":{"x":1}}},{"function":{"name":"b"}},)"
              R"({"function":{"name":""}},{"function":{}},{"id":"own","function":{"name":"c","arguments":{}}}]}})",
              R"({"done":true,"eval_count":0})"}),
       R"([{"type":"tool_use_start","id":"call_1","name":"a"},{"type":"tool_use_input_delta","id":"call_1","partial_json":"{\"x\":1}"},
           {"type":"tool_use_complete","id":"call_1","name":"a","input":{"x":1}},
           {"type":"tool_use_start","id":"call_2","name":"b"},{"type":"tool_use_complete","id":"call_2","name":"b","input":{}},
           {"type":"tool_use_start","id":"own","name":"c"},{"type":"tool_use_complete","id":"own","name":"c","input":{}},
           {"type":"done","message_id":"","usage":null,"stop_reason":"tool_use"}])"},
      {"no done line, trailing fragment", lines({R"({"message":{"content":"x"}})"}) + R"({"done":true})",
       R"([{"type":"delta","content":"x"},{"type":"done","message_id":"","usage":null,"stop_reason":"end_turn"}])"},
      {"only invalid tool calls keep end_turn", lines({R"({"message":{"tool_calls":[{"function":{"name":""}}]}})"}),
       R"([{"type":"done","message_id":"","usage":null,"stop_reason":"end_turn"}])"},
  };
  for (const auto& c : cases) {
    AiFake fake;
    // Cutting the body lets a border fall inside a line or inside the euro sign, which takes three
    // bytes in UTF-8. Text must come out intact all the same.
    fake.on("POST", "/api/chat", AiFake::Script{200, "application/x-ndjson", AiFake::cut(c.body, 3), {}});
    auto p = create_ollama_provider(fake.url(), fake_settings(fake));
    auto run = test::collect([&](ChatEventSink s) { p->chat_stream(kHello, "llama", std::nullopt, s, nullptr); });
    EXPECT_FALSE(run.error) << c.name;
    EXPECT_EQ(run.events, Json::parse(c.expected)) << c.name << "\n" << run.events.dump();
  }
}

// Here "error" is a plain string, not an object with a message as in the Gemini test. It fails the
// stream with AI_005 although the HTTP status is 200.
TEST(OllamaStream, AnErrorLineFailsWithItsMessage) {
  AiFake fake;
  fake.on("POST", "/api/chat",
          AiFake::Script{200, "application/x-ndjson",
                         AiFake::whole(lines({R"({"message":{"content":"a"}})", R"({"error":"model runner crashed"})"})), {}});
  auto p = create_ollama_provider(fake.url(), fake_settings(fake));
  auto run = test::collect([&](ChatEventSink s) { p->chat_stream(kHello, "llama", std::nullopt, s, nullptr); });
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->code(), "AI_005");
  EXPECT_EQ(run.error->message(), "model runner crashed");
  // The delta before the error is kept and no "done" event is sent after it.
  EXPECT_EQ(run.events, Json::parse(R"([{"type":"delta","content":"a"}])"));
}

TEST(OllamaProvider, BaseUrlsAndBodies) {
  // Outer spaces go first and then all three trailing slashes; a slash left over would double up
  // once "/api/chat" is appended.
  EXPECT_EQ(create_ollama_provider(std::string("  http://h:1///  "))->base_url(), "http://h:1");
  // An address of nothing but spaces counts as not given and falls back to the local default.
  EXPECT_EQ(create_ollama_provider(std::string("   "))->base_url(), "http://localhost:11434");
  // The plain texts "x" and "dropped" must not show up in the body, because blocks take their
  // place. An empty block list is still a block list, so the last message vanishes instead of
  // falling back to its text.
  const std::vector<ChatMessage> conversation{
      {"assistant", "x",
       std::vector<ContentBlock>{ContentBlock::of_text("let me"), ContentBlock::of_tool_use({"t1", "q", Json{{"a", 1}}})}},
      {"user", "x",
       std::vector<ContentBlock>{ContentBlock::of_tool_result({"t1", {ToolResultContent::Kind::Text, "rows", {}}, false}),
                                 ContentBlock::of_tool_result({"", {ToolResultContent::Kind::Json, "", Json{{"n", 1}}}, false}),
                                 ContentBlock::of_text("next")}},
      {"user", "dropped", std::vector<ContentBlock>{}},
  };
  // One user message turns into several: each tool result becomes its own "tool" message, and the
  // remaining text follows as a "user" message. The name "q" is found through the call with id
  // "t1"; a result with an empty id has neither "tool_call_id" nor "name". Call arguments stay a
  // JSON object, while a JSON result is written out as a string. The id "t1" is not sent with the
  // call itself.
  EXPECT_EQ(ollama_body("m", to_ollama_messages(conversation), true, 64, {{"q", "Q", Json::object()}}),
            R"({"model":"m","messages":[{"role":"assistant","content":"let me","tool_calls":[{"function":{"name":"q","arguments":{"a":1}}}]},)"
            R"({"role":"tool","content":"rows","tool_call_id":"t1","name":"q"},{"role":"tool","content":"{\"n\":1}"},)"
            R"({"role":"user","content":"next"}],"stream":true,"options":{"num_predict":64},)"
            R"("tools":[{"type":"function","function":{"name":"q","description":"Q","parameters":{}}}]})");
}

TEST(OllamaProvider, ChatModelsAndFailures) {
  AiFake fake;
  // The first chat gets the answer and the second gets the failure, in this order.
  fake.on("POST", "/api/chat",
          std::vector<AiFake::Script>{
              {200, "application/json", AiFake::whole(R"({"message":{"content":"hey"},"prompt_eval_count":2,"eval_count":-3})"), {}},
              {500, "text/plain", AiFake::whole("oom"), {}}});
  // Three answers for the three list_models calls below: a list with one nameless entry, an object
  // without "models", and a failure.
  fake.on("GET", "/api/tags",
          std::vector<AiFake::Script>{
              {200, "application/json", AiFake::whole(R"({"models":[{"name":"a"},{"size":1},{"name":"b"}]})"), {}},
              {200, "application/json", AiFake::whole("{}"), {}},
              {404, "text/plain", AiFake::whole("no"), {}}});
  auto p = create_ollama_provider(fake.url(), fake_settings(fake));
  ChatResponse r = p->chat(kHello, "mine", std::nullopt);
  EXPECT_EQ(r.content, "hey");
  EXPECT_EQ(r.model, "mine");
  // A negative count is treated as 0 before the sum, so 2 and -3 give a total of 2 instead of -1.
  EXPECT_EQ(r.usage, (TokenUsage{2, 0, 2}));
  // Without a token limit or tools the body has no "options" or "tools" key, but "stream":false is
  // written out.
  EXPECT_EQ(fake.requests()[0].body, R"({"model":"mine","messages":[{"role":"user","content":"hi"}],"stream":false})");
  EXPECT_EQ(fake.requests()[0].header("Authorization"), "");
  // A failed chat reports the response body without the status, whereas a failed model list below
  // reports the status without the body.
  EXPECT_EQ(error_of([&] { p->chat(kHello, "m", std::nullopt); }).message(), "Request failed: oom");
  EXPECT_EQ(p->list_models(), (std::vector<std::string>{"a", "b"}));
  // A reply without a "models" key is an empty list, not an error.
  EXPECT_TRUE(p->list_models().empty());
  EXPECT_EQ(error_of([&] { p->list_models(); }).message(), "List models failed (404 Not Found)");
  EXPECT_TRUE(p->works_without_api_key());
}

}  // namespace
}  // namespace qv::ai
