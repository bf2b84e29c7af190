#pragma once
// The one place where a command-line tool is started, fed, watched and reaped.
//
// run_cli_process starts the program with fork and execve and an argument list (never a shell),
// reads its standard output and error output at once with poll() on the calling thread (no
// thread of its own), hands each error-output line (and, when asked, each standard-output line)
// to on_line after redaction, and returns both texts and the exit code. It never hangs on the
// child: lines that are not UTF-8 are decoded lossily, both pipes are drained to their end, and
// the cancel flag and the deadline are looked at every 200 ms until the child has exited; on
// cancel the child gets SIGKILL and is reaped. A child whose run is abandoned (an exception
// from on_line) is killed and reaped too.
//
// The child's standard input is the given input (written through a pipe and then closed), else
// the given file, else /dev/null: a tool that prompts sees the end of its input at once. The
// child starts in its own process group with an empty signal mask and every signal at its
// default, and is killed by the kernel when the thread that started it ends (the program exits or
// dies), so no tool outlives the program. The umask is the program's: a caller that wants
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
#include <string>
#include <vector>

#include "domain/backup_restore/cancel_flag.hpp"

namespace qv {

struct CliProcessRequest {
  std::string program;
  std::vector<std::string> arguments;
  // Added to the application's environment; an entry replaces an inherited one of that name.
  std::map<std::string, std::string> environment;
  // Bytes written to standard input, which is then closed.
  std::optional<std::string> input;
  // Standard input when there is no input (else /dev/null).
  std::optional<std::filesystem::path> input_file;
  // Each error-output line, redacted and trimmed of white space at both ends.
  std::function<void(const std::string&)> on_line;
  // Standard-output lines go to on_line too (redacted and trimmed for the callback; the stdout
  // text stays as the child wrote it).
  bool stdout_lines_to_callback = false;
  // Called on the calling thread once a second while the child runs (between lines), so a
  // caller can report what the tool has written so far.
  std::function<void()> on_tick;
  std::optional<CancelFlag> cancel;
  // When it passes, the child is killed and the run fails with BACKUP_008 "Process timed out".
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct CliProcessOutput {
  std::string stdout_text;  // as written, line ends kept, not redacted
  std::string stderr_text;  // each line redacted, line ends kept
  std::int32_t exit_code = 0;  // -1 when a signal ended the child
};

// Throws AppError: BACKUP_008 "Failed to start process '{program}': {error}", "Failed to write to
// process stdin: {error}", "Failed to wait for process: {error}", "Process timed out";
// BACKUP_005 "Backup cancelled" when the cancel flag was seen raised (partial output dropped).
CliProcessOutput run_cli_process(const CliProcessRequest& request);

}  // namespace qv
