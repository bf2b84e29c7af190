// Connection strings, connect strings, options, client location and error explanation.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "providers/database/oracle/oracle_errors.hpp"
#include "providers/database/oracle/oracle_settings.hpp"
#include "support/ipc_harness.hpp"

namespace qv::ora {
namespace {

// Checks the steps around an Oracle connection that need no database: turning a connection string
// into the text given to the client, reading options from JSON, finding the directory that holds
// the client library, and turning error text into codes and hints. The string and option tests are
// tables of input and expected result. The location tests build directories with a dummy library
// in a temporary folder and also change environment variables and the working directory, which
// belong to the whole process.
struct ParseCase {
  const char* text;
  const char* connect;   // expected connect string, or null when it fails
  const char* failure;   // expected message when it fails
  const char* user = "";
  const char* password = "";
};

TEST(OracleSettings, ParsesConnectionStringsAndBuildsConnectStrings) {
  // The user part ends at the last @ and is split at its first colon, so u:p@ss:x@h gives user u
  // and password p@ss:x. Percent escapes are decoded after that split, which lets %2f stand in a
  // name. A missing port becomes 1521, the range is 0 to 65535, and a bracketed IPv6 host needs
  // its port written out. Wallet parameters count only with oracle+tcps and are dropped otherwise.
  const ParseCase cases[] = {
      {"oracle://host/svc", "//host:1521/svc", nullptr},
      {"oracle+tcps://db:2484/svc?wallet=%2Fopt%2Fwallet&ssl_server_dn_match=TRUE",
       "tcps://db:2484/svc?wallet_location=/opt/wallet&ssl_server_dn_match=true", nullptr},
      {"oracle+tcps://db:2484/svc?ssl_server_dn_match=no", "tcps://db:2484/svc?ssl_server_dn_match=false", nullptr},
      {"oracle+tcps://db:2484/svc", "tcps://db:2484/svc", nullptr},
      {"oracle://h/svc?wallet=/w", "//h:1521/svc", nullptr},
      {"oracle://scott@h/svc", "//h:1521/svc", nullptr, "scott", ""},
      {"oracle://u:p@ss:x@h:1522/svc", "//h:1522/svc", nullptr, "u", "p@ss:x"},
      {"oracle://u%2f:p%2F@h/a/b", "//h:1521/a/b", nullptr, "u/", "p/"},
      {"oracle://h:+1521/svc", "//h:1521/svc", nullptr},
      {"oracle://h:0/svc", "//h:0/svc", nullptr},
      {"oracle://[::1]:1521/svc", "//[::1]:1521/svc", nullptr},
      {"oracle://h:/svc", nullptr, "Oracle connection string has an invalid port"},
      {"oracle://h:65536/svc", nullptr, "Oracle connection string has an invalid port"},
      {"oracle://h:-1/svc", nullptr, "Oracle connection string has an invalid port"},
      {"oracle://[::1]/svc", nullptr, "Oracle connection string has an invalid port"},
      {"oracle://:1521/svc", nullptr, "Oracle connection string is missing a host"},
      {"oracle://host", nullptr, "Oracle connection string is missing a service name"},
      {"oracle://host/", nullptr, "Oracle connection string is missing a service name"},
      {"Oracle://host/svc", nullptr, "Oracle connection string must start with oracle://"},
      // A wallet path must not add easy-connect parameters of its own.
      {"oracle+tcps://h/svc?wallet=%2Fw%3Fx%3D1", nullptr, "Oracle connection string has a wallet path holding '?' or '&'"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    // A null connect string marks a row that must be refused, so exactly one of connect and
    // failure is set in each row.
    if (c.connect) {
      OracleTarget t = parse_oracle_connection_string(c.text);
      EXPECT_EQ(build_oracle_connect_string(t), c.connect);
      EXPECT_EQ(t.user, c.user);
      EXPECT_EQ(t.password, c.password);
    } else {
      try {
        parse_oracle_connection_string(c.text);
        ADD_FAILURE() << "accepted";
      } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "CONN_001");
        EXPECT_EQ(e.message(), c.failure);
        // A refused string gives only a code and a message, with no context attached.
        EXPECT_FALSE(e.context().has_value());
      }
    }
  }
}

TEST(OracleSettings, ReadsTheThreeOptions) {
  struct MajorCase {
    Json value;
    std::uint32_t major;
  };
  // Only 11, 19 and 23 are taken; anything else, such as 12, 19.5 or a word, quietly becomes 23
  // instead of an error. Text is trimmed and may carry a plus sign.
  const MajorCase majors[] = {{19, 19},    {"19", 19}, {" 19 ", 19}, {"+19", 19}, {12, 23},
                              {"abc", 23}, {19.5, 23}, {-19, 23},    {nullptr, 23}, {11, 11}};
  for (const auto& c : majors) {
    EXPECT_EQ(read_instant_client_major(Json{{"oracleInstantClientMajor", c.value}}), c.major) << c.value.dump();
  }
  EXPECT_EQ(read_instant_client_major(std::nullopt), 23u);
  // Only the JSON value true or the word true counts, in either case and with spaces around it.
  // The number 1 and the words yes and 1 leave legacy login off.
  for (const auto& [v, expected] : std::vector<std::pair<Json, bool>>{
           {true, true}, {"TRUE", true}, {" true ", true}, {"yes", false}, {"1", false}, {1, false}}) {
    EXPECT_EQ(read_allow_legacy_auth(Json{{"oracleAllowLegacyAuth", v}}), expected) << v.dump();
  }
  EXPECT_EQ(read_instant_client_dir(Json{{"oracleInstantClientDir", " /opt/ic "}}), "/opt/ic");
  // A directory of blanks only counts as not chosen, so the normal search applies instead of an
  // error about an empty path.
  EXPECT_EQ(read_instant_client_dir(Json{{"oracleInstantClientDir", "   "}}), std::nullopt);
}

TEST(OracleSettings, PercentDecodesEitherCaseAndKeepsBadEscapes) {
  // An escape with wrong digits or cut off at the end stays as written instead of making the whole
  // string invalid.
  EXPECT_EQ(percent_decode("%2f%2F%zz%4"), "//%zz%4");
  // The byte 0xFF alone is not valid UTF-8, so it is replaced by U+FFFD, whose three bytes are EF
  // BF BD.
  EXPECT_EQ(percent_decode("%FF"), "\xEF\xBF\xBD");
}

class ClientLocation : public ::testing::Test {
 protected:
  // One letter of content is enough because the search looks only for the file name and loads
  // nothing.
  void lib_in(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "libclntsh.so") << "x";
  }
  // The old value is copied into a string before setenv, which may invalidate the pointer getenv
  // returned. Only the pointer to the name is kept, so the name must live until TearDown, as a
  // string literal does.
  void set_env(const char* name, const std::string& value) {
    saved.emplace_back(name, std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  void TearDown() override {
    for (auto& [name, value] : saved) {
      // No saved value means the variable didn't exist before, so it is removed; setting it to an
      // empty text would not be the same.
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    }
  }
  test::TempDir tmp;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
};

TEST_F(ClientLocation, ChosenDirectoryItsLibOrDriver001) {
  lib_in(tmp.path() / "a");
  lib_in(tmp.path() / "b" / "lib");
  // The empty first argument leaves no managed folder to search, so the result can come only from
  // the chosen directory.
  EXPECT_EQ(locate_driver_library({}, oracle_driver_spec(23), (tmp.path() / "a").string()), tmp.path() / "a");
  // The answer is the directory that really holds the file, here the lib subdirectory and not the
  // one that was chosen.
  EXPECT_EQ(locate_driver_library({}, oracle_driver_spec(23), (tmp.path() / "b").string()), tmp.path() / "b" / "lib");
  // A chosen directory without the library never falls back to the managed folder.
  lib_in(tmp.path() / "tools" / "oracle-instantclient-23");
  try {
    // A usable library waits in the managed folder under tmp, so returning that one instead of
    // throwing would show a silent fallback.
    locate_driver_library(tmp.path(), oracle_driver_spec(23), (tmp.path() / "empty").string());
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "DRIVER_001");
    EXPECT_EQ(e.message(), "No oracle-instantclient driver library (libclntsh.so) was found in " +
                               (tmp.path() / "empty").string() +
                               " (or its `lib` subdirectory). Point this connection at the directory holding that library.");
    EXPECT_EQ(e.context_value("driver_namespace"), "oracle-instantclient");
  }
  // The same folder is found once no directory is chosen; its name is built from the driver and
  // its major.
  EXPECT_EQ(locate_driver_library(tmp.path(), oracle_driver_spec(23), std::nullopt),
            tmp.path() / "tools" / "oracle-instantclient-23");
}

// A relative path would mean a different place whenever the working directory changes, so it is
// refused before any search, and the text given is kept in the context.
TEST_F(ClientLocation, RelativeChosenDirectoryIsRefused) {
  try {
    locate_driver_library({}, oracle_driver_spec(23), std::string("instantclient"));
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "DRIVER_001");
    EXPECT_EQ(e.context_value("user_driver_dir"), "instantclient");
  }
}

TEST_F(ClientLocation, EnvironmentOnlyForMajor23AndOnlyAbsoluteEntries) {
  lib_in(tmp.path() / "env");
  // The working directory holds a library: empty and relative entries must not reach it.
  const auto cwd = std::filesystem::current_path();
  // The working directory is shared by the whole process, so it has to be put back before the test
  // ends.
  std::filesystem::current_path(tmp.path() / "env");
  // Every variable the search might read is overwritten, so that a client installed on the machine
  // can't change the result.
  set_env("ORACLE_HOME", "");
  set_env("DYLD_LIBRARY_PATH", "::.:lib");
  set_env("LD_LIBRARY_PATH", "relative/dir");
  set_env("PATH", "");
  // With no directory chosen, finding nothing is an empty answer and not an error as it is for a
  // chosen directory.
  EXPECT_EQ(locate_driver_library(tmp.path(), oracle_driver_spec(23), std::nullopt), std::nullopt);
  // The empty and the relative entry come before the good one, so they must be skipped without
  // ending the search.
  set_env("LD_LIBRARY_PATH", ":relative:" + (tmp.path() / "env").string());
  EXPECT_EQ(locate_driver_library(tmp.path(), oracle_driver_spec(23), std::nullopt), tmp.path() / "env");
  // The same environment gives nothing for major 19, since a library found that way says nothing
  // about its version.
  EXPECT_EQ(locate_driver_library(tmp.path(), oracle_driver_spec(19), std::nullopt), std::nullopt);
  std::filesystem::current_path(cwd);
}

TEST_F(ClientLocation, LegacySqlnetOraIsWrittenOnceWithItsExactText) {
  const auto dir = tmp.path() / "oracle" / "network" / "admin";
  ASSERT_EQ(write_legacy_sqlnet_ora(dir), dir);
  std::ifstream in(dir / "sqlnet.ora");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "SQLNET.ALLOWED_LOGON_VERSION_CLIENT = 8\n");
  // The length pins the exact bytes: 35 for the parameter name and 5 for the rest with its single
  // line feed.
  EXPECT_EQ(text.size(), 40u);
  // Only the owner may read, write or enter the directory, whatever the umask of the process is.
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  std::ofstream(dir / "sqlnet.ora") << "OTHER";
  // Calling again brings a changed file back to the exact text, so edits made by hand don't last.
  write_legacy_sqlnet_ora(dir);
  std::ifstream again(dir / "sqlnet.ora");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), kLegacySqlnetOra);
  // The major is read from the folder name even when the path goes on to lib; a folder name
  // without a number gives no answer.
  EXPECT_EQ(managed_client_major("/x/tools/oracle-instantclient-19/lib"), 19u);
  EXPECT_EQ(managed_client_major("/x/tools/instantclient"), std::nullopt);
}

TEST(OracleErrors, ExplainsLoginMismatchesAndLoadFailures) {
  AppError e = oracle_app_error(ErrorCode::CONN_001, "Failed to connect to Oracle",
                                "OCI Error: ORA-28040: No matching authentication protocol", 23);
  // The caller passed CONN_001, and the Oracle number in the text turned it into the more exact
  // CONN_015.
  EXPECT_EQ(e.code(), "CONN_015");
  EXPECT_TRUE(e.message().starts_with("This Oracle Instant Client version can't authenticate to this server version (a "
                                      "client\u2194server auth-protocol mismatch). This is decided by"));
  EXPECT_TRUE(e.message().ends_with("may need a DBA change. (ORA-28040)"));
  EXPECT_NE(e.message().find("19c for servers 11.2\u201318c"), std::string::npos);
  EXPECT_EQ(e.context_value("ora_code"), "28040");
  // The last argument is the major in use, and the suggestion is the next older one: 23 leads to
  // 19, 19 to 11, and 11 has nothing older to offer.
  EXPECT_EQ(e.context_value("suggested_client_major"), "19");
  EXPECT_EQ(oracle_app_error(ErrorCode::CONN_001, "x", "OCI Error: ORA-28040: y", 11).context_value("suggested_client_major"),
            std::nullopt);
  // An unrelated code first names that code; ora_code stays 28041.
  AppError both = oracle_app_error(ErrorCode::CONN_001, "x", "ORA-12345 then ORA-28041", 19);
  EXPECT_EQ(both.context_value("ora_code"), "28041");
  // The message names the first code in the text while the context names the login code, so the
  // two can differ.
  EXPECT_TRUE(both.message().ends_with("(ORA-12345)"));
  EXPECT_EQ(both.context_value("suggested_client_major"), "11");
  // Hints apply only to connection errors.
  AppError commit = oracle_app_error(ErrorCode::TX_003, "Commit failed", "OCI Error: ORA-28040: z", std::nullopt);
  // The same Oracle number in a failed commit keeps the caller's code and plain text, because
  // advice about changing the client would not help there.
  EXPECT_EQ(commit.code(), "TX_003");
  EXPECT_EQ(commit.message(), "Commit failed: OCI Error: ORA-28040: z");
  EXPECT_EQ(oracle_error_hint("DPI-1047: x libaio.so.1: cannot open"),
            "Couldn't load the Oracle Instant Client library: on Linux the Instant Client needs libaio. Install the "
            "system package (libaio1 on older Debian/Ubuntu, libaio1t64 on Ubuntu 24.04+, libaio on RHEL/Fedora). "
            "(DPI-1047)");
  // A load failure that doesn't mention libaio gets the general hint, which repeats the original
  // text.
  EXPECT_EQ(oracle_error_hint("DPI-1047: nope"),
            "Couldn't load the Oracle Client library (DPI-1047: nope). On Windows this is often a missing Visual C++ "
            "redistributable or a wrong-architecture (32- vs 64-bit) client.");
  EXPECT_EQ(oracle_error_hint("plain"), std::nullopt);
  // ORA- without digits is not a code, and a DPI code wins over an ORA code even when it stands
  // later in the text.
  EXPECT_EQ(extract_oracle_error_code("ORA- x ORA-01013 DPI-1"), "DPI-1");
  EXPECT_EQ(oracle_init_error("/d", "boom").message(), "Failed to initialize the Oracle client library at /d: boom");
}

TEST(OracleErrors, LostConnectionsAreConn011) {
  for (const char* code : {"ORA-03113", "ORA-03114", "ORA-03135"}) {
    AppError e = oracle_query_error("Query execution failed", std::string("OCI Error: ") + code + ": end-of-file");
    EXPECT_EQ(e.code(), "CONN_011") << code;
    EXPECT_EQ(e.message(), std::string("Query execution failed: OCI Error: ") + code + ": end-of-file");
  }
  // This function sees only the text, so it always takes ORA-01013 for a cancel; whether somebody
  // asked for one has to be decided by the provider.
  EXPECT_EQ(oracle_query_error("x", "OCI Error: ORA-01013: user requested cancel").code(), "QUERY_002");
  EXPECT_EQ(oracle_query_error("x", "OCI Error: ORA-00942: table or view does not exist").code(), "QUERY_001");
}

}  // namespace
}  // namespace qv::ora
