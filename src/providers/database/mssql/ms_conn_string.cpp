#include "providers/database/mssql/ms_conn_string.hpp"

#include <cctype>

#include "support/errors/errors.hpp"
#include "support/text/unicode.hpp"
#include "support/text/ascii.hpp"
#include "support/text/percent.hpp"

namespace qv::ms {

namespace {

std::string lower_trimmed(std::string_view v) {
  std::size_t b = 0, e = v.size();
  while (b < e && std::isspace(static_cast<unsigned char>(v[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(v[e - 1]))) --e;
  return ascii_lower(v.substr(b, e - b));
}

}  // namespace

MssqlConnectionString parse_mssql_connection_string(std::string_view text) {
  constexpr std::string_view kScheme = "sqlserver://";
  if (text.size() < 12 || text.substr(0, kScheme.size()) != kScheme) {
    throw make_app_error(ErrorCode::CONN_001, "MSSQL connection string must start with sqlserver://");
  }
  std::string_view rest = text.substr(kScheme.size());
  std::optional<std::string_view> query;
  // The first question mark starts the query, so one inside a password has to be percent-encoded.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  MssqlConnectionString out;
  std::string_view server = rest;
  // The last @ and the first colon are the dividers, so a password may contain both: app:p@w:1@db1
  // gives user app, password p@w:1 and host db1.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = rest.substr(0, at);
    server = rest.substr(at + 1);
    if (auto colon = cred.find(':'); colon != std::string_view::npos) {
      out.user = percent_decode_text(cred.substr(0, colon));
      out.password = percent_decode_text(cred.substr(colon + 1));
    } else {
      out.user = percent_decode_text(cred);
    }
  }
  std::string_view host_part = server;
  if (auto semi = server.find(';'); semi != std::string_view::npos) {
    host_part = server.substr(0, semi);
    std::string_view params = server.substr(semi + 1);
    constexpr std::string_view kDb = "database=";
    // The first database= parameter wins and other parameters are ignored. The key is
    // case-sensitive.
    while (true) {
      auto next = params.find(';');
      std::string_view p = params.substr(0, next);
      if (p.size() >= kDb.size() && p.substr(0, kDb.size()) == kDb) {
        out.database = percent_decode_text(p.substr(kDb.size()));
        break;
      }
      if (next == std::string_view::npos) break;
      params = params.substr(next + 1);
    }
  }
  if (auto colon = host_part.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host_part.substr(colon + 1);
    if (!port.empty() && port[0] == '+') port.remove_prefix(1);
    // Five digits at most keep an accepted number far below the 32-bit limit, and the range test
    // then rejects values such as 70000. Without a colon the port keeps its default.
    bool ok = !port.empty() && port.size() <= 5;
    std::uint32_t value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') ok = false;
      else value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (!ok || value > 65535) throw make_app_error(ErrorCode::CONN_001, "MSSQL connection string has an invalid port");
    out.port = static_cast<std::uint16_t>(value);
    host_part = host_part.substr(0, colon);
  }
  if (host_part.empty()) throw make_app_error(ErrorCode::CONN_001, "MSSQL connection string is missing a host");
  out.host = std::string(host_part);
  if (query) {
    std::string_view q = *query;
    // A setting given twice takes its last value, and a key without = has an empty one.
    while (true) {
      auto amp = q.find('&');
      std::string_view pair = q.substr(0, amp);
      std::string_view key = pair, value;
      if (auto eq = pair.find('='); eq != std::string_view::npos) {
        key = pair.substr(0, eq);
        value = pair.substr(eq + 1);
      }
      if (key == "encrypt") {
        std::string v = lower_trimmed(value);
        // A value that is not recognised, an empty one included, means On, so a typing error does
        // not turn encryption off.
        if (v == "required") out.encrypt = MssqlEncrypt::Required;
        else if (v == "0" || v == "no" || v == "off" || v == "false") out.encrypt = MssqlEncrypt::Off;
        else out.encrypt = MssqlEncrypt::On;
      } else if (key == "trustServerCertificate") {
        std::string v = lower_trimmed(value);
        out.trust_server_certificate = v == "1" || v == "yes" || v == "true";
      } else if (key == "trustCertCA") {
        out.trust_cert_ca = percent_decode_text(value);
      } else if (key == "readTimeout") {
        std::uint32_t seconds = 0;
        // Nine digits at most, 999999999, fit in 32 bits without overflow.
        bool ok = !value.empty() && value.size() <= 9;
        for (char c : value) {
          if (c < '0' || c > '9') ok = false;
          else seconds = seconds * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (!ok) throw make_app_error(ErrorCode::CONN_001, "MSSQL connection string has an invalid readTimeout");
        out.read_timeout = std::chrono::seconds(seconds);
      }
      if (amp == std::string_view::npos) break;
      q = q.substr(amp + 1);
    }
  }
  return out;
}

TdsConfig mssql_tds_config(const MssqlConnectionString& parsed, std::chrono::milliseconds connect_timeout) {
  TdsConfig config;
  config.host = parsed.host;
  config.port = parsed.port;
  config.database = parsed.database;
  config.user = parsed.user.value_or("");
  config.password = WipedString(parsed.password.value_or(""));
  // On and Required are treated alike from here on: both make section_for() write "require", so a
  // server without encryption is refused.
  config.encryption = parsed.encrypt == MssqlEncrypt::Off ? TdsEncryption::Off : TdsEncryption::Required;
  config.trust_cert_ca = parsed.trust_cert_ca;
  config.trust_server_certificate = parsed.trust_server_certificate;
  config.handshake_deadline = connect_timeout;
  config.read_timeout = parsed.read_timeout;
  return config;
}

}  // namespace qv::ms
