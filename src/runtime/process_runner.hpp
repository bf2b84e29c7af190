#pragma once
// The one place where a command-line tool is started, fed, watched and reaped.
//
// run_cli_process starts the program with fork and execve and an argument list (never a shell),
// reads its standard output and error output at once with poll() on the calling thread (no
// thread of its own), hands each error-output line (and, when asked, each standard-output line)
// to on_line after redaction, and returns both texts and the exit code. It never hangs on the
// child: lines that are not UTF-8 are decoded lossily, both pipes are drained to their end, and
// the cancel check and the deadline are looked at every 200 ms until the child has exited; on
// cancel the child gets SIGKILL and is reaped. A child whose run is abandoned (an exception
// from on_line) is killed and reaped too. A step of the start that fails in the child (its
// standard input, a dup2, the exec) comes back through a close-on-exec pipe with its cause.
//
// The child's standard input is the given input (written through a pipe and then closed), else
// the given file, else the bytes of the given source (through a pipe), else /dev/null: a tool that prompts sees the end of its input at once. A child
// that exits or closes its input before reading all of it keeps its own output and exit code. The
// child starts in its own process group with an empty signal mask and every signal at its
// default, and is killed by the kernel when the thread that started it ends (the program exits or
// dies); a guard process kills its whole process group (the workers it started too) when the
// program dies while it runs, so no tool outlives the program. The child holds no descriptor of
// the program's above the standard three (nor does a detached program; the guard holds only its
// pipe's reading end), whether or not close_range is there, but the ones the request hands it. The umask is the program's: a caller that wants
// owner-only output creates the file or folder itself (support/files/staged_file.hpp).
//
// Thread-safety: runs may go on at once, each with its own child. on_line is called on the
// calling thread, one line at a time, in the order of the output.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// What went wrong with a run (the child's own exit code is no failure of the run).
enum class ProcessFailure {
  start,      // "Failed to start process '{program}': {cause}"
  input,      // "Failed to write to process stdin: {error}"
  wait,       // "Failed to wait for process: {error}"
  timed_out,  // "Process timed out"
  cancelled,  // "Process cancelled"
};

class ProcessError : public std::runtime_error {
 public:
  ProcessError(ProcessFailure failure, const std::string& message, int os_error = 0)
      : std::runtime_error(message), failure_(failure), os_error_(os_error) {}
  ProcessFailure failure() const { return failure_; }
  // The errno behind the failure, 0 when there is none (a time-out, a cancel).
  int os_error() const { return os_error_; }

 private:
  ProcessFailure failure_;
  int os_error_;
};

// Asked at least every 200 ms while the child runs; true ends the run (any raised-once flag or
// the runtime's CancelSignal maps onto it).
using ProcessCancelCheck = std::function<bool()>;

struct CliProcessRequest {
  std::string program;
  std::vector<std::string> arguments;
  // Added to the application's environment; an entry replaces an inherited one of that name.
  std::map<std::string, std::string> environment;
  // Bytes written to standard input, which is then closed.
  std::optional<std::string> input;
  // Standard input when there is no input (else /dev/null).
  std::optional<std::filesystem::path> input_file;
  // Standard input pulled chunk by chunk when there is neither input nor input_file: each call
  // appends the next bytes to its argument and answers false at the end, and standard input is
  // then closed. Called on the calling thread; what it throws ends the run (the child is killed).
  std::function<bool(std::string&)> input_source;
  // The child's standard output when set: a descriptor the caller holds (a file it made), in
  // place of the runner's pipe; the stdout text is then empty.
  int stdout_descriptor = -1;
  // Descriptors the child inherits on purpose, under their own numbers (its /dev/fd/N): a file or
  // folder the caller holds, reached by the tool through that descriptor and never by a path.
  // Every other descriptor above the standard three is still closed.
  std::vector<int> inherited_descriptors;
  // Each error-output line, redacted and trimmed of white space at both ends.
  std::function<void(const std::string&)> on_line;
  // Standard-output lines go to on_line too (redacted and trimmed for the callback; the stdout
  // text stays as the child wrote it).
  bool stdout_lines_to_callback = false;
  // Called on the calling thread once a second while the child runs (between lines), so a
  // caller can report what the tool has written so far.
  std::function<void()> on_tick;
  ProcessCancelCheck cancelled;
  // Called on the calling thread once the cancel check has said true, with the child's process
  // group (its id the argument) stopped (SIGSTOP: it sends nothing more) and before it is killed,
  // so that a caller can end on their server the sessions the tool opened. What it throws is
  // dropped.
  std::function<void(int process_group)> before_cancel_kill;
  // When it passes, the child is killed and the run fails with ProcessFailure::timed_out.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct CliProcessOutput {
  std::string stdout_text;  // as written, line ends kept, not redacted
  std::string stderr_text;  // each line redacted, line ends kept
  std::int32_t exit_code = 0;  // -1 when a signal ended the child
};

// Throws ProcessError (a cancel or a time-out drops the partial output).
CliProcessOutput run_cli_process(const CliProcessRequest& request);

// Starts the program with the arguments and lets it go: it runs in a session of its own with
// /dev/null as its standard streams, is no child of this process (nothing waits for it, no
// zombie stays) and outlives the program. Answers once it has been executed; ProcessError
// (ProcessFailure::start, with the errno) when it could not be.
void start_detached_process(const std::string& program, const std::vector<std::string>& arguments);

// The first executable regular file named `program` in the folders of PATH (an empty entry is
// the current folder; without PATH, /usr/local/bin:/usr/bin:/bin), as the shell would find it;
// a name with a slash is taken as it is. No process is started.
std::optional<std::filesystem::path> find_program_on_path(std::string_view program);

// The processes now in the process group `group`, each with its state letter, as /proc shows
// them; a process that ends while it is looked at is left out, never an error.
struct ProcessGroupMember {
  int pid = 0;
  char state = 0;
};
std::vector<ProcessGroupMember> process_group_members(int group);

}  // namespace qv
