#include "vellmor/updater/version.hpp"

#include <gtest/gtest.h>

namespace vellmor::updater {
namespace version_test {

Version must_parse(std::string_view text) {
  auto version = parse_version(text);
  EXPECT_TRUE(version) << text << ": " << version.error();
  return version.value_or(Version{});
}

TEST(Version, PrecedenceFollowsSemanticVersioning) {
  // Each strictly lower than the next (semver.org's own example among them).
  const char* ascending[] = {
      "0.9.9",        "1.0.0-0.3.7", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",         "1.0.1",            "1.9.0",
      "1.10.0",       "1.11.0",      "5.5.2-rc.1",  "5.5.2",         "5.5.10",           "5.6.0-beta",
      "5.6.0",        "10.0.0",      "18446744073709551615.0.0",
  };
  for (std::size_t i = 0; i < std::size(ascending); ++i) {
    for (std::size_t j = 0; j < std::size(ascending); ++j) {
      const auto order = must_parse(ascending[i]) <=> must_parse(ascending[j]);
      EXPECT_EQ(order, i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  }
  // Build metadata takes no part in precedence.
  EXPECT_EQ(must_parse("5.5.2+build.7"), must_parse("5.5.2"));
  EXPECT_EQ(must_parse("5.6.0-rc.1+exp.sha.5114f85"), must_parse("5.6.0-rc.1"));
  EXPECT_EQ(must_parse("5.6.0-rc.1+exp.sha.5114f85").build, "exp.sha.5114f85");
}

TEST(Version, MalformedTextsAreRefused) {
  for (const char* text : {"", "5", "5.6", "5.6.0.1", "v5.6.0", " 5.6.0", "5.6.0 ", "05.6.0", "5.06.0", "5.6.00",
                           "5.6.0-", "5.6.0+", "5.6.0-01", "5.6.0-rc..1", "5.6.0-rc.", "5.6.0-rc_1", "5.6.0+a..b",
                           "-5.6.0", "5.-6.0", "5.6.x", "18446744073709551616.0.0", "5.6.0-beta+", "1.2.3+x+y"}) {
    auto version = parse_version(text);
    EXPECT_FALSE(version) << '"' << text << '"';
    if (!version) {
      EXPECT_EQ(version.error(), "version \"" + std::string(text) + "\" is not a semantic version");
    }
  }
  // Leading zeros are allowed in alphanumeric identifiers and in build metadata.
  for (const char* text : {"5.6.0-0a", "5.6.0-rc-1", "5.6.0+001", "0.0.0"}) EXPECT_TRUE(parse_version(text)) << text;
}

}  // namespace version_test
}  // namespace vellmor::updater
