// The assistant's stored messages and the pure parts of a chat: the content-block reader and
// writer, the message rows, history repair, titles, the transcript, prompts and the registry.
#include <gtest/gtest.h>

#include <sstream>

#include "repositories/store/app_database.hpp"
#include "services/assistant/assistant_messages.hpp"
#include "services/assistant/chat_parts.hpp"
#include "services/assistant/conversations.hpp"
#include "support/errors/errors.hpp"
#include "support/ipc_harness.hpp"
#include "support/sqlite/sqlite.hpp"

namespace qv::assistant {
namespace {

using ai::ContentBlock;

// A tool call with an empty argument object. Tests that do not care about the tool's name leave it
// at the default.
ContentBlock use(const std::string& id, const std::string& name = "list_tables") {
  return ContentBlock::of_tool_use(ai::ToolUse{id, name, Json::object()});
}
// The answer to the call with this id; the two are paired by id alone.
ContentBlock result(const std::string& id) {
  ai::ToolResult r;
  r.tool_use_id = id;
  r.content.text = "ok";
  return ContentBlock::of_tool_result(r);
}
// Leaving blocks out gives a message with no block list at all, which is not the same as an empty
// list: the store keeps the first as NULL and the second as "[]".
ChatMessage msg(const std::string& id, MessageRole role, std::optional<std::vector<ContentBlock>> blocks = {}) {
  ChatMessage m;
  m.id = id;
  m.conversation_id = "c";
  m.role = role;
  m.content_blocks = std::move(blocks);
  return m;
}

// Pins down how strict the reader is, since rows that fail it make a whole conversation fail to
// load.
TEST(ContentBlocks, ReaderAcceptsTheStoredFormAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* error;  // a part of the message; null: reads
  };
  // The accepted rows show the freedoms: any member order, outer spaces, unknown members. A null
  // "input" reads, but an absent one is refused. A null "text" counts as missing, while a number
  // there is a wrong type. A repeated member is an error, not a case of the last one winning.
  const std::vector<Case> cases{
      {"[]", nullptr},
      {R"( [{"text":"a","kind":"text"}] )", nullptr},
      {R"([{"kind":"text","text":"a","extra":{"x":[1]}}])", nullptr},
      {R"([{"kind":"tool_use","tool_use":{"id":"1","name":"n","input":null}}])", nullptr},
      {R"([{"kind":"tool_result","tool_result":{"tool_use_id":"1","content":{"json":null,"kind":"json"},"is_error":false}}])", nullptr},
      {"", "EOF while parsing"},
      {"null", "invalid type"},
      {"{}", "invalid type"},
      {"[] x", "trailing characters"},
      {R"([{"kind":"text","text":"a","text":"b"}])", "duplicate field `text`"},
      {R"([{"kind":"image","image":{}}])", "unknown variant `image`"},
      {R"([{"text":"a"}])", "missing field `kind`"},
      {R"([{"kind":"tool_use"}])", "missing field `tool_use`"},
      {R"([{"kind":"tool_use","tool_use":{"id":"1","name":"n"}}])", "missing field `input`"},
      {R"([{"kind":"tool_result","tool_result":{"tool_use_id":"1","content":{"kind":"text","text":"x"}}}])",
       "missing field `is_error`"},
      {R"([{"kind":"tool_result","tool_result":{"tool_use_id":"1","content":{"kind":"text","text":"x"},"is_error":"no"}}])",
       "invalid type"},
      {R"([{"kind":"text","text":null}])", "missing field `text`"},
      {R"([{"kind":"text","text":7}])", "invalid type"},
  };
  for (const auto& c : cases) {
    try {
      read_content_blocks(c.text);
      // Reached only when the reader did not throw, so a row that names an error fails here.
      EXPECT_EQ(c.error, nullptr) << c.text;
    } catch (const JsonReadError& e) {
      // Stops the test on an unexpected error; the next line would otherwise build a string from a
      // null pointer.
      ASSERT_NE(c.error, nullptr) << c.text << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      // Errors must also say where in the text they occurred.
      EXPECT_NE(std::string(e.what()).find(" at line "), std::string::npos) << e.what();
    }
  }
}

TEST(ContentBlocks, WrittenCompactlyAndReadBackEqualWithMemberOrderKept) {
  ai::ToolResult r;
  r.tool_use_id = "t1";
  r.content.kind = ai::ToolResultContent::Kind::Json;
  r.content.json = Json::parse(R"({"z":1,"a":[true,null]})");
  r.is_error = true;
  std::vector<ContentBlock> blocks{ContentBlock::of_text("A"),
                                   ContentBlock::of_tool_use({"t1", "q", Json::parse(R"({"b":2,"a":1})")}),
                                   ContentBlock::of_tool_result(r)};
  const std::string text = write_content_blocks(blocks);
  EXPECT_EQ(text,
            R"([{"kind":"text","text":"A"},{"kind":"tool_use","tool_use":{"id":"t1","name":"q","input":{"b":2,"a":1}}},)"
            R"({"kind":"tool_result","tool_result":{"tool_use_id":"t1","content":{"kind":"json","json":{"z":1,"a":[true,null]}},"is_error":true}}])");
  // Comparing the text written again, not the blocks, covers member order and needs no equality on
  // the block types.
  EXPECT_EQ(write_content_blocks(read_content_blocks(text)), text);
  ChatMessage m = message_from_blocks("m", "c", MessageRole::Assistant, blocks, UtcTime{});
  // The plain content is drawn from the text blocks alone; the tool call and the result add
  // nothing to it.
  EXPECT_EQ(m.content, "A");
  blocks.push_back(ContentBlock::of_text("B"));
  // Two text blocks are joined by a blank line, although tool blocks stand between them.
  EXPECT_EQ(message_from_blocks("m", "c", MessageRole::Assistant, blocks, UtcTime{}).content, "A\n\nB");
  EXPECT_EQ(message_from_blocks("m", "c", MessageRole::User, {ContentBlock::of_tool_result(r)}, UtcTime{}).content, "");
}

// Gives each test a database file with one conversation, "c". Rows can be put in as raw text, past
// insert_message, to imitate stored forms the writer would not produce.
class MessageRows : public ::testing::Test {
 protected:
  // The conversation row comes first because the messages inserted below refer to it by id.
  void SetUp() override {
    std::ostringstream log;
    db = open_app_database(dir.path() / "s.db", log);
    db->with_connection([](SqliteConnection& c) {
      c.exec("INSERT INTO ai_conversations (id, provider_type, model, title, created_at, updated_at) "
             "VALUES ('c', 'openai', 'm', '', '2024-01-01 00:00:00+00:00', '2024-01-01 00:00:00+00:00')");
    });
  }
  // Inserts a message exactly as given, with no check on role, time or blocks. A null blocks
  // pointer is bound as SQL NULL.
  void row(const std::string& id, const std::string& role, const std::string& at, const char* blocks = nullptr) {
    db->with_connection([&](SqliteConnection& c) {
      c.prepare("INSERT INTO ai_messages (id, conversation_id, role, content, created_at, content_blocks) "
                "VALUES (?1, 'c', ?2, 'x', ?3, ?4)")
          .bind(1, id)
          .bind(2, role)
          .bind(3, at)
          .bind(4, blocks ? std::optional<std::string>(blocks) : std::nullopt)
          .run();
    });
  }
  // Returns the error that loading "c" ends with. When loading succeeds it records a failure and
  // returns a SYS_001 error, so the caller's comparison of codes still has something to work on.
  AppError load_error() {
    try {
      load_messages(*db, "c");
    } catch (const AppError& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    return make_app_error(ErrorCode::SYS_001, "");
  }
  // Declared before db, so it is destroyed after it: the database is released before its directory
  // is removed.
  test::TempDir dir;
  std::shared_ptr<AppDatabase> db;
};

TEST_F(MessageRows, RoundTripTimestampsAndFailures) {
  // 1700000000 seconds is 2023-11-14 22:13:20 UTC; the added 120 ms show up as .120 in the stored
  // text.
  ChatMessage m = message_from_blocks("m1", "c", MessageRole::Assistant, {ContentBlock::of_text("t"), use("u")},
                                      UtcTime(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(120));
  ChatMessage plain = msg("m2", MessageRole::User);
  plain.content = "hi";
  plain.created_at = UtcTime(std::chrono::seconds(1700000001));
  db->with_connection([&](SqliteConnection& c) {
    insert_message(c, m);
    insert_message(c, plain);
  });
  db->with_connection([](SqliteConnection& c) {
    Statement st = c.prepare("SELECT created_at, content_blocks IS NULL FROM ai_messages ORDER BY id");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_text(0), "2023-11-14 22:13:20.120+00:00");
    EXPECT_EQ(st.column_int(1), 0);
    ASSERT_TRUE(st.step());
    // Whole seconds are stored without a fraction.
    EXPECT_EQ(st.column_text(0), "2023-11-14 22:13:21+00:00");
    EXPECT_EQ(st.column_int(1), 1);  // no blocks: NULL, not "[]"
  });
  // A time with a T and no offset must be readable too, and "[]" has to come back as an empty
  // list.
  row("m3", "system", "2023-11-14T22:13:22", "[]");
  // 00:13:23 at +02:00 is 22:13:23 UTC on the day before, which keeps this row last of the four.
  row("m4", "user", "2023-11-15 00:13:23+02:00");
  auto list = load_messages(*db, "c");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(write_content_blocks(*list[0].content_blocks), write_content_blocks(*m.content_blocks));
  EXPECT_EQ(list[0].created_at, m.created_at);
  EXPECT_FALSE(list[1].content_blocks);
  EXPECT_TRUE(list[2].content_blocks && list[2].content_blocks->empty());
  EXPECT_EQ(format_rfc3339(list[3].created_at), "2023-11-14T22:13:23Z");
  // A message without blocks has no content_blocks member at all, not a null one.
  EXPECT_EQ(message_json(list[1]).dump(),
            R"({"id":"m2","conversation_id":"c","role":"user","content":"hi","created_at":"2023-11-14T22:13:21Z"})");
  // Two writers produce the same JSON, one by appending text and one by building a value. They
  // must agree byte for byte on rows with blocks, with an empty list and with none.
  for (const auto& one : list) {
    std::string text;
    append_message_json(text, one);
    EXPECT_EQ(text, message_json(one).dump());
  }
  // An unknown conversation is an empty list, not an error.
  EXPECT_TRUE(load_messages(*db, "nothing").empty());

  // Role names are matched with their case, so "User" is refused although "user" is known.
  row("m5", "User", "2023-11-16 00:00:00+00:00");
  AppError role = load_error();
  EXPECT_EQ(role.code(), "RES_007");
  EXPECT_EQ(role.message(), "Unknown role: User");
  // An unreadable timestamp later in the list wins over the earlier mapping failure.
  row("m6", "user", "yesterday");
  EXPECT_EQ(load_error().code(), "SYS_004");
  // Both bad rows have to go, or their errors would hide the one from m7.
  db->with_connection([](SqliteConnection& c) { c.exec("DELETE FROM ai_messages WHERE id IN ('m5','m6')"); });
  // Valid JSON, but an object where a list is expected.
  row("m7", "user", "2023-11-17 00:00:00+00:00", "{}");
  AppError blocks = load_error();
  EXPECT_EQ(blocks.code(), "RES_007");
  EXPECT_EQ(blocks.message().rfind("Failed to parse content_blocks JSON: ", 0), 0u) << blocks.message();
}

// Tool calls in assistant messages that no later result answers get an error result in a made-up
// user message right after them. Here a1 asks x, y and z and only y is answered, so one message
// with results for x and z is added: five messages become six.
TEST(HistoryRepair, UnansweredCallsGetErrorResultsAfterTheirMessage) {
  std::vector<ChatMessage> h{msg("u1", MessageRole::User),
                             msg("a1", MessageRole::Assistant, std::vector{use("x", "one"), use("y"), use("z", "three")}),
                             msg("u2", MessageRole::User, std::vector{use("w")}),  // never looked at
                             msg("a2", MessageRole::Assistant, std::vector{use("v", "late")}),
                             msg("r", MessageRole::User, std::vector{result("y"), result("v"), result("nobody")})};
  auto out = repair_orphan_tool_calls(h);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[1].id, "a1");
  // The id is made from the message it repairs, so it is the same on each run.
  EXPECT_EQ(out[2].id, "synth-orphan-a1");
  EXPECT_EQ(out[2].role, MessageRole::User);
  EXPECT_EQ(out[2].content, "");
  ASSERT_EQ(out[2].content_blocks->size(), 2u);
  const auto& first = (*out[2].content_blocks)[0].tool_result;
  EXPECT_EQ(first.tool_use_id, "x");
  EXPECT_TRUE(first.is_error);
  EXPECT_EQ(first.content.text.rfind("Previous tool call 'one' was interrupted", 0), 0u);
  // The results follow the order of the calls, with the answered y left out.
  EXPECT_EQ((*out[2].content_blocks)[1].tool_result.tool_use_id, "z");
  EXPECT_EQ(out[3].id, "u2");
  EXPECT_EQ(out[4].id, "a2");  // answered later in the history
  EXPECT_EQ(out[5].id, "r");
  // A history without calls comes back with nothing added.
  EXPECT_EQ(repair_orphan_tool_calls({msg("u", MessageRole::User)}).size(), 1u);
}

TEST(ChatParts, TitlesTranscriptsAndUsage) {
  EXPECT_EQ(conversation_title("  hello \n"), "hello");
  // Nothing but white space gives an empty title, not a row of dots.
  EXPECT_EQ(conversation_title(" \n "), "");
  // The limit of 50 is inclusive, and the dots come on top of it: a title of 60 letters becomes 53
  // bytes long.
  EXPECT_EQ(conversation_title(std::string(50, 'a')), std::string(50, 'a'));
  EXPECT_EQ(conversation_title(std::string(60, 'a')), std::string(50, 'a') + "...");
  // 49 ASCII bytes then a two-byte letter across the mark: cut before it.
  EXPECT_EQ(conversation_title(std::string(49, 'a') + "\xC3\xA9zz"), std::string(49, 'a') + "...");

  // One assistant message that also holds a tool result is split by role: text and call, then the
  // result as user, then the closing text as assistant. With the system prompt before them and the
  // second message after, that makes five entries.
  std::vector<ChatMessage> h{msg("a", MessageRole::Assistant,
                                 std::vector{ContentBlock::of_text("a"), use("1"), result("1"), ContentBlock::of_text("b")}),
                             msg("s", MessageRole::User, std::vector{result("2")})};
  // Set on a message that has blocks, to show that the blocks decide: its entry ends up with empty
  // content.
  h[1].content = "ignored";
  auto t = build_transcript("P", h);
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0].role, "system");
  EXPECT_EQ(t[0].content, "P");
  EXPECT_EQ(t[1].role, "assistant");
  EXPECT_EQ(t[1].content_blocks->size(), 2u);
  EXPECT_EQ(t[2].role, "user");
  EXPECT_EQ(t[3].role, "assistant");
  EXPECT_EQ(t[3].content, "b");
  EXPECT_EQ(t[4].role, "user");
  EXPECT_EQ(t[4].content, "");

  // The third numbers are deliberately not the sums of the first two, so the checks can tell a
  // total that is kept from one that is computed.
  const ai::TokenUsage a{1, 2, 9}, b{10, 20, 99};
  EXPECT_EQ(*merge_usage(a, std::nullopt), a);
  EXPECT_EQ(*merge_usage(std::nullopt, b), b);
  // The total is computed from the merged parts, 11 + 22 = 33; adding the old totals would give
  // 108.
  EXPECT_EQ(*merge_usage(a, b), (ai::TokenUsage{11, 22, 33}));
  EXPECT_FALSE(merge_usage(std::nullopt, std::nullopt));
}

TEST(ChatParts, Prompts) {
  ChatRequest r;
  // With neither context nor system prompt the text is a single line, so the line breaks below
  // come from the added sections.
  EXPECT_EQ(build_plain_prompt(r).find('\n'), std::string::npos);
  // The two flags are nullable and primary key: false, true prints as "NOT NULL PK" and true,
  // false as "NULL". A table without columns keeps its heading.
  r.context = SchemaContext{"shop", {{"users", {{"id", "integer", false, true}, {"email", "text", true, false}}},
                                     {"empty", {}}}};
  // A system prompt of white space alone counts as none, so the schema stays the end of the text.
  r.system_prompt = " \n ";
  const std::string plain = build_plain_prompt(r);
  const std::string schema = "\n\n## Database Schema\n\nDatabase: shop\n\n### users\n- id integer NOT NULL PK\n"
                             "- email text NULL\n\n### empty\n";
  // Guards the subtraction below, which would wrap around if the prompt were shorter than the
  // schema.
  ASSERT_GE(plain.size(), schema.size());
  EXPECT_EQ(plain.substr(plain.size() - schema.size()), schema);
  r.system_prompt = "  be brief";
  // The system prompt goes in untrimmed after a blank line; its two leading spaces are kept.
  EXPECT_EQ(build_plain_prompt(r), plain + "\n\n  be brief");

  r.system_prompt.reset();
  const std::string sql = build_tool_prompt(r, std::string("PostgreSQL"), ToolFamilyHint::Sql);
  EXPECT_NE(sql.find("The user is browsing a PostgreSQL database in the workspace UI"), std::string::npos);
  EXPECT_NE(sql.find("editor.\n\nExample (SQL pattern; same shape applies to MongoDB / Redis):\n"), std::string::npos);
  // The request still carries the schema context, but the tool prompt leaves it out.
  EXPECT_EQ(sql.find("## Database Schema"), std::string::npos);
  EXPECT_NE(sql.back(), '\n');
  const std::string mongo = build_tool_prompt(r, std::string("MongoDB"), ToolFamilyHint::Document);
  // The text for document databases goes between the general part and the example; in the SQL
  // prompt the example follows directly.
  EXPECT_NE(mongo.find("editor.\n\nMongoDB is schemaless"), std::string::npos);
  EXPECT_NE(mongo.find("or save.\n\nExample (SQL"), std::string::npos);
  // Without a database name the sentence falls back to a general wording.
  EXPECT_NE(build_tool_prompt(r, std::nullopt, ToolFamilyHint::None).find("browsing a connected database"),
            std::string::npos);
}

// Registering an id again adds a token beside the earlier ones instead of replacing them, and the
// returned handle keeps its entry alive. Cancelling fires tokens but removes nothing, so its
// answer tells whether any chat under the id is still registered.
TEST(StreamRegistryTest, EveryChatUnderAnIdStaysCancellable) {
  StreamRegistry reg;
  EXPECT_FALSE(reg.cancel("s"));
  auto first = reg.register_stream("s");
  auto second = reg.register_stream("s");
  EXPECT_TRUE(reg.cancel("s"));
  EXPECT_TRUE(first->token().fired());
  EXPECT_TRUE(second->token().fired());
  auto third = reg.register_stream("s");
  second.reset();  // the end of one chat removes only its own token
  // The first token has fired already and third has not, so the next check proves that a cancel
  // reaches tokens registered after an earlier one.
  EXPECT_TRUE(reg.cancel("s"));
  EXPECT_TRUE(third->token().fired());
  EXPECT_TRUE(reg.cancel("s"));  // twice while running
  first.reset();
  third.reset();
  // With the last handle gone the id is unknown again, and the size of 0 shows that no empty entry
  // is left behind.
  EXPECT_FALSE(reg.cancel("s"));
  EXPECT_EQ(reg.size(), 0u);
}

}  // namespace
}  // namespace qv::assistant
