/*
 * Reads /proc to answer two questions: which processes descend from a given one, and which TCP
 * ports and Redis connections belong to the calling process. The process queries filter a snapshot
 * from process_table, so their answer may be out of date as soon as it returns. The socket queries
 * join the process's open descriptors to the kernel's TCP tables by inode, then Redis's client
 * lines to those ports.
 */
#include "support/process_table.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_set>

namespace qv::test {

namespace {

// For "42 (a) b) S 7 ..." the name is "a) b", the state 'S' and the parent 7; close + 2 steps over
// the parenthesis and the space. False also covers a process that ended before its file was read.
bool read_entry(const std::filesystem::path& stat, ProcessEntry& out) {
  std::ifstream in(stat);
  std::string text;
  if (!std::getline(in, text)) return false;
  // The name may hold spaces and parentheses: it ends at the last ')'.
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= text.size()) return false;
  out.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  rest >> out.state >> out.parent;
  return !rest.fail();
}

}  // namespace

std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  // With ec, a directory that cannot be opened gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessEntry e;
    e.pid = static_cast<pid_t>(std::stol(pid));
    if (read_entry(entry.path() / "stat", e)) out.push_back(std::move(e));
  }
  return out;
}

std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  for (const ProcessEntry& e : process_table()) {
    if (e.parent == parent && e.name == name) out.push_back(e.pid);
  }
  return out;
}

// Walks one snapshot with a stack of parents still to expand. Children are followed whatever their
// name, so a match below a shell is found; `root` itself is not reported.
std::vector<pid_t> descendants_named(pid_t root, const std::string& name) {
  const std::vector<ProcessEntry> table = process_table();
  std::vector<pid_t> out;
  std::vector<pid_t> parents = {root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (const ProcessEntry& e : table) {
      if (e.parent != parent) continue;
      parents.push_back(e.pid);
      if (e.name == name) out.push_back(e.pid);
    }
  }
  return out;
}

bool process_runs(pid_t pid) {
  ProcessEntry e;
  // A zombie keeps its /proc entry until its parent reaps it, so the file's presence alone is not
  // enough.
  return read_entry("/proc/" + std::to_string(pid) + "/stat", e) && e.state != 'Z';
}

}  // namespace qv::test

namespace qv::test {

std::set<int> own_tcp_ports() {
  std::unordered_set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    // "socket:[12345]" has 14 characters: 8 are skipped and 14 - 9 = 5 are kept, giving "12345".
    if (!link_ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (fields.fail() || colon == std::string::npos || inodes.count(inode) == 0) continue;
      // The port is in hexadecimal: "0100007F:1F90" gives 8080.
      ports.insert(std::stoi(local.substr(colon + 1), nullptr, 16));
    }
  }
  return ports;
}

std::set<std::string> own_redis_client_ids(const std::string& client_list) {
  const std::set<int> ports = own_tcp_ports();
  std::set<std::string> ids;
  std::istringstream lines(client_list);
  std::string line;
  while (std::getline(lines, line)) {
    std::string id;
    // No port is -1, so a line without a usable address is never matched.
    int port = -1;
    std::istringstream fields(line);
    std::string field;
    while (fields >> field) {
      if (field.rfind("id=", 0) == 0) id = field.substr(3);
      // Matching at the start of the field keeps "laddr=", the server's side, from being taken for
      // the client's address.
      if (field.rfind("addr=", 0) == 0) {
        const auto colon = field.rfind(':');
        if (colon != std::string::npos) port = std::atoi(field.c_str() + colon + 1);
      }
    }
    if (!id.empty() && ports.count(port) != 0) ids.insert(id);
  }
  return ids;
}

}  // namespace qv::test
