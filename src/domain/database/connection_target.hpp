#pragma once
// What the pool keeps to reach a connection again: the open tunnel (if any) and the preparer that
// produces a fresh target (new tunnel, new IAM token) for a rebuild.
#include <memory>
#include <string>

namespace qv {

// An open tunnel owned by the pool while its connection is registered. Destroying it closes the
// local listener and the session.
class ConnectionTunnel {
 public:
  virtual ~ConnectionTunnel() = default;
  // True once the forwarding has finished.
  virtual bool has_ended() const = 0;
};

struct PreparedTarget {
  std::string target;
  std::shared_ptr<ConnectionTunnel> tunnel;
};

// Produces a fresh preparation result for one connection. Holds a copy of the connection with
// its secrets; wipe() overwrites them and is called when the pool drops the preparer.
class ConnectionPreparer {
 public:
  virtual ~ConnectionPreparer() = default;
  virtual PreparedTarget prepare() = 0;  // throws AppError (SSH_001, IAM_001, ...)
  virtual void wipe() noexcept {}
};

}  // namespace qv
