#pragma once

namespace vellmor::json {

// JSON numbers take ASCII digits only, whatever the locale's isdigit says.
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace vellmor::json
