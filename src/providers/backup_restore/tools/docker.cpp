/*
 * Drives the docker command line to find the container behind a local port, copy files in or out,
 * and run a command inside. Each call builds an argument list with a deadline, and a container
 * name is checked by is_safe_container_name before it is used. Failures are treated in three ways:
 * the lookup returns none, the copies throw with the caller's error code, and the root command
 * carries on silently.
 */
#include "providers/backup_restore/tools/docker.hpp"

#include <chrono>
#include <algorithm>

#include "runtime/process_runner.hpp"
#include "support/text/unicode.hpp"

namespace qv {

namespace {

constexpr std::chrono::seconds kListLimit{3};
// Copies and commands inside a container may take long, but never for ever.
constexpr std::chrono::minutes kCommandLimit{30};

}  // namespace

bool is_local_host(std::string_view host) {
  return host.empty() || host == "localhost" || host == "127.0.0.1" || host == "0.0.0.0" || host == "::1";
}

bool is_safe_container_name(std::string_view name) {
  // The blank test has to run first, because front() on an empty view is undefined.
  return !is_white_space_only(name) && name.front() != '-';
}

std::optional<std::string> find_docker_container_by_port(const std::optional<std::string>& given_name,
                                                         bool use_given_name, bool host_is_local,
                                                         std::string_view host, std::uint16_t port) {
  if (given_name && use_given_name && !is_white_space_only(*given_name)) {
    // A name that is given but refused ends the lookup; it does not fall back to the search by
    // port.
    if (!is_safe_container_name(*given_name)) return std::nullopt;
    return *given_name;
  }
  if (!host_is_local || !is_local_host(host)) return std::nullopt;
  CliProcessRequest request;
  request.program = "docker";
  // One line per container, with a tab between the name and its published ports, which the loop
  // below splits on.
  request.arguments = {"ps", "--format", "{{.Names}}\t{{.Ports}}"};
  request.deadline = std::chrono::steady_clock::now() + kListLimit;
  CliProcessOutput out;
  try {
    out = run_cli_process(request);
  } catch (const ProcessError&) {
    return std::nullopt;
  }
  if (out.exit_code != 0) return std::nullopt;
  const std::string needle = ":" + std::to_string(port) + "->";
  std::vector<std::string> candidates;
  std::string_view text = out.stdout_text;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const std::size_t tab = line.find('\t');
    // A container that publishes no ports has nothing after the tab.
    if (tab == std::string_view::npos || tab + 1 >= line.size()) continue;
    if (line.substr(tab + 1).find(needle) == std::string_view::npos) continue;
    std::string name(trim_white_space(line.substr(0, tab)));
    // A name is kept once, so a repeated line does not look like a second container.
    if (std::find(candidates.begin(), candidates.end(), name) == candidates.end()) candidates.push_back(name);
  }
  // With two matches there is no way to tell which one serves the port, so none is returned rather
  // than a guess.
  if (candidates.size() != 1 || !is_safe_container_name(candidates.front())) return std::nullopt;
  return candidates.front();
}

namespace {

// The two messages tell apart a docker that could not be run and one that ran and returned a
// non-zero exit code.
void docker_copy(std::string source, std::string destination, ErrorCode code) {
  CliProcessRequest request;
  request.program = "docker";
  request.arguments = {"cp", std::move(source), std::move(destination)};
  request.deadline = std::chrono::steady_clock::now() + kCommandLimit;
  CliProcessOutput out;
  try {
    out = run_cli_process(request);
  } catch (const ProcessError& e) {
    throw make_app_error(code, std::string("Failed to run `docker cp`: ") + e.what());
  }
  if (out.exit_code != 0) {
    throw make_app_error(code, "`docker cp` failed: " + std::string(trim_white_space(out.stderr_text)));
  }
}

}  // namespace

void docker_copy_from_container(std::string_view container, std::string_view path_in_container,
                                std::string_view destination, ErrorCode code) {
  if (!is_safe_container_name(container)) throw make_app_error(code, "Invalid container name");
  docker_copy(std::string(container) + ":" + std::string(path_in_container), std::string(destination), code);
}

void docker_copy_into_container(std::string_view source, std::string_view container,
                                std::string_view path_in_container, ErrorCode code) {
  if (!is_safe_container_name(container)) throw make_app_error(code, "Invalid container name");
  docker_copy(std::string(source), std::string(container) + ":" + std::string(path_in_container), code);
}

void docker_exec_as_root(std::string_view container, const std::vector<std::string>& command) {
  if (!is_safe_container_name(container)) return;
  CliProcessRequest request;
  request.program = "docker";
  request.arguments = {"exec", "-u", "0", std::string(container)};
  // Each element stays an argument of its own after the container name, so spaces in a path do not
  // split it.
  request.arguments.insert(request.arguments.end(), command.begin(), command.end());
  request.deadline = std::chrono::steady_clock::now() + kCommandLimit;
  try {
    run_cli_process(request);
  } catch (const ProcessError&) {
    // A clean-up: a failure only leaves the file in the container.
  }
}

}  // namespace qv
