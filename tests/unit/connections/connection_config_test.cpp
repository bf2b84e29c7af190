// Readers and writers of the connection configuration and its nested records.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "domain/connections/connection_config.hpp"

namespace qv {
namespace {

// Turns a row's title into a test name. GoogleTest accepts only letters, digits and underscores
// there, so any other character becomes an underscore: "auth array of 13" gives auth_array_of_13.
// Titles must still differ after that replacement, because names have to be unique within a suite.
std::string case_name(const char* name) {
  std::string out;
  // The cast matters because isalnum is undefined for negative values, which a plain char above
  // 127 can have.
  for (const char* p = name; *p; ++p) out.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
  return out;
}

// A row for a document that must be read. It only points at string literals, which live as long as
// the program, so the copies held by the test generator stay valid.
struct AcceptCase {
  const char* name;
  // Either an object or an array that lists the members by position. In the array of 24, index 0
  // is the type, 1 the host, 2 the port, 14 readonly, 19 directConnection, 21 options, 22
  // credentialsNeedReentry and 23 mcpExposed. Trailing flags may be left out, so 22 elements are
  // enough for the configuration, 13 for auth and 5 for ssl. The document has to parse as JSON and
  // must not repeat a key, or the two readers would differ.
  const char* document;
  // The exact text the writer gives: members in a fixed order whatever the input order, with
  // unknown keys and null optionals dropped. mcpExposed is written even when false, while
  // credentialsNeedReentry and the has-flags appear only when true. Optional booleans such as
  // readonly are written as false if the input said so. Inside options the order of the input is
  // kept.
  const char* written;
};

// Each document is read from JSON text and from a parsed value; both must give the same record,
// written back as `written`.
const AcceptCase kAccepted[] = {
    {"only type", R"({"type":"sqlite"})", R"({"type":"sqlite","mcpExposed":false})"},
    {"readOnly is not readonly", R"({"type":"postgresql","readOnly":true})",
     R"({"type":"postgresql","mcpExposed":false})"},
    {"full width port", R"({"type":"mysql","port":65535,"host":"h"})",
     R"({"type":"mysql","host":"h","port":65535,"mcpExposed":false})"},
    {"null optional is absent", R"({"type":"mysql","queryTimeout":null,"options":null})",
     R"({"type":"mysql","mcpExposed":false})"},
    {"options keep their order", R"({"type":"redis","options":{"b":1,"a":[true,null,"x"]}})",
     R"({"type":"redis","options":{"b":1,"a":[true,null,"x"]},"mcpExposed":false})"},
    {"reentry false not written", R"({"type":"redis","credentialsNeedReentry":false,"mcpExposed":true})",
     R"({"type":"redis","mcpExposed":true})"},
    {"reentry true written", R"({"mcpExposed":false,"credentialsNeedReentry":true,"type":"redis"})",
     R"({"type":"redis","credentialsNeedReentry":true,"mcpExposed":false})"},
    {"kind as single-member map", R"({"type":{"mysql":null}})", R"({"type":"mysql","mcpExposed":false})"},
    {"empty texts are present", R"({"type":"sqlite","host":"","filePath":" /x "})",
     R"({"type":"sqlite","host":"","filePath":" /x ","mcpExposed":false})"},
    {"unknown keys skipped", R"({"type":"sqlite","x":1,"y":{"z":[1,2]},"readOnly":false})",
     R"({"type":"sqlite","mcpExposed":false})"},
    {"array of 22", R"(["sqlite",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
     R"({"type":"sqlite","mcpExposed":false})"},
    {"array of 24", R"(["sqlite","h",1,null,null,null,null,null,null,null,null,null,null,null,true,null,null,null,null,false,null,{"k":1},true,true])",
     R"({"type":"sqlite","host":"h","port":1,"readonly":true,"directConnection":false,"options":{"k":1},"credentialsNeedReentry":true,"mcpExposed":true})"},
    {"all scalars", R"({"type":"mongodb","host":"h","port":27017,"database":"d","filePath":"f","connectionString":"mongodb://x","queryTimeout":0,"connectionTimeout":4294967295,"retryAttempts":3,"retryDelay":4,"readonly":false,"applicationName":"a","timezone":"UTC","charset":"utf8","authSource":"admin","directConnection":true,"replicaSet":"rs0","mcpExposed":true})",
     R"({"type":"mongodb","host":"h","port":27017,"database":"d","filePath":"f","connectionString":"mongodb://x","queryTimeout":0,"connectionTimeout":4294967295,"retryAttempts":3,"retryDelay":4,"readonly":false,"applicationName":"a","timezone":"UTC","charset":"utf8","authSource":"admin","directConnection":true,"replicaSet":"rs0","mcpExposed":true})"},
    {"auth type only", R"({"type":"postgresql","auth":{"type":"password"}})",
     R"({"type":"postgresql","auth":{"type":"password"},"mcpExposed":false})"},
    {"auth type as map", R"({"type":"postgresql","auth":{"type":{"iam":null},"extra":1}})",
     R"({"type":"postgresql","auth":{"type":"iam"},"mcpExposed":false})"},
    {"auth flag kept without secret", R"({"type":"postgresql","auth":{"type":"none","hasPassword":true,"hasToken":false}})",
     R"({"type":"postgresql","auth":{"type":"none","hasPassword":true},"mcpExposed":false})"},
    {"auth null members absent", R"({"type":"postgresql","auth":{"type":"password","password":null,"credentials":null}})",
     R"({"type":"postgresql","auth":{"type":"password"},"mcpExposed":false})"},
    {"auth array of 13", R"({"type":"postgresql","auth":["password",null,null,null,null,null,null,null,null,null,null,null,null]})",
     R"({"type":"postgresql","auth":{"type":"password"},"mcpExposed":false})"},
    {"auth written order", R"({"type":"postgresql","auth":{"hasCredentials":true,"hasCertificate":true,"hasPrivateKey":true,"privateKey":"k","certificate":"c","credentials":{},"type":"certificate","username":"u"}})",
     R"({"type":"postgresql","auth":{"type":"certificate","username":"u","certificate":"c","privateKey":"k","credentials":{},"hasPrivateKey":true,"hasCertificate":true,"hasCredentials":true},"mcpExposed":false})"},
    {"ssl mode only", R"({"type":"postgresql","ssl":{"mode":"require","compression":true}})",
     R"({"type":"postgresql","ssl":{"mode":"require"},"mcpExposed":false})"},
    {"ssl mode as map", R"({"type":"postgresql","ssl":{"mode":{"verify-ca":null},"caCert":"/ca.pem"}})",
     R"({"type":"postgresql","ssl":{"mode":"verify-ca","caCert":"/ca.pem"},"mcpExposed":false})"},
    {"ssl array of 5", R"({"type":"postgresql","ssl":["disable",null,null,"/k.pem",null]})",
     R"({"type":"postgresql","ssl":{"mode":"disable","clientKey":"/k.pem"},"mcpExposed":false})"},
    {"tunnel empty texts and port 0", R"({"type":"postgresql","sshTunnel":{"enabled":false,"host":"","port":0,"username":"","authMethod":"agent","compression":1}})",
     R"({"type":"postgresql","sshTunnel":{"enabled":false,"host":"","port":0,"username":"","authMethod":"agent"},"mcpExposed":false})"},
    {"tunnel flag kept", R"({"type":"postgresql","sshTunnel":{"enabled":true,"host":"h","port":22,"username":"u","authMethod":"password","hasPassword":true,"keepAliveInterval":4294967295,"privateKeyPath":"~/.ssh/id"}})",
     R"({"type":"postgresql","sshTunnel":{"enabled":true,"host":"h","port":22,"username":"u","authMethod":"password","privateKeyPath":"~/.ssh/id","keepAliveInterval":4294967295,"hasPassword":true},"mcpExposed":false})"},
    {"tunnel keep-alive null", R"({"type":"postgresql","sshTunnel":{"enabled":true,"host":"h","port":22,"username":"u","authMethod":{"privateKey":null},"keepAliveInterval":null}})",
     R"({"type":"postgresql","sshTunnel":{"enabled":true,"host":"h","port":22,"username":"u","authMethod":"privateKey"},"mcpExposed":false})"},
    {"pool empty", R"({"type":"postgresql","connectionPooling":{"extra":2}})",
     R"({"type":"postgresql","connectionPooling":{},"mcpExposed":false})"},
    {"pool null", R"({"type":"postgresql","connectionPooling":null})", R"({"type":"postgresql","mcpExposed":false})"},
    {"pool array of nulls", R"({"type":"postgresql","connectionPooling":[null,null,null,null,null,null,null]})",
     R"({"type":"postgresql","connectionPooling":{},"mcpExposed":false})"},
    {"pool all members", R"({"type":"postgresql","connectionPooling":{"validateOnBorrow":false,"acquireTimeout":6,"maxLifetime":5,"idleTimeout":4,"connectionTimeout":3,"maxConnections":2,"minConnections":0}})",
     R"({"type":"postgresql","connectionPooling":{"minConnections":0,"maxConnections":2,"connectionTimeout":3,"idleTimeout":4,"maxLifetime":5,"acquireTimeout":6,"validateOnBorrow":false},"mcpExposed":false})"},
    {"white space around", " \n {\t\"type\" : \"sqlite\" } \r\n", R"({"type":"sqlite","mcpExposed":false})"},
};

// Holds no state; it only ties the parameter type to the suite. Each table has its own row type
// and therefore its own class.
class ConfigAccepts : public ::testing::TestWithParam<AcceptCase> {};

// Sends one document through the text reader, the value reader and the IPC reader, and expects the
// same record from all three.
TEST_P(ConfigAccepts, FromTextAndFromValue) {
  const auto& c = GetParam();
  ConnectionConfig from_text = connection_config_from_json(c.document);
  // A plain text comparison, so member order and left-out members count as well as the values.
  EXPECT_EQ(serialize_connection_config(from_text), c.written);
  // Compared as a record and not as text, because the writer hides some differences: a has-flag
  // that is false leaves no trace in the output.
  ConnectionConfig from_value = connection_config_from_value(Json::parse(c.document));
  EXPECT_EQ(from_value, from_text);
  // The IPC entry point has to accept the same documents, including the array forms and the
  // single-member map for a type.
  EXPECT_EQ(connection_config_from_ipc_value(Json::parse(c.document)), from_text);
  // What is written reads back to the same record.
  EXPECT_EQ(connection_config_from_json(serialize_connection_config(from_text)), from_text);
}

// Makes one test per row, named after the row's title, so a new row needs no other change. A
// failing row can then be run by itself, for example
// Documents/ConfigAccepts.FromTextAndFromValue/only_type.
INSTANTIATE_TEST_SUITE_P(Documents, ConfigAccepts, ::testing::ValuesIn(kAccepted),
                         [](const auto& info) { return case_name(info.param.name); });

// A row for a document that is well-formed JSON but not a valid configuration. Both readers must
// refuse it, each with its own exact message.
struct RejectCase {
  const char* name;
  // Has to get through Json::parse, since the value reader is given the parsed result. Documents
  // with syntax faults or repeated keys belong in the text-only table further down.
  const char* document;
  // Carries no position, because a parsed value no longer knows where it stood in the text.
  const char* value_message;  // reading the parsed value
  // Usually the value message followed by a position. The wording differs where a type name is
  // expected: the text reader looks at the first character and says "expected value" for null, a
  // number or an array, while the value reader can name the kind it found.
  const char* text_message;   // reading the text
};

// Columns count from 1 and name the last character read. In the row with port 65536 the number
// fills columns 25 to 29, so the message says 29. A missing member is known only at the closing
// brace, which is column 2 for an empty object. An object found where a string belongs is refused
// before its brace is consumed, so the "host object" row reports column 24, the colon. Array rows
// report the closing bracket, and a short array is told the full element count: auth with 1
// element reads "21 elements", although 13 would do.
const RejectCase kRejected[] = {
    {"empty object", "{}", "missing field `type`", "missing field `type` at line 1 column 2"},
    {"type null", "{\"type\":null}", "invalid type: null, expected string or map", "expected value at line 1 column 9"},
    {"port too big", "{\"type\":\"sqlite\",\"port\":65536}", "invalid value: integer `65536`, expected u16", "invalid value: integer `65536`, expected u16 at line 1 column 29"},
    {"port negative", "{\"type\":\"sqlite\",\"port\":-1}", "invalid value: integer `-1`, expected u16", "invalid value: integer `-1`, expected u16 at line 1 column 26"},
    {"port fraction", "{\"type\":\"sqlite\",\"port\":5432.5}", "invalid type: floating point `5432.5`, expected u16", "invalid type: floating point `5432.5`, expected u16 at line 1 column 30"},
    {"port quoted", "{\"type\":\"sqlite\",\"port\":\"5432\"}", "invalid type: string \"5432\", expected u16", "invalid type: string \"5432\", expected u16 at line 1 column 30"},
    {"mcpExposed null", "{\"type\":\"sqlite\",\"mcpExposed\":null}", "invalid type: null, expected a boolean", "invalid type: null, expected a boolean at line 1 column 34"},
    {"u32 too big", "{\"type\":\"sqlite\",\"queryTimeout\":4294967296}", "invalid value: integer `4294967296`, expected u32", "invalid value: integer `4294967296`, expected u32 at line 1 column 42"},
    {"boolean quoted", "{\"type\":\"sqlite\",\"readonly\":\"true\"}", "invalid type: string \"true\", expected a boolean", "invalid type: string \"true\", expected a boolean at line 1 column 34"},
    {"host object", "{\"type\":\"sqlite\",\"host\":{\"a\":1}}", "invalid type: map, expected a string", "invalid type: map, expected a string at line 1 column 24"},
    {"display name refused", "{\"type\":\"PostgreSQL\"}", "unknown variant `PostgreSQL`, expected one of `postgresql`, `cockroachdb`, `redshift`, `mysql`, `mariadb`, `sqlite`, `mssql`, `oracle`, `redis`, `mongodb`, `cassandra`, `elasticsearch`, `clickhouse`, `neo4j`, `dynamodb`, `influxdb`", "unknown variant `PostgreSQL`, expected one of `postgresql`, `cockroachdb`, `redshift`, `mysql`, `mariadb`, `sqlite`, `mssql`, `oracle`, `redis`, `mongodb`, `cassandra`, `elasticsearch`, `clickhouse`, `neo4j`, `dynamodb`, `influxdb` at line 1 column 20"},
    {"variant value not null", "{\"type\":{\"mysql\":1}}", "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit at line 1 column 18"},
    {"variant empty map", "{\"type\":{}}", "invalid value: map, expected map with a single key", "expected value at line 1 column 10"},
    {"variant two members", "{\"type\":{\"mysql\":null,\"redis\":null}}", "invalid value: map, expected map with a single key", "expected value at line 1 column 21"},
    {"type number", "{\"type\":5}", "invalid type: integer `5`, expected string or map", "expected value at line 1 column 9"},
    {"type boolean", "{\"type\":true}", "invalid type: boolean `true`, expected string or map", "expected value at line 1 column 9"},
    {"type array", "{\"type\":[\"mysql\"]}", "invalid type: sequence, expected string or map", "expected value at line 1 column 9"},
    {"config string", "\"sqlite\"", "invalid type: string \"sqlite\", expected struct ConnectionConfig", "invalid type: string \"sqlite\", expected struct ConnectionConfig at line 1 column 8"},
    {"config null", "null", "invalid type: null, expected struct ConnectionConfig", "invalid type: null, expected struct ConnectionConfig at line 1 column 4"},
    {"array too short", "[\"sqlite\",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]", "invalid length 21, expected struct ConnectionConfig with 24 elements", "invalid length 21, expected struct ConnectionConfig with 24 elements at line 1 column 110"},
    {"array too long", "[\"sqlite\",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,false,false,1]", "invalid length 25, expected fewer elements in array", "invalid length 25, expected fewer elements in array at line 1 column 129"},
    {"auth empty", "{\"type\":\"postgresql\",\"auth\":{}}", "missing field `type`", "missing field `type` at line 1 column 30"},
    {"auth type case", "{\"type\":\"postgresql\",\"auth\":{\"type\":\"Password\"}}", "unknown variant `Password`, expected one of `password`, `api-key`, `iam`, `oauth`, `certificate`, `none`", "unknown variant `Password`, expected one of `password`, `api-key`, `iam`, `oauth`, `certificate`, `none` at line 1 column 46"},
    {"auth type null", "{\"type\":\"postgresql\",\"auth\":{\"type\":null}}", "invalid type: null, expected string or map", "expected value at line 1 column 37"},
    {"auth variant value", "{\"type\":\"postgresql\",\"auth\":{\"type\":{\"iam\":1}}}", "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit at line 1 column 44"},
    {"auth variant empty", "{\"type\":\"postgresql\",\"auth\":{\"type\":{}}}", "invalid value: map, expected map with a single key", "expected value at line 1 column 38"},
    {"has-flag null", "{\"type\":\"postgresql\",\"auth\":{\"type\":\"none\",\"hasPassword\":null}}", "invalid type: null, expected a boolean", "invalid type: null, expected a boolean at line 1 column 61"},
    {"password number", "{\"type\":\"postgresql\",\"auth\":{\"type\":\"none\",\"password\":5}}", "invalid type: integer `5`, expected a string", "invalid type: integer `5`, expected a string at line 1 column 55"},
    {"auth array short", "{\"type\":\"postgresql\",\"auth\":[\"password\"]}", "invalid length 1, expected struct AuthConfig with 21 elements", "invalid length 1, expected struct AuthConfig with 21 elements at line 1 column 40"},
    {"auth array long", "{\"type\":\"postgresql\",\"auth\":[\"password\",null,null,null,null,null,null,null,null,null,null,null,null,false,false,false,false,false,false,false,false,false]}", "invalid length 22, expected fewer elements in array", "invalid length 22, expected fewer elements in array at line 1 column 154"},
    {"auth string", "{\"type\":\"postgresql\",\"auth\":\"x\"}", "invalid type: string \"x\", expected struct AuthConfig", "invalid type: string \"x\", expected struct AuthConfig at line 1 column 31"},
    {"auth number", "{\"type\":\"postgresql\",\"auth\":7}", "invalid type: integer `7`, expected struct AuthConfig", "invalid type: integer `7`, expected struct AuthConfig at line 1 column 29"},
    {"ssl empty", "{\"type\":\"postgresql\",\"ssl\":{}}", "missing field `mode`", "missing field `mode` at line 1 column 29"},
    {"ssl mode case", "{\"type\":\"postgresql\",\"ssl\":{\"mode\":\"Require\"}}", "unknown variant `Require`, expected one of `disable`, `prefer`, `require`, `verify-ca`, `verify-full`", "unknown variant `Require`, expected one of `disable`, `prefer`, `require`, `verify-ca`, `verify-full` at line 1 column 44"},
    {"ssl mode underscore", "{\"type\":\"postgresql\",\"ssl\":{\"mode\":\"verify_full\"}}", "unknown variant `verify_full`, expected one of `disable`, `prefer`, `require`, `verify-ca`, `verify-full`", "unknown variant `verify_full`, expected one of `disable`, `prefer`, `require`, `verify-ca`, `verify-full` at line 1 column 48"},
    {"ssl array short", "{\"type\":\"postgresql\",\"ssl\":[\"require\",null,null,null]}", "invalid length 4, expected struct SslConfig with 6 elements", "invalid length 4, expected struct SslConfig with 6 elements at line 1 column 53"},
    {"tunnel missing enabled", "{\"type\":\"postgresql\",\"sshTunnel\":{\"port\":22}}", "missing field `enabled`", "missing field `enabled` at line 1 column 44"},
    {"tunnel missing authMethod", "{\"type\":\"postgresql\",\"sshTunnel\":{\"enabled\":true,\"host\":\"h\",\"port\":22,\"username\":\"u\"}}", "missing field `authMethod`", "missing field `authMethod` at line 1 column 85"},
    {"tunnel port fraction", "{\"type\":\"postgresql\",\"sshTunnel\":{\"enabled\":true,\"host\":\"h\",\"port\":22.5,\"username\":\"u\",\"authMethod\":\"agent\"}}", "invalid type: floating point `22.5`, expected u16", "invalid type: floating point `22.5`, expected u16 at line 1 column 71"},
    {"tunnel method", "{\"type\":\"postgresql\",\"sshTunnel\":{\"enabled\":true,\"host\":\"h\",\"port\":22,\"username\":\"u\",\"authMethod\":\"key\"}}", "unknown variant `key`, expected one of `agent`, `password`, `privateKey`", "unknown variant `key`, expected one of `agent`, `password`, `privateKey` at line 1 column 103"},
    {"keep-alive too big", "{\"type\":\"postgresql\",\"sshTunnel\":{\"enabled\":true,\"host\":\"h\",\"port\":22,\"username\":\"u\",\"authMethod\":\"agent\",\"keepAliveInterval\":4294967296}}", "invalid value: integer `4294967296`, expected u32", "invalid value: integer `4294967296`, expected u32 at line 1 column 136"},
    {"pool array short", "{\"type\":\"postgresql\",\"connectionPooling\":[null,null,null,null,null,null]}", "invalid length 6, expected struct PoolConfig with 7 elements", "invalid length 6, expected struct PoolConfig with 7 elements at line 1 column 72"},
    {"pool array long", "{\"type\":\"postgresql\",\"connectionPooling\":[null,null,null,null,null,null,null,null]}", "invalid length 8, expected fewer elements in array", "invalid length 8, expected fewer elements in array at line 1 column 82"},
    {"pool boolean", "{\"type\":\"postgresql\",\"connectionPooling\":{\"validateOnBorrow\":1}}", "invalid type: integer `1`, expected a boolean", "invalid type: integer `1`, expected a boolean at line 1 column 62"},
};

// Gives the message of the text reader's failure, so a test can compare it with one EXPECT_EQ.
// Only JsonReadError is caught; an exception of another type goes on to GoogleTest and fails the
// test.
std::string text_error(std::string_view text) {
  try {
    // The record is dropped, since only the exception matters here.
    connection_config_from_json(text);
  } catch (const JsonReadError& e) {
    // The return type is std::string, so the message is copied before the exception object goes
    // away.
    return e.what();
  }
  // Reached when the document was accepted. No expected message equals this text, so a wrongly
  // accepted document shows up as a mismatch.
  return "<no error>";
}

// The counterpart of text_error for a parsed value. The caller does the parsing, so a syntax fault
// is thrown before this function is entered and is not turned into a returned message.
std::string value_error(const Json& value) {
  try {
    connection_config_from_value(value);
  } catch (const JsonReadError& e) {
    return e.what();
  }
  // The same marker as in text_error, so an accepted value fails the comparison too.
  return "<no error>";
}

// Stateless like the accepting suite, but bound to rows with two messages.
class ConfigRejects : public ::testing::TestWithParam<RejectCase> {};

// Compares whole messages and not fragments, so a changed word, type name or column fails the row.
// Anyone who rewords a reader message or adds a database type has to update the table, because the
// unknown-variant texts list every accepted name in order.
TEST_P(ConfigRejects, ExactMessages) {
  const auto& c = GetParam();
  // Both checks are non-fatal, so one run shows whether the value reader, the text reader or both
  // have changed.
  EXPECT_EQ(value_error(Json::parse(c.document)), c.value_message);
  EXPECT_EQ(text_error(c.document), c.text_message);
}

// The lambda takes its argument as auto because the info type depends on the row type; only the
// title is read from it.
INSTANTIATE_TEST_SUITE_P(Documents, ConfigRejects, ::testing::ValuesIn(kRejected),
                         [](const auto& info) { return case_name(info.param.name); });

// Has a single message, since these documents cannot be put to the value reader: parsing would
// either fail or drop the repeated key.
struct TextRejectCase {
  const char* name;
  // May be cut short or even empty. An unknown key does not excuse its value: the "skipped value
  // syntax" row must fail inside the array under zz although nothing would be stored from it.
  const char* document;
  const char* message;
};

// Faults only JSON text can carry (repeated keys, syntax), with their positions.
const TextRejectCase kTextRejected[] = {
    {"duplicate host", "{\"type\":\"sqlite\",\"host\":\"a\",\"host\":\"b\"}", "duplicate field `host` at line 1 column 34"},
    {"duplicate auth type", "{\"type\":\"postgresql\",\"auth\":{\"type\":\"password\",\"type\":\"none\"}}", "duplicate field `type` at line 1 column 53"},
    {"trailing comma", "{\"type\":\"sqlite\",}", "trailing comma at line 1 column 18"},
    {"multi-line position", "{\n  \"type\": \"sqlite\",\n  \"port\": \"x\"\n}", "invalid type: string \"x\", expected u16 at line 3 column 13"},
    {"variant key not a string", "{\"type\":{1:null}}", "key must be a string at line 1 column 10"},
    {"trailing characters", "{\"type\":\"sqlite\"} x", "trailing characters at line 1 column 19"},
    {"empty text", "", "EOF while parsing a value at line 1 column 0"},
    {"unterminated object", "{\"type\":\"sqlite\"", "EOF while parsing an object at line 1 column 16"},
    {"missing colon", "{\"type\" \"sqlite\"}", "expected `:` at line 1 column 9"},
    {"missing comma", "{\"type\":\"sqlite\" \"host\":\"a\"}", "expected `,` or `}` at line 1 column 18"},
    {"list trailing comma", "{\"type\":\"sqlite\",\"options\":[1,]}", "trailing comma at line 1 column 31"},
    {"leading zero", "{\"type\":\"sqlite\",\"port\":0123}", "invalid number at line 1 column 26"},
    {"bad escape", "{\"type\":\"sqlite\",\"host\":\"a\\qb\"}", "invalid escape at line 1 column 28"},
    {"skipped value syntax", "{\"type\":\"sqlite\",\"zz\":[1 2]}", "expected `,` or `]` at line 1 column 26"},
    {"negative zero", "{\"type\":\"sqlite\",\"port\":-0}", "invalid type: floating point `-0.0`, expected u16 at line 1 column 26"},
    {"unterminated string", "{\"type\":\"sqlite\",\"host\":\"abc", "EOF while parsing a string at line 1 column 28"},
    {"bad literal", "{\"type\":\"sqlite\",\"readonly\":tru}", "expected ident at line 1 column 32"},
};

// A separate class again, because a suite accepts one parameter type only.
class ConfigTextRejects : public ::testing::TestWithParam<TextRejectCase> {};

// Uses the text reader alone; the position is part of the expected message.
TEST_P(ConfigTextRejects, ExactMessages) { EXPECT_EQ(text_error(GetParam().document), GetParam().message); }

// Reusing the prefix Documents is allowed, because the suite name that follows it differs.
INSTANTIATE_TEST_SUITE_P(Documents, ConfigTextRejects, ::testing::ValuesIn(kTextRejected),
                         [](const auto& info) { return case_name(info.param.name); });

// Shows where the two readers part: the text reader refuses a second `host` as a duplicate field,
// while the value reader never sees the first one.
TEST(ConnectionConfigReading, RepeatedKeyInAValueKeepsTheLastOne) {
  // A parsed value has already dropped the first of two equal keys.
  Json value = Json::parse(R"({"type":"sqlite","host":"a","host":"b","auth":{"type":"password","type":"none"}})");
  // By now the value holds one host and one auth type, so there is nothing left to refuse.
  ConnectionConfig c = connection_config_from_value(value);
  EXPECT_EQ(c.host, "b");
  // Stops the test if auth is absent, because the next line dereferences the optional.
  ASSERT_TRUE(c.auth);
  // The last key also wins inside a nested object: "none" replaces "password".
  EXPECT_EQ(c.auth->type, AuthType::None);
}

// Covers escapes on the way in, UTF-8 on the way out and a byte that is not valid UTF-8.
TEST(ConnectionConfigReading, UnicodeTextsSurviveEscapes) {
  // In a raw string the backslashes reach the JSON reader untouched, so it is the reader that
  // decodes them. The host mixes a two-byte character, a surrogate pair and a newline; the
  // database name has its character unescaped.
  ConnectionConfig c =
      connection_config_from_json(R"({"type":"sqlite","host":"\u00e9\ud83d\ude00\n","database":"ü"})");
  EXPECT_EQ(c.host, "\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_EQ(c.database, "\xC3\xBC");
  // The writer leaves non-ASCII characters as UTF-8 and escapes the newline, so the output is not
  // the same text as the input although it means the same.
  EXPECT_EQ(serialize_connection_config(c),
            "{\"type\":\"sqlite\",\"host\":\"\xC3\xA9\xF0\x9F\x98\x80\\n\",\"database\":\"\xC3\xBC\",\"mcpExposed\":false}");
  // The byte FF cannot occur in UTF-8. The opening quote is column 25, so the bad byte is reported
  // at column 26.
  EXPECT_EQ(text_error("{\"type\":\"sqlite\",\"host\":\"\xFF\"}"), "invalid unicode code point at line 1 column 26");
}

// Runs through the database types by number, so a new one is covered as soon as the count includes
// it. This relies on the enumerators being numbered from 0 without gaps.
TEST(ConnectionConfigReading, EveryKindRoundTrips) {
  for (std::size_t i = 0; i < kDatabaseTypeCount; ++i) {
    auto kind = static_cast<DatabaseType>(i);
    ConnectionConfig c;
    // Only the type is set; the other members keep their defaults, which must be enough for a
    // document that reads back.
    c.type = kind;
    std::string text = serialize_connection_config(c);
    // The written text is added to the failure output, since the loop index alone would not show
    // which type broke.
    EXPECT_EQ(connection_config_from_json(text).type, kind) << text;
    // Checks the name table against the value reader directly, without a configuration around it.
    EXPECT_EQ(database_type_from_value(Json(database_type_name(kind))), kind);
  }
}

// The nesting limit must end in a normal read error, even though the brackets are balanced and the
// document is otherwise valid.
TEST(ConnectionConfigReading, DeepNestingIsRefused) {
  // The text before the first bracket is 27 characters long, so the opening brackets start at
  // column 28.
  std::string deep = R"({"type":"sqlite","options":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // Column 154 is the 127th opening bracket (27 + 127). With the enclosing object that makes 128
  // levels, so reading stops there and the remaining brackets are not looked at.
  EXPECT_EQ(text_error(deep), "recursion limit exceeded at line 1 column 154");
}

// Follows a read failure into the application's own error type.
TEST(ConnectionConfigReading, JsonErrorBecomesSys002) {
  try {
    // An empty object is the shortest well-formed document that fails, because type is required.
    connection_config_from_json("{}");
    // Without this, a reader that accepted the document would let the test pass with nothing
    // checked.
    FAIL();
  } catch (const JsonReadError& e) {
    // The conversion is a separate call: the reader itself throws JsonReadError, so whoever wants
    // an AppError has to convert it.
    AppError err = app_error_from_json_error(e);
    EXPECT_TRUE(err.is(ErrorCode::SYS_002));
    // The reader's message is carried over whole, position included.
    EXPECT_EQ(err.message(), "missing field `type` at line 1 column 2");
  }
}

}  // namespace
}  // namespace qv
