/*
 * Parses KEY=value lines into a map, skipping blank lines, comment lines and lines without an
 * equals sign. Keys and values are views into the caller's text, which must outlive the map.
 */
#include "vellmor/edge_install/env_file.hpp"

namespace vellmor::edge_install {
namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::map<std::string_view, std::string_view> parse_env_file(std::string_view text) {
  std::map<std::string_view, std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    // The first equals sign splits, so A=b=c gives "b=c". A later duplicate key replaces the
    // earlier value.
    out.insert_or_assign(trim(line.substr(0, equals)), trim(line.substr(equals + 1)));
  }
  return out;
}

}  // namespace vellmor::edge_install
