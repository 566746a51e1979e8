/*
 * Tests the configuration sections that bridges share, through a small configuration type holding
 * only those sections. They cover reading from TOML with defaults, the exact error texts,
 * replacement by environment variables, and the cleaning of API keys. Environment overrides are
 * applied to a Sections value that already holds settings, so those tests also check what is left
 * unchanged. Log capture is used where an ignored value must leave a warning.
 */
#include "vellmor/bridge_core/common_config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "vellmor/config/toml.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::bridge_core {
namespace {

// A bridge configuration made of the common sections only.
struct Sections {
  MqttConfig mqtt;
  LoggingConfig logging;
  StateConfig state;
  // Lets a test compare a whole configuration, so an unexpected change in any section is noticed
  // too.
  bool operator==(const Sections&) const = default;
};

// The pointer parameter has no name and is never read; it only ties the overload to Sections. The
// record is static, so the returned reference stays valid.
const config::Record<Sections>& config_record(Sections*) {
  static const auto record = config::Record<Sections>("Config")
                                 .field("mqtt", &Sections::mqtt)
                                 .field("logging", &Sections::logging)
                                 .field("state", &Sections::state);
  return record;
}


TEST(CommonConfigTest, EmptyDocumentGivesTheDefaults) {
  auto read = config::read_toml<Sections>("");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->mqtt.host, "localhost");
  EXPECT_EQ(read->mqtt.port, 1883);
  EXPECT_EQ(read->mqtt.username, "");
  EXPECT_EQ(read->mqtt.password, "");
  EXPECT_EQ(read->mqtt.topic, "application/+/device/+/event/up");
  EXPECT_EQ(read->logging.level, "info");
  EXPECT_EQ(read->state.file, "/var/lib/vellmor-bridge/state.json");
}

TEST(CommonConfigTest, SectionsKeepTheDefaultsOfKeysTheyLeaveOut) {
  // The unknown key qos and the whole unknown section must be accepted without an error and
  // without any effect.
  auto read = config::read_toml<Sections>(
      "[mqtt]\nport = 8883\nqos = 2\n\n[logging]\nlevel = \"debug\"\n\n[unknown]\nanything = [1, {}]\n");
  ASSERT_TRUE(read) << read.error().to_string();
  Sections expected;
  expected.mqtt.port = 8883;
  expected.logging.level = "debug";
  EXPECT_EQ(*read, expected);
}

// An array may be shorter than the section: two values set host and port, and topic keeps its
// default.
TEST(CommonConfigTest, ArrayFormReadsByPosition) {
  auto read = config::read_toml<Sections>("mqtt = [\"broker\", 1884]\n");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->mqtt.host, "broker");
  EXPECT_EQ(read->mqtt.port, 1884);
  EXPECT_EQ(read->mqtt.topic, "application/+/device/+/event/up");
}

TEST(CommonConfigTest, RefusesValuesOfTheWrongKind) {
  // The position points at the value, not the key: in "port = 70000" the value starts at column 8.
  // For the password, the expected text says only "an integer", so the number itself stays out of
  // the message. An array with more values than the section has fields is refused.
  const std::pair<const char*, const char*> cases[] = {
      {"[mqtt]\nport = 70000", "TOML parse error at line 2, column 8\ninvalid value: integer `70000`, expected u16"},
      {"[mqtt]\nport = -1", "TOML parse error at line 2, column 8\ninvalid value: integer `-1`, expected u16"},
      {"[mqtt]\nport = \"1883\"", "TOML parse error at line 2, column 8\ninvalid type: string \"1883\", expected u16"},
      {"mqtt = \"localhost\"", "TOML parse error at line 1, column 8\ninvalid type: string \"localhost\", expected struct MqttConfig"},
      {"[mqtt]\npassword = 31415", "TOML parse error at line 2, column 12\ninvalid type: an integer, expected a string"},
      {"[state]\nfile = 1", "TOML parse error at line 2, column 8\ninvalid type: integer `1`, expected a string"},
      {"logging = [\"info\", 3]", "TOML parse error at line 1, column 11\ninvalid length 2, expected struct LoggingConfig with 1 elements"},
  };
  for (const auto& [document, text] : cases) {
    SCOPED_TRACE(document);
    auto read = config::read_toml<Sections>(document);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), text);
  }
}

TEST(CommonConfigTest, EnvironmentReplacesEachKey) {
  Sections sections;
  // The port text has a leading plus sign, which is accepted and gives 8883.
  apply_common_env_overrides(sections, config::fixed_env({{"MQTT_HOST", "mq"},
                                                 {"MQTT_PORT", "+8883"},
                                                 {"MQTT_USERNAME", "user"},
                                                 {"MQTT_PASSWORD", "pw"},
                                                 {"MQTT_TOPIC", "t/#"},
                                                 {"LOG_LEVEL", "warn"},
                                                 {"STATE_FILE", "/tmp/s.json"}}));
  EXPECT_EQ(sections.mqtt, (MqttConfig{"mq", 8883, "user", "pw", "t/#"}));
  EXPECT_EQ(sections.logging.level, "warn");
  EXPECT_EQ(sections.state.file, "/tmp/s.json");

  // Set but empty still replaces; unset and non-UTF-8 leave the value.
  apply_common_env_overrides(sections, config::fixed_env({{"MQTT_HOST", ""}, {"LOG_LEVEL", "\xC0\xAF"}}));
  EXPECT_EQ(sections.mqtt.host, "");
  EXPECT_EQ(sections.mqtt.topic, "t/#");
  EXPECT_EQ(sections.logging.level, "warn");
}

TEST(CommonConfigTest, UnusableMqttPortKeepsThePortWithAWarning) {
  // These are no number, one above the 16-bit maximum of 65535, a negative, a leading space and an
  // empty text. For the port an empty text is refused, although it replaces a text setting such as
  // the host.
  for (const char* text : {"letters", "65536", "-1", " 1883", ""}) {
    SCOPED_TRACE(text);
    // A new capture for each text, so the count of one warning belongs to that text alone.
    fixtures::LogCapture capture;
    Sections sections;
    // Differs from the default of 1883, so the test can tell keeping the current value from
    // falling back to the default.
    sections.mqtt.port = 1999;
    apply_common_env_overrides(sections, config::fixed_env({{"MQTT_PORT", text}}));
    EXPECT_EQ(sections.mqtt.port, 1999);
    const auto events = capture.events("MQTT_PORT is not a valid port number, keeping current value");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0]["level"], "WARN");
    EXPECT_EQ(events[0]["target"], "vellmor_bridge_core::config");
    EXPECT_EQ(events[0]["fields"]["value"], text);
    EXPECT_EQ(events[0]["fields"]["default"], 1999);
  }
  fixtures::LogCapture capture;
  Sections sections;
  // Port 0 fits the 16-bit range, so it is taken over without a warning.
  apply_common_env_overrides(sections, config::fixed_env({{"MQTT_PORT", "0"}}));
  EXPECT_EQ(sections.mqtt.port, 0);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(CommonConfigTest, NormalizesApiKeys) {
  constexpr const char* kName = "REPORTING_API_KEY";
  const std::string illegal = "REPORTING_API_KEY contains an illegal character (U+";
  const std::string tail = "); an API key must be printable ASCII with no spaces";
  struct Case {
    std::string key;
    expected<std::string, std::string> result;
  };
  // An empty key is valid, but one of whitespace alone is an error. Whitespace is trimmed at both
  // ends, Unicode spaces included, yet refused inside. The error names the first illegal character
  // by code point with at least four hex digits, so the key emoji gives 1F511; the byte FF, which
  // is not valid UTF-8, is shown as 00FF.
  const Case cases[] = {
      {"", std::string()},
      {"abc~!XYZ09", std::string("abc~!XYZ09")},
      {" \t key-1\r\n", std::string("key-1")},
      {"\xE2\x80\x83key\xE3\x80\x80", std::string("key")},  // em space, ideographic space
      {"   ", make_unexpected(std::string("REPORTING_API_KEY contains only whitespace"))},
      {"\n\xC2\xA0", make_unexpected(std::string("REPORTING_API_KEY contains only whitespace"))},
      {"ab cd", make_unexpected(illegal + "0020" + tail)},
      {"caf\xC3\xA9", make_unexpected(illegal + "00E9" + tail)},
      {"a\x01", make_unexpected(illegal + "0001" + tail)},
      {"a\x7F", make_unexpected(illegal + "007F" + tail)},
      {"\xF0\x9F\x94\x91key", make_unexpected(illegal + "1F511" + tail)},
      {"k\xFF", make_unexpected(illegal + "00FF" + tail)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(normalize_api_key(kName, c.key), c.result);
  }
}

}  // namespace
}  // namespace vellmor::bridge_core
