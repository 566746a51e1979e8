#pragma once

#include <map>
#include <string_view>

namespace vellmor::edge_install {

// A compose environment file: one KEY=value a line, both trimmed; empty lines, lines starting
// with "#" and lines without "=" are skipped; quotes, "export" and trailing comments are plain
// text; a later key replaces an earlier one. The map borrows from `text`.
std::map<std::string_view, std::string_view> parse_env_file(std::string_view text);

}  // namespace vellmor::edge_install
