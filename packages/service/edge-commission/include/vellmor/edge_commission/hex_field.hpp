#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vellmor/expected.hpp"

namespace vellmor::edge {

// The text without Unicode white space, '-' and ':', ASCII letters lower-cased: how DevEUIs and
// keys are written by people ("70-B3-D5-7E-D0-F1-A2-B3", "70 b3 d5 ...").
std::string strip_hex_separators(std::string_view text);

// strip_hex_separators, then exactly `digits` hexadecimal digits. Errors:
// "{field} must be {digits} hex characters (got {length})" (length in bytes after stripping),
// "{field} must be hexadecimal".
expected<std::string, std::string> normalize_hex_field(std::string_view text, std::size_t digits,
                                                       std::string_view field);

}  // namespace vellmor::edge
