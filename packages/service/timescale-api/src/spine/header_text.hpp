#pragma once

#include <string_view>

namespace vellmor::timescale_api {

// A header value made of tab and visible ASCII (0x20 to 0x7E) only; anything else is treated as
// if the header were absent.
inline bool is_visible_header_text(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace vellmor::timescale_api
