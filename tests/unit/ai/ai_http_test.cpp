// The shared HTTP layer of the AI clients against the loopback fake: time-outs as gaps and as
// totals, failure wording without addresses, connection tests, line splitting.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "ai_test_util.hpp"
#include "runtime/cancel_signal.hpp"

namespace qv::ai {
namespace {

using qv::test::AiFake;
using namespace std::chrono_literals;
using test::error_of;
using test::fake_settings;

// A loopback port that nothing listens on.
int closed_port() {
  // The zeroed address leaves sin_port at 0, which has the kernel pick a free port at bind;
  // getsockname reads back the choice. Closing the socket gives the port up without listen ever
  // being called, so a later connect to it is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // getsockname reads len as the size of the buffer before it writes to it, so it must be set
  // first.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port in a sockaddr_in is in network byte order; without ntohs the URLs built from it would
  // name another port on a little-endian machine.
  return ntohs(addr.sin_port);
}

// Feeds the text to one splitter in two parts, so whatever is pending at the cut has to survive
// between the calls. A cut of 0 or of text.size() makes one part empty; a larger cut would make
// substr throw. Text after the last newline is not in the result.
std::vector<std::string> split_lines(const std::string& text, std::size_t cut) {
  LineSplitter splitter(1024);
  std::vector<std::string> lines;
  auto on_line = [&](std::string_view l) {
    // Each line is copied into a string here, so the result does not depend on how long the
    // splitter's view stays valid.
    lines.emplace_back(l);
    return true;
  };
  splitter.feed(std::string_view(text).substr(0, cut), on_line);
  splitter.feed(std::string_view(text).substr(cut), on_line);
  return lines;
}

// A POST of an empty object to the fake's chat path.
HttpRequest chat_request(AiFake& fake) {
  // No cancel signal and no probe flag are set here; a test that needs one sets it on the returned
  // request.
  HttpRequest r;
  r.method = "POST";
  r.url = fake.url() + "/chat";
  r.body = "{}";
  return r;
}

TEST(AiLineSplitter, EveryCutGivesTheSameTrimmedLinesAndKeepsCharactersWhole) {
  // The text holds a two-byte and a three-byte character, a CR before a newline, an empty line,
  // no-break spaces (C2 A0) around the x, and a lone FF, which is not valid UTF-8. The literal is
  // broken after \xFF because "bad" consists of hex digits and would be read as part of the
  // escape.
  const std::string text = "data: h\xC3\xA9llo \xE2\x82\xAC\r\n\n  \xC2\xA0x\xC2\xA0 \n\xFF" "bad\nunfinished";
  // Four lines come out of the text: ends are trimmed, no-break spaces included, the empty line is
  // kept, and the FF becomes U+FFFD (EF BF BD). "unfinished" has no newline and is never handed
  // over.
  const std::vector<std::string> expected{"data: h\xC3\xA9llo \xE2\x82\xAC", "", "x",
                                          "\xEF\xBF\xBD" "bad"};
  // Both ends are included, so the cuts fall inside each multi-byte character, between CR and LF,
  // and before and after the whole text.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    EXPECT_EQ(split_lines(text, cut), expected) << "cut at " << cut;
  }
  LineSplitter splitter(1024);
  std::vector<std::string> lines;
  for (char c : text) {
    splitter.feed(std::string_view(&c, 1), [&](std::string_view l) {
      lines.emplace_back(l);
      return true;
    });
  }
  EXPECT_EQ(lines, expected) << "one byte at a time";
}

// The limit covers a line gathered over several feeds: the first 40 bytes fit into 64, the second
// 40 would make 80 and the feed throws. No newline is ever fed, so the callback plays no part.
TEST(AiLineSplitter, AnEndlessLineFailsAtTheLimit) {
  LineSplitter splitter(64);
  const std::string piece(40, 'x');
  auto on_line = [](std::string_view) { return true; };
  splitter.feed(piece, on_line);
  const AppError e = error_of([&] { splitter.feed(piece, on_line); });
  EXPECT_EQ(e.code(), "AI_005");
}

TEST(AiHttp, StatusTextsUseTheStandardPhrases) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  // A code without a standard phrase still gives a text, with a placeholder after the number.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(AiHttp, AClosedPortCannotConnectAndTheMessageNamesNoAddress) {
  AiHttpSettings s;
  auto client = build_ai_http_client(s);
  HttpRequest r;
  // The method is left at its default, as in the other tests that call GET routes.
  r.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/models";
  const AppError e = error_of([&] { fetch(*client, r, ErrorCode::AI_003); });
  EXPECT_EQ(e.code(), "AI_003");
  // rfind with position 0 can match only at the start, so comparing with 0 checks the prefix. The
  // same form is used for the other message checks.
  EXPECT_EQ(e.message().rfind("Could not connect: ", 0), 0u) << e.message();
  EXPECT_EQ(e.message().find("127.0.0.1"), std::string::npos) << e.message();
  EXPECT_EQ(e.message().find("port"), std::string::npos) << e.message();
}

// Two clients call the same HTTPS fake with the same request. The first one succeeds, so the only
// difference left to explain the second one's failure is the CA file.
TEST(AiHttp, AnUntrustedCertificateCannotConnect) {
  AiFake fake(AiFake::Transport::Https);
  fake.on("GET", "/m", AiFake::Script{200, "application/json", AiFake::whole("{}"), {}});
  AiHttpSettings s = fake_settings(fake);
  auto trusted = build_ai_http_client(s);
  HttpRequest r;
  r.url = fake.url() + "/m";
  EXPECT_EQ(fetch(*trusted, r, ErrorCode::AI_003).body, "{}");
  // fake_settings fills in ca_file for an https URL; it has to be cleared before the second client
  // is built from the settings.
  s.ca_file.reset();
  auto untrusted = build_ai_http_client(s);
  const AppError e = error_of([&] { fetch(*untrusted, r, ErrorCode::AI_003); });
  EXPECT_EQ(e.message().rfind("Could not connect: ", 0), 0u) << e.message();
}

TEST(AiHttp, ASilentServiceTimesOutAtTheReadLimit) {
  AiFake fake;
  // One line is sent and then nothing for 10 s, against the 1 s read limit from fake_settings.
  fake.on("POST", "/chat", AiFake::Script{200, "text/event-stream", AiFake::whole("data: x\n"), 10s});
  auto client = build_ai_http_client(fake_settings(fake));
  HttpRequest r = chat_request(fake);
  // The body would end cleanly after its 10 s pause: a time-out shows the read limit ended it.
  const AppError e = error_of([&] { stream_lines(*client, r, [](std::string_view) { return true; }); });
  EXPECT_EQ(e.code(), "AI_005");
  EXPECT_EQ(e.message().rfind("Timed out: ", 0), 0u) << e.message();
}

TEST(AiHttp, AStreamLongerThanTheReadLimitWithShorterGapsIsNotCutOff) {
  AiFake fake;
  std::vector<AiFake::Piece> pieces;
  // 14 pieces with 300 ms each take 4.2 s, over four times the read limit, yet no single gap comes
  // near it. This holds the read limit to measuring silence, not the length of the reply.
  for (int i = 0; i < 14; ++i) pieces.push_back({"data: " + std::to_string(i) + "\n", 300ms});
  fake.on("POST", "/chat", AiFake::Script{200, "text/event-stream", pieces, {}});
  auto client = build_ai_http_client(fake_settings(fake));  // read limit 1 s, probe 1.5 s
  HttpRequest r = chat_request(fake);
  int lines = 0;
  // The comma operator counts the line and then returns true.
  stream_lines(*client, r, [&](std::string_view) { return ++lines, true; });
  EXPECT_EQ(lines, 14);  // about 4 s
}

// A reply whose service keeps it open with a comment line every 200 ms (each gap well within the
// read limit) fails at the reply's total limit.
TEST(AiHttp, AReplyKeptAliveByCommentLinesFailsAtItsTotalLimit) {
  AiFake fake;
  AiFake::Script drip{200, "text/event-stream", AiFake::whole("data: {}\n"), {}};
  drip.endless = ": keep-alive\n";
  drip.endless_wait = 200ms;
  fake.on("POST", "/chat", drip);
  AiHttpSettings s = fake_settings(fake);
  // The 200 ms gaps never reach the 1 s read limit, and the endless script does not finish by
  // itself, so this total of 1.5 s is what ends the reply.
  s.reply_timeout = 1500ms;
  auto client = build_ai_http_client(s);
  HttpRequest r = chat_request(fake);
  const AppError e = error_of([&] { stream_lines(*client, r, [](std::string_view) { return true; }); });
  EXPECT_EQ(e.code(), "AI_005");
  EXPECT_EQ(e.message().rfind("Timed out: ", 0), 0u) << e.message();
  // Shows that the service really was sending its endless part, so the time-out did not come from
  // silence.
  EXPECT_GT(fake.endless_bytes(), 0u);
}

// Requests ask for the identity encoding; an answer in another one fails instead of being read
// as plain bytes (a gzip body would have passed for an empty success).
TEST(AiHttp, OnlyTheIdentityEncodingIsTakenFromAService) {
  AiFake fake;
  // The length 8 is given because the bytes after the third are zero; a string built from the bare
  // literal would stop at the first of them.
  AiFake::Script gzip{200, "text/event-stream", AiFake::whole(std::string("\x1f\x8b\x08\0\0\0\0\0", 8)), {}};
  gzip.headers = {{"Content-Encoding", "gzip"}};
  fake.on("POST", "/chat", gzip);
  auto client = build_ai_http_client(fake_settings(fake));
  HttpRequest r = chat_request(fake);
  const AppError e = error_of([&] { stream_lines(*client, r, [](std::string_view) { return true; }); });
  EXPECT_NE(e.message().find("an encoding that was not asked for (gzip)"), std::string::npos) << e.message();
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].header("Accept-Encoding"), "identity");
}

TEST(AiHttp, AProbeFailsAtItsTotalLimitEvenWhileDataFlows) {
  AiFake fake;
  std::vector<AiFake::Piece> pieces;
  // 20 pieces of 200 ms make 4 s of steady data. The 1 s read limit never applies, but the 1.5 s
  // probe limit does.
  for (int i = 0; i < 20; ++i) pieces.push_back({"[", 200ms});
  fake.on("GET", "/models", AiFake::Script{200, "application/json", pieces, {}});
  auto client = build_ai_http_client(fake_settings(fake));
  HttpRequest r;
  r.url = fake.url() + "/models";
  // The probe flag puts the request under probe_timeout as a total; without it this body would be
  // read to its end.
  r.probe = true;
  // The body would end cleanly after 4 s: a time-out shows the total limit ended it.
  HttpAnswer a = fetch(*client, r, ErrorCode::AI_003);
  // The headers arrive in time, so fetch returns an answer and records the failure of the body in
  // it. The error is thrown only when json_body_or_throw is asked for the body, with the code that
  // was given to fetch.
  ASSERT_TRUE(a.body_failure.has_value());
  const AppError e = error_of([&] { json_body_or_throw(a); });
  EXPECT_EQ(e.code(), "AI_003");
  EXPECT_EQ(e.message().rfind("Timed out: ", 0), 0u) << e.message();
}

TEST(AiHttp, ConnectionTestResults) {
  AiFake fake;
  fake.on("GET", "/denied", AiFake::Script{401, "text/plain", AiFake::whole(std::string(500, 'b')), {}});
  fake.on("GET", "/empty", AiFake::Script{204, "text/plain", {}, {}});
  auto client = build_ai_http_client(fake_settings(fake));
  HttpRequest r;
  r.url = fake.url() + "/denied";
  ProviderTestResult denied = finish_connection_test(*client, r, std::chrono::steady_clock::now());
  EXPECT_FALSE(denied.success);
  ASSERT_TRUE(denied.error);
  // The error text is capped at 200 characters in all. "HTTP 401 Unauthorized: " takes 23 of them,
  // which leaves room for at most 177 of the 500 body characters.
  EXPECT_EQ(denied.error->size(), 200u);
  EXPECT_EQ(denied.error->rfind("HTTP 401 Unauthorized: bbb", 0), 0u);
  r.url = fake.url() + "/empty";
  ProviderTestResult ok = finish_connection_test(*client, r, std::chrono::steady_clock::now());
  EXPECT_TRUE(ok.success);
  EXPECT_FALSE(ok.error);
  // A failed connection is returned as a result with success false, not thrown, so no error_of is
  // needed here.
  r.url = "http://127.0.0.1:" + std::to_string(closed_port());
  ProviderTestResult down = finish_connection_test(*client, r, std::chrono::steady_clock::now());
  EXPECT_FALSE(down.success);
  EXPECT_EQ(down.error->rfind("Could not connect: ", 0), 0u);
}

TEST(AiHttp, AClientWhoseHeadersCannotBeSetUpFailsItsRequestsUnsent) {
  AiFake fake;
  fake.on("GET", "/models", AiFake::Script{200, "application/json", AiFake::whole("{}"), {}});
  AiHttpSettings s = fake_settings(fake);
  // The line break inside the value makes it invalid as a header. Building the client does not
  // throw for it; each later request fails with a message that names the header.
  s.default_headers = {{"X-Gateway-Key", "abc\r\nInjected: 1"}};
  auto client = build_ai_http_client(s);
  HttpRequest r;
  r.url = fake.url() + "/models";
  const AppError e = error_of([&] { fetch(*client, r, ErrorCode::AI_003); });
  EXPECT_EQ(e.code(), "AI_003");
  EXPECT_NE(e.message().find("X-Gateway-Key"), std::string::npos) << e.message();
  r.method = "POST";
  r.body = "{}";
  // The same set-up failure takes the code of the call that meets it: AI_003 was passed to fetch,
  // while stream_lines reports AI_005.
  EXPECT_EQ(error_of([&] { stream_lines(*client, r, [](std::string_view) { return true; }); }).code(), "AI_005");
  EXPECT_TRUE(fake.requests().empty());
}

TEST(AiHttp, AnEndlessBodyIsCutAtTheLimit) {
  AiFake fake;
  std::vector<AiFake::Piece> pieces(64, AiFake::Piece{std::string(1024, ' '), {}});
  fake.on("GET", "/big", AiFake::Script{200, "application/json", pieces, {}});
  AiHttpSettings s = fake_settings(fake);
  // 64 pieces of 1024 bytes make 64 KiB, four times this limit. fetch still returns, and the
  // failure appears when the body is asked for.
  s.max_body_bytes = 16 * 1024;
  auto client = build_ai_http_client(s);
  HttpRequest r;
  r.url = fake.url() + "/big";
  HttpAnswer a = fetch(*client, r, ErrorCode::AI_003);
  EXPECT_EQ(error_of([&] { json_body_or_throw(a); }).code(), "AI_003");
}

TEST(AiHttp, AFiredCancelAbandonsTheStream) {
  AiFake fake;
  std::vector<AiFake::Piece> pieces;
  for (int i = 0; i < 50; ++i) pieces.push_back({"data: x\n", 100ms});
  fake.on("POST", "/chat", AiFake::Script{200, "text/event-stream", pieces, {}});
  auto client = build_ai_http_client(fake_settings(fake));
  CancelSignal cancel;
  HttpRequest r = chat_request(fake);
  // The request holds a plain pointer, so the signal must outlive the call that uses it.
  r.cancel = &cancel;
  int lines = 0;
  const AppError e = error_of([&] {
    stream_lines(*client, r, [&](std::string_view) {
      // The callback goes on returning true after firing, so it is the signal that ends the stream
      // and not the callback's result.
      if (++lines == 3) cancel.fire();
      return true;
    });
  });
  EXPECT_EQ(e.code(), "AI_005");
  // 50 lines would arrive if the signal had no effect. The bound is 10 and not 3 to leave room for
  // lines already on their way.
  EXPECT_LT(lines, 10);
}

}  // namespace
}  // namespace qv::ai
