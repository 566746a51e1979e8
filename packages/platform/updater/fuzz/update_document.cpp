#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vellmor/updater/update_document.hpp"

// The release host's document: never a crash, and an accepted one holds a version that reads
// back the same.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto document = vellmor::updater::parse_update_document(text);
  if (!document) {
    if (document.error().empty()) std::abort();
    return 0;
  }
  const auto version = vellmor::updater::parse_version(document->version_text);
  if (!version || *version != document->version || version->build != document->version.build) std::abort();
  return 0;
}
