#pragma once
// known_hosts spellings the OpenSSH tools read (blanks, markers, globs, negation, a line with no
// key), each with the lookup it gives for one host and key. Shared by the lookup table and by
// the check that ssh decides each one the same way against a real server.
#include <cstdint>
#include <string>
#include <vector>

#include "providers/database/tunnel/known_hosts.hpp"
#include "support/text/base64.hpp"

namespace qv::test {

struct KnownHostsSpelling {
  std::string name;
  std::string file;
  KnownHostStatus expected;
};

// `other`: a key of the same type as `key` that is not it. `host` is an address whose last
// character a "?" may stand for; `port` is not 22.
inline std::vector<KnownHostsSpelling> known_hosts_spellings(const std::string& host, std::uint16_t port,
                                                             const SshPublicKey& key, const SshPublicKey& other) {
  const std::string name = known_host_name(host, port);
  const std::string b64 = base64_encode(key.blob);
  const std::string plain = name + " " + key.type + " " + b64 + "\n";
  const std::string any_port = "[" + host + "]:*";
  const std::string one_char = "[" + host.substr(0, host.size() - 1) + "?]:" + std::to_string(port);
  return {
      {"@revoked with tabs", "@revoked\t" + name + "\t" + key.type + "\t" + b64 + "\n", KnownHostStatus::Revoked},
      {"@revoked with repeated spaces", "@revoked   " + name + "  " + key.type + "   " + b64 + "\n",
       KnownHostStatus::Revoked},
      {"@revoked after leading blanks", " \t @revoked " + plain, KnownHostStatus::Revoked},
      {"@revoked with tabs beside the plain line", plain + "@revoked\t" + name + "\t" + key.type + "\t" + b64 + "\n",
       KnownHostStatus::Revoked},
      {"@revoked for every port of the host", "@revoked " + any_port + " " + key.type + " " + b64 + "\n" + plain,
       KnownHostStatus::Revoked},
      {"@revoked for a ? pattern", "@revoked " + one_char + " " + key.type + " " + b64 + "\n",
       KnownHostStatus::Revoked},
      {"@revoked with the host negated", "@revoked *,!" + name + " " + key.type + " " + b64 + "\n" + plain,
       KnownHostStatus::Trusted},
      {"changed key recorded with tabs", name + "\t" + key.type + "\t" + base64_encode(other.blob) + "\n",
       KnownHostStatus::Changed},
      {"current key with tabs and leading blanks", "\t  " + name + "\t\t" + key.type + " " + b64 + "\n",
       KnownHostStatus::Trusted},
      {"host line for every port", any_port + " " + key.type + " " + b64 + "\n", KnownHostStatus::Trusted},
      {"host line for a ? pattern", one_char + " " + key.type + " " + b64 + "\n", KnownHostStatus::Trusted},
      {"host negated after a match", any_port + ",!" + name + " " + key.type + " " + b64 + "\n",
       KnownHostStatus::Unknown},
      {"another host negated", "!other.example," + any_port + " " + key.type + " " + b64 + "\n",
       KnownHostStatus::Trusted},
      {"host and key type but no key", name + " " + key.type + "\n", KnownHostStatus::Failed},
  };
}

}  // namespace qv::test
