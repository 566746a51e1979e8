#pragma once

#include <string_view>

namespace vellmor::edge_trust::detail {

// The text without Unicode White_Space at either end (invalid UTF-8 is left as it is).
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace vellmor::edge_trust::detail
