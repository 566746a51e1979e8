/*
 * Checks how env_u64_or and env_text_or turn one process environment variable into a number or a
 * text, the fixture setting or unsetting it before a read and removing it after each test.
 */
#include "vellmor/lora/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>

namespace vellmor::lora {
namespace {

constexpr const char* kName = "VELLMOR_LORA_ENV_TEST";

class EnvTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv(kName); }
  static void set(std::optional<const char*> value) {
    if (value) {
      ::setenv(kName, *value, 1);
    } else {
      ::unsetenv(kName);
    }
  }
};

TEST_F(EnvTest, NumbersFallBackSilentlyWhenUnreadable) {
  // The loop passes 300 as the fallback, so a row expecting 300 is a text refused as a number. One
  // above the 64-bit maximum falls back too, instead of wrapping to 0.
  const std::pair<std::optional<const char*>, std::uint64_t> cases[] = {
      {std::nullopt, 300},
      {"", 300},
      {"42", 42},
      {" 42\t\n", 42},
      {"+7", 7},
      {"0", 0},
      {"-1", 300},
      {"+", 300},
      {"++7", 300},
      {"1 2", 300},
      {"7s", 300},
      {"0x10", 300},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", 300},
      {"\xff", 300},
  };
  for (const auto& [value, expected] : cases) {
    set(value);
    EXPECT_EQ(env_u64_or(kName, 300), expected) << (value ? *value : "<unset>");
  }
}

TEST_F(EnvTest, TextKeepsTheEmptyTextAndRefusesInvalidUtf8) {
  set(std::nullopt);
  EXPECT_EQ(env_text_or(kName, "lora"), "lora");
  set("");
  EXPECT_EQ(env_text_or(kName, "lora"), "");
  set(" edge ");
  EXPECT_EQ(env_text_or(kName, "lora"), " edge ");
  set("caf\xc3\xa9");
  EXPECT_EQ(env_text_or(kName, "lora"), "caf\xc3\xa9");
  set("caf\xe9");
  // A lone \xe9 is an unfinished UTF-8 sequence, so the fallback replaces the whole text.
  EXPECT_EQ(env_text_or(kName, "lora"), "lora");
}

}  // namespace
}  // namespace vellmor::lora
