// The OpenAI-compatible client against the loopback fake: streamed tool calls, closing events,
// request bodies, errors, models and tests.
#include <gtest/gtest.h>

#include "ai_test_util.hpp"
#include "providers/ai/openai_provider.hpp"

namespace qv::ai {
namespace {

using qv::test::AiFake;
using test::error_of;
using test::Events;
using test::fake_settings;
using test::sse;

// Tests the OpenAI-compatible client, and the OpenRouter, DeepSeek and custom variants made from
// it, mostly against an AiFake server. Streaming tests share a fixture that owns the fake; its
// stream() scripts an answer, runs chat_stream and returns the events with any error. The
// remaining tests build their own fake, call the provider and check results, AppErrors and
// recorded requests. Scripts given as a list are used up in order, so the sequence of calls in
// those tests must match the list.
const std::vector<ChatMessage> kHello{{"user", "hi", std::nullopt}};

// googletest builds a new fixture for each test, so routes and recorded requests do not leak from
// one test to the next.
class OpenAiStream : public ::testing::Test {
 protected:
  // Registers the body as the answer, streams it once and returns the outcome. A cut of 0 sends
  // the body whole; other values pass it to AiFake::cut. The case loop calls this repeatedly on
  // one fake, so a later registration for the same path has to take effect over the earlier one.
  test::StreamOutcome stream(const std::string& body, std::size_t cut = 0) {
    fake.on("POST", "/v1/chat/completions",
            AiFake::Script{200, "text/event-stream", cut ? AiFake::cut(body, cut) : AiFake::whole(body), {}});
    auto p = create_openai_provider("k", fake.url() + "/v1", fake_settings(fake));
    return test::collect([&](ChatEventSink sink) { p->chat_stream(kHello, "m", std::nullopt, sink, nullptr); });
  }
  AiFake fake;
};

TEST_F(OpenAiStream, EdgeCasesGiveTheirEventSequences) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    const char* expected;
  };
  // Argument pieces are joined per index: {"a": and 1} become {"a":1}, and an empty piece sends no
  // delta. Starts follow arrival, but completions follow the index, so "a" at 0 completes before
  // "b" at 1. A start waits until both id and name are known; a piece arriving earlier goes out
  // with an empty id but still counts in the final input. Arguments that do not parse give {}. A
  // later unknown finish reason displaces "stop", which leaves the done event without a
  // stop_reason.
  const std::vector<Case> cases{
      {"fragmented tool call",
       {R"({"id":"r1","choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"q","arguments":""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"a\":"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]},"finish_reason":"tool_calls"}]})",
        "[DONE]"},
       R"([{"type":"tool_use_start","id":"c1","name":"q"},
           {"type":"tool_use_input_delta","id":"c1","partial_json":"{\"a\":"},
           {"type":"tool_use_input_delta","id":"c1","partial_json":"1}"},
           {"type":"tool_use_complete","id":"c1","name":"q","input":{"a":1}},
           {"type":"done","message_id":"r1","usage":null,"stop_reason":"tool_use"}])"},
      {"interleaved calls complete by index, bad arguments give {}",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"nb","arguments":"{oops"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"na","arguments":"{}"}}]}}]})"},
       R"([{"type":"tool_use_start","id":"b","name":"nb"},
           {"type":"tool_use_input_delta","id":"b","partial_json":"{oops"},
           {"type":"tool_use_start","id":"a","name":"na"},
           {"type":"tool_use_input_delta","id":"a","partial_json":"{}"},
           {"type":"tool_use_complete","id":"a","name":"na","input":{}},
           {"type":"tool_use_complete","id":"b","name":"nb","input":{}},
           {"type":"done","message_id":"","usage":null}])"},
      {"name before id",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"q","arguments":"{"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"late","function":{"arguments":"}"}}]}}]})"},
       R"([{"type":"tool_use_input_delta","id":"","partial_json":"{"},
           {"type":"tool_use_start","id":"late","name":"q"},
           {"type":"tool_use_input_delta","id":"late","partial_json":"}"},
           {"type":"tool_use_complete","id":"late","name":"q","input":{}},
           {"type":"done","message_id":"","usage":null}])"},
      {"length, usage, DONE stops reading",
       {R"({"id":"r","choices":[{"delta":{"content":"a"},"finish_reason":"length"}],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})",
        "[DONE]", R"({"choices":[{"delta":{"content":"after"}}]})"},
       R"([{"type":"delta","content":"a"},
           {"type":"done","message_id":"r","usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7},"stop_reason":"max_tokens"}])"},
      {"unknown finish reason, no DONE, junk lines",
       {R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})", "not json",
        R"({"choices":[{"delta":{},"finish_reason":"weird"}]})"},
       R"([{"type":"delta","content":"x"},{"type":"done","message_id":"","usage":null}])"},
  };
  for (const auto& c : cases) {
    // The added lines must produce no event: one has no space after "data:" and the other is a
    // comment. In the cases without "[DONE]" they are actually reached, so "nospace" would show up
    // in the result if such a line were read.
    test::StreamOutcome run = stream(sse(c.chunks) + "data:{\"choices\":[{\"delta\":{\"content\":\"nospace\"}}]}\n: comment\n", 5);
    EXPECT_FALSE(run.error) << c.name;
    EXPECT_EQ(run.events, Json::parse(c.expected)) << c.name << "\n" << run.events.dump();
  }
}

// The error chunk ends reading at once: "par" has been delivered, "never" is not, and no "done"
// event is sent.
TEST_F(OpenAiStream, AnErrorChunkFailsTheStreamAfterTheEventsDelivered) {
  test::StreamOutcome run = stream(sse({R"({"choices":[{"delta":{"content":"par"}}]})",
                        R"({"error":{"message":"The server had an error","type":"server_error"}})",
                        R"({"choices":[{"delta":{"content":"never"}}]})"}));
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->code(), "AI_005");
  EXPECT_EQ(run.error->message(), "The server had an error");
  EXPECT_EQ(run.events, Json::parse(R"([{"type":"delta","content":"par"}])"));
}

// An exception from the sink must come back to the caller with its own type, not wrapped in an
// AppError, so that a consumer can stop a stream by throwing.
TEST_F(OpenAiStream, AFailingCallbackEndsTheStreamWithItsOwnError) {
  fake.on("POST", "/v1/chat/completions",
          AiFake::Script{200, "text/event-stream",
                         AiFake::whole(sse({R"({"choices":[{"delta":{"content":"a"}}]})",
                                            R"({"choices":[{"delta":{"content":"b"}}]})"})),
                         {}});
  auto p = create_openai_provider("k", fake.url() + "/v1", fake_settings(fake));
  int calls = 0;
  EXPECT_THROW(p->chat_stream(kHello, "m", std::nullopt,
                              [&](ChatStreamEvent) {
                                ++calls;
                                throw std::logic_error("window gone");
                              },
                              nullptr),
               std::logic_error);
  // The second chunk, "b", must not reach a callback that has already thrown, and neither may a
  // closing "done" event.
  EXPECT_EQ(calls, 1);
}

// A stream refused with 401 gives AI_005, unlike a plain chat, where the same status gives AI_002.
// Code that reacts to a wrong key has to know both.
TEST_F(OpenAiStream, ARefusedStreamIsAi005WithTheBody) {
  fake.on("POST", "/v1/chat/completions", AiFake::Script{401, "text/plain", AiFake::whole("bad key"), {}});
  auto p = create_openai_provider("k", fake.url() + "/v1", fake_settings(fake));
  Events ev;
  const AppError e = error_of([&] { p->chat_stream(kHello, "m", std::nullopt, ev.sink(), nullptr); });
  EXPECT_EQ(e.code(), "AI_005");
  EXPECT_EQ(e.message(), "Stream request failed: bad key");
  // A request refused from the start emits nothing, not even "done".
  EXPECT_TRUE(ev.list.empty());
}

TEST(OpenAiProvider, ToolRequestBodyHasTheExpectedBytes) {
  AiFake fake;
  // The shortest reply that ends a stream, as only the request matters in this test.
  fake.on("POST", "/v1/chat/completions",
          AiFake::Script{200, "text/event-stream", AiFake::whole("data: [DONE]\n"), {}});
  auto p = create_openai_provider("sk-1", fake.url() + "/v1", fake_settings(fake));
  // Covers the ways blocks turn into messages: two texts with a call, two results with a text, a
  // call alone, and an empty block list. The "ignored" texts must not be sent, since blocks
  // replace them.
  std::vector<ChatMessage> messages{
      {"system", "be brief", std::nullopt},
      {"assistant", "ignored",
       std::vector<ContentBlock>{ContentBlock::of_text("looking"), ContentBlock::of_text("more"),
                                 ContentBlock::of_tool_use({"t1", "run_sql", Json{{"sql", "select 1"}}})}},
      {"user", "ignored",
       std::vector<ContentBlock>{
           ContentBlock::of_tool_result({"t1", {ToolResultContent::Kind::Json, "", Json::array({1})}, false}),
           ContentBlock::of_tool_result({"t2", {ToolResultContent::Kind::Text, "oops", {}}, true}),
           ContentBlock::of_text("thanks")}},
      {"assistant", "ignored", std::vector<ContentBlock>{ContentBlock::of_tool_use({"t3", "x", Json::object()})}},
      {"user", "not sent", std::vector<ContentBlock>{}},
  };
  std::vector<ToolDefinition> tools{{"run_sql", "Runs SQL", Json{{"type", "object"}}}};
  Events ev;
  p->chat_stream_with_tools(messages, "gpt", 500, tools, ev.sink(), nullptr);
  const auto reqs = fake.requests();
  // Stops the test here if nothing was recorded, because reqs[0] is read next.
  ASSERT_EQ(reqs.size(), 1u);
  // Texts are joined with a blank line between them, and call arguments are sent as a string
  // holding JSON. Tool results become separate "tool" messages placed before the user's text
  // "thanks", and the array result is sent as the string "[1]". An assistant message with only a
  // call has content null. The message with no blocks is left out, and the error flag on "t2" is
  // not sent. Key order is part of the check.
  EXPECT_EQ(reqs[0].body,
            R"({"model":"gpt","messages":[{"role":"system","content":"be brief"},)"
            R"({"role":"assistant","content":"looking\n\nmore","tool_calls":[{"id":"t1","type":"function","function":{"name":"run_sql","arguments":"{\"sql\":\"select 1\"}"}}]},)"
            R"({"role":"tool","tool_call_id":"t1","content":"[1]"},{"role":"tool","tool_call_id":"t2","content":"oops"},)"
            R"({"role":"user","content":"thanks"},)"
            R"({"role":"assistant","content":null,"tool_calls":[{"id":"t3","type":"function","function":{"name":"x","arguments":"{}"}}]}],)"
            R"("stream":true,"max_tokens":500,"tools":[{"type":"function","function":{"name":"run_sql","description":"Runs SQL","parameters":{"type":"object"}}}]})");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // "[DONE]" without any finish reason still gives one done event, with no stop_reason key.
  EXPECT_EQ(ev.list, Json::parse(R"([{"type":"done","message_id":"","usage":null}])"));
}

TEST(OpenAiProvider, ChatAnswersAndFailures) {
  AiFake fake;
  // Five answers for the five chat calls below, used in this order; adding a call in between
  // shifts the later expectations.
  fake.on("POST", "/v1/chat/completions",
          std::vector<AiFake::Script>{
              {200, "application/json", AiFake::whole(R"({"choices":[{"message":{"content":"hey"}}],"usage":null})"), {}},
              {200, "application/json", AiFake::whole(R"({"choices":[]})"), {}},
              {401, "text/plain", AiFake::whole("no"), {}},
              {500, "text/plain", AiFake::whole("boom"), {}},
              {200, "application/json", AiFake::whole("not json"), {}}});
  auto p = create_openai_provider("", fake.url() + "/v1", fake_settings(fake));
  ChatResponse a = p->chat(kHello, "mine", std::nullopt);
  EXPECT_EQ(a.content, "hey");
  EXPECT_EQ(a.model, "mine");
  // A usage key that is present but null gives a default TokenUsage, while a reply with no usage
  // key, as in the next call, leaves the field unset.
  EXPECT_EQ(a.usage, TokenUsage{});
  // An empty "choices" list is not an error: the call returns normally.
  ChatResponse b = p->chat(kHello, "mine", 9);
  EXPECT_FALSE(b.usage);
  // Unlike the Ollama body, this one has no "stream" key for a plain chat; the limit of 9 appears
  // as "max_tokens".
  EXPECT_EQ(fake.requests()[1].body, R"({"model":"mine","messages":[{"role":"user","content":"hi"}],"max_tokens":9})");
  EXPECT_EQ(fake.requests()[1].header("Authorization"), "Bearer");  // the empty key; the space is trimmed on arrival
  AppError denied = error_of([&] { p->chat(kHello, "m", std::nullopt); });
  EXPECT_EQ(denied.code(), "AI_002");
  EXPECT_EQ(denied.message(), "Authentication failed: no");
  AppError failed = error_of([&] { p->chat(kHello, "m", std::nullopt); });
  EXPECT_EQ(failed.code(), "AI_003");
  EXPECT_EQ(failed.message(), "Request failed (500 Internal Server Error): boom");
  // Status 200 with a body that is not JSON fails with the same code as a 500 answer.
  EXPECT_EQ(error_of([&] { p->chat(kHello, "m", std::nullopt); }).code(), "AI_003");
}

TEST(OpenAiProvider, ModelsTestsAndKinds) {
  AiFake fake;
  // The entry without an id and the bare string "s" are skipped, and the rest keep the server's
  // order, so the result is "b", "a" and not sorted.
  fake.on("GET", "/api/v1/models",
          AiFake::Script{200, "application/json", AiFake::whole(R"({"data":[{"id":"b"},{"x":1},"s",{"id":"a"}]})"), {}});
  fake.on("GET", "/api/v1/key", AiFake::Script{200, "application/json", AiFake::whole("{}"), {}});
  auto router = create_openrouter_provider("k", fake_settings(fake), fake.url() + "/api/v1");
  EXPECT_EQ(router->list_models(), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(router->test_connection().success);
  // For OpenRouter the connection test asks the key address and not the model list, which is why
  // that route is registered separately.
  EXPECT_EQ(fake.count("/api/v1/key"), 1u);
  EXPECT_EQ(router->provider_type(), AiProviderType::OpenAi);
  EXPECT_FALSE(router->works_without_api_key());
  EXPECT_EQ(create_deepseek_provider("k")->provider_type(), AiProviderType::OpenAi);

  // The four checks that follow show that the answer depends on both kind and address: a custom
  // provider with this loopback address works without a key, a custom one without an address does
  // not, and an OpenAI one with the same loopback address does not either.
  auto local = create_custom_provider("", std::string("http://127.0.0.1:1234/v1"), {}, {});
  EXPECT_EQ(local->provider_type(), AiProviderType::Custom);
  EXPECT_TRUE(local->works_without_api_key());
  EXPECT_FALSE(create_custom_provider("", std::nullopt, {}, {})->works_without_api_key());
  EXPECT_FALSE(create_openai_provider("", std::string("http://127.0.0.1:1234/v1"))->works_without_api_key());

  // A single script, not a list, answers both requests to this path: the one from list_models and
  // the one from test_connection.
  fake.on("GET", "/v1/models", AiFake::Script{503, "text/plain", AiFake::whole("later"), {}});
  // "Bad Name" contains a space, which HTTP does not allow in a header name. It must not stop the
  // request or the valid "X-Org" header from being sent.
  auto p = create_custom_provider("k", fake.url() + "/v1", {{"X-Org", "7"}, {"Bad Name", "x"}}, fake_settings(fake));
  const AppError e = error_of([&] { p->list_models(); });
  EXPECT_EQ(e.message(), "Failed to list models: later");
  EXPECT_EQ(fake.requests().back().header("X-Org"), "7");
  // The same 503 that list_models throws as an AppError is returned here as a result with success
  // false, and the error text adds the status to the body.
  ProviderTestResult t = p->test_connection();
  EXPECT_FALSE(t.success);
  EXPECT_EQ(t.error, "HTTP 503 Service Unavailable: later");
}

}  // namespace
}  // namespace qv::ai
