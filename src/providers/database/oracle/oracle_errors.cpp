/*
 * Sorts the text of Oracle client errors into AppErrors by searching it for known codes. The error
 * builders ask oracle_error_hint for a plain explanation first and fall back to "<message>:
 * <text>" when there is none. Connect and query failures that take the fallback also pass through
 * with_lost_connection, which can replace the code. Nothing here keeps state, and the matching is
 * by substring, so a code is found wherever it stands in the text.
 */
#include "providers/database/oracle/oracle_errors.hpp"

#include <fmt/format.h>

namespace qv::ora {

namespace {

constexpr std::string_view kAdvice =
    "This is decided by the logon-protocol policy on each side and by the account's stored password verifier - "
    "a server being older does not on its own cause it. On the connection form, choose an older Instant Client: "
    "19c for servers 11.2\u201318c, or 11.2 for 10g/11g. Quorvanta bundles only the 23ai client, so for those two "
    "you install the client from Oracle and point this connection at its folder (Oracle publishes no 19c client "
    "for Apple Silicon Macs - there 23ai is the only one). Changing it needs a RESTART to take effect (one client "
    "per session). For an older server you can also tick \"Allow legacy Oracle authentication\" on the connection "
    "form - it is OFF by default, also needs a restart, and it weakens authentication for every Oracle "
    "connection in the session. If neither helps, the server's auth policy (SQLNET.ALLOWED_LOGON_VERSION_SERVER) "
    "or the account's password verifier may need a DBA change.";

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// Text without a recognisable code is returned unchanged. If the error holds both prefixes, the
// ORA- code is the one appended, whichever comes first.
std::string with_code(std::string text, std::string_view error) {
  if (auto code = extract_oracle_error_code(error)) text += " (" + *code + ")";
  return text;
}

}  // namespace

// For "DPI-1047: cannot load" the ORA- search finds nothing, then DPI- is found at 0 and end moves
// from 4 to 8, giving "DPI-1047".
std::optional<std::string> extract_oracle_error_code(std::string_view text) {
  for (std::string_view prefix : {std::string_view("ORA-"), std::string_view("DPI-")}) {
    auto at = text.find(prefix);
    if (at == std::string_view::npos) continue;
    std::size_t end = at + prefix.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // A prefix without digits after it does not count. The search then moves on to the next prefix
    // and does not look for a second occurrence of the same one.
    if (end > at + prefix.size()) return std::string(text.substr(at, end - at));
  }
  return std::nullopt;
}

// Returns nullopt for errors that have no explanation here, which tells the callers to use their
// own wording. The logon mismatch is tested before the loading failure, so it wins when a text
// holds both.
std::optional<std::string> oracle_error_hint(std::string_view text) {
  if (contains(text, "ORA-28040") || contains(text, "ORA-28041")) {
    std::string hint = contains(text, "ORA-28040")
                           ? "This Oracle Instant Client version can't authenticate to this server version (a "
                             "client\u2194server auth-protocol mismatch)."
                           : "This Oracle Instant Client version can't authenticate to this server version (usually a "
                             "client\u2194server auth-protocol/version mismatch).";
    hint += " ";
    hint += kAdvice;
    return with_code(std::move(hint), text);
  }
  if (contains(text, "DPI-1047")) {
    // The libaio case has to come before the general one, because both carry DPI-1047 and the
    // general advice speaks of Windows causes.
    if (contains(text, "libaio")) {
      return with_code(
          "Couldn't load the Oracle Instant Client library: on Linux the Instant Client needs libaio. Install the "
          "system package (libaio1 on older Debian/Ubuntu, libaio1t64 on Ubuntu 24.04+, libaio on RHEL/Fedora).",
          text);
    }
    // The whole error text is placed inside the sentence, code included, so with_code is not
    // needed here.
    return fmt::format(
        "Couldn't load the Oracle Client library ({}). On Windows this is often a missing Visual C++ "
        "redistributable or a wrong-architecture (32- vs 64-bit) client.",
        text);
  }
  return std::nullopt;
}

// Hints are looked up under CONN_001 alone; under another code the same text keeps the plain form.
// The original text travels as context in the hinted errors, since the hint replaces it in the
// message.
AppError oracle_app_error(ErrorCode code, std::string_view message, std::string_view text,
                          std::optional<std::uint32_t> requested_major) {
  if (code == ErrorCode::CONN_001) {
    if (auto hint = oracle_error_hint(text)) {
      for (std::string_view number : {std::string_view("28040"), std::string_view("28041")}) {
        if (!contains(text, std::string("ORA-") + std::string(number))) continue;
        AppError e = make_app_error(ErrorCode::CONN_015, *hint);
        e.add_context("oracle_error", std::string(text));
        e.add_context("ora_code", std::string(number));
        if (requested_major) {
          std::optional<std::uint32_t> best;
          // Picks the highest of the three majors that is still below the requested one. For 23
          // that is 19, for 19 it is 11, and for 11 nothing is lower, so no suggestion is added.
          for (std::uint32_t m : {19u, 11u, 23u}) {
            if (m < *requested_major && (!best || m > *best)) best = m;
          }
          if (best) e.add_context("suggested_client_major", std::to_string(*best));
        }
        return e;
      }
      AppError e = make_app_error(ErrorCode::CONN_001, *hint);
      e.add_context("oracle_error", std::string(text));
      return e;
    }
  }
  return with_lost_connection(make_app_error(code, fmt::format("{}: {}", message, text)), text);
}

// Unlike oracle_app_error, this keeps CONN_001 even when the hint explains a logon mismatch. The
// folder is named only when there is no hint.
AppError oracle_init_error(const std::filesystem::path& dir, std::string_view text) {
  if (auto hint = oracle_error_hint(text)) {
    AppError e = make_app_error(ErrorCode::CONN_001, *hint);
    e.add_context("oracle_error", std::string(text));
    return e;
  }
  return make_app_error(ErrorCode::CONN_001,
                        fmt::format("Failed to initialize the Oracle client library at {}: {}", dir.string(), text));
}

// The cancel code is tested first, so a text with both ORA-01013 and a lost-connection code is
// reported as cancelled.
AppError oracle_query_error(std::string_view message, std::string_view text) {
  if (contains(text, "ORA-01013")) return make_app_error(ErrorCode::QUERY_002, "Query cancelled");
  return with_lost_connection(make_app_error(ErrorCode::QUERY_001, fmt::format("{}: {}", message, text)), text);
}

bool is_lost_connection(std::string_view text) {
  return contains(text, "ORA-03113") || contains(text, "ORA-03114") || contains(text, "ORA-03135");
}

// The replacement is a new error built from the message alone, so context added to the incoming
// error is not carried over. Add context after this call.
AppError with_lost_connection(AppError error, std::string_view text) {
  if (!is_lost_connection(text)) return error;
  return make_app_error(ErrorCode::CONN_011, error.message());
}

}  // namespace qv::ora
