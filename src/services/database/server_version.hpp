#pragma once
// Which server version a live connection talks to.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

class DatabaseService;

// Never fails: every failure reads as no version.
std::optional<std::string> get_server_version(DatabaseService& service, const std::string& connection_id);
// The same under a deadline (6 s); a late answer is no version.
std::optional<std::string> server_version_with_timeout(
    const std::shared_ptr<DatabaseService>& service, const std::string& connection_id,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(6000));
// The first number of the text ("16.2" gives 16); none when absent or above 32 bits.
std::optional<std::uint32_t> parse_server_major(std::string_view text);

}  // namespace qv
