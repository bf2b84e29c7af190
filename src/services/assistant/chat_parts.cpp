/*
 * Prepares what a chat sends to a model and tracks the streams that can be cancelled. One of two
 * builders makes the system prompt: the plain one embeds the schema, the tool one tells the model
 * to discover it. repair_orphan_tool_calls gives unanswered tool calls a result, and
 * build_transcript puts the prompt ahead of the history and splits stored assistant messages into
 * the roles a model expects. These functions share no state. StreamRegistry does: its entries are
 * guarded by one mutex, and each lasts until its Registration is destroyed.
 */
#include "services/assistant/chat_parts.hpp"

#include <set>
#include <utility>

#include "support/text/unicode.hpp"

namespace qv::assistant {

namespace {

constexpr const char* kPlainBase =
    "You are a database assistant. Help the user write, explain and optimize database queries. Use the provided "
    "schema context so that table and column names are correct, and return queries in code blocks for the user "
    "to run instead of pretending to run them.";

// The names in backquotes must match the tools offered to the model, here and in the other prompt
// texts. This text ends with a newline and the engine addenda do not, which build_tool_prompt
// allows for when it places blank lines.
constexpr const char* kWorkflow =
    "WORKFLOW:\n"
    "1. Confirm the context: call `get_current_database` first. The other tools default to the active database, "
    "so you need not pass it on every call.\n"
    "2. Discover before querying: never invent identifiers. Find the entities and their actual columns, fields and "
    "types with the list and schema tools.\n"
    "3. For unfamiliar enumerated or categorical columns, learn the real values with `get_sample_values` (SQL) or "
    "`sample_documents` (MongoDB) before writing filters.\n"
    "4. Validate only when necessary: `explain_statement` for plan checks, or a minimal read-only run (EXPLAIN, "
    "LIMIT 1, a single key probe) only when validation is unavoidable. Never run a query to fetch and summarize "
    "data for the user.\n"
    "5. Return the final query in a code block (sql for SQL, js for the MongoDB shell, text for Redis commands) "
    "and let the user run it in the workspace query editor.\n";

// Tells the model what the application's own shell parser accepts, so it has to change together
// with that parser.
constexpr const char* kMongoAddendum =
    "MongoDB is schemaless: always call `sample_documents` before writing shell queries. Documents of one "
    "collection differ in fields and types, and filters on guessed fields silently match nothing. The final query "
    "is a shell command in a js code block for the user to run; `find_documents` is for unavoidable validation "
    "only, never to deliver documents.\n\n"
    "Quorvanta runs one shell command per query through its own parser. Supported: reads (find, findOne, "
    "countDocuments, estimatedDocumentCount, distinct, aggregate with pipeline and options); writes (insertOne, "
    "insertMany, updateOne, updateMany, replaceOne, deleteOne, deleteMany, findOneAndUpdate, findOneAndReplace, "
    "findOneAndDelete) with options objects such as upsert; the find chain methods sort, skip, limit and count; "
    "administration (drop, createCollection, dropDatabase, show dbs, show collections, getCollectionNames); "
    "indexes (createIndex, getIndexes, dropIndex); db.getCollection(\"name\") and bracket notation; runCommand as "
    "a passthrough; and the literals ObjectId(\"...\"), ISODate(\"...\"), new Date(\"...\"), NumberLong, "
    "NumberInt, NumberDecimal, UUID, regular expressions with flags, MinKey, MaxKey and extended-JSON $ wrappers.\n\n"
    "The only hard limits are JavaScript run-time constructs: variables, arithmetic, Date.now() and date "
    "arithmetic, functions and $where with code, spread, template literals, several statements. When a request "
    "needs one, do not emit it: say plainly that Quorvanta cannot run JavaScript expressions here, and give a "
    "literal-valued equivalent (for example a computed ISODate literal).\n\n"
    "Prefer the current operators over deprecated ones: countDocuments or estimatedDocumentCount over count, "
    "deleteOne or deleteMany over remove, insertOne or insertMany over insert, updateOne, updateMany or replaceOne "
    "over update or save.";

constexpr const char* kRedisAddendum =
    "Redis is key-value: there is no SQL, JOIN or SELECT. Discover keys and their TYPE with `list_keys` "
    "(SCAN-backed, production-safe) before suggesting commands. Return the final command or commands in a text "
    "code block (for example GET user:1, HGETALL session:abc, SET cache:x value EX 60) for the user to run; "
    "`get_key` is for unavoidable validation only, never to deliver values.";

constexpr const char* kExample =
    "Example (SQL pattern; same shape applies to MongoDB / Redis):\n"
    "User: How many users were active this month?\n"
    "Assistant: calls `list_tables` (discover), `get_sample_values` on users.status (learn the enumerated values), "
    "`get_table_schema` for users (find the date column), then responds:\n"
    "```sql\n"
    "SELECT COUNT(*) FROM users\n"
    "WHERE status = 'active'\n"
    "  AND created_at >= date_trunc('month', CURRENT_DATE);\n"
    "```\n";

// Repeats the workflow's rule against fetching data for the user in stricter words; a change to
// one needs the same change in the other.
constexpr const char* kConstraints =
    "HARD CONSTRAINTS (MUST follow):\n"
    "- Always return the final query in a code block (sql, js or text by engine) for the user to run.\n"
    "- Never use the running tools (`execute_statement`, `find_documents`, `get_key`) to fetch data and summarize "
    "it; use them only when validation is unavoidable, read-only and with minimal scope.\n"
    "- When the user explicitly asks you to run, execute or fetch the result, decline politely in the user's "
    "language: \"For data safety I don't execute queries on your behalf — please run this yourself in the query "
    "editor and verify the result.\"\n"
    "- Use exact identifiers from tool results; never invent table, column, collection, field or key names.\n"
    "- When a discovery tool returns nothing, re-check identifiers and filter logic before concluding that there "
    "is no data.\n"
    "- When a tool returns an error, read the message and adjust; never retry the same call blindly.\n"
    "- Answer in the language of the user's question.\n";

constexpr const char* kStyle =
    "RESPONSE STYLE:\n"
    "- Brief explanations and a working query; no filler.\n"
    "- For ambiguous intent, ask one clarifying question instead of looping tool calls.\n"
    "- Cite the actual schema and sample values from tool results; never paraphrase or approximate them.";

// Starts with the quote that closes the tool's name: for list_tables the result reads "Previous
// tool call 'list_tables' was interrupted" and so on.
constexpr const char* kOrphanText =
    "' was interrupted (likely Stop button pressed mid-loop or app restarted before the result was persisted). "
    "Treat as no result — do not retry blindly; ask the user what to do next.";

// The user's own prompt goes last, after a blank line. One of white space alone adds nothing;
// otherwise it is added as given, untrimmed.
std::string with_user_prompt(std::string base, const ChatRequest& request) {
  if (request.system_prompt && !is_white_space_only(*request.system_prompt)) {
    base += "\n\n";
    base += *request.system_prompt;
  }
  return base;
}

bool is_result(const ai::ContentBlock& b) { return b.kind == ai::ContentBlock::Kind::ToolResult; }

}  // namespace

// Writes one line per column, for example "- id bigint NOT NULL PK" for a primary key. A context
// without tables still names the database, and no context leaves the section out.
std::string build_plain_prompt(const ChatRequest& request) {
  std::string out = kPlainBase;
  if (request.context) {
    out += "\n\n## Database Schema\n\nDatabase: " + request.context->database + "\n";
    for (const auto& t : request.context->tables) {
      out += "\n### " + t.name + "\n";
      for (const auto& c : t.columns) {
        out += "- " + c.name + " " + c.data_type + " " + (c.is_nullable ? "NULL" : "NOT NULL") +
               (c.is_primary_key ? " PK" : "") + "\n";
      }
    }
  }
  return with_user_prompt(std::move(out), request);
}

// The request's schema context is not used here; the workflow text has the model look the schema
// up. Without an engine name the sentence reads "browsing a connected database".
std::string build_tool_prompt(const ChatRequest& request, const std::optional<std::string>& engine,
                              ToolFamilyHint family) {
  std::string out =
      "You are a database assistant integrated into Quorvanta, a desktop database management application. The user "
      "is browsing a " +
      engine.value_or("connected") +
      " database in the workspace UI. Your task is to help the user understand the schema, generate correct queries "
      "and explain results.\n\n";
  out += kWorkflow;
  // Other families get no addendum. The added newlines keep one blank line on either side of it.
  if (family == ToolFamilyHint::Document || family == ToolFamilyHint::KeyValue) {
    out += "\n";
    out += family == ToolFamilyHint::Document ? kMongoAddendum : kRedisAddendum;
    out += "\n";
  }
  out += "\n";
  out += kExample;
  out += "\n";
  out += kConstraints;
  out += "\n";
  out += kStyle;
  return with_user_prompt(std::move(out), request);
}

// Chat model APIs commonly refuse a tool call that has no result, as a stopped or interrupted chat
// leaves behind. The first pass collects the ids answered anywhere in the history, the second adds
// an error result for each remaining call. If message m1 calls a and b and just a was answered, m1
// is followed by a user message "synth-orphan-m1" with one result, for b. The additions exist in
// the returned list; nothing is stored here.
std::vector<ChatMessage> repair_orphan_tool_calls(std::vector<ChatMessage> messages) {
  std::set<std::string> answered;
  for (const auto& m : messages) {
    if (!m.content_blocks) continue;
    for (const auto& b : *m.content_blocks) {
      if (is_result(b)) answered.insert(b.tool_result.tool_use_id);
    }
  }
  std::vector<ChatMessage> out;
  out.reserve(messages.size());
  for (auto& m : messages) {
    std::vector<ai::ContentBlock> results;
    if (m.role == MessageRole::Assistant && m.content_blocks) {
      for (const auto& b : *m.content_blocks) {
        if (b.kind != ai::ContentBlock::Kind::ToolUse || answered.count(b.tool_use.id) != 0) continue;
        ai::ToolResult r;
        r.tool_use_id = b.tool_use.id;
        r.content.text = "Previous tool call '" + b.tool_use.name + kOrphanText;
        r.is_error = true;
        results.push_back(ai::ContentBlock::of_tool_result(std::move(r)));
      }
    }
    // Both are copied first because the next step moves the message away.
    const std::string id = m.id;
    const std::string conversation = m.conversation_id;
    out.push_back(std::move(m));
    // One message carries all the results owed to the message before it. Its time is the present,
    // so its place comes from the order of the list, and sorting by created_at could part it from
    // its call.
    if (!results.empty()) {
      out.push_back(message_from_blocks("synth-orphan-" + id, conversation, MessageRole::User, std::move(results),
                                        utc_now()));
    }
  }
  return out;
}

// The limit is tested in bytes after trimming: 50 ASCII letters stay as they are, 51 become the
// first 50 and "...". The cut goes through utf8_prefix so that it does not split a character.
std::string conversation_title(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.size() <= 50) return std::string(t);
  return std::string(utf8_prefix(t, 50)) + "...";
}

// A stored assistant message may hold both calls and their results, while the results have to
// reach the model under the user role. Blocks text, call, result, text become three messages:
// assistant with the first two, user with the result, assistant with the last text. The output can
// therefore be longer than the reserved size.
std::vector<ai::ChatMessage> build_transcript(const std::string& system_prompt, const std::vector<ChatMessage>& history) {
  std::vector<ai::ChatMessage> out;
  out.reserve(history.size() + 1);
  out.push_back(ai::ChatMessage{"system", system_prompt, std::nullopt});
  for (const auto& m : history) {
    if (!m.content_blocks) {
      out.push_back(ai::ChatMessage{std::string(role_text(m.role)), m.content, std::nullopt});
      continue;
    }
    // Kept as one message, but its content is rebuilt from the text blocks, so the stored content
    // is not used.
    if (m.role != MessageRole::Assistant) {
      out.push_back(to_model_message(message_from_blocks("", "", m.role, *m.content_blocks, m.created_at)));
      continue;
    }
    const auto& blocks = *m.content_blocks;
    std::size_t i = 0;
    // Each turn takes the longest run of blocks that are all results or all something else. The
    // block at i matches itself, so a run is never empty and i moves forward. An assistant message
    // with an empty block list adds nothing.
    while (i < blocks.size()) {
      const bool results = is_result(blocks[i]);
      std::size_t j = i;
      while (j < blocks.size() && is_result(blocks[j]) == results) ++j;
      std::vector<ai::ContentBlock> run(blocks.begin() + static_cast<std::ptrdiff_t>(i),
                                        blocks.begin() + static_cast<std::ptrdiff_t>(j));
      out.push_back(to_model_message(message_from_blocks(
          "", "", results ? MessageRole::User : MessageRole::Assistant, std::move(run), m.created_at)));
      i = j;
    }
  }
  return out;
}

// A side without usage returns the other unchanged, its own total included. With both, the total
// is computed anew from the sums: 10 and 5 plus 20 and 7 give 30, 12 and 42.
std::optional<ai::TokenUsage> merge_usage(const std::optional<ai::TokenUsage>& a, const std::optional<ai::TokenUsage>& b) {
  if (!a) return b;
  if (!b) return a;
  ai::TokenUsage u;
  u.prompt_tokens = a->prompt_tokens + b->prompt_tokens;
  u.completion_tokens = a->completion_tokens + b->completion_tokens;
  u.total_tokens = u.prompt_tokens + u.completion_tokens;
  return u;
}

// ---- stream registry ----

StreamRegistry::Registration::~Registration() {
  // Passes the token as well as the id, so that ending one registration cannot remove another made
  // under the same id.
  if (registry_ != nullptr) registry_->remove(id_, token_.get());
}

// The caller must keep the returned object for as long as the stream should be cancellable, and
// the registry must outlive it, since it holds a plain pointer back.
std::unique_ptr<StreamRegistry::Registration> StreamRegistry::register_stream(const std::string& stream_id) {
  auto token = make_cancel_signal();
  {
    std::lock_guard lock(mutex_);
    entries_.emplace(stream_id, token);
  }
  return std::make_unique<Registration>(this, stream_id, std::move(token));
}

// True means that an entry was found and signalled, not that its work has ended. The entry stays
// until its Registration goes.
bool StreamRegistry::cancel(const std::string& stream_id) {
  std::vector<CancelSignalPtr> tokens;
  {
    std::lock_guard lock(mutex_);
    auto [from, to] = entries_.equal_range(stream_id);
    for (auto it = from; it != to; ++it) tokens.push_back(it->second);
  }
  // Fired after the lock is released, so code that runs on the signal can use the registry without
  // deadlock. The copied pointers keep the signals alive if a registration ends meanwhile.
  for (const auto& t : tokens) t->fire();
  return !tokens.empty();
}

// Signals the streams registered at the moment of the copy; one registered later is not affected.
void StreamRegistry::cancel_all() {
  std::vector<CancelSignalPtr> tokens;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) tokens.push_back(entry.second);
  }
  for (const auto& t : tokens) t->fire();
}

std::size_t StreamRegistry::size() const {
  // Even this read needs the lock, as another thread may be changing the entries.
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void StreamRegistry::remove(const std::string& stream_id, const CancelSignal* token) {
  std::lock_guard lock(mutex_);
  auto [from, to] = entries_.equal_range(stream_id);
  for (auto it = from; it != to; ++it) {
    // Compares the signal itself, because the id alone may not tell two streams apart. Finding
    // none is not an error.
    if (it->second.get() == token) {
      entries_.erase(it);
      return;
    }
  }
}

}  // namespace qv::assistant
