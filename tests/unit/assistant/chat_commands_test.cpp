// Chats through assistant_chat_send against the loopback fake: events on the chat's stream in
// order, what the store keeps, the request bodies sent (transcripts, repaired history), the loop
// limit, tool_use without calls, failing model calls, cancellation and conversation binding.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <set>
#include <new>
#include <thread>

#include "assistant_support.hpp"
#include "services/app_services.hpp"
#include "services/assistant/chat_service.hpp"

namespace qv {
namespace {

using test::AiFake;
using test::finish_chunk;
using test::sse_script;
using test::text_chunk;
using test::tool_chunk;

const std::string kPath = "/v1/chat/completions";

// Tools that answer with their name and input, and count their runs.
class EchoTools final : public assistant::ChatToolSet {
 public:
  std::vector<ai::ToolDefinition> definitions() const override {
    return {{"execute_statement", "run", Json::object()}, {"list_tables", "list", Json::object()}};
  }
  std::optional<assistant::ToolCallOutput> run(const std::string& name, const Json& input) const override {
    if (name == "explode") throw std::bad_alloc();
    if (name != "execute_statement" && name != "list_tables") return std::nullopt;
    ++runs;
    assistant::ToolCallOutput out;
    out.content.kind = ai::ToolResultContent::Kind::Json;
    out.content.json = {{"tool", name}, {"input", input}};
    return out;
  }
  mutable int runs = 0;
};

class EchoSource final : public assistant::ChatToolSource {
 public:
  assistant::ChatToolMode open(const std::string& connection_id, const std::optional<std::string>&) override {
    if (connection_id == "missing") throw make_app_error(ErrorCode::CONN_002, "Failed to get connection: missing");
    return {std::string("SQLite"), assistant::ToolFamilyHint::Sql, tools};
  }
  std::shared_ptr<EchoTools> tools = std::make_shared<EchoTools>();
};

class Chats : public ::testing::Test {
 protected:
  Chats() : ipc(test::ai_options(fake)) {
    fake.on("GET", "/v1/models", AiFake::Script{200, "application/json", AiFake::whole("{}"), {}});
    ipc.ok("assistant_provider_configs_create", {{"data", {{"provider_type", "openai"}, {"api_key", "sk-test-k"}}}});
    ipc.app().services()->assistant->set_tool_source(source);
  }
  Json request(const std::string& stream, const std::string& message, const Json& extra = Json::object()) {
    Json r = {{"stream_id", stream}, {"provider_type", "openai"}, {"model", "gpt-x"}, {"message", message}};
    for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
    return r;
  }
  test::IpcAnswer chat(const Json& r) { return ipc.call("assistant_chat_send", {{"request", r}}); }
  Json messages(const std::string& conversation) {
    return ipc.ok("assistant_conversations_messages_list", {{"conversationId", conversation}});
  }

  AiFake fake;
  test::IpcHarness ipc;
  std::shared_ptr<EchoSource> source = std::make_shared<EchoSource>();
};

TEST_F(Chats, PlainChatStreamsStoresAndNamesTheConversation) {
  const Json usage = {{"prompt_tokens", 5}, {"completion_tokens", 2}, {"total_tokens", 7}};
  fake.on("POST", kPath, sse_script({text_chunk("Hel"), text_chunk("lo"), finish_chunk("stop", usage)}));
  Json context = {{"database", "shop"}, {"tables", {{{"name", "users"}, {"columns", Json::array()}}}}};
  auto answer = chat(request("s1", "  Hi there  ", {{"context", context}, {"system_prompt", nullptr}}));
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(test::keys_of(answer.value),
            (std::vector<std::string>{"conversation_id", "message_id", "content", "model", "usage"}));
  EXPECT_EQ(answer.value["content"], "Hello");
  EXPECT_EQ(answer.value["usage"], usage);
  const std::string conversation = answer.value["conversation_id"];

  auto events = test::stream_events(*ipc.host, "s1");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], Json({{"type", "delta"}, {"content", "Hel"}}));
  EXPECT_EQ(events[1], Json({{"type", "delta"}, {"content", "lo"}}));
  EXPECT_EQ(events[2], Json({{"type", "done"}, {"message_id", answer.value["message_id"]}, {"usage", usage},
                             {"stop_reason", "end_turn"}}));

  Json body = test::bodies(fake, kPath).at(0);
  EXPECT_EQ(body["model"], "gpt-x");
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("## Database Schema\n\nDatabase: shop\n\n### users\n"),
            std::string::npos);
  EXPECT_EQ(body["messages"][1], Json({{"role", "user"}, {"content", "  Hi there  "}}));
  EXPECT_FALSE(body.contains("tools"));

  Json stored = messages(conversation);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["role"], "user");
  EXPECT_EQ(stored[1]["id"], answer.value["message_id"]);
  EXPECT_EQ(stored[1]["content"], "Hello");
  EXPECT_FALSE(stored[1].contains("blocks"));
  Json list = ipc.ok("assistant_conversations_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["title"], "Hi there");
  EXPECT_FALSE(list[0].contains("connection_id"));

  // Continuing: the history goes along; no usage reported gives null.
  fake.on("POST", kPath, sse_script({text_chunk("again"), finish_chunk("stop")}));
  auto second = chat(request("s2", "more", {{"conversation_id", conversation}}));
  ASSERT_TRUE(second.ok);
  EXPECT_TRUE(second.value["usage"].is_null());
  EXPECT_EQ(test::bodies(fake, kPath).at(1)["messages"].size(), 4u);
  EXPECT_EQ(test::stream_events(*ipc.host, "s2").back(),
            Json({{"type", "done"}, {"message_id", second.value["message_id"]}, {"usage", nullptr}, {"stop_reason", "end_turn"}}));
  EXPECT_TRUE(ipc.ok("assistant_conversations_delete", {{"conversationId", conversation}}).is_null());
  EXPECT_TRUE(messages(conversation).empty());
}

TEST_F(Chats, ToolChatRunsTheCallsAndStoresEveryBlock) {
  fake.on("POST", kPath,
          std::vector{sse_script({text_chunk("a"), tool_chunk(0, "c1", "list_tables", "{}"), finish_chunk("tool_calls",
                                  {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}})}),
                      sse_script({tool_chunk(0, "c2", "execute_statement", R"({"statement":"SELECT 1"})"),
                                  tool_chunk(1, "c3", "find_documents", "{}"), finish_chunk("tool_calls")}),
                      sse_script({text_chunk("b"), finish_chunk("stop", {{"prompt_tokens", 10}, {"completion_tokens", 5},
                                                                         {"total_tokens", 99}})})});
  auto answer = chat(request("t1", "count users", {{"connection_id", "conn-a"}, {"database", "main"}}));
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["content"], "ab");
  EXPECT_EQ(answer.value["usage"], Json({{"prompt_tokens", 11}, {"completion_tokens", 6}, {"total_tokens", 17}}));
  EXPECT_EQ(source->tools->runs, 2);

  auto b = test::bodies(fake, kPath);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0]["tools"].size(), 2u);
  EXPECT_NE(b[0]["messages"][0]["content"].get<std::string>().find("browsing a SQLite database"), std::string::npos);
  // The third turn sees both result messages, the unknown tool answered with the list.
  const Json& last = b[2]["messages"];
  ASSERT_EQ(last.size(), 7u);
  EXPECT_EQ(last[3]["role"], "tool");
  EXPECT_EQ(last[6]["role"], "tool");
  EXPECT_EQ(last[6]["content"], "Unknown tool 'find_documents'. Available: execute_statement, list_tables.");

  auto events = test::stream_events(*ipc.host, "t1");
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"delta", "tool_use_start", "tool_use_input_delta", "tool_use_complete",
                                             "tool_use_start", "tool_use_input_delta", "tool_use_start",
                                             "tool_use_input_delta", "tool_use_complete", "tool_use_complete", "delta",
                                             "done"}));
  EXPECT_EQ(events.back()["stop_reason"], "end_turn");

  Json stored = messages(answer.value["conversation_id"]);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1]["content"], "a\n\nb");
  std::vector<std::string> kinds;
  for (const auto& block : stored[1]["blocks"]) kinds.push_back(block["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"text", "tool_use", "tool_result", "tool_use", "tool_use", "tool_result",
                                             "tool_result", "text"}));
  Json list = ipc.ok("assistant_conversations_list", {{"connectionId", "conn-a"}, {"database", "main"}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["connection_id"], "conn-a");
  EXPECT_TRUE(ipc.ok("assistant_conversations_list", {{"connectionId", "conn-b"}}).empty());

  // The conversation is bound to conn-a and main.
  const std::string id = answer.value["conversation_id"];
  Json other = ipc.err("assistant_chat_send", {{"request", request("t2", "x", {{"conversation_id", id}, {"connection_id", "conn-b"}})}});
  EXPECT_EQ(other["code"], "AI_010");
  EXPECT_EQ(other["message"], "Conversation '" + id + "' is scoped to connection 'conn-a'. Start a new conversation to chat "
                              "with connection 'conn-b'.");
  Json db = ipc.err("assistant_chat_send", {{"request", request("t2", "x", {{"conversation_id", id}, {"database", "aux"}})}});
  EXPECT_EQ(db["code"], "AI_010");
  EXPECT_TRUE(test::stream_events(*ipc.host, "t2").empty());
  EXPECT_EQ(messages(id).size(), 2u);
}

TEST_F(Chats, LoopLimitToolUseWithoutCallsAndFailingCallsEndWithAnErrorEvent) {
  struct Case {
    std::vector<AiFake::Script> scripts;
    const char* code;
    const char* message;
    std::size_t calls;
  };
  const std::vector<Case> cases{
      {{sse_script({tool_chunk(0, "x", "list_tables", "{}"), finish_chunk("tool_calls")})},
       "AI_005", "Agentic loop exceeded 8 iterations without converging.", 8},
      {{sse_script({text_chunk("hm"), finish_chunk("tool_calls")})},
       "AI_005", "Provider reported stop_reason=tool_use with no tool blocks.", 1},
      {{AiFake::Script{500, "text/plain", AiFake::whole("overloaded"), {}}}, "AI_005", nullptr, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string stream = "e" + std::to_string(n++);
    fake.on("POST", kPath, c.scripts);
    const std::size_t before = test::bodies(fake, kPath).size();
    auto answer = chat(request(stream, "go", {{"connection_id", "conn-a"}}));
    ASSERT_FALSE(answer.ok) << stream;
    EXPECT_EQ(answer.value["code"], c.code);
    if (c.message) {
      EXPECT_EQ(answer.value["message"], c.message);
    }
    EXPECT_EQ(test::bodies(fake, kPath).size() - before, c.calls) << stream;
    auto events = test::stream_events(*ipc.host, stream);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "error");
    EXPECT_EQ(events.back()["message"], "[" + answer.value["code"].get<std::string>() + "] " +
                                            answer.value["message"].get<std::string>());
    for (const auto& e : events) EXPECT_NE(e["type"], "done");
  }
  // Only the user messages stayed.
  for (const auto& conv : ipc.ok("assistant_conversations_list")) {
    Json stored = messages(conv["id"]);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["role"], "user");
  }
  // Errors before the model call emit nothing: an unknown connection, no configuration.
  EXPECT_EQ(ipc.err("assistant_chat_send", {{"request", request("q1", "x", {{"connection_id", "missing"}})}})["code"], "CONN_002");
  Json none = ipc.err("assistant_chat_send", {{"request", request("q2", "x", {{"provider_type", "anthropic"}})}});
  EXPECT_EQ(none["message"], "No config found for provider: anthropic");
  EXPECT_TRUE(test::stream_events(*ipc.host, "q1").empty());
  EXPECT_TRUE(test::stream_events(*ipc.host, "q2").empty());
  auto undecodable = ipc.call("assistant_chat_send", {{"request", {{"streamId", "x"}, {"provider_type", "openai"}}}});
  EXPECT_EQ(undecodable.value, "invalid args `request` for command `assistant_chat_send`: missing field `stream_id`");
}

TEST_F(Chats, CancelMidStreamStoresThePartialAnswerAndTheNextChatSendsTheRepairedHistory) {
  // First chat: a turn that reports a call but ends without tool_use (the call is never run).
  fake.on("POST", kPath, sse_script({tool_chunk(0, "orphan-1", "list_tables", "{}"), finish_chunk("stop")}));
  auto first = chat(request("c0", "look", {{"connection_id", "conn-a"}}));
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(source->tools->runs, 0);
  const std::string conversation = first.value["conversation_id"];

  // Second chat: a slow stream, cancelled after its first piece.
  std::string slow = "data: " + text_chunk("part").dump() + "\n\n";
  std::vector<AiFake::Piece> pieces{{slow, {}}};
  for (int i = 0; i < 50; ++i) pieces.push_back({"data: " + text_chunk("x").dump() + "\n\n", std::chrono::milliseconds(200)});
  fake.on("POST", kPath, AiFake::Script{200, "text/event-stream", pieces, {}});
  auto running = std::async(std::launch::async, [&] {
    return chat(request("c1", "next", {{"conversation_id", conversation}, {"connection_id", "conn-a"}}));
  });
  ASSERT_TRUE(ipc.host->wait_for_event("assistant://stream/c1", std::chrono::seconds(10)));
  EXPECT_TRUE(ipc.ok("assistant_streams_cancel", {{"streamId", "c1"}}).get<bool>());
  EXPECT_TRUE(ipc.ok("assistant_streams_cancel", {{"streamId", "c1"}}).get<bool>());
  auto answer = running.get();
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["content"].get<std::string>().substr(0, 4), "part");
  EXPECT_FALSE(ipc.ok("assistant_streams_cancel", {{"streamId", "c1"}}).get<bool>());
  auto events = test::stream_events(*ipc.host, "c1");
  EXPECT_EQ(events.back()["type"], "done");
  EXPECT_EQ(events.back()["stop_reason"], "cancelled");
  Json stored = messages(conversation);
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[3]["content"], answer.value["content"]);

  // The second request already carried the repaired history: the orphan answered by an error.
  auto b = test::bodies(fake, kPath);
  ASSERT_EQ(b.size(), 2u);
  bool repaired = false;
  for (const auto& m : b[1]["messages"]) {
    if (m["role"] == "tool" && m.value("tool_call_id", "") == "orphan-1") {
      repaired = m["content"].get<std::string>().find("Previous tool call 'list_tables' was interrupted") != std::string::npos;
    }
  }
  EXPECT_TRUE(repaired) << b[1]["messages"].dump();
  // Cancelling an id nobody runs answers false and changes nothing.
  EXPECT_FALSE(ipc.ok("assistant_streams_cancel", {{"streamId", "never"}}).get<bool>());
}

TEST_F(Chats, AConversationIdNamingNoConversationStoresNothing) {
  Json err = ipc.err("assistant_chat_send", {{"request", request("n1", "x", {{"conversation_id", "no-such"}})}});
  EXPECT_EQ(err["code"], "SYS_004");
  EXPECT_TRUE(messages("no-such").empty());
  EXPECT_TRUE(ipc.ok("assistant_conversations_list").empty());
  EXPECT_TRUE(test::bodies(fake, kPath).empty());
}

TEST_F(Chats, AStreamIdWithALetterOfAnotherScriptGetsItsEvents) {
  fake.on("POST", kPath, sse_script({text_chunk("ok"), finish_chunk("stop")}));
  auto answer = chat(request("pb-ev-\u00fc", "hi"));
  ASSERT_TRUE(answer.ok);
  auto events = test::stream_events(*ipc.host, "pb-ev-\u00fc");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "delta");
  EXPECT_EQ(events[1]["type"], "done");
}

TEST_F(Chats, AStreamIdTheEmitterRefusesStillGivesTheReply) {
  fake.on("POST", kPath, sse_script({text_chunk("ok"), finish_chunk("stop")}));
  auto answer = chat(request("a.b c", "hi"));
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value["content"], "ok");
  for (const auto& e : ipc.host->events()) EXPECT_EQ(e.name.find("assistant://"), std::string::npos) << e.name;
}

// The closing events of a chat's stream: done and error.
std::size_t closing_events(const std::vector<Json>& events) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const Json& e) {
    return e["type"] == "done" || e["type"] == "error";
  }));
}

TEST_F(Chats, RepliesPastTheirCapsAndInternalFailuresEndWithOneErrorEvent) {
  ipc.ok("settings_set", {{"key", "ai.max_reply_text_bytes"}, {"value", "65536"}});
  ipc.ok("settings_set", {{"key", "ai.max_tool_input_bytes"}, {"value", "32768"}});
  const std::string text_piece = "data: " + text_chunk(std::string(1000, 'x')).dump() + "\n\n";
  // A tool call whose arguments never end: its start, then argument pieces for ever (100 MB and on).
  const std::string args_start = "data: " + tool_chunk(0, "big", "execute_statement", R"({"statement":")").dump() + "\n\n";
  const Json piece = {{"choices", {{{"delta", {{"tool_calls", {{{"index", 0}, {"function", {{"arguments", std::string(4096, 'a')}}}}}}}}}}}};
  const std::string args_piece = "data: " + piece.dump() + "\n\n";
  struct Case {
    const char* stream;
    AiFake::Script script;
    const char* code;
    const char* message;
  };
  const std::vector<Case> cases{
      {"cap-text", AiFake::Script{200, "text/event-stream", {}, {}, text_piece, {}}, "AI_005",
       "The reply was stopped: its text passed 65536 bytes (setting ai.max_reply_text_bytes)"},
      {"cap-args", AiFake::Script{200, "text/event-stream", AiFake::whole(args_start), {}, args_piece, {}}, "AI_005",
       "The reply was stopped: the arguments of a tool call passed 32768 bytes (setting ai.max_tool_input_bytes)"},
      {"internal", sse_script({tool_chunk(0, "x1", "explode", "{}"), finish_chunk("tool_calls")}), "SYS_010",
       "Internal error: std::bad_alloc"},
  };
  for (const auto& c : cases) {
    fake.on("POST", kPath, c.script);
    auto answer = chat(request(c.stream, "go", {{"connection_id", "conn-a"}}));
    ASSERT_FALSE(answer.ok) << c.stream;
    EXPECT_EQ(answer.value["code"], c.code) << c.stream;
    EXPECT_EQ(answer.value["message"], c.message) << c.stream;
    auto events = test::stream_events(*ipc.host, c.stream);
    EXPECT_EQ(closing_events(events), 1u) << c.stream;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), Json({{"type", "error"}, {"message", std::string("[") + c.code + "] " + c.message}}));
    // What went to the window stayed within the caps.
    std::size_t text = 0;
    std::size_t args = 0;
    for (const auto& e : events) {
      if (e["type"] == "delta") text += e["content"].get<std::string>().size();
      if (e["type"] == "tool_use_input_delta") args += e["partial_json"].get<std::string>().size();
    }
    EXPECT_LE(text, 65536u) << c.stream;
    EXPECT_LE(args, 32768u) << c.stream;
  }
  EXPECT_EQ(source->tools->runs, 0);
  // Only the user messages were stored.
  for (const auto& conv : ipc.ok("assistant_conversations_list")) EXPECT_EQ(messages(conv["id"]).size(), 1u);
}

// Endless or countless tool calls in each wire format: the reply ends with AI_005 at the count or
// total-bytes cap, with one closing event, and nothing of it is kept.
TEST_F(Chats, ToolCallsPastTheReplyCapsEndTheReplyInEveryWireFormat) {
  ipc.ok("settings_set", {{"key", "ai.max_reply_tool_calls"}, {"value", "64"}});
  ipc.ok("settings_set", {{"key", "ai.max_reply_tool_input_bytes"}, {"value", "65536"}});
  const std::string too_many = "The reply was stopped: it held more than 64 tool calls (setting ai.max_reply_tool_calls)";
  const std::string too_long =
      "The reply was stopped: the arguments of its tool calls passed 65536 bytes (setting ai.max_reply_tool_input_bytes)";
  auto sse = [](const Json& v) { return "data: " + v.dump() + "\n\n"; };
  // OpenAI: a new index on every fragment, far more than the cap, then a finish that never comes.
  std::string indices;
  for (int i = 0; i < 5000; ++i) indices += sse(tool_chunk(i, "c" + std::to_string(i), "list_tables", "{}"));
  // Anthropic: tool_use blocks opened and never stopped, each with a little input.
  auto block_start = [&](int index) {
    return sse({{"type", "content_block_start"}, {"index", index},
                {"content_block", {{"type", "tool_use"}, {"id", "tu"}, {"name", "list_tables"}}}});
  };
  auto block_delta = [&](int index, std::size_t bytes) {
    return sse({{"type", "content_block_delta"}, {"index", index},
                {"delta", {{"type", "input_json_delta"}, {"partial_json", std::string(bytes, 'a')}}}});
  };
  const std::string message_start = sse({{"type", "message_start"}, {"message", {{"id", "msg"}}}});
  std::string long_block = block_start(7);
  for (int i = 0; i < 20; ++i) long_block += block_delta(7, 1000);
  // Gemini: endless lines of 200 small calls; Ollama: endless lines of 200 calls, never done.
  Json parts = Json::array();
  Json calls = Json::array();
  for (int i = 0; i < 200; ++i) {
    parts.push_back({{"functionCall", {{"name", "list_tables"}, {"args", {{"n", i}}}}}});
    calls.push_back({{"function", {{"name", "list_tables"}, {"arguments", {{"n", i}}}}}});
  }
  const std::string gemini_line = sse({{"candidates", {{{"content", {{"role", "model"}, {"parts", parts}}}}}}});
  const std::string ollama_line =
      Json{{"message", {{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}}}, {"done", false}}.dump() + "\n";
  struct Case {
    const char* name;
    const char* provider;
    const char* key;
    const char* path;
    AiFake::Script script;
    std::string message;
  };
  const std::vector<Case> cases{
      {"openai-indices", "openai", "sk-test-k", "/v1/chat/completions",
       AiFake::Script{200, "text/event-stream", AiFake::whole(indices), {}}, too_many},
      {"anthropic-open", "anthropic", "sk-ant-test", "/v1/messages",
       AiFake::Script{200, "text/event-stream", AiFake::whole(message_start), {},
                      block_start(1) + block_delta(1, 100), {}},
       too_many},
      {"anthropic-bytes", "anthropic", "sk-ant-test", "/v1/messages",
       AiFake::Script{200, "text/event-stream", AiFake::whole(message_start), {}, long_block, {}}, too_long},
      {"gemini-lines", "google_ai", "AIza-test", "/v1beta/models/m:streamGenerateContent",
       AiFake::Script{200, "text/event-stream", {}, {}, gemini_line, {}}, too_many},
      {"ollama-lines", "ollama", "", "/api/chat", AiFake::Script{200, "application/x-ndjson", {}, {}, ollama_line, {}},
       too_many},
  };
  for (const auto& c : cases) {
    ipc.ok("assistant_provider_configs_create", {{"data", {{"provider_type", c.provider}, {"api_key", c.key}}}});
    fake.on("POST", c.path, c.script);
    Json r = request(c.name, "go", {{"connection_id", "conn-a"}});
    r["provider_type"] = c.provider;
    r["model"] = "m";
    auto answer = chat(r);
    ASSERT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.value["code"], "AI_005") << c.name;
    EXPECT_EQ(answer.value["message"], c.message) << c.name;
    auto events = test::stream_events(*ipc.host, c.name);
    EXPECT_EQ(closing_events(events), 1u) << c.name;
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events.back(), Json({{"type", "error"}, {"message", "[AI_005] " + c.message}})) << c.name;
    std::size_t starts = 0;
    std::size_t args = 0;
    for (const auto& e : events) {
      if (e["type"] == "tool_use_start") ++starts;
      if (e["type"] == "tool_use_input_delta") args += e["partial_json"].get<std::string>().size();
    }
    EXPECT_LE(starts, 64u) << c.name;
    EXPECT_LE(args, 65536u) << c.name;
  }
  EXPECT_EQ(source->tools->runs, 0);
  // Only the user messages were stored.
  for (const auto& conv : ipc.ok("assistant_conversations_list")) EXPECT_EQ(messages(conv["id"]).size(), 1u);
}

// A service that echoes the request's key (in a refused answer, a streamed error, the reply's
// text): the key reaches no answer, event or stored row.
TEST_F(Chats, KeysEchoedByTheServiceAreMaskedInAnswersEventsAndTheStore) {
  auto sse = [](const Json& v) { return "data: " + v.dump() + "\n\n"; };
  struct Case {
    const char* name;
    const char* provider;
    const char* key;
    const char* path;
    AiFake::Script script;
    bool ok;
  };
  const std::vector<Case> cases{
      {"echo-refused", "openai", "sk-test-k", "/v1/chat/completions",
       AiFake::Script{401, "application/json",
                      AiFake::whole(R"({"error":{"message":"Incorrect API key: Bearer sk-test-k"}})"), {}},
       false},
      {"echo-anthropic", "anthropic", "sk-ant-echo-7", "/v1/messages",
       AiFake::Script{400, "application/json", AiFake::whole("x-api-key: sk-ant-echo-7 is not valid"), {}}, false},
      {"echo-stream-error", "google_ai", "AIza-echo-7", "/v1beta/models/m:streamGenerateContent",
       AiFake::Script{200, "text/event-stream", AiFake::whole(sse({{"error", {{"message", "bad key AIza-echo-7"}}}})), {}},
       false},
      {"echo-text", "openai", "sk-test-k", "/v1/chat/completions",
       sse_script({text_chunk("your key is sk-test-k"), finish_chunk("stop")}), true},
  };
  for (const auto& c : cases) {
    ipc.ok("assistant_provider_configs_create", {{"data", {{"provider_type", c.provider}, {"api_key", c.key}}}});
    fake.on("POST", c.path, c.script);
    Json r = request(c.name, "go");
    r["provider_type"] = c.provider;
    r["model"] = "m";
    auto answer = chat(r);
    EXPECT_EQ(answer.ok, c.ok) << c.name << ": " << answer.value.dump();
    EXPECT_EQ(answer.value.dump().find(c.key), std::string::npos) << c.name << ": " << answer.value.dump();
    EXPECT_NE(answer.value.dump().find("***"), std::string::npos) << c.name << ": " << answer.value.dump();
    for (const auto& e : test::stream_events(*ipc.host, c.name)) {
      EXPECT_EQ(e.dump().find(c.key), std::string::npos) << c.name << ": " << e.dump();
    }
  }
  for (const auto& conv : ipc.ok("assistant_conversations_list")) {
    const std::string stored = messages(conv["id"]).dump();
    for (const char* key : {"sk-test-k", "sk-ant-echo-7", "AIza-echo-7"}) {
      EXPECT_EQ(stored.find(key), std::string::npos) << stored;
    }
  }
}

TEST_F(Chats, ACancelOfAnEndlessStreamKeepsWhatCameBeforeIt) {
  const std::string first = "data: " + text_chunk("first").dump() + "\n\n";
  const std::string more = "data: " + text_chunk(std::string(1000, 'm')).dump() + "\n\n";
  for (const bool tools : {false, true}) {
    const std::string stream = tools ? "endless-tools" : "endless-plain";
    fake.on("POST", kPath, AiFake::Script{200, "text/event-stream", AiFake::whole(first), {}, more,
                                          std::chrono::milliseconds(2)});
    Json extra = tools ? Json{{"connection_id", "conn-a"}} : Json::object();
    auto running = std::async(std::launch::async, [&] { return chat(request(stream, "go", extra)); });
    ASSERT_TRUE(ipc.host->wait_for_event("assistant://stream/" + stream, std::chrono::seconds(30)));
    EXPECT_TRUE(ipc.ok("assistant_streams_cancel", {{"streamId", stream}}).get<bool>());
    auto answer = running.get();
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    const std::string content = answer.value["content"];
    EXPECT_EQ(content.substr(0, 5), "first");
    EXPECT_LT(content.size(), std::size_t{8} << 20);
    auto events = test::stream_events(*ipc.host, stream);
    EXPECT_EQ(closing_events(events), 1u);
    EXPECT_EQ(events.back()["stop_reason"], "cancelled");
    Json stored = messages(answer.value["conversation_id"]);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1]["content"], content);
  }
}

// Services that send tool calls without ids: four calls over three model turns get four ids, and
// each result goes back under its own call's name.
TEST_F(Chats, MadeUpToolCallIdsStayUniqueAcrossTheTurnsOfAConversation) {
  struct Case {
    const char* provider;
    const char* path;
    const char* target;  // the path with its query, as the requests are recorded
    std::function<std::string(const std::vector<std::string>& calls)> turn;  // no calls: a text answer
    std::function<std::vector<std::pair<std::string, std::string>>(const Json& body)> results;  // (id, name)
  };
  const std::vector<Case> cases{
      {"google_ai", "/v1beta/models/m:streamGenerateContent", "/v1beta/models/m:streamGenerateContent?alt=sse",
       [](const std::vector<std::string>& calls) {
         Json parts = Json::array();
         for (const auto& c : calls) parts.push_back({{"functionCall", {{"name", c}, {"args", {{"n", 1}}}}}});
         if (calls.empty()) parts.push_back({{"text", "done"}});
         Json chunk = {{"candidates", {{{"content", {{"role", "model"}, {"parts", parts}}}, {"finishReason", "STOP"}}}}};
         return "data: " + chunk.dump() + "\n\n";
       },
       [](const Json& body) {
         std::vector<std::pair<std::string, std::string>> out;
         for (const auto& content : body["contents"]) {
           for (const auto& part : content["parts"]) {
             if (part.contains("functionResponse")) {
               out.emplace_back(part["functionResponse"].value("id", ""), part["functionResponse"]["name"]);
             }
           }
         }
         return out;
       }},
      {"ollama", "/api/chat", "/api/chat",
       [](const std::vector<std::string>& calls) {
         Json list = Json::array();
         for (const auto& c : calls) list.push_back({{"function", {{"name", c}, {"arguments", {{"n", 1}}}}}});
         Json message = {{"role", "assistant"}, {"content", calls.empty() ? "done" : ""}};
         if (!calls.empty()) message["tool_calls"] = list;
         return Json{{"message", message}, {"done", true}}.dump() + "\n";
       },
       [](const Json& body) {
         std::vector<std::pair<std::string, std::string>> out;
         for (const auto& m : body["messages"]) {
           if (m["role"] == "tool") out.emplace_back(m.value("tool_call_id", ""), m.value("name", ""));
         }
         return out;
       }},
  };
  const std::vector<std::vector<std::string>> turns{
      {"list_tables"}, {"execute_statement", "list_tables"}, {"execute_statement"}, {}};
  for (const auto& c : cases) {
    ipc.ok("assistant_provider_configs_create", {{"data", {{"provider_type", c.provider}, {"api_key", "AIza-test"}}}});
    std::vector<AiFake::Script> scripts;
    for (const auto& t : turns) scripts.push_back(AiFake::Script{200, "text/event-stream", AiFake::whole(c.turn(t)), {}});
    fake.on("POST", c.path, scripts);
    Json r = request(std::string("ids-") + c.provider, "go", {{"connection_id", "conn-a"}});
    r["provider_type"] = c.provider;
    r["model"] = "m";
    auto answer = chat(r);
    ASSERT_TRUE(answer.ok) << c.provider << ": " << answer.value.dump();
    auto b = test::bodies(fake, c.target);
    ASSERT_EQ(b.size(), 4u) << c.provider;
    const auto results = c.results(b.back());
    ASSERT_EQ(results.size(), 4u) << c.provider << ": " << b.back().dump();
    const std::vector<std::string> names{"list_tables", "execute_statement", "list_tables", "execute_statement"};
    std::set<std::string> ids;
    for (std::size_t i = 0; i < results.size(); ++i) {
      ids.insert(results[i].first);
      EXPECT_EQ(results[i].second, names[i]) << c.provider << " result " << i;
    }
    EXPECT_EQ(ids, (std::set<std::string>{"call_1", "call_2", "call_3", "call_4"})) << c.provider;
  }
}

}  // namespace
}  // namespace qv
