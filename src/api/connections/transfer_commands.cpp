// IPC commands of connection transfer: the sealed export file and its merging import.
#include "api/commands.hpp"
#include "repositories/connections/tag_repository.hpp"
#include "services/app_services.hpp"
#include "services/connections/connection_service.hpp"
#include "services/connections/transfer/connection_transfer.hpp"

namespace qv {

namespace {

// Built anew for each call, so the service object carries nothing from one command to the next;
// the connections and the database behind it are shared.
ConnectionTransferService transfer(CallContext& c) {
  auto services = c.services();
  return ConnectionTransferService(services->connections, std::make_shared<TagRepository>(services->db));
}

}  // namespace

void register_connection_transfer_commands(CommandTable& t) {
  t.add("connections_export", RunMode::Task, [](CallContext& c) -> Json {
    auto raw = c.arg<Json>("scope");
    ExportScope scope;
    // A scope that cannot be read must fail as an argument: left alone, a plain exception would be
    // answered by the dispatcher as an internal error. fail_arg does not return, so scope is
    // filled beyond this block.
    try {
      scope = read_export_scope(raw);
    } catch (const std::exception& e) {
      c.fail_arg("scope", e.what());
    }
    auto password = c.arg<std::string>("password");
    return transfer(c).export_encrypted(scope, password);
  });
  t.add("connections_import", RunMode::Task, [](CallContext& c) -> Json {
    auto text = c.arg<std::string>("envelopeJson");
    auto password = c.arg<std::string>("password");
    // Decoded before the import starts, so an unreadable strategy leaves the stored connections
    // untouched.
    auto strategy = c.arg<ImportStrategy>("strategy");
    return to_json(transfer(c).import_encrypted(text, password, strategy));
  });
}

}  // namespace qv
