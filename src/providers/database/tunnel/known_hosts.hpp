#include "support/text/base64.hpp"
#pragma once
// Trust in SSH host keys, kept in the user's OpenSSH known-hosts file (~/.ssh/known_hosts):
// lookup of a server key (plain and hashed host names), its SHA-256 fingerprint, and appending a
// key the user trusted.
//
// Lines are read as the OpenSSH tools read them: fields separated by runs of spaces and tabs,
// leading blanks ignored; host patterns are hashed names ("|1|salt|hash" only), or globs ("*",
// "?") compared without ASCII case, where a matching "!" pattern rules the line out. A key named
// by an "@revoked" line for the host is Revoked whatever else the file says; an entry of the same
// type with another key is Changed even beside a line that cannot be read; otherwise such a line
// for the host (no key, or one that does not decode) makes the lookup Failed; entries of other
// types only are Changed. "@cert-authority" lines never match. Thread-safety: free functions
// without state; the file is read at every lookup.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// A public key in SSH wire form: the blob, and its type name read from the blob
// ("ssh-ed25519", "ecdsa-sha2-nistp256", ...).
struct SshPublicKey {
  std::string type;
  std::string blob;
};

enum class KnownHostStatus : std::uint8_t { Trusted, Changed, Unknown, Failed, Revoked };

// The type name at the start of a key blob, when the blob is a sequence of length-prefixed
// strings that ends exactly at its end.
std::optional<std::string> parse_public_key_blob(std::string_view blob);

// The name under which a host is recorded: "host" on port 22, else "[host]:port".
std::string known_host_name(std::string_view host, std::uint16_t port);

// $HOME/.ssh/known_hosts ($HOME when set and not empty, else the user database's home).
std::optional<std::filesystem::path> known_hosts_path();

// Lookup in a given file / the user's file. As ssh decides: a key recorded for the host is
// Trusted; a host with entries of the key's type that all differ, or with entries of other types
// only, has Changed; a host without entries is Unknown.
KnownHostStatus lookup_known_host_key_in(const std::filesystem::path& file, std::string_view host,
                                         std::uint16_t port, const SshPublicKey& key);
KnownHostStatus lookup_known_host_key(std::string_view host, std::uint16_t port, const SshPublicKey& key);

// The key types recorded for the host (not by "@revoked" lines, keys that decode), in file order
// without repeats; none when the file cannot be read.
std::vector<std::string> recorded_host_key_types_in(const std::filesystem::path& file, std::string_view host,
                                                    std::uint16_t port);
std::vector<std::string> recorded_host_key_types(std::string_view host, std::uint16_t port);

// The host-key algorithms a client offers, ordered as ssh orders them: those whose key type is
// recorded first, then the others, each group in ssh's order (ed25519, ECDSA P-256/384/521,
// RSA with SHA-512/256), so that the server signs with a recorded type whenever it has one.
std::string host_key_algorithms_for(const std::vector<std::string>& recorded);

// "SHA256:" and the unpadded Base64 of the blob's SHA-256 digest.
std::string sha256_fingerprint(const SshPublicKey& key);

// Appends "name type base64\n" (after a "\n" when the file does not end with one). Missing
// directories are created 0700, a new file 0600; links and non-regular files are refused.
// Throws std::runtime_error on failure.
void remember_host_key_in(const std::filesystem::path& file, std::string_view host, std::uint16_t port,
                          const SshPublicKey& key);
void remember_host_key(std::string_view host, std::uint16_t port, const SshPublicKey& key);

// Why a key could not be appended to the file (a link, not a regular file, not writable, no
// directory for it), checked as remember_host_key_in opens it; none when it can be.
std::optional<std::string> known_hosts_write_problem_in(const std::filesystem::path& file);
std::optional<std::string> known_hosts_write_problem();

// Standard Base64 with "=" padding; the decoder skips CR and LF and refuses anything else
// outside the alphabet.

}  // namespace qv
