// The program: the back end's setup and dispatcher behind the GTK/WebKit window.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/application.hpp"
#include "app/process_environment.hpp"
#include "shell/main_thread.hpp"
#include "shell/probe.hpp"
#include "shell/shell.hpp"

namespace {

bool has_display_variable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

int no_display() {
  std::fprintf(stderr,
               "quorvanta: no graphical session found (neither DISPLAY nor WAYLAND_DISPLAY leads to a usable "
               "display).\nQuorvanta opens a window and needs an X11 or Wayland session; to run it without one, "
               "use `make run HEADLESS=1` (starts it under xvfb-run).\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto t_main = std::chrono::steady_clock::now();
  auto t_main_wall = std::chrono::system_clock::now();
  qv::install_terminate_handler();
  // Before GTK, WebKit or the workers start any thread.
  qv::ProcessEnvironment environment;
  std::vector<char*> original_argv(argv, argv + argc);
  original_argv.push_back(nullptr);

  if (!has_display_variable()) return no_display();
  if (!gtk_init_check(&argc, &argv)) return no_display();
  qv::shell::mark_main_thread();

  auto shell = qv::shell::Shell::create();
  auto t_shell = std::chrono::steady_clock::now();
  if (const char* probe = std::getenv("QV_SHELL_PROBE"); probe != nullptr && *probe != '\0') {
    qv::shell::install_probe(*shell, probe);
  }
  // Start the web process now so that it comes up while setup runs. Nothing from the page is
  // handled before the loop runs, and by then the dispatcher is in place.
  shell->load();
  std::unique_ptr<qv::Application> app;
  try {
    app = std::make_unique<qv::Application>(shell);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", e.what());
    return 1;
  }
  if (std::getenv("QV_SHELL_TRACE") != nullptr) {
    auto ms = [](auto d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
    std::fprintf(stderr, "quorvanta: main entered at realtime %lld ms; window %lld ms, setup %lld ms\n",
                 ms(t_main_wall.time_since_epoch()), ms(t_shell - t_main),
                 ms(std::chrono::steady_clock::now() - t_shell));
  }
  qv::Application* backend = app.get();
  shell->set_call_handler([backend](std::string name, qv::Json payload, bool bytes, qv::Responder respond) {
    backend->dispatcher().handle(std::move(name), std::move(payload), bytes, std::move(respond));
  });
  shell->set_exit_handler([backend] { backend->on_exit_requested(); });
  // SIGINT and SIGTERM end the program as closing its window does: the running statements, jobs
  // and tools are cancelled and the store is closed.
  for (int signal_number : {SIGINT, SIGTERM}) {
    g_unix_signal_add(
        signal_number,
        +[](gpointer data) -> gboolean {
          static_cast<qv::shell::Shell*>(data)->request_exit(0, false);
          return G_SOURCE_CONTINUE;
        },
        shell.get());
  }
  shell->set_data_dir(app->data_dir());

  // Ready: once the loop runs.
  g_idle_add(
      +[](gpointer data) {
        static_cast<qv::Application*>(data)->on_ready();
        return G_SOURCE_REMOVE;
      },
      backend);

  int code = shell->run();
  bool restart = shell->restart_requested();
  // The shell holds the back end by a plain pointer: nothing reaches it once it starts to go.
  // Its destructor waits for the running commands (which may still answer through the shell),
  // then drains the pool, before the dispatcher and the services go.
  shell->set_call_handler(nullptr);
  shell->set_exit_handler(nullptr);
  app.reset();
  shell.reset();
  if (restart) {
    execv("/proc/self/exe", original_argv.data());
    std::perror("quorvanta: restart failed");
    return 1;
  }
  return code;
}
