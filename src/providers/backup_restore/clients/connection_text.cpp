/*
 * Looks up the engine's row for the connection's type and lets its own function write the text,
 * refusing engines without one.
 */
#include "providers/backup_restore/clients/connection_text.hpp"

#include "domain/backup_restore/url_database.hpp"
#include "providers/database/factory/engine_registry.hpp"
#include "support/errors/errors.hpp"

namespace qv {

std::string connection_text(const BackupConnection& connection) {
  const EngineInfo& engine = engine_for(connection.config.type);
  if (engine.url_form == nullptr) {
    throw make_app_error(ErrorCode::RES_003,
                         "Connection string not implemented for " + std::string(engine.display_name));
  }
  std::string text = engine.url_form(engine, connection.config);
  // Without a named database the form's text is returned unchanged, keeping whatever database the
  // configuration gave it.
  if (!connection.database) return text;
  return with_url_database(text, *connection.database);
}

}  // namespace qv
