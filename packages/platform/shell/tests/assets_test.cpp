/*
 * Checks the assets compiled into the test binary against the folder they were built from. A
 * request path goes through `find_asset` to an entry of the bundle, and `decompress` turns that
 * entry back into bytes or an error. The remaining tests cover paths that must find nothing,
 * damaged entries, and the media type chosen from a file name.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "vellmor/shell/assets.hpp"
#include "vellmor_shell_test_assets.hpp"

namespace assets_test {

using vellmor::shell::find_asset;

// Binary mode and stream buffer iterators keep every byte, white space included. A file that
// cannot be opened reads as empty.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of the folder went through the build rule and comes back byte for byte (a binary
// file, an empty one, one two folders down).
TEST(Assets, EveryFileOfTheFolderComesBackWhole) {
  std::filesystem::path root = VELLMOR_SHELL_TEST_ASSETS;
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Forward slashes on every platform, as in request paths: "scripts/deep/module.mjs" is looked
    // up as "/scripts/deep/module.mjs".
    auto path = entry.path().lexically_relative(root).generic_string();
    const auto* asset = find_asset(vellmor::shell_test::assets(), "/" + path);
    ASSERT_NE(asset, nullptr) << path;
    auto bytes = vellmor::shell::decompress(*asset);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, file_bytes(entry.path())) << path;
  }
  // The loop shows that each file is in the bundle; the equal counts show that the bundle holds
  // nothing more. The fixed 5 also stops an empty folder from passing, and changes with the
  // folder.
  EXPECT_EQ(files, 5);
  EXPECT_EQ(vellmor::shell_test::assets().size(), 5u);
}

TEST(Assets, CompressedStreamsAreSmallerForText) {
  const auto* asset = find_asset(vellmor::shell_test::assets(), "/index.html");
  ASSERT_NE(asset, nullptr);
  EXPECT_LT(asset->compressed.size(), asset->size);
}

TEST(Assets, RequestPathsThatNameNoAsset) {
  auto bundle = vellmor::shell_test::assets();
  ASSERT_NE(find_asset(bundle, "/"), nullptr);
  EXPECT_EQ(find_asset(bundle, "/")->path, "index.html");
  EXPECT_EQ(find_asset(bundle, "")->path, "index.html");
  EXPECT_EQ(find_asset(bundle, "style.css")->path, "style.css");
  // Lookup is exact: case counts, folders are not assets, and neither dot segments, doubled
  // slashes nor a query string are tidied away.
  for (const char* path : {"/missing.html", "/scripts", "/scripts/", "/scripts/deep", "/Index.html", "/index.htm",
                           "/scripts/../style.css", "/./style.css", "//style.css", "/scripts//deep/module.mjs",
                           "/style.css/", "/index.html?x=1"}) {
    EXPECT_EQ(find_asset(bundle, path), nullptr) << path;
  }
}

TEST(Assets, DamagedStreamIsAnError) {
  const auto* asset = find_asset(vellmor::shell_test::assets(), "/noise.bin");
  ASSERT_NE(asset, nullptr);
  auto shorter = *asset;
  shorter.compressed = shorter.compressed.substr(0, shorter.compressed.size() / 2);
  EXPECT_FALSE(vellmor::shell::decompress(shorter));
  // Here the stream is whole and only the recorded size is one too small, so the size itself must
  // be compared.
  auto wrong_size = *asset;
  wrong_size.size -= 1;
  EXPECT_FALSE(vellmor::shell::decompress(wrong_size));
}

TEST(Assets, MimeTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // Only a dot in the last path segment starts an extension, so "dir.js/file" has none;
  // "STYLE.CSS" shows that case is ignored.
  for (auto [path, type] : {Case{"index.html", "text/html"}, Case{"a/b/app.js", "text/javascript"},
                            Case{"m.mjs", "text/javascript"}, Case{"STYLE.CSS", "text/css"},
                            Case{"x.json", "application/json"}, Case{"logo.svg", "image/svg+xml"},
                            Case{"p.png", "image/png"}, Case{"f.woff", "font/woff"}, Case{"f.woff2", "font/woff2"},
                            Case{"w.wasm", "application/wasm"}, Case{"app.webmanifest", "application/manifest+json"},
                            Case{"noext", "application/octet-stream"}, Case{"dir.js/file", "application/octet-stream"},
                            Case{"trailing.", "application/octet-stream"}, Case{"x.exe", "application/octet-stream"}}) {
    EXPECT_EQ(vellmor::shell::mime_type(path), type) << path;
  }
}

}  // namespace assets_test
