/*
 * Pins down what ArgumentReader returns for the JSON arguments of a command call, both the values
 * it accepts and the exact wording of its refusals. Each test builds a CommandCall, reads keys
 * from it through a reader and compares the result with a value or with the text that refusal()
 * composes. The command name in the calls and the one in the expected texts must stay the same,
 * because the messages quote it. The tests share no state.
 */
#include "vellmor/desktop/arguments.hpp"

#include <gtest/gtest.h>

namespace vellmor::desktop {
namespace arguments_test {

using nlohmann::json;

// The text must be valid JSON, as json::parse throws otherwise. With bytes set the parsed
// arguments stay in the call, so a refusal then comes from the flag and not from a missing key.
CommandCall call_with(std::string args_json, bool bytes = false) {
  CommandCall call;
  call.command = "ble_verify_device";
  call.args = json::parse(args_json);
  call.bytes_payload = bytes;
  return call;
}

// Builds the outer sentence that wraps each reason; a missing key therefore appears twice, once
// here and once in the detail.
std::string refusal(std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `ble_verify_device`: " + std::string(detail);
}

// The rows sit on the edges of the ranges. 2701131825 is above the signed 32-bit maximum
// 2147483647 yet fits u32; 4294967296 is 2^32, one too many for u32 but fine for i64;
// 9223372036854775808 is 2^63, one too many for i64 as well. Out of range reads "invalid value",
// while a fraction, string or null reads "invalid type".
TEST(ArgumentReading, IntegerArgumentsTakeOnlyWholeNumbersInRange) {
  struct Case {
    std::string args;
    expected<std::int64_t, std::string> integer;
    expected<std::uint32_t, std::string> u32;
  };
  // Shared by the empty object and by the array [1,2]: arguments that are not an object count as
  // lacking the key, not as a type error.
  const std::string missing = refusal("serialNumber", "command ble_verify_device missing required key serialNumber");
  const Case cases[] = {
      {R"({"serialNumber":2701131825})", 2701131825, 2701131825u},
      {R"({"serialNumber":-5})", -5,
       make_unexpected(refusal("serialNumber", "invalid value: integer `-5`, expected u32"))},
      {R"({"serialNumber":9223372036854775807})", 9223372036854775807LL,
       make_unexpected(refusal("serialNumber", "invalid value: integer `9223372036854775807`, expected u32"))},
      {R"({"serialNumber":9223372036854775808})",
       make_unexpected(refusal("serialNumber", "invalid value: integer `9223372036854775808`, expected i64")),
       make_unexpected(refusal("serialNumber", "invalid value: integer `9223372036854775808`, expected u32"))},
      {R"({"serialNumber":4294967296})", 4294967296LL,
       make_unexpected(refusal("serialNumber", "invalid value: integer `4294967296`, expected u32"))},
      {R"({"serialNumber":1.5})",
       make_unexpected(refusal("serialNumber", "invalid type: floating point `1.5`, expected i64")),
       make_unexpected(refusal("serialNumber", "invalid type: floating point `1.5`, expected u32"))},
      {R"({"serialNumber":"12"})",
       make_unexpected(refusal("serialNumber", "invalid type: string \"12\", expected i64")),
       make_unexpected(refusal("serialNumber", "invalid type: string \"12\", expected u32"))},
      {R"({"serialNumber":null})", make_unexpected(refusal("serialNumber", "invalid type: null, expected i64")),
       make_unexpected(refusal("serialNumber", "invalid type: null, expected u32"))},
      {R"({})", make_unexpected(missing), make_unexpected(missing)},
      {R"([1,2])", make_unexpected(missing), make_unexpected(missing)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto call = call_with(c.args);
    // Both reads use one reader and one key, which also shows that reading an argument does not
    // use it up.
    ArgumentReader args(call);
    EXPECT_EQ(args.integer("serialNumber"), c.integer);
    EXPECT_EQ(args.u32("serialNumber"), c.u32);
  }
}

TEST(ArgumentReading, TextOptionalAndValueKinds) {
  const auto call = call_with(
      R"({"accessToken":"t","peripheralId":null,"ids":["a","b"],"command":null,"imageId":7,"bad":3,"badList":[1]})");
  ArgumentReader args(call);
  EXPECT_EQ(args.text("accessToken"), "t");
  // A number is refused, not converted to the text "3".
  EXPECT_EQ(args.text("bad"), make_unexpected(refusal("bad", "invalid type: integer `3`, expected a string")));
  EXPECT_EQ(args.optional_text("peripheralId").value(), std::optional<std::string>{}) << "null reads as absent";
  EXPECT_EQ(args.optional_text("nowhere").value(), std::optional<std::string>{});
  EXPECT_EQ(args.optional_text_list("ids").value(), (std::optional<std::vector<std::string>>({"a", "b"})));
  // One wrong element refuses the whole list, and the message names the list's key and the
  // element's value, not its position.
  EXPECT_EQ(args.optional_text_list("badList").error(),
            (refusal("badList", "invalid type: integer `1`, expected a string")));
  EXPECT_EQ(args.value("command"), json(nullptr)) << "a JSON value keeps null";
  EXPECT_EQ(args.value("missing"),
            make_unexpected(refusal("missing", "command ble_verify_device missing required key missing")));
  EXPECT_EQ(args.optional_u32("imageId").value(), std::optional<std::uint32_t>(7));
  EXPECT_EQ(args.optional_u32("absent").value(), std::optional<std::uint32_t>{});
  // An empty key has a refusal text of its own instead of the one for a missing key.
  EXPECT_EQ(args.text(""),
            make_unexpected(refusal("", "command ble_verify_device has an argument with no name with a non-optional value")));
}

TEST(ArgumentReading, AQuotedValueIsCutToItsFirstHundredCharacters) {
  // The é takes two bytes, so the text is 1 + 98 + 1 = 100 characters but 101 bytes. It must come
  // through whole and without an ellipsis, which a limit counted in bytes would not allow. The
  // leading quote is shown escaped as two characters but counts as one; with a "y" added, the
  // 101st character gives way to the ellipsis.
  const std::string hundred = "\"" + std::string(98, 'x') + "\xC3\xA9";  // 100 characters, the quote one
  struct Case {
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {hundred, R"(\")" + hundred.substr(1)},
      {hundred + "y", R"(\")" + hundred.substr(1) + "\xE2\x80\xA6"},
      {hundred + std::string(10'000'000, 'y'), R"(\")" + hundred.substr(1) + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    // Traces the size because one of the values is some ten million bytes long.
    SCOPED_TRACE(c.value.size());
    CommandCall call;
    call.command = "ble_verify_device";
    // Set directly instead of through call_with, since the leading quote would have to be escaped
    // in JSON text.
    call.args = {{"serialNumber", c.value}};
    EXPECT_EQ(ArgumentReader(call).u32("serialNumber"),
              make_unexpected(refusal("serialNumber", "invalid type: string \"" + c.shown + "\", expected u32")));
  }
}

TEST(ArgumentReading, ABytesPayloadIsRefusedForTheFirstArgumentRead) {
  const auto call = call_with(R"({"serialNumber":1})", true);
  ArgumentReader args(call);
  const std::string detail =
      "command ble_verify_device expected a value for key serialNumber but the IPC call used a bytes payload";
  EXPECT_EQ(args.integer("serialNumber"), make_unexpected(refusal("serialNumber", detail)));
  // False means that the read itself was refused; an absent optional would be a success holding
  // nothing.
  EXPECT_FALSE(args.optional_text("serialNumber"));
}

}  // namespace arguments_test
}  // namespace vellmor::desktop
