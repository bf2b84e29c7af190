/*
 * Downloads a signed tool catalogue, proves its signature and looks up releases in it. A fetch
 * takes the cached copy if it is fresh; otherwise it downloads the body and the signature,
 * verifies the raw bytes, and only then hands them to the strict JSON reader. The record
 * descriptions at the top name the keys that reader looks for. The client's key is checked when it
 * is constructed, so a bad key is reported before a download is tried. The cache is the state that
 * concurrent callers share, and a shared mutex guards it.
 */
#include "providers/delivery/tool_manifest.hpp"

#include <sodium.h>

#include <mutex>

#include <fmt/format.h>

#include "providers/delivery/http_get.hpp"
#include "runtime/cancel_signal.hpp"
#include "support/strict_json.hpp"
#include "support/text/http_status.hpp"

namespace qv::strict {

template <>
struct EnumTexts<qv::delivery::ArchiveFormat> {
  // Texts stand in enumerator order: Zip is 0, Tgz is 1.
  static constexpr std::array<std::string_view, 2> texts{"zip", "tgz"};
};

template <>
struct RecordSpec<qv::delivery::ToolRelease> {
  static constexpr std::string_view name = "ToolRelease";
  static const auto& fields() {
    using R = qv::delivery::ToolRelease;
    static const std::array kFields{
        required_field<&R::url>("url"), required_field<&R::sha256>("sha256"),
        required_field<&R::size_mb>("sizeMb"), required_field<&R::format>("format"),
        required_field<&R::binaries>("binaries")};
    return kFields;
  }
};

// The three maps under `tools`: every key accepted, a repeated key replaced by the later value.
template <typename V>
struct Read<std::map<std::string, V>> {
  // V may itself be a map, so this reader calls itself for the name and major levels of `tools`
  // and reaches ToolRelease at the third.
  static std::map<std::string, V> read(Cursor& c) {
    struct Target final : MapTarget {
      std::map<std::string, V> out;
      void read_entry(std::string key, Cursor& value) override {
        out.insert_or_assign(std::move(key), Read<V>::read(value));
      }
    } target;
    c.read_map(target);
    return std::move(target.out);
  }
};

template <>
struct RecordSpec<qv::delivery::ToolManifest> {
  static constexpr std::string_view name = "ToolManifest";
  static const auto& fields() {
    using M = qv::delivery::ToolManifest;
    static const std::array kFields{required_field<&M::schema_version>("schemaVersion"),
                                    required_field<&M::tools>("tools")};
    return kFields;
  }
};

}  // namespace qv::strict

namespace qv::delivery {
namespace {

constexpr auto kManifestTimeout = std::chrono::seconds(15);
constexpr auto kCacheSeconds = 299;

bool sodium_ready() {
  // sodium_init gives 0 on first success, 1 when already initialised and -1 on failure. The static
  // runs it once even with concurrent callers, and a failure is remembered for the life of the
  // process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

ToolManifest parse_tool_manifest(std::string_view body) {
  return strict::read_text<ToolManifest>(body);
}

bool verify_manifest_signature(std::string_view message, std::string_view signature,
                               const std::array<unsigned char, 32>& key) {
  // The libsodium call takes a bare pointer and reads 64 bytes from it, so the length must be
  // checked first.
  if (signature.size() != crypto_sign_BYTES || !sodium_ready()) return false;
  // libsodium refuses a non-canonical S, a small-order R or key, and checks without the cofactor.
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

// Descends the three maps and yields none at the first missing level. The major is matched as
// text, so 17 finds the key "17" but not "017".
std::optional<ToolRelease> find_release(const ToolManifest& manifest, std::string_view name,
                                        std::uint32_t major) {
  auto family = manifest.tools.find(std::string(name));
  if (family == manifest.tools.end()) return std::nullopt;
  auto version = family->second.find(std::to_string(major));
  if (version == family->second.end()) return std::nullopt;
  auto release = version->second.find(std::string(kPlatformKey));
  if (release == version->second.end()) return std::nullopt;
  return release->second;
}

ToolManifestClient::ToolManifestClient(std::string base_url,
                                       const std::array<unsigned char, 32>& key, ErrorCode code)
    : base_url_(std::move(base_url)), key_(key), code_(code) {
  // The point check also turns away non-canonical and small-order keys.
  if (!sodium_ready() || crypto_core_ed25519_is_valid_point(key_.data()) != 1) {
    throw error("Invalid CLI-tools public key");
  }
}

std::string ToolManifestClient::fetch_manifest_file(std::string_view name,
                                                    const CancelSignal* cancel) const {
  // Trailing slashes are dropped so that exactly one joins the parts: "base//" gives
  // "base/manifest.json".
  std::string url = base_url_;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/";
  url += name;
  HttpGetOptions options;
  options.total_timeout = kManifestTimeout;
  options.max_body_bytes = kMaxManifestBytes;
  options.cancel = cancel;
  std::string body;
  const HttpGetResult r = http_get(url, options, {}, [&](std::string_view chunk) {
    body.append(chunk);
    return true;
  });
  switch (r.end) {
    case HttpGetEnd::Done:
      return body;
    case HttpGetEnd::BadStatus:
      throw error("Manifest fetch failed with status: " + http_status_text(r.status));
    case HttpGetEnd::NoResponse:
      throw error("Manifest fetch failed: " + r.error);
    case HttpGetEnd::Cancelled:
      throw error("Manifest fetch failed: cancelled");
    case HttpGetEnd::BodyFailed:
    case HttpGetEnd::Stopped:
      break;
  }
  // Reached when the transfer broke off in the body or was stopped; the error text then comes from
  // the transfer result.
  throw error("Manifest read failed: " + r.error);
}

// A failure at any step throws before the cache is written, so an earlier entry stays as it was.
ToolManifest ToolManifestClient::fetch_manifest(const CancelSignal* cancel) {
  {
    // The shared lock lets callers read the cache together and is released before the download, so
    // a slow server does not hold them up. Callers that miss at the same time each download, and
    // the last one to finish sets the cache.
    std::shared_lock lock(mutex_);
    // The cast drops fractions: an age of 299.9 s counts as 299 and is served, 300.0 s is not.
    if (cache_ &&
        std::chrono::duration_cast<std::chrono::seconds>(now_() - cache_->first).count() <=
            kCacheSeconds) {
      return cache_->second;
    }
  }
  // Each of the two downloads has its own 15-second limit.
  const std::string body = fetch_manifest_file("manifest.json", cancel);
  const std::string signature = fetch_manifest_file("manifest.json.sig", cancel);
  if (signature.size() != 64) throw error("Malformed manifest signature");
  // Verification covers the exact bytes received, so it must come before parsing and use the
  // unaltered body.
  if (!verify_manifest_signature(body, signature, key_))
    throw error("Manifest signature verification failed");
  ToolManifest manifest;
  try {
    manifest = parse_tool_manifest(body);
  } catch (const JsonReadError& e) {
    throw error(fmt::format("Malformed manifest JSON: {}", e.what()));
  }
  std::unique_lock lock(mutex_);
  // The age counts from the end of verification, not from the start of the download.
  cache_.emplace(now_(), manifest);
  return manifest;
}

std::optional<std::array<unsigned char, 32>> key_from_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  std::array<unsigned char, 32> key{};
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The length check keeps index 2 * i + 1 at 63 or below. The pair "a3" becomes 10 * 16 + 3 =
  // 163, and one bad digit rejects the whole text.
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return key;
}

}  // namespace qv::delivery
