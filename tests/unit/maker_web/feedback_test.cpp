// feedback_submit through qv-ipc against a loopback fake of the maker's service that records each
// body and answers the status it is told to.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/ipc_harness.hpp"
#include "support/maker_fake.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Runs feedback_submit commands through qv-ipc and checks both ends: the JSON answer to each
// command and the requests the fake recorded. submit builds a command, run_qv_ipc sends a list of
// them in one run, and bodies reads back what arrived. A delivered note answers with a null ok, a
// failed delivery with an err object holding FBK_001 and a context, and a refused payload with an
// err that is a plain string. The fake's status or stall is set before the run that should meet
// it.
Json submit(const Json& payload, int id = 1) {
  return {{"id", id}, {"cmd", "feedback_submit"}, {"args", {{"payload", payload}}}};
}

std::vector<std::string> bodies(const MakerFake& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.feedback_requests()) out.push_back(r.body);
  return out;
}

TEST(FeedbackTest, BodiesKeepTheirOrderAndLeaveAbsentMembersOut) {
  MakerFake fake;
  auto answers = run_qv_ipc({"--maker-url", fake.url()},
                         {submit({{"message", "m"}, {"kind", "bug"}}, 1),
                          submit({{"kind", "idea"}, {"message", ""}, {"diagnostics", {{"arch", "x86_64"}, {"os", "linux"}, {"appVersion", "1.0"}}},
                                  {"email", "a@b.c"}}, 2),
                          submit({{"kind", "other"}, {"message", "\u00e9 \"q\"\n"}, {"diagnostics", {{"dbType", "sqlite"}, {"arch", "a"}, {"os", "o"}, {"appVersion", "2"}}}}, 3)});
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& a : answers) EXPECT_EQ(a["ok"], nullptr) << a.dump();
  // Bodies are compared as text, so member order counts: kind, message, email, diagnostics, and
  // inside diagnostics appVersion, os, arch, dbType, whatever order the payload was written in. An
  // empty message stays as "", while an absent email or dbType leaves no key at all.
  EXPECT_EQ(bodies(fake), (std::vector<std::string>{
                              R"({"kind":"bug","message":"m"})",
                              R"({"kind":"idea","message":"","email":"a@b.c","diagnostics":{"appVersion":"1.0","os":"linux","arch":"x86_64"}})",
                              "{\"kind\":\"other\",\"message\":\"\u00e9 \\\"q\\\"\\n\",\"diagnostics\":{\"appVersion\":\"2\",\"os\":\"o\",\"arch\":\"a\",\"dbType\":\"sqlite\"}}"}));
  for (const auto& r : fake.feedback_requests()) EXPECT_EQ(r.content_type, "application/json");
}

TEST(FeedbackTest, StatusesDecideTheAnswer) {
  MakerFake fake;
  // A null context marks a status that counts as delivered; otherwise it is the status expected
  // back, as text. 203 fails although it is a 2xx, so success is a list of statuses and not a
  // range.
  const std::vector<std::pair<int, Json>> cases{
      {200, nullptr}, {201, nullptr}, {202, nullptr}, {204, nullptr}, {203, "203"}, {404, "404"}, {301, "301"}};
  for (const auto& [status, context] : cases) {
    fake.answer_feedback(status);
    auto answers = run_qv_ipc({"--maker-url", fake.url()}, {submit({{"kind", "other"}, {"message", "x"}})});
    ASSERT_EQ(answers.size(), 1u);
    if (context.is_null()) {
      EXPECT_EQ(answers[0]["ok"], nullptr) << status;
    } else {
      EXPECT_EQ(answers[0]["err"]["code"], "FBK_001") << status;
      EXPECT_EQ(answers[0]["err"]["message"], "Could not submit feedback");
      // The whole context is compared, so a detail member beside status would fail here.
      EXPECT_EQ(answers[0]["err"]["context"], (Json{{"status", context}}));
    }
  }
}

TEST(FeedbackTest, UnreachableServiceGivesADetail) {
  auto answers = run_qv_ipc({"--maker-url", "http://127.0.0.1:1"}, {submit({{"kind", "bug"}, {"message", "x"}})});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["err"]["code"], "FBK_001");
  // Without an HTTP answer there is no status to report, so detail is the only key. Its wording is
  // left open.
  EXPECT_EQ(keys_of(answers[0]["err"]["context"]), std::vector<std::string>{"detail"}) << answers[0].dump();
}

// A service that takes the request and never answers ends at the total time-out (shortened here
// from its 30 s) with a detail, not in a call that hangs.
TEST(FeedbackTest, StalledServiceEndsAtTheTimeOut) {
  MakerFake fake;
  fake.stall(10s);
  // Past its stall the service accepts the feedback: an error shows the time-out ended the call.
  auto answers = run_qv_ipc({"--maker-url", fake.url(), "--maker-timeout-ms", "300"},
                         {submit({{"kind", "bug"}, {"message", "x"}})});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["err"]["code"], "FBK_001");
  EXPECT_EQ(keys_of(answers[0]["err"]["context"]), std::vector<std::string>{"detail"}) << answers[0].dump();
  // The request did arrive, so the error came while waiting for the answer; a count of one also
  // shows that it was not sent again.
  EXPECT_EQ(fake.feedback_requests().size(), 1u);
}

TEST(FeedbackTest, TlsTrustsTheTestCaOnlyWhenTold) {
  MakerFake fake(MakerFake::Transport::Https);
  const Json note = {{"kind", "idea"}, {"message", "over TLS"}};
  auto answers = run_qv_ipc({"--maker-url", fake.url(), "--maker-ca", fake.ca_file()}, {submit(note, 1), submit(note, 2)});
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& a : answers) EXPECT_EQ(a["ok"], nullptr) << a.dump();
  EXPECT_EQ(fake.feedback_requests().size(), 2u);

  // Same fake and same note, now without --maker-ca: only the missing trust can turn the answer
  // into an error.
  answers = run_qv_ipc({"--maker-url", fake.url()}, {submit(note)});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["err"]["code"], "FBK_001");
  EXPECT_EQ(keys_of(answers[0]["err"]["context"]), std::vector<std::string>{"detail"}) << answers[0].dump();
  // Still the two from the first run: the failed call delivered nothing.
  EXPECT_EQ(fake.feedback_requests().size(), 2u);
}

TEST(FeedbackTest, BadPayloadsAreRefusedBeforeAnyRequest) {
  MakerFake fake;
  // Each payload breaks one rule: no kind, an unknown kind, diagnostics without appVersion, no
  // message, a message that is a number.
  auto answers = run_qv_ipc({"--maker-url", fake.url()},
                         {submit({{"message", "x"}}, 1), submit({{"kind", "rant"}, {"message", "x"}}, 2),
                          submit({{"kind", "bug"}, {"message", "x"}, {"diagnostics", {{"os", "l"}, {"arch", "a"}}}}, 3),
                          submit({{"kind", "bug"}}, 4), submit({{"kind", "bug"}, {"message", 5}}, 5)});
  ASSERT_EQ(answers.size(), 5u);
  for (const auto& a : answers) EXPECT_TRUE(a["err"].is_string()) << a.dump();
  EXPECT_TRUE(fake.feedback_requests().empty());
}

}  // namespace
}  // namespace qv::test
