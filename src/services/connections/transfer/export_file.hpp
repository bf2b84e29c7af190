#pragma once
// The connection export file: a readable JSON envelope (format version, time, producer,
// encryption parameters) around the AES-256-GCM sealed payload of connections, groups and tags.
// The key is always PBKDF2-HMAC-SHA256 over the password with 100000 iterations; the reader takes
// only `salt` and `iv` from the file. Pure and thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace qv {

struct ExportEncryption {
  std::string algorithm;
  std::string kdf;
  std::uint32_t iterations = 0;
  std::string salt;
  std::string iv;
};

struct ExportEnvelope {
  std::uint32_t version = 1;
  std::optional<std::string> exported_at;
  std::optional<std::string> source;
  ExportEncryption encryption;
  std::string data;
};

struct ExportedTag {
  std::string id;
  std::string label;
  std::string color;
};

struct ExportedGroup {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  std::optional<std::string> parent_id;
  std::int32_t order = 0;
};

Json to_json(const ExportedTag& tag);
Json to_json(const ExportedGroup& group);

// Seals the compact payload under the password (used byte for byte): fresh salt and nonce, the
// current time. ENC_001 "AES-GCM encrypt failed" when the payload cannot be sealed.
ExportEnvelope encrypt_export_payload(std::string_view payload, std::string_view password);
// The envelope in two-space indented form, members in the file's order.
std::string write_export_envelope(const ExportEnvelope& envelope);

// Opens a file: the payload text (valid UTF-8), or the first failure as an AppError (ENC_005 for
// an unreadable envelope, a newer version, bad Base64 or a nonce of the wrong length; ENC_002 for
// a failed tag check or a payload that is not UTF-8).
std::string open_export_file(std::string_view text, std::string_view password);

// The "exportedAt" form: "2026-01-02T03:04:05.120+00:00" (a fraction only when not zero).
std::string export_time_text(std::int64_t unix_nanoseconds);

}  // namespace qv
