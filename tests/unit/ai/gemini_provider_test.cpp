// The Gemini client against the loopback fake: streamGenerateContent chunks, made-up call ids,
// the stop reason worked out at the end, bodies, the model address and the model list.
#include <gtest/gtest.h>

#include "ai_test_util.hpp"
#include "providers/ai/gemini_provider.hpp"
#include "providers/ai/ollama_provider.hpp"

#include <set>

namespace qv::ai {
namespace {

using qv::test::AiFake;
using test::error_of;
using test::fake_settings;
using test::sse;

// Drives the Gemini client against an AiFake HTTP server that a test fills with scripted answers
// before it calls the provider. Streaming tests gather events and a possible error through
// test::collect, then compare them with expected JSON; the other tests look at returned values,
// thrown AppErrors and the requests the fake recorded. The id test skips HTTP and feeds chunks
// straight into the Gemini and Ollama parsers, while the body test calls gemini_body directly.
// Routes have to be registered before the call that needs them, since an unregistered path ends in
// an error.
const std::vector<ChatMessage> kHello{{"user", "hi", std::nullopt}};

TEST(GeminiStream, EdgeCasesGiveTheirEventSequences) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    const char* expected;
  };
  // In the first case the reply id stays "r1" although a later chunk says "r2", and usage comes
  // from the last chunk. In the second, STOP arrives before a further call, yet the stop reason is
  // "tool_use", so it can only be settled once the stream is over. A call with empty args gets no
  // tool_use_input_delta, and text in a part goes out before the call in the same part. The last
  // case has no stop_reason key at all, which the JSON comparison tells apart from null.
  const std::vector<Case> cases{
      {"text then STOP with usage",
       {R"({"responseId":"r1","candidates":[{"content":{"parts":[{"text":"Hel"}]}}]})",
        R"({"responseId":"r2","candidates":[{"content":{"parts":[{"text":"lo"}]}}]})",
        R"({"candidates":[{"content":{"parts":[]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":30,"totalTokenCount":42}})"},
       R"([{"type":"delta","content":"Hel"},{"type":"delta","content":"lo"},
           {"type":"done","message_id":"r1","usage":{"prompt_tokens":12,"completion_tokens":30,"total_tokens":42},"stop_reason":"end_turn"}])"},
      {"two calls without ids, then one with empty args",
       {R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"a","args":{"x":1}}},{"functionCall":{"name":"b","args":{"y":2}}}]},"finishReason":"STOP"}]})",
        R"({"candidates":[{"content":{"parts":[{"text":"t","functionCall":{"name":"c","args":{},"id":"given"}}]}}]})"},
       R"([{"type":"tool_use_start","id":"call_1","name":"a"},{"type":"tool_use_input_delta","id":"call_1","partial_json":"{\"x\":1}"},
           {"type":"tool_use_complete","id":"call_1","name":"a","input":{"x":1}},
           {"type":"tool_use_start","id":"call_2","name":"b"},{"type":"tool_use_input_delta","id":"call_2","partial_json":"{\"y\":2}"},
           {"type":"tool_use_complete","id":"call_2","name":"b","input":{"y":2}},
           {"type":"delta","content":"t"},{"type":"tool_use_start","id":"given","name":"c"},
           {"type":"tool_use_complete","id":"given","name":"c","input":{}},
           {"type":"done","message_id":"","usage":null,"stop_reason":"tool_use"}])"},
      {"MAX_TOKENS", {R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})"},
       R"([{"type":"done","message_id":"","usage":null,"stop_reason":"max_tokens"}])"},
      {"no finish reason, empty body", {}, R"([{"type":"done","message_id":"","usage":null}])"},
  };
  for (const auto& c : cases) {
    AiFake fake;
    // The body is cut rather than sent whole, so the events must not depend on where the network
    // splits a line. The extra data line has no newline at its end and an empty candidates list;
    // it must add no event and cause no error.
    fake.on("POST", "/v1beta/models/gemini-x:streamGenerateContent",
            AiFake::Script{200, "text/event-stream", AiFake::cut(sse(c.chunks) + "data: {\"candidates\":[]}", 11), {}});
    // The base address already carries "/v1beta"; the provider adds only "/models/..." to it.
    GoogleAiProvider p("key ", build_ai_http_client(fake_settings(fake)), fake.url() + "/v1beta");
    auto run = test::collect([&](ChatEventSink s) { p.chat_stream(kHello, "gemini-x", std::nullopt, s, nullptr); });
    EXPECT_FALSE(run.error) << c.name;
    EXPECT_EQ(run.events, Json::parse(c.expected)) << c.name << "\n" << run.events.dump();
    // The route was registered without a query, but the recorded target keeps it, so "?alt=sse"
    // can be checked here.
    EXPECT_EQ(fake.requests().at(0).target, "/v1beta/models/gemini-x:streamGenerateContent?alt=sse");
    EXPECT_EQ(fake.requests().at(0).header("x-goog-api-key"), "key");  // the trailing space is trimmed on arrival
  }
}

// Made-up ids never equal an id the service gives in the same reply, in the same chunk or a later
// one, and a repeated given id is replaced; Gemini and Ollama alike.
TEST(MadeUpCallIds, IdsOfOneReplyAreUniqueAgainstTheGivenOnes) {
  // Builds one Gemini chunk holding all the given calls as parts of a single candidate. The id is
  // copied only when present, because a missing id is what makes the parser invent one.
  auto gemini = [](const Json& calls) {
    Json parts = Json::array();
    for (const auto& c : calls) {
      Json call = {{"name", c["name"]}, {"args", Json::object()}};
      if (c.contains("id")) call["id"] = c["id"];
      parts.push_back({{"functionCall", call}});
    }
    // The additional pair of braces matters: it makes "candidates" an array with one object in it,
    // not an object.
    return Json{{"candidates", {{{"content", {{"parts", parts}}}}}}};
  };
  // Builds the same calls as one Ollama line. "done" is false so that the first line does not end
  // the reply before the second is parsed.
  auto ollama = [](const Json& calls) {
    Json list = Json::array();
    for (const auto& c : calls) {
      Json call = {{"function", {{"name", c["name"]}, {"arguments", Json::object()}}}};
      if (c.contains("id")) call["id"] = c["id"];
      list.push_back(call);
    }
    return Json{{"message", {{"role", "assistant"}, {"content", ""}, {"tool_calls", list}}}, {"done", false}};
  };
  // Chunk 1: a call without id and one the service names "call_1"; chunk 2: "call_2" given (the
  // id made up for the first call), "call_1" given again, and one more without id.
  const std::vector<Json> chunks{
      Json::parse(R"([{"name":"a"},{"name":"b","id":"call_1"}])"),
      Json::parse(R"([{"name":"c","id":"call_2"},{"name":"d","id":"call_1"},{"name":"e"}])"),
  };
  // Both services run through the same two chunks and the same checks, each pass with new parsers
  // and new id state.
  for (const bool is_gemini : {true, false}) {
    test::Events events;
    GeminiStreamParser g{MadeUpCallIds{}};
    OllamaStreamParser o{MadeUpCallIds{}};
    for (const Json& p : chunks) {
      if (is_gemini) {
        // One parser takes both chunks, which is what lets it remember the ids used in the first
        // while it reads the second.
        g.parse_chunk(gemini(p), events.sink());
      } else {
        o.parse_line(ollama(p), events.sink());
      }
    }
    std::vector<std::pair<std::string, std::string>> completed;  // (id, name)
    for (const Json& e : events.list) {
      if (e["type"] == "tool_use_complete") completed.emplace_back(e["id"], e["name"]);
    }
    // Two calls from the first chunk and three from the second. The check has to be an ASSERT, as
    // the indexes below would otherwise run past a shorter list.
    ASSERT_EQ(completed.size(), 5u) << events.list.dump();
    std::set<std::string> ids;
    // insert() reports false in .second when the id is already in the set, so a duplicate fails
    // right at the call that repeats it.
    for (const auto& [id, name] : completed) EXPECT_TRUE(ids.insert(id).second) << id << " " << events.list.dump();
    EXPECT_EQ(completed[1], (std::pair<std::string, std::string>{"call_1", "b"}));  // the given id kept
    // "a" comes before "b", and "call_1" would be the first invented id. Getting this right means
    // looking at the ids given anywhere in the chunk before inventing one: "a" becomes "call_2"
    // and "b" keeps "call_1". When the next chunk brings "call_2" and "call_1" again, those are
    // the ones replaced, as events with the earlier ids have already gone out.
    EXPECT_NE(completed[0].first, "call_1");
  }
}

// A failure can arrive inside a reply whose HTTP status is 200. The parser has to turn the "error"
// object into an AppError that carries only its message, not the code or status beside it.
TEST(GeminiStream, AnErrorChunkFailsWithItsMessage) {
  AiFake fake;
  fake.on("POST", "/v1beta/models/g:streamGenerateContent",
          AiFake::Script{200, "text/event-stream",
                         AiFake::whole(sse({R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})",
                                            R"({"error":{"code":500,"message":"Internal error","status":"INTERNAL"}})"})),
                         {}});
  GoogleAiProvider p("k", build_ai_http_client(fake_settings(fake)), fake.url() + "/v1beta");
  auto run = test::collect([&](ChatEventSink s) { p.chat_stream(kHello, "g", std::nullopt, s, nullptr); });
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->code(), "AI_005");
  EXPECT_EQ(run.error->message(), "Internal error");
  // Text delivered before the error stays delivered, and no "done" event follows it, so a consumer
  // must not wait for one after a failure.
  EXPECT_EQ(run.events, Json::parse(R"([{"type":"delta","content":"a"}])"));
}

// Guards against a model name changing the path, query or fragment of the address. Slash, question
// mark, equals sign and hash are encoded, dots stay as they are, and the ":generateContent" suffix
// is added after encoding so that its colon survives.
TEST(GeminiProvider, TheModelNameIsOnePercentEncodedSegment) {
  AiFake fake;
  GoogleAiProvider p("k", build_ai_http_client(fake_settings(fake)), fake.url() + "/v1beta");
  // No route is registered, so the call must fail; the fake still records the request, and its
  // target is what counts here.
  EXPECT_EQ(error_of([&] { p.chat(kHello, "../../x?key=1#f", std::nullopt); }).code(), "AI_003");
  EXPECT_EQ(fake.requests().at(0).target, "/v1beta/models/..%2F..%2Fx%3Fkey%3D1%23f:generateContent");
}

TEST(GeminiProvider, BodiesWithBlocksAndPlain) {
  // One conversation serves both modes of gemini_body. It has two system messages, a call "id1" to
  // "q", results with a known, an unknown and an empty id, and a message whose only block is empty
  // text.
  const std::vector<ChatMessage> conversation{
      {"system", "one", std::nullopt},
      {"system", "two", std::nullopt},
      {"assistant", "plain", std::vector<ContentBlock>{ContentBlock::of_tool_use({"id1", "q", Json::object()})}},
      {"user", "plain",
       std::vector<ContentBlock>{ContentBlock::of_tool_result({"id1", {ToolResultContent::Kind::Text, "ok", {}}, false}),
                                 ContentBlock::of_tool_result({"zz", {ToolResultContent::Kind::Json, "", Json{{"a", 1}}}, false}),
                                 ContentBlock::of_tool_result({"", {ToolResultContent::Kind::Json, "", Json::array()}, true})}},
      {"user", "kept plain", std::vector<ContentBlock>{ContentBlock::of_text("")}},
  };
  // With blocks, a result finds its function name through the earlier call with the same id: "id1"
  // gives "q", "zz" gives an empty name, and an empty id is left out. Text and arrays are wrapped
  // as {"result":...}, while a JSON object is sent as it is. Only the first system message is
  // used, the message with the empty text block disappears, and the error flag leaves no mark. The
  // comparison is on text, so key order counts too.
  EXPECT_EQ(gemini_body(conversation, 500, {{"q", "Q", Json{{"type", "object"}}}}, true),
            R"({"contents":[{"role":"model","parts":[{"functionCall":{"name":"q","args":{},"id":"id1"}}]},)"
            R"({"role":"user","parts":[{"functionResponse":{"name":"q","response":{"result":"ok"},"id":"id1"}},)"
            R"({"functionResponse":{"name":"","response":{"a":1},"id":"zz"}},{"functionResponse":{"name":"","response":{"result":[]}}}]}],)"
            R"("systemInstruction":{"parts":[{"text":"one"}]},"generationConfig":{"maxOutputTokens":500},)"
            R"("tools":[{"functionDeclarations":[{"name":"q","description":"Q","parameters":{"type":"object"}}]}]})");
  // Without blocks the plain text of each message is sent, so "kept plain" now appears. No token
  // limit and no tools mean that "generationConfig" and "tools" are absent rather than empty.
  EXPECT_EQ(gemini_body(conversation, std::nullopt, {}, false),
            R"({"contents":[{"role":"model","parts":[{"text":"plain"}]},{"role":"user","parts":[{"text":"plain"}]},)"
            R"({"role":"user","parts":[{"text":"kept plain"}]}],"systemInstruction":{"parts":[{"text":"one"}]}})");
}

TEST(GeminiProvider, ChatModelsAndFailures) {
  AiFake fake;
  // A list of scripts answers successive requests in order: the first chat succeeds, the second is
  // refused. The order of the calls below depends on it.
  fake.on("POST", "/v1beta/models/g:generateContent",
          std::vector<AiFake::Script>{
              {200, "application/json", AiFake::whole(R"({"candidates":[{"content":{"parts":[{"text":"hi"},{"text":"x"}]}}],"usageMetadata":{"promptTokenCount":1}})"), {}},
              {401, "text/plain", AiFake::whole("nope"), {}}});
  fake.on("GET", "/v1beta/models",
          std::vector<AiFake::Script>{
              {200, "application/json", AiFake::whole(R"({"models":[{"name":"models/gemini-a"},{"name":"models/text-b"},{"name":"gemini-c"},{"name":"models/"}]})"), {}},
              {404, "text/plain", AiFake::whole("gone"), {}}});
  GoogleAiProvider p("k", build_ai_http_client(fake_settings(fake)), fake.url() + "/v1beta");
  ChatResponse r = p.chat(kHello, "g", std::nullopt);
  // Only the text of the first part is returned; the second part, "x", is not appended.
  EXPECT_EQ(r.content, "hi");
  // Missing counts become 0, and the total is not worked out from the others: a prompt count of 1
  // alone gives {1, 0, 0}.
  EXPECT_EQ(r.usage, (TokenUsage{1, 0, 0}));
  AppError denied = error_of([&] { p.chat(kHello, "g", std::nullopt); });
  EXPECT_EQ(denied.code(), "AI_003");
  EXPECT_EQ(denied.message(), "Request failed (401 Unauthorized): nope");
  // The "models/" prefix is removed when present, so "gemini-c" passes without it. "text-b" is
  // filtered out, and so is the name that is empty once its prefix is gone.
  EXPECT_EQ(p.list_models(), (std::vector<std::string>{"gemini-a", "gemini-c"}));
  EXPECT_EQ(error_of([&] { p.list_models(); }).message(), "List models failed (404 Not Found): gone");
}

}  // namespace
}  // namespace qv::ai
