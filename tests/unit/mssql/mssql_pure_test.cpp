// SQL Server provider pieces that need no peer: the connection string, decimal parameters,
// paging, and the request state machine.
#include <gtest/gtest.h>

#include "providers/database/mssql/ms_conn_string.hpp"
#include "providers/database/mssql/ms_lifecycle.hpp"
#include "providers/database/mssql/ms_paging.hpp"
#include "providers/database/mssql/ms_plan.hpp"
#include "providers/database/mssql/ms_registry.hpp"
#include "providers/database/mssql/ms_values.hpp"
#include "providers/database/mssql/mssql_provider.hpp"
#include "support/errors/errors.hpp"

namespace qv::ms {
namespace {

// The user and password are split at the first literal colon and only then percent-decoded: in
// "us%40er:p%3Aw:d" the password keeps both its encoded and its plain colon and becomes "p:w:d".
// Decoding first would leave the host separator '@' and the colons ambiguous.
TEST(MssqlConnectionString, ParsesItsParts) {
  // Properties may follow the host after ';' or '?', separated by ';' or '&'. The unknown key app
  // causes no error, the first of the two database values wins, and " OFF " shows that a value is
  // trimmed and compared without case.
  auto c = parse_mssql_connection_string(
      "sqlserver://us%40er:p%3Aw:d@db.example:1444;app=x;database=sales%20db;database=other?encrypt= OFF &"
      "trustServerCertificate=Yes&trustCertCA=%2Fca.pem");
  EXPECT_EQ(c.user, "us@er");
  EXPECT_EQ(c.password, "p:w:d");
  EXPECT_EQ(c.host, "db.example");
  EXPECT_EQ(c.port, 1444);
  EXPECT_EQ(c.database, "sales db");
  EXPECT_EQ(c.encrypt, MssqlEncrypt::Off);
  EXPECT_TRUE(c.trust_server_certificate);
  EXPECT_EQ(c.trust_cert_ca, "/ca.pem");
  // With only a host given, the port falls back to 1433, the user stays unset rather than empty,
  // and encryption is Required.
  auto d = parse_mssql_connection_string("sqlserver://host");
  EXPECT_EQ(d.port, 1433);
  EXPECT_FALSE(d.user);
  EXPECT_EQ(d.encrypt, MssqlEncrypt::Required);
}

// Required and On stay distinct after parsing but lead to the same TDS level, so both columns of
// the table are needed: the first checks the parse, the second the mapping.
TEST(MssqlConnectionString, EncryptValuesAndTheirTdsLevel) {
  struct Case {
    const char* value;
    MssqlEncrypt encrypt;
    TdsEncryption level;
  };
  // A key with an empty value counts as On. That differs from leaving the key out, which gives
  // Required.
  for (const Case& c : {Case{"required", MssqlEncrypt::Required, TdsEncryption::Required},
                        Case{"on", MssqlEncrypt::On, TdsEncryption::Required},
                        Case{"true", MssqlEncrypt::On, TdsEncryption::Required},
                        Case{"yes", MssqlEncrypt::On, TdsEncryption::Required},
                        Case{"", MssqlEncrypt::On, TdsEncryption::Required},
                        Case{"off", MssqlEncrypt::Off, TdsEncryption::Off},
                        Case{"FALSE", MssqlEncrypt::Off, TdsEncryption::Off},
                        Case{"no", MssqlEncrypt::Off, TdsEncryption::Off},
                        Case{"0", MssqlEncrypt::Off, TdsEncryption::Off}}) {
    SCOPED_TRACE(c.value);
    auto parsed = parse_mssql_connection_string(std::string("sqlserver://h?encrypt=") + c.value);
    EXPECT_EQ(parsed.encrypt, c.encrypt);
    // The level is read from the config built out of the parsed string, so a wrong mapping fails
    // here even when the parse was right.
    EXPECT_EQ(mssql_tds_config(parsed, std::chrono::seconds(3)).encryption, c.level);
  }
}

// Each string must throw CONN_001 with exactly the message listed. The port cases sit at the
// edges: a negative number, 65536 as one past the largest 16-bit port, and a colon with nothing
// after it. "u@:1" has a user and a port, yet its empty host is what gets reported.
TEST(MssqlConnectionString, RefusesMalformedStrings) {
  struct Case {
    const char* text;
    const char* message;
  };
  for (const Case& c : {Case{"postgres://h", "MSSQL connection string must start with sqlserver://"},
                        Case{"sqlserver:/", "MSSQL connection string must start with sqlserver://"},
                        Case{"sqlserver://", "MSSQL connection string is missing a host"},
                        Case{"sqlserver://h:-1", "MSSQL connection string has an invalid port"},
                        Case{"sqlserver://h:65536", "MSSQL connection string has an invalid port"},
                        Case{"sqlserver://h:", "MSSQL connection string has an invalid port"},
                        Case{"sqlserver://u@:1", "MSSQL connection string is missing a host"}}) {
    SCOPED_TRACE(c.text);
    try {
      parse_mssql_connection_string(c.text);
      // Reached only if the parse returned. FAIL() leaves the whole test function, so the cases
      // after this one do not run.
      FAIL();
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "CONN_001");
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // A leading plus sign is accepted in a port, unlike the minus sign refused above.
  EXPECT_EQ(parse_mssql_connection_string("sqlserver://h:+99").port, 99);
}

// A parsed decimal is an integer holding the digits without the dot, plus a scale that counts the
// digits after it. " -0.50 " becomes -50 with scale 2: outer spaces go, but the trailing zero is
// kept because it is part of the scale.
TEST(MssqlDecimalParam, ParsesOneSignDigitsAndOneDot) {
  struct Case {
    const char* text;
    long long value;
    int scale;
    // Null when the text must parse. Otherwise it is a part of the expected message, and value and
    // scale are not looked at.
    const char* error;
  };
  // "+12." shows that a dot may end the number, giving scale 0, while "." alone has no digit and
  // is refused. The long fraction has 38 digits after its dot, one over the limit. The run of
  // nines is well formed and fails on its size alone.
  for (const Case& c : {Case{" -0.50 ", -50, 2, nullptr}, Case{"+12.", 12, 0, nullptr}, Case{"42", 42, 0, nullptr},
                        Case{"--5", 0, 0, "not a base-10 decimal"}, Case{"+-5", 0, 0, "not a base-10 decimal"},
                        Case{"1e5", 0, 0, "not a base-10 decimal"}, Case{"", 0, 0, "not a base-10 decimal"},
                        Case{"1.2.3", 0, 0, "not a base-10 decimal"}, Case{".", 0, 0, "not a base-10 decimal"},
                        Case{"0.12345678901234567890123456789012345678", 0, 0, "scale exceeds 37"},
                        Case{"999999999999999999999999999999999999999999", 0, 0,
                             "number too large to fit in target type"}}) {
    SCOPED_TRACE(c.text);
    if (c.error) {
      try {
        parse_decimal_param(c.text);
        FAIL();
      } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "VALID_001");
        EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
        // The message must also give the length of the input in bytes, so for "--5" it has to
        // contain "(byte length: 3)".
        EXPECT_NE(e.message().find("(byte length: " + std::to_string(std::string(c.text).size()) + ")"),
                  std::string::npos);
      }
    } else {
      ParsedDecimal d = parse_decimal_param(c.text);
      // The cast brings the value to a common type for the comparison; the values expected in this
      // table all fit in a long long.
      EXPECT_EQ(static_cast<long long>(d.value), c.value);
      EXPECT_EQ(d.scale, c.scale);
    }
  }
  // 37 digits after the dot are the most that pass, the accepted side of the limit whose refused
  // side is in the table.
  EXPECT_EQ(parse_decimal_param("0.1234567890123456789012345678901234567").scale, 37);
}

// Binding itself refuses the kind, so the error appears without any connection. The message names
// the kind, which tells a caller which parameter type to change.
TEST(MssqlValues, RefusesUnsupportedParameterKinds) {
  try {
    mssql_bind_params({BindValue(BindInet{"10.0.0.1"})});
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "RES_002");
    EXPECT_EQ(e.message(), "MSSQL does not support param kind Inet");
  }
}

TEST(MssqlValues, MoneyAndDecimalAreExact) {
  // MONEY is a 64-bit integer counting ten-thousandths, hence the scale of 4 and the length of 8
  // bytes.
  TdsColumn money{"m", TdsType::Money, 0, 4, 8};
  // Builds the eight bytes of a MONEY cell: the high 32 bits come first, then the low 32 bits,
  // each half in the host's byte order. On a little-endian host a scaled value of 1 becomes 00 00
  // 00 00 01 00 00 00. Writing the 64-bit integer in one piece would swap the halves.
  auto money_cell = [](std::int64_t scaled) {
    std::int32_t high = static_cast<std::int32_t>(scaled >> 32);
    std::uint32_t low = static_cast<std::uint32_t>(scaled & 0xFFFFFFFF);
    std::string b(8, '\0');
    std::memcpy(b.data(), &high, 4);
    std::memcpy(b.data() + 4, &low, 4);
    return TdsCell(b);
  };
  EXPECT_EQ(mssql_cell(TdsType::Money, money, money_cell(0)), "0.0000");
  // 922337203685477.5807: the largest MONEY, beyond a double's exact range.
  EXPECT_EQ(mssql_cell(TdsType::Money, money, money_cell(9223372036854775807LL)), "922337203685477.5807");
  // The smallest 64-bit value has no positive counterpart in the same type, so a formatter that
  // simply negated it before printing the digits would overflow.
  EXPECT_EQ(mssql_cell(TdsType::Money, money, money_cell(-9223372036854775807LL - 1)), "-922337203685477.5808");
  // The wire's layout: a sign byte (1: positive), the magnitude least significant byte first.
  auto dec_cell = [](bool negative, std::uint64_t mag, std::size_t bytes) {
    std::string b(1 + bytes, '\0');
    b[0] = negative ? 0 : 1;
    // The loop stops after eight bytes because the magnitude is a 64-bit number, and a shift by 64
    // or more is undefined. Wider cells keep zeros in their upper bytes.
    for (std::size_t i = 0; i < 8 && i < bytes; ++i) b[1 + i] = static_cast<char>((mag >> (8 * i)) & 0xFF);
    return TdsCell(b);
  };
  // Five bytes are the sign and a four-byte magnitude. A magnitude of 5 at scale 2 has fewer
  // digits than the scale needs, so zeros must be put in front to reach "-0.05".
  TdsColumn dec{"d", TdsType::DecimalN, 0, 2, 5, 5};
  EXPECT_EQ(mssql_cell(TdsType::DecimalN, dec, dec_cell(true, 5, 4)), "-0.05");
  TdsColumn whole{"d", TdsType::DecimalN, 0, 0, 9, 10};
  EXPECT_EQ(mssql_cell(TdsType::DecimalN, whole, dec_cell(false, 42, 8)), "42");
  // 38 digits: the whole 16-byte magnitude.
  TdsColumn wide{"d", TdsType::DecimalN, 0, 0, 17, 38};
  // Sixteen 0xFF bytes are 2^128 - 1. Read as a signed 128-bit number they would be -1, so the
  // magnitude has to be treated as unsigned, with the sign taken from the first byte alone.
  std::string max38 = "\x01" + std::string(16, '\xff');
  EXPECT_EQ(mssql_cell(TdsType::DecimalN, wide, TdsCell(max38)), "340282366920938463463374607431768211455");
}

// Shape and eligibility are separate answers. "EXEC p" still gets the shape WrapInSubquery but is
// NotEligible, so a caller that looked only at the shape would wrap a statement that cannot stand
// in a subquery.
TEST(MssqlPaging, ShapesAndEligibility) {
  struct Case {
    const char* sql;
    PageShape shape;
    AutoLimitEligibility eligibility;
  };
  using enum AutoLimitEligibility;
  // The shapes follow T-SQL's rules. OFFSET needs an ORDER BY, so a query that has one can simply
  // be extended. A WITH clause cannot go inside a subquery, so paging is appended there with a
  // neutral order. TOP and OFFSET cannot share one query, so TOP is wrapped, or left alone when a
  // WITH rules out wrapping. OPTION must come last, so nothing may follow it, and a trailing
  // comment must not hide it. The bracketed [option] is a column name, not the keyword.
  for (const Case& c : {
           Case{"SELECT * FROM t ORDER BY id", PageShape::AppendOffsetFetch, Eligible},
           Case{"SELECT * FROM t", PageShape::WrapInSubquery, Eligible},
           Case{"WITH c AS (SELECT 1 AS x) SELECT x FROM c", PageShape::AppendNullOrderAndOffsetFetch, Eligible},
           Case{"WITH c AS (SELECT 1 AS x) SELECT TOP 5 x FROM c", PageShape::LeaveUnchanged, NotEligible},
           Case{"SELECT * FROM t OPTION (MAXDOP 1)", PageShape::LeaveUnchanged, NotEligible},
           Case{"SELECT * FROM t OPTION (MAXDOP 1) -- hint", PageShape::LeaveUnchanged, NotEligible},
           Case{"SELECT [option] FROM t ORDER BY 1", PageShape::AppendOffsetFetch, Eligible},
           Case{"SELECT TOP 3 * FROM t ORDER BY id", PageShape::WrapInSubquery, Eligible},
           Case{"EXEC p", PageShape::WrapInSubquery, NotEligible},
       }) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(mssql_page_shape(c.sql), c.shape);
    EXPECT_EQ(mssql_auto_limit_eligibility(c.sql), c.eligibility);
  }
  // The arguments are the page size and then the offset. The closing semicolon has to go before
  // the clause is added, or the clause would stand outside the statement.
  EXPECT_EQ(mssql_paged_query("SELECT * FROM t ORDER BY id;", 100, 200),
            "SELECT * FROM t ORDER BY id\nOFFSET 200 ROWS FETCH NEXT 100 ROWS ONLY");
  // The line break before the closing parenthesis keeps it out of a "--" comment that might end
  // the inner query. ORDER BY (SELECT NULL) satisfies the syntax without asking for any particular
  // order.
  EXPECT_EQ(mssql_paged_query("SELECT * FROM t", 10, 0),
            "SELECT * FROM (\nSELECT * FROM t\n) AS __qv_page ORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH NEXT 10 ROWS ONLY");
}

using EK = RequestEvent::Kind;
using FK = Effect::Kind;

// Makes an event with its other fields at their defaults. Steps that concern an attention pass
// ticket 1; the rest leave it at 0.
RequestEvent ev(EK kind, std::uint32_t ticket = 0) {
  RequestEvent e{kind};
  e.ticket = ticket;
  return e;
}

// Keeps the order of the effects but drops their other fields, so the path test below does not
// check the mark on a release. ReleaseMarksOnlyDoubtfulEnds does that.
std::vector<FK> kinds(const std::vector<Effect>& fx) {
  std::vector<FK> out;
  for (const Effect& e : fx) out.push_back(e.kind);
  return out;
}

// Paths through the transition table, each a list of (event, expected effect kinds).
TEST(MssqlRequestLifecycle, TransitionPaths) {
  RequestEvent done_ok{EK::StatementDone};
  RequestEvent ack{EK::AttentionFinished};
  // The same ticket as the AttentionStarted steps in the paths below, so the result belongs to the
  // attention that was started.
  ack.ticket = 1;
  ack.result = AttentionResult::Acknowledged;
  // Copied after the ticket was set, so it differs from ack only in its result.
  RequestEvent failed = ack;
  failed.result = AttentionResult::Failed;
  RequestEvent guard_with{EK::GuardDropped};
  // The caller goes away while the statement still has the connection, so the path expects an
  // attention to be sent instead of an immediate release.
  guard_with.holds_connection = true;
  struct Step {
    RequestEvent event;
    std::vector<FK> effects;
  };
  struct Path {
    const char* name;
    bool pre_cancelled;
    std::vector<Step> steps;
    CancelVerdict verdict;
  };
  // Effects are compared in order, and the order differs between paths: "confirmed" publishes its
  // verdict before releasing the connection, "too late" releases first. In "confirmed" a second
  // cancel only waits for the verdict and starts no second timer, a timeout after the
  // acknowledgement does nothing, and a cancel after the end is answered at once. In "unconfirmed
  // then settled" the verdict is fixed by the first timeout; the later failure marks the
  // connection but leaves the verdict as it was.
  std::vector<Path> paths = {
      {"normal end", false,
       {{ev(EK::Begin), {}}, {ev(EK::Send), {FK::AllowSend}}, {done_ok, {FK::ReleaseConnection, FK::RecordRetired}},
        {ev(EK::GuardDropped), {}}},
       CancelVerdict::Pending},
      {"pre-cancelled", true,
       {{ev(EK::Begin), {}},
        {ev(EK::Send), {FK::ReleaseConnection, FK::RefuseCancelled, FK::RecordRetired}}},
       CancelVerdict::Pending},
      {"cancel before send", false,
       {{ev(EK::Begin), {}}, {ev(EK::CancelRequested), {FK::AnswerNow}},
        {ev(EK::Send), {FK::ReleaseConnection, FK::RefuseCancelled, FK::RecordRetired}}},
       CancelVerdict::Pending},
      {"confirmed", false,
       {{ev(EK::Begin), {}}, {ev(EK::Send), {FK::AllowSend}},
        {ev(EK::CancelRequested), {FK::WakeStatement, FK::AwaitVerdict, FK::StartAttentionTimer}},
        {ev(EK::CancelRequested), {FK::AwaitVerdict}},
        {ev(EK::CancelInFlight), {FK::SpawnAttention}}, {ev(EK::AttentionStarted, 1), {}},
        {ack, {FK::PublishVerdict, FK::ReleaseConnection, FK::RecordRetired}},
        {ev(EK::AttentionTimeout, 1), {}}, {ev(EK::CancelRequested), {FK::AnswerNow}}},
       CancelVerdict::Confirmed},
      {"too late", false,
       {{ev(EK::Begin), {}}, {ev(EK::Send), {FK::AllowSend}},
        {ev(EK::CancelRequested), {FK::WakeStatement, FK::AwaitVerdict, FK::StartAttentionTimer}},
        {done_ok, {FK::ReleaseConnection, FK::PublishVerdict, FK::RecordRetired}}},
       CancelVerdict::TooLate},
      {"unconfirmed then settled", false,
       {{ev(EK::Begin), {}}, {ev(EK::Send), {FK::AllowSend}},
        {ev(EK::CancelRequested), {FK::WakeStatement, FK::AwaitVerdict, FK::StartAttentionTimer}},
        {ev(EK::CancelInFlight), {FK::SpawnAttention}}, {ev(EK::AttentionStarted, 1), {}},
        {ev(EK::AttentionTimeout, 1), {FK::PublishVerdict, FK::StartSettleTimer}},
        {ev(EK::SettleTimeout), {FK::AbandonAttention}},
        {failed, {FK::MarkConnection, FK::ReleaseConnection, FK::RecordRetired}}},
       CancelVerdict::Unconfirmed},
      {"abandoned by its caller", false,
       {{ev(EK::Begin), {}}, {ev(EK::Send), {FK::AllowSend}},
        {guard_with, {FK::SpawnAttention, FK::StartAttentionTimer}}},
       CancelVerdict::Pending},
      {"send out of order", false,
       {{ev(EK::Send), {FK::ReleaseConnection, FK::RefuseUnexpected, FK::RecordRetired}}},
       CancelVerdict::Pending},
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    RequestState s;
    // Puts the state where a cancel recorded ahead of the request leaves it, so the first Send is
    // refused without any CancelRequested step.
    if (path.pre_cancelled) s.cancel = CancelState::BeforeSend;
    for (std::size_t i = 0; i < path.steps.size(); ++i) {
      SCOPED_TRACE(i);
      // transition changes s, so each step starts from the result of the one before. A mismatch
      // does not stop the path, and later failures may only follow from the first.
      EXPECT_EQ(kinds(transition(s, path.steps[i].event)), path.steps[i].effects);
    }
    EXPECT_EQ(s.verdict, path.verdict);
  }
}

TEST(MssqlRequestLifecycle, ReleaseMarksOnlyDoubtfulEnds) {
  for (auto [kind, mark] : std::vector<std::pair<CompletionKind, bool>>{{CompletionKind::Ok, false},
                                                                        {CompletionKind::ServerError, false},
                                                                        {CompletionKind::ConnectionLost, true},
                                                                        {CompletionKind::DoubtfulError, true}}) {
    RequestState s;
    // Begin and Send have to come first: the statement must be in flight for its completion to
    // release the connection, and a Send without Begin is refused.
    transition(s, ev(EK::Begin));
    transition(s, ev(EK::Send));
    RequestEvent done{EK::StatementDone};
    done.completion = kind;
    auto fx = transition(s, done);
    ASSERT_FALSE(fx.empty());
    EXPECT_EQ(fx[0].kind, FK::ReleaseConnection);
    // An error reported by the server leaves the release unmarked; a lost connection or a doubtful
    // error marks it.
    EXPECT_EQ(fx[0].mark, mark);
  }
}

// An id can be used again once its request is retired, and the outcome stays available to lookup
// until then. Retiring goes by the registered entry and not by its id, which is why the old handle
// cannot end the newer request "a".
TEST(MssqlRequestRegistry, DeclinesLiveIdsAndKeepsRetiredOutcomes) {
  auto registry = std::make_shared<RequestRegistry>();
  auto first = registry->register_request("a");
  ASSERT_TRUE(first);
  EXPECT_FALSE(registry->register_request("a"));
  registry->retire(*first, RetiredOutcome::CancelTooLate);
  EXPECT_EQ(registry->lookup("a").retired, RetiredOutcome::CancelTooLate);
  auto second = registry->register_request("a");
  ASSERT_TRUE(second);
  registry->retire(*first, RetiredOutcome::CancelUnconfirmed);  // stale: the newer entry stays
  EXPECT_TRUE(registry->lookup("a").live);
  // A cancel may come before its request. It is kept under the id and taken up by the next
  // registration, which starts in BeforeSend.
  registry->record_pre_cancel("b");
  auto pre = registry->register_request("b");
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->snapshot().cancel, CancelState::BeforeSend);
  // The hour is far longer than the test, so only the limit of two entries can remove anything in
  // the sweep.
  registry->set_retention(2, std::chrono::hours(1));
  for (const char* id : {"c", "d", "e"}) registry->record_pre_cancel(id);
  registry->sweep();
  EXPECT_LE(registry->retired_count(), 2u);
  // "c" was recorded before "d" and "e", so it is the one that must go.
  EXPECT_FALSE(registry->lookup("c").retired);
}

TEST(MssqlBuilders, QuoteNamesAndBindValues) {
  MssqlProvider p{ProviderOptions{}};
  // The provider is never connected, as building a statement needs no server. In the table name
  // "]]" stands for one bracket inside a quoted part, so the dot splits it into sales and
  // odd]name. The column comes as a raw name; doubling its bracket keeps the entire text inside
  // one identifier.
  auto s = p.update_cell_statement("sales.[odd]]name]", 7, "col]; DROP TABLE x--", "v");
  EXPECT_EQ(s.sql, "UPDATE [sales].[odd]]name] SET [col]]; DROP TABLE x--] = @P1 WHERE [id] = @P2");
  ASSERT_EQ(s.params.size(), 2u);
  EXPECT_EQ(s.params[0].value, "v");
  EXPECT_EQ(s.params[1].value, 7);
  EXPECT_EQ(p.drop_object_statement(DropObjectKind::Procedure, "sales.p", std::nullopt), "DROP PROCEDURE [sales].[p]");
  // A name without a schema is placed in dbo.
  EXPECT_EQ(p.drop_object_statement(DropObjectKind::View, "v", std::nullopt), "DROP VIEW [dbo].[v]");
  // Here the values are written into the text as literals instead of being bound: the quote is
  // doubled, the N prefix makes the string Unicode, and a JSON null becomes NULL.
  EXPECT_EQ(p.insert_rows_statement("t", {"a]", "b"}, {{Json("it's"), Json(nullptr)}}, nullptr).sql,
            "INSERT INTO [dbo].[t] ([a]]], [b]) VALUES (N'it''s', NULL)");
}

// A tree as "label(child,child)" with its detail and metrics in brackets.
std::string shape(const PlanNode& n) {
  // Detail goes in braces and each metric in its own square brackets, so "Sort{TopN
  // Sort}[rows=1e+006][cost=12.0]" is one node without children.
  std::string out = n.label;
  if (n.detail) out += "{" + *n.detail + "}";
  for (const auto& m : n.metrics) out += "[" + m.key + "=" + m.value + "]";
  if (!n.children.empty()) {
    out += "(";
    for (std::size_t i = 0; i < n.children.size(); ++i) out += (i ? "," : "") + shape(n.children[i]);
    out += ")";
  }
  return out;
}

TEST(MssqlShowplan, OperatorTrees) {
  struct Case {
    const char* xml;
    const char* tree;  // empty: none
  };
  // The label is PhysicalOp, else LogicalOp, else "Operator"; LogicalOp becomes the detail only
  // beside a PhysicalOp. RelOpX gives no tree because the element name must match as a whole.
  // Numbers keep the spelling of the plan, as in 1e+006. The single-quoted LogicalOp yields no
  // detail, yet the '>' inside it is still skipped.
  for (const Case& c : {
           Case{"<ShowPlanXML/>", ""},
           Case{"<RelOpX PhysicalOp=\"No\"/>", ""},
           Case{"<RelOp PhysicalOp=\"Sort\" LogicalOp=\"TopN Sort\" EstimateRows=\"1e+006\" "
                "EstimatedTotalSubtreeCost=\"12.0\"></RelOp>",
                "Sort{TopN Sort}[rows=1e+006][cost=12.0]"},
           Case{"<RelOp LogicalOp=\"Aggregate\"/>", "Aggregate"},
           Case{"<RelOp>\n</RelOp>", "Operator"},
           // Nested operators, grandchildren under their own parent, an empty element among them.
           Case{"<RelOp PhysicalOp=\"A\"><X><RelOp PhysicalOp=\"B\"><RelOp PhysicalOp=\"C\"/></RelOp>"
                "<RelOp PhysicalOp=\"D\">\t</RelOp></X></RelOp>",
                "A(B(C),D)"},
           // A '>' inside a quoted attribute does not end the start tag.
           Case{"<RelOp PhysicalOp=\"a>b\" LogicalOp='x>y'><RelOp PhysicalOp=\"c\"/></RelOp>", "a>b(c)"},
           // Of two plans only the first is the tree.
           Case{"<RelOp PhysicalOp=\"first\"/><RelOp PhysicalOp=\"second\"/>", "first"},
           // An element that never closes ends with the text.
           Case{"<RelOp PhysicalOp=\"open\"><RelOp PhysicalOp=\"inner\"/>", "open(inner)"},
           // Entities stay as written.
           Case{"<RelOp PhysicalOp=\"a&amp;b\"/>", "a&amp;b"},
           // Ill-formed UTF-8 in the tag (overlong, surrogate, past U+10FFFF): its attributes are
           // not read.
           Case{"<RelOp PhysicalOp=\"\xC0\xAF\"/>", "Operator"},
           Case{"<RelOp PhysicalOp=\"\xED\xA0\x80\"/>", "Operator"},
           Case{"<RelOp PhysicalOp=\"\xF4\x90\x80\x80\"/>", "Operator"},
           Case{"<RelOp PhysicalOp=\"caf\xC3\xA9\"/>", "caf\xC3\xA9"},
       }) {
    SCOPED_TRACE(c.xml);
    auto tree = parse_showplan(c.xml);
    // The empty string can stand for "no tree" because an operator without attributes is still
    // labelled "Operator".
    EXPECT_EQ(tree ? shape(*tree) : std::string(), c.tree);
  }
}

}  // namespace
}  // namespace qv::ms
