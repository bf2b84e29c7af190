// A streamed chat reply of 100,000 deltas from the loopback fake through assistant_chat_send to
// the event lines of a running qv-ipc, beside the provider alone (chat_stream into a counting
// callback) on the same fake, in the same run, rounds taken in turn. The qv-ipc time runs from
// writing the request line to reading its answer line, every event line read on the way; the
// reply is stored as a new conversation each round, as a chat does.
//
// usage: assistant_chat_bench [EVENTS] [ROUNDS]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "providers/ai/openai_provider.hpp"
#include "support/ai_fake.hpp"

// Handed to posix_spawn below, so that qv-ipc inherits this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using qv::bench::median;
using qv::test::AiFake;

std::string openai_body(std::size_t events) {
  const std::string text(120, 'x');
  std::string body;
  for (std::size_t i = 0; i < events; ++i) {
    body +=
        "data: "
        "{\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
        "\"delta\":"
        "{\"content\":\"" +
        text + "\"}}]}\n\n";
  }
  // The reply closes with a chunk whose delta is empty and whose finish_reason is "stop", then the
  // end marker. The body thus holds one more JSON chunk than the number of deltas asked for.
  return body +
         "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: "
         "[DONE]\n\n";
}

// qv-ipc with pipes on its standard input and output; its standard error dropped.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    // In each pair, index 0 is the read end and index 1 the write end. The child reads from in[0]
    // and writes to out[1]; this process keeps in[1] and out[0].
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The child must not keep copies of this process's ends. If it held in[1] open, its own
    // standard input would never reach end of file, and the wait in the destructor could last
    // forever.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    // The pointers borrow the strings in args, which outlive the spawn call. posix_spawn takes
    // argv[0] as a path and does not search PATH, and the list must end with a null pointer.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("spawn");
    // Once the child runs, its ends are closed here too. With no writer left on this side, a read
    // returns 0 when the child exits, which until_answer turns into an exception instead of
    // blocking.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // The order matters: closing to_ gives the child end of input, its cue to finish, and only then
  // does waitpid block until it has gone. Waiting first would leave both processes waiting for
  // each other.
  ~Child() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    // A write to a pipe may take only part of the text, so the loop goes on from the first byte
    // not yet taken.
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(to_, text.data() + at, text.size() - at);
      if (n <= 0) throw std::runtime_error("write");
      at += static_cast<std::size_t>(n);
    }
  }

  // Reads lines until the answer to `id`; counts the lines that start with `event_prefix`.
  // Answers the answer line.
  std::string until_answer(int id, const std::string& event_prefix, std::size_t& events) {
    // The comma after the number is part of the prefix, so that the wait for id 1 does not accept
    // the answer to id 10.
    const std::string answer_prefix = "{\"id\":" + std::to_string(id) + ",";
    for (;;) {
      // Lines already handled are skipped by moving start, and the buffer is cut once per read.
      // Erasing after every line would move the remaining bytes again for each of the many events
      // in a chunk.
      std::size_t start = 0;
      for (;;) {
        const void* nl = std::memchr(buffer_.data() + start, '\n', buffer_.size() - start);
        if (nl == nullptr) break;
        const std::size_t end =
            static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data());
        // The view points into buffer_ and is valid only until the next erase or append, which is
        // why the answer is copied out before the buffer is cut.
        const std::string_view line(buffer_.data() + start, end - start);
        start = end + 1;
        if (line.substr(0, event_prefix.size()) == event_prefix) {
          // The first-event time is taken only when the counter is still 0, so the caller must
          // zero it before each request it wants timed.
          if (events++ == 0) first_event = Clock::now();
          if (line.find(R"("type":"done")") != std::string_view::npos) done_event = Clock::now();
        } else if (line.substr(0, answer_prefix.size()) == answer_prefix) {
          std::string answer(line);
          buffer_.erase(0, start);
          return answer;
        }
      }
      // What stays is an unfinished line, if there is one; the next read appends the rest of it.
      buffer_.erase(0, start);
      char chunk[1 << 16];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("qv-ipc ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // When the last call's first event line and its done line were read.
  Clock::time_point first_event{}, done_event{};

  // Reads the child's peak from /proc, so the child must still be running. The result is 0 if the
  // file cannot be opened or has no such line.
  long peak_kib() const {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/status").c_str(), "r");
    if (f == nullptr) return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      // atol skips the blanks after the colon and stops at the unit, so "VmHWM:   51200 kB" gives
      // 51200.
      if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atol(line + 6);
    }
    std::fclose(f);
    return kib;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t events = argc > 1 ? std::stoul(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
  AiFake fake;
  const std::string body = openai_body(events);
  fake.on("POST", "/v1/chat/completions",
          AiFake::Script{200, "text/event-stream", AiFake::cut(body, 16 * 1024, {}), {}});
  fake.on("GET", "/v1/models",
          AiFake::Script{200, "application/json", AiFake::whole("{\"data\":[]}"), {}});
  std::printf("%zu deltas, %.1f MB, load %s\n", events, body.size() / 1e6, qv::bench::load_average().c_str());

  const auto dir = qv::bench::fresh_dir("qv-bench-chat");
  {
    // The block around this object ends the child before the data directory is removed below.
    Child ipc({QV_IPC_BINARY, "--data-dir", (dir / "data").string(), "--no-reveal-fallback",
               "--serial", "--ai-url", fake.url()});
    std::size_t ignored = 0;
    // The configuration request takes id 0 and the rounds count from 1, so the ids do not collide.
    ipc.send(
        R"({"id":0,"cmd":"assistant_provider_configs_create","args":{"data":{"provider_type":"openai","api_key":"sk-bench-k"}}})");
    const std::string created = ipc.until_answer(0, "{\"event\":", ignored);
    if (created.find("\"ok\"") == std::string::npos) {
      std::fprintf(stderr, "configuration refused: %s\n", created.c_str());
      return 1;
    }

    auto provider = qv::ai::create_openai_provider("k", fake.url() + "/v1");
    const std::vector<qv::ai::ChatMessage> hello{{"user", "hi", std::nullopt}};
    std::vector<double> alone, chat, to_first, to_done;
    std::size_t counted = 0, lines = 0;
    for (int r = 1; r <= rounds; ++r) {
      counted = 0;
      auto start = Clock::now();
      provider->chat_stream(hello, "m", std::nullopt, [&](qv::ai::ChatStreamEvent) { ++counted; }, nullptr);
      alone.push_back(qv::bench::ms_since(start));

      // Each round has its own stream id, and the prefix given to until_answer includes the
      // closing quote, so the lines of bench1 are not mistaken for those of bench10.
      const std::string stream = "bench" + std::to_string(r);
      lines = 0;
      start = Clock::now();
      ipc.send("{\"id\":" + std::to_string(r) +
               ",\"cmd\":\"assistant_chat_send\",\"args\":{\"request\":{\"stream_id\":\"" + stream +
               "\",\"provider_type\":\"openai\",\"model\":\"m\",\"message\":\"hi\"}}}");
      const std::string answer =
          ipc.until_answer(r, "{\"event\":\"assistant://stream/" + stream + "\"", lines);
      chat.push_back(qv::bench::ms_since(start));
    // Both points count from the same start as the whole call, so the chat median less the done
    // median is roughly the time spent after the last event.
    to_first.push_back(std::chrono::duration<double, std::milli>(ipc.first_event - start).count());
    to_done.push_back(std::chrono::duration<double, std::milli>(ipc.done_event - start).count());
      if (answer.find("\"ok\"") == std::string::npos) {
        std::fprintf(stderr, "chat failed: %.300s\n", answer.c_str());
        return 1;
      }
    }
    std::printf("chat_stream alone     %zu events | median %8.2f ms\n", counted, median(alone));
    std::printf(
        "assistant_chat_send   %zu event lines | median %8.2f ms | ratio %.3f (goal <= 1.5)\n",
        lines, median(chat), median(chat) / median(alone));
    std::printf("  (first event line after %.2f ms, done line after %.2f ms; the rest is the stored reply)\n",
              median(to_first), median(to_done));
  std::printf("qv-ipc peak RSS %ld KiB\n", ipc.peak_kib());
  }
  // With the error code overload a failed removal does not throw, so it cannot spoil a finished
  // run.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
