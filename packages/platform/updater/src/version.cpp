/*
 * Reads semantic versions and puts them in order. parse_version cuts the text from the right,
 * first the build, then the pre-release, and reads three numbers from what is left. The ordering
 * relies on the forms the parser lets through and leaves the build out.
 */
#include "vellmor/updater/version.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace vellmor::updater {
namespace {

// Plain ranges instead of std::isdigit, which depends on the locale and is undefined for negative
// char values.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
// True for an empty text, so callers must rule that out first.
bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

// A numeric part: digits only, no leading zero, within 64 bits.
bool read_number(std::string_view text, std::uint64_t& out) {
  // "0" passes, "" and "01" do not.
  if (text.empty() || !all_digits(text) || (text.size() > 1 && text[0] == '0')) return false;
  // A number past 64 bits, such as 18446744073709551616, gives an error instead of wrapping.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-].
bool read_identifiers(std::string_view text, bool numeric_without_leading_zero, std::vector<std::string>& out) {
  while (true) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) return false;
    // "rc.01" is refused, "rc.0" and "0a1" are not. Build identifiers may keep their zeros.
    if (numeric_without_leading_zero && all_digits(part) && part.size() > 1 && part[0] == '0') return false;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  // Numeric identifiers compare as numbers and come before alphanumeric ones.
  if (a_numeric && b_numeric) {
    // Without leading zeros the longer number is the larger: "9" < "10". This also holds for
    // numbers beyond 64 bits.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // false orders before true, so the side with a pre-release is lower; two empty ones are equal.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // Without a pre-release is higher: 1.0.0-rc.1 < 1.0.0.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto c = compare_identifiers(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // With a common start the longer list is higher: rc < rc.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

expected<Version, std::string> parse_version(std::string_view text) {
  const auto invalid = [&] {
    return make_unexpected(fmt::format("version \"{}\" is not a semantic version", text.substr(0, 64)));
  };
  std::string_view rest = text;
  Version version;
  // The build goes first because it may contain dashes: in "1.0.0+a-b" the dash starts no
  // pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    std::vector<std::string> build;
    if (!read_identifiers(rest.substr(plus + 1), false, build)) return invalid();
    version.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    if (!read_identifiers(rest.substr(dash + 1), true, version.pre_release)) return invalid();
    rest = rest.substr(0, dash);
  }
  std::uint64_t* const parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = i < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos || !read_number(rest.substr(0, dot), *parts[i])) return invalid();
    // After the patch, dot + 1 would lie past the end.
    rest.remove_prefix(std::min(rest.size(), dot + 1));
  }
  return version;
}

}  // namespace vellmor::updater
