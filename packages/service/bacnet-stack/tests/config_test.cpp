/*
 * Pins down how the configuration is read, overridden from the environment and validated, down to
 * the exact error texts. The ConfigFile and ConfigJson tests call the readers alone, which check
 * types and required keys but not whether a value makes sense. The ConfigLoad tests go through
 * Config::load, which takes the file if there is one, lays the environment over it and then
 * applies the validation rules, stopping at the first error. The environment is a map handed in
 * through fixed_env, so the variables of the test process play no part, and files live in a
 * temporary directory made for each test.
 */
#include "vellmor/bacnet_stack/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "vellmor/config/json.hpp"
#include "vellmor/config/toml.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::bacnet {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string, std::less<>>;

// Gives the message without its position in the text. A document that reads successfully gives
// "read", which matches no expected message, so the case fails with a clear difference.
std::string read_error(std::string_view toml) {
  auto read = config::read_toml<Config>(toml);
  if (read) return "read";
  return read.error().message;
}

TEST(ConfigFile, EmptyDocumentGivesEveryDefault) {
  auto read = config::read_toml<Config>("");
  ASSERT_TRUE(read) << read.error().to_string();
  const Config& c = *read;
  EXPECT_EQ(c.bacnet.ip, "");
  EXPECT_EQ(c.bacnet.port, 47808);
  EXPECT_EQ(c.bacnet.device_name, "Vellmor-BACnet");
  EXPECT_EQ(c.bacnet.device_id, 3145729U);
  // The default of 0 is fine for the reader, but Config::load refuses it, so an empty document
  // reads and still does not load.
  EXPECT_EQ(c.bacnet.vendor_id, 0);
  EXPECT_TRUE(c.bacnet.zones.empty() && c.bacnet.device_profiles.empty() && c.bacnet.exports.empty());
  EXPECT_TRUE(c.bacnet.allowed_sources.empty());
  EXPECT_EQ(c.bacnet.bbmd, (BbmdConfig{false, 60, {}}));
  EXPECT_EQ(c.mqtt.host, "localhost");
  EXPECT_EQ(c.mqtt.port, 1883);
  EXPECT_EQ(c.mqtt.topic, "application/+/device/+/event/up");
  EXPECT_EQ(c.mqtt.username, "");
  EXPECT_EQ(c.logging.level, "info");
  EXPECT_EQ(c.state.file, "/var/lib/vellmor-bridge/state.json");
  EXPECT_EQ(c.reporting, (ReportingConfig{"", 300, 25200, 18080, ""}));
  EXPECT_EQ(c.commands, (CommandConfig{"", "", "lora", 5}));
}

TEST(ConfigFile, SectionsKeepTheDefaultsOfAbsentKeysAndSkipUnknownOnes) {
  // Unknown keys are placed at the top level, in a section, in an array element and in an element
  // nested inside that one, to show that each depth skips them.
  auto read = config::read_toml<Config>(R"(
surplus = { anything = [1, "x"] }
[bacnet]
vendor_id = 260
colour = "blue"
[[bacnet.exports]]
id = "e1"
name = "Greenhouse"
description = "ignored"
[[bacnet.exports.kyz_outputs]]
kyz_device_id = "k-7"
channel = 2
wiring = "ignored"
[commands]
endpoint_url = "http://api/commands"
)");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->bacnet.vendor_id, 260);
  EXPECT_EQ(read->bacnet.port, 47808);
  ASSERT_EQ(read->bacnet.exports.size(), 1U);
  const BacnetExportSet& set = read->bacnet.exports[0];
  // Starts from a default-constructed set and changes just the keys given in the text, so a field
  // that reading altered by mistake shows up in the comparison.
  BacnetExportSet defaults;
  defaults.id = "e1";
  defaults.name = "Greenhouse";
  defaults.kyz_outputs = {KyzOutputConfig{"k-7", 2, "BO", "", true, false, 0}};
  EXPECT_EQ(set, defaults);
  // The defaults are also spelled out here, since the comparison above would still pass if a
  // default changed in the struct itself.
  EXPECT_EQ(set.target, ExportTarget::EdgeIp);
  EXPECT_TRUE(set.enabled && set.include_individual_sensors && !set.include_zone_averages);
  EXPECT_EQ(set.writable_policy, WritablePolicy::None);
  EXPECT_FALSE(set.deterministic_instance_seed);
  EXPECT_EQ(read->commands.source, "lora");
  EXPECT_EQ(read->commands.timeout_secs, 5U);
}

TEST(ConfigFile, ElementTypesReadEveryField) {
  // Uses the less common spellings too: the target as a table with one empty table inside, and a
  // KYZ output as an array of seven values in field order instead of named keys.
  auto read = config::read_toml<Config>(R"(
[bacnet]
zones = [{ name = "Bay 1", abbreviation = "b1", device_names = ["s-1", "s-2"] },
         { name = "Empty", abbreviation = "e", device_names = [] }]
[[bacnet.device_profiles]]
device_name_pattern = "QUAVO-E*"
field_map = { leaf_wetness = "LW" }
unit_map = { leaf_wetness = 98 }
[[bacnet.exports]]
id = "e1"
name = "n"
target = { native_mstp = {} }
enabled = false
zones = ["b1"]
device_names = ["s-9"]
fields = ["soil_vwc"]
include_individual_sensors = false
include_zone_averages = true
object_prefix = "gh"
writable_policy = "kyz_outputs"
deterministic_instance_seed = 0
kyz_outputs = [["k-1", 3, "ao", "Valve", false, true, 98]]
[bacnet.bbmd]
enabled = true
foreign_device_ttl = 120
bdt_entries = ["10.0.0.1:47808"]
)");
  ASSERT_TRUE(read) << read.error().to_string();
  const BacnetConfig& b = read->bacnet;
  // An empty device_names list is accepted because the key is present; leaving the key out is an
  // error.
  EXPECT_EQ(b.zones, (std::vector<ZoneConfig>{{"Bay 1", "b1", {"s-1", "s-2"}}, {"Empty", "e", {}}}));
  EXPECT_EQ(b.device_profiles, (std::vector<DeviceProfile>{{"QUAVO-E*", {{"leaf_wetness", "LW"}}, {{"leaf_wetness", 98}}}}));
  ASSERT_EQ(b.exports.size(), 1U);
  // The optional settings here differ from their defaults, so a field that is not read, or is read
  // into its neighbour, breaks the equality.
  const BacnetExportSet want{"e1",  "n",  ExportTarget::NativeMstp, false, {"b1"}, {"s-9"}, {"soil_vwc"}, false, true,
                             "gh", WritablePolicy::KyzOutputs, 0U,  {KyzOutputConfig{"k-1", 3, "ao", "Valve", false, true, 98}}};
  EXPECT_EQ(b.exports[0], want);
  // A seed of 0 is present, not absent.
  EXPECT_TRUE(b.exports[0].deterministic_instance_seed.has_value());
  EXPECT_EQ(b.bbmd, (BbmdConfig{true, 120, {"10.0.0.1:47808"}}));
}

TEST(ConfigFile, ReaderErrors) {
  // Integer limits at this stage come from the field's type alone: 70000 does not fit u16, 300
  // does not fit u8 and 4294967296 is one more than u32 holds. Variant names are case-sensitive,
  // so EDGE_IP is unknown. The array form needs every element, so ["k"] fails with length 1 of 7
  // even though most of those fields have defaults when written as a table.
  const struct {
    const char* toml;
    const char* message;
  } cases[] = {
      {"[bacnet]\nport = 70000", "invalid value: integer `70000`, expected u16"},
      {"[bacnet]\nport = -1", "invalid value: integer `-1`, expected u16"},
      {"[bacnet]\nport = \"47808\"", "invalid type: string \"47808\", expected u16"},
      {"bacnet = 5", "invalid type: integer `5`, expected struct BacnetConfig"},
      {"[bacnet]\nzones = [{ name = \"a\", device_names = [] }]", "missing field `abbreviation`"},
      {"[bacnet]\nzones = [{ name = \"a\", abbreviation = \"A\" }]", "missing field `device_names`"},
      {"[bacnet]\nzones = [[\"a\", \"A\"]]", "invalid length 2, expected struct ZoneConfig with 3 elements"},
      {"[bacnet]\nzones = { a = 1 }", "invalid type: map, expected a sequence"},
      {"[[bacnet.exports]]\nid = \"e\"", "missing field `name`"},
      {"[[bacnet.exports]]\nid = \"e\"\nname = \"n\"\ntarget = \"EDGE_IP\"",
       "unknown variant `EDGE_IP`, expected `edge_ip` or `native_mstp`"},
      {"[[bacnet.exports]]\nid = \"e\"\nname = \"n\"\nwritable_policy = \"all\"",
       "unknown variant `all`, expected `none` or `kyz_outputs`"},
      {"[[bacnet.exports]]\nid = \"e\"\nname = \"n\"\nwritable_policy = 1", "wanted string or table"},
      {"[[bacnet.exports]]\nid = \"e\"\nname = \"n\"\ntarget = { edge_ip = { x = 1 } }", "expected empty table"},
      {"[[bacnet.exports]]\nid = \"e\"\nname = \"n\"\nkyz_outputs = [{ kyz_device_id = \"k\", channel = 300 }]",
       "invalid value: integer `300`, expected u8"},
      {"[[bacnet.exports]]\nid = \"e\"\nname = \"n\"\nkyz_outputs = [[\"k\"]]",
       "invalid length 1, expected struct KyzOutputConfig with 7 elements"},
      {"[[bacnet.exports]]\nid = \"e\"\nname = \"n\"\ndeterministic_instance_seed = 4294967296",
       "invalid value: integer `4294967296`, expected u32"},
      {"[[bacnet.device_profiles]]\nunit_map = {}", "missing field `device_name_pattern`"},
      {"[[bacnet.device_profiles]]\ndevice_name_pattern = \"x\"\nunit_map = { a = \"percent\" }",
       "invalid type: string \"percent\", expected u32"},
      {"[reporting]\ninterval_secs = -5", "invalid value: integer `-5`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.toml), c.message) << c.toml;

  // The position appears in to_string(), not in the message field compared above. The bad port is
  // on the second line.
  auto located = config::read_toml<Config>("[bacnet]\nport = 70000\n");
  ASSERT_FALSE(located);
  // rfind with position 0 tests for a prefix; the column and the rest of the text are left open.
  EXPECT_EQ(located.error().to_string().rfind("TOML parse error at line 2, column", 0), 0U) << located.error().to_string();
}

TEST(ConfigJson, ElementTypesReadFromJsonWithTheSameRules) {
  // A null for the optional seed counts as absent, and the unknown key "extra" is skipped, as in
  // TOML. 255 is the largest channel that fits u8.
  auto set = config::read_json<BacnetExportSet>(nlohmann::ordered_json::parse(
      R"({"id": "e", "name": "n", "deterministic_instance_seed": null, "extra": {"x": 1},
          "kyz_outputs": [{"kyz_device_id": "k", "channel": 255}]})"));
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_FALSE(set->deterministic_instance_seed);
  EXPECT_EQ(set->kyz_outputs.at(0).channel, 255);

  // Null is accepted for an optional field but not for a plain one: "enabled": null is an error,
  // whereas leaving the key out gives the default. A fraction is refused rather than rounded.
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"id": "e", "name": "n", "enabled": null})", "invalid type: null, expected a boolean"},
      {R"({"id": "e", "name": "n", "kyz_outputs": [{"kyz_device_id": "k", "channel": 256}]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"id": "e", "name": "n", "kyz_outputs": [{"kyz_device_id": "k", "channel": 1.5}]})",
       "invalid type: floating point `1.5`, expected u8"},
      {R"({"name": "n"})", "missing field `id`"},
  };
  for (const auto& c : cases) {
    auto r = config::read_json<BacnetExportSet>(nlohmann::ordered_json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
}

// Gives each test an empty directory and helpers to load from it. Because the directory starts
// empty, a path inside it that was not written stands for a missing file.
class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in the buffer itself, so the string must be writable, and dir_
    // may be set only after the call.
    std::string pattern = (fs::temp_directory_path() / "bacnet-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces config.toml on each call, so one configuration exists at a time. The stream is a
  // temporary that is flushed and closed at the end of its statement, before the path is returned
  // and loaded. Binary mode keeps the line ends as given.
  std::string write(const std::string& text) {
    const fs::path path = dir_ / "config.toml";
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  // The load of `text` (no file when null) with `vars`; its error text, or "ok".
  std::string outcome(const char* text, Vars vars) {
    // Null and empty text differ: null names a file that does not exist, while "" would write an
    // empty one.
    const std::string path = text ? write(text) : (dir_ / "none.toml").string();
    auto loaded = Config::load(path, config::fixed_env(std::move(vars)));
    return loaded ? "ok" : loaded.error().what();
  }

  fs::path dir_;
};

// Compared as a whole in two tests, so a change of wording in the loader has to be made here as
// well.
const char* const kVendorZero =
    "bacnet.vendor_id must be set to Quillonworks' registered ASHRAE BACnet vendor identifier; 0 belongs to ASHRAE. "
    "Set BACNET_VENDOR_ID in the Edge Server's .env, then run `docker compose up -d bacnet`";

TEST_F(ConfigLoad, MissingFileGivesTheDefaultsAndNeedsAVendor) {
  fixtures::LogCapture capture;
  const std::string path = (dir_ / "none.toml").string();
  // A missing file is not an error in itself: the defaults are used with a warning, and the load
  // then fails on the default vendor id of 0.
  auto loaded = Config::load(path, config::fixed_env({}));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().what(), kVendorZero);
  const auto events = capture.events(fmt::format("config file not found at {}, using defaults", path));
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]["level"], "WARN");
  EXPECT_EQ(events[0]["target"], "vellmor_bacnet::config");

  // With the vendor id from the environment the same missing file loads, and nothing else differs
  // from the defaults.
  auto with_vendor = Config::load(path, config::fixed_env({{"BACNET_VENDOR_ID", "260"}}));
  ASSERT_TRUE(with_vendor) << with_vendor.error().what();
  Config want;
  want.bacnet.vendor_id = 260;
  EXPECT_EQ(*with_vendor, want);
}

TEST_F(ConfigLoad, ValidationRulesInOrder) {
  // 63 letters and one character of two octets make 64 characters in 65 octets, so this passes
  // only if characters are counted; one more character makes name65 too long.
  const std::string name64 = std::string(63, 'a') + "\xC3\xA9";
  const std::string name65 = name64 + "x";
  // 64 characters in 192 octets, still within the limit of 64.
  const std::string multibyte64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "\xE2\x82\xAC";  // U+20AC, three octets each
    return s;
  }();
  // The first case breaks two rules and expects the message about bacnet.port, which shows that it
  // is checked before the health port. Pairs of cases sit on either side of a limit: device id
  // 4194303 passes and 4194304 does not. Two rules depend on another key: an interval of 10 s is
  // refused only with an API URL, and a timeout of 0 only with a command endpoint.
  const struct {
    std::string toml;
    Vars vars;
    std::string outcome;
  } cases[] = {
      {"[bacnet]\nvendor_id = 260\nport = 0\n[reporting]\nhealth_port = 0", {}, "bacnet.port must be in range 1..=65535"},
      {"[bacnet]\nvendor_id = 260\n[reporting]\nhealth_port = 0", {}, "reporting.health_port must be in range 1..=65535"},
      {"[bacnet]\nvendor_id = 260\ndevice_id = 4194304", {},
       "bacnet.device_id must be in range 0..=4194303 (BACnet max instance)"},
      {"[bacnet]\nvendor_id = 260\ndevice_id = 4194303", {}, "ok"},
      {"[bacnet]\nvendor_id = 260\ndevice_name = \"\"", {}, "bacnet.device_name must not be empty"},
      {"[bacnet]\nvendor_id = 260\ndevice_name = \"" + name64 + "\"", {}, "ok"},
      {"[bacnet]\nvendor_id = 260\ndevice_name = \"" + multibyte64 + "\"", {}, "ok"},
      {"[bacnet]\nvendor_id = 260\ndevice_name = \"" + name65 + "\"", {},
       "bacnet.device_name must be at most 64 characters (ASHRAE 135)"},
      {"[bacnet]\nvendor_id = 260\nallowed_sources = [\"10.0.0.0/8\", \"10.0.0.0/33\"]", {},
       "bacnet.allowed_sources: invalid prefix in CIDR 10.0.0.0/33"},
      {"[bacnet]\nvendor_id = 260\nallowed_sources = [\"nowhere\"]", {},
       "bacnet.allowed_sources: invalid address in CIDR nowhere"},
      {"[bacnet]\nvendor_id = 0", {}, kVendorZero},
      {"[bacnet]\nvendor_id = 911", {}, "bacnet.vendor_id 911 is reserved by ASHRAE and must not be used"},
      {"[bacnet]\nvendor_id = 555", {}, "bacnet.vendor_id 555 is reserved by ASHRAE and must not be used"},
      {"[bacnet]\nvendor_id = 260\n[reporting]\ninterval_secs = 10", {}, "ok"},
      {"[bacnet]\nvendor_id = 260\n[reporting]\ninterval_secs = 10\ntimescale_api_url = \"http://api\"", {},
       "reporting.interval_secs must be >= 30 to prevent API hammering"},
      {"[bacnet]\nvendor_id = 260\n[reporting]\ninterval_secs = 30\ntimescale_api_url = \"http://api\"", {}, "ok"},
      {"[bacnet]\nvendor_id = 260\n[commands]\ntimeout_secs = 0", {}, "ok"},
      {"[bacnet]\nvendor_id = 260\n[commands]\ntimeout_secs = 0\nendpoint_url = \"http://api/c\"", {},
       "commands.timeout_secs must be > 0 when commands are enabled"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.toml.c_str(), c.vars), c.outcome) << c.toml;
}

TEST_F(ConfigLoad, EnvironmentOverrides) {
  // Most cases set a valid vendor id so that its error does not hide the one under test. Parsing
  // comes before validation: 65536 does not fit the port's type and fails as a number, while 0
  // parses and then fails the range rule. A leading plus is allowed, as in +912, but spaces, hex
  // and a lone plus are not. The two API keys follow different rules: the reporting key refuses
  // inner spaces, the command key refuses control characters only. A bad MQTT_PORT does not stop
  // the load.
  const struct {
    Vars vars;
    std::string outcome;
  } cases[] = {
      {{{"BACNET_VENDOR_ID", "911"}}, "bacnet.vendor_id 911 is reserved by ASHRAE and must not be used"},
      {{{"BACNET_VENDOR_ID", "+912"}}, "ok"},
      {{{"BACNET_VENDOR_ID", "260"}, {"BACNET_PORT", ""}}, "cannot parse integer from empty string"},
      {{{"BACNET_VENDOR_ID", "260"}, {"BACNET_PORT", "-1"}}, "invalid digit found in string"},
      {{{"BACNET_VENDOR_ID", "260"}, {"BACNET_PORT", "0x10"}}, "invalid digit found in string"},
      {{{"BACNET_VENDOR_ID", "260"}, {"BACNET_PORT", "+"}}, "invalid digit found in string"},
      {{{"BACNET_VENDOR_ID", "260"}, {"BACNET_PORT", " 1"}}, "invalid digit found in string"},
      {{{"BACNET_VENDOR_ID", "260"}, {"BACNET_PORT", "65536"}}, "number too large to fit in target type"},
      {{{"BACNET_VENDOR_ID", "260"}, {"BACNET_PORT", "0"}}, "bacnet.port must be in range 1..=65535"},
      {{{"BACNET_VENDOR_ID", "260"}, {"BACNET_HEALTH_PORT", "x"}}, "invalid digit found in string"},
      {{{"BACNET_VENDOR_ID", "260"}, {"BACNET_DEVICE_ID", "4194304"}},
       "bacnet.device_id must be in range 0..=4194303 (BACnet max instance)"},
      {{{"BACNET_VENDOR_ID", "260"}, {"BACNET_DEVICE_ID", "4294967296"}}, "number too large to fit in target type"},
      {{{"BACNET_VENDOR_ID", "260"}, {"BACNET_ALLOWED_SOURCES", "10.0.0.0/8, 10.0.0.0/33"}},
       "bacnet.allowed_sources: invalid prefix in CIDR 10.0.0.0/33"},
      {{{"BACNET_VENDOR_ID", "260"}, {"REPORTING_API_KEY", "   "}}, "REPORTING_API_KEY contains only whitespace"},
      {{{"BACNET_VENDOR_ID", "260"}, {"REPORTING_API_KEY", "a b"}},
       "REPORTING_API_KEY contains an illegal character (U+0020); an API key must be printable ASCII with no spaces"},
      {{{"BACNET_VENDOR_ID", "260"}, {"REPORTING_API_KEY", "key\x01"}},
       "REPORTING_API_KEY contains an illegal character (U+0001); an API key must be printable ASCII with no spaces"},
      {{{"BACNET_VENDOR_ID", "260"}, {"BACNET_COMMAND_API_KEY", "key\r\nx-other: 1"}},
       "BACNET_COMMAND_API_KEY contains a control character (U+000D)"},
      {{{"BACNET_VENDOR_ID", "260"}, {"BACNET_COMMAND_API_KEY", "key\x7F"}},
       "BACNET_COMMAND_API_KEY contains a control character (U+007F)"},
      // Spaces and other printable text stay the endpoint's to judge.
      {{{"BACNET_VENDOR_ID", "260"}, {"BACNET_COMMAND_API_KEY", " spaced key "}}, "ok"},
      {{{"BACNET_VENDOR_ID", "260"}, {"MQTT_PORT", "-1"}}, "ok"},
  };
  // No file is involved, so values come from the defaults and the variables. On failure it prints
  // the value of the variable whose name sorts first.
  for (const auto& c : cases) EXPECT_EQ(outcome(nullptr, c.vars), c.outcome) << c.vars.begin()->second;
}

TEST_F(ConfigLoad, OverridesReplaceSingleKeys) {
  const std::string path = write(R"(
[bacnet]
vendor_id = 260
allowed_sources = ["192.168.0.0/16"]
[reporting]
api_key = " from-file "
[commands]
endpoint_url = "http://api/commands"
source = "file"
)");
  // The list is split at commas, its items are trimmed and empty ones dropped, so this text gives
  // two networks. They replace the file's list and are not added to it.
  auto loaded = Config::load(path, config::fixed_env({{"BACNET_ALLOWED_SOURCES", " 10.0.0.0/8 ,, fd00::/8 ,"},
                                                      {"BACNET_DEVICE_NAME", "GH North"},
                                                      {"BACNET_IP", "10.1.2.3"},
                                                      {"BACNET_COMMAND_URL", ""},
                                                      {"BACNET_COMMAND_SOURCE", "bacnet"},
                                                      {"MQTT_PORT", "nope"},
                                                      {"STATE_FILE", "/tmp/state.json"}}));
  ASSERT_TRUE(loaded) << loaded.error().what();
  EXPECT_EQ(loaded->bacnet.allowed_sources, (std::vector<std::string>{"10.0.0.0/8", "fd00::/8"}));
  EXPECT_EQ(loaded->bacnet.device_name, "GH North");
  EXPECT_EQ(loaded->bacnet.ip, "10.1.2.3");
  // No variable overrides this key, so the file's value stays, with the spaces around it trimmed.
  EXPECT_EQ(loaded->reporting.api_key, "from-file");
  // A variable that is set but empty still counts and clears the URL from the file.
  EXPECT_EQ(loaded->commands.endpoint_url, "");
  EXPECT_EQ(loaded->commands.source, "bacnet");
  // A port that does not parse is ignored and the default stays, unlike BACNET_PORT, where it ends
  // the load.
  EXPECT_EQ(loaded->mqtt.port, 1883);
  EXPECT_EQ(loaded->state.file, "/tmp/state.json");

  // A list with no items in it replaces the file's list with an empty one; it does not mean "keep
  // what the file says".
  auto cleared = Config::load(path, config::fixed_env({{"BACNET_ALLOWED_SOURCES", " , "}}));
  ASSERT_TRUE(cleared) << cleared.error().what();
  EXPECT_TRUE(cleared->bacnet.allowed_sources.empty());
}

TEST_F(ConfigLoad, FileErrorsEndTheLoad) {
  EXPECT_EQ(outcome("[bacnet]\nport = \"x\"", {{"BACNET_VENDOR_ID", "260"}}).rfind("TOML parse error at line 2", 0), 0U);
  // TOML turns the escape into a real tab, U+0009. A key from the file is checked like one from
  // the environment, and the error names the variable even though the value came from the file.
  EXPECT_EQ(outcome("[bacnet]\nvendor_id = 260\n[commands]\napi_key = \"a\\tb\"", {}),
            "BACNET_COMMAND_API_KEY contains a control character (U+0009)");
  // A path that exists but cannot be read as a file ends the load, whereas a missing file falls
  // back to defaults. The error comes before the vendor id check, which would fail here too.
  auto directory = Config::load(dir_.string(), config::fixed_env({}));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().what(), "Is a directory");
}

}  // namespace
}  // namespace vellmor::bacnet
