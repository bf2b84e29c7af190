#include "shell/probe.hpp"

#include <time.h>

#include <cstdio>
#include <string>

#include "shell/shell.hpp"

namespace qv::shell {
namespace {

long long realtime_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Sequential round trips of a main-thread command and of a pool command, then many calls in
// flight at once.
constexpr const char* kThroughputScript = R"JS(
const q = window.quorvanta;
const time = async (n, f) => { const t0 = performance.now(); await f(n); return n / ((performance.now() - t0) / 1000); };
const seq = async (cmd, args, n) => time(n, async (k) => { for (let i = 0; i < k; i++) { try { await q.invoke(cmd, args); } catch (e) {} } });
const out = {};
await seq('app_get_version', {}, 500);
out.sequentialMainThread = await seq('app_get_version', {}, 10000);
out.sequentialPool = await seq('settings_get', {key: 'auto_limit.limit'}, 5000);
out.concurrent = await time(20000, (k) => Promise.all(Array.from({length: k}, () => q.invoke('app_get_version'))));
return JSON.stringify(out);
)JS";

void print_and_quit(Shell* shell, const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  shell->request_exit(0, false);
}

}  // namespace

void install_probe(Shell& shell, std::string_view mode) {
  bool throughput = mode == "throughput";
  Shell* raw = &shell;
  shell.set_first_answer_observer([raw, throughput] {
    std::printf("qv-probe first-answer realtime_ns=%lld\n", realtime_ns());
    std::fflush(stdout);
    if (!throughput) {
      raw->request_exit(0, false);
      return;
    }
    webkit_web_view_call_async_javascript_function(
        raw->web_view(), kThroughputScript, -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
          std::string line = "qv-probe throughput ";
          if (v != nullptr) {
            char* s = jsc_value_to_string(v);
            line += s;
            g_free(s);
            g_object_unref(v);
          } else {
            line += std::string("error=") + (error ? error->message : "?");
            if (error) g_error_free(error);
          }
          print_and_quit(static_cast<Shell*>(data), line);
        },
        raw);
  });
}

}  // namespace qv::shell
