/*
 * Drives the running interface through scripts in its page, prints the results as "qv-probe" lines
 * on stdout and then asks the shell to exit. install_probe hangs the first step on the shell's
 * first-answer observer, and a later step starts in the completion callback of the script before
 * it, so the steps run one after another. The shell is held by raw pointer throughout, so it must
 * outlive the last callback.
 */
#include "shell/probe.hpp"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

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

// Stores the connection given as `connection` (connections_create data), connects it and turns
// the automatic limit off.
constexpr const char* kConnectScript = R"JS(
const q = window.quorvanta;
const made = await q.invoke('connections_create', {data: JSON.parse(connection)});
await q.invoke('connections_connect', {id: made.id});
await q.invoke('settings_set', {key: 'auto_limit.enabled', value: 'false'});
return made.id;
)JS";

// Streams `query` through the console's own form, as a person would, and waits for its answer
// and the log's next drawing.
constexpr const char* kConsoleStreamScript = R"JS(
const $ = (id) => document.getElementById(id);
$('cmd').value = 'db_queries_execute_stream';
$('args').value = JSON.stringify({connectionId: id, query, options: {queryId: 'probe-stream'}, onEvent: {$channel: true}});
$('answer').textContent = '';
const t0 = performance.now();
$('call-form').requestSubmit();
while (!/^(ok|error)/.test($('answer').textContent)) await new Promise((r) => setTimeout(r, 20));
const ms = performance.now() - t0;
await new Promise((r) => setTimeout(r, 300));
return JSON.stringify({ms: Math.round(ms), answer: $('answer').textContent.split('\n')[0],
                       log: $('events').textContent.split('\n')[0]});
)JS";

// A piped stdout is block-buffered, so without the flush a reader would get the lines late, long
// after the moment they describe.
void print_line(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void print_and_quit(Shell* shell, const std::string& line) {
  print_line(line);
  shell->request_exit(0, false);
}

using ScriptDone = void (*)(Shell*, const std::string& text, bool ok);

// Carries the shell and the next step across the asynchronous call. done is a plain function
// pointer, so the lambdas given to it cannot capture, and what they need beyond the shell must sit
// in a global.
struct ScriptCall {
  Shell* shell;
  ScriptDone done;
};

// Runs `body` as an async function with `args` (a GVariant dictionary of strings) in the page.
void run_script(Shell* shell, const char* body, GVariant* args, ScriptDone done) {
  // The -1 marks the body as NUL-terminated. The call returns before the script has finished; the
  // callback owns the ScriptCall and frees it after done has run.
  webkit_web_view_call_async_javascript_function(
      shell->web_view(), body, -1, args, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        std::string text;
        // A null value means the call failed, for instance because the script threw: done then
        // gets the error message as text and false as ok.
        if (v != nullptr) {
          char* s = jsc_value_to_string(v);
          text = s != nullptr ? s : "";
          g_free(s);
          g_object_unref(v);
        } else {
          text = error != nullptr ? error->message : "?";
          if (error != nullptr) g_error_free(error);
        }
        call->done(call->shell, text, v != nullptr);
      },
      new ScriptCall{shell, done});
}

// A key becomes a variable in the script, such as id and query in kConsoleStreamScript.
// g_variant_new_string copies the text, so the entries may go afterwards.
GVariant* string_args(std::initializer_list<std::pair<const char*, std::string>> entries) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [key, value] : entries) g_variant_builder_add(&builder, "{sv}", key, g_variant_new_string(value.c_str()));
  return g_variant_builder_end(&builder);
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The page waits `seconds` (QV_SHELL_PROBE_SETTLE, default 3) so that its memory settles.
constexpr const char* kWaitScript = "await new Promise((r) => setTimeout(r, Number(seconds) * 1000)); return '';";

// Stays text, as string_args carries only strings; the page turns "3" into 3000 milliseconds. An
// empty variable counts as unset.
std::string settle_seconds() {
  const std::string v = env_text("QV_SHELL_PROBE_SETTLE");
  return v.empty() ? "3" : v;
}

void wait_in_page(Shell* shell, const std::string& seconds, ScriptDone done) {
  run_script(shell, kWaitScript, string_args({{"seconds", seconds}}), done);
}

// Holds the id from kConnectScript until the wait is over, since the callbacks in between cannot
// capture it.
std::string g_connection_id;  // main thread only

// Prints the idle time, runs the query, waits for the page to settle, prints that time and asks
// for the exit a second later. A failed stream is printed as an error, but the remaining steps
// still run.
void start_console_stream(Shell* shell) {
  print_line("qv-probe idle realtime_ns=" + std::to_string(realtime_ns()));
  run_script(shell, kConsoleStreamScript,
             string_args({{"id", g_connection_id}, {"query", env_text("QV_SHELL_PROBE_QUERY")}}),
             [](Shell* s, const std::string& text, bool ok) {
               print_line(std::string("qv-probe stream ") + (ok ? text : "error=" + text));
               wait_in_page(s, settle_seconds(), [](Shell* s2, const std::string&, bool) {
                 print_line("qv-probe settled realtime_ns=" + std::to_string(realtime_ns()));
                 // A moment for the reader of these lines before the page's process goes.
                 wait_in_page(s2, "1", [](Shell* s3, const std::string&, bool) { s3->request_exit(0, false); });
               });
             });
}

}  // namespace

// The mode is read now, but the work waits for the first answer. "console-stream" connects,
// settles and streams a query; "throughput" prints the first answer's time and then the call
// rates; any other mode prints that time and exits.
void install_probe(Shell& shell, std::string_view mode) {
  Shell* raw = &shell;
  if (mode == "console-stream") {
    shell.set_first_answer_observer([raw] {
      run_script(raw, kConnectScript, string_args({{"connection", env_text("QV_SHELL_PROBE_CONNECTION")}}),
                 [](Shell* s, const std::string& text, bool ok) {
                   // Without a connection there is no id to stream on, so the probe ends here.
                   if (!ok) {
                     print_and_quit(s, "qv-probe connect error=" + text);
                     return;
                   }
                   g_connection_id = text;
                   print_line("qv-probe connected");
                   wait_in_page(s, settle_seconds(), [](Shell* s2, const std::string&, bool) { start_console_stream(s2); });
                 });
    });
    return;
  }
  bool throughput = mode == "throughput";
  shell.set_first_answer_observer([raw, throughput] {
    std::printf("qv-probe first-answer realtime_ns=%lld\n", realtime_ns());
    std::fflush(stdout);
    if (!throughput) {
      raw->request_exit(0, false);
      return;
    }
    run_script(raw, kThroughputScript, nullptr, [](Shell* s, const std::string& text, bool ok) {
      print_and_quit(s, std::string("qv-probe throughput ") + (ok ? text : "error=" + text));
    });
  });
}

}  // namespace qv::shell
