// Identity and status replies from a controller: a record is either refused with a wire error
// or becomes texts within their tables.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vellmor/wired_session/session.hpp"

using namespace vellmor::wired_session;

namespace {
// An empty text passes, so callers check the length first.
bool upper_hex(std::string_view text) {
  return text.find_first_not_of("0123456789ABCDEF") == std::string_view::npos;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto id = decode_wired_identity(bytes)) {
    if (id->device_id.size() != 16 || id->serial.size() != 8 || !upper_hex(id->serial)) std::abort();
    if (id->fw_version.empty() || id->fw_version.size() > 16 || id->rs485_baud == 0) std::abort();
    if (id->provisioned != id->dev_eui.has_value()) std::abort();
    if (id->dev_eui && (id->dev_eui->size() != 16 || !upper_hex(*id->dev_eui))) std::abort();
    // The equality check above guarantees that dev_eui is set here. Serial AB123456 needs a
    // dev_eui ending in 123456: six digits are left on each side.
    if (id->provisioned && id->serial.substr(2) != id->dev_eui->substr(10)) std::abort();
  }
  if (auto status = decode_wired_status(bytes)) {
    // Under 21 bytes any refusal will do but acceptance is a failure; from 21 bytes on, only
    // invalid_value may refuse the record.
    if (size < 21 || status->channels.size() != 4) std::abort();
  } else if (size >= 21 && status.error() != vellmor::proto::WireError::invalid_value()) {
    std::abort();
  }
  return 0;
}
