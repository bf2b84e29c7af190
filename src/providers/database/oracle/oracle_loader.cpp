/*
 * Loads the Oracle client library on first demand and hands the same context to later callers. A
 * request is reduced to a canonical folder, then compared under g_load_mutex with the folder
 * already loaded. The first load fills g_loaded_dir and g_context together; a later request either
 * matches that folder and shares the context, or fails with CONN_014. The major is checked after
 * the folder, on the first load and on reuse alike.
 */
#include "providers/database/oracle/oracle_loader.hpp"

#include <mutex>

#include <fmt/format.h>

#include "providers/database/oracle/oracle_errors.hpp"
#include "providers/database/oracle/oracle_settings.hpp"
#include "support/errors/errors.hpp"

namespace qv::ora {

namespace fs = std::filesystem;

namespace {

std::mutex g_load_mutex;
// Guarded by g_load_mutex; set once by the first successful load.
std::optional<fs::path> g_loaded_dir;
std::shared_ptr<ClientContext> g_context;

// Used when the library already has a context that this code did not create, so the folder it came
// from is unknown and only the requested one can be named.
AppError elsewhere_error(const fs::path& dir) {
  AppError e = make_app_error(ErrorCode::CONN_014,
                              fmt::format("Oracle Instant Client was already loaded elsewhere in this process. Restart "
                                          "Quorvanta to connect with the client at {}.",
                                          dir.string()));
  e.add_context("requested_client_dir", dir.string());
  return e;
}

}  // namespace

// Compares the major a connection asked for with the one really loaded. A request of 19 against a
// loaded 23 throws CONN_001, while no request, or a version that cannot be read, lets the
// connection go on.
void check_loaded_client_version(ClientContext& context, std::optional<std::uint32_t> requested, const fs::path& dir) {
  if (!requested) return;
  std::optional<ClientVersion> v;
  try {
    v = context.client_version();
  } catch (const OracleClientError&) {
    return;
  }
  // The sign is tested before the cast, because a negative version would turn into a huge unsigned
  // number and be reported as a mismatch.
  if (!v || v->version < 0 || static_cast<std::uint32_t>(v->version) == *requested) return;
  AppError e = make_app_error(
      ErrorCode::CONN_001,
      fmt::format("This connection selected Oracle Instant Client {0}, but the client loaded from {1} is version {2}. "
                  "Install or select the {0} client for this connection, or set the connection to use {2}. The "
                  "Instant Client loads once per process, so Quorvanta must be restarted before a different client "
                  "directory can be loaded.",
                  *requested, dir.string(), v->version));
  e.add_context("requested_client_major", std::to_string(*requested));
  e.add_context("loaded_client_major", std::to_string(v->version));
  e.add_context("client_dir", dir.string());
  e.add_context("loaded_client_version", fmt::format("{}.{}.{}.{}.{}", v->version, v->release, v->update,
                                                     v->port_release, v->port_update));
  throw e;
}

std::shared_ptr<ClientContext> init_oracle_client(const ClientLoadRequest& request) {
  if (!request.client_lib_dir) {
    throw make_app_error(ErrorCode::CONN_001,
                         "Oracle Instant Client is not installed - download the driver on the connection form before "
                         "connecting");
  }
  std::error_code ec;
  // Resolving links and relative parts makes two spellings of one folder compare equal below. It
  // also fails for a folder that does not exist.
  fs::path dir = fs::canonical(*request.client_lib_dir, ec);
  if (ec) {
    throw make_app_error(ErrorCode::CONN_001, fmt::format("Oracle Instant Client directory {} is unreadable: {}",
                                                          request.client_lib_dir->string(), ec.message()));
  }
  // Held through the load itself, so a second thread that connects meanwhile waits and then finds
  // g_loaded_dir set instead of loading again.
  std::lock_guard lock(g_load_mutex);
  if (!g_loaded_dir) {
    std::optional<fs::path> config_dir;
    // Prepared for the first load only, as it is handed to library.init. A later connection that
    // allows legacy authentication gets the existing context as it is.
    if (request.allow_legacy_auth) config_dir = legacy_auth_config_dir(dir, request.tns_admin_dir);
    if (dir.string().find('\0') != std::string::npos) throw oracle_init_error(dir, "invalid directory");
    ClientLibrary& library = client_library();
    if (library.context_initialised()) throw elsewhere_error(dir);
    std::shared_ptr<ClientContext> context;
    try {
      context = library.init(dir, config_dir);
    } catch (const OracleClientError& e) {
      // The library can also report an existing context during init itself, after the test above
      // has passed. That gets the same answer.
      if (e.context_already_initialised()) throw elsewhere_error(dir);
      throw oracle_init_error(dir, e.text());
    }
    // Recorded before the version check, because the library stays loaded even when that check
    // throws. A later request for the same folder with the matching major then succeeds. A failed
    // init leaves both globals unset.
    g_loaded_dir = dir;
    g_context = context;
    check_loaded_client_version(*context, request.requested_major, dir);
    return context;
  }
  if (dir == *g_loaded_dir) {
    check_loaded_client_version(*g_context, request.requested_major, *g_loaded_dir);
    return g_context;
  }
  // The short message with version numbers needs a major for both folders; if either has none, the
  // message names the two paths.
  auto loaded_major = managed_client_major(*g_loaded_dir);
  auto requested_major = managed_client_major(dir);
  std::string message =
      loaded_major && requested_major
          ? fmt::format("This session already loaded Oracle Instant Client {}. Restart Quorvanta to connect with {}.",
                        *loaded_major, *requested_major)
          : fmt::format("This session already loaded the Oracle Instant Client at {}. Restart Quorvanta to connect "
                        "with the client at {}.",
                        g_loaded_dir->string(), dir.string());
  AppError e = make_app_error(ErrorCode::CONN_014, std::move(message));
  e.add_context("loaded_client_dir", g_loaded_dir->string());
  e.add_context("requested_client_dir", dir.string());
  throw e;
}

// Clears the two globals but not the library's own state. If the library still reports a context,
// the next load ends in elsewhere_error.
void reset_loaded_client_for_tests() {
  std::lock_guard lock(g_load_mutex);
  g_loaded_dir.reset();
  g_context.reset();
}

}  // namespace qv::ora
