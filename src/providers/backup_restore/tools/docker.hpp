#pragma once
// Docker container access for engines whose server writes its backup inside a local container:
// the container publishing a local port, copying a file out, running a command as root in it.
// Each runs the search path's "docker" through the process runner (argument lists, no shell).
// A container name that starts with "-" is never handed to docker (it would read as an option).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/errors/errors.hpp"

namespace qv {

// Empty, "localhost", "127.0.0.1", "0.0.0.0" or "::1" exactly.
bool is_local_host(std::string_view host);

// A container name docker can be given: not blank, no leading "-".
bool is_safe_container_name(std::string_view name);

// The given name when use_given_name and it is not blank (a name starting with "-" gives none);
// otherwise, for a local host, the one container whose published ports hold ":{port}->", found
// with "docker ps" within 3 seconds; none for every failure or when several containers match.
std::optional<std::string> find_docker_container_by_port(const std::optional<std::string>& given_name,
                                                         bool use_given_name, bool host_is_local,
                                                         std::string_view host, std::uint16_t port);

// "docker cp {container}:{path} {destination}". Failures carry the given code: "Failed to run
// `docker cp`: {error}" or "`docker cp` failed: {error output, trimmed}"; a container name with a
// leading "-" is refused with "Invalid container name".
void docker_copy_from_container(std::string_view container, std::string_view path_in_container,
                                std::string_view destination, ErrorCode code);

// "docker cp {source} {container}:{path}", with the failures of docker_copy_from_container.
void docker_copy_into_container(std::string_view source, std::string_view container,
                                std::string_view path_in_container, ErrorCode code);

// "docker exec -u 0 {container} {command...}", best effort: every failure is ignored.
void docker_exec_as_root(std::string_view container, const std::vector<std::string>& command);

}  // namespace qv
