/*
 * Pins how a controller's signed result byte maps to a name, a JSON answer and the choice to
 * settle a pending mutation. One test walks all 256 values, one fixes chosen names, and one checks
 * rendering and settling on the same code. Zero has no name, 1 to 31 have distinct ones, and the
 * rest read UNKNOWN.
 */
#include "vellmor/core/controller_result_code.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vellmor::core {
namespace {

TEST(ControllerResultCode, NamesAcrossEveryByte) {
  std::set<std::string> names;
  // The counter is an int because an int8_t could never exceed 127 and the loop would not end.
  for (int v = -128; v <= 127; ++v) {
    const ControllerResultCode code(static_cast<std::int8_t>(v));
    const auto name = code.name();
    if (v == 0) {
      EXPECT_FALSE(name.has_value());
    } else if (v >= 1 && v <= 31) {
      // ASSERT, not EXPECT: the next lines dereference the optional.
      ASSERT_TRUE(name.has_value()) << v;
      EXPECT_NE(*name, "UNKNOWN") << v;
      EXPECT_FALSE(name->empty()) << v;
      names.emplace(*name);
    } else {
      EXPECT_EQ(name, "UNKNOWN") << v;
    }
  }
  EXPECT_EQ(names.size(), 31u);  // every refusal has its own name
}

TEST(ControllerResultCode, TableSpotChecks) {
  struct Case {
    std::int8_t code;
    const char* name;
  };
  const Case cases[] = {
      {1, "INVALID_CHANNEL"},  {8, "CAPABILITY_NOT_SUPPORTED"}, {12, "RS485_TIMEOUT"},
      {17, "UNAUTHORIZED"},    {19, "COMMAND_BUSY"},            {26, "REPLAY_REJECTED"},
      {31, "DC_CONTINUOUS_ACK_REQUIRED"}, {32, "UNKNOWN"},     {-1, "UNKNOWN"},
  };
  for (const auto& c : cases) EXPECT_EQ(ControllerResultCode::name(c.code), c.name) << int(c.code);
}

TEST(ControllerResultCode, RenderingAndJournal) {
  struct Case {
    std::int8_t code;
    const char* json;
    bool settles;
  };
  // COMMAND_BUSY is the one row that leaves the mutation pending.
  const Case cases[] = {
      {0, R"({"accepted":true,"reason":null})", true},
      {17, R"({"accepted":false,"reason":"UNAUTHORIZED"})", true},
      {19, R"({"accepted":false,"reason":"COMMAND_BUSY"})", false},
      {-1, R"({"accepted":false,"reason":"UNKNOWN"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.code));
    const ControllerResultCode code(c.code);
    EXPECT_EQ(code.is_success(), c.code == 0);
    EXPECT_EQ(render_command_result(code).to_json().dump(), c.json);
    EXPECT_EQ(settles_pending_mutation(code), c.settles);
  }
}

}  // namespace
}  // namespace vellmor::core
