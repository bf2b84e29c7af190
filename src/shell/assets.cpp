/*
 * Looks up an asset by its exact path in the embedded table, inflates it into a fresh string on
 * each call and pairs it with a MIME type picked from the path's ending. An unknown path gives
 * nullopt, while data that fails to inflate throws.
 */
#include "shell/assets.hpp"

#include <zlib.h>

#include <array>
#include <stdexcept>

namespace qv::shell {
namespace {

// The size test comes first because the subtraction would wrap around for a string shorter than
// its suffix.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string gunzip(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  z_stream zs{};
  // 16 + MAX_WBITS: expect a gzip header.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2 failed");
  zs.next_in = const_cast<Bytef*>(asset.gzip_data);
  zs.avail_in = static_cast<uInt>(asset.gzip_size);
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  std::size_t produced = out.size() - zs.avail_out;
  inflateEnd(&zs);
  // Z_STREAM_END means zlib reached the end of the gzip data and its checksum matched. An output
  // buffer that is too small ends in another code, and one that is too large leaves produced below
  // asset.size.
  if (rc != Z_STREAM_END || produced != asset.size) {
    throw std::runtime_error(std::string("corrupt embedded asset ") + asset.path);
  }
  return out;
}

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  struct Entry {
    std::string_view ext, mime;
  };
  static constexpr std::array<Entry, 14> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& t : kTypes) {
    if (ends_with(path, t.ext)) return t.mime;
  }
  return "application/octet-stream";
}

std::optional<AssetContent> load_asset(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (std::size_t i = 0; i < kEmbeddedAssetCount; ++i) {
    const EmbeddedAsset& a = kEmbeddedAssets[i];
    if (path == a.path) return AssetContent{gunzip(a), mime_type_for(path)};
  }
  return std::nullopt;
}

}  // namespace qv::shell
