#pragma once
// Where a native client library lies: a folder the user chose, else the managed folder that
// driver downloads install into, else (when the DriverSpec allows) the absolute entries of the
// environment's path lists. Stateless; only checks files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// What a kind needs of a native client library.
struct DriverSpec {
  std::string driver_namespace;            // names the managed folder and the manifest entry
  std::vector<std::string> env_vars;       // searched as path lists, in order
  std::vector<std::string> library_names;  // a folder holding one of these holds the driver
  std::uint32_t major = 0;
  bool search_environment = false;
};

enum class DriverSource : std::uint8_t { ManagedSlot, UserSupplied, Environment };
std::string_view driver_source_name(DriverSource source);  // "managedSlot", ...

struct DriverLocation {
  std::filesystem::path dir;
  DriverSource source = DriverSource::ManagedSlot;
};

// base/"tools"/"{namespace}-{major}".
std::filesystem::path managed_driver_dir(const std::filesystem::path& base, const DriverSpec& spec);

// The folder holding the library (the candidate or its "lib"), or none. A chosen folder is the
// only one tried: when it is relative or lacks the library this throws AppError DRIVER_001.
// Empty and relative entries of the path lists are skipped: code is never loaded from the
// working directory.
std::optional<DriverLocation> locate_driver(const std::filesystem::path& base,
                                            const DriverSpec& spec,
                                            const std::optional<std::string>& chosen_dir);

}  // namespace qv
