#pragma once
// The one report of an exception that escaped a task run by the runtime (a worker pool task, a
// timer's work, a task group's task, a cancel callback). Tasks handle their own failures; what
// still escapes is reported here and the thread carries on: it is never dropped silently and
// never terminates the process.
//
// Thread-safety: both functions may be called from any thread; the hook is swapped atomically.
#include <exception>
#include <string_view>

namespace qv {

// source names what ran the task ("command pool", "timer", ...); what is the exception's text.
// A reporter must not throw.
using TaskFailureReporter = void (*)(std::string_view source, std::string_view what) noexcept;

// Installs the hook and answers the previous one; null restores the default, which writes one
// line to stderr.
TaskFailureReporter set_task_failure_reporter(TaskFailureReporter reporter) noexcept;

// Reports the exception (a null pointer reports an unknown failure).
void report_task_failure(std::string_view source, std::exception_ptr error) noexcept;

}  // namespace qv
