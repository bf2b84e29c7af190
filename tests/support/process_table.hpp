#pragma once
// The machine's processes as /proc shows them, for tests that follow a program's children.
#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace qv::test {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = 0;    // 'R', 'S', 'Z', ...
  std::string name;  // the command name of /proc/<pid>/stat (at most 15 characters)
};

// Every process now; one that ends while it is read is passed over.
std::vector<ProcessEntry> process_table();
// The processes named `name` whose parent is `parent`.
std::vector<pid_t> children_named(pid_t parent, const std::string& name);
// Every descendant of `root` (children, their children ...) named `name`.
std::vector<pid_t> descendants_named(pid_t root, const std::string& name);
// Present and not a zombie.
bool process_runs(pid_t pid);

// The local ports of the TCP sockets this process holds (IPv4 and IPv6).
std::set<int> own_tcp_ports();
// The ids in a Redis CLIENT LIST answer whose address is one of this process's sockets, so a
// test kills only its own connections while other test processes use the same server.
std::set<std::string> own_redis_client_ids(const std::string& client_list);

}  // namespace qv::test
