#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vellmor/crash_report/client.hpp"

namespace vellmor::crash_report::detail {

inline constexpr int max_frames = 64;

// This thread's stack, innermost first, without this call and the `skip` frames above it, with
// names where the dynamic symbol table gives them.
std::vector<Frame> current_stack(std::size_t skip);

// The readable form of a mangled name; the name itself when it is not one.
std::string demangle(const char* name);

// backtrace() loads its unwinder on first use, which must not happen first in a signal handler.
void prepare_unwinder();

}  // namespace vellmor::crash_report::detail
