#pragma once
// Loading the Oracle client once per process: the connection threads call init_oracle_client
// before they connect. The first successful load fixes the client directory for the process;
// later connections must name the same directory (CONN_014 otherwise) and every connection that
// asks for a major has it checked against the loaded client.
//
// Thread-safety: init_oracle_client serialises itself on the process-wide client-load lock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "providers/database/oracle/oracle_client.hpp"

namespace qv::ora {

struct ClientLoadRequest {
  std::optional<std::filesystem::path> client_lib_dir;
  std::optional<std::filesystem::path> tns_admin_dir;
  std::optional<std::uint32_t> requested_major;
  bool allow_legacy_auth = false;
};

// The process's client context. Throws AppError (CONN_001, CONN_014).
std::shared_ptr<ClientContext> init_oracle_client(const ClientLoadRequest& request);
void check_loaded_client_version(ClientContext& context, std::optional<std::uint32_t> requested_major,
                                 const std::filesystem::path& dir);
// Forgets the loaded client (tests that install a fresh fake library only).
void reset_loaded_client_for_tests();

}  // namespace qv::ora
