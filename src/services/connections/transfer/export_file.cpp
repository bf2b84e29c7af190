/*
 * Seals a payload under a password into a JSON envelope and opens such a file again. Sealing
 * derives a key from the password and a fresh salt, encrypts, and keeps salt, nonce and ciphertext
 * as Base64 in an ExportEnvelope that write_export_envelope turns into text. Opening runs the
 * other way and stops at the first failure, with the cheap checks ahead of the key derivation. The
 * field tables drive parsing only, while the writer names its members by hand, so a changed member
 * needs both edited.
 */
#include "services/connections/transfer/export_file.hpp"

#include <openssl/crypto.h>

#include <array>
#include <chrono>

#include "domain/connections/connection_config.hpp"
#include "support/crypto/password_seal.hpp"
#include "support/crypto/strict_base64.hpp"
#include "support/errors/errors.hpp"
#include "support/strict_json.hpp"
#include "support/text/unicode.hpp"
#include "support/time.hpp"

namespace qv {

namespace strict {
template <>
struct RecordSpec<ExportEncryption> {
  static constexpr std::string_view name = "ExportEncryption";
  static const auto& fields() {
    static const std::array kFields{required_field<&ExportEncryption::algorithm>("algorithm"),
                                    required_field<&ExportEncryption::kdf>("kdf"),
                                    required_field<&ExportEncryption::iterations>("iterations"),
                                    required_field<&ExportEncryption::salt>("salt"),
                                    required_field<&ExportEncryption::iv>("iv")};
    return kFields;
  }
};
template <>
struct RecordSpec<ExportEnvelope> {
  static constexpr std::string_view name = "ExportEnvelope";
  static const auto& fields() {
    // Only the time and the source may be absent; open_export_file reads neither.
    static const std::array kFields{required_field<&ExportEnvelope::version>("version"),
                                    optional_field<&ExportEnvelope::exported_at>("exportedAt"),
                                    optional_field<&ExportEnvelope::source>("source"),
                                    required_field<&ExportEnvelope::encryption>("encryption"),
                                    required_field<&ExportEnvelope::data>("data")};
    return kFields;
  }
};
}  // namespace strict

namespace {

// Overwrites the key when the scope ends, also when an exception leaves it. It holds a reference,
// so declare it after the key: it is then destroyed first, while the key's bytes still exist. A
// plain memset here could be optimised away.
struct KeyWipe {
  KeyBytes& key;
  ~KeyWipe() { OPENSSL_cleanse(key.data(), key.size()); }
};

}  // namespace

Json to_json(const ExportedTag& tag) {
  Json out = Json::object();
  out["id"] = tag.id;
  out["label"] = tag.label;
  out["color"] = tag.color;
  return out;
}

Json to_json(const ExportedGroup& group) {
  Json out = Json::object();
  out["id"] = group.id;
  out["name"] = group.name;
  strict::write_optional(out, "description", group.description);
  strict::write_optional(out, "color", group.color);
  strict::write_optional(out, "icon", group.icon);
  strict::write_optional(out, "parentId", group.parent_id);
  out["order"] = group.order;
  return out;
}

std::string export_time_text(std::int64_t unix_nanoseconds) {
  std::string text = format_store_time(UtcTime(std::chrono::nanoseconds(unix_nanoseconds)));
  // Only the first space, the one between date and time, changes: "2026-01-02 03:04:05.120+00:00"
  // becomes "2026-01-02T03:04:05.120+00:00".
  const auto space = text.find(' ');
  if (space != std::string::npos) text[space] = 'T';
  return text;
}

ExportEnvelope encrypt_export_payload(std::string_view payload, std::string_view password) {
  // Both must be new for each file: GCM loses its secrecy and its tag protection when a key and
  // nonce pair is used twice. They are no secrets and travel in the envelope, since opening needs
  // them.
  const std::string salt = secure_random_bytes(16);
  const std::string nonce = secure_random_bytes(kSealNonceLength);
  KeyBytes key = derive_password_key(password, salt);
  KeyWipe wipe{key};
  ExportEnvelope envelope;
  envelope.version = 1;
  envelope.exported_at = export_time_text(utc_now().time_since_epoch().count());
  envelope.source = "Quorvanta";
  envelope.encryption.algorithm = "aes-256-gcm";
  envelope.encryption.kdf = "pbkdf2";
  envelope.encryption.iterations = kPasswordKdfIterations;
  envelope.encryption.salt = strict_base64_encode(salt);
  envelope.encryption.iv = strict_base64_encode(nonce);
  envelope.data = strict_base64_encode(seal_aes_gcm(key, nonce, payload));
  return envelope;
}

std::string write_export_envelope(const ExportEnvelope& envelope) {
  Json encryption = Json::object();
  encryption["algorithm"] = envelope.encryption.algorithm;
  encryption["kdf"] = envelope.encryption.kdf;
  encryption["iterations"] = envelope.encryption.iterations;
  encryption["salt"] = envelope.encryption.salt;
  encryption["iv"] = envelope.encryption.iv;
  Json out = Json::object();
  out["version"] = envelope.version;
  // A missing time is written as an empty string, so the member is present in every file written
  // here.
  out["exportedAt"] = envelope.exported_at.value_or("");
  out["source"] = envelope.source.value_or("Quorvanta");
  out["encryption"] = std::move(encryption);
  out["data"] = envelope.data;
  try {
    return out.dump(2);
  } catch (const std::exception& e) {
    throw app_error_from_json_error(e);
  }
}

std::string open_export_file(std::string_view text, std::string_view password) {
  ExportEnvelope envelope;
  try {
    // Every parse failure becomes the same ENC_005; the reader's own detail is dropped.
    envelope = strict::read_text<ExportEnvelope>(text);
  } catch (const std::exception&) {
    throw make_app_error(ErrorCode::ENC_005, "malformed export file");
  }
  // Tested before any decoding, so a version 2 envelope that parses is reported as newer and not
  // as damaged.
  if (envelope.version > 1) throw make_app_error(ErrorCode::ENC_005, "export file is from a newer version");
  auto salt = strict_base64_decode(envelope.encryption.salt);
  if (!salt) throw make_app_error(ErrorCode::ENC_005, "Salt base64 decode failed");
  auto nonce = strict_base64_decode(envelope.encryption.iv);
  if (!nonce) throw make_app_error(ErrorCode::ENC_005, "IV base64 decode failed");
  auto data = strict_base64_decode(envelope.data);
  if (!data) throw make_app_error(ErrorCode::ENC_005, "Data base64 decode failed");
  // A wrong length is a malformed file (ENC_005); caught here, it cannot pass for a wrong
  // password.
  if (nonce->size() != kSealNonceLength) {
    throw make_app_error(ErrorCode::ENC_005, "IV must be " + std::to_string(kSealNonceLength) +
                                                       " bytes, got " + std::to_string(nonce->size()));
  }
  // The file's kdf, iterations and algorithm are informational: the parameters are fixed.
  KeyBytes key = derive_password_key(password, *salt);
  KeyWipe wipe{key};
  auto plain = open_aes_gcm(key, *nonce, *data);
  // The tag check fails alike for a wrong key and for altered bytes, so one message has to cover
  // both.
  if (!plain) throw make_app_error(ErrorCode::ENC_002, "wrong password or corrupted data");
  if (!is_valid_utf8(*plain)) throw make_app_error(ErrorCode::ENC_002, "decrypted payload is not valid UTF-8");
  // The string sits inside the optional, so without the move the whole payload would be copied.
  return std::move(*plain);
}

}  // namespace qv
