// The maker's web service against the loopback TLS fake: 100 promo_get and 100 feedback_submit
// calls through the dispatcher, each beside a run of the curl program doing the same request, in
// the same run. Our clients keep their connection; each curl run makes a new one.
//
// usage: maker_web_bench [ROUNDS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "bench_support.hpp"
#include "support/maker_fake.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Compares calls made inside this process with curl runs that send the same requests to the same
// fake server. Each round takes four timings in a fixed order, one for each sample vector, so both
// sides meet the same conditions. After the last round the Application is shut down, its directory
// is removed, and the samples are reduced to medians, 90th percentiles and a ratio.
double median(std::vector<double> v) {
  // Sorts its own copy: main later reads front() of the same vectors as the first call, so their
  // order must survive.
  std::sort(v.begin(), v.end());
  // An even count averages the middle pair: 1, 2, 3, 4 gives (2 + 3) / 2 = 2.5. The vector must
  // not be empty.
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double p90(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With 100 samples this is index 90, the 91st smallest; with one sample it is index 0.
  return v[std::min(v.size() - 1, v.size() * 9 / 10)];
}

// The ratio divides our median by curl's, so 0.5 means our call took half as long.
void report(const char* what, const std::vector<double>& ours, const std::vector<double>& curl) {
  std::printf("%-16s ours median %7.3f ms p90 %7.3f ms | curl median %7.3f ms p90 %7.3f ms | ratio %.3f\n", what,
              median(ours), p90(ours), median(curl), p90(curl), median(ours) / median(curl));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 100;
  // Declared outside the block below, so the server outlives the Application that talks to it and
  // its URL can still be printed at the end.
  qv::test::MakerFake fake(qv::test::MakerFake::Transport::Https);
  fake.answer_promo({200,
                     R"({"active":true,"url":"https://quorvanta.app/spring","endsAt":"2030-01-01T00:00:00Z",)"
                     R"("campaignId":"spring","headline":"Spring sale","ctaLabel":"See offer"})",
                     ""});
  fake.answer_feedback(204);

  auto dir = qv::bench::fresh_dir("qv-maker-bench");
  std::vector<double> promo_ours, promo_curl, feedback_ours, feedback_curl;
  {
    qv::bench::Quiet quiet;
    qv::SetupOptions options;
    options.data_dir = dir;
    options.reveal_fallback = false;
    options.maker_base_url = fake.url();
    options.maker_ca_file = fake.ca_file();
    options.maker_web_domain = "quorvanta.app";
    qv::Application app(std::make_shared<qv::bench::NullHost>(), options);
    const qv::Json note = {{"payload",
                            {{"kind", "idea"},
                             {"message", "A benchmark note"},
                             {"diagnostics", {{"appVersion", "1.0.0"}, {"os", "linux"}, {"arch", "x86_64"}}}}}};
    // The same JSON as the payload in note, written out by hand; change both together or the two
    // sides send different requests.
    const std::string body = R"({"kind":"idea","message":"A benchmark note",)"
                             R"("diagnostics":{"appVersion":"1.0.0","os":"linux","arch":"x86_64"}})";
    for (int i = 0; i < rounds; ++i) {
      auto start = Clock::now();
      auto banner = app.dispatcher().call_sync("promo_get", qv::Json::object());
      promo_ours.push_back(qv::bench::ms_since(start));
      if (i == 0 && !banner.first) std::fprintf(stderr, "promo_get failed\n");

      start = Clock::now();
      // The sample includes starting the process. Without --fail, curl also exits with 0 on an
      // HTTP error status, so this check is about failures such as a refused connection or
      // certificate.
      if (!qv::bench::run_program({"curl", "-s", "--cacert", fake.ca_file(), "-o", "/dev/null", fake.url() + "/v1/promo"})) {
        std::fprintf(stderr, "curl GET failed\n");
        return 1;
      }
      promo_curl.push_back(qv::bench::ms_since(start));

      start = Clock::now();
      auto sent = app.dispatcher().call_sync("feedback_submit", note);
      feedback_ours.push_back(qv::bench::ms_since(start));
      if (!sent.first) {
        std::fprintf(stderr, "feedback_submit failed\n");
        return 1;
      }

      start = Clock::now();
      if (!qv::bench::run_program({"curl", "-s", "--cacert", fake.ca_file(), "-o", "/dev/null", "-H", "Content-Type: application/json",
                "--data-binary", body, fake.url() + "/v1/feedback/app"})) {
        std::fprintf(stderr, "curl POST failed\n");
        return 1;
      }
      feedback_curl.push_back(qv::bench::ms_since(start));
    }
    app.on_exit_requested();
  }
  std::filesystem::remove_all(dir);
  std::printf("%d rounds against the TLS fake at %s\n", rounds, fake.url().c_str());
  report("promo_get", promo_ours, promo_curl);
  report("feedback_submit", feedback_ours, feedback_curl);
  std::printf("first calls (a new connection and handshake): promo_get %.3f ms, feedback_submit %.3f ms\n",
              promo_ours.front(), feedback_ours.front());
  return 0;
}
