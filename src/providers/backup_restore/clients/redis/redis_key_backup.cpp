/*
 * Copies the keys of one Redis database to a JSON file and back. A backup walks the keys with
 * SCAN, fetches DUMP and PTTL in pipelines and streams entries into a staged file, always writing
 * one batch while the server prepares the next. A restore loads and parses the whole file before
 * its first write, then sends RESTORE commands in batches and tracks whether the target has
 * changed, so that later errors can say so. Both open their session through connect(), and the
 * layout written by append_entry must stay readable through the RecordSpec.
 */
#include "providers/backup_restore/clients/redis/redis_key_backup.hpp"

#include <sys/stat.h>

#include <chrono>
#include <initializer_list>

#include <fmt/format.h>

#include "providers/backup_restore/clients/redis/key_name_set.hpp"
#include "providers/database/redis/redis_native_session.hpp"
#include "support/errors/errors.hpp"
#include "support/files/input_file.hpp"
#include "support/files/staged_file.hpp"
#include "support/json/json_text.hpp"
#include "support/strict_json.hpp"
#include "support/text/base64.hpp"
#include "support/text/redact.hpp"
#include "support/text/unicode.hpp"

namespace qv::strict {
// Tells the strict JSON reader how an entry maps to its members. The names must match those
// append_entry writes; "keyBase64" alone may be missing, since it is written only for keys that
// are not UTF-8.
template <>
struct RecordSpec<backup::KeyBackupEntry> {
  static constexpr std::string_view name = "KeyBackupEntry";
  static const auto& fields() {
    static const std::array kFields{required_field<&backup::KeyBackupEntry::key>("key"),
                                    required_field<&backup::KeyBackupEntry::data>("data"),
                                    required_field<&backup::KeyBackupEntry::ttl>("ttl"),
                                    optional_field<&backup::KeyBackupEntry::key_base64>("keyBase64")};
    return kFields;
  }
};
}  // namespace qv::strict

namespace qv::backup {
namespace {

using redis::NativeSession;
using redis::NativeSessionError;
using redis::RespType;
using redis::RespValue;
using Clock = std::chrono::steady_clock;

// Bounds a single exchange, not the whole run: deadline() is worked out anew for each call to the
// server.
constexpr auto kExchangeTimeout = std::chrono::seconds(120);
// SCAN treats COUNT as a hint, so a batch may hold more keys, fewer, or none while the cursor
// still goes on.
constexpr std::size_t kScanCount = 100;
constexpr std::size_t kRestoreBatch = 100;
// The largest backup file a restore reads.
constexpr std::uint64_t kMaxBackupFileBytes = 4ull << 30;

Clock::time_point deadline() { return Clock::now() + kExchangeTimeout; }

// Yields 0 when the file cannot be examined, so a finished job is not failed over its size figure.
std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Opens a session on the given database, which travels in the rebuilt URL. The caller passes the
// error code, so the same failure is BACKUP_001 for a backup and BACKUP_002 for a restore.
// Messages pass through redact_secrets because the URL they may quote can carry a password.
std::unique_ptr<NativeSession> connect(const std::string& url, const RedisTlsFiles& tls, unsigned database,
                                       ErrorCode code) {
  const RedisTarget target = parse_redis_target(url);
  std::optional<redis::NativeSettings> settings;
  try {
    settings.emplace(redis::NativeSettings::from_url(redis_target_url(target, database)));
    // A given CA verifies the server whatever the URL's fragment says.
    if (tls.ca_cert) settings->verify_with_ca(read_input_file(*tls.ca_cert, kMaxKeyFileBytes));
    // A certificate is of no use without its private key, so the pair is loaded only when both
    // paths are given.
    if (tls.client_cert && tls.client_key) {
      std::string cert = read_input_file(*tls.client_cert, kMaxKeyFileBytes);
      settings->present_client_certificate(std::move(cert), read_input_file(*tls.client_key, kMaxKeyFileBytes));
    }
  } catch (const std::exception& e) {
    throw make_app_error(code, redact_secrets(fmt::format("Failed to connect to Redis: {}", e.what())));
  }
  try {
    return NativeSession::open(*settings);
  } catch (const NativeSessionError& e) {
    throw make_app_error(code, redact_secrets(fmt::format("Failed to get Redis connection: {}", e.what())));
  }
}

// Also covers replies that are no error but have the wrong type, which have no error text of their
// own.
std::string reply_error_text(const RespValue& v) {
  if (v.is_error()) return v.text;
  return "unexpected reply";
}

// A SCAN reply: the next cursor and the keys.
bool read_scan(const RespValue& reply, std::string& cursor, std::vector<std::string>& keys) {
  // Redis sends a two-item array whose cursor is a string, not an integer. On false, cursor and
  // keys may already be partly overwritten, so the caller must not go on with them.
  if (reply.type != RespType::Array || reply.items.size() != 2 || !reply.items[0].is_string() ||
      !reply.items[1].is_aggregate()) {
    return false;
  }
  cursor = reply.items[0].text;
  keys.clear();
  for (const RespValue& k : reply.items[1].items) {
    if (!k.is_string()) return false;
    keys.push_back(k.text);
  }
  return true;
}

// The key is escaped as a JSON string; the two Base64 values go in as they are, because their
// alphabet has nothing JSON needs escaped. The separator comes before the entry, so no trailing
// comma is left when the array closes.
void append_entry(std::string& out, bool first, std::string_view key, std::string_view data_b64, std::int64_t ttl,
                  const std::optional<std::string>& key_b64 = std::nullopt) {
  out += first ? "\n" : ",\n";
  out += "  {\n    \"key\": ";
  json::append_string(out, key);
  out += ",\n    \"data\": \"";
  out += data_b64;
  out += "\",\n    \"ttl\": ";
  out += std::to_string(ttl);
  if (key_b64) {
    out += ",\n    \"keyBase64\": \"";
    out += *key_b64;
    out += '"';
  }
  out += "\n  }";
}

void report(const RedisProgressSink& sink, RedisProgress p) {
  // Calling an empty std::function throws, so a caller that wants no progress can pass an empty
  // sink.
  if (sink) sink(p);
}

// Returns an empty string on success and the error text otherwise, with ttl then set to -1,
// Redis's value for a key without expiry. An integer reply is passed on unchanged, including -2
// for a key that no longer exists.
std::string pttl_of(const RespValue& v, std::int64_t& ttl) {
  if (v.type == RespType::Integer) {
    ttl = v.integer;
    return {};
  }
  ttl = -1;
  return reply_error_text(v);
}

}  // namespace

RedisTarget parse_redis_target(std::string_view url) {
  RedisTarget t;
  std::string_view rest = url;
  if (rest.rfind("rediss://", 0) == 0) {
    rest.remove_prefix(9);
    t.tls = true;
  } else if (rest.rfind("redis://", 0) == 0) {
    rest.remove_prefix(8);
  }
  // Cut off before the other searches, so an '@', ':' or '/' inside the fragment cannot be
  // mistaken for a part of the address.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    t.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::string_view address = rest;
  // The last '@' ends the credentials, so a password may contain one: ":p@ss@h" gives "p@ss". The
  // password starts after the first colon, or is the whole part when there is no colon.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = rest.substr(0, at);
    address = rest.substr(at + 1);
    const auto colon = info.find(':');
    const std::string_view password = colon == std::string_view::npos ? info : info.substr(colon + 1);
    if (!password.empty()) t.password = std::string(password);
  }
  address = address.substr(0, address.find('/'));
  // Searching from the end keeps the colons of a bracketed IPv6 host together: "[::1]:6380" splits
  // into "[::1]" and 6380.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    t.host = std::string(address);
    return t;
  }
  t.host = std::string(address.substr(0, colon));
  std::string_view digits = address.substr(colon + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint32_t port = 0;
  // A port that is empty, longer than five digits, not numeric or above 65535 falls back to 6379,
  // so "70000" gives 6379 while "+6380" gives 6380. The loop may wrap on a long run of digits, but
  // ok is already false by then.
  bool ok = !digits.empty() && digits.size() <= 5;
  for (char c : digits) {
    if (c < '0' || c > '9') ok = false;
    else port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  t.port = ok && port <= 65535 ? static_cast<std::uint16_t>(port) : 6379;
  return t;
}

// Puts the parts back together as parse_redis_target took them. Password and fragment were never
// decoded, so any escapes in them come out unchanged.
std::string redis_target_url(const RedisTarget& target, unsigned database) {
  std::string url = target.tls ? "rediss://" : "redis://";
  if (target.password) url += ":" + *target.password + "@";
  url += fmt::format("{}:{}/{}", target.host, target.port, database);
  if (target.fragment) url += "#" + *target.fragment;
  return url;
}

std::optional<std::string> KeyBackupEntry::key_bytes() const {
  if (!key_base64) return key;
  return base64_decode_canonical(*key_base64, nullptr);
}

// Gives the same layout as the streamed backup because both build entries with append_entry;
// redis_key_backup writes the brackets itself, so a change to them belongs in both places.
std::string write_key_backup_json(const std::vector<KeyBackupEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    append_entry(out, i == 0, entries[i].key, entries[i].data, entries[i].ttl, entries[i].key_base64);
  }
  out += entries.empty() ? "]" : "\n]";
  return out;
}

std::vector<KeyBackupEntry> read_key_backup_json(std::string_view text) {
  return strict::read_text<std::vector<KeyBackupEntry>>(text);
}

std::optional<std::string> uncaptured_keys_warning(std::uint64_t failed) {
  if (failed == 0) return std::nullopt;
  return fmt::format("{} key(s) could not be captured (TYPE/PTTL/DUMP failed).", failed);
}

// Gives a text even when nothing failed. With flushed false, 2 failed and 10 in total it ends "was
// modified in place; 2 of 10 keys failed to restore."
std::string redis_restore_warning(bool flushed, std::uint64_t failed, std::uint64_t total) {
  return fmt::format(
      "Restore is not transactional: on failure the target database may be left partially modified. "
      "Redis restore is not atomic: the target DB was {}{} of {} keys failed to restore.",
      flushed ? "flushed then repopulated in place; " : "modified in place; ", failed, total);
}

// Runs one batch behind itself. Each round sends the commands of batch N plus the next SCAN,
// writes batch N-1 to the file, then reads the replies of batch N and parks them as pending. File
// work thus overlaps with server work, and the last batch is still pending when the loop ends.
RedisKeyBackupOutcome redis_key_backup(const RedisKeyBackupRequest& request, const RedisProgressSink& progress,
                                       const RedisCancelCheck& cancelled) {
  report(progress, {"Connecting to Redis...", 0, {}, {}, {}, false});
  auto conn = connect(request.url, request.tls, request.database, ErrorCode::BACKUP_001);

  std::optional<StagedFile> staged;
  try {
    // Opened before the first SCAN, so an output place that cannot be written ends the job before
    // any key is fetched.
    staged.emplace(StagedFile::beside(request.output_path));
  } catch (const StagedFileError& e) {
    throw make_app_error(ErrorCode::BACKUP_001, fmt::format("Failed to write backup file: {}", e.what()));
  }
  RedisKeyBackupOutcome outcome;
  std::uint64_t processed = 0;
  KeyNameSet seen;
  std::string cursor = "0";
  std::vector<std::string> keys;
  std::string chunk;
  std::string commands;
  std::vector<std::string_view> args;
  // Appends one command to the commands buffer, so a whole batch can go out in a single send; the
  // buffer has to be cleared at the start of each round.
  const auto encode = [&](std::initializer_list<std::string_view> parts) {
    args.assign(parts);
    redis::encode_command_views(args, commands);
  };
  const std::string count = std::to_string(kScanCount);
  // Replies per key, which fixes where they sit: with TTLs, key 3 of a batch has its DUMP at index
  // 6 and its PTTL at index 7.
  const std::size_t per_key = request.include_ttl ? 2 : 1;
  // The batch whose replies are in but not yet in the file: its keys and their DUMP (and PTTL)
  // replies, one after the other.
  std::vector<std::string> pending_keys;
  std::vector<RespValue> pending_replies, replies;
  bool sent_before = false;
  const auto write_batch = [&](bool last) {
    chunk.clear();
    for (std::size_t i = 0; i < pending_keys.size(); ++i) {
      const RespValue& dump = pending_replies[i * per_key];
      std::int64_t ttl = -1;
      if (dump.type == RespType::Nil) continue;  // gone since the SCAN: nothing to restore
      // An error for one key is counted and the run goes on; the total ends up in the outcome and
      // marks the last report as failed.
      if (!dump.is_string()) {
        ++processed;
        ++outcome.failed;
        continue;
      }
      if (request.include_ttl && !pttl_of(pending_replies[i * per_key + 1], ttl).empty()) ++outcome.failed;
      if (ttl == -2) continue;  // expired between DUMP and PTTL
      const std::string& key = pending_keys[i];
      if (is_valid_utf8(key)) {
        // The comma depends on the entries written so far, not on i: all batches share one array,
        // and keys before this one may have been skipped.
        append_entry(chunk, outcome.written == 0, key, base64_encode(dump.text), ttl);
      } else {
        append_entry(chunk, outcome.written == 0, lossy_utf8(key), base64_encode(dump.text), ttl, base64_encode(key));
      }
      ++outcome.written;
      ++processed;
    }
    staged->write(chunk);
    // SCAN does not tell how many keys there are, so the percentage is a fixed 50 while running
    // and 95 for the last batch.
    RedisProgress p{fmt::format("Exported {} keys...", processed), last ? 95.0f : 50.0f};
    p.objects_completed = static_cast<std::uint32_t>(processed);
    report(progress, std::move(p));
  };
  if (cancelled && cancelled()) throw app_error_from_code(ErrorCode::BACKUP_005);
  try {
    staged->write("[");
    RespValue scan_reply;
    try {
      // Only the first SCAN makes a round trip of its own; later ones travel with the batch before
      // them.
      scan_reply = conn->command({"SCAN", cursor, "MATCH", request.key_pattern, "COUNT", count}, deadline());
    } catch (const NativeSessionError& e) {
      throw make_app_error(ErrorCode::BACKUP_001, redact_secrets(fmt::format("SCAN failed: {}", e.what())));
    }
    while (true) {
      if (!read_scan(scan_reply, cursor, keys)) {
        throw make_app_error(ErrorCode::BACKUP_001, fmt::format("SCAN failed: {}", reply_error_text(scan_reply)));
      }
      // Each key once: SCAN may hand a key out again in a later batch.
      std::vector<std::string> batch;
      for (std::string& k : keys) {
        if (seen.insert(k)) batch.push_back(std::move(k));
      }
      if (!request.key_types.empty() && !batch.empty()) {
        std::vector<std::vector<std::string>> types;
        for (const std::string& k : batch) types.push_back({"TYPE", k});
        // The type filter needs its answers before DUMP can be sent, so it costs one extra round
        // trip per batch. A key that has vanished answers "none" and drops out without being
        // counted.
        const std::vector<RespValue> type_replies = conn->pipeline(types, deadline());
        std::vector<std::string> kept;
        for (std::size_t i = 0; i < batch.size(); ++i) {
          const RespValue& t = type_replies[i];
          if (!t.is_string()) {
            ++processed;
            ++outcome.failed;
            continue;
          }
          for (const std::string& wanted : request.key_types) {
            if (t.text == wanted) {
              kept.push_back(std::move(batch[i]));
              break;
            }
          }
        }
        batch = std::move(kept);
      }
      // The batch's DUMP and PTTL and the next SCAN go out at once; while the server works on
      // them the batch before goes to the file, then their replies are read, in order.
      const bool more = cursor != "0";
      commands.clear();
      for (const std::string& k : batch) {
        encode({"DUMP", k});
        if (request.include_ttl) encode({"PTTL", k});
      }
      // The SCAN goes last so that its reply comes last and can be taken off the end of the
      // replies.
      if (more) encode({"SCAN", cursor, "MATCH", request.key_pattern, "COUNT", count});
      // For 40 keys with TTLs and a further SCAN this is 40 * 2 + 1 = 81; without the SCAN it is
      // 80. It must match the commands sent exactly, or later replies would be paired with the
      // wrong keys.
      const std::size_t expected = batch.size() * per_key + (more ? 1 : 0);
      // Asks for 0 replies, so this call only sends; the second exchange sends nothing and
      // collects them.
      if (expected > 0) conn->exchange(commands, 0, [](RespValue&&) {}, deadline());
      if (sent_before) write_batch(false);
      replies.clear();
      if (expected > 0) {
        conn->exchange({}, expected, [&](RespValue&& v) { replies.push_back(std::move(v)); }, deadline());
      }
      if (more) {
        // Removing the SCAN reply leaves just the per-key replies, as write_batch's index
        // arithmetic requires.
        scan_reply = std::move(replies.back());
        replies.pop_back();
      }
      // From here the batch and its replies belong to write_batch, which handles them in the next
      // round or after the loop.
      std::swap(pending_keys, batch);
      std::swap(pending_replies, replies);
      sent_before = true;
      if (!more) break;
      if (cancelled && cancelled()) throw app_error_from_code(ErrorCode::BACKUP_005);
    }
    // Writes the batch still pending from the final round. It runs for an empty database too,
    // where it adds no entry and the file becomes "[]".
    write_batch(true);
    staged->write(outcome.written == 0 ? "]" : "\n]");
    // Has to follow the closing bracket, since this is the step that puts the file in the output's
    // place.
    staged->commit(request.output_path);
  } catch (const StagedFileError& e) {
    throw make_app_error(ErrorCode::BACKUP_001, fmt::format("Failed to write backup file: {}", e.what()));
  } catch (const NativeSessionError& e) {
    throw make_app_error(ErrorCode::BACKUP_001, redact_secrets(fmt::format("Redis command failed: {}", e.what())));
  }
  outcome.file_size = file_size(request.output_path);
  RedisProgress last{"Backup completed", 100.0f};
  last.bytes_processed = outcome.file_size;
  last.failed = outcome.failed > 0;
  last.last = true;
  report(progress, std::move(last));
  return outcome;
}

namespace {

// Keeps the error's code and adds the warning to its message; before the first change to the
// target the error passes through untouched.
AppError mark_partial(AppError error, bool mutated) {
  if (!mutated) return error;
  static constexpr std::string_view kWarning =
      "WARNING: the target database may be partially modified - Redis restore is not atomic and was "
      "interrupted after mutation began.";
  std::string message = error.message().empty() ? std::string(kWarning) : error.message() + " " + std::string(kWarning);
  return make_app_error(*error_code_from_name(error.code()), std::move(message));
}

}  // namespace

// Reads, checks and parses the complete file before the first command that writes, so an
// unreadable or malformed file leaves the target as it was, even when a flush was asked for.
RedisKeyRestoreOutcome redis_key_restore(const RedisKeyRestoreRequest& request, const RedisProgressSink& progress,
                                         const RedisCancelCheck& cancelled) {
  auto conn = connect(request.url, request.tls, request.database, ErrorCode::BACKUP_002);
  report(progress, {"Reading backup file...", 0, {}, {}, {}, false});
  std::string text;
  try {
    text = read_input_file(request.input_path, kMaxBackupFileBytes);
  } catch (const InputFileError& e) {
    throw make_app_error(ErrorCode::BACKUP_002, fmt::format("Failed to read backup file: {}", e.what()));
  }
  if (!is_valid_utf8(text)) {
    throw make_app_error(ErrorCode::BACKUP_002, "Failed to read backup file: stream did not contain valid UTF-8");
  }
  std::vector<KeyBackupEntry> entries;
  try {
    entries = read_key_backup_json(text);
  } catch (const std::exception& e) {
    throw make_app_error(ErrorCode::BACKUP_002, fmt::format("Failed to parse backup file: {}", e.what()));
  }
  // The entries own their strings, so the text is no longer needed. clear() alone would keep the
  // buffer, which can be as large as the file.
  text.clear();
  text.shrink_to_fit();
  RedisKeyRestoreOutcome outcome;
  outcome.total = static_cast<std::uint32_t>(entries.size());
  // Set once FLUSHDB or any RESTORE has succeeded; from then on errors raised here carry the
  // partial-modification warning.
  bool mutated = false;
  try {
    if (request.flush_before) {
      RespValue r = conn->command({"FLUSHDB"}, deadline());
      if (r.is_error()) throw make_app_error(ErrorCode::BACKUP_002, "FLUSHDB failed: " + r.text);
      mutated = true;
    }
    // Error strategy: one at a time, so nothing follows the first refusal; else batches.
    const std::size_t batch_size = request.strategy == RedisConflictStrategy::Error ? 1 : kRestoreBatch;
    for (std::size_t begin = 0; begin < entries.size(); begin += batch_size) {
      if (cancelled && cancelled()) throw mark_partial(app_error_from_code(ErrorCode::BACKUP_005), mutated);
      const std::size_t end = std::min(entries.size(), begin + batch_size);
      std::vector<std::vector<std::string>> commands;
      // A bad entry does not stop the good ones before it in the batch. If entry 250 fails to
      // decode in the batch 200 to 299, entries 200 to 249 are still sent and counted, and only
      // then is the error thrown.
      std::optional<AppError> decode_failure;
      for (std::size_t k = begin; k < end; ++k) {
        const KeyBackupEntry& e = entries[k];
        std::optional<std::string> key = e.key_bytes();
        if (!key) {
          decode_failure = make_app_error(ErrorCode::BACKUP_002,
                                          fmt::format("Base64 decode failed: invalid keyBase64 of key '{}'", e.key));
          break;
        }
        Base64Error why;
        std::optional<std::string> payload = base64_decode_canonical(e.data, &why);
        if (!payload) {
          decode_failure = make_app_error(ErrorCode::BACKUP_002,
                                          fmt::format("Base64 decode failed: invalid input at offset {}", why.offset));
          break;
        }
        // RESTORE takes 0 as "no expiry", so a stored -1 becomes 0. A positive value is in
        // milliseconds and starts counting anew at the restore.
        const std::int64_t ttl = request.restore_ttl && e.ttl > 0 ? e.ttl : 0;
        std::vector<std::string> cmd{"RESTORE", std::move(*key), std::to_string(ttl), std::move(*payload)};
        // Without REPLACE the server refuses a key that already exists; that refusal ends the run
        // under the Error strategy and is counted as failed under the others.
        if (request.strategy == RedisConflictStrategy::Replace) cmd.emplace_back("REPLACE");
        commands.push_back(std::move(cmd));
      }
      std::vector<RespValue> replies;
      if (!commands.empty()) replies = conn->pipeline(commands, deadline());
      for (std::size_t i = 0; i < replies.size(); ++i) {
        const std::size_t k = begin + i;
        if (!replies[i].is_error()) {
          ++outcome.restored;
          mutated = true;
        } else if (request.strategy == RedisConflictStrategy::Error) {
          throw mark_partial(make_app_error(ErrorCode::BACKUP_002, fmt::format("Failed to RESTORE key '{}': {}",
                                                                               entries[k].key, replies[i].text)),
                             mutated);
        } else {
          ++outcome.failed;
        }
        // k is the index in the whole file, so full batches give one report each: k = 200 of 800
        // reports 25 percent. The total cannot be 0 inside this loop.
        if (k % 100 == 0) {
          RedisProgress p{fmt::format("Restored {}/{} keys", k, outcome.total),
                          static_cast<float>(static_cast<double>(k) / outcome.total * 100.0)};
          p.objects_completed = static_cast<std::uint32_t>(k);
          p.objects_total = outcome.total;
          report(progress, std::move(p));
        }
      }
      // Thrown only after the replies were counted, so mutated already reflects the entries sent
      // just before the bad one.
      if (decode_failure) throw mark_partial(std::move(*decode_failure), mutated);
    }
  } catch (const NativeSessionError& e) {
    throw mark_partial(make_app_error(ErrorCode::BACKUP_002, redact_secrets(fmt::format("Redis command failed: {}", e.what()))),
                       mutated);
  }
  outcome.file_size = file_size(request.input_path);
  RedisProgress last{fmt::format("Restored {} keys", outcome.total), 100.0f};
  last.objects_completed = outcome.total;
  last.objects_total = outcome.total;
  last.bytes_processed = outcome.file_size;
  last.last = true;
  report(progress, std::move(last));
  outcome.warning = redis_restore_warning(request.flush_before, outcome.failed, outcome.total);
  return outcome;
}

}  // namespace qv::backup
