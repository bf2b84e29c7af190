/*
 * Builds and opens providers from registry rows. create_provider refuses unsupported kinds, picks
 * a construction path, connects, and only then wraps the provider in a handle, so callers never
 * receive an unopened one from it.
 */
#include "providers/database/factory/factory.hpp"

#include <fmt/format.h>

#include "support/errors/errors.hpp"

namespace qv {

bool is_unsupported_kind(DatabaseType type) { return engine_for(type).catalogue_only; }

AppError unsupported_kind_error(DatabaseType type) {
  return make_app_error(ErrorCode::SCHEMA_011, fmt::format("Database type '{}' is not yet supported",
                                                           database_type_name(type)));
}

// A kind is refused either by its catalogue flag or by having no construct function, so the
// pointer is not null when called.
std::unique_ptr<DatabaseProvider> construct_provider(DatabaseType type, const ProviderOptions& options) {
  const EngineInfo& engine = engine_for(type);
  if (engine.catalogue_only || engine.construct == nullptr) throw unsupported_kind_error(type);
  return engine.construct(options);
}

ProviderHandle create_provider(const CreateProviderRequest& request) {
  // An engine with a native client library (construct_native) has it located from the engine
  // options before anything is built.
  if (is_unsupported_kind(request.database_type)) throw unsupported_kind_error(request.database_type);
  ProviderOptions options = request.options ? *request.options : default_provider_options();
  const EngineInfo& engine = engine_for(request.database_type);
  // The native path needs both the row's function and engine options in the request; without
  // either, the ordinary constructor is used.
  std::unique_ptr<DatabaseProvider> provider =
      engine.construct_native != nullptr && request.engine_options
          ? engine.construct_native(options, *request.engine_options, request.base_dir)
          : construct_provider(request.database_type, options);
  // If this throws, the unique_ptr destroys the provider as the error passes through.
  provider->connect_with_config(request.target, options);
  return make_provider_handle(std::move(provider));
}

}  // namespace qv
