#pragma once
// The interface assets packed into the program at build time (gzip'd, from ui/).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::shell {

struct EmbeddedAsset {
  const char* path;  // "/index.html"
  const unsigned char* gzip_data;
  std::size_t gzip_size;
  std::size_t size;  // uncompressed
};

extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

struct AssetContent {
  std::string body;
  std::string_view mime_type;
};

// The asset at that path ("/" means "/index.html"), decompressed; nullopt when there is none.
std::optional<AssetContent> load_asset(std::string_view path);

// The MIME type (with charset for text) chosen by file extension.
std::string_view mime_type_for(std::string_view path);

}  // namespace qv::shell
