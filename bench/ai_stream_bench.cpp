// Streamed chat replies against the loopback fake: 100,000 delta events (about 20 MB) in the
// chat-completions and Messages formats through chat_stream into a counting callback, beside the
// curl program reading the same bytes to /dev/null, in the same run. Also the peak resident size
// after streams of 10,000 and of 100,000 events, which should not grow with the stream.
//
// usage: ai_stream_bench [EVENTS] [ROUNDS]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "providers/ai/anthropic_provider.hpp"
#include "providers/ai/openai_provider.hpp"
#include "bench_support.hpp"
#include "support/ai_fake.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qv::bench::median;
using qv::test::AiFake;

// The figure is the process's high-water mark, which Linux gives in KiB. It never falls when
// memory is freed, so the difference between two calls shows only growth beyond the earlier peak,
// and 0 means the work between them fitted in what had been reached before.
long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// About 200 bytes per event.
std::string openai_body(std::size_t events) {
  // With 120 characters of text the event comes to 227 bytes, blank line included, so 100,000 of
  // them make 22.7 MB.
  const std::string text(120, 'x');
  std::string body;
  for (std::size_t i = 0; i < events; ++i) {
    body += "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":"
            "{\"content\":\"" + text + "\"}}]}\n\n";
  }
  // The [DONE] line is the end marker of the chat-completions format. It stands once, after the
  // last delta, and holds no JSON.
  return body + "data: [DONE]\n\n";
}

// Unlike the chat-completions body, each event here has an event: line as well as its data: line,
// and the type is repeated inside the JSON. The text is ten characters shorter, which offsets part
// of the longer framing.
std::string anthropic_body(std::size_t events) {
  const std::string text(110, 'x');
  std::string body = "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\"}}\n\n";
  for (std::size_t i = 0; i < events; ++i) {
    body += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
            "{\"type\":\"text_delta\",\"text\":\"" + text + "\"}}\n\n";
  }
  return body + "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
}

std::vector<AiFake::Piece> pieces(const std::string& body) { return AiFake::cut(body, 16 * 1024, {}); }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t events = argc > 1 ? std::stoul(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
  AiFake fake;
  // Both bodies are built in full before any clock starts, so the cost of making the text is in
  // neither side's time.
  const std::string big_openai = openai_body(events), big_anthropic = anthropic_body(events);
  fake.on("POST", "/v1/chat/completions", AiFake::Script{200, "text/event-stream", pieces(big_openai), {}});
  fake.on("POST", "/v1/messages", AiFake::Script{200, "text/event-stream", pieces(big_anthropic), {}});
  // The smaller body has a path of its own, so one fake serves both lengths. The division is by
  // integers: 100000 gives 10000 events, and an argument below 10 gives a body with the end marker
  // alone.
  fake.on("POST", "/small/v1/chat/completions",
          AiFake::Script{200, "text/event-stream", pieces(openai_body(events / 10)), {}});
  const std::vector<qv::ai::ChatMessage> hello{{"user", "hi", std::nullopt}};
  // The two base URLs differ on purpose: this one carries /v1, while the Messages provider gets
  // the bare server address. Each must lead to the path registered above for its format.
  auto openai = qv::ai::create_openai_provider("k", fake.url() + "/v1");
  auto small = qv::ai::create_openai_provider("k", fake.url() + "/small/v1");
  auto anthropic = qv::ai::create_anthropic_provider("k", fake.url());

  std::printf("%zu events: chat-completions %.1f MB, Messages %.1f MB\n", events, big_openai.size() / 1e6,
              big_anthropic.size() / 1e6);
  struct Format {
    const char* name;
    std::shared_ptr<qv::ai::AiProvider> provider;
    std::string url;
  };
  const std::vector<Format> formats{{"chat-completions", openai, fake.url() + "/v1/chat/completions"},
                                    {"Messages", anthropic, fake.url() + "/v1/messages"}};
  for (const auto& f : formats) {
    std::vector<double> ours, curl;
    std::size_t counted = 0;
    for (int r = 0; r < rounds; ++r) {
      // Reset in each round, so the count printed at the end is that of the last round and not a
      // sum.
      counted = 0;
      auto start = Clock::now();
      f.provider->chat_stream(hello, "m", std::nullopt, [&](qv::ai::ChatStreamEvent) { ++counted; }, nullptr);
      ours.push_back(qv::bench::ms_since(start));
      // The curl time includes starting and ending a process, which the chat_stream time does not
      // have.
      start = Clock::now();
      if (!qv::bench::run_program({"curl", "-sN", "-X", "POST", "-H", "Content-Type: application/json", "--data", "{}", "-o",
                "/dev/null", f.url})) {
        std::fprintf(stderr, "curl failed\n");
        return 1;
      }
      curl.push_back(qv::bench::ms_since(start));
    }
    // The ratio is chat_stream's median over curl's: 50 ms against 40 ms prints 1.250, and a
    // figure below 1 means chat_stream was the faster.
    std::printf("%-17s %zu events | chat_stream median %8.2f ms | curl -sN median %8.2f ms | ratio %.3f\n", f.name,
                counted, median(ours), median(curl), median(ours) / median(curl));
  }

  // Peak memory: the bodies above are already resident in the fake; what the streams add is the
  // client's own.
  const long before = peak_kib();
  small->chat_stream(hello, "m", std::nullopt, [](qv::ai::ChatStreamEvent) {}, nullptr);
  const long after_small = peak_kib();
  openai->chat_stream(hello, "m", std::nullopt, [](qv::ai::ChatStreamEvent) {}, nullptr);
  const long after_big = peak_kib();
  std::printf("peak RSS: %ld KiB before, %ld KiB after %zu events (+%ld), %ld KiB after %zu events (+%ld)\n", before,
              after_small, events / 10, after_small - before, after_big, events, after_big - after_small);
  return 0;
}
