#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vellmor/json/strict_reader.hpp"

// Whatever the reader accepts must survive a write and a second read unchanged, and both
// flavours must agree on acceptance and on the error, also when repeated keys are let through.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto plain = vellmor::json::parse_strict(text);
  const auto ordered = vellmor::json::parse_strict_ordered(text);
  if (plain.has_value() != ordered.has_value()) std::abort();

  // Keeping a repeated key's last value refuses nothing more, changes nothing where no key
  // repeats, and both flavours keep the same values.
  vellmor::json::StrictOptions last_wins;
  last_wins.refuse_duplicates_in = [](std::string_view) { return false; };
  const auto loose = vellmor::json::parse_strict(text, last_wins);
  const auto loose_ordered = vellmor::json::parse_strict_ordered(text, last_wins);
  if (loose.has_value() != loose_ordered.has_value()) std::abort();
  if (plain && (!loose || *loose != *plain)) std::abort();
  if (loose) {
    const auto same = vellmor::json::parse_strict(loose_ordered->dump());
    if (!same || *same != *loose) std::abort();
  }

  if (!plain) {
    if (!(plain.error() == ordered.error()) || plain.error().offset > size) std::abort();
    return 0;
  }
  const std::string written = plain->dump();
  const auto again = vellmor::json::parse_strict(written);
  if (!again || *again != *plain) std::abort();

  const std::string written_ordered = ordered->dump();
  const auto ordered_again = vellmor::json::parse_strict_ordered(written_ordered);
  if (!ordered_again || *ordered_again != *ordered || ordered_again->dump() != written_ordered) std::abort();
  return 0;
}
