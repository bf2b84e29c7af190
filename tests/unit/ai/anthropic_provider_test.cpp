// The Anthropic client against the loopback fake: Messages events from message_start to
// message_stop, usage merges, content blocks in every body, errors inside the stream.
#include <gtest/gtest.h>

#include "ai_test_util.hpp"
#include "providers/ai/anthropic_provider.hpp"

namespace qv::ai {
namespace {

using qv::test::AiFake;
using test::error_of;
using test::fake_settings;

// With nullopt for the blocks the text goes out as a plain string, "content":"hi", as the body
// check further down shows.
const std::vector<ChatMessage> kHello{{"user", "hi", std::nullopt}};

// An SSE body with "event:" lines, as the service writes it.
std::string events(const std::vector<std::string>& payloads) {
  // The event name is read from the payload's own "type", so each payload must be valid JSON or
  // the parse throws. The "event:" lines are there for the client to skip over.
  std::string out;
  for (const auto& p : payloads) {
    out += "event: " + Json::parse(p).value("type", std::string("x")) + "\ndata: " + p + "\n\n";
  }
  return out;
}

// Scripts the fake, runs one chat_stream against it and returns the collected events together with
// the error, if one was thrown. A cut of 0 sends the body whole; any other value goes to
// AiFake::cut.
test::StreamOutcome stream(AiFake& fake, const std::string& body, std::size_t cut = 0) {
  fake.on("POST", "/v1/messages",
          AiFake::Script{200, "text/event-stream", cut ? AiFake::cut(body, cut) : AiFake::whole(body), {}});
  // The blanks around the key and the slash after the URL are deliberate input: the client has to
  // trim the first and must not ask for "//v1/messages", which the fake has no script for.
  auto p = create_anthropic_provider(" key ", fake.url() + "/", fake_settings(fake));
  return test::collect([&](ChatEventSink sink) { p->chat_stream(kHello, "claude", std::nullopt, sink, nullptr); });
}

// The output count of 1 is provisional: a later message_delta replaces it, while the input count
// of 10 stays.
const char* kStart = R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":10,"output_tokens":1}}})";
const char* kStop = R"({"type":"message_stop"})";

TEST(AnthropicStream, EdgeCasesGiveTheirEventSequences) {
  // The name only labels failures, and expected is JSON text that is parsed before comparing, so
  // its layout does not matter.
  struct Case {
    const char* name;
    std::vector<std::string> events;
    const char* expected;
  };
  // In the first case the ping and the empty text give no event, and the usage merges 10 input
  // tokens from the start with 25 from message_delta, not 1, to a total of 35. In the second, the
  // fragments join to {"k":2} and replace the input sent with the start; the fragment for index 5
  // and the stop for index 3 match no open block and are dropped. In the third, a block without
  // fragments and one with unreadable fragments both complete with {}, events without an index
  // still belong together, and the stop reason "refusal" is left out of the done event.
  const std::vector<Case> cases{
      {"text reply with merged usage",
       {kStart, R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        R"({"type":"ping"})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"é"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})",
        R"({"type":"content_block_stop","index":0})",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":25}})", kStop},
       R"([{"type":"delta","content":"a"},{"type":"delta","content":"é"},
           {"type":"done","message_id":"msg_1","usage":{"prompt_tokens":10,"completion_tokens":25,"total_tokens":35},"stop_reason":"end_turn"}])"},
      {"tool use from fragments",
       {R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tu","name":"q","input":{"x":1}}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":""}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"k\":"}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"2}"}})",
        R"({"type":"content_block_delta","index":5,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
        R"({"type":"content_block_stop","index":1})", R"({"type":"content_block_stop","index":3})",
        R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})", kStop},
       R"([{"type":"tool_use_start","id":"tu","name":"q"},
           {"type":"tool_use_input_delta","id":"tu","partial_json":""},
           {"type":"tool_use_input_delta","id":"tu","partial_json":"{\"k\":"},
           {"type":"tool_use_input_delta","id":"tu","partial_json":"2}"},
           {"type":"tool_use_complete","id":"tu","name":"q","input":{"k":2}},
           {"type":"done","message_id":"","usage":null,"stop_reason":"tool_use"}])"},
      {"stopped without fragments, bad fragments, unknown stop reason",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"a","name":"n"}})",
        R"({"type":"content_block_stop","index":0})",
        R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"b","name":"n"}})",
        R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{bad"}})",
        R"({"type":"content_block_stop"})", R"({"type":"message_delta","delta":{"stop_reason":"refusal"}})", kStop},
       R"([{"type":"tool_use_start","id":"a","name":"n"},{"type":"tool_use_complete","id":"a","name":"n","input":{}},
           {"type":"tool_use_start","id":"b","name":"n"},{"type":"tool_use_input_delta","id":"b","partial_json":"{bad"},
           {"type":"tool_use_complete","id":"b","name":"n","input":{}},
           {"type":"done","message_id":"","usage":null}])"},
  };
  for (const auto& c : cases) {
    // A new fake for each case keeps the request count at 1 and the scripts apart.
    AiFake fake;
    // The prefix must have no effect. It holds a comment line and a "data:" line without the blank
    // after the colon; if that message_stop were taken, the reply would be finished before the
    // first event of the case.
    const std::string body = ": keep-alive\ndata:{\"type\":\"message_stop\"}\n" + events(c.events);
    // A cut other than 0 has the body arrive in pieces, so lines have to be put together again
    // before they are parsed.
    test::StreamOutcome run = stream(fake, body, 9);
    EXPECT_FALSE(run.error) << c.name << (run.error ? run.error->message() : "");
    EXPECT_EQ(run.events, Json::parse(c.expected)) << c.name << "\n" << run.events.dump();
    ASSERT_EQ(fake.requests().size(), 1u);
    // The key was handed over as " key ", and the header must carry it without the blanks.
    EXPECT_EQ(fake.requests()[0].header("x-api-key"), "key");
    EXPECT_EQ(fake.requests()[0].header("anthropic-version"), "2023-06-01");
  }
}

TEST(AnthropicStream, AnErrorEventFailsWithTheServiceMessage) {
  AiFake fake;
  // The error event ends the call with the service's own message. The text before it has already
  // reached the sink and stays there, and the message_stop behind it gives no done event.
  test::StreamOutcome run = stream(
      fake, events({kStart, R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"par"}})",
                    R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", kStop}));
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->code(), "AI_005");
  EXPECT_EQ(run.error->message(), "Overloaded");
  EXPECT_EQ(run.events, Json::parse(R"([{"type":"delta","content":"par"}])"));
}

TEST(AnthropicStream, ABodyEndingBeforeMessageStopFails) {
  AiFake fake;
  // The final message_stop has no newline, so the line is never complete and does not count. The
  // body then ends without a stop, which is a failure even though text was received, and no done
  // event is sent.
  test::StreamOutcome run = stream(
      fake, events({kStart, R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"par"}})"}) +
                "data: {\"type\":\"message_stop\"}");  // the last line never ends
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->code(), "AI_005");
  EXPECT_EQ(run.events, Json::parse(R"([{"type":"delta","content":"par"}])"));
}

TEST(AnthropicProvider, BodiesCarryBlocksSystemAndLimits) {
  AiFake fake;
  // The answer has two text blocks and a negative output count; the checks below show how both are
  // read.
  fake.on("POST", "/v1/messages",
          AiFake::Script{200, "application/json",
                         AiFake::whole(R"({"content":[{"type":"text","text":"hey"},{"type":"text","text":"no"}],"usage":{"input_tokens":4,"output_tokens":-1}})"),
                         {}});
  auto p = create_anthropic_provider("k", fake.url(), fake_settings(fake));
  // Covers what the request body does with each kind of message. Where a list of blocks is present
  // it replaces the text, so no "x" reaches the service, and an empty list is sent as an empty
  // array and not as the text.
  const std::vector<ChatMessage> conversation{
      {"system", "first", std::nullopt},
      {"system", "second", std::nullopt},
      {"assistant", "x",
       std::vector<ContentBlock>{ContentBlock::of_text("t"), ContentBlock::of_tool_use({"u1", "q", Json{{"a", 1}}})}},
      {"user", "x",
       std::vector<ContentBlock>{
           ContentBlock::of_tool_result({"u1", {ToolResultContent::Kind::Json, "", Json{{"rows", 2}}}, false})}},
      {"user", "x", std::vector<ContentBlock>{}},
  };
  ChatResponse r = p->chat(conversation, "c", std::nullopt);
  // The first text block alone makes the content.
  EXPECT_EQ(r.content, "hey");
  // The count of -1 is taken as 0, so the total is 4 + 0 = 4 and not 3.
  EXPECT_EQ(r.usage, (TokenUsage{4, 0, 4}));
  // The body is compared as text, so the order of members counts too. The system message leaves
  // the conversation for its own member, where the last of the two wins; the JSON tool result is
  // sent as a string holding JSON; and nullopt for the limit becomes 2048.
  EXPECT_EQ(fake.requests()[0].body,
            R"({"model":"c","messages":[{"role":"assistant","content":[{"type":"text","text":"t"},{"type":"tool_use","id":"u1","name":"q","input":{"a":1}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"u1","content":"{\"rows\":2}","is_error":false}]},)"
            R"({"role":"user","content":[]}],"max_tokens":2048,"system":"second"})");
  // Replaces the JSON script on the same path. A lone message_stop is enough to let the streamed
  // call end.
  fake.on("POST", "/v1/messages", AiFake::Script{200, "text/event-stream", AiFake::whole(events({kStop})), {}});
  std::vector<ToolDefinition> tools{{"q", "Query", Json{{"type", "object"}}}};
  // The outcome is not looked at, as this call is made for its request body: the limit of 500 is
  // passed through, stream is true and the tool's schema is sent as input_schema.
  test::collect([&](ChatEventSink s) { p->chat_stream_with_tools(kHello, "c", 500, tools, s, nullptr); });
  EXPECT_EQ(fake.requests()[1].body,
            R"({"model":"c","messages":[{"role":"user","content":"hi"}],"max_tokens":500,"stream":true,)"
            R"("tools":[{"name":"q","description":"Query","input_schema":{"type":"object"}}]})");
}

TEST(AnthropicProvider, FailuresModelsAndTest) {
  AiFake fake;
  // A list of scripts is used up in order, one for each request, so the calls below must stay in
  // the order of these answers.
  fake.on("POST", "/v1/messages",
          std::vector<AiFake::Script>{{401, "text/plain", AiFake::whole("bad key"), {}},
                                      {429, "text/plain", AiFake::whole("slow"), {}}});
  // The first answer has an entry without an id, which is skipped, and the second has no "data" at
  // all, which gives an empty list and not an error.
  fake.on("GET", "/v1/models",
          std::vector<AiFake::Script>{{200, "application/json", AiFake::whole(R"({"data":[{"id":"a"},{"n":1},{"id":"b"}]})"), {}},
                                      {200, "application/json", AiFake::whole(R"({})"), {}},
                                      {500, "text/plain", AiFake::whole("down"), {}}});
  auto p = create_anthropic_provider("k", fake.url(), fake_settings(fake));
  // For a plain chat a 401 has its own code and wording, while the 429 after it gets the general
  // text with the status phrase.
  AppError denied = error_of([&] { p->chat(kHello, "c", std::nullopt); });
  EXPECT_EQ(denied.code(), "AI_002");
  EXPECT_EQ(denied.message(), "Authentication failed: bad key");
  AppError limited = error_of([&] { p->chat(kHello, "c", std::nullopt); });
  EXPECT_EQ(limited.message(), "Request failed (429 Too Many Requests): slow");
  fake.on("POST", "/v1/messages", AiFake::Script{401, "text/plain", AiFake::whole("bad key"), {}});
  // The same 401 on a streamed call comes out as AI_005 with the stream wording, not as AI_002.
  AppError stream_denied = error_of([&] { p->chat_stream(kHello, "c", std::nullopt, [](ChatStreamEvent) {}, nullptr); });
  EXPECT_EQ(stream_denied.code(), "AI_005");
  EXPECT_EQ(stream_denied.message(), "Stream request failed: bad key");
  EXPECT_EQ(p->list_models(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(p->list_models().empty());
  EXPECT_EQ(error_of([&] { p->list_models(); }).message(), "Failed to list Anthropic models: down");
  // Requests 0 to 2 are the two chats and the stream, so 3 is the first model listing.
  EXPECT_EQ(fake.requests()[3].target, "/v1/models?limit=1000");
  fake.on("GET", "/v1/models", AiFake::Script{200, "application/json", AiFake::whole("{}"), {}});
  EXPECT_TRUE(p->test_connection().success);
  // The connection test uses the same path but asks for a single model.
  EXPECT_EQ(fake.requests().back().target, "/v1/models?limit=1");
  EXPECT_FALSE(p->works_without_api_key());
}

}  // namespace
}  // namespace qv::ai
