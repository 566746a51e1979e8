/*
 * Tests how the bridge's configuration is found, read, overridden, validated and compared with its
 * defaults, and how the API's configuration replies are parsed. Loading runs in a fixed order that
 * several cases depend on: file or defaults first, then environment variables, then the validation
 * rules. Most file tests write a small TOML text into a folder of their own and pass a fixed
 * environment, so the variables of the machine do not matter. Failures are checked by exact
 * message text where this code words them, so changing a message means changing a test.
 */
#include "vellmor/modbus/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::modbus {
namespace {

namespace fs = std::filesystem;

using Vars = std::map<std::string, std::string, std::less<>>;


// Each test gets a new folder, and gtest runs TearDown even after a failed ASSERT in the test
// body, so nothing is left behind.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "modbus-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode lets the bytes arrive exactly as given, which the invalid UTF-8 case needs. The
  // temporary stream closes at the end of its statement, so the file is complete on return.
  // Writing to the same name again replaces the old content.
  std::string write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  fs::path dir_;
};

TEST_F(ConfigFileTest, MissingFileGivesTheDefaultsWithAWarning) {
  fixtures::LogCapture capture;
  const std::string path = (dir_ / "none.toml").string();
  auto loaded = load_config(path, config::fixed_env({}));
  ASSERT_TRUE(loaded) << loaded.error().what();
  // The whole struct is compared first; the lines after it pin the actual values, since a
  // comparison with Config{} would follow any changed default.
  EXPECT_EQ(*loaded, Config{});
  EXPECT_EQ(loaded->mqtt.host, "localhost");
  EXPECT_EQ(loaded->mqtt.port, 1883);
  EXPECT_EQ(loaded->mqtt.topic, "application/+/device/+/event/up");
  // In order: port, block size, start of the device blocks, stale threshold and device limit. The
  // idle time-out and the thread count are left out and so not pinned here.
  EXPECT_EQ(loaded->modbus, (ModbusConfig{502, 32, 100, 25200, 64}));
  EXPECT_EQ(loaded->logging.level, "info");
  EXPECT_EQ(loaded->state.file, "/var/lib/vellmor-bridge/state.json");
  EXPECT_EQ(loaded->reporting, (ReportingConfig{"", 300, 25200, ""}));

  const auto events = capture.events(fmt::format("config file not found at {}, using defaults", path));
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]["level"], "WARN");
  EXPECT_EQ(events[0]["target"], "vellmor_modbus::config");
}

// An empty file is valid TOML without keys, so it gives the same values as a missing file but
// without the warning.
TEST_F(ConfigFileTest, EmptyFileGivesTheDefaultsSilently) {
  fixtures::LogCapture capture;
  auto loaded = load_config(write("config.toml", ""), config::fixed_env({}));
  ASSERT_TRUE(loaded) << loaded.error().what();
  EXPECT_EQ(*loaded, Config{});
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(ConfigFileTest, PathThatCannotBeReadIsALoadError) {
  fixtures::LogCapture capture;
  auto loaded = load_config(dir_.string(), config::fixed_env({}));
  // Only a missing file falls back to the defaults. A path that exists but cannot be read must
  // stop the start-up instead of silently running with other settings.
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().what(), "Is a directory");
  EXPECT_TRUE(capture.lines().empty());

  // A path under a regular file is not "missing": it cannot be looked at.
  const std::string file = write("plain", "");
  auto under_file = load_config(file + "/config.toml", config::fixed_env({}));
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().what(), "Not a directory");

  // A device that never ends is cut off rather than read into memory.
  auto endless = load_config("/dev/zero", config::fixed_env({}));
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().what(), "File too large");
}

TEST_F(ConfigFileTest, ReadsAWholeFile) {
  // Besides the known keys the text has an unknown key in [modbus], a health_port in [reporting]
  // and a foreign section; these must be passed over without an error.
  const std::string path = write("config.toml", R"(
[mqtt]
host = "broker.local"
port = 8883
username = "bridge"
password = "secret"
topic = "application/7/device/+/event/up"

[modbus]
port = 1502
block_size = 40
device_block_start = 200
stale_threshold_secs = 600
max_devices = 247
idle_timeout_secs = 30
connection_threads = 6
unknown = { any = "thing" }

[logging]
level = "debug"

[state]
file = "/data/state.json"

[reporting]
timescale_api_url = "http://api:8080"
interval_secs = 30
health_timeout_secs = 0
api_key = "  k3y  "
health_port = 1

[another]
x = 1
)");
  auto loaded = load_config(path, config::fixed_env({}));
  ASSERT_TRUE(loaded) << loaded.error().what();
  EXPECT_EQ(loaded->mqtt, (bridge_core::MqttConfig{"broker.local", 8883, "bridge", "secret",
                                                   "application/7/device/+/event/up"}));
  // Here the idle time-out (30) and the thread count (6) are given too, after the device limit of
  // 247, the highest value that validation lets through.
  EXPECT_EQ(loaded->modbus, (ModbusConfig{1502, 40, 200, 600, 247, 30, 6}));
  EXPECT_EQ(loaded->logging.level, "debug");
  EXPECT_EQ(loaded->state.file, "/data/state.json");
  // The key loses the spaces around it, and a health time-out of 0 is kept as given.
  EXPECT_EQ(loaded->reporting, (ReportingConfig{"http://api:8080", 30, 0, "k3y"}));
}

TEST_F(ConfigFileTest, SectionWithOneKeyKeepsTheOtherDefaults) {
  auto loaded = load_config(write("config.toml", "[modbus]\nport = 1502\n"), config::fixed_env({}));
  ASSERT_TRUE(loaded) << loaded.error().what();
  Config expected;
  expected.modbus.port = 1502;
  EXPECT_EQ(*loaded, expected);
}

TEST_F(ConfigFileTest, RefusesFilesThatDoNotRead) {
  // The column points at the value and not at the key: "port = " takes seven characters, so the
  // value begins at column 8. A wrongly typed api_key is reported by type alone, without the
  // number, unlike the other integers. Bad keys are reported under the name REPORTING_API_KEY even
  // when they come from the file. In the last case port and block size both break a rule, and the
  // port is reported.
  const std::pair<const char*, const char*> cases[] = {
      {"[modbus]\nport = \"1502\"\n", "TOML parse error at line 2, column 8\ninvalid type: string \"1502\", expected u16"},
      {"[modbus]\nport = 70000\n", "TOML parse error at line 2, column 8\ninvalid value: integer `70000`, expected u16"},
      {"[modbus]\nstale_threshold_secs = -5\n",
       "TOML parse error at line 2, column 24\ninvalid value: integer `-5`, expected u64"},
      {"[modbus]\nmax_devices = 1.0\n",
       "TOML parse error at line 2, column 15\ninvalid type: floating point `1.0`, expected u16"},
      {"modbus = 5\n", "TOML parse error at line 1, column 10\ninvalid type: integer `5`, expected struct ModbusConfig"},
      {"[reporting]\ninterval_secs = {}\n", "TOML parse error at line 2, column 17\ninvalid type: map, expected u64"},
      {"[reporting]\napi_key = \"has space\"\n",
       "REPORTING_API_KEY contains an illegal character (U+0020); an API key must be printable ASCII with no spaces"},
      {"[reporting]\napi_key = 98765\n", "TOML parse error at line 2, column 11\ninvalid type: an integer, expected a string"},
      {"[reporting]\napi_key = \" \"\n", "REPORTING_API_KEY contains only whitespace"},
      {"[modbus]\nport = 0\nblock_size = 17\n", "modbus.port must be in range 1..=65535"},
  };
  for (const auto& [document, text] : cases) {
    // Names the document in a failure message, as the loop rewrites the same file for each case.
    SCOPED_TRACE(document);
    auto loaded = load_config(write("config.toml", document), config::fixed_env({}));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().what(), text);
  }

  // Only the start of the message is compared; the column and the rest of the text are left open.
  auto syntax = load_config(write("config.toml", "[modbus\n"), config::fixed_env({}));
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().what().starts_with("TOML parse error at line 1, column ")) << syntax.error().what();

  // The byte 0xFF cannot occur in UTF-8, and a file containing it is refused even though it stands
  // inside a comment.
  auto not_utf8 = load_config(write("config.toml", "# \xFF\n"), config::fixed_env({}));
  ASSERT_FALSE(not_utf8);
}

TEST_F(ConfigFileTest, EnvironmentOverridesTheFile) {
  const std::string path = write("config.toml", "[modbus]\nport = 1502\n[reporting]\napi_key = \"file\"\n");
  // The file says 1502 and the variable 1503, so the variable must win. "+1503" and "+0" show that
  // a plus sign is accepted, and the threshold is the largest 64-bit value. The tab and newline
  // around the key are trimmed, as they are for a key from the file.
  auto loaded = load_config(path, config::fixed_env({{"MQTT_HOST", "mq"},
                                            {"MODBUS_PORT", "+1503"},
                                            {"MODBUS_BLOCK_START", "300"},
                                            {"MODBUS_STALE_THRESHOLD", "18446744073709551615"},
                                            {"MODBUS_MAX_DEVICES", "10"},
                                            {"MODBUS_IDLE_TIMEOUT", "+0"},
                                            {"MODBUS_CONNECTION_THREADS", "12"},
                                            {"REPORTING_URL", "http://api"},
                                            {"REPORTING_API_KEY", "\tenv-key\n"},
                                            {"STATE_FILE", "/s.json"}}));
  ASSERT_TRUE(loaded) << loaded.error().what();
  EXPECT_EQ(loaded->mqtt.host, "mq");
  // The block size of 32 comes from neither the file nor a variable, so it is still the default.
  EXPECT_EQ(loaded->modbus, (ModbusConfig{1503, 32, 300, 18446744073709551615ULL, 10, 0, 12}));
  EXPECT_EQ(loaded->reporting, (ReportingConfig{"http://api", 300, 25200, "env-key"}));
  EXPECT_EQ(loaded->state.file, "/s.json");

  // "0" is a readable number, so it replaces the file's port and is then refused by validation,
  // instead of being skipped with a warning.
  auto zero = load_config(path, config::fixed_env({{"MODBUS_PORT", "0"}}));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().what(), "modbus.port must be in range 1..=65535");

  // The two bytes C3 A9 are decoded as one character before the check, so the message names U+00E9
  // and not a single byte.
  auto bad_key = load_config(path, config::fixed_env({{"REPORTING_API_KEY", "caf\xC3\xA9"}}));
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().what(),
            "REPORTING_API_KEY contains an illegal character (U+00E9); an API key must be printable ASCII with no spaces");

  auto hammering = load_config(path, config::fixed_env({{"REPORTING_URL", "http://api"}}));
  ASSERT_TRUE(hammering);
  auto short_interval = write("short.toml", "[reporting]\ninterval_secs = 29\n");
  // An interval of 29 is accepted as long as no URL is set, because the lower limit applies only
  // when reporting is on.
  EXPECT_TRUE(load_config(short_interval, config::fixed_env({})));
  // The URL from the environment turns reporting on and thereby makes the interval from the file
  // too short, which shows that validation runs after the overrides.
  auto refused = load_config(short_interval, config::fixed_env({{"REPORTING_URL", "http://api"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "reporting.interval_secs must be >= 30 to prevent API hammering");
}

TEST(ModbusEnvTest, UnusableNumbersKeepTheirValueWithAWarning) {
  // Each text fails for all five variables: there is no trimming, no sign below zero and no
  // hexadecimal, and the last number is one more than 64 bits can hold.
  for (const char* text : {"letters", "-1", "", " 1502", "1502 ", "0x10", "18446744073709551616"}) {
    SCOPED_TRACE(text);
    // Created anew in each round, so the five expected events are counted from zero.
    fixtures::LogCapture capture;
    Config config;
    apply_modbus_env_overrides(config, config::fixed_env({{"MODBUS_PORT", text},
                                                 {"MODBUS_BLOCK_START", text},
                                                 {"MODBUS_STALE_THRESHOLD", text},
                                                 {"MODBUS_MAX_DEVICES", text},
                                                 {"MODBUS_IDLE_TIMEOUT", text}}));
    EXPECT_EQ(config.modbus, ModbusConfig{});
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 5u);
    // The events come in this order, so the list must follow the order in which the overrides are
    // applied. Each number is the value that was in force before and therefore stays.
    const std::vector<std::pair<std::string, std::uint64_t>> kept{{"MODBUS_PORT is not a valid port number", 502},
                                                                   {"MODBUS_BLOCK_START is not a valid number", 100},
                                                                   {"MODBUS_STALE_THRESHOLD is not a valid number", 25200},
                                                                   {"MODBUS_MAX_DEVICES is not a valid number", 64},
                                                                   {"MODBUS_IDLE_TIMEOUT is not a valid number", 120}};
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(events[i]["level"], "WARN");
      EXPECT_EQ(events[i]["target"], "vellmor_modbus::config");
      EXPECT_EQ(events[i]["fields"]["message"], kept[i].first + ", keeping current value");
      // The warning carries the rejected text unchanged, and under "default" the value kept in its
      // place.
      EXPECT_EQ(events[i]["fields"]["value"], text);
      EXPECT_EQ(events[i]["fields"]["default"], kept[i].second);
    }
  }
  Config config;
  config.reporting.timescale_api_url = "http://api";
  // 65536 is one too many for the 16-bit port and device limit, which stay at 502 and 64, but it
  // fits the 64-bit threshold. "+65535" is the highest 16-bit value and is taken. An empty URL is
  // not a bad value: it replaces the configured one and so switches reporting off.
  apply_modbus_env_overrides(config, config::fixed_env({{"MODBUS_STALE_THRESHOLD", "65536"},
                                               {"MODBUS_PORT", "65536"},
                                               {"MODBUS_MAX_DEVICES", "65536"},
                                               {"MODBUS_BLOCK_START", "+65535"},
                                               {"REPORTING_URL", ""}}));
  EXPECT_EQ(config.modbus, (ModbusConfig{502, 32, 65535, 65536, 64}));
  EXPECT_EQ(config.reporting.timescale_api_url, "");
}

TEST(ModbusValidationTest, FirstFailingRuleGivesTheMessage) {
  // A case changes a default configuration through a lambda without captures, which converts to a
  // plain function pointer. An empty message means that the result must be valid.
  struct Case {
    const char* name;
    void (*change)(Config&);
    std::optional<std::string> message;
  };
  // The limits are tried from both sides: 17 and 18 for the block size, 31 and 32 for the block
  // start, and 0, 1, 247 and 248 for the device limit. A default configuration must pass,
  // otherwise the valid cases would prove nothing.
  const Case cases[] = {
      {"defaults", [](Config&) {}, std::nullopt},
      {"port 0", [](Config& c) { c.modbus.port = 0; }, "modbus.port must be in range 1..=65535"},
      {"block 17", [](Config& c) { c.modbus.block_size = 17; },
       "modbus.block_size must be >= 18 (14 Vellmor fields + 4 generic minimum)"},
      {"block 18", [](Config& c) { c.modbus.block_size = 18; }, std::nullopt},
      {"start 31", [](Config& c) { c.modbus.device_block_start = 31; },
       "modbus.device_block_start must be >= 32 (global status block is 0-31)"},
      {"start 32", [](Config& c) { c.modbus.device_block_start = 32; }, std::nullopt},
      {"devices 0", [](Config& c) { c.modbus.max_devices = 0; }, "modbus.max_devices must be in range 1..=247"},
      {"devices 248", [](Config& c) { c.modbus.max_devices = 248; }, "modbus.max_devices must be in range 1..=247"},
      {"devices 1", [](Config& c) { c.modbus.max_devices = 1; }, std::nullopt},
      {"devices 247", [](Config& c) { c.modbus.max_devices = 247; }, std::nullopt},
      {"interval 29 without reporting", [](Config& c) { c.reporting.interval_secs = 29; }, std::nullopt},
      {"interval 29 with reporting",
       [](Config& c) {
         c.reporting.interval_secs = 29;
         c.reporting.timescale_api_url = "http://api";
       },
       "reporting.interval_secs must be >= 30 to prevent API hammering"},
      {"interval 30 with reporting",
       [](Config& c) {
         c.reporting.interval_secs = 30;
         c.reporting.timescale_api_url = "http://api";
       },
       std::nullopt},
      {"unchecked zeros",
       [](Config& c) {
         // None of these values has a rule: the zeros are accepted, and the block size has a lower
         // limit but no upper one.
         c.mqtt.port = 0;
         c.modbus.stale_threshold_secs = 0;
         c.reporting.health_timeout_secs = 0;
         c.modbus.block_size = 65535;
       },
       std::nullopt},
      {"order: block before start",
       [](Config& c) {
         // Three rules are broken at once, and only the block size is reported. Whoever reorders
         // the checks changes which message a user sees first.
         c.modbus.block_size = 1;
         c.modbus.device_block_start = 1;
         c.modbus.max_devices = 0;
       },
       "modbus.block_size must be >= 18 (14 Vellmor fields + 4 generic minimum)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new configuration in each round keeps one case's change from leaking into the next.
    Config config;
    c.change(config);
    auto valid = validate_config(config);
    if (c.message) {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error(), *c.message);
    } else {
      EXPECT_TRUE(valid) << valid.error();
    }
  }
}

TEST(ConfigResponseTest, ReadsReplies) {
  struct Case {
    const char* body;
    ConfigResponse expected;
  };
  // A missing data field and a null one both give no data, while an object without known content
  // gives an empty ConfigData. Unknown keys such as "error" and "junk" are passed over. The
  // assignments and profiles are kept as raw JSON, so their inner shape is not checked: "a": [2]
  // passes. A reply may also be an array read by position: success, then data, which in turn holds
  // assignments, profiles and updated_at.
  const Case cases[] = {
      {R"({"success": true})", ConfigResponse{true, std::nullopt}},
      {R"({"success": false, "data": null, "error": "x"})", ConfigResponse{false, std::nullopt}},
      {R"({"data": {"junk": [1], "updated_at": null}, "success": true})", ConfigResponse{true, ConfigData{}}},
      {R"({"success": true, "data": {"device_assignments": {"b": 1, "a": [2]}, "device_profiles": [],
           "updated_at": "2026-12-15T10:00:00Z"}})",
       ConfigResponse{true, ConfigData{nlohmann::json::parse(R"({"a": [2], "b": 1})"), nlohmann::json::array(),
                                       "2026-12-15T10:00:00Z"}}},
      {R"([true, [null, {"x": 1}, "v1"]])",
       ConfigResponse{true, ConfigData{std::nullopt, nlohmann::json::parse(R"({"x": 1})"), "v1"}}},
      {" {\"success\": true} \n", ConfigResponse{true, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto parsed = parse_config_response(c.body);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(ConfigResponseTest, RefusesReplies) {
  // An object may lack any field except success, but an array must have its full length: two
  // elements for the reply and three for the data. Values are not converted, so neither "true" nor
  // 1 is a boolean.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"data": null})", "missing field `success`"},
      {R"({"success": "true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"success": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"success": true, "data": "x"})", "invalid type: string \"x\", expected struct ConfigData"},
      {R"({"success": true, "data": {"updated_at": 5}})", "invalid type: integer `5`, expected a string"},
      {R"([true])", "invalid length 1, expected struct ConfigResponse with 2 elements"},
      {R"([true, [null, null]])", "invalid length 2, expected struct ConfigData with 3 elements"},
      {R"("success")", "invalid type: string \"success\", expected struct ConfigResponse"},
      // The JSON reader's own texts: a repeated key, trailing bytes, not JSON at all.
      {R"({"success": true, "success": false})", std::nullopt},
      {R"({"success": true} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, text] : cases) {
    SCOPED_TRACE(body);
    auto parsed = parse_config_response(body);
    ASSERT_FALSE(parsed);
    // Without an expected text, the case only requires that the reply is refused with some
    // message, so a new wording in the JSON library does not break the test.
    if (text) {
      EXPECT_EQ(parsed.error(), *text);
    }
    EXPECT_FALSE(parsed.error().empty());
  }
}

TEST(ResolveConfigPathTest, PrefersTheOptionThenTheVariable) {
  struct Case {
    std::vector<std::string> args;
    Vars env;
    std::string expected;
  };
  // The first --config followed by a value wins, even as the very first argument. The form
  // "--config=/a.toml" is not recognised, and a --config at the end has no value, so in both cases
  // the variable decides. A variable set to an empty text still counts as set and gives an empty
  // path.
  const Case cases[] = {
      {{"vellmor-modbus", "--config", "/a.toml"}, {{"VELLMOR_MODBUS_CONFIG", "/env.toml"}}, "/a.toml"},
      {{"vellmor-modbus", "-v", "--config", "/a.toml", "--config", "/b.toml"}, {}, "/a.toml"},
      {{"--config", "/first.toml"}, {}, "/first.toml"},
      {{"vellmor-modbus", "--config=/a.toml"}, {{"VELLMOR_MODBUS_CONFIG", "/env.toml"}}, "/env.toml"},
      {{"vellmor-modbus", "--config"}, {{"VELLMOR_MODBUS_CONFIG", "/env.toml"}}, "/env.toml"},
      {{"vellmor-modbus"}, {{"VELLMOR_MODBUS_CONFIG", ""}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_config_path(c.args, config::fixed_env(c.env)), c.expected);
  }
}

TEST_F(ConfigFileTest, FallsBackToTheDefaultPaths) {
  // A system-wide file is one of the default places and would change the answer, so the test can
  // say nothing on such a machine.
  if (fs::exists("/etc/vellmor-modbus/config.toml")) GTEST_SKIP() << "this machine has a system-wide file";
  const fs::path before = fs::current_path();
  // The remaining default is relative to the current folder, so the process moves into the empty
  // test folder.
  fs::current_path(dir_);
  const std::vector<std::string> args{"vellmor-modbus", "--config"};
  // Text that is not UTF-8 counts as no variable at all. Together with the --config that lacks a
  // value, this leaves only the default paths.
  const Vars not_utf8{{"VELLMOR_MODBUS_CONFIG", "\xFF"}};
  // With no file in any default place the bare name comes back; once the file exists, the answer
  // is "./config.toml", so the two spellings tell the cases apart.
  EXPECT_EQ(resolve_config_path(args, config::fixed_env(not_utf8)), "config.toml");
  write("config.toml", "");
  EXPECT_EQ(resolve_config_path(args, config::fixed_env(not_utf8)), "./config.toml");
  // The current folder belongs to the whole process and must be restored before TearDown deletes
  // this one. The checks above are EXPECT, so a failing one does not skip this line.
  fs::current_path(before);
}

}  // namespace
}  // namespace vellmor::modbus
