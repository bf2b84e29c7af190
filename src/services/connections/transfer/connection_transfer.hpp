#pragma once
// Moving connections between installations: the password-sealed export of all connections, one
// group's subtree or one connection (with their groups and the tags they use), and the merging
// import of such a file under a conflict strategy.
//
// Holds no state of its own; every call reads fresh snapshots of the catalogue. Thread-safety: as
// the connection and tag services it calls.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/strict_json.hpp"

namespace qv {

class ConnectionService;
class TagRepository;

struct ExportScope {
  enum class Kind { All, Group, Connection };
  Kind kind = Kind::All;
  std::string id;  // the group's or the connection's id
};

// {"type":"all"} | {"type":"group","groupId":…} | {"type":"connection","connectionId":…};
// throws JsonReadError with the reader's text.
ExportScope read_export_scope(const Json& value);

enum class ImportStrategy : std::uint8_t { Skip, Overwrite, KeepBoth };

namespace strict {
template <>
struct EnumTexts<ImportStrategy> {
  static constexpr std::array<std::string_view, 3> texts{"skip", "overwrite", "keep_both"};
};
}  // namespace strict

struct ConnectionImportResult {
  std::uint32_t connections_imported = 0;
  std::uint32_t connections_skipped = 0;
  std::uint32_t connections_overwritten = 0;
  std::uint32_t groups_created = 0;
  std::uint32_t tags_imported = 0;
  std::vector<std::string> warnings;
};
Json to_json(const ConnectionImportResult& result);

class ConnectionTransferService {
 public:
  ConnectionTransferService(std::shared_ptr<ConnectionService> connections, std::shared_ptr<TagRepository> tags);

  // The file text. VALID_001 for an empty password: the file would carry every secret in a form
  // anyone can open.
  std::string export_encrypted(const ExportScope& scope, const std::string& password) const;

  // Nothing is stored unless the file opens; then tags, groups and connections are merged one by
  // one, each failure a warning. An overwrite keeps the connection's read-only flag and agent
  // exposure; new connections are never exposed to agents; an overwrite that points the
  // connection at another target drops every stored secret the file does not carry.
  ConnectionImportResult import_encrypted(std::string_view file_text, const std::string& password,
                                          ImportStrategy strategy) const;

 private:
  std::shared_ptr<ConnectionService> connections_;
  std::shared_ptr<TagRepository> tags_;
};

}  // namespace qv
