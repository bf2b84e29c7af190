#pragma once
// Small pieces the tool-driven backup clients share: the program text of a located tool,
// progress events, the selection check, reading the tools' line output, and the result of a
// tool run that succeeded. Pure apart from the file-size reads; thread-safe.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/backup_restore/backup_provider.hpp"
#include "domain/events/events.hpp"
#include "runtime/process_runner.hpp"
#include "support/files/input_file.hpp"
#include "support/files/staged_file.hpp"

namespace qv {

// A backup tool's run: the runner's cancel is answered as BACKUP_005 "Backup cancelled", its
// other failures as BACKUP_008 with the runner's text.
CliProcessOutput run_backup_tool(const CliProcessRequest& request);
// A tool run whose sessions on the server are ended by a cancel: `stop_sessions` runs with the tool
// frozen (the argument its process group), before it is killed, and answers none once the server
// confirmed that no session of the run is left, else why not. An unconfirmed cancel is no
// BACKUP_005 but BACKUP_002 (a restore: what it had sent may still commit) or BACKUP_001 (a
// backup).
CliProcessOutput run_backup_tool_ending_sessions(CliProcessRequest request, bool restore,
                                                 std::function<std::optional<std::string>(int)> stop_sessions);
// The local ports of the TCP connections to `remote_port` that the processes of the group hold
// (read from /proc; none when it cannot be read); with `open_only`, of those the server has not
// closed yet (established).
std::vector<std::uint16_t> group_tcp_ports(int process_group, std::uint16_t remote_port, bool open_only = false);
// The runner's cancel check of a backup run's flag.
ProcessCancelCheck tool_cancel(const CancelFlag& cancel);

// The located path as text; the bare tool name when the path is not UTF-8.
std::string tool_program(const std::filesystem::path& path, std::string_view tool);
// Sends the event when the run has an emitter.
void send_progress(const std::shared_ptr<EventEmitter>& events, const BackupProgressEvent& event);
BackupProgressEvent progress_event(float percent, std::string current_object, std::uint64_t elapsed_ms,
                                   BackupProgressStatus status);
// The running event of a restore's output line: the line, the objects completed, the input's
// bytes and the time since `start`.
BackupProgressEvent restore_line_event(double percent, const std::string& line, std::uint32_t completed,
                                       std::chrono::steady_clock::time_point start, std::uint64_t bytes);
// Sets the result's duration since `start` and sends the closing event (100 percent, success,
// `done_text`, the result's file size as the bytes processed).
void finish_run(BackupResult& result, std::chrono::steady_clock::time_point start,
                const std::shared_ptr<EventEmitter>& events, std::string done_text);
// BACKUP_001 "No tables/collections selected for a 'Selected' backup scope." for a selected scope
// without items.
void check_backup_selection(const BackupConfig& config);
// The scope's variant name as the scope refusals write it: "FullDatabase", "SchemaOnly", ...
std::string_view backup_scope_variant_name(BackupScope scope);
// The lines of a text, trimmed, without the empty ones.
std::vector<std::string> trimmed_lines(std::string_view text);
// An optional "+" and decimal digits that fit 64 bits; none otherwise.
std::optional<std::uint64_t> parse_size_number(std::string_view text);
// "name<separator>bytes" lines: the name and size trimmed; a line whose size does not parse is
// skipped, and with `exactly_two` so is a line with more than one separator. Sums into `total`.
std::map<std::string, std::uint64_t> parse_size_lines(std::string_view output, char separator, bool exactly_two,
                                                      std::uint64_t& total);
// A tool's output staged beside its target: an empty file made owner-only, or an empty folder
// 0700, created and held open by the program; the tool is handed the held descriptor (hand_to,
// tool_path "/dev/fd/N"), never a path to look up, so whatever replaces the output's folder or its
// name meanwhile (a link to elsewhere) changes nothing of where the tool writes. commit() puts it
// in the target's place, and dropping it before then removes it, so a failed or cancelled run
// leaves the earlier output as it was. Errors are BACKUP_001 with the operating system's text.
class StagedToolOutput {
 public:
  // A folder output replaces a folder that is there only when it is empty or `accepts_existing`
  // takes it (an earlier dump of the format), checked again as it is replaced; otherwise BACKUP_001
  // "The output folder holds files that are not an earlier backup: {target}", the folder as it was.
  StagedToolOutput(const std::string& target, OutputKind kind,
                   std::function<bool(const std::string&)> accepts_existing = {});
  const std::string& target() const { return target_; }
  bool is_folder() const { return folder_.has_value(); }
  // The held descriptor's name for a tool the run hands it to: "/dev/fd/N".
  std::string tool_path() const;
  // The held output for this process's own reads (its size): "/proc/<pid>/fd/N".
  std::string held_path() const;
  // Lets the tool of `run` inherit the held descriptor (as tool_path()).
  void hand_to(CliProcessRequest& run) const;
  // Starts the writing to disk of what the tool has written to the file so far, without waiting
  // for it, so that the commit's sync finds little left (called from a run's tick). Best effort.
  void write_back();
  void commit();

 private:
  int descriptor() const;
  std::string target_;
  std::function<bool(const std::string&)> accepts_existing_;
  std::optional<StagedFile> file_;
  std::optional<StagedFolder> folder_;
};

// A restore input opened to be fed to a tool: its checked bytes (the length the run checked, else
// its size now), their digest taken first, so that a file cut short or changed while the tool is
// fed fails the read that finds it (InputFile). BACKUP_002 "Cannot read restore file: ..."; a
// raised cancel BACKUP_005.
InputFile open_restore_feed(const RestoreConfig& config, const CancelFlag& cancel);
// A restore whose input failed while the tool was fed it: BACKUP_002 with the reading's error and
// what was restored (`restored`), the tool stopped.
[[noreturn]] void throw_unread_restore(const AppError& reading, std::string_view restored);

// The result of a tool run that exited with 0 on `path` (its size, 0 when unreadable), with the
// last event (`done_text`, 100 percent) sent.
BackupResult tool_run_result(const std::string& path, std::chrono::steady_clock::time_point start,
                             const CliProcessOutput& output, const std::shared_ptr<EventEmitter>& events,
                             std::string done_text);

}  // namespace qv
