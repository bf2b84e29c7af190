/*
 * Resolves a tool name to a path and reads the version the tool prints. locate_tool_status drives
 * the whole route: find_cli_tool walks the candidate places and caches the first one that exists,
 * then the tool is run with --version and its text is parsed. The two maps of CliManager are the
 * shared state, and no method holds both locks at once, so there is no lock order to keep. A
 * cached path is returned without another look at the disk, so a changed override or bundle takes
 * effect only after forget_tool or clear_cache.
 */
#include "providers/backup_restore/tools/cli_manager.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>

#include "runtime/process_runner.hpp"
#include "support/errors/errors.hpp"
#include "support/text/ascii.hpp"
#include "support/text/unicode.hpp"

namespace qv {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kToolRunLimit{20};

// The error_code overload does not throw, so a path that cannot be examined counts as absent and
// the search moves on.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

std::string lowered(std::string_view s) { return ascii_lower(s); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Majors are compared as numbers, so with bundles 9 and 16 the folder for 16 is tried first, where
// sorting by name would put 9 ahead.
std::optional<fs::path> newest_bundle(const fs::path& tools, std::string_view engine, std::string_view tool) {
  std::error_code ec;
  fs::directory_iterator it(tools, ec);
  // A tools folder that does not exist lands here and simply means no bundles.
  if (ec) return std::nullopt;
  const std::string prefix = std::string(engine) + "-";
  std::vector<std::pair<std::uint32_t, fs::path>> bundles;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // symlink_status does not follow links, so a bundle folder that is itself a symbolic link is
    // skipped.
    const fs::file_status own = it->symlink_status(type_ec);
    if (type_ec || !fs::is_directory(own)) continue;
    const std::string name = it->path().filename().string();
    // rfind with position 0 tests only the start of the name. What follows the prefix must be a
    // plain major, so a folder ending in "-8.0" is dropped by parse_major.
    if (!is_valid_utf8(name) || name.rfind(prefix, 0) != 0) continue;
    if (auto major = parse_major(std::string_view(name).substr(prefix.size()))) bundles.emplace_back(*major, it->path());
  }
  // Folders with an equal major, such as "-16" and "-016", keep the order in which the directory
  // listed them.
  std::stable_sort(bundles.begin(), bundles.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [major, folder] : bundles) {
    // A newer bundle may lack this tool; the next lower major then gets its turn.
    if (present(folder / tool)) return folder / tool;
  }
  return std::nullopt;
}

// The first "\d+\.\d+(?:\.\d+)?" in the line.
std::optional<std::string> first_version(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    if (!is_digit(line[i])) {
      ++i;
      continue;
    }
    // i marks the start of a digit run, j its end, and k the end of the minor or patch part. In
    // "tool 16.2" i stands at the 1, j at the dot and k past the 2, which gives "16.2".
    std::size_t j = i;
    while (j < line.size() && is_digit(line[j])) ++j;
    if (j + 1 < line.size() && line[j] == '.' && is_digit(line[j + 1])) {
      std::size_t k = j + 1;
      while (k < line.size() && is_digit(line[k])) ++k;
      if (k + 1 < line.size() && line[k] == '.' && is_digit(line[k + 1])) {
        ++k;
        while (k < line.size() && is_digit(line[k])) ++k;
      }
      return std::string(line.substr(i, k - i));
    }
    // A run without a dot and digit behind it is skipped whole, so "build 7 of 8.0.36" passes over
    // the 7 and gives "8.0.36".
    i = j;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> parse_major(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value is at most 42949672959 at this point and the 64-bit sum
    // cannot wrap, however long the text is.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Without a major the result equals override_key for the same pair, and forget_tool relies on that
// for its exact match.
std::string CliManager::cache_key(std::string_view engine, std::string_view tool, std::optional<std::uint32_t> major) {
  std::string key(engine);
  key += ':';
  if (major) key += std::to_string(*major) + ":";
  key += tool;
  return key;
}

std::string CliManager::override_key(std::string_view engine, std::string_view tool) {
  return std::string(engine) + ":" + std::string(tool);
}

// Returns a copy, so the caller holds nothing that points into the map once the lock is released.
std::optional<fs::path> CliManager::cached(const std::string& key) const {
  std::shared_lock lock(cache_mutex_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void CliManager::remember(const std::string& key, const fs::path& path) {
  std::unique_lock lock(cache_mutex_);
  cache_[key] = path;
}

void CliManager::clear_cache() {
  std::unique_lock lock(cache_mutex_);
  cache_.clear();
}

void CliManager::forget_tool(std::string_view engine, std::string_view tool) {
  const std::string exact = override_key(engine, tool);
  const std::string head = std::string(engine) + ":";
  const std::string tail = ":" + std::string(tool);
  std::unique_lock lock(cache_mutex_);
  std::erase_if(cache_, [&](const auto& entry) {
    const std::string& k = entry.first;
    // The length test stops head and tail from sharing a colon and keeps the subtraction below
    // from wrapping. For engine and tool both "mysql" the two parts need 12 characters, so the 11
    // of "mysql:mysql" can match only through the exact comparison.
    return k == exact || (k.size() >= head.size() + tail.size() && k.rfind(head, 0) == 0 &&
                          k.compare(k.size() - tail.size(), tail.size(), tail) == 0);
  });
}

std::optional<std::string> CliManager::path_override(const std::string& key) const {
  std::shared_lock lock(overrides_mutex_);
  auto it = overrides_.find(key);
  if (it == overrides_.end()) return std::nullopt;
  return it->second;
}

void CliManager::set_path_override(const std::string& key, std::string path) {
  std::unique_lock lock(overrides_mutex_);
  overrides_[key] = std::move(path);
}

void CliManager::remove_path_override(const std::string& key) {
  std::unique_lock lock(overrides_mutex_);
  overrides_.erase(key);
}

std::vector<std::pair<std::string, std::string>> CliManager::path_overrides() const {
  std::shared_lock lock(overrides_mutex_);
  return {overrides_.begin(), overrides_.end()};
}

fs::path find_cli_tool(CliManager& manager, std::string_view engine, std::string_view tool,
                       std::optional<std::uint32_t> server_major) {
  // The major is part of the key, so lookups for 15 and 16 are resolved and cached separately.
  const std::string key = CliManager::cache_key(engine, tool, server_major);
  if (auto hit = manager.cached(key)) return *hit;
  const auto found = [&](const fs::path& path) {
    manager.remember(key, path);
    return path;
  };
  // An override whose path no longer exists is passed over without an error, and the search
  // continues below.
  if (auto custom = manager.path_override(CliManager::override_key(engine, tool)); custom && present(*custom)) {
    return found(*custom);
  }
  const fs::path tools = manager.tools_dir();
  if (server_major) {
    const fs::path bundled = tools / (std::string(engine) + "-" + std::to_string(*server_major)) / tool;
    if (present(bundled)) return found(bundled);
  }
  if (present(tools / tool)) return found(tools / tool);
  // When a major was asked for, bundles of other majors are not tried. The tools folder and the
  // search path still are, and nothing there checks the version of what is found.
  if (!server_major) {
    if (auto newest = newest_bundle(tools, engine, tool)) return found(*newest);
  }
  if (auto on_path = find_program_on_path(tool)) return found(*on_path);
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    if (present(fs::path(dir) / tool)) return found(fs::path(dir) / tool);
  }
  throw make_app_error(ErrorCode::BACKUP_003,
                       "CLI tool '" + std::string(tool) + "' not found for " + std::string(engine));
}

std::optional<std::string> cli_tool_version_output(const fs::path& path) {
  CliProcessRequest request;
  request.program = path.string();
  request.arguments = {"--version"};
  request.deadline = std::chrono::steady_clock::now() + kToolRunLimit;
  // The exit code is not examined: whatever a tool printed is returned even if it reported
  // failure. Only a ProcessError gives none.
  try {
    CliProcessOutput out = run_cli_process(request);
    return out.stdout_text + out.stderr_text;
  } catch (const ProcessError&) {
    return std::nullopt;
  }
}

std::optional<std::string> get_cli_tool_version(const fs::path& path, std::string_view tool) {
  const std::optional<std::string> output = cli_tool_version_output(path);
  if (!output) return std::nullopt;
  return parse_tool_version(*output, tool);
}

std::optional<std::string> parse_tool_version(std::string_view output, std::string_view tool) {
  std::vector<std::string> keywords;
  if (tool == "psql" || tool == "pg_dump" || tool == "pg_restore") {
    // The keywords are compared with the lowercased line, so they must be lowercase themselves.
    // For example "ver" matches "mysql  Ver 8.0.36", from which first_version takes "8.0.36".
    keywords = {"pg_dump", "pg_restore", "psql"};
  } else if (tool == "mysql" || tool == "mysqldump" || tool == "mariadb" || tool == "mariadb-dump") {
    keywords = {"ver", "distrib"};
  } else {
    keywords = {"version"};
  }
  const std::string lower_tool = lowered(tool);
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  // With <= an output that ends in a newline yields one last empty line, which holds no version.
  // Text without a final newline leaves through the break after its last line is stored.
  while (pos <= output.size()) {
    std::size_t nl = output.find('\n', pos);
    std::string_view line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  for (std::string_view line : lines) {
    const std::string l = lowered(line);
    bool qualifies = l.find(lower_tool) != std::string::npos;
    for (const std::string& k : keywords) qualifies = qualifies || l.find(k) != std::string::npos;
    if (!qualifies) continue;
    if (auto v = first_version(line)) return v;
  }
  // Reached when no qualifying line held a version, so a bare "1.2.3" is still accepted.
  for (std::string_view line : lines) {
    if (auto v = first_version(line)) return v;
  }
  return std::nullopt;
}

CliToolStatus locate_tool_status(CliManager& manager, std::string_view family, const std::vector<std::string>& tools,
                                 std::optional<std::uint32_t> server_major) {
  CliToolStatus status;
  status.database_type = std::string(family);
  status.required_tools = tools;
  // With no tools there is nothing to look up, and the remaining fields keep their defaults;
  // front() below needs a non-empty list.
  if (tools.empty()) return status;
  status.tool_name = tools.front();
  try {
    const fs::path path = find_cli_tool(manager, family, status.tool_name, server_major);
    status.path = path.string();
    // The version may stay empty for a tool that exists but does not run or prints none; its
    // status is still Found.
    status.version = get_cli_tool_version(path, status.tool_name);
    status.status = CliToolInstallStatus::Found;
  } catch (const AppError& e) {
    // Only the "not found" error of find_cli_tool becomes a status; other errors go on to the
    // caller.
    if (!e.is(ErrorCode::BACKUP_003)) throw;
    status.status = CliToolInstallStatus::NotFound;
  }
  return status;
}

}  // namespace qv
