#include "vellmor/log/filter.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vellmor::log {
namespace {

struct Admission {
  std::string_view target;
  Level level;
  bool enabled;
};

struct FilterCase {
  std::string directives;
  std::vector<Admission> checks;
};

void PrintTo(const FilterCase& c, std::ostream* out) { *out << '"' << c.directives << '"'; }

class FilterTable : public testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, AdmitsByLongestTargetAtPathBoundary) {
  const FilterCase& c = GetParam();
  const auto filter = parse_filter(c.directives);
  ASSERT_TRUE(filter) << filter.error().to_string();
  for (const Admission& check : c.checks) {
    EXPECT_EQ(filter->enabled(check.level, check.target), check.enabled)
        << check.target << " at " << level_name(check.level);
    // The fast reject must never drop what the full lookup admits.
    if (check.enabled) {
      EXPECT_TRUE(admits(filter->most_verbose(), check.level));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FilterTable,
    testing::Values(
        FilterCase{"", {{"any", Level::Error, false}}},
        FilterCase{"info", {{"any", Level::Info, true}, {"any", Level::Debug, false}, {"a::b", Level::Warn, true}}},
        FilterCase{"info,vellmor_lora=debug,vellmor_lora::mqtt=trace",
                   {{"vellmor_lora", Level::Debug, true},
                    {"vellmor_lora", Level::Trace, false},
                    {"vellmor_lora::uplink", Level::Debug, true},
                    {"vellmor_lora::mqtt", Level::Trace, true},
                    {"vellmor_lora::mqtt::session", Level::Trace, true},
                    {"vellmor_lorax", Level::Debug, false},
                    {"vellmor_lorax", Level::Info, true},
                    {"vellmor_core", Level::Debug, false}}},
        FilterCase{"warn,vellmor_x", {{"vellmor_x::y", Level::Trace, true}, {"other", Level::Info, false}}},
        FilterCase{"vellmor_x=off,info", {{"vellmor_x", Level::Error, false}, {"vellmor_y", Level::Info, true}}},
        FilterCase{"vellmor_x=debug", {{"vellmor_x", Level::Debug, true}, {"other", Level::Error, false}}},
        FilterCase{" INFO , vellmor_a = Debug ,,", {{"vellmor_a", Level::Debug, true}, {"b", Level::Info, true}}},
        FilterCase{"debug,error,a=trace,a=warn",
                   {{"b", Level::Warn, false}, {"b", Level::Error, true}, {"a", Level::Info, false}}},
        FilterCase{"off", {{"any", Level::Error, false}}}));

struct BadDirective {
  std::string text;
  std::string directive;
  std::string reason;
};

TEST(Filter, StrictParseRefusesTheFirstInvalidDirective) {
  const BadDirective cases[] = {
      {"info,vellmor_x=loud", "vellmor_x=loud", "unknown level 'loud'"},
      {"=info", "=info", "missing target before '='"},
      {"foo bar", "foo bar", "invalid target name 'foo bar'"},
      {"a=b=c,x=nope", "a=b=c", "unknown level 'b=c'"},
      {"a=", "a=", "unknown level ''"},
  };
  for (const BadDirective& c : cases) {
    const auto filter = parse_filter(c.text);
    ASSERT_FALSE(filter) << c.text;
    EXPECT_EQ(filter.error().directive, c.directive);
    EXPECT_EQ(filter.error().reason, c.reason);
  }
  EXPECT_EQ((FilterError{"a=", "unknown level ''"}).to_string(), "invalid filter directive `a=`: unknown level ''");
}

TEST(Filter, LenientParseSkipsAndReportsInvalidDirectives) {
  std::vector<FilterError> ignored;
  const Filter filter = parse_filter_lenient("info,bogus=loud,vellmor_x=debug,=warn", &ignored);
  EXPECT_TRUE(filter.enabled(Level::Debug, "vellmor_x"));
  EXPECT_TRUE(filter.enabled(Level::Info, "bogus"));
  EXPECT_FALSE(filter.enabled(Level::Debug, "bogus"));
  ASSERT_EQ(ignored.size(), 2U);
  EXPECT_EQ(ignored[0].directive, "bogus=loud");
  EXPECT_EQ(ignored[1].directive, "=warn");

  EXPECT_FALSE(parse_filter_lenient("loud=,=").has_directives());
}

class FilterFromEnv : public testing::Test {
 protected:
  static constexpr const char* name = "VELLMOR_TEST_LOG_FILTER";
  void TearDown() override { ::unsetenv(name); }
};

TEST_F(FilterFromEnv, UnsetVariableGivesTheFallback) {
  ::unsetenv(name);
  const Filter filter = filter_from_env(name);
  EXPECT_TRUE(filter.enabled(Level::Info, "x"));
  EXPECT_FALSE(filter.enabled(Level::Debug, "x"));
  EXPECT_TRUE(filter_from_env(name, "trace").enabled(Level::Trace, "x"));
  EXPECT_FALSE(strict_filter_from_env(name));
}

TEST_F(FilterFromEnv, SetVariableIsRead) {
  ::setenv(name, "warn,vellmor_x=debug,vellmor_y=shout", 1);
  std::vector<FilterError> ignored;
  const Filter lenient = filter_from_env(name, "info", &ignored);
  EXPECT_FALSE(lenient.enabled(Level::Info, "other"));
  EXPECT_TRUE(lenient.enabled(Level::Debug, "vellmor_x"));
  ASSERT_EQ(ignored.size(), 1U);
  EXPECT_EQ(ignored[0].reason, "unknown level 'shout'");
  EXPECT_FALSE(strict_filter_from_env(name));

  ::setenv(name, "debug", 1);
  const auto strict = strict_filter_from_env(name);
  ASSERT_TRUE(strict);
  EXPECT_TRUE(strict->enabled(Level::Debug, "x"));

  ::setenv(name, "", 1);
  const auto empty = strict_filter_from_env(name);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->enabled(Level::Error, "x"));
}

}  // namespace
}  // namespace vellmor::log
