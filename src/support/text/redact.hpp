#pragma once
// The one secret redactor. Every error text that can reach the window or a log passes it: the
// dispatcher's answers, stream and event error texts, history rows, provider connection errors.
//
// redact_secrets returns a copy of the text in which
// - each given secret of at least 3 bytes is "***", longer secrets first (so a secret inside
//   another is not left half-masked); shorter ones are skipped, since masking them would eat
//   ordinary letters of the message;
// - in every "scheme://user:password@host" (any scheme) the password is "***", the user name
//   kept; an empty password becomes "***" too. The user part ends at the first "@" before a "/"
//   or a blank; when the host that follows holds another "@" (a password with an unencoded "@"),
//   the user part runs to the last of them. A redis or rediss user part without ":" is a
//   password alone and becomes "***" whole; any other user part without ":" is a user name and
//   stays;
// - the value of every key password or pgpassword (at the start of a word) and of every key
//   tlsCertificateKeyFilePassword, in any letter case, written "key=value" (blanks around "="
//   allowed), is "***": a value in quotes or braces up to its closing character, any other up to
//   "&", "#" or a blank, and also up to ";" where the pairs are separated by it (the key follows
//   a ";") and up to a quote that closes one opened before the key; other punctuation is part of
//   the value (an empty value becomes "***" too). Other keys that end in
//   "password" (sslpassword, new_password) are not matched; their values go as given secrets.
// Everything else is copied byte for byte. Pure and thread-safe; never throws but for memory.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr std::string_view kRedactedSecret = "***";

std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets = {});
// The first step of redact_secrets alone: each given secret of at least 3 bytes is "***", longer
// secrets first; nothing else changes (for relayed text that is not an error message).
std::string mask_secret_values(std::string_view text, const std::vector<std::string>& secrets);

// A command line typed into a key-value console (words split at white space, quotes grouping)
// with the arguments that carry a password as "***": AUTH's last argument; the password after
// HELLO's AUTH and MIGRATE's AUTH (AUTH2: after the user name); the value of CONFIG SET for
// requirepass, masterauth and the TLS key passphrases; the ">" and "<" passwords and "#" and "!"
// hashes of ACL SETUSER. Any other text is returned unchanged. Redact the text that is stored or
// sent as an event; the command itself runs as typed.
std::string redact_command_secrets(std::string_view text);

// Texts shown to outside agents (their tools' error texts): every hit becomes "[redacted]".
inline constexpr std::string_view kRedactedText = "[redacted]";

struct ToolTextRedaction {
  std::vector<std::string> literals;  // plain, case-sensitive substrings (secrets, paths)
  std::vector<std::string> words;     // replaced only where no letter, digit or "_" touches them
  std::optional<std::uint16_t> port;  // ":5432", "port 5432", "port=5432" in any case
};

// Drops items shorter than 2 bytes once trimmed (keeping the untrimmed text), orders the rest
// longest first (stable) and drops later duplicates.
std::vector<std::string> prepare_redaction_list(std::vector<std::string> items);

// The literals, then the words, then the port, then URLs, e-mail and user@host forms, absolute
// paths of two or more segments (with the one character before them), drive-letter paths, IPv4
// addresses and bracketed IPv6 addresses, each on the result of the step before. The lists are
// used as given (pass them through prepare_redaction_list). Never fails.
std::string redact_tool_text(const ToolTextRedaction& set, std::string_view text);

}  // namespace qv
