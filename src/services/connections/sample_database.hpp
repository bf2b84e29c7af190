#pragma once
// The sample SQLite database shipped with the program, and the user's private copy of it.
#include <filesystem>
#include <string>

namespace qv {

inline constexpr const char* kSampleDatabaseResource = "resources/quorvanta-sample.db";

// The program's resource directory: $QV_RESOURCE_DIR when set, otherwise "share/quorvanta" beside
// the directory that holds the executable (<prefix>/bin/quorvanta -> <prefix>/share/quorvanta).
std::filesystem::path resolve_resource_dir();

// Makes sure <data_dir>/samples/quorvanta-sample.db exists, copying it from the resource when
// nothing is there yet, and returns its path. An existing entry is never touched. The copy is
// written to a temporary file and renamed into place, so a failed copy never looks like a sample.
// Failures are SYS_001 with their own messages.
std::string ensure_sample_db(const std::filesystem::path& resource_dir, const std::filesystem::path& data_dir);

}  // namespace qv
