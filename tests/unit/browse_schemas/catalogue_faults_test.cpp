// The database catalogue routines over a provider whose catalogue calls fail on demand: the
// liveness rule on the reads only, the log entry keeping the provider's own error, and the column
// caches dropped after every change, failed or not.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/errors/errors.hpp"
#include "services/app_services.hpp"
#include "providers/database/pool/column_registry.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "services/database/database_service.hpp"
#include "services/catalogue/schema_ops.hpp"
#include "support/memory_provider.hpp"

namespace qv {
namespace {

// What the next catalogue call does: throw the error when set. create_database may also open a
// transaction on the provider.
struct CatalogueScript {
  std::mutex mutex;
  std::optional<AppError> failure;
  bool create_opens_transaction = false;
  std::optional<CreateDatabaseOptions> last_options;

  // The stored error is thrown as a copy and stays set, so a failure set once goes on failing
  // later catalogue calls until the script is given another value.
  void maybe_fail() {
    std::lock_guard lock(mutex);
    if (failure) throw *failure;
  }
};

class ScriptedCatalogueProvider : public testing::MemoryProvider {
 public:
  // The script is shared, not copied: the test keeps its own pointer and can change the behaviour
  // of a provider that is already registered in the pool.
  ScriptedCatalogueProvider(std::shared_ptr<testing::MemoryServer> server, std::shared_ptr<CatalogueScript> script)
      : MemoryProvider(std::move(server)), script_(std::move(script)) {}
  std::vector<std::string> list_databases() override {
    script_->maybe_fail();
    return {"a", "b"};
  }
  DatabaseInfo database_info(std::string_view database) override {
    script_->maybe_fail();
    // The three empty members are optional details left unset. The JSON expected further down
    // shows them as null, not as missing keys, and the size 42 as the text "42".
    return DatabaseInfo{std::string(database), 42, 3, "UTF8", {}, {}, {}};
  }
  void create_database(std::string_view, const CreateDatabaseOptions& options) override {
    {
      // The block ends before maybe_fail because that method locks the same std::mutex. Holding
      // the lock across the call would deadlock, since the mutex is not recursive.
      std::lock_guard lock(script_->mutex);
      script_->last_options = options;
      // The transaction is opened before the failure check, so a create that is scripted to fail
      // would still leave open_ set. Nothing resets it afterwards.
      if (script_->create_opens_transaction) open_ = true;
    }
    script_->maybe_fail();
  }
  void drop_database(std::string_view) override { script_->maybe_fail(); }
  void rename_database(std::string_view, std::string_view) override { script_->maybe_fail(); }
  bool in_transaction() override { return open_; }

 private:
  std::shared_ptr<CatalogueScript> script_;
  bool open_ = false;
};

// A loopback port with a listener (reachable) or without one (unreachable).
class Port {
 public:
  // The address is zero-initialised, so bind asks for port 0 and the kernel picks a free one;
  // getsockname then reads the chosen number back. That must happen before the socket is closed,
  // because the number is needed in both modes.
  explicit Port(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    number_ = ntohs(addr.sin_port);
    // No accept call is needed: once a socket listens, the kernel completes incoming connections
    // into its backlog by itself, which is enough for a connect to succeed.
    if (listening) {
      ::listen(fd_, 4);
    } else {
      ::close(fd_);
      // The reset keeps the destructor from closing the descriptor a second time, when the same
      // number might already belong to another open file.
      fd_ = -1;
    }
  }
  ~Port() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(number_); }

 private:
  int fd_ = -1;
  std::uint16_t number_ = 0;
};

class CatalogueFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto memory = std::make_shared<testing::MemoryServer>();
    // The factory ignores the request, so each connection gets its own provider over the one
    // memory server whatever its target says. The target only matters to code that looks at the
    // connection from outside the provider. The script is captured as a shared pointer, which is
    // how a failure set later reaches these providers.
    auto pool = std::make_shared<ConnectionPool>("/nonexistent", [memory, s = script](const CreateProviderRequest&) {
      auto provider = std::make_unique<ScriptedCatalogueProvider>(memory, s);
      provider->connect_with_config("memory", default_provider_options());
      return make_provider_handle(std::move(provider));
    });
    services.pool = pool;
    services.column_registry = std::make_shared<ColumnRegistry>();
    // Events of the other kinds are dropped here, so the entry counts checked by the tests are
    // counts of execution log events alone.
    auto sink = std::make_shared<DatabaseEventSink>([this](const DatabaseEvent& event) {
      if (const auto* entry = std::get_if<ExecutionLogEvent>(&event)) {
        std::lock_guard lock(mutex);
        logged.push_back(*entry);
      }
    });
    // The service gets the same pool and column registry as the AppServices object. The tests read
    // the generations through services.column_registry and would see no change if the service held
    // a different registry.
    services.database = std::make_shared<DatabaseService>(nullptr, pool, services.column_registry, nullptr, sink);
  }
  void connect(const std::string& id, const std::string& target) {
    ConnectRequest r;
    r.connection_id = id;
    r.target = target;
    services.pool->connect_and_register(r);
  }
  // Passing nullopt makes the catalogue calls succeed again. Connecting is not scripted, so a
  // failure left over from an earlier case does not stop the next connect.
  void fail_with(std::optional<AppError> error) {
    std::lock_guard lock(script->mutex);
    script->failure = std::move(error);
  }
  // A copy is returned under the lock, so a test can index and iterate over it without holding the
  // mutex that the sink needs.
  std::vector<ExecutionLogEvent> entries() {
    std::lock_guard lock(mutex);
    return logged;
  }

  // Created with the fixture, before SetUp copies the pointer into the pool's factory. Change the
  // object it points to; assigning a new script later would leave the providers on the old one.
  std::shared_ptr<CatalogueScript> script = std::make_shared<CatalogueScript>();
  AppServices services;
  std::mutex mutex;
  std::vector<ExecutionLogEvent> logged;
};

using Call = std::function<void(const AppServices&, const std::string&)>;

// One row per catalogue routine. The liveness flag decides three expectations at once: which error
// comes back, which state the connection ends in and, negated, whether the column caches are
// invalidated.
struct FaultCase {
  const char* what;
  Call call;
  bool liveness;  // the reads only
};

// The database names are arbitrary, since the scripted provider ignores them when it fails. A new
// catalogue routine needs a row here to be covered by the unreachable-server test.
const FaultCase kFaultCases[] = {
    {"list", [](const AppServices& s, const std::string& id) { load_databases(s, id); }, true},
    {"info", [](const AppServices& s, const std::string& id) { load_database_info(s, id, "main"); }, true},
    {"create", [](const AppServices& s, const std::string& id) { create_database(s, id, "n", {}); }, false},
    {"drop", [](const AppServices& s, const std::string& id) { drop_database(s, id, "n"); }, false},
    {"rename", [](const AppServices& s, const std::string& id) { rename_database(s, id, "n", "m"); }, false},
};

TEST_F(CatalogueFaultsTest, UnreachableServerTurnsReadFailuresIntoConnectionLost) {
  Port closed(false);
  // The probe_liveness context entry is the provider's request to check whether the server still
  // answers. The error's own code is a plain query error, so a CONN_011 in the result can only
  // come from that check.
  AppError marked = make_app_error(ErrorCode::QUERY_001, "driver: socket closed");
  marked.add_context("probe_liveness", "1");
  const std::string driver_text = format_app_error(marked);
  for (const auto& c : kFaultCases) {
    // Each case uses its own connection, because a read leaves its connection in the Error state
    // and that would leak into the state check of the next case.
    const std::string id = std::string("c-") + c.what;
    connect(id, closed.target());
    fail_with(marked);
    // The log grows over the whole loop, so each case compares with the size just before its call:
    // exactly one entry more, even though the call failed.
    const std::size_t before = entries().size();
    const auto generation = services.column_registry->invalidation_generation(id);
    try {
      c.call(services, id);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const AppError& e) {
      if (c.liveness) {
        EXPECT_TRUE(e.is(ErrorCode::CONN_011)) << c.what << ": " << e.what();
        EXPECT_EQ(e.message(), "Connection lost - the database server is unreachable");
      } else {
        EXPECT_EQ(format_app_error(e), driver_text) << c.what;  // answered as the provider reported it
      }
    }
    EXPECT_EQ(services.pool->runtime_info(id)->state, c.liveness ? RuntimeState::Error : RuntimeState::Connected)
        << c.what;
    auto all = entries();
    // This has to be an ASSERT: the checks below use back(), which is undefined on an empty
    // vector.
    ASSERT_EQ(all.size(), before + 1) << c.what;
    EXPECT_TRUE(all.back().is_error);
    EXPECT_EQ(all.back().error_message, driver_text) << c.what;  // the log keeps the provider's error
    // Both sides are booleans. For "list" the generation must not have advanced (false == !true);
    // for "drop" it must have, although the drop itself failed.
    EXPECT_EQ(services.column_registry->invalidation_generation(id) > generation, !c.liveness) << c.what;
  }
}

TEST_F(CatalogueFaultsTest, ReachableServerKeepsTheErrorWithoutItsMarker) {
  // The port object has to stay in scope until the end of the test, as its destructor closes the
  // listener and would turn the server unreachable.
  Port open(true);
  connect("c1", open.target());
  AppError marked = make_app_error(ErrorCode::SCHEMA_002, "Failed to get database info: timeout");
  marked.add_context("probe_liveness", "1");
  fail_with(marked);
  try {
    load_database_info(services, "c1", "main");
    FAIL() << "no error";
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is(ErrorCode::SCHEMA_002));
    // The marker was the only context added, so once it is removed the context is absent
    // altogether, not present and empty.
    EXPECT_FALSE(e.context());
  }
  EXPECT_EQ(services.pool->runtime_info("c1")->state, RuntimeState::Connected);
  // A CONN_011 from the provider itself marks the connection lost.
  fail_with(make_app_error(ErrorCode::CONN_011, "gone"));
  // The listener is still open and this error has no marker, so the Error state below follows from
  // the error code alone and not from a failed probe.
  EXPECT_THROW(load_databases(services, "c1"), AppError);
  EXPECT_EQ(services.pool->runtime_info("c1")->state, RuntimeState::Error);
}

TEST_F(CatalogueFaultsTest, SuccessfulCallsAnswerAndLogTheirLabels) {
  connect("c1", "memory");
  EXPECT_EQ(load_databases(services, "c1"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(database_info_json(load_database_info(services, "c1", "main")),
            (Json{{"name", "main"},
                  {"size", "42"},
                  {"tableCount", 3},
                  {"charset", "UTF8"},
                  {"collation", nullptr},
                  {"createdAt", nullptr},
                  {"updatedAt", nullptr}}));
  // The name with a space shows that the logged statement is a label with the raw name: it appears
  // as CREATE DATABASE x y, without quotes.
  create_database(services, "c1", "x y", {{"charset", "utf8"}});
  EXPECT_EQ(script->last_options, (CreateDatabaseOptions{{"charset", "utf8"}}));
  rename_database(services, "c1", "x y", "z");
  drop_database(services, "c1", "z");
  struct Expect {
    const char* statement;
    std::optional<std::string> database;
  };
  // The rows follow the order of the calls above. Only the info call records a database; the
  // create, rename and drop entries carry their names in the statement text alone.
  const Expect expected[] = {{"-- LIST DATABASES", std::nullopt},
                             {"-- DATABASE INFO: main", "main"},
                             {"CREATE DATABASE x y", std::nullopt},
                             {"ALTER DATABASE x y RENAME TO z", std::nullopt},
                             {"DROP DATABASE z", std::nullopt}};
  auto all = entries();
  ASSERT_EQ(all.size(), std::size(expected));
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].statement, expected[i].statement);
    EXPECT_EQ(all[i].database, expected[i].database) << expected[i].statement;
    EXPECT_FALSE(all[i].is_error);
    EXPECT_FALSE(all[i].tab_id);
    EXPECT_TRUE(all[i].execution_time_ms.has_value());
  }
}

TEST_F(CatalogueFaultsTest, ChangeThatOpensATransactionAdvancesTheGeneration) {
  connect("c1", "memory");
  const auto tx = services.column_registry->transaction_generation("c1");
  // The first create is the control: it opens no transaction, so the generation must stay equal.
  // Only the second one, after which in_transaction() turns true, may advance it.
  create_database(services, "c1", "n", {});
  EXPECT_EQ(services.column_registry->transaction_generation("c1"), tx);
  script->create_opens_transaction = true;
  create_database(services, "c1", "n", {});
  EXPECT_GT(services.column_registry->transaction_generation("c1"), tx);
}

}  // namespace
}  // namespace qv
