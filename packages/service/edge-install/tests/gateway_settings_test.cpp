/*
 * Checks the text that prepare_gateway_settings makes from a JSON string and an optional reset
 * pin, and the file that write_gateway_settings puts into a folder. Results are compared as whole
 * strings, so spacing, key order and the wording of a refusal all count. Most cases go through
 * prepare, which works on a copy; the one that looks at the caller's string afterwards calls
 * prepare_gateway_settings itself.
 */
#include "vellmor/edge_install/gateway_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "vellmor/fixtures/temp_dir.hpp"

namespace vellmor::edge_install {
namespace {

// The blanks and the line break inside are deliberate test data: a text that was parsed and
// written out again would lose them, and the byte-for-byte comparison would fail.
constexpr std::string_view valid = R"({ "version": 1, "gatewayEui": "0016c001ff1a2b3c",
  "target": {"kind": "edge", "host": "192.168.1.20"}, "wifi": {"ssid": "site", "psk": "s3cret"} })";

// prepare_gateway_settings empties the string it is given, so it gets a copy here and one text can
// serve several calls.
expected<GatewaySettingsBytes, std::string> prepare(std::string_view text, std::optional<std::uint64_t> pin = {}) {
  std::string copy(text);
  return prepare_gateway_settings(copy, pin);
}

// Several texts have more than one fault, and the refusal tells which check came first. "{" with
// pin 28 is answered for the pin; with 27, the highest allowed, the same text gets as far as the
// JSON check.
TEST(GatewaySettings, SettingsAreCheckedInOrder) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> pin;
    std::string refusal;
  };
  const std::string eui = R"("gatewayEui": "0016c001ff1a2b3c")";
  const std::string target = R"("target": {"kind": "cloud"})";
  // 1.0 is refused because the version must be an integer, not just equal to 1. A repeated key
  // counts as invalid JSON, and the target's kind is case-sensitive.
  const Case cases[] = {
      {"{", std::nullopt, "The gateway settings are not valid JSON."},
      {"{", 28, "The reset pin must be a GPIO from 0 to 27."},
      {"{", 255, "The reset pin must be a GPIO from 0 to 27."},
      {"{", 27, "The gateway settings are not valid JSON."},
      {R"({"version": 1, "version": 1})", std::nullopt, "The gateway settings are not valid JSON."},
      {R"({"version": 1, "version": 1})", 3, "The gateway settings are not valid JSON."},
      {"[1]", std::nullopt, "The gateway settings are not a JSON object."},
      {"[1]", 3, "The gateway settings are not a JSON object."},
      {"{}", std::nullopt, "The gateway settings are not version 1."},
      {R"({"version": 1.0, )" + eui + ", " + target + "}", std::nullopt, "The gateway settings are not version 1."},
      {R"({"version": "1", )" + eui + ", " + target + "}", std::nullopt, "The gateway settings are not version 1."},
      {R"({"version": 2, )" + eui + ", " + target + "}", std::nullopt, "The gateway settings are not version 1."},
      {R"({"version": 1, "gatewayEui": "0016C001FF1A2B3C", )" + target + "}", std::nullopt,
       "The gateway EUI must be 16 lowercase hex characters."},
      {R"({"version": 1, "gatewayEui": "0016c001ff1a2b3", )" + target + "}", std::nullopt,
       "The gateway EUI must be 16 lowercase hex characters."},
      {R"({"version": 1, "gatewayEui": 16, )" + target + "}", std::nullopt,
       "The gateway EUI must be 16 lowercase hex characters."},
      {R"({"version": 1, )" + eui + "}", std::nullopt, "The gateway settings have no target."},
      {R"({"version": 1, )" + eui + R"(, "target": {"kind": "Edge"}})", std::nullopt, "The gateway settings have no target."},
      {R"({"version": 1, )" + eui + R"(, "target": "edge"})", std::nullopt, "The gateway settings have no target."},
  };
  for (const auto& c : cases) {
    auto prepared = prepare(c.text, c.pin);
    ASSERT_FALSE(prepared) << c.text;
    EXPECT_EQ(prepared.error(), c.refusal) << c.text;
  }
}

// The direct call matters: through prepare, the copy would be emptied and this test could not see
// it.
TEST(GatewaySettings, WithoutAPinTheTextIsKeptByteForByteAndTheInputIsZeroed) {
  std::string text(valid);
  auto prepared = prepare_gateway_settings(text, std::nullopt);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->bytes, valid);
  EXPECT_EQ(prepared->gateway_eui, "0016c001ff1a2b3c");
  EXPECT_TRUE(text.empty());
}

// With a pin the text is parsed and written anew: "Zeta" comes first because capitals sort before
// small letters, nested keys are sorted too, and arrays keep their order. The old concentrator
// goes as a whole, "spi" included.
TEST(GatewaySettings, APinReplacesTheConcentratorAndSortsTheKeys) {
  const std::string text =
      R"({"version": 1, "target": {"kind": "edge", "b": 1, "a": [1.5, "x"]}, "gatewayEui": "0016c001ff1a2b3c",)"
      R"( "concentrator": {"resetPin": 4, "spi": "/dev/spidev0.0"}, "Zeta": null})";
  // Both ends of the range are here; 0 also shows that a pin of zero is not taken for no pin.
  for (std::uint64_t pin : {0U, 17U, 27U}) {
    auto prepared = prepare(text, pin);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->bytes, R"({"Zeta":null,"concentrator":{"resetPin":)" + std::to_string(pin) +
                                   R"(},"gatewayEui":"0016c001ff1a2b3c","target":{"a":[1.5,"x"],"b":1,"kind":"edge"},"version":1})");
  }
}

TEST(GatewaySettings, TheSizeLimitIsOnTheFilesBytes) {
  const std::string head = R"({"version":1,"gatewayEui":"0016c001ff1a2b3c","target":{"kind":"edge"},"pad":")";
  // The 2 stands for the closing quote and brace. The total must be at least head.size() + 2, or
  // the unsigned subtraction wraps.
  const auto padded = [&](std::size_t total) { return head + std::string(total - head.size() - 2, 'x') + "\"}"; };
  EXPECT_TRUE(prepare(padded(65'536)));
  EXPECT_EQ(prepare(padded(65'537)).error(), "The gateway settings are too large.");
  // With a pin the limit applies after the pin was added.
  const std::size_t pin_bytes = std::string_view(R"(,"concentrator":{"resetPin":5})").size();
  // The added member takes 30 bytes with its comma, so 65,506 bytes go in and exactly 65,536 come
  // out.
  const auto with_pin = prepare(padded(65'536 - pin_bytes), 5);
  ASSERT_TRUE(with_pin) << with_pin.error();
  EXPECT_EQ(with_pin->bytes.size(), 65'536U);
  // At 65,507 bytes the input is still below the limit, but the result would be 65,537.
  EXPECT_EQ(prepare(padded(65'536 - pin_bytes + 1), 5).error(), "The gateway settings are too large.");
}

TEST(GatewaySettings, TheFileIsWrittenAndReadBack) {
  fixtures::TempDir dir("gateway-settings");
  ASSERT_TRUE(write_gateway_settings(dir.path(), valid));
  std::ifstream in(dir.path() / "vellmor-gateway.json", std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), valid);
  // A second write replaces the first whole.
  ASSERT_TRUE(write_gateway_settings(dir.path(), "{}"));
  // The second text is shorter on purpose: had the file been overwritten in place without being
  // cut, the tail of the first would follow the "{}".
  std::ifstream again(dir.path() / "vellmor-gateway.json", std::ios::binary);
  std::stringstream shorter;
  shorter << again.rdbuf();
  EXPECT_EQ(shorter.str(), "{}");

  // A missing folder is not created; the refusal carries the system's own reason.
  EXPECT_EQ(write_gateway_settings(dir.path() / "missing", valid).error(),
            "Cannot write vellmor-gateway.json: No such file or directory");
}

}  // namespace
}  // namespace vellmor::edge_install
