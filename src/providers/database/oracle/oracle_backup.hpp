#pragma once
// The data part of an Oracle logical dump: one SELECT over a table, each row turned into an
// "INSERT INTO <target> VALUES (...)" statement of Oracle literals, handed on in chunks over a
// channel while the backup client writes them out. It runs on the backup connection's own
// thread (the BackupRows request of oracle_connection.hpp); the literal rules are pure
// functions.
//
// Thread-safety: the request's cancel flag and chunk channel are shared with the backup client;
// everything else belongs to the connection thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "providers/database/oracle/oracle_client.hpp"
#include "runtime/channel.hpp"
#include "support/errors/errors.hpp"

namespace qv::ora {

// How a value of the type is written: 0 number text, 1 quoted string, 2 N-quoted string,
// 3 binary float or double, 4 DATE, 5 TIMESTAMP, 6 RAW; 255 not exportable.
std::uint8_t backup_value_class(OracleType type);
inline constexpr std::uint8_t kNotExportable = 255;

// Between single quotes, each single quote doubled.
std::string quote_oracle_string(std::string_view text);

// The literals of one row joined by ", ". Throws AppError: BACKUP_001 for a missing or
// unreadable value, RES_003 for a column that cannot be exported (even when it is NULL).
std::string render_backup_row(const Row& row, const std::vector<ColumnInfo>& columns);
// The same, appended to `out`.
void append_backup_row(std::string& out, const Row& row, const std::vector<ColumnInfo>& columns);

// A chunk of finished statements kept back to back in one buffer: one allocation per chunk, not
// per row, and none freed row by row on the receiving thread.
class BackupChunk {
 public:
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;
    const_iterator(const BackupChunk* chunk, std::size_t i) : chunk_(chunk), i_(i) {}
    std::string_view operator*() const { return (*chunk_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const const_iterator& other) const { return i_ == other.i_; }

   private:
    const BackupChunk* chunk_;
    std::size_t i_;
  };

  BackupChunk() = default;
  BackupChunk(std::initializer_list<std::string_view> statements) {
    for (std::string_view s : statements) push_back(s);
  }
  void reserve(std::size_t statements, std::size_t bytes) {
    ends_.reserve(statements);
    text_.reserve(bytes);
  }
  void push_back(std::string_view statement) {
    text_.append(statement);
    ends_.push_back(text_.size());
  }
  // The buffer to append the next statement to; end_statement() closes it.
  std::string& open_statement() { return text_; }
  void end_statement() { ends_.push_back(text_.size()); }
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::size_t bytes() const { return text_.size(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(from, ends_[i] - from);
  }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, ends_.size()}; }
  bool operator==(const BackupChunk&) const = default;

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};
using BackupChunkChannel = BoundedChannel<BackupChunk>;

// The producing end of a job's chunk channel: closed when the job is done with it, also when
// the job is refused or dropped unrun.
class ChunkSender {
 public:
  explicit ChunkSender(std::shared_ptr<BackupChunkChannel> channel) : channel_(std::move(channel)) {}
  ChunkSender(ChunkSender&&) noexcept = default;
  ChunkSender& operator=(ChunkSender&&) noexcept = default;
  ~ChunkSender() { close(); }
  // False once the receiving side is gone.
  bool send(BackupChunk chunk) { return channel_->send(std::move(chunk)); }
  void close() {
    if (channel_) channel_->close();
  }

 private:
  std::shared_ptr<BackupChunkChannel> channel_;
};

struct BackupRowsJob {
  ChunkSender chunks;
  std::string select_sql;                      // run without binds
  std::string target_table;                    // written after "INSERT INTO " as it is
  std::shared_ptr<std::atomic<bool>> cancel;   // set by the backup client to stop cleanly
  std::size_t rows_per_chunk = 0;              // 0 counts as 1
};

// Runs the job on the open connection: the number of rows exported (also when the cancel flag
// or a gone receiver stopped it), or throws AppError. Chunks already sent stay sent.
std::uint64_t export_backup_rows(Connection& conn, BackupRowsJob& job);

class ConnHandle;
// Sends the job to the connection's thread and waits for its answer. Throws AppError.
std::uint64_t backup_rows(ConnHandle& handle, BackupRowsJob job);

}  // namespace qv::ora
