#pragma once
// What the catalogue needs of the live side of connections: whether a connection is open, and
// closing it before its stored target changes or its row goes. The connection runtime installs
// its implementation at start-up; until then nothing is ever live and nothing is closed.
#include <string>

namespace qv {

class ConnectionRuntimeHooks {
 public:
  virtual ~ConnectionRuntimeHooks() = default;
  virtual bool is_connected(const std::string& /*id*/) { return false; }
  // Closes the live connection; throws AppError when it cannot (the caller then changes nothing).
  virtual void disconnect(const std::string& /*id*/) {}
};

}  // namespace qv
