#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vellmor/expected.hpp"

namespace vellmor::edge_install {

// Runs `program`, found on the absolute entries of PATH (never through a shell), with these
// arguments, standard input from /dev/null, and waits for it. Answers its standard output, or
// "cannot run {program}: {error}" when it cannot be started, or "{program} {arguments} failed:
// {stderr}" when it ends without success (stderr as UTF-8, trimmed).
expected<std::string, std::string> run_tool(std::string_view program, const std::vector<std::string>& arguments);

}  // namespace vellmor::edge_install
