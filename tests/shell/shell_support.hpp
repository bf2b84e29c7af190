#pragma once
// Helpers for the window tests: spinning the main loop, running page scripts, a temporary
// folder, and a back end made of the real dispatcher with the app commands and a few test ones.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/dispatcher.hpp"
#include "runtime/worker_pool.hpp"
#include "shell/shell.hpp"

namespace qv::shell::test {

// Iterates the main loop until pred() holds or the time is up; returns pred().
bool spin_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));
void spin_for(std::chrono::milliseconds duration);

// Runs `body` as an async function in the page and returns JSON.stringify of its result, or
// "error: ..." when it threw or did not finish in time.
std::string run_js(Shell& shell, const std::string& body, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A snapshot of the web view's visible part saved as PNG under the test artifacts folder.
// Returns the number of sampled pixels that differ from the top-left one (0 on failure), and
// the picture's size through width/height.
long save_snapshot(Shell& shell, const std::string& file_name, int* width = nullptr, int* height = nullptr);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The dispatcher with the app commands plus:
//   test_emit {name, payload, target?}  emits through the EventEmitter (from a worker);
//   test_stream {count, onEvent}        sends {"seq": i} for i < count, answers how many went;
//   test_stream_until_gone {onEvent}    sends until the channel refuses, then records the count
//                                       (sent_so_far counts as it goes);
//   test_rows_stream {batches, rows, onEvent}  a query stream: meta, `batches` row batches, done.
//   test_failed_stream {onEvent}        a query stream that fails: meta, error, answer null.
struct TestBackend {
  explicit TestBackend(std::shared_ptr<Shell> shell);
  ~TestBackend();
  void attach();

  std::shared_ptr<Shell> shell;
  std::shared_ptr<WorkerPool> pool;
  std::unique_ptr<Dispatcher> dispatcher;
  std::atomic<long> stopped_after{-1};
  std::atomic<long> sent_so_far{0};
};

// A shell with the test back end, loaded and ready (its page said hello).
struct LoadedShell {
  std::shared_ptr<Shell> shell;
  std::unique_ptr<TestBackend> backend;
};
LoadedShell make_loaded_shell(const std::optional<std::filesystem::path>& data_dir = std::nullopt);

}  // namespace qv::shell::test
