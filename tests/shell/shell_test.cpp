// The window under Xvfb: the page from the in-memory scheme, the bridge, events and channels.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/app/app_commands.hpp"
#include "shell/window_state.hpp"
#include "shell_support.hpp"

namespace qv::shell::test {
namespace {

using namespace std::chrono_literals;

// Parses with exceptions off, so text that is not JSON becomes a JSON string a failed check can
// print. A script that threw comes back from run_js as "error: ..." and from here as "unparsable:
// error: ...", which equals no expected answer.
Json js(Shell& shell, const std::string& body) {
  std::string text = run_js(shell, body);
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return Json("unparsable: " + text);
  return j;
}

// One shell, page and back end serve the whole suite, because loading a page is slow next to most
// checks. What a test leaves in the page, such as a listener it did not stop or a global, is still
// there for the tests after it. Tests that reload the page or need a fresh one make their own
// LoadedShell instead.
class ShellTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { loaded_ = new LoadedShell(make_loaded_shell()); }
  static void TearDownTestSuite() {
    // Members go in reverse order of declaration, so the back end is destroyed first and the shell
    // it refers to is still alive at that time.
    delete loaded_;
    loaded_ = nullptr;
  }
  Shell& shell() { return *loaded_->shell; }
  TestBackend& backend() { return *loaded_->backend; }

  static LoadedShell* loaded_;
};
LoadedShell* ShellTest::loaded_ = nullptr;

TEST_F(ShellTest, PageRevealsTheWindowAt1200x800WithItsTheme) {
  // The page calls window_reveal once it has shown its data.
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(GTK_WIDGET(shell().window())) != FALSE; }));
  // Visible only says that the window was asked to show; mapped says GTK has put it up. The result
  // of this wait is not checked, as the size checks below decide.
  spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell().window())) != FALSE; }, 3s);
  int w = 0, h = 0;
  gtk_window_get_size(shell().window(), &w, &h);
  EXPECT_EQ(w, 1200);
  EXPECT_EQ(h, 800);
  EXPECT_STREQ(gtk_window_get_title(shell().window()), "Quorvanta");
  GdkRGBA bg;
  webkit_web_view_get_background_color(shell().web_view(), &bg);
  // The desktop's theme is not fixed by the test, so the page is asked which one it sees and the
  // expected colour follows from that.
  Json theme = js(shell(), "return matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';");
  Rgba expected = reveal_theme_colour(theme == "dark" ? RevealTheme::Dark : RevealTheme::Light);
  // GdkRGBA holds channels from 0 to 1 and the expected colour uses 0 to 255. A channel of 51 is
  // stored as 0.2 and gives 51 again; the 0.5 allows for rounding but not for a neighbouring
  // value.
  EXPECT_NEAR(bg.red * 255, expected.r, 0.5);
  EXPECT_NEAR(bg.green * 255, expected.g, 0.5);
  EXPECT_NEAR(bg.blue * 255, expected.b, 0.5);
  // A second reveal changes nothing and answers null.
  EXPECT_EQ(js(shell(), "return await quorvanta.invoke('window_reveal', {theme: 'dark'});"), Json());
  webkit_web_view_get_background_color(shell().web_view(), &bg);
  EXPECT_NEAR(bg.red * 255, expected.r, 0.5);
}

TEST_F(ShellTest, PageIsServedFromMemoryWithTheContentSecurityPolicy) {
  EXPECT_STREQ(webkit_web_view_get_uri(shell().web_view()), "quorvanta://localhost/index.html");
  WebKitWebResource* main = webkit_web_view_get_main_resource(shell().web_view());
  // An ASSERT, since the calls below need a real object. The page has already said hello when the
  // fixture is ready, so its main resource should be there.
  ASSERT_NE(main, nullptr);
  WebKitURIResponse* response = webkit_web_resource_get_response(main);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(webkit_uri_response_get_status_code(response), 200u);
  EXPECT_STREQ(webkit_uri_response_get_mime_type(response), "text/html");

  // Every response carries the policy, a missing asset included; and the page is held to it.
  Json r = js(shell(), R"(
    const out = {};
    const page = await fetch('/index.html');
    out.pageCsp = page.headers.get('content-security-policy');
    out.pageType = page.headers.get('content-type');
    const css = await fetch('/app.css');
    out.cssStatus = css.status;
    out.cssType = css.headers.get('content-type');
    out.cssCsp = css.headers.get('content-security-policy');
    const missing = await fetch('/nope.js');
    out.missingStatus = missing.status;
    out.missingCsp = missing.headers.get('content-security-policy');
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.head.appendChild(s);
    try { await fetch('http://127.0.0.1:9/'); out.network = 'reached'; } catch (e) { out.network = 'refused'; }
    await new Promise((res) => setTimeout(res, 50));
    out.inlineRan = window.__inlineRan === true;
    out.violations = violations.length;
    return out;
  )");
  EXPECT_EQ(r["pageCsp"], kContentSecurityPolicy);
  EXPECT_EQ(r["pageType"], "text/html; charset=utf-8");
  EXPECT_EQ(r["cssStatus"], 200);
  EXPECT_EQ(r["cssType"], "text/css; charset=utf-8");
  EXPECT_EQ(r["cssCsp"], kContentSecurityPolicy);
  EXPECT_EQ(r["missingStatus"], 404);
  EXPECT_EQ(r["missingCsp"], kContentSecurityPolicy);
  // The flag is undefined when the inline script was blocked, and the comparison with true in the
  // page turns that into a plain false.
  EXPECT_EQ(r["inlineRan"], false);
  // A closed port would give "refused" as well, so this check alone does not show that the policy
  // stopped the request. The violation count below adds that.
  EXPECT_EQ(r["network"], "refused");
  // One violation is expected for the inline script and one for the fetch to another origin. The
  // events arrive on their own time, which is why the script waits 50 ms before counting. More
  // than two is accepted.
  EXPECT_GE(r["violations"].get<int>(), 2);
}

TEST_F(ShellTest, InvokeAnswersWithTheDispatchersExactAnswer) {
  // A row is a call, whether its promise resolves, and the exact value it settles with. A null
  // answer means that only the error code is compared, so a row cannot be used to expect null
  // itself.
  struct Case {
    const char* call;
    bool ok;
    Json answer;
  };
  // Names must match to the letter: a capital S or a trailing space makes an unknown command, and
  // the message repeats the name as sent, hence the two spaces before "not found". An unneeded
  // argument such as extra is ignored.
  const Case cases[] = {
      {"quorvanta.invoke('app_get_info')", true, app_info_json()},
      {"quorvanta.invoke('app_get_version', {extra: 1})", true, Json("0.14.1")},
      {"quorvanta.invoke('Settings_get', {key: 'a'})", false, Json("Command Settings_get not found")},
      {"quorvanta.invoke('app_get_info ')", false, Json("Command app_get_info  not found")},
      {"quorvanta.invoke('window_reveal', {})", false,
       Json("invalid args `theme` for command `window_reveal`: command window_reveal missing required key theme")},
      {"quorvanta.invoke('window_reveal', new Uint8Array([1, 2]))", false,
       Json("invalid args `theme` for command `window_reveal`: command window_reveal expected a value for key theme "
            "but the IPC call used a bytes payload")},
      {"quorvanta.invoke('plugin:nope|x')", false, Json("Command plugin:nope|x not found")},
      {"quorvanta.invoke('files_get_size', {filePath: '/nonexistent/qv'})", false, Json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // The script catches the rejection itself and returns it as data. Left uncaught, it would
    // reach run_js as a thrown error, and the structure of the rejected value would be lost.
    Json r = js(shell(), std::string("try { return {ok: true, v: await ") + c.call +
                             "}; } catch (e) { return {ok: false, v: e}; }");
    EXPECT_EQ(r["ok"], c.ok);
    if (!c.answer.is_null()) {
      EXPECT_EQ(r["v"], c.answer);
    } else {
      EXPECT_EQ(r["v"]["code"], "IMPORT_002");
    }
  }
}

TEST_F(ShellTest, ConcurrentInvokesAllSettle) {
  // Odd calls succeed and even ones fail with their own number in the message, so an answer given
  // to the wrong call shows up: answers[4] must be "Command nope_4 not found". Both outcomes are
  // mapped to plain values, because one rejection would otherwise end Promise.all early.
  Json r = js(shell(), R"(
    const calls = [];
    for (let i = 0; i < 2000; i++) calls.push(quorvanta.invoke(i % 2 ? 'app_get_version' : 'nope_' + i).then((v) => v, (e) => e));
    const answers = await Promise.all(calls);
    return answers.every((a, i) => a === (i % 2 ? '0.14.1' : 'Command nope_' + i + ' not found'));
  )");
  EXPECT_EQ(r, true);
}

TEST_F(ShellTest, BackEndEventsReachThePageListeners) {
  Json r = js(shell(), R"(
    const got = [];
    const stop = quorvanta.listen('test://ping', (e) => got.push([e.event, e.payload]));
    quorvanta.listen('other', (e) => got.push(['other', e.payload]));
    const sent = [];
    sent.push(await quorvanta.invoke('test_emit', {name: 'test://ping', payload: {n: 1, text: 'ä"\u2028'}}));
    sent.push(await quorvanta.invoke('test_emit', {name: 'test://ping', payload: null}));
    sent.push(await quorvanta.invoke('test_emit', {name: 'test://ping', payload: [1, 2], target: 'main'}));
    sent.push(await quorvanta.invoke('test_emit', {name: 'test://ping', payload: 'x', target: 'elsewhere'}));
    sent.push(await quorvanta.invoke('test_emit', {name: 'bad name', payload: 1}));
    await new Promise((res) => setTimeout(res, 50));
    stop();
    await quorvanta.invoke('test_emit', {name: 'test://ping', payload: 'after stop'});
    await new Promise((res) => setTimeout(res, 50));
    return {sent, got};
  )");
  // The result tells whether the emit was accepted, not whether a page heard it: the one for
  // target "elsewhere" is true although this page does not get it. Only the malformed event name
  // gives false.
  EXPECT_EQ(r["sent"], Json::parse("[true, true, true, true, false]"));
  // Three of the emits arrive: two without a target and the one for "main". The one for
  // "elsewhere", the one after stop() and anything for the "other" listener must be missing. The
  // quote, the umlaut and U+2028 check that a payload crosses the bridge unchanged.
  EXPECT_EQ(r["got"], Json::parse(R"([["test://ping", {"n": 1, "text": "ä\"\u2028"}], ["test://ping", null],
                                     ["test://ping", [1, 2]]])"));
}

TEST_F(ShellTest, TenThousandChannelMessagesArriveInOrder) {
  Json r = js(shell(), R"(
    const got = [];
    const ch = new quorvanta.Channel((m) => got.push(m.seq));
    const sent = await quorvanta.invoke('test_stream', {count: 10000, onEvent: ch});
    // Messages were queued before the answer, so they are all here already.
    let inOrder = got.length === 10000;
    for (let i = 0; inOrder && i < got.length; i++) inOrder = got[i] === i;
    return {sent, received: got.length, inOrder};
  )");
  EXPECT_EQ(r["sent"], 10000);
  EXPECT_EQ(r["received"], 10000);
  // The page compares got[i] with i only when the length is right, so a lost message fails this
  // check too. The received count above tells loss from wrong order.
  EXPECT_EQ(r["inOrder"], true);

  Json bad = js(shell(), "try { await quorvanta.invoke('test_stream', {count: 1, onEvent: 5}); } catch (e) { return e; }");
  EXPECT_EQ(bad, "invalid args `onEvent` for command `test_stream`: invalid type: integer `5`, expected a channel");
}

TEST_F(ShellTest, OutputWithNoCallPendingReachesThePageEachTime) {
  // Nothing from the page is waiting for an answer: only the message the page keeps waiting for
  // output can carry these, and it has to be sent again after each one.
  js(shell(), "window.__later = []; quorvanta.listen('test://later', (e) => window.__later.push(e.payload)); return 0;");
  Json got;
  for (int i = 0; i < 3; ++i) {
    // The payload is passed as JSON text, so "0" reaches the listener as the number 0. Each event
    // is waited for before the next is sent; sending all three at once could let a single waiting
    // message carry them together.
    ASSERT_TRUE(shell().deliver_event("", "test://later", std::to_string(i)));
    EXPECT_TRUE(spin_until([&] {
      got = js(shell(), "return window.__later;");
      // Equality rather than "at least", so that an event delivered twice does not pass as the
      // next one.
      return got.size() == static_cast<std::size_t>(i + 1);
    }, 5s)) << got.dump();
  }
  EXPECT_EQ(got, Json::parse("[0, 1, 2]"));
}

// Makes the window's own script engine collect: garbage made in the context the web view hands
// script results to (the one its page messages arrive in).
void collect_in_the_window(Shell& shell) {
  struct State {
    bool done = false;
  } state;
  webkit_web_view_evaluate_javascript(
      shell.web_view(), "0", -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* st = static_cast<State*>(data);
        // Set before the early return, so a failed evaluation also ends the wait. The callback
        // runs inside the loop that spin_until drives, so the flag is not looked at until the
        // garbage below has been made.
        st->done = true;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        if (v == nullptr) return;
        // The braces keep the let out of the global scope, so the same text can be evaluated again
        // in one context without a redeclaration error. The final 0 makes the result a plain
        // number instead of something that holds the array.
        const char* churn = "{ let keep = []; for (let i = 0; i < 300000; i++) keep.push({i, s: 'x' + i}); keep = null; 0 }";
        // The context is borrowed from v, so v is released only after the evaluation; the context
        // itself must not be unreferenced here.
        JSCValue* r = jsc_context_evaluate(jsc_value_get_context(v), churn, -1);
        if (r != nullptr) g_object_unref(r);
        g_object_unref(v);
      },
      &state);
  spin_until([&] { return state.done; });
}

TEST(ShellIdle, CommandsAndAStreamAfterLongPausesAreAnswered) {
  // The web view lets go of its idle script contexts after some seconds; the window must not
  // depend on one of them outliving its message.
  LoadedShell s = make_loaded_shell();
  // Garbage in the page, so its collector has work to do during the pause.
  const std::string churn = "{ let keep = []; for (let i = 0; i < 200000; i++) keep.push({i, s: 'x' + i}); keep = null; }";
  // Shows that the bridge works before any pause, so a later failure can be put down to the idle
  // time.
  EXPECT_EQ(js(*s.shell, "return await quorvanta.invoke('app_get_version');"), "0.14.1");
  for (int round = 0; round < 2; ++round) {
    js(*s.shell, churn + " return 0;");
    collect_in_the_window(*s.shell);
    // The loop is spun, not slept through, so that the web view's timers and messages go on during
    // the pause. With the one before the stream there are three pauses, 45 seconds in all.
    spin_for(15s);
    EXPECT_EQ(js(*s.shell, "return await quorvanta.invoke('app_get_version');"), "0.14.1") << "after pause " << round;
  }
  js(*s.shell, churn + " return 0;");
  collect_in_the_window(*s.shell);
  spin_for(15s);
  Json r = js(*s.shell, R"(
    let got = 0;
    const ch = new quorvanta.Channel(() => { got++; });
    const sent = await quorvanta.invoke('test_stream', {count: 20000, onEvent: ch});
    return {sent, got};
  )");
  EXPECT_EQ(r["sent"], 20000) << r.dump();
  EXPECT_EQ(r["got"], 20000) << r.dump();
}

TEST(ShellBackPressure, APageThatTakesNoOutputHoldsTheSenderAtTheHighWaterMark) {
  LoadedShell s = make_loaded_shell();
  // The page's thread is kept busy by the first message, so it asks for no more output.
  run_js(*s.shell, R"(
    window.__got = 0;
    const ch = new quorvanta.Channel(() => {
      if (window.__got++ === 0) { const t = performance.now(); while (performance.now() - t < 5000) {} }
    });
    quorvanta.invoke('test_stream_until_gone', {onEvent: ch});
    return 0;
  )");
  // Timing starts only once the stream is running; otherwise a slow start could look like a sender
  // that was held back.
  ASSERT_TRUE(spin_until([&] { return s.backend->sent_so_far.load() > 0; }));
  // Long enough for an unchecked sender to run far ahead, yet well inside the 5 seconds for which
  // the page is busy.
  spin_for(1500ms);
  // About 230 bytes a message: 8 MiB queued and one 1 MiB batch taken make about 41,000.
  const long sent = s.backend->sent_so_far.load();
  EXPECT_LT(sent, 60000) << "the sender did not wait for the page";
  // Still the starting value: the sender is waiting for room and has not been refused.
  EXPECT_EQ(s.backend->stopped_after.load(), -1);
  webkit_web_view_reload(s.shell->web_view());
  // The reload must also release a sender that is waiting for room. The limit is longer than usual
  // because the page may first have to finish its 5-second loop.
  ASSERT_TRUE(spin_until([&] { return s.backend->stopped_after.load() >= 0; }, 20s));
}

TEST(ShellReload, ReloadDropsThePageChannelsWithoutBlockingTheSender) {
  LoadedShell s = make_loaded_shell();
  std::string first_page = s.shell->page_id();
  // A producer that never stops on its own: it sends until the channel refuses.
  run_js(*s.shell, R"(
    window.__got = 0;
    const ch = new quorvanta.Channel(() => { window.__got++; });
    quorvanta.invoke('test_stream_until_gone', {onEvent: ch});
    await new Promise((res) => setTimeout(res, 300));
    return window.__got;
  )");
  EXPECT_EQ(s.backend->stopped_after.load(), -1) << "the producer stopped while the page was alive";
  webkit_web_view_reload(s.shell->web_view());
  // Half the default limit: the sender has to be refused soon after the reload, not at some later
  // time.
  ASSERT_TRUE(spin_until([&] { return s.backend->stopped_after.load() >= 0; }, 5s));
  EXPECT_GT(s.backend->stopped_after.load(), 0);
  // An empty id also differs from the first one, so it is ruled out; the call below needs a new
  // page that has announced itself.
  ASSERT_TRUE(spin_until([&] { return !s.shell->page_id().empty() && s.shell->page_id() != first_page; }));
  // The new page works as before.
  EXPECT_EQ(js(*s.shell, "return await quorvanta.invoke('app_get_version');"), "0.14.1");
}

TEST(ShellWindowState, SizeAndPositionSurviveARestart) {
  // Declared before both shells, so the folder outlives them and is still there when the state is
  // written and read.
  TempDir dir;
  {
    auto shell = Shell::create();
    shell->set_data_dir(dir.path());
    gtk_widget_show(GTK_WIDGET(shell->window()));
    gtk_window_move(shell->window(), 40, 50);
    gtk_window_resize(shell->window(), 900, 650);
    ASSERT_TRUE(spin_until([&] {
      int w = 0, h = 0;
      gtk_window_get_size(shell->window(), &w, &h);
      return w == 900 && h == 650;
    }));
    // The size can arrive before the new position does, so the loop runs a little longer before
    // the state is saved.
    spin_for(100ms);
    shell->request_exit(0, false);  // the exit sequence saves the state
  }
  auto saved = read_window_state(dir.path() / kWindowStateFile, "main");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->width, 900);
  EXPECT_EQ(saved->height, 650);
  EXPECT_EQ(saved->x, 40);
  EXPECT_EQ(saved->y, 50);
  EXPECT_FALSE(saved->maximized);
  EXPECT_FALSE(saved->fullscreen);

  auto shell = Shell::create();
  // The saved geometry is taken up here, while the window is still hidden; it must be set before
  // the window is shown below.
  shell->set_data_dir(dir.path());
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(shell->window()))) << "restoring must not show the window";
  gtk_widget_show(GTK_WIDGET(shell->window()));
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell->window())) != FALSE; }));
  spin_for(100ms);
  int w = 0, h = 0, x = 0, y = 0;
  gtk_window_get_size(shell->window(), &w, &h);
  gtk_window_get_position(shell->window(), &x, &y);
  EXPECT_EQ(w, 900);
  EXPECT_EQ(h, 650);
  EXPECT_EQ(x, 40);
  EXPECT_EQ(y, 50);
}

TEST(ShellScreenshot, PageRendersVisibly) {
  LoadedShell s = make_loaded_shell();
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(GTK_WIDGET(s.shell->window())) != FALSE; }));
  // Wait until the page has drawn its data.
  ASSERT_TRUE(spin_until([&] {
    // A missing element makes the script throw, and js() turns that into a string as well, so
    // get<std::string>() holds and the wait simply tries again.
    return js(*s.shell, "return document.getElementById('app-info').textContent;")
               .get<std::string>()
               .find("0.14.1") != std::string::npos;
  }));
  // The text is in the document before it is painted, and the snapshot needs the painted page.
  spin_for(300ms);
  int width = 0, height = 0;
  // A failed snapshot returns 0, so the check for more than 1000 differing pixels catches that as
  // well as a blank page.
  long differing = save_snapshot(*s.shell, "shell-window-test-backend.png", &width, &height);
  EXPECT_EQ(width, 1200);
  EXPECT_EQ(height, 800);
  // Text was drawn: the picture is not one flat colour.
  EXPECT_GT(differing, 1000);
}

}  // namespace
}  // namespace qv::shell::test
