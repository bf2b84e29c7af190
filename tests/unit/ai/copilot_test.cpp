// Copilot chat against a loopback fake of GitHub's token exchange and the Copilot service, and
// the device sign-in through qv-ipc against a fake of GitHub's device endpoints.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ai_test_util.hpp"
#include "providers/ai/copilot/copilot_provider.hpp"
#include "providers/ai/copilot/device_flow.hpp"
#include "support/ipc_harness.hpp"

namespace qv::ai {
namespace {

using qv::test::AiFake;
using test::error_of;
using test::fake_settings;
using namespace std::chrono_literals;

// One plain user message, enough for tests that look at tokens and answers rather than at the
// conversation.
const std::vector<ChatMessage> kHello{{"user", "hi", std::nullopt}};
// The provider takes its clock as a function, and these tests give it this fixed second. Token
// lifetimes are set relative to it, so no result depends on the real time or on how long a test
// runs.
constexpr std::int64_t kNow = 1'800'000'000;
const char* kTokenPath = "/copilot_internal/v2/token";

// valid_for is in seconds from kNow, and a negative value gives a token that has already expired.
// A wait holds the answer open, which keeps the exchange running for that long. The "sku" member
// is an extra the client has to put up with.
AiFake::Script token_answer(std::int64_t valid_for, std::string token = "sess",
                            std::chrono::milliseconds wait = {}) {
  return {200, "application/json",
          AiFake::whole(Json{{"token", token}, {"expires_at", kNow + valid_for}, {"sku", "x"}}.dump()), wait};
}

AiFake::Script chat_answer() {
  return {200, "application/json", AiFake::whole(R"({"choices":[{"message":{"content":"ok"}}]})"), {}};
}

std::shared_ptr<CopilotProvider> provider(const AiFake& fake) {
  // Two of the roots lead to the fake. The third is never called here and shows up only in the
  // text of the missing-subscription error.
  CopilotRoots roots{fake.url(), fake.url(), "https://github.example"};
  return std::make_shared<CopilotProvider>("gho_oauth", fake_settings(fake), roots, [] { return kNow; });
}

TEST(CopilotProvider, TwoChatsStartedTogetherMakeOneExchange) {
  AiFake fake;
  // The 300 ms keep the exchange open long enough for the other chat to start while it runs. Both
  // then have to share its token.
  fake.on("GET", kTokenPath, token_answer(3600, "sess", 300ms));
  fake.on("POST", "/chat/completions", chat_answer());
  auto p = provider(fake);
  std::thread other([&] { EXPECT_EQ(p->chat(kHello, "gpt-4o", std::nullopt).content, "ok"); });
  EXPECT_EQ(p->chat(kHello, "gpt-4o", std::nullopt).content, "ok");
  // The thread uses p by reference, so it must be joined before the test goes on to its end.
  other.join();
  // Without sharing, each chat would have found no cached token and the count would be 2.
  EXPECT_EQ(fake.count(kTokenPath), 1u);
  for (const auto& r : fake.requests()) {
    EXPECT_EQ(r.header("User-Agent"), std::string("QuorvantaAIClient/") + QV_VERSION);
    EXPECT_EQ(r.header("Editor-Version"), std::string("Quorvanta/") + QV_VERSION);
    EXPECT_EQ(r.header("Editor-Plugin-Version"), std::string("quorvanta-ai/") + QV_VERSION);
    // The two kinds of request carry different credentials: the exchange sends the OAuth token
    // under the "token" scheme, the chat sends the session token as a Bearer token.
    const bool exchange = r.target == kTokenPath;
    EXPECT_EQ(r.header("Authorization"), exchange ? "token gho_oauth" : "Bearer sess");
  }
}

// A token exchange that never answers until the fake goes: the first chat waits on it, a second
// one waits for it, and each cancel answers while the exchange still runs. The next call then
// makes its own exchange.
TEST(CopilotProvider, CancelsAnswerWhileAnExchangeRunsAndTheNextCallExchangesAgain) {
  // Locals are destroyed in reverse order, and a future from std::async blocks in its destructor
  // until the task is done. Declared below the fake, a hung call would be waited for while the
  // fake still holds its answer.
  std::future<test::StreamOutcome> first, second;  // joined after the fake goes, should one hang
  AiFake fake;
  // The first exchange is held for an hour and the second answers at once, so the last chat can
  // succeed only by making a new exchange.
  fake.on("GET", kTokenPath, std::vector<AiFake::Script>{token_answer(3600, "slow", 1h), token_answer(3600)});
  fake.on("POST", "/chat/completions", chat_answer());
  AiHttpSettings settings = fake_settings(fake);
  settings.read_timeout = 1h;  // only the cancels may end the held exchange
  settings.probe_timeout = 1h;
  auto p = std::make_shared<CopilotProvider>("gho_oauth", settings,
                                             CopilotRoots{fake.url(), fake.url(), "https://github.example"},
                                             [] { return kNow; });
  // Starts a chat on its own thread. The task holds copies of both shared pointers, so the
  // provider and the signal live as long as the call, which itself gets only a plain pointer to
  // the signal.
  const auto streamed = [&](const CancelSignalPtr& cancel) {
    return std::async(std::launch::async, [p, cancel] {
      return test::collect([&](ChatEventSink s) { p->chat_stream(kHello, "m", std::nullopt, s, cancel.get()); });
    });
  };
  // One deadline for all the waits below, so that a cancel that does not work fails the test after
  // 60 s and does not hang it.
  const auto hang_guard = std::chrono::steady_clock::now() + 60s;
  CancelSignalPtr first_cancel = make_cancel_signal();
  first = streamed(first_cancel);
  while (fake.count(kTokenPath) == 0 && std::chrono::steady_clock::now() < hang_guard) std::this_thread::sleep_for(5ms);
  // The second call may start only once the first exchange has reached the fake; otherwise it
  // could be the one to start the exchange, and the checks on who waits for whom would mean
  // nothing.
  ASSERT_EQ(fake.count(kTokenPath), 1u);

  CancelSignalPtr second_cancel = make_cancel_signal();
  second = streamed(second_cancel);
  // Nothing waits for the second call to get going first. Whether the signal fires before or
  // during its wait, the outcome has to be the same "Cancelled".
  second_cancel->fire();
  ASSERT_EQ(second.wait_until(hang_guard), std::future_status::ready);
  const auto second_outcome = second.get();
  ASSERT_TRUE(second_outcome.error);
  EXPECT_EQ(second_outcome.error->code(), "AI_005");
  EXPECT_EQ(second_outcome.error->message(), "Cancelled");
  // The first call still waits on its exchange, and the second made none of its own.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(fake.count(kTokenPath), 1u);

  // Now the call that started the exchange is cancelled, and it too must return without waiting
  // out the held answer.
  first_cancel->fire();
  ASSERT_EQ(first.wait_until(hang_guard), std::future_status::ready);
  const auto first_outcome = first.get();
  ASSERT_TRUE(first_outcome.error);
  EXPECT_EQ(first_outcome.error->code(), "AI_005");
  EXPECT_EQ(first_outcome.error->message(), "Cancelled");

  // The abandoned exchange must leave nothing behind that blocks or feeds this call: it gets its
  // token from the second script, which makes the count 2.
  EXPECT_EQ(p->chat(kHello, "m", std::nullopt).content, "ok");
  EXPECT_EQ(fake.count(kTokenPath), 2u);
}

TEST(CopilotProvider, TheCachedTokenIsKeptWhileMoreThanFiveMinutesRemain) {
  struct Case {
    std::int64_t valid_for;
    std::size_t exchanges;
  };
  // The clock stands still, so valid_for is also the time left at the second chat. 301 s is more
  // than 300 and the token is used again; 299 s is not, so the second chat exchanges anew. With
  // -50 the token is never kept, but the chat that fetched it still uses it.
  for (const auto& c : std::vector<Case>{{301, 1}, {299, 2}, {-50, 2}}) {
    AiFake fake;
    fake.on("GET", kTokenPath, token_answer(c.valid_for));
    fake.on("POST", "/chat/completions", chat_answer());
    auto p = provider(fake);
    p->chat(kHello, "m", std::nullopt);
    p->chat(kHello, "m", std::nullopt);
    EXPECT_EQ(fake.count(kTokenPath), c.exchanges) << c.valid_for;
    // Both chats go through in each case, so a short-lived token costs an extra exchange and not a
    // failure.
    EXPECT_EQ(fake.count("/chat/completions"), 2u);
  }
}

TEST(CopilotProvider, ExchangeFailures) {
  AiFake fake;
  // Five answers for the five calls below, in this order. That each call gets the next one also
  // shows that a failed exchange is not remembered.
  fake.on("GET", kTokenPath,
          std::vector<AiFake::Script>{{401, "text/plain", AiFake::whole("bad"), {}},
                                      {403, "text/plain", AiFake::whole("no seat"), {}},
                                      {500, "text/plain", AiFake::whole("oops"), {}},
                                      {200, "application/json", AiFake::whole(R"({"token":"a","token":"b","expires_at":1})"), {}},
                                      {200, "application/json", AiFake::whole(R"({"token":"a"})"), {}}});
  auto p = provider(fake);
  AppError rejected = error_of([&] { p->chat(kHello, "m", std::nullopt); });
  EXPECT_EQ(rejected.code(), "AI_012");
  EXPECT_EQ(rejected.message(), "GitHub OAuth token rejected \u2014 please sign in again");
  // Listing models needs a session token as well, so it meets the same exchange errors as a chat.
  AppError no_seat = error_of([&] { p->list_models(); });
  EXPECT_EQ(no_seat.code(), "AI_013");
  EXPECT_EQ(no_seat.message(),
            "GitHub Copilot subscription required \u2014 sign up at https://github.example/features/copilot");
  EXPECT_EQ(error_of([&] { p->chat(kHello, "m", std::nullopt); }).message(),
            "Copilot session-token exchange failed (500 Internal Server Error): oops");
  // The body repeats "token", and it is refused rather than read with one of the two values.
  EXPECT_EQ(error_of([&] { p->chat(kHello, "m", std::nullopt); }).code(), "AI_003");  // a repeated member
  EXPECT_EQ(error_of([&] { p->chat(kHello, "m", std::nullopt); }).code(), "AI_003");  // a missing member
  // No chat request may go out without a session token.
  EXPECT_EQ(fake.count("/chat/completions"), 0u);
  fake.on("GET", kTokenPath, AiFake::Script{401, "text/plain", AiFake::whole("bad"), {}});
  // The connection test returns the exchange failure as its result and does not throw it.
  ProviderTestResult t = p->test_connection();
  EXPECT_FALSE(t.success);
  EXPECT_EQ(t.error, "GitHub OAuth token rejected \u2014 please sign in again");
}

TEST(CopilotProvider, A401FromCopilotStreamedOrNotEmptiesTheCache) {
  AiFake fake;
  fake.on("GET", kTokenPath, token_answer(3600));
  // The first two answers are a 401 for the plain chat and a 401 for the streamed one; the third
  // lets a stream finish.
  fake.on("POST", "/chat/completions",
          std::vector<AiFake::Script>{{401, "text/plain", AiFake::whole("expired"), {}},
                                      {401, "text/plain", AiFake::whole("expired"), {}},
                                      {200, "text/event-stream", AiFake::whole("data: [DONE]\n"), {}}});
  auto p = provider(fake);
  AppError plain = error_of([&] { p->chat(kHello, "m", std::nullopt); });
  EXPECT_EQ(plain.code(), "AI_003");
  EXPECT_EQ(plain.message(), "Request failed (401 Unauthorized): expired");
  // The failed chat is not repeated with a new token inside the same call. It only drops the
  // cached one, so the next call has to exchange again although the token had 3600 s left.
  EXPECT_EQ(fake.count(kTokenPath), 1u);
  auto streamed = test::collect([&](ChatEventSink s) { p->chat_stream(kHello, "m", std::nullopt, s, nullptr); });
  ASSERT_TRUE(streamed.error);
  EXPECT_EQ(streamed.error->code(), "AI_005");
  EXPECT_EQ(fake.count(kTokenPath), 2u);  // the 401 of the first call made this one exchange again
  auto ok = test::collect([&](ChatEventSink s) { p->chat_stream(kHello, "m", std::nullopt, s, nullptr); });
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(fake.count(kTokenPath), 3u);  // and the streamed 401 this one
  // A stream of nothing but [DONE] still gives a done event, with an empty id and no usage.
  EXPECT_EQ(ok.events, Json::parse(R"([{"type":"done","message_id":"","usage":null}])"));
}

// Copilot reads the OpenAI stream with its own client: the reply bounds set on it hold too, and a
// session token Copilot echoes is masked.
TEST(CopilotProvider, ToolCallsPastTheReplyBoundEndTheCallAndEchoedTokensAreMasked) {
  AiFake fake;
  fake.on("GET", kTokenPath, token_answer(3600, "sess-token-secret"));
  std::vector<std::string> chunks;
  for (int i = 0; i < 500; ++i) {
    // Each chunk has an index and an id of its own, so it counts as a new tool call and not as
    // more input for an earlier one. The extra braces make "choices" and "tool_calls" arrays with
    // one object each.
    chunks.push_back(Json{{"choices", {{{"delta", {{"tool_calls", {{{"index", i}, {"id", "c" + std::to_string(i)},
                                                                      {"function", {{"name", "f"}, {"arguments", "{}"}}}}}}}}}}}}
                         .dump());
  }
  fake.on("POST", "/chat/completions",
          std::vector<AiFake::Script>{{200, "text/event-stream", AiFake::whole(test::sse(chunks)), {}},
                                      {400, "text/plain", AiFake::whole("bad token sess-token-secret"), {}}});
  AiHttpSettings settings = fake_settings(fake);
  // The service offers 500 calls against this bound of 10.
  settings.tool_calls.max_calls = 10;
  CopilotRoots roots{fake.url(), fake.url(), "https://github.example"};
  auto p = std::make_shared<CopilotProvider>("gho_oauth", settings, roots, [] { return kNow; });
  auto run = test::collect([&](ChatEventSink s) { p->chat_stream_with_tools(kHello, "m", std::nullopt, {}, s, nullptr); });
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->code(), "AI_005");
  EXPECT_EQ(run.error->message(), "The reply was stopped: it held more than 10 tool calls (setting ai.max_reply_tool_calls)");
  std::size_t starts = 0;
  for (const auto& e : run.events) starts += e["type"] == "tool_use_start" ? 1 : 0;
  // The ten calls within the bound were passed on before the eleventh ended the reply.
  EXPECT_EQ(starts, 10u);
  auto refused = test::collect([&](ChatEventSink s) { p->chat_stream(kHello, "m", std::nullopt, s, nullptr); });
  ASSERT_TRUE(refused.error);
  // The service repeats the session token in its error text, and the message shows *** in its
  // place.
  EXPECT_EQ(refused.error->message(), "Stream request failed: bad token ***");
}

TEST(CopilotProvider, ModelsAreThePickerOnesInByteOrder) {
  AiFake fake;
  fake.on("GET", kTokenPath, token_answer(3600));
  fake.on("GET", "/models",
          AiFake::Script{200, "application/json",
                         AiFake::whole(R"({"data":[{"id":"gpt-4o","model_picker_enabled":true},{"id":"hidden"},)"
                                       R"({"id":"Claude","model_picker_enabled":true},{"id":"x","model_picker_enabled":"true"},)"
                                       R"({"id":"gpt-4o","model_picker_enabled":true}]})"),
                         {}});
  auto p = provider(fake);
  // An entry counts only if model_picker_enabled is the boolean true: "hidden" lacks it and "x"
  // has it as a string. Sorting by bytes puts the capital C (0x43) before g (0x67), and the
  // repeated id is kept.
  EXPECT_EQ(p->list_models(), (std::vector<std::string>{"Claude", "gpt-4o", "gpt-4o"}));
  EXPECT_TRUE(p->test_connection().success);
  // The listing and the connection test both ran on the one cached session token.
  EXPECT_EQ(fake.count(kTokenPath), 1u);
}

// ---- the device sign-in through qv-ipc ----

Json call(int id, const std::string& cmd, Json args = Json::object()) {
  // The shape of one qv-ipc request; args is an empty object for a command that takes none.
  return {{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}

Json poll(int id, const std::string& code, int interval) {
  return call(id, "assistant_copilot_poll_authorization", {{"deviceCode", code}, {"intervalSecs", interval}});
}

// The status is a parameter because the fake reports errors such as authorization_pending both
// with 400 and with 200, and the client has to go by the body.
AiFake::Script github(int status, const Json& body) {
  return {status, "application/json", AiFake::whole(body.dump()), {}};
}

TEST(CopilotSignInIpc, StartThenPollThroughPendingAndSlowDownToAToken) {
  AiFake fake(AiFake::Transport::Https);
  // The "extra" member is there to be dropped: the answer checked below has only the five known
  // ones.
  fake.on("POST", "/login/device/code",
          github(200, {{"device_code", "dc1"}, {"user_code", "ABCD-1234"}, {"verification_uri", "https://x/device"},
                       {"expires_in", 900}, {"interval", 5}, {"extra", true}}));
  // One poll command works through all four answers. Pending is accepted with either status,
  // slow_down changes the interval from 0 to 1 s for the waits after it, and the last answer
  // counts as a success because access_token goes before error.
  fake.on("POST", "/login/oauth/access_token",
          std::vector<AiFake::Script>{github(400, {{"error", "authorization_pending"}}),
                                      github(200, {{"error", "slow_down"}, {"interval", 1}}),
                                      github(200, {{"error", "authorization_pending"}}),
                                      github(200, {{"access_token", "gho_123"}, {"error", "ignored"}})});
  const auto start = std::chrono::steady_clock::now();
  // The fake uses HTTPS, so the program needs its CA file to accept the connection. The polled
  // code has a blank and an ampersand to show how it is encoded.
  auto answers = qv::test::run_qv_ipc({"--github-url", fake.url(), "--github-ca", fake.ca_file()},
                                  {call(1, "assistant_copilot_start_device_flow"), poll(2, "dc 1&x", 0)});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["ok"].dump(),
            R"({"device_code":"dc1","user_code":"ABCD-1234","verification_uri":"https://x/device","expires_in":900,"interval":5})");
  EXPECT_EQ(answers[1]["ok"], "gho_123") << answers[1].dump();
  EXPECT_GE(took, 2s);  // two waits of the interval slow_down set
  const auto reqs = fake.requests();
  // One request for the start and four for the polls.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].body, "client_id=Ov23liQvQuorvanta001&scope=read%3Auser");
  // Form values are percent-encoded: a blank becomes %20 and not +, & becomes %26, and the colons
  // of the scope and grant type become %3A.
  EXPECT_EQ(reqs[1].body,
            "client_id=Ov23liQvQuorvanta001&device_code=dc%201%26x"
            "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  }
}

TEST(CopilotSignInIpc, DeniedExpiredAndOtherEndings) {
  AiFake fake;
  // This answer has no "interval", which makes the start command fail.
  fake.on("POST", "/login/device/code", github(200, {{"device_code", "d"}, {"user_code", "u"},
                                                     {"verification_uri", "v"}, {"expires_in", 1}}));
  // Six answers for polls 2 to 7. The last is not JSON at all.
  fake.on("POST", "/login/oauth/access_token",
          std::vector<AiFake::Script>{github(400, {{"error", "access_denied"}}), github(400, {{"error", "expired_token"}}),
                                      github(400, {{"error", "unsupported_grant_type"}}),
                                      github(400, {{"error", "bad_verification_code"}, {"error_description", "wrong"}}),
                                      github(200, Json::object()),
                                      {200, "text/html", AiFake::whole("<html>"), {}}});
  // Polls 8 and 9 must not reach the fake: one has a negative interval and the other has none.
  auto answers = qv::test::run_qv_ipc(
      {"--github-url", fake.url()},
      {call(1, "assistant_copilot_start_device_flow"), poll(2, "d", 0), poll(3, "d", 0), poll(4, "d", 0),
       poll(5, "d", 0), poll(6, "d", 0), poll(7, "d", 0), poll(8, "d", -1),
       call(9, "assistant_copilot_poll_authorization", {{"deviceCode", "d"}})});
  ASSERT_EQ(answers.size(), 9u);
  EXPECT_EQ(answers[0]["err"]["code"], "AI_003") << answers[0].dump();  // no "interval"
  // The endings of polls 2 to 6, so entry i belongs to answers[i + 1]; answers[0] is the start. A
  // missing error_description leaves the text after the dash empty.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"AI_002", "GitHub authorization was denied"},
      {"AI_003", "Device code expired \u2014 please try again"},
      {"AI_003", "OAuth error: unsupported_grant_type \u2014 "},
      {"AI_003", "OAuth error: bad_verification_code \u2014 wrong"},
      {"AI_003", "OAuth response missing both access_token and error"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(answers[i + 1]["err"]["code"], expected[i].first) << answers[i + 1].dump();
    EXPECT_EQ(answers[i + 1]["err"]["message"], expected[i].second);
  }
  EXPECT_EQ(answers[6]["err"]["code"], "AI_003");
  // A refused argument gives a plain string as "err", unlike the object with code and message that
  // a failed sign-in gives.
  EXPECT_TRUE(answers[7]["err"].is_string()) << answers[7].dump();  // refused before any request
  EXPECT_TRUE(answers[8]["err"].is_string()) << answers[8].dump();
  // Six requests for eight poll commands confirm that the last two were stopped beforehand.
  EXPECT_EQ(fake.count("/login/oauth/access_token"), 6u);
}

TEST(CopilotSignIn, APollPastItsLimitExpires) {
  AiFake fake;
  fake.on("POST", "/login/oauth/access_token", github(400, {{"error", "authorization_pending"}}));
  DeviceFlowSettings s;
  s.http = fake_settings(fake);
  s.web_root = fake.url();
  s.client_id = "id";
  // The limit equals the interval of 1 s passed to the poll, so the time is used up after a single
  // request that was answered with pending.
  s.poll_limit = 1s;
  CopilotSignIn sign_in(s);
  const AppError e = error_of([&] { sign_in.poll_for_token("d", 1); });
  EXPECT_EQ(e.code(), "AI_003");
  // The client's own limit has its own wording, different from the one for GitHub's expired_token.
  EXPECT_EQ(e.message(), "Device code expired before authorization completed");
  EXPECT_EQ(fake.count("/login/oauth/access_token"), 1u);
}

}  // namespace
}  // namespace qv::ai
