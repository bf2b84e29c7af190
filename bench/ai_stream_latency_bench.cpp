// How soon a streamed event reaches on_event: a loopback server writes one chat-completions event
// every 20 ms, each carrying the monotonic time of its write; chat_stream's callback and a reader
// of `curl -sN`'s output (the same clock, another process) note when each arrives. Prints the
// median and p90 delays of both.
//
// usage: ai_stream_latency_bench [EVENTS]
#include <httplib.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "providers/ai/openai_provider.hpp"

namespace {

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

// The microsecond stamp after "t in the text, or -1.
std::int64_t stamp(const std::string& text) {
  const auto at = text.find("\"t");
  return at == std::string::npos ? -1 : std::stoll(text.substr(at + 2));
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::stoi(argv[1]) : 100;
  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.Post("/v1/chat/completions", [events](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [events](std::size_t, httplib::DataSink& sink) {
      for (int i = 0; i < events; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"\\\"t" + std::to_string(now_us()) +
                                 "\"}}]}\n\n";
        if (!sink.write(line.data(), line.size())) return false;
      }
      const std::string done = "data: [DONE]\n\n";
      sink.write(done.data(), done.size());
      sink.done();
      return true;
    });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1";

  std::vector<double> ours;
  auto provider = qv::ai::create_openai_provider("k", url);
  const std::vector<qv::ai::ChatMessage> hello{{"user", "hi", std::nullopt}};
  provider->chat_stream(hello, "m", std::nullopt, [&](qv::ai::ChatStreamEvent e) {
    const std::int64_t arrived = now_us();
    if (auto* d = std::get_if<qv::ai::DeltaEvent>(&e)) {
      ours.push_back(static_cast<double>(arrived - stamp(d->content)) / 1000.0);
    }
  }, nullptr);

  std::vector<double> curl;
  const std::string cmd =
      "curl -sN -X POST -H 'Content-Type: application/json' --data '{}' " + url + "/chat/completions";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return 1;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    const std::int64_t arrived = now_us();
    const std::int64_t t = stamp(line);
    if (t > 0) curl.push_back(static_cast<double>(arrived - t) / 1000.0);
  }
  ::pclose(pipe);
  server.stop();
  thread.join();
  if (ours.empty() || curl.empty()) return 1;
  std::printf("%d events, one every 20 ms | on_event delay median %.3f ms p90 %.3f ms | curl -sN line delay median "
              "%.3f ms p90 %.3f ms\n",
              events, pct(ours, 0.5), pct(ours, 0.9), pct(curl, 0.5), pct(curl, 0.9));
  return 0;
}
