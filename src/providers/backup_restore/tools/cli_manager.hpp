#pragma once
// Where the engines' command-line tools are found, and their versions.
//
// One CliManager per application, shared by the backup clients and the tool commands. The
// resolved cache (cache key -> path) and the path overrides (override key -> path, written by the
// tool configuration commands) each sit behind their own read-write lock, taken for one lookup
// or one change and never held across a file-system check or a child process.
//
// Keys: cache "{engine}:{major}:{tool}" with a server major, "{engine}:{tool}" without;
// override always "{engine}:{tool}". The tools folder is {data dir}/tools; a versioned bundle is
// tools/{engine}-{major}/{tool}.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/backup_restore/backup_provider.hpp"

namespace qv {

class CliManager {
 public:
  explicit CliManager(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path tools_dir() const { return data_dir_ / "tools"; }

  static std::string cache_key(std::string_view engine, std::string_view tool, std::optional<std::uint32_t> major);
  static std::string override_key(std::string_view engine, std::string_view tool);

  std::optional<std::filesystem::path> cached(const std::string& key) const;
  void remember(const std::string& key, const std::filesystem::path& path);
  // Forgets every resolved path (after a tool bundle was installed).
  void clear_cache();
  // Forgets "{engine}:{tool}" and every "{engine}:…:{tool}" entry (after a custom path changed).
  void forget_tool(std::string_view engine, std::string_view tool);

  std::optional<std::string> path_override(const std::string& key) const;
  void set_path_override(const std::string& key, std::string path);
  void remove_path_override(const std::string& key);
  // Every override as (key, path), in the table's own order.
  std::vector<std::pair<std::string, std::string>> path_overrides() const;

 private:
  std::filesystem::path data_dir_;
  mutable std::shared_mutex cache_mutex_;
  std::unordered_map<std::string, std::filesystem::path> cache_;
  mutable std::shared_mutex overrides_mutex_;
  std::unordered_map<std::string, std::string> overrides_;
};

// A major version as a folder or manifest key writes it: decimal digits with one optional leading
// "+", leading zeros allowed, no overflow of 32 bits; none otherwise.
std::optional<std::uint32_t> parse_major(std::string_view text);

// The tool's path, searched in order: the cache; the override (when its path exists); with a
// major, the bundle {engine}-{major}; the tools folder itself; without a major, the bundles
// {engine}-{N} from the highest N down; the search path; /usr/local/bin, /usr/bin, /bin. Every hit is
// cached. BACKUP_003 "CLI tool '{tool}' not found for {engine}" when nothing is found (not
// cached).
std::filesystem::path find_cli_tool(CliManager& manager, std::string_view engine, std::string_view tool,
                                    std::optional<std::uint32_t> server_major);

// The version that `tool --version` prints (standard output then error output), or none when
// the tool cannot be run or prints none.
std::optional<std::string> get_cli_tool_version(const std::filesystem::path& path, std::string_view tool);
// What `tool --version` prints (standard output then error output); none when it cannot be run.
std::optional<std::string> cli_tool_version_output(const std::filesystem::path& path);

// The first "N.N[.N]" of the first line that names the tool or one of its keywords; else the
// first one anywhere; else none.
std::optional<std::string> parse_tool_version(std::string_view output, std::string_view tool);

// The status of a kind's tools: its primary (first) tool located, with its version.
CliToolStatus locate_tool_status(CliManager& manager, std::string_view family, const std::vector<std::string>& tools,
                                 std::optional<std::uint32_t> server_major);

}  // namespace qv
