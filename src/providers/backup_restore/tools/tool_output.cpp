/*
 * Runs the backup and restore command-line tools and turns what comes back into app errors,
 * progress events and results. Tool runs pass through run_backup_tool(), whose error codes the
 * session-ending variant relies on to recognise a cancel. A dump goes to a StagedToolOutput: it is
 * created first, handed to the run before the tool starts, written back while the tool works, and
 * committed once the run has succeeded. A restore works the other way round: the input is measured
 * and digested first, then opened to be fed. The parsing helpers skip a line they cannot read
 * instead of failing the run.
 */
#include "providers/backup_restore/tools/tool_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "providers/backup_restore/tools/progress_tracker.hpp"
#include "runtime/process_runner.hpp"
#include "support/errors/errors.hpp"
#include "support/text/redact.hpp"
#include "support/text/unicode.hpp"

namespace qv {

CliProcessOutput run_backup_tool(const CliProcessRequest& request) {
  try {
    return run_cli_process(request);
  } catch (const ProcessError& e) {
    // The cancel is told apart by its failure kind, not by its text, and gets its own code so that
    // callers such as run_backup_tool_ending_sessions() can recognise it.
    if (e.failure() == ProcessFailure::cancelled) throw app_error_from_code(ErrorCode::BACKUP_005);
    throw make_app_error(ErrorCode::BACKUP_008, e.what());
  }
}

// The request is taken by value because a callback is added to it that refers to a local variable
// here. The callback must therefore not be kept beyond this call.
CliProcessOutput run_backup_tool_ending_sessions(CliProcessRequest request, bool restore,
                                                 std::function<std::optional<std::string>(int)> stop_sessions) {
  std::optional<std::string> unconfirmed;
  // stop_sessions runs inside the runner, so its answer is parked in `unconfirmed` and read after
  // the runner has thrown. It stays empty when no cancel came or when the server confirmed the
  // end.
  request.before_cancel_kill = [&](int group) { unconfirmed = stop_sessions(group); };
  try {
    return run_backup_tool(request);
  } catch (const AppError& e) {
    // Other failures, and a cancel that the server confirmed, go on unchanged; just a cancel with
    // a reason left in `unconfirmed` is reworded below.
    if (!e.is(ErrorCode::BACKUP_005) || !unconfirmed) throw;
    if (restore) {
      // The reason comes from talking to the server and may quote connection details, so it passes
      // through redact_secrets() before it becomes part of the message.
      throw make_app_error(ErrorCode::BACKUP_002,
                           fmt::format("Restore stopped, but the server did not confirm that its session ended ({}): "
                                       "the statements the restore had sent may still run and commit",
                                       redact_secrets(*unconfirmed)));
    }
    throw make_app_error(ErrorCode::BACKUP_001,
                         fmt::format("Backup stopped, but the server did not confirm that its session ended ({}): "
                                     "it may still run and hold its locks on the server",
                                     redact_secrets(*unconfirmed)));
  }
}

// Works in two passes: first the socket inodes that the group's processes hold are collected from
// their fd links, then the kernel's TCP tables are searched for rows with one of these inodes and
// the wanted remote port.
std::vector<std::uint16_t> group_tcp_ports(int process_group, std::uint16_t remote_port, bool open_only) {
  namespace fs = std::filesystem;
  std::set<std::string> inodes;
  std::vector<fs::path> members;
  for (const ProcessGroupMember& m : process_group_members(process_group)) {
    const fs::path proc = fs::path("/proc") / std::to_string(m.pid);
    members.push_back(proc);
    std::error_code fd_ec;
    // The error_code forms are used because a process may exit while it is being read. An error
    // ends this process's listing and the loop goes on with the next member.
    for (fs::directory_iterator fd(proc / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end; fd.increment(fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd->path(), link_ec).string();
      if (!link_ec && target.rfind("socket:[", 0) == 0 && target.back() == ']') {
        // The link reads "socket:[12345]": 8 characters stand before the number and one after it,
        // so for these 14 characters substr(8, 5) gives "12345".
        inodes.insert(target.substr(8, target.size() - 9));
      }
    }
  }
  std::set<std::uint16_t> ports;
  for (const fs::path& member : members) {
    for (const char* table : {"net/tcp", "net/tcp6"}) {
      std::ifstream in(member / table);
      std::string line;
      std::getline(in, line);  // the heading
      while (std::getline(in, line)) {
        // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode"
        std::istringstream fields(line);
        std::string sl, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
        // A row with fewer than ten columns is passed over. The inode is kept as text because it
        // is compared with the text cut from the links.
        if (!(fields >> sl >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
        if (inodes.count(inode) == 0) continue;
        if (open_only && st != "01") continue;  // TCP_ESTABLISHED
        // Addresses are hexadecimal with the port after the last colon: "0100007F:1F90" gives
        // 0x1F90, which is 8080. Without a colon the answer is -1, which equals no remote port and
        // fails the range check for the local one.
        const auto port_of = [](const std::string& address) -> long {
          const auto colon = address.rfind(':');
          return colon == std::string::npos ? -1 : std::strtol(address.c_str() + colon + 1, nullptr, 16);
        };
        if (port_of(remote) != remote_port) continue;
        if (const long port = port_of(local); port > 0 && port <= 65535) ports.insert(static_cast<std::uint16_t>(port));
      }
    }
    // A member whose tables gave nothing, for example because it has exited meanwhile, does not
    // end the search; the next one is tried.
    if (!ports.empty()) break;  // one network namespace: every member sees the same tables
  }
  // The set makes the ports unique and ascending, also when several processes share one socket.
  return {ports.begin(), ports.end()};
}

ProcessCancelCheck tool_cancel(const CancelFlag& cancel) {
  // The check captures its own copy of the flag, so it does not depend on the caller's reference
  // staying alive.
  return [cancel] { return cancel.raised(); };
}

std::string tool_program(const std::filesystem::path& path, std::string_view tool) {
  std::string text = path.string();
  return is_valid_utf8(text) ? text : std::string(tool);
}

void send_progress(const std::shared_ptr<EventEmitter>& events, const BackupProgressEvent& event) {
  if (events) events->emit_backup_progress(event);
}

BackupProgressEvent progress_event(float percent, std::string current_object, std::uint64_t elapsed_ms,
                                   BackupProgressStatus status) {
  BackupProgressEvent e;
  e.percent = percent;
  e.current_object = std::move(current_object);
  e.elapsed_ms = elapsed_ms;
  e.status = status;
  return e;
}

void check_backup_selection(const BackupConfig& config) {
  // An empty selection is refused for just these two scopes; a KeyPattern scope without items
  // passes.
  if (config.selected_items.empty() &&
      (config.scope == BackupScope::SelectedTables || config.scope == BackupScope::SelectedCollections)) {
    throw make_app_error(ErrorCode::BACKUP_001, "No tables/collections selected for a 'Selected' backup scope.");
  }
}

BackupProgressEvent restore_line_event(double percent, const std::string& line, std::uint32_t completed,
                                       std::chrono::steady_clock::time_point start, std::uint64_t bytes) {
  BackupProgressEvent e = progress_event(static_cast<float>(percent), line, elapsed_ms_since(start), BackupProgressStatus::Running);
  e.objects_completed = completed;
  e.bytes_processed = bytes;
  return e;
}

// The caller must have set result.file_size before this call, since the closing event reports it.
// The duration is taken once, so the result and the event carry the same figure.
void finish_run(BackupResult& result, std::chrono::steady_clock::time_point start,
                const std::shared_ptr<EventEmitter>& events, std::string done_text) {
  result.duration_ms = elapsed_ms_since(start);
  BackupProgressEvent done = progress_event(100, std::move(done_text), result.duration_ms, BackupProgressStatus::Success);
  done.bytes_processed = result.file_size;
  send_progress(events, done);
}

std::string_view backup_scope_variant_name(BackupScope scope) {
  switch (scope) {
    case BackupScope::FullDatabase: return "FullDatabase";
    case BackupScope::SchemaOnly: return "SchemaOnly";
    case BackupScope::DataOnly: return "DataOnly";
    case BackupScope::SelectedTables: return "SelectedTables";
    case BackupScope::SelectedCollections: return "SelectedCollections";
    case BackupScope::KeyPattern: return "KeyPattern";
  }
  // Reached just for a value outside the enumerators. Without a default label the compiler can
  // warn when a new scope is missing above.
  return "FullDatabase";
}

std::vector<std::string> trimmed_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = trim_white_space(text.substr(0, nl));
    // The last line may lack its newline; the rest then becomes empty and the loop ends. " a
    // \n\nb" gives "a" and "b".
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

std::optional<std::uint64_t> parse_size_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying whether v * 10 + d still fits. With v = 1844674407370955161, d = 5
    // reaches exactly the 64-bit maximum and passes, while d = 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::map<std::string, std::uint64_t> parse_size_lines(std::string_view output, char separator, bool exactly_two,
                                                      std::uint64_t& total) {
  std::map<std::string, std::uint64_t> sizes;
  // The total starts from zero here, so whatever the caller's variable held before is dropped.
  total = 0;
  for (const std::string& line : trimmed_lines(output)) {
    const auto at = line.find(separator);
    if (at == std::string::npos) continue;
    // Matters with a blank as separator: "a  10" is skipped when exactly_two is set, but otherwise
    // gives 10 for "a", as trimming removes the second blank.
    if (exactly_two && line.find(separator, at + 1) != std::string::npos) continue;
    const std::string_view view(line);
    const auto size = parse_size_number(trim_white_space(view.substr(at + 1)));
    if (!size) continue;
    sizes[std::string(trim_white_space(view.substr(0, at)))] = *size;
    total += *size;
  }
  return sizes;
}

// Exactly one of folder_ and file_ is set when construction succeeds, and the other methods choose
// their branch by that.
StagedToolOutput::StagedToolOutput(const std::string& target, OutputKind kind,
                                   std::function<bool(const std::string&)> accepts_existing)
    : target_(target), accepts_existing_(std::move(accepts_existing)) {
  try {
    if (kind == OutputKind::Folder) folder_.emplace(StagedFolder::beside(target));
    else file_.emplace(StagedFile::beside(target));
  } catch (const StagedFileError& e) {
    throw make_app_error(ErrorCode::BACKUP_001, std::string("Failed to create the output: ") + e.what());
  }
}

int StagedToolOutput::descriptor() const { return folder_ ? folder_->fd() : file_->fd(); }

// "/dev/fd/N" is resolved in the process that opens it, so the name is of use to a tool just when
// hand_to() was called on its run. held_path() names this process by its pid instead.
std::string StagedToolOutput::tool_path() const { return "/dev/fd/" + std::to_string(descriptor()); }

std::string StagedToolOutput::held_path() const {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(descriptor());
}

void StagedToolOutput::hand_to(CliProcessRequest& run) const { run.inherited_descriptors.push_back(descriptor()); }

// Does nothing for a folder output. The call is advice to the kernel, so its result is ignored.
void StagedToolOutput::write_back() {
  // Background writeback (the disk's reads keep their precedence), and the pages already written
  // leave the cache.
  if (file_ && file_->fd() >= 0) (void)::posix_fadvise(file_->fd(), 0, 0, POSIX_FADV_DONTNEED);
}

void StagedToolOutput::commit() {
  try {
    if (folder_) {
      // The check on accepts_existing_ comes first because calling an empty std::function throws;
      // without a callback the answer is no.
      folder_->commit(target_, [&](const std::string& folder) { return accepts_existing_ && accepts_existing_(folder); });
    } else {
      file_->commit(target_);
    }
  } catch (const StagedFolderRefused& e) {
    // A refusal already explains itself, so its text is passed on without the prefix that other
    // failures get.
    throw make_app_error(ErrorCode::BACKUP_001, e.what());
  } catch (const StagedFileError& e) {
    throw make_app_error(ErrorCode::BACKUP_001, std::string("Failed to put the output in place: ") + e.what());
  }
}

// The order matters: the length is fixed first, the digest is taken over that many bytes, and the
// file is then opened with both, so that the feed is held to what was measured here.
InputFile open_restore_feed(const RestoreConfig& config, const CancelFlag& cancel) {
  try {
    const std::uint64_t length = config.input_length ? *config.input_length : InputFile(config.input_path).size();
    // The callback answers whether to go on, the opposite sense of the cancel flag. A missing
    // digest therefore means that the run was cancelled, not that reading failed.
    const std::optional<std::string> digest = input_digest(config.input_path, length, [&] { return !cancel.raised(); });
    if (!digest) throw app_error_from_code(ErrorCode::BACKUP_005);
    return InputFile(config.input_path, length, digest);
  } catch (const InputFileError& e) {
    throw make_app_error(ErrorCode::BACKUP_002, fmt::format("Cannot read restore file: {}", e.what()));
  }
}

void throw_unread_restore(const AppError& reading, std::string_view restored) {
  throw make_app_error(ErrorCode::BACKUP_002, fmt::format("Restore stopped: {}. {}", reading.message(), restored));
}

// Marks the run as successful without looking at an exit status, so it may be called just after
// the caller has checked it. The size is read from `path` at this moment, so the output must
// already be in place there.
BackupResult tool_run_result(const std::string& path, std::chrono::steady_clock::time_point start,
                             const CliProcessOutput& output, const std::shared_ptr<EventEmitter>& events,
                             std::string done_text) {
  BackupResult result;
  result.success = true;
  result.duration_ms = elapsed_ms_since(start);
  result.file_size = file_size_or_zero(path);
  result.output_path = path;
  if (!output.stderr_text.empty()) result.cli_output = output.stderr_text;
  BackupProgressEvent last = progress_event(100, std::move(done_text), result.duration_ms, BackupProgressStatus::Success);
  last.bytes_processed = result.file_size;
  send_progress(events, last);
  return result;
}

}  // namespace qv
