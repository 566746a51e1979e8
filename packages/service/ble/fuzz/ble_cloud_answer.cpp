// Answers of the cloud authorization function: any status and body is classified, never
// thrown on, and only a 16-byte proof succeeds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vellmor/ble/cloud_authorization.hpp"

using namespace vellmor::ble;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned status = 100u + (data[0] % 5) * 100u + data[1] % 30;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  for (std::string_view content_type : {"application/json", "application/json; charset=iso-8859-1", ""}) {
    auto r = classify_cloud_answer(status, content_type, body);
    if (r) {
      if (status < 200 || status > 299) std::abort();
    } else if (r.error().text().size() > 2 * cloud_echo_cap + 64) {
      std::abort();
    }
  }
  return 0;
}
