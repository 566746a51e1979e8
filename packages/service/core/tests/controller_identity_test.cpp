/*
 * Pins down the identity parser, the identity and maintenance checks and the pairing classifier,
 * mostly through tables of inputs with their exact outcome. Helpers build Device Info text or a
 * ready identity around F1A0B2D4, so that a case spells out just the part it varies. Error texts
 * are compared in full, which means a change of wording in the code must be made here too. Several
 * rows break two rules at once to fix which check is reported first.
 */
#include "vellmor/core/controller_identity.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

namespace vellmor::core {
namespace {

// Repeated here because the code's own constants have internal linkage; the table also uses them
// to tell which error kind to expect.
constexpr const char* kInvalidJson = "Controller Device Info returned invalid JSON";
constexpr const char* kInvalidIdentity = "Controller Device Info returned an invalid identity";

// Copies by length, so zeros inside a std::string survive. The vector is a temporary that lasts
// until the parse call it is passed to has finished.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// device_id and mode are raw JSON, quotes included, which lets a case pass 7 or null. extra goes
// in before the closing brace and must start with its own comma.
std::string device_info(const std::string& device_id = "\"F1A0B2D4\"", const std::string& extra = "",
                        const std::string& mode = "\"ac\"") {
  return "{\"device_id\":" + device_id +
         ",\"serial\":\"F1A0B2D4\",\"hw_rev\":\"3\",\"fw_version\":\"2.4.1\",\"mode\":" + mode +
         ",\"provisioned\":true" + extra + "}";
}

// The n bytes exclude the quotes, so n is the size that the parser compares with its limit.
std::string quoted(std::size_t n, char c) { return "\"" + std::string(n, c) + "\""; }

// n copies of a two-byte character.
std::string accented(std::size_t n) {
  // The two bytes form one valid UTF-8 character, so the strict parser accepts the text and the
  // byte limit is what decides.
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "\xc3\xa9";
  return s;
}

// Also shows that an unknown key with nested content is ignored, that hw_rev may be empty, and
// that a device_id in the advertised-name form is stored as it came.
TEST(ParseKyzDeviceInfo, ReadsEveryField) {
  auto parsed = parse_kyz_device_info(bytes(
      R"({"device_id":"VELLMOR-KYZ-B2D4","serial":"F1A0B2D4","hw_rev":"","fw_version":"2.4.1",)"
      R"("mode":"dc","provisioned":false,"dev_eui":"70b3d57ed0a0b2d4","adv":true,"extra":[1,{"x":2}]})"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
  const KyzDeviceIdentityResponse expected{"VELLMOR-KYZ-B2D4", "F1A0B2D4", "", "2.4.1", "dc", false,
                                           "70b3d57ed0a0b2d4", true};
  EXPECT_EQ(*parsed, expected);
}

// Unset and empty must stay distinct: null or a missing key gives nullopt, while "" gives an empty
// string and false gives false.
TEST(ParseKyzDeviceInfo, OptionalFieldsAbsentOrNull) {
  struct Case {
    std::string extra;
    std::optional<std::string> dev_eui;
    std::optional<bool> adv;
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {R"(,"dev_eui":null,"adv":null)", std::nullopt, std::nullopt},
      {R"(,"adv":false)", std::nullopt, false},
      {R"(,"dev_eui":"")", std::string(), std::nullopt},
  };
  // The trace adds the failing row's text to the message, since the rows share the same assertion
  // lines.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto parsed = parse_kyz_device_info(bytes(device_info("\"F1A0B2D4\"", c.extra)));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    EXPECT_EQ(parsed->dev_eui, c.dev_eui);
    EXPECT_EQ(parsed->adv, c.adv);
  }
}

// The expected error text also determines the expected kind, so a row needs no separate field for
// it.
struct DeviceInfoCase {
  const char* label;
  std::string input;
  const char* error;  // nullptr: parses
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failure would dump the raw bytes of the struct instead of the label.
void PrintTo(const DeviceInfoCase& c, std::ostream* os) { *os << c.label; }

class ParseKyzDeviceInfoCases : public testing::TestWithParam<DeviceInfoCase> {};

// One body serves accepted and refused rows; a null error marks the accepted ones.
TEST_P(ParseKyzDeviceInfoCases, Outcome) {
  const auto& c = GetParam();
  auto parsed = parse_kyz_device_info(bytes(c.input));
  if (c.error == nullptr) {
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a success.
    EXPECT_TRUE(parsed.has_value()) << parsed.error().to_string();
  } else {
    // Must be an ASSERT: the lines after it read error(), which a successful result does not have.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().to_string(), c.error);
    // Wrapping one side in string_view compares the characters; two plain pointers would compare
    // addresses.
    EXPECT_EQ(parsed.error().kind, std::string_view(c.error) == kInvalidJson
                                       ? IdentityErrorKind::InvalidDeviceInfoJson
                                       : IdentityErrorKind::InvalidDeviceInfoIdentity);
  }
}

// Rows go from framing to types to limits, in the order the parser checks them. Limits are tested
// on both sides, such as 128 and 129 bytes for device_id or 64 and 65 for serial. The row with
// mode "AC" and a numeric adv breaks a limit and the shape together and must report the JSON
// error. In the blank device_id the tab is a JSON escape, so it becomes white space only after
// parsing.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseKyzDeviceInfoCases,
    testing::Values(
        // Padding and what may follow the value.
        DeviceInfoCase{"trailing NULs", device_info() + std::string(20, '\0'), nullptr},
        DeviceInfoCase{"white space then NULs", device_info() + " \n" + std::string(3, '\0'), nullptr},
        DeviceInfoCase{"byte after the value", device_info() + "x", kInvalidJson},
        DeviceInfoCase{"byte after the padding", device_info() + std::string(2, '\0') + "x", kInvalidJson},
        DeviceInfoCase{"second value", device_info() + "{}", kInvalidJson},
        DeviceInfoCase{"only NULs", std::string(8, '\0'), kInvalidJson},
        DeviceInfoCase{"empty", "", kInvalidJson},
        DeviceInfoCase{"not an object", "[1,2]", kInvalidJson},
        DeviceInfoCase{"truncated", device_info().substr(0, 40), kInvalidJson},
        DeviceInfoCase{"invalid UTF-8", device_info("\"F1\xff\""), kInvalidJson},
        DeviceInfoCase{"duplicate key", device_info("\"F1A0B2D4\"", R"(,"mode":"ac")"), kInvalidJson},
        DeviceInfoCase{"duplicate optional key", device_info("\"F1A0B2D4\"", R"(,"adv":null,"adv":null)"),
                       kInvalidJson},
        // Shape: required keys and JSON types.
        DeviceInfoCase{"missing provisioned",
                       R"({"device_id":"a","serial":"b","hw_rev":"c","fw_version":"d","mode":"ac"})", kInvalidJson},
        DeviceInfoCase{"missing device_id",
                       R"({"serial":"b","hw_rev":"c","fw_version":"d","mode":"ac","provisioned":true})",
                       kInvalidJson},
        DeviceInfoCase{"device_id a number", device_info("7"), kInvalidJson},
        DeviceInfoCase{"device_id null", device_info("null"), kInvalidJson},
        DeviceInfoCase{"mode a number", device_info("\"F1A0B2D4\"", "", "1"), kInvalidJson},
        DeviceInfoCase{"provisioned as text",
                       R"({"device_id":"a","serial":"b","hw_rev":"c","fw_version":"d","mode":"ac","provisioned":"true"})",
                       kInvalidJson},
        DeviceInfoCase{"provisioned as 1",
                       R"({"device_id":"a","serial":"b","hw_rev":"c","fw_version":"d","mode":"ac","provisioned":1})",
                       kInvalidJson},
        DeviceInfoCase{"dev_eui a number", device_info("\"F1A0B2D4\"", R"(,"dev_eui":5)"), kInvalidJson},
        DeviceInfoCase{"adv as text", device_info("\"F1A0B2D4\"", R"(,"adv":"yes")"), kInvalidJson},
        // The shape is judged before the limits.
        DeviceInfoCase{"bad mode and wrong type", device_info("\"F1A0B2D4\"", R"(,"adv":1)", "\"AC\""),
                       kInvalidJson},
        // Limits.
        DeviceInfoCase{"device_id of 128 bytes", device_info(quoted(128, 'd')), nullptr},
        DeviceInfoCase{"device_id of 129 bytes", device_info(quoted(129, 'd')), kInvalidIdentity},
        // 97 characters but 130 bytes.
        DeviceInfoCase{"device_id counted in bytes", device_info("\"" + std::string(64, 'a') + accented(33) + "\""),
                       kInvalidIdentity},
        DeviceInfoCase{"device_id blank", device_info("\" \\t \""), kInvalidIdentity},
        DeviceInfoCase{"device_id only a no-break space", device_info("\"\xc2\xa0\""), kInvalidIdentity},
        DeviceInfoCase{"device_id empty", device_info("\"\""), kInvalidIdentity},
        DeviceInfoCase{"serial only spaces",
                       R"({"device_id":"a","serial":"   ","hw_rev":"c","fw_version":"d","mode":"ac","provisioned":true})",
                       kInvalidIdentity},
        DeviceInfoCase{"serial of 64 bytes",
                       R"({"device_id":"a","serial":)" + quoted(64, 's') +
                           R"(,"hw_rev":"c","fw_version":"d","mode":"ac","provisioned":true})",
                       nullptr},
        DeviceInfoCase{"serial of 65 bytes",
                       R"({"device_id":"a","serial":)" + quoted(65, 's') +
                           R"(,"hw_rev":"c","fw_version":"d","mode":"ac","provisioned":true})",
                       kInvalidIdentity},
        DeviceInfoCase{"hw_rev of 65 bytes",
                       R"({"device_id":"a","serial":"b","hw_rev":)" + quoted(65, 'h') +
                           R"(,"fw_version":"d","mode":"ac","provisioned":true})",
                       kInvalidIdentity},
        DeviceInfoCase{"fw_version of 64 bytes",
                       R"({"device_id":"a","serial":"b","hw_rev":"c","fw_version":)" + quoted(64, 'f') +
                           R"(,"mode":"ac","provisioned":true})",
                       nullptr},
        DeviceInfoCase{"fw_version of 65 bytes",
                       R"({"device_id":"a","serial":"b","hw_rev":"c","fw_version":)" + quoted(65, 'f') +
                           R"(,"mode":"ac","provisioned":true})",
                       kInvalidIdentity},
        DeviceInfoCase{"mode unknown", device_info("\"F1A0B2D4\"", "", "\"unknown\""), nullptr},
        DeviceInfoCase{"mode AC", device_info("\"F1A0B2D4\"", "", "\"AC\""), kInvalidIdentity},
        DeviceInfoCase{"mode with a blank", device_info("\"F1A0B2D4\"", "", "\"ac \""), kInvalidIdentity},
        DeviceInfoCase{"mode empty", device_info("\"F1A0B2D4\"", "", "\"\""), kInvalidIdentity}),
    [](const testing::TestParamInfo<DeviceInfoCase>& info) {
      // GoogleTest allows only ASCII letters, digits and underscores in these names and requires
      // them to be unique, so labels must differ in more than punctuation. "mode AC" becomes
      // mode_AC.
      std::string name;
      // The cast matters because isalnum is undefined for a negative char.
      for (const char* p = info.param.label; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// Builds the struct directly, bypassing the parser, so the checks can be given values that parsing
// would refuse, such as an empty device_id. The fields left unset play no part in the
// verification.
KyzDeviceIdentityResponse identity(std::string device_id, std::string serial = "F1A0B2D4") {
  KyzDeviceIdentityResponse id;
  id.device_id = std::move(device_id);
  id.serial = std::move(serial);
  id.mode = "ac";
  return id;
}

// The serial field is right in every row, so device_id alone decides the outcome.
TEST(VerifyControllerIdentity, DeviceIdForms) {
  struct Case {
    const char* device_id;
    bool accepted;
  };
  // The full serial and the full name match in any case. After a leading '?' the seven digits must
  // be upper case, and the mark replaces the first digit, so ?F1A0B2D4 is one character too long.
  // With the masked name the prefix is case-bound and the four digits are not, which is why
  // VELLMOR-KYZ?b2d4 passes and vellmor-kyz?b2d4 fails. Blanks are not trimmed in any form.
  const Case cases[] = {
      {"F1A0B2D4", true},          {"f1a0b2d4", true},           {"VELLMOR-KYZ-B2D4", true},
      {"vellmor-kyz-b2d4", true},  {"?1A0B2D4", true},           {"?1a0b2d4", false},
      {"?", false},                {"?F1A0B2D4", false},         {"VELLMOR-KYZ?b2d4", true},
      {"VELLMOR-KYZ?B2D4", true},  {"VELLMOR-KYZ?", false},      {"vellmor-kyz?b2d4", false},
      {"VELLMOR-KYZ?B2D5", false}, {"VELLMOR-KYZ?B2D4 ", false}, {"F1A0B2D5", false},
      {"VELLMOR-KYZ-B2D", false},  {"", false},                  {" F1A0B2D4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device_id);
    // The hex literal is unsigned, so widening it to 64 bits keeps it positive and in range.
    auto r = verify_controller_identity(identity(c.device_id), 0xF1A0B2D4, std::nullopt);
    if (c.accepted) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, IdentityErrorKind::IdentityMismatch);
      // The message quotes device_id as reported; an empty one leaves nothing before the slash.
      EXPECT_EQ(r.error().to_string(), std::string("Controller authenticated identity mismatch: selected F1A0B2D4, "
                                                   "controller reported ") +
                                           c.device_id + "/F1A0B2D4");
    }
  }
}

// Each row states kind and text together, so neither can change unnoticed.
TEST(VerifyControllerIdentity, Refusals) {
  struct Case {
    const char* label;
    KyzDeviceIdentityResponse id;
    std::int64_t serial;
    std::optional<std::string_view> cloud_name;
    IdentityErrorKind kind;
    const char* text;
  };
  // Rows keep everything valid except the point under test. The two range rows carry an acceptable
  // identity, the F2 row is consistent in itself and fails on its class alone, and the lower-case
  // row fails through the serial field, since device_id would be accepted in lower case. The cloud
  // rows show that neither a neighbouring name nor the serial text will do.
  const Case cases[] = {
      {"negative serial", identity("F1A0B2D4"), -1, std::nullopt, IdentityErrorKind::InvalidSerial,
       "Controller serial number is invalid"},
      {"33-bit serial", identity("F1A0B2D4"), 0x100000000ll, std::nullopt, IdentityErrorKind::InvalidSerial,
       "Controller serial number is invalid"},
      {"not a controller", identity("F2A0B2D4", "F2A0B2D4"), 0xF2A0B2D4, std::nullopt,
       IdentityErrorKind::NotAController, "Selected device is not a Controller"},
      {"lower-case serial field", identity("f1a0b2d4", "f1a0b2d4"), 0xF1A0B2D4, std::nullopt,
       IdentityErrorKind::IdentityMismatch,
       "Controller authenticated identity mismatch: selected F1A0B2D4, controller reported f1a0b2d4/f1a0b2d4"},
      {"padded serial field", identity("F1A0B2D4", "F1A0B2D4 "), 0xF1A0B2D4, std::nullopt,
       IdentityErrorKind::IdentityMismatch,
       "Controller authenticated identity mismatch: selected F1A0B2D4, controller reported F1A0B2D4/F1A0B2D4 "},
      {"cloud names another", identity("F1A0B2D4"), 0xF1A0B2D4, "VELLMOR-KYZ-B2D5",
       IdentityErrorKind::CloudIdentityMismatch,
       "Controller cloud identity mismatch: VELLMOR-KYZ-B2D5 does not name serial F1A0B2D4"},
      {"cloud gives the serial text", identity("F1A0B2D4"), 0xF1A0B2D4, "F1A0B2D4",
       IdentityErrorKind::CloudIdentityMismatch,
       "Controller cloud identity mismatch: F1A0B2D4 does not name serial F1A0B2D4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = verify_controller_identity(c.id, c.serial, c.cloud_name);
    // Stops the test here on an unexpected success, before error() is read.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

// A serial with zeros in its low 16 bits shows that the four digits of the name are padded: 002A
// is accepted and 2A is not. The middle line also covers a cloud name in lower case.
TEST(VerifyControllerIdentity, ZeroPaddedFormsAndCloudName) {
  EXPECT_TRUE(verify_controller_identity(identity("VELLMOR-KYZ-002A", "F100002A"), 0xF100002A, std::nullopt));
  EXPECT_TRUE(verify_controller_identity(identity("?100002A", "F100002A"), 0xF100002A, "vellmor-kyz-002a"));
  EXPECT_FALSE(verify_controller_identity(identity("VELLMOR-KYZ-2A", "F100002A"), 0xF100002A, std::nullopt));
}

// Covers the three checks and their order, with name, serial and token varied separately.
TEST(CheckControllerMaintenanceRequest, Table) {
  struct Case {
    const char* label;
    std::string name;
    std::int64_t serial;
    std::string token;
    // Nullopt is the right value for an accepted empty token too, so error, not this field, tells
    // whether a row is accepted.
    std::optional<std::string> result;  // when accepted
    const char* error;                  // nullptr: accepted
  };
  const char* kSession = "a valid signed-in session is required for controller maintenance";
  const char* kIdentity = "Controller identity is invalid";
  // The 33-bit serial 0x1F1A0B2D4 has a valid controller serial in its low 32 bits and would pass
  // if it were cut short before the check. The row with token " token" and serial -1 fails both
  // checks and must report the token. White space is refused only at the ends, and a no-break
  // space counts as white space.
  const Case cases[] = {
      {"empty token", "VELLMOR-KYZ-B2D4", 0xF1A0B2D4, "", std::nullopt, nullptr},
      {"token", "VELLMOR-KYZ-B2D4", 0xF1A0B2D4, "tok.en-1", std::string("tok.en-1"), nullptr},
      {"token of 16384 bytes", "VELLMOR-KYZ-B2D4", 0xF1A0B2D4, std::string(16384, 't'),
       std::string(16384, 't'), nullptr},
      {"token of 16385 bytes", "VELLMOR-KYZ-B2D4", 0xF1A0B2D4, std::string(16385, 't'), std::nullopt, kSession},
      {"leading blank", "VELLMOR-KYZ-B2D4", 0xF1A0B2D4, " token", std::nullopt, kSession},
      {"trailing line feed", "VELLMOR-KYZ-B2D4", 0xF1A0B2D4, "token\n", std::nullopt, kSession},
      {"only white space", "VELLMOR-KYZ-B2D4", 0xF1A0B2D4, "\t", std::nullopt, kSession},
      {"trailing no-break space", "VELLMOR-KYZ-B2D4", 0xF1A0B2D4, "token\xc2\xa0", std::nullopt, kSession},
      {"inner blank is fine", "VELLMOR-KYZ-B2D4", 0xF1A0B2D4, "to ken", std::string("to ken"), nullptr},
      {"token checked before serial", "VELLMOR-KYZ-B2D4", -1, " token", std::nullopt, kSession},
      {"negative serial", "VELLMOR-KYZ-B2D4", -1, "token", std::nullopt, "Controller serial number is invalid"},
      {"33-bit serial", "VELLMOR-KYZ-B2D4", 0x1F1A0B2D4ll, "", std::nullopt,
       "Controller serial number is invalid"},
      {"not a controller", "VELLMOR-KYZ-B2D4", 0xA1A0B2D4, "token", std::nullopt, kIdentity},
      {"name case differs", "vellmor-kyz-b2d4", 0xF1A0B2D4, "token", std::nullopt, kIdentity},
      {"name of another serial", "VELLMOR-KYZ-B2D5", 0xF1A0B2D4, "token", std::nullopt, kIdentity},
      {"serial text instead of name", "F1A0B2D4", 0xF1A0B2D4, "token", std::nullopt, kIdentity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = check_controller_maintenance_request(c.name, c.serial, c.token);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      // Compares whole optionals, so an empty token must come back as no token and not as an empty
      // string.
      EXPECT_EQ(*r, c.result);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

// Results are compared in full, which also proves that the message keeps its original letter case
// behind the prefix.
TEST(ClassifyPairingError, Table) {
  struct Case {
    const char* message;
    bool bonded;
    const char* result;
  };
  // Running a text with both flags shows which group it is in: "Insufficient Authentication" moves
  // from window-closed to stale-bond, while "Encryption timed out" stays stale-bond. The
  // AttributeError text has no space between its words, so it depends on a list entry of its own.
  // Texts that match nothing, the empty one included, come back unchanged whatever the flag.
  const Case cases[] = {
      {"Insufficient Authentication", false, "kyz-link-error:window-closed: Insufficient Authentication"},
      {"Insufficient Authentication", true, "kyz-link-error:stale-bond: Insufficient Authentication"},
      {"GATT: Encryption timed out", false, "kyz-link-error:stale-bond: GATT: Encryption timed out"},
      {"GATT: Encryption timed out", true, "kyz-link-error:stale-bond: GATT: Encryption timed out"},
      {"Pairing window closed", false, "kyz-link-error:window-closed: Pairing window closed"},
      {"Pairing window closed", true, "kyz-link-error:stale-bond: Pairing window closed"},
      {"org.bluez.Error.AuthenticationFailed", false,
       "kyz-link-error:stale-bond: org.bluez.Error.AuthenticationFailed"},
      {"le-connection-abort-by-local", false, "kyz-link-error:stale-bond: le-connection-abort-by-local"},
      {"Peer removed pairing information", false, "kyz-link-error:stale-bond: Peer removed pairing information"},
      {"AttributeError(InsufficientAuthentication)", false,
       "kyz-link-error:window-closed: AttributeError(InsufficientAuthentication)"},
      {"org.bluez.Error.AuthenticationRejected", false,
       "kyz-link-error:window-closed: org.bluez.Error.AuthenticationRejected"},
      // Group 1 wins over group 3 whatever the flag.
      {"Insufficient Authentication; Insufficient Encryption", false,
       "kyz-link-error:stale-bond: Insufficient Authentication; Insufficient Encryption"},
      {"Device busy", false, "Device busy"},
      {"Device busy", true, "Device busy"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(classify_pairing_error(c.message, c.bonded), c.result);
  }
}

}  // namespace
}  // namespace vellmor::core
