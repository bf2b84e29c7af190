#include "runtime/task_failure.hpp"

#include <atomic>
#include <cstdio>

namespace qv {

namespace {

void write_to_stderr(std::string_view source, std::string_view what) noexcept {
  std::fprintf(stderr, "quorvanta: a task of the %.*s failed: %.*s\n", static_cast<int>(source.size()),
               source.data(), static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
}

// A plain function pointer: nothing to construct or destroy, so reports stay safe during static
// destruction (the process-wide pools drain then).
std::atomic<TaskFailureReporter> g_reporter{&write_to_stderr};

}  // namespace

TaskFailureReporter set_task_failure_reporter(TaskFailureReporter reporter) noexcept {
  return g_reporter.exchange(reporter != nullptr ? reporter : &write_to_stderr);
}

void report_task_failure(std::string_view source, std::exception_ptr error) noexcept {
  TaskFailureReporter reporter = g_reporter.load();
  if (!error) {
    reporter(source, "unknown exception");
    return;
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    reporter(source, e.what());
  } catch (...) {
    reporter(source, "unknown exception");
  }
}

}  // namespace qv
