#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellmor::edge_trust::detail {

// The WHATWG host parser for special URLs: "[v6]" (serialized), a dotted IPv4 address from any
// of the standard's number notations, or an ASCII domain (UTS 46 through libidn2 for
// international names). None on failure.
std::optional<std::string> parse_special_host(std::string_view input);

}  // namespace vellmor::edge_trust::detail
