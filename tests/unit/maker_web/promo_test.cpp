// promo_get through the dispatcher against a loopback fake of the maker's service: a clean banner
// for a good body, null for everything about an answer that is wrong.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "services/promo/promo_client.hpp"
#include "support/ipc_harness.hpp"
#include "support/maker_fake.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Feeds promo_get one service answer after another and checks that it yields either a five-key
// banner or null. The body cases start from one good body and change a single member through with
// or without, so a null points at that member. options_for ties a harness to a running fake, so
// the fake is built first; its answer can then change between calls on the same harness, since
// each call fetches again. Other tests cover statuses, time-outs, TLS and racing callers, and the
// last one calls the end-time parser directly.
const Json kGood = {{"active", true},
                    {"url", "https://quorvanta.app/spring?ref=app"},
                    {"endsAt", " 2030-01-01T00:00:00Z "},
                    {"campaignId", "  spring-30 "},
                    {"headline", "  Spring sale \u00e9 "},
                    {"ctaLabel", "\tSee offer "},
                    {"unknown", {1, 2}}};

// Takes the body by value, so the shared kGood and clean stay as they are; a key that is absent is
// added, one that is present is replaced.
Json with(Json body, const std::string& key, Json value) {
  body[key] = std::move(value);
  return body;
}
Json without(Json body, const std::string& key) {
  body.erase(key);
  return body;
}

SetupOptions options_for(const MakerFake& fake) {
  SetupOptions o;
  o.maker_base_url = fake.url();
  // rfind from position 0 is a starts-with test: the CA file is set only for a fake that speaks
  // HTTPS.
  if (fake.url().rfind("https", 0) == 0) o.maker_ca_file = fake.ca_file();
  o.maker_web_domain = "quorvanta.app";
  return o;
}

TEST(PromoTest, BannerOrNullForEachBody) {
  struct Case {
    const char* name;
    Json body;
    Json banner;  // null: no banner
  };
  // What kGood turns into: texts lose their outer white space, active and unknown are left out,
  // and endsAt becomes Unix seconds. 2030-01-01 is 21915 days after the epoch, times 86400 is
  // 1893456000.
  const Json clean = {{"campaignId", "spring-30"},
                      {"headline", "Spring sale \u00e9"},
                      {"ctaLabel", "See offer"},
                      {"url", "https://quorvanta.app/spring?ref=app"},
                      {"endsAt", 1893456000}};
  const std::string h140(140, 'h');
  // Edge cases worth knowing: %41 is an escaped A, so that host matches once decoded and without
  // regard to case, yet the link is handed on as written. Half a second before the epoch gives -1
  // because the fraction is dropped from 23:59:59.5 first; rounding -0.5 toward zero would give 0.
  // White space around a text is trimmed, as with the tab before kGood's ctaLabel, but a tab
  // inside it refuses the banner.
  const std::vector<Case> cases{
      {"valid", kGood, clean},
      {"no campaignId", without(kGood, "campaignId"), with(clean, "campaignId", "")},
      {"140-character headline", with(kGood, "headline", h140), with(clean, "headline", h140)},
      {"140 two-byte characters", with(kGood, "headline", [] {
         // Each é takes two bytes in UTF-8, so this headline is 280 bytes long and passes only if
         // the limit of 140 counts characters.
         std::string s;
         for (int i = 0; i < 140; ++i) s += "\u00e9";
         return s;
       }()), with(clean, "headline", [] {
         std::string s;
         for (int i = 0; i < 140; ++i) s += "\u00e9";
         return s;
       }())},
      {"upper-case host", with(kGood, "url", "https://QuorVanta.APP/x"),
       with(clean, "url", "https://QuorVanta.APP/x")},
      {"escaped host", with(kGood, "url", "https://quorv%41nta.app/x"), with(clean, "url", "https://quorv%41nta.app/x")},
      {"fraction dropped", with(kGood, "endsAt", "2030-01-01T00:00:00.999Z"), clean},
      {"+00:00 offset", with(kGood, "endsAt", "2030-01-01T00:00:00+00:00"), clean},
      {"before the epoch", with(kGood, "endsAt", "1969-12-31T23:59:59.5Z"), with(clean, "endsAt", -1)},
      {"inactive", with(kGood, "active", false), nullptr},
      {"no active", without(kGood, "active"), nullptr},
      {"active as text", with(kGood, "active", "true"), nullptr},
      {"headline a number", with(kGood, "headline", 5), nullptr},
      {"campaignId null", with(kGood, "campaignId", nullptr), nullptr},
      {"http link", with(kGood, "url", "http://quorvanta.app/spring"), nullptr},
      {"subdomain", with(kGood, "url", "https://www.quorvanta.app/spring"), nullptr},
      {"other host behind user info", with(kGood, "url", "https://quorvanta.app@evil.example/"), nullptr},
      {"domain as a suffix", with(kGood, "url", "https://notquorvanta.app/"), nullptr},
      {"relative link", with(kGood, "url", "/spring"), nullptr},
      {"no url", without(kGood, "url"), nullptr},
      {"141-character headline", with(kGood, "headline", std::string(141, 'h')), nullptr},
      {"blank headline", with(kGood, "headline", "   "), nullptr},
      {"tab in button label", with(kGood, "ctaLabel", "See\toffer"), nullptr},
      {"line break in button label", with(kGood, "ctaLabel", "See\noffer"), nullptr},
      {"C1 control in headline", with(kGood, "headline", "Sale\u0085now"), nullptr},
      {"DEL in headline", with(kGood, "headline", "Sale\u007fnow"), nullptr},
      {"49-character button label", with(kGood, "ctaLabel", std::string(49, 'c')), nullptr},
      {"one-hour offset", with(kGood, "endsAt", "2030-01-01T01:00:00+01:00"), nullptr},
      {"no offset", with(kGood, "endsAt", "2030-01-01T00:00:00"), nullptr},
      {"not a date", with(kGood, "endsAt", "soon"), nullptr},
      {"no endsAt", without(kGood, "endsAt"), nullptr},
      {"an array", Json::array({true}), nullptr},
  };
  MakerFake fake;
  IpcHarness ipc(options_for(fake));
  for (const auto& c : cases) {
    // The status and body are replaced before each call, so one harness can serve all the rows.
    fake.answer_promo({200, c.body.dump(), ""});
    EXPECT_EQ(ipc.ok("promo_get"), c.banner) << c.name;
  }
  // The keys in their order.
  fake.answer_promo({200, kGood.dump(), ""});
  EXPECT_EQ(keys_of(ipc.ok("promo_get")),
            (std::vector<std::string>{"campaignId", "headline", "ctaLabel", "url", "endsAt"}));
}

TEST(PromoTest, AnswersOtherThanAPlain200GiveNull) {
  MakerFake fake;
  IpcHarness ipc(options_for(fake));
  // The status rows carry this good body, so their null comes from the status and not from the
  // content. Even 202 is refused: only 200 counts. In the ill-formed row, 0xff is a byte that
  // never occurs in UTF-8.
  const std::string good = kGood.dump();
  struct Case {
    const char* name;
    MakerFake::Answer answer;
  };
  // The redirect's target serves the good body: following it would show a banner.
  const std::vector<Case> cases{{"301", {301, good, fake.url() + "/elsewhere"}},
                                {"302", {302, good, fake.url() + "/elsewhere"}},
                                {"204", {204, "", ""}},
                                {"202 with a good body", {202, good, ""}},
                                {"500", {500, good, ""}},
                                {"not JSON", {200, "{\"active\":true,", ""}},
                                {"ill-formed UTF-8", {200, std::string(R"({"active":true,"headline":")") + "\xff\"}", ""}},
                                {"empty", {200, "", ""}}};
  for (const auto& c : cases) {
    fake.answer_promo(c.answer);
    EXPECT_EQ(ipc.ok("promo_get"), nullptr) << c.name;
  }
  // A good answer after all the bad ones still gives a banner, so no failure is remembered.
  fake.answer_promo({200, good, ""});
  EXPECT_TRUE(ipc.ok("promo_get").is_object());
}

TEST(PromoTest, EveryCallSendsItsOwnRequest) {
  MakerFake fake;
  fake.answer_promo({200, kGood.dump(), ""});
  IpcHarness ipc(options_for(fake));
  const Json first = ipc.ok("promo_get");
  EXPECT_EQ(ipc.ok("promo_get"), first);
  // Two equal banners took two requests: the second was not served from a stored copy.
  EXPECT_EQ(fake.promo_requests(), 2u);
  fake.answer_promo({200, with(kGood, "active", false).dump(), ""});
  // A promotion that is switched off disappears with the next call.
  EXPECT_EQ(ipc.ok("promo_get"), nullptr);
  EXPECT_EQ(fake.promo_requests(), 3u);
}

TEST(PromoTest, UnreachableOrLateServiceGivesNull) {
  {
    // Nothing is expected to listen on this port; the failed connection shows up as a null banner
    // and not as an error.
    SetupOptions o;
    o.maker_base_url = "http://127.0.0.1:1";
    IpcHarness ipc(o);
    EXPECT_EQ(ipc.ok("promo_get"), nullptr);
  }
  MakerFake fake;
  fake.answer_promo({200, kGood.dump(), ""});
  fake.stall(3s);
  SetupOptions o = options_for(fake);
  // 300 ms against a stall of 3 s leaves a wide margin, so a slow machine does not blur which one
  // ended the call.
  o.maker_timeout_ms = 300;
  IpcHarness ipc(o);
  // Past its stall the service answers a banner: null shows the time-out ended the call first.
  EXPECT_EQ(ipc.ok("promo_get"), nullptr);
  // With the stall gone the same harness gets its banner, so a time-out does not spoil later
  // calls.
  fake.stall(0ms);
  EXPECT_TRUE(ipc.ok("promo_get").is_object());
}

TEST(PromoTest, TlsTrustsTheTestCaOnlyWhenTold) {
  MakerFake fake(MakerFake::Transport::Https);
  fake.answer_promo({200, kGood.dump(), ""});
  {
    IpcHarness ipc(options_for(fake));
    EXPECT_TRUE(ipc.ok("promo_get").is_object());
    EXPECT_TRUE(ipc.ok("promo_get").is_object());
  }
  SetupOptions untrusting = options_for(fake);
  // Only the CA file is taken away; URL, domain and answer stay the same, so the null below can
  // come only from trust.
  untrusting.maker_ca_file.reset();
  IpcHarness ipc(untrusting);
  // Counted here because the trusted calls above have already added to it.
  const auto before = fake.promo_requests();
  EXPECT_EQ(ipc.ok("promo_get"), nullptr);
  EXPECT_EQ(fake.promo_requests(), before);  // the handshake failed: no request was read
}

// Calls that race, the first ones included, each get a handle and a banner of their own.
TEST(PromoTest, ConcurrentCallsEachSendTheirRequest) {
  MakerFake fake(MakerFake::Transport::Https);
  fake.answer_promo({200, kGood.dump(), ""});
  IpcHarness ipc(options_for(fake));
  std::atomic<int> banners{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    // The lambda holds ipc and banners by reference; that is valid because the threads are joined
    // before either goes out of scope.
    callers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        // The threads only count. The checks run on the main thread after the joins.
        const auto answer = ipc.call("promo_get");
        if (answer.ok && answer.value.is_object()) ++banners;
      }
    });
  }
  for (auto& c : callers) c.join();
  // 8 threads with 5 calls each make 40. A lost banner lowers this count, and calls that share a
  // request lower the one below.
  EXPECT_EQ(banners.load(), 40);
  EXPECT_EQ(fake.promo_requests(), 40u);
}

TEST(PromoTest, EndTimes) {
  // Accepted: a lower-case t and z, -00:00 as UTC, outer white space including the no-break space
  // U+00A0, and a fraction, which is dropped. Refused: an offset without its colon or minutes, a
  // real offset, a day or hour that does not exist, missing seconds, and a dot with no digit after
  // it. In the no-break space row the escape takes exactly four hex digits, so the text after it
  // starts with 2030.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
      {"2030-01-01T00:00:00Z", 1893456000},
      {"2030-01-01t00:00:00z", 1893456000},
      {"2030-01-01T00:00:00-00:00", 1893456000},
      {"\u00a02030-01-01T00:00:00.5Z\n", 1893456000},
      {"2030-01-01T00:00:00+0000", std::nullopt},
      {"2030-01-01T00:00:00+00", std::nullopt},
      {"2030-01-01T00:00:00-01:00", std::nullopt},
      {"2030-02-30T00:00:00Z", std::nullopt},
      {"2030-01-01T24:00:00Z", std::nullopt},
      {"2030-01-01T00:00Z", std::nullopt},
      {"2030-01-01T00:00:00.Z", std::nullopt},
      {"", std::nullopt},
      {"Z", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(promo_end_seconds(text), seconds) << text;
}

}  // namespace
}  // namespace qv::test
