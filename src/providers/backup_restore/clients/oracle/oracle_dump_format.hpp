#pragma once
// The Oracle logical dump: a fixed comment header, then framed statements. Each frame is
// "--@@ORA-STMT bytes=<N>\n", exactly N bytes of statement text and "\n", so a statement may hold
// anything (line breaks, semicolons, PL/SQL, the marker itself) and a restore never splits SQL.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::ora {

inline constexpr std::string_view kDumpHeader =
    "-- Quorvanta Oracle logical dump (issue #599)\n"
    "-- Best-effort logical export: per-table SELECTs are NOT a consistent snapshot\n"
    "-- under concurrent writes. Objects are owner-qualified; restore recreates them in\n"
    "-- their own schemas (each target user must already exist). DDL auto-commits, so a\n"
    "-- failed restore is non-atomic.\n";
inline constexpr std::string_view kFrameMarker = "--@@ORA-STMT bytes=";

// Buffered writer of a dump file (8192 bytes). Throws AppError BACKUP_001 "Failed to write
// backup file: <error>" on any write failure.
class DumpWriter {
 public:
  explicit DumpWriter(std::FILE* file);  // not owned
  void write_header();
  void write_statement_frame(std::string_view text);
  void flush();

 private:
  void put(std::string_view bytes);
  std::FILE* file_;
  std::string buffer_;
};

// What a read stops with: one of the fixed "dump: ..." reasons.
struct DumpFormatError {
  std::string reason;
};

// Reads the statements of a whole dump held in memory: the list (empty when no marker is found)
// or the reason it is malformed. Never a partial list.
std::variant<std::vector<std::string>, DumpFormatError> read_statement_frames(
    std::string_view content);

// The same rules over a file read front to back in pieces, handing each statement to `on_statement`
// as its frame is complete (a false answer stops the read). Memory is one statement and one
// read buffer. Answers the number of statements, or the reason; a read error of the file is
// reported as the reason "read failed: <error>". `max_statement` bounds one statement's size
// ("dump: statement larger than <n> bytes").
using StatementSink = std::function<bool(std::string&& statement)>;
std::variant<std::uint64_t, DumpFormatError> stream_statement_frames(
    std::FILE* file, const StatementSink& on_statement, std::uint64_t max_statement = 1ull << 30);

}  // namespace qv::ora
