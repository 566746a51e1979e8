#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vellmor/json/lenient_reader.hpp"
#include "vellmor/json/number_text.hpp"
#include "vellmor/json/stringify.hpp"

namespace {

// Every number holds its double in the body form, or keeps its text when it is not finite.
bool numbers_normalized(const vellmor::json::Value& value) {
  if (value.is_number()) {
    const auto& n = value.as_number();
    return std::isfinite(n.value) ? n.text() == vellmor::json::double_text_form(n.value) : !std::isnan(n.value);
  }
  if (value.is_array()) {
    for (const auto& item : value.as_array()) {
      if (!numbers_normalized(item)) return false;
    }
  }
  if (value.is_object()) {
    for (const auto& member : value.as_object()) {
      if (!numbers_normalized(member.second)) return false;
    }
  }
  return true;
}

}  // namespace

// What the reader accepts, written and read again, must write the same text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = vellmor::json::parse_lenient(text);
  if (!value) {
    if (value.error().offset > size) std::abort();
    return 0;
  }
  if (!numbers_normalized(*value)) std::abort();
  const std::string written = vellmor::json::json_stringify(*value);
  const auto again = vellmor::json::parse_lenient(written);
  if (!again || vellmor::json::json_stringify(*again) != written) std::abort();
  return 0;
}
