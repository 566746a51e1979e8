#pragma once

#include <cstdint>
#include <string>
#include <string_view>


namespace vellmor::lora {

// The variable's text, or `fallback` when it is unset or not valid UTF-8. A variable set to the
// empty text gives the empty text.
std::string env_text_or(const char* name, std::string_view fallback);

// The variable as an unsigned 64-bit number: white space around it and one leading "+" allowed,
// decimal digits without overflow; `fallback` for anything else, silently.
std::uint64_t env_u64_or(const char* name, std::uint64_t fallback);

// The reading behind env_u64_or, for texts of other origins.
bool read_u64(std::string_view text, std::uint64_t& value);

}  // namespace vellmor::lora
