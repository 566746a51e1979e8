#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "vellmor/expected.hpp"

namespace vellmor::edge {

using UtcNanoseconds = std::chrono::sys_time<std::chrono::nanoseconds>;

// An RFC 3339 date-time with its offset ("2026-01-31T12:00:00Z", "…T13:00:00.5+01:00").
expected<UtcNanoseconds, std::string> parse_rfc3339(std::string_view text);

// "2026-01-31 12:00:00 UTC"; a fraction, when there is one, in groups of three digits.
std::string utc_display_text(UtcNanoseconds instant);

}  // namespace vellmor::edge
