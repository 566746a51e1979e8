#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "vellmor/config/env.hpp"

namespace vellmor::config {
namespace {


TEST(EnvTest, ParsesPlainDecimalOnly) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"0", 65535, 0},
      {"+8883", 65535, 8883},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"", 65535, std::nullopt},
      {"+", 65535, std::nullopt},
      {"-1", 65535, std::nullopt},
      {" 1", 65535, std::nullopt},
      {"1 ", 65535, std::nullopt},
      {"++1", 65535, std::nullopt},
      {"0x10", 65535, std::nullopt},
      {"1e3", 65535, std::nullopt},
      {"7", 5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_decimal(c.text, c.max), c.expected);
  }
}

TEST(EnvTest, TextOverridesTakeAnySetValue) {
  const auto env = fixed_env({{"EMPTY", ""}, {"HOST", "broker"}, {"BAD", "\xC3\x28"}});
  std::string value = "kept";
  EXPECT_EQ(override_text(env, "UNSET", value), Override::Unset);
  EXPECT_EQ(value, "kept");
  EXPECT_EQ(override_text(env, "BAD", value), Override::Unset);
  EXPECT_EQ(value, "kept");
  EXPECT_EQ(override_text(env, "HOST", value), Override::Taken);
  EXPECT_EQ(value, "broker");
  EXPECT_EQ(override_text(env, "EMPTY", value), Override::Taken);
  EXPECT_EQ(value, "");
}

TEST(EnvTest, NumberOverridesKeepTheValueWhenUnusable) {
  const auto env = fixed_env({{"PORT", "+1502"}, {"BIG", "70000"}, {"ZERO", "0"}, {"WORDS", "abc"}, {"BAD", "\xFF"}});
  std::uint16_t port = 502;
  EXPECT_EQ(override_number(env, "BIG", port), Override::Rejected);
  EXPECT_EQ(port, 502);
  EXPECT_EQ(override_number(env, "WORDS", port), Override::Rejected);
  EXPECT_EQ(override_number(env, "BAD", port), Override::Unset);
  EXPECT_EQ(override_number(env, "UNSET", port), Override::Unset);
  EXPECT_EQ(port, 502);
  EXPECT_EQ(override_number(env, "PORT", port), Override::Taken);
  EXPECT_EQ(port, 1502);
  EXPECT_EQ(override_number(env, "ZERO", port), Override::Taken);
  EXPECT_EQ(port, 0);

  std::uint64_t wide = 1;
  EXPECT_EQ(override_number(env, "BIG", wide), Override::Taken);
  EXPECT_EQ(wide, 70000U);
}

}  // namespace
}  // namespace vellmor::config
