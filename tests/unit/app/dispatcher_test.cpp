#include "api/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <new>
#include <optional>
#include <thread>

#include "support/errors/errors.hpp"
#include "runtime/worker_pool.hpp"
#include "support/ipc_harness.hpp"

namespace qv {
namespace {

// A table of our own, so matching and decoding are tested apart from any service.
struct DispatcherFixture : ::testing::Test {
  DispatcherFixture() {
    auto table = std::make_shared<CommandTable>();
    table->add("echo_key", RunMode::Task, [](CallContext& c) -> Json { return c.arg<std::string>("key"); });
    table->add("opt_count", RunMode::MainThread, [](CallContext& c) -> Json {
      auto n = c.opt_arg<std::uint32_t>("count");
      return n ? Json(*n) : Json("absent");
    });
    table->add("fails", RunMode::Task, [](CallContext&) -> Json {
      throw make_app_error(ErrorCode::VALID_002, "bad value").add_context("k", "v");
    });
    table->add("needs_services", RunMode::Task, [](CallContext& c) -> Json {
      c.services();
      return nullptr;
    });
    table->add("throws_plain", RunMode::Task, [](CallContext&) -> Json { throw std::runtime_error("boom"); });
    table->add("throws_secret", RunMode::Task, [](CallContext&) -> Json {
      throw std::runtime_error("could not reach postgresql://admin:hunter22@db.internal:5432/app");
    });
    table->add("fails_secret", RunMode::Task, [](CallContext&) -> Json {
      throw make_app_error(ErrorCode::CONN_001, "connect failed: host=db password=hunter22")
          .add_context("url", "redis://hunter22@cache:6379");
    });
    dispatcher = std::make_unique<Dispatcher>(table, std::make_shared<ManagedState>(), host,
                                              std::make_shared<WorkerPool>());
  }

  std::pair<bool, Json> call(const std::string& name, const Json& args, bool bytes = false) {
    std::promise<std::pair<bool, Json>> p;
    auto f = p.get_future();
    dispatcher->handle(name, args, bytes, [&p](bool ok, Json v) { p.set_value({ok, std::move(v)}); });
    return f.get();
  }

  std::shared_ptr<test::RecordingHost> host = std::make_shared<test::RecordingHost>();
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(DispatcherFixture, DecodingFailuresAnswerPlainStrings) {
  struct Row {
    std::string name;
    Json args;
    bool bytes;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {"Echo_key", Json::object(), false, "Command Echo_key not found"},
      {"echo_key ", Json::object(), false, "Command echo_key  not found"},
      {"echo", Json::object(), false, "Command echo not found"},
      {"echo_key", Json::object(), false,
       "invalid args `key` for command `echo_key`: command echo_key missing required key key"},
      {"echo_key", Json{{"key", 5}}, false,
       "invalid args `key` for command `echo_key`: invalid type: integer `5`, expected a string"},
      {"echo_key", Json{{"key", nullptr}}, false,
       "invalid args `key` for command `echo_key`: invalid type: null, expected a string"},
      {"echo_key", Json::object(), true,
       "invalid args `key` for command `echo_key`: command echo_key expected a value for key key but the IPC call "
       "used a bytes payload"},
      {"opt_count", Json{{"count", -1}}, false,
       "invalid args `count` for command `opt_count`: invalid value: integer `-1`, expected u32"},
      {"opt_count", Json{{"count", 1.5}}, false,
       "invalid args `count` for command `opt_count`: invalid type: floating point `1.5`, expected u32"},
  };
  for (const auto& r : rows) {
    auto [ok, value] = call(r.name, r.args, r.bytes);
    EXPECT_FALSE(ok) << r.name;
    EXPECT_EQ(value, Json(r.answer)) << r.name;
  }
}

TEST_F(DispatcherFixture, ArgumentsAndResults) {
  EXPECT_EQ(call("echo_key", Json{{"key", "x"}, {"extra", 1}}), std::make_pair(true, Json("x")));
  EXPECT_EQ(call("opt_count", Json::object()), std::make_pair(true, Json("absent")));
  EXPECT_EQ(call("opt_count", Json{{"count", nullptr}}), std::make_pair(true, Json("absent")));
  EXPECT_EQ(call("opt_count", Json{{"count", 7}}), std::make_pair(true, Json(7)));
  EXPECT_EQ(call("opt_count", Json::array()), std::make_pair(true, Json("absent")));
}

TEST_F(DispatcherFixture, OperationFailuresAnswerTheIpcForm) {
  auto [ok, value] = call("fails", Json::object());
  EXPECT_FALSE(ok);
  EXPECT_EQ(value.dump(),
            R"({"code":"VALID_002","message":"bad value","context":{"k":"v"},"category":"VALIDATION"})");
  auto [ok2, internal] = call("throws_plain", Json::object());
  EXPECT_FALSE(ok2);
  EXPECT_EQ(internal["code"], "SYS_010");
  auto [ok3, missing] = call("needs_services", Json::object());
  EXPECT_FALSE(ok3);
  ASSERT_TRUE(missing.is_string());
  EXPECT_NE(missing.get<std::string>().find("services"), std::string::npos);
  EXPECT_NE(missing.get<std::string>().find("needs_services"), std::string::npos);
}

TEST_F(DispatcherFixture, FailureTextsReachTheWindowRedacted) {
  auto [ok, internal] = call("throws_secret", Json::object());
  EXPECT_FALSE(ok);
  EXPECT_EQ(internal["code"], "SYS_010");
  EXPECT_EQ(internal["message"], "Internal error: could not reach postgresql://admin:***@db.internal:5432/app");
  auto [ok2, failed] = call("fails_secret", Json::object());
  EXPECT_FALSE(ok2);
  EXPECT_EQ(failed["message"], "connect failed: host=db password=***");
  EXPECT_EQ(failed["context"]["url"], "redis://***@cache:6379");
  EXPECT_EQ(failed.dump().find("hunter22"), std::string::npos) << failed.dump();
}

// A read whose allocation fails answers the ceiling's QUERY_001; any other command, or a table
// with no ceiling, answers the internal error it always did.
TEST(DispatcherAllocation, AFailedAllocationInAReadAnswersTheCeiling) {
  struct Case {
    DbAccess access;
    bool ceiling;
    std::string code;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {DbAccess::Read, true, "QUERY_001", "The result passed 4096 bytes"},
      {DbAccess::UserText, true, "QUERY_001", "setting query.max_result_bytes"},
      {DbAccess::Write, true, "SYS_010", "Internal error: std::bad_alloc"},
      {DbAccess::None, true, "SYS_010", "Internal error: std::bad_alloc"},
      {DbAccess::Read, false, "SYS_010", "Internal error: std::bad_alloc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.access));
    auto table = std::make_shared<CommandTable>();
    table->add("reads_big", RunMode::Task, [](CallContext&) -> Json {
      std::vector<std::string> held(1000, std::string(1000, 'x'));
      throw std::bad_alloc();
    });
    table->set_access("reads_big", c.access);
    if (c.ceiling) table->set_read_ceiling([](const ManagedState&) { return std::uint64_t{4096}; });
    Dispatcher dispatcher(table, std::make_shared<ManagedState>(), std::make_shared<test::RecordingHost>(),
                          std::make_shared<WorkerPool>());
    std::promise<std::pair<bool, Json>> p;
    auto f = p.get_future();
    dispatcher.handle("reads_big", Json::object(), false,
                      [&p](bool ok, Json v) { p.set_value({ok, std::move(v)}); });
    auto [ok, answer] = f.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(answer["code"], c.code) << answer.dump();
    EXPECT_NE(answer["message"].get<std::string>().find(c.message_part), std::string::npos) << answer.dump();
  }
}

TEST_F(DispatcherFixture, MainThreadCommandsAnswerBeforeDispatchReturns) {
  bool answered = false;
  EXPECT_TRUE(dispatcher->dispatch("opt_count", Json::object(), false, [&](bool, Json) { answered = true; }));
  EXPECT_TRUE(answered);
  EXPECT_FALSE(dispatcher->dispatch("nope", Json::object(), false, [](bool, Json) {}));
}

TEST(DispatcherConcurrency, TaskCommandsRunAtTheSameTime) {
  auto table = std::make_shared<CommandTable>();
  std::promise<void> second_started;
  auto second_future = second_started.get_future().share();
  table->add("first", RunMode::Task, [second_future](CallContext&) -> Json {
    // Blocks until the second call runs: only possible if both run at once.
    return second_future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  });
  table->add("second", RunMode::Task, [&second_started](CallContext&) -> Json {
    second_started.set_value();
    return true;
  });
  Dispatcher d(table, std::make_shared<ManagedState>(), std::make_shared<test::RecordingHost>(),
               std::make_shared<WorkerPool>());
  std::promise<Json> a, b;
  d.handle("first", Json::object(), false, [&](bool, Json v) { a.set_value(v); });
  d.handle("second", Json::object(), false, [&](bool, Json v) { b.set_value(v); });
  EXPECT_EQ(b.get_future().get(), Json(true));
  EXPECT_EQ(a.get_future().get(), Json(true));
}

TEST(DispatcherHere, TaskCommandsRunOnTheCallingThreadAfterTheHandOff) {
  auto table = std::make_shared<CommandTable>();
  Dispatcher* self = nullptr;
  std::thread::id ran_on;
  std::size_t in_flight_while_running = 0;
  table->add("task", RunMode::Task, [&](CallContext&) -> Json {
    ran_on = std::this_thread::get_id();
    in_flight_while_running = self->commands_in_flight();
    return "ran";
  });
  table->add("main", RunMode::MainThread, [](CallContext&) -> Json { return "main"; });
  Dispatcher d(table, std::make_shared<ManagedState>(), std::make_shared<test::RecordingHost>(),
               std::make_shared<WorkerPool>());
  self = &d;
  struct Row {
    std::string name;
    bool shutting_down;
    bool handed_off;
    std::pair<bool, Json> answer;
  };
  const std::vector<Row> rows = {
      {"task", false, true, {true, Json("ran")}},
      {"main", false, false, {true, Json("main")}},
      {"nope", false, false, {false, Json("Command nope not found")}},
      {"task", true, false, {false, Json("Command task was not run: the application is shutting down")}},
  };
  for (const auto& r : rows) {
    if (r.shutting_down) d.stop_accepting();
    ran_on = {};
    bool hand_off_called = false;
    bool answered_before_hand_off = false;
    std::optional<std::pair<bool, Json>> answer;
    const bool handed = d.handle_here(
        r.name, Json::object(), false, [&](bool ok, Json v) { answer = {ok, std::move(v)}; },
        [&] {
          hand_off_called = true;
          answered_before_hand_off = answer.has_value();
        });
    EXPECT_EQ(handed, r.handed_off) << r.name;
    EXPECT_EQ(hand_off_called, r.handed_off) << r.name;
    EXPECT_FALSE(answered_before_hand_off) << r.name;
    // Every answer is given before handle_here returns, on this thread.
    ASSERT_TRUE(answer.has_value()) << r.name;
    EXPECT_EQ(*answer, r.answer) << r.name;
    if (r.handed_off) {
      EXPECT_EQ(ran_on, std::this_thread::get_id());
      EXPECT_EQ(in_flight_while_running, 1u);
    }
    EXPECT_EQ(d.commands_in_flight(), 0u) << r.name;
  }
}

TEST(CommandTableTest, ExactMatchOnly) {
  CommandTable t;
  t.add("settings_get", RunMode::Task, [](CallContext&) -> Json { return nullptr; });
  EXPECT_NE(t.find("settings_get"), nullptr);
  EXPECT_EQ(t.find("settings_ge"), nullptr);
  EXPECT_EQ(t.find(std::string_view("settings_get\0", 13)), nullptr);
  EXPECT_EQ(t.find("SETTINGS_GET"), nullptr);
  EXPECT_THROW(t.add("settings_get", RunMode::Task, nullptr), std::logic_error);
}

}  // namespace
}  // namespace qv
