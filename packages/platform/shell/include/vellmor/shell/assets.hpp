#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "vellmor/expected.hpp"

namespace vellmor::shell {

// One file of the front end, compiled into the program brotli-compressed (vellmor_shell_assets in
// this layer's CMakeLists).
struct Asset {
  std::string_view path;        // relative to the bundle's root: "index.html", "assets/app.js"
  std::string_view compressed;  // brotli stream
  std::size_t size = 0;         // decompressed
};

// Sorted by path, as the build rule generates it.
using AssetBundle = std::span<const Asset>;

// The asset a request path names ("/" and "" are "index.html"); nullptr when there is none, and
// for paths with empty, "." or ".." segments.
const Asset* find_asset(AssetBundle bundle, std::string_view request_path);

// Content type by file extension (case-insensitive); "application/octet-stream" when unknown.
std::string_view mime_type(std::string_view path);

// The asset's bytes; an error text when its stream is damaged or of another size.
expected<std::string, std::string> decompress(const Asset& asset);

}  // namespace vellmor::shell
