#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vellmor/expected.hpp"

namespace vellmor::updater {

// A semantic version (semver.org 2.0.0): MAJOR.MINOR.PATCH, an optional pre-release after "-"
// and optional build metadata after "+". Ordered by precedence: a pre-release comes before its
// release, build metadata is ignored.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::string build;

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

// The error says what is wrong, e.g. "version \"5.6\" is not a semantic version".
expected<Version, std::string> parse_version(std::string_view text);

}  // namespace vellmor::updater
