/*
 * Turns a configuration into its URL by calling the form function in the engine's registry row,
 * and throws when that row has none.
 */
#include "providers/database/factory/connection_urls.hpp"

#include "support/errors/errors.hpp"

namespace qv {

std::string build_connection_url(DatabaseType type, const ConnectionConfig& config) {
  const EngineInfo& engine = engine_for(type);
  if (engine.url_form == nullptr) {
    throw make_app_error(ErrorCode::RES_003,
                         "Connection string not implemented for " + std::string(engine.display_name));
  }
  return engine.url_form(engine, config);
}

}  // namespace qv
