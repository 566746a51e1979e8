/*
 * Finds a bundled asset by request path, derives a media type from a file name and unpacks Brotli
 * data. Lookup returns a pointer into the caller's bundle, whose entries must be sorted by path.
 * Unpacking is a separate step that checks the result against the size recorded in the asset.
 */
#include "vellmor/shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace vellmor::shell {

namespace {

// Walks the path one segment at a time: "css/app.css" passes as "css" and "app.css", while "../a",
// "a//b" and "a/" fail, the last for its empty final segment.
bool plain_segments(std::string_view path) {
  while (true) {
    auto slash = path.find('/');
    auto segment = path.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

// ASCII only, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

const Asset* find_asset(AssetBundle bundle, std::string_view request_path) {
  // Just one slash is dropped: "//a" becomes "/a" and is then refused for its empty first segment.
  if (request_path.starts_with('/')) request_path.remove_prefix(1);
  if (request_path.empty()) request_path = "index.html";
  if (!plain_segments(request_path)) return nullptr;
  // The binary search needs byte order by path. It stops at the first entry not less than the
  // request, so equality still has to be tested.
  auto it = std::lower_bound(bundle.begin(), bundle.end(), request_path,
                             [](const Asset& asset, std::string_view path) { return asset.path < path; });
  if (it == bundle.end() || it->path != request_path) return nullptr;
  return &*it;
}

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 21> types{{
      {"css", "text/css"},
      {"gif", "image/gif"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"ico", "image/x-icon"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "text/javascript"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"mjs", "text/javascript"},
      {"otf", "font/otf"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
      {"webmanifest", "application/manifest+json"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
  }};
  // The search below relies on this order; a new type goes in its sorted place, and the array's
  // count goes up with it.
  static_assert(std::is_sorted(types.begin(), types.end()));
  // Without a slash rfind() gives npos, and npos + 1 wraps to 0, keeping the whole path. Cutting
  // off directories first stops "v1.2/readme" from yielding an extension.
  auto name = path.substr(path.rfind('/') + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    std::string extension;
    for (char c : name.substr(dot + 1)) extension.push_back(lower(c));
    auto it = std::lower_bound(types.begin(), types.end(), extension,
                               [](const auto& entry, const std::string& key) { return entry.first < key; });
    if (it != types.end() && it->first == extension) return it->second;
  }
  return "application/octet-stream";
}

expected<std::string, std::string> decompress(const Asset& asset) {
  // asset.size is the unpacked length. out_size goes in as the buffer's capacity and comes back as
  // the bytes written.
  std::string out(asset.size, '\0');
  std::size_t out_size = out.size();
  auto result = BrotliDecoderDecompress(asset.compressed.size(),
                                        reinterpret_cast<const std::uint8_t*>(asset.compressed.data()), &out_size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  // Data that unpacks to more than the buffer fails in the decoder; data that unpacks to less is
  // caught by the size comparison.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size) {
    return make_unexpected("asset " + std::string(asset.path) + " is damaged");
  }
  return out;
}

}  // namespace vellmor::shell
