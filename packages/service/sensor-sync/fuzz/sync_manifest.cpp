// A stored manifest as the pending-sync store reads it back: whatever the file holds, the reader
// answers with a manifest or an error, and a manifest it accepts is written and read back as
// the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vellmor/sensor_sync/manifest.hpp"

using namespace vellmor::sensor_sync;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = decode_sync_manifest(text);
  if (!manifest) return 0;
  auto again = decode_sync_manifest(encode_sync_manifest(*manifest));
  if (!again) std::abort();
  // Non-finite numbers cannot come from JSON text, so the value survives exactly.
  if (!(*again == *manifest)) std::abort();
  (void)validate_sync_manifest(*manifest, manifest->serial_number);
  return 0;
}
