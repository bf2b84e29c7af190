#include "providers/database/pool/metadata_source.hpp"

#include "support/errors/errors.hpp"
#include "providers/database/pool/connection_pool.hpp"

namespace qv {

namespace {

// The provider access for one read: the locked pooled provider, or a fork.
struct MetadataHandle {
  ProviderGuard guard;
  std::unique_ptr<DatabaseProvider> fork;
  bool in_transaction = false;

  DatabaseProvider& provider() { return fork ? *fork : *guard; }
};

MetadataHandle acquire_metadata_provider(const std::weak_ptr<ConnectionPool>& weak,
                                         const std::string& id) {
  auto pool = weak.lock();
  if (!pool) throw make_app_error(ErrorCode::CONN_008, "Connection pool is no longer available");
  ProviderHandle provider = pool->get_provider(id);
  MetadataHandle handle;
  handle.guard = provider->lock();
  if (handle.guard->in_transaction()) {
    handle.in_transaction = true;
    return handle;
  }
  if (auto fork = handle.guard->fork_shared()) {
    handle.fork = std::move(fork);
    handle.guard.release();
  }
  return handle;
}

}  // namespace

SourceAnswer<TableColumnDescriptor> PoolMetadataSource::load_descriptors(const std::string& database,
                                                                         const std::string& table) {
  MetadataHandle handle = acquire_metadata_provider(pool_, connection_id_);
  return {handle.provider().load_column_descriptors(database, table), handle.in_transaction};
}

SourceAnswer<std::string> PoolMetadataSource::load_primary_key(const std::string& database,
                                                               const std::string& table) {
  MetadataHandle handle = acquire_metadata_provider(pool_, connection_id_);
  return {handle.provider().primary_key_columns(database, table), handle.in_transaction};
}

std::optional<std::uint64_t> PoolMetadataSource::instance_token() const {
  auto pool = pool_.lock();
  if (!pool) return std::nullopt;
  ProviderHandle provider = pool->current_provider(connection_id_);
  if (!provider) return std::nullopt;
  return provider->instance_token();
}

}  // namespace qv
