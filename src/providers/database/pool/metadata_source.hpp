#pragma once
// Where the column registry reads table metadata: one source per connection. PoolMetadataSource
// reads through the pool's live provider: on the locked provider inside an open transaction (the
// answer is then flagged), otherwise on a fork when the engine offers one.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "domain/database/provider_records.hpp"

namespace qv {

class ConnectionPool;

template <typename T>
struct SourceAnswer {
  MetadataAnswer<T> answer;
  bool in_transaction = false;
};

class ColumnMetadataSource {
 public:
  virtual ~ColumnMetadataSource() = default;
  // Throw AppError.
  virtual SourceAnswer<TableColumnDescriptor> load_descriptors(const std::string& database,
                                                               const std::string& table) = 0;
  virtual SourceAnswer<std::string> load_primary_key(const std::string& database,
                                                     const std::string& table) = 0;
  virtual std::optional<std::uint64_t> instance_token() const = 0;
};

class PoolMetadataSource : public ColumnMetadataSource {
 public:
  PoolMetadataSource(std::weak_ptr<ConnectionPool> pool, std::string connection_id)
      : pool_(std::move(pool)), connection_id_(std::move(connection_id)) {}

  SourceAnswer<TableColumnDescriptor> load_descriptors(const std::string& database,
                                                       const std::string& table) override;
  SourceAnswer<std::string> load_primary_key(const std::string& database,
                                             const std::string& table) override;
  std::optional<std::uint64_t> instance_token() const override;

 private:
  std::weak_ptr<ConnectionPool> pool_;
  std::string connection_id_;
};

}  // namespace qv
