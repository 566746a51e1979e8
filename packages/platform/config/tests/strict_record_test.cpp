#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vellmor/config/json.hpp"
#include "vellmor/config/record.hpp"
#include "vellmor/config/toml.hpp"

namespace strict {

struct Pair {
  std::uint16_t low = 0;
  std::uint16_t high = 0;
  bool operator==(const Pair&) const = default;
};

struct Reading {
  std::uint8_t id = 0;
  float scale = 0;
  std::optional<float> minimum;
  Pair pair;
  bool operator==(const Reading&) const = default;
};

struct Open {
  std::uint8_t id = 0;
};

inline const vellmor::config::Record<Pair>& config_record(Pair*) {
  static const auto record = vellmor::config::Record<Pair>("Pair")
                                 .required("low", &Pair::low)
                                 .required("high", &Pair::high)
                                 .deny_unknown_fields();
  return record;
}

inline const vellmor::config::Record<Reading>& config_record(Reading*) {
  static const auto record = vellmor::config::Record<Reading>("Reading")
                                 .required("id", &Reading::id)
                                 .required("scale", &Reading::scale)
                                 .field("minimum", &Reading::minimum)
                                 .required("pair", &Reading::pair)
                                 .whole_in_array_form()
                                 .deny_unknown_fields();
  return record;
}

inline const vellmor::config::Record<Open>& config_record(Open*) {
  static const auto record = vellmor::config::Record<Open>("Open").field("id", &Open::id);
  return record;
}

}  // namespace strict

namespace vellmor::config {
namespace {

using strict::Open;
using strict::Pair;
using strict::Reading;

TEST(StrictRecordTest, RefusesUndeclaredKeysNamingTheDeclaredOnes) {
  struct Case {
    const char* document;
    const char* message;
  };
  const std::vector<Case> cases = {
      {R"({"id": 1, "scale": 1, "pair": {"low": 1, "high": 2}, "name": "x"})",
       "unknown field `name`, expected one of `id`, `scale`, `minimum`, `pair`"},
      {R"({"id": 1, "scale": 1, "pair": {"low": 1, "high": 2, "mid": 3}})",
       "unknown field `mid`, expected `low` or `high`"},
      // Every required key present does not excuse an extra one; a missing key is named alone.
      {R"({"id": 1, "scale": 1, "pair": {"low": 1}})", "missing field `high`"},
      {R"({"id": 1, "scale": 1})", "missing field `pair`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    auto read = read_json<Reading>(nlohmann::json::parse(c.document));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.message);
  }

  // Records that do not ask for it still skip undeclared keys, in TOML as in JSON.
  auto open = read_json<Open>(nlohmann::json::parse(R"({"id": 4, "other": [1]})"));
  ASSERT_TRUE(open) << open.error().message;
  EXPECT_EQ(open->id, 4);
  auto toml = read_toml<Pair>("low = 1\nhigh = 2\nmid = 3\n");
  ASSERT_FALSE(toml);
  EXPECT_EQ(toml.error().message, "unknown field `mid`, expected `low` or `high`");
}

TEST(StrictRecordTest, ArrayFormMustGiveEveryField) {
  auto whole = read_json<Reading>(nlohmann::json::parse(R"([7, 2, null, [3, 4]])"));
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(*whole, (Reading{7, 2.0F, std::nullopt, Pair{3, 4}}));

  auto short_form = read_json<Reading>(nlohmann::json::parse(R"([7, 2, null])"));
  ASSERT_FALSE(short_form);
  EXPECT_EQ(short_form.error().message, "invalid length 3, expected struct Reading with 4 elements");
}

TEST(StrictRecordTest, FloatsTakeAnyNumberRoundedToSingle) {
  struct Case {
    const char* number;
    float expected;
  };
  const std::vector<Case> cases = {
      {"1", 1.0F},
      {"-3", -3.0F},
      {"0.1", 0.1F},
      {"16777217", 16777216.0F},  // the nearest single to 2^24 + 1
      {"18446744073709551615", 18446744073709551616.0F},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      // Past the largest single by less than half a step still rounds down to it.
      {"3.40282356e38", std::numeric_limits<float>::max()},
      {"-3.40282356e38", -std::numeric_limits<float>::max()},
      {"3.5e38", std::numeric_limits<float>::infinity()},
      {"-1e300", -std::numeric_limits<float>::infinity()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    auto read = read_json<Reading>(
        nlohmann::json::parse(std::string(R"({"id": 0, "pair": [0, 0], "scale": )") + c.number + "}"));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->scale, c.expected);
  }

  auto text = read_json<Reading>(nlohmann::json::parse(R"({"id": 0, "pair": [0, 0], "scale": "1"})"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "invalid type: string \"1\", expected f32");
  auto null = read_json<Reading>(nlohmann::json::parse(R"({"id": 0, "pair": [0, 0], "scale": null})"));
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().message, "invalid type: null, expected f32");
}

TEST(StrictRecordTest, PlainAndOrderedJsonReadAlike) {
  const char* document = R"({"pair": {"high": 2, "low": 1}, "minimum": -0.5, "scale": 2.5, "id": 9})";
  auto plain = read_json<Reading>(nlohmann::json::parse(document));
  auto ordered = read_json<Reading>(nlohmann::ordered_json::parse(document));
  ASSERT_TRUE(plain) << plain.error().message;
  ASSERT_TRUE(ordered) << ordered.error().message;
  EXPECT_EQ(*plain, (Reading{9, 2.5F, -0.5F, Pair{1, 2}}));
  EXPECT_EQ(*plain, *ordered);

  auto wide = read_json<Reading>(nlohmann::json::parse(R"({"id": 256, "scale": 1, "pair": [0, 0]})"));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message, "invalid value: integer `256`, expected u8");
  auto fraction = read_json<Reading>(nlohmann::json::parse(R"({"id": 1.0, "scale": 1, "pair": [0, 0]})"));
  ASSERT_FALSE(fraction);
  EXPECT_EQ(fraction.error().message, "invalid type: floating point `1.0`, expected u8");
}

}  // namespace
}  // namespace vellmor::config
