/*
 * Takes the secrets out of a MongoDB connection URI and prepares a restore into another database.
 * The split returns the URI without its passwords and holds the decoded passwords beside it. For a
 * restore, the source database comes from the URL's path or, failing that, from the first bytes of
 * the dump archive; when it differs from the target, a namespace renaming is put into the config.
 * An archive that cannot be read or understood raises no error here and just leaves the source
 * unknown.
 */
#include "providers/backup_restore/utils/mongo_credentials.hpp"

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <vector>

#include "domain/backup_restore/url_database.hpp"
#include "domain/database/provider_records.hpp"
#include "support/errors/errors.hpp"
#include "support/text/ascii.hpp"
#include "support/text/percent.hpp"
#include "support/text/unicode.hpp"

namespace qv {

namespace {

// The search for the database name covers no more than these bytes after decompression; a name
// that starts later is not found.
constexpr std::size_t kArchiveHead = 8192;

// Puts the number together byte by byte, so neither the host's byte order nor the alignment of `p`
// matters: 10 01 00 00 (hex) gives 0x110, which is 272.
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The first bytes of the file, through gzip when it is compressed.
std::vector<unsigned char> archive_head(const std::string& path) {
  std::vector<unsigned char> out(kArchiveHead);
  gzFile f = gzopen(path.c_str(), "rb");  // reads plain files as they are
  if (f == nullptr) return {};
  // zlib takes a new buffer size just before the first read, so this must stay ahead of gzread().
  gzbuffer(f, 32 * 1024);
  const int n = gzread(f, out.data(), static_cast<unsigned>(out.size()));
  gzclose(f);
  // An empty file gives 0 and a read error -1; both become an empty head, which archive_database()
  // answers with none.
  if (n <= 0) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The database recorded in a mongodump archive's first collection header.
std::optional<std::string> archive_database(const std::string& path) {
  const std::vector<unsigned char> head = archive_head(path);
  const std::size_t n = head.size();
  if (n < 9) return std::nullopt;
  // After four leading bytes comes a BSON document, which begins with its own length, that length
  // field included. A first document of 100 bytes thus ends at offset 104, where the search
  // starts.
  const std::uint64_t first = le32(head.data() + 4);
  const std::uint64_t from = 4 + first;
  // The first test must come before the subtraction, which would wrap around for a `from` beyond
  // the end. The 64-bit sum cannot overflow from a 32-bit length.
  if (from > n || n - from < 4) return std::nullopt;
  // How BSON begins a string field called "db": the type byte, the name and its closing zero.
  static constexpr unsigned char kDb[4] = {0x02, 'd', 'b', 0x00};
  for (std::size_t i = from; i + 4 <= n; ++i) {
    if (std::equal(kDb, kDb + 4, head.begin() + static_cast<std::ptrdiff_t>(i))) {
      if (i + 8 > n) return std::nullopt;
      const std::uint64_t len = le32(head.data() + i + 4);
      // A BSON string's length counts its closing zero: "shop" is stored with length 5 and the
      // name takes 4 bytes. Length 0 is refused because len - 1 would wrap around.
      if (len == 0 || i + 8 + len > n) return std::nullopt;
      std::string name(reinterpret_cast<const char*>(head.data() + i + 8), static_cast<std::size_t>(len - 1));
      if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
      return name;
    }
  }
  return std::nullopt;
}

}  // namespace

// Covers the two passwords just when the object ends; a string that a caller copied out of it must
// be wiped by that caller.
MongoUriSecrets::~MongoUriSecrets() {
  wipe_string(password);
  wipe_string(tls_key_password);
}

// Text whose decoded bytes are not UTF-8 is kept as written: "%FF" stays "%FF".
std::string percent_decode_or_keep(std::string_view text) {
  std::string decoded = percent_decode(text);
  return is_valid_utf8(decoded) ? decoded : std::string(text);
}

MongoUriSecrets split_mongo_uri_secrets(std::string_view uri) {
  std::string_view scheme;
  for (std::string_view s : {std::string_view("mongodb+srv://"), std::string_view("mongodb://")}) {
    if (uri.rfind(s, 0) == 0) {
      scheme = s;
      break;
    }
  }
  if (scheme.empty()) {
    throw make_app_error(ErrorCode::BACKUP_008,
                         "Unsupported MongoDB connection URI scheme; expected mongodb:// or mongodb+srv://");
  }
  MongoUriSecrets out;
  std::string_view rest = uri.substr(scheme.size());
  // The host part ends at the first "/" or "?", so a password holding one of them must be
  // percent-encoded.
  const std::size_t cut = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, cut);
  std::string remainder(cut == std::string_view::npos ? std::string_view() : rest.substr(cut));

  if (const std::size_t q = remainder.find('?'); q != std::string::npos) {
    const std::string path = remainder.substr(0, q);
    const std::string query = remainder.substr(q + 1);
    std::vector<std::string> kept;
    bool took = false;
    std::size_t pos = 0;
    // The loop also runs with pos at the very end, which happens after a trailing "&"; the empty
    // piece is then skipped and pos moves past the end.
    while (pos <= query.size()) {
      std::size_t amp = query.find('&', pos);
      if (amp == std::string::npos) amp = query.size();
      const std::string piece = query.substr(pos, amp - pos);
      pos = amp + 1;
      if (piece.empty()) continue;
      const std::size_t eq = piece.find('=');
      const std::string_view name = std::string_view(piece).substr(0, eq);
      // The option's name is matched without regard to case. When it comes more than once, the
      // last value is kept and none of them stays in the URI.
      if (ascii_iequals(name, "tlsCertificateKeyFilePassword")) {
        out.tls_key_password = percent_decode_or_keep(eq == std::string::npos ? "" : piece.substr(eq + 1));
        took = true;
      } else {
        kept.push_back(piece);
      }
    }
    // Without the option the query stays exactly as it came. With it,
    // "/db?tlsCertificateKeyFilePassword=x&ssl=true" becomes "/db?ssl=true", and the "?" goes too
    // when nothing else is left.
    if (took) {
      remainder = path;
      for (std::size_t i = 0; i < kept.size(); ++i) remainder += (i == 0 ? "?" : "&") + kept[i];
    }
  }

  std::string new_authority(authority);
  // The last "@" ends the user part and the first ":" in it ends the name, so a password may hold
  // both unescaped: "ann:p@ss@h1" gives the password "p@ss" and leaves "ann@h1".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    const std::string_view hosts = authority.substr(at + 1);
    if (const std::size_t colon = info.find(':'); colon != std::string_view::npos) {
      out.password = percent_decode_or_keep(info.substr(colon + 1));
      new_authority = std::string(info.substr(0, colon)) + "@" + std::string(hosts);
    } else {
      new_authority = std::string(info) + "@" + std::string(hosts);
    }
    // With an empty user name, ":pw@h1" has become "@h1"; the leading "@" is dropped to leave just
    // the host.
    if (!new_authority.empty() && new_authority.front() == '@') new_authority.erase(0, 1);
  }
  out.uri = std::string(scheme) + new_authority + remainder;
  return out;
}

bool is_gzip_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  unsigned char magic[2] = {0, 0};
  in.read(reinterpret_cast<char*>(magic), 2);
  // The count check makes a file shorter than two bytes answer false.
  return in.gcount() == 2 && magic[0] == 0x1F && magic[1] == 0x8B;
}

// May replace config.mongodb, so it must run before the tool's arguments are built from the
// config. The database in the URL's path takes precedence over the archive's; when neither is
// known or the names are equal, the config stays as it is.
std::string prepare_mongo_restore_target(RestoreConfig& config, std::string_view url) {
  if (config.database) {
    std::optional<std::string> source = url_path_database(url);
    if (!source) source = archive_database(config.input_path);
    if (source && *source != *config.database) {
      // Starts from a fresh block that takes over the two switches; namespace patterns set earlier
      // are replaced by the ones below.
      MongoRestoreOptions block;
      if (config.mongodb) {
        block.drop_collections = config.mongodb->drop_collections;
        block.bypass_validation = config.mongodb->bypass_validation;
      }
      // Restoring "shop" into "shop_copy" renames "shop.*" to "shop_copy.*", that is, each
      // collection keeps its name.
      block.ns_from = *source + ".*";
      block.ns_to = *config.database + ".*";
      config.mongodb = block;
    }
  }
  // The path's database is also MongoDB's default authentication source, which is why the original
  // URL is passed along with the one whose database has been emptied.
  return keep_mongo_auth_source(url, with_url_database(url, ""));
}

}  // namespace qv
