/*
 * Checks how the service configuration is read from TOML text and from files. Two helpers wrap the
 * parser: one returns the configuration and fails the test on an error, the other returns the
 * error text. The tests go from defaults and accepted forms through unknown keys to the wording
 * and place of errors, and require that secret values stay out of messages. A fixture with its own
 * folder covers what only real files have: the mode and access errors.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vellmor/edge_config/service_config.hpp"

namespace vellmor::edge {
namespace {

namespace fs = std::filesystem;

constexpr const char* storage = "[storage]\ntimescale_api_url = \"http://127.0.0.1:3001\"\n";

// Reports the error and returns an empty configuration, so that a failed read does not lead to an
// invalid dereference in the test.
ServiceConfig read_ok(const std::string& text) {
  auto read = parse_service_config(text);
  if (!read) ADD_FAILURE() << read.error().to_string();
  return read ? *read : ServiceConfig{};
}

// "read" cannot be mistaken for an error text, since the expected ones begin with "failed to parse
// config TOML" or are compared at their end.
std::string read_error(const std::string& text) {
  auto read = parse_service_config(text);
  if (read) return "read";
  return read.error().to_string();
}

TEST(ServiceConfigReading, OnlyStorageGivesEveryOtherSectionAbsent) {
  const auto c = read_ok(storage);
  EXPECT_EQ(c.storage, (StorageConfig{"http://127.0.0.1:3001", {}, {}, {}, {}, {}, {}, {}}));
  EXPECT_FALSE(c.ble);
  EXPECT_FALSE(c.api);
  EXPECT_FALSE(c.chirpstack);
  EXPECT_FALSE(c.grafana);
  EXPECT_FALSE(c.cloud);
  // Unlike the other sections here, service has a value even when the table is absent.
  EXPECT_EQ(c.service.log_level, "info");
  EXPECT_TRUE(c.kyz_links.empty());
  EXPECT_FALSE(c.kyz_backend);
  // The section is absent from the configuration, yet its clone comes with the two default table
  // names; build_supabase relies on this.
  EXPECT_EQ(clone_kyz_backend_config(c), (KyzBackendConfig{{}, {}, {}, {}, {}, "kyz_telemetry", "kyz_command_queue"}));
}

TEST(ServiceConfigReading, ChirpStackTableKeepsItsComposeHost) {
  // The whole struct is compared below, so a value that lands in the wrong member is caught as
  // well.
  const auto c = read_ok(std::string(storage) +
                         "[chirpstack]\napi_url = \"http://chirpstack:8080\"\napi_token = \"k\"\n"
                         "compose_host = \"chirpstack\"\n");
  EXPECT_EQ(c.chirpstack, (ChirpStackConfig{"http://chirpstack:8080", "k", "", {}, "chirpstack"}));
}

// A table that is present but empty is not the same as an absent one: it exists and takes its
// defaults. [api] still needs its token, and each link its id, transport and host, because those
// have no default.
TEST(ServiceConfigReading, EmptyTablesTakeEveryDefault) {
  const auto c = read_ok(std::string(storage) +
                         "[ble]\n[api]\ntoken = \"t\"\n[chirpstack]\n[cloud]\n[service]\n[kyz_backend]\n"
                         "[[kyz_links]]\ndevice_id = \"ctl-1\"\ntransport = \"rtu-over-tcp\"\nhost = \"10.0.0.5\"\n"
                         "[kyz_links.sensor_central]\n");
  EXPECT_EQ(c.ble, (BleConfig{10, 30, 3, 8, "ble-desktop", true}));
  EXPECT_EQ(c.api, (ApiConfig{"127.0.0.1:9090", "t", {}, {}}));
  EXPECT_EQ(c.chirpstack, (ChirpStackConfig{"", "", "", {}, {}}));
  // An empty [cloud] is enabled, so its mere presence makes the cloud active for
  // select_controller_backend.
  EXPECT_EQ(c.cloud, (CloudConfig{true, {}, {}, {}, {}, {}}));
  EXPECT_EQ(c.service.log_level, "info");
  EXPECT_EQ(c.kyz_backend, (KyzBackendConfig{{}, {}, {}, {}, {}, "kyz_telemetry", "kyz_command_queue"}));
  // Fatal, because the next line takes the first element.
  ASSERT_EQ(c.kyz_links.size(), 1U);
  const auto& link = c.kyz_links[0];
  EXPECT_EQ(link, (KyzLinkConfig{"ctl-1", KyzLinkTransport::RtuOverTcp, "10.0.0.5", {}, 1, {}, 5, 2, 2000,
                                 KyzSensorCentralConfig{96, 8, 60, "kyz-ble-central", {}}, 300, 30}));
}

TEST(ServiceConfigReading, GivenKeysAreReadInEveryTomlForm) {
  // Mixes the forms TOML allows: an inline table, dotted keys, hexadecimal and underscored
  // numbers, literal and multi-line strings, and arrays of tables. The dotted ble keys have to
  // stand before the first table header, or they would belong to that table.
  const auto c = read_ok(R"(
storage = { timescale_api_url = "http://ts", timescale_api_key = "k1", supabase_url = "http://sb", supabase_anon_key = "anon", supabase_service_role_key = "srk", api_key = "k2", firebase_project_id = "proj", firebase_region = "europe-west3" }
ble.scan_window_secs = 0x0F
ble.connect_retries = 4_294_967_295
ble.auto_sync = false
ble.source = 'lit'
[grafana]
api_url = "http://g"
api_token = """tok"""
push_annotations = false
[cloud]
enabled = false
project_id = "p-1"
[kyz_backend]
credential_path = "/etc/vellmor/edge-credential.json"
[[kyz_links]]
device_id = "a"
transport = "bacnet-ip"
host = "h"
port = 65535
unit_id = 255
command_poll_secs = 0
clock_sync_secs = 0
bacnet_points = [{ object_type = "analog-input", instance = 4294967295, key = "k" }]
[[kyz_links.sensor_central.bacnet_points]]
object_type = "x"
instance = 1
key = "serial_hi"
channel = 3
[[kyz_links]]
device_id = "b"
transport = "modbus-tcp"
host = "h2"
port = 0
)");
  EXPECT_EQ(c.storage, (StorageConfig{"http://ts", "k1", "http://sb", "anon", "srk", "k2", "proj", "europe-west3"}));
  // 0x0F is 15 and 4_294_967_295 is the largest u32. The 30 and the 8 were not given, so these
  // defaults show that a partly filled table keeps the rest.
  EXPECT_EQ(c.ble, (BleConfig{15, 30, 4294967295U, 8, "lit", false}));
  EXPECT_EQ(c.grafana, (GrafanaConfig{"http://g", "tok", false}));
  EXPECT_EQ(c.cloud, (CloudConfig{false, "p-1", {}, {}, {}, {}}));
  EXPECT_EQ(c.kyz_backend->credential_path, fs::path("/etc/vellmor/edge-credential.json"));
  ASSERT_EQ(c.kyz_links.size(), 2U);
  EXPECT_EQ(c.kyz_links[0].port, 65535);
  EXPECT_EQ(c.kyz_links[0].unit_id, 255);
  // A zero that was written is kept and not replaced by the default.
  EXPECT_EQ(c.kyz_links[0].command_poll_secs, 0U);
  EXPECT_EQ(c.kyz_links[0].clock_sync_secs, 0U);
  EXPECT_EQ(c.kyz_links[0].bacnet_points,
            (std::vector<KyzBacnetPoint>{{"analog-input", 4294967295U, "k", {}}}));
  // Nothing opens sensor_central by itself: the header of its bacnet_points array creates it on
  // the way.
  ASSERT_TRUE(c.kyz_links[0].sensor_central);
  EXPECT_EQ(c.kyz_links[0].sensor_central->bacnet_points,
            (std::vector<KyzBacnetPoint>{{"x", 1, "serial_hi", 3}}));
  EXPECT_EQ(c.kyz_links[1].transport, KyzLinkTransport::ModbusTcp);
  // The reader takes port 0 and hands it on unchanged; it checks the range of the type, nothing
  // narrower.
  EXPECT_EQ(c.kyz_links[1].port, 0);
  // The nested table belongs to the link opened last before it, so the second link does not
  // inherit it.
  EXPECT_FALSE(c.kyz_links[1].sensor_central);
}

TEST(ServiceConfigReading, UnknownKeysAndTablesAreSkipped) {
  // The first line follows the [storage] header and so lands in that table. Unknown names are
  // skipped in known tables, in unknown ones and inside a link, whatever the shape of their value.
  const auto c = read_ok(std::string(storage) + R"(
Scan_Window_Secs = 1
[edge]
compose_dir = "/opt/vellmor"
deployment_mode = "local"
[[edge.deep]]
x = [1, { y = 2 }]
[ble]
Scan_Window_Secs = 99
colour = { a = 1 }
[[kyz_links]]
device_id = "a"
transport = "modbus-tcp"
host = "h"
extra = [[1], { z = true }]
)");
  ASSERT_TRUE(c.ble);
  // Names are case-sensitive: the 99 given under other capitals is ignored and the default of 10
  // stays.
  EXPECT_EQ(c.ble->scan_window_secs, 10U);
  ASSERT_EQ(c.kyz_links.size(), 1U);
}

// What follows "failed to parse config TOML: " for faults that have no line of their own, and
// the reader's words of the others.
TEST(ServiceConfigReading, ReadingErrorsNameTheFault) {
  struct Case {
    std::string text;
    std::string expected;  // the end of the message
  };
  // A link with just its required keys, left open at the end so that a case can append the key it
  // tests.
  const std::string link = "[[kyz_links]]\ndevice_id = \"a\"\ntransport = \"modbus-tcp\"\nhost = \"h\"\n";
  // The numbers sit one step outside their type: 4294967296 for u32, 65536 for u16, 256 for u8 and
  // -1 for the unsigned ones. A float is refused for an integer even when it is whole, as 10.0 is.
  // Cases such as "ble = 5" put their line before the storage text, because a root key cannot
  // follow a table header. The last three repeat a key or a table, which is an error and not an
  // override.
  const Case cases[] = {
      {"", "failed to parse config TOML: missing field `storage`"},
      {"[storage]\ntimescale_api_key = \"k\"\nsupabase_url = \"u\"\nsupabase_anon_key = \"a\"\n"
       "supabase_service_role_key = \"s\"\napi_key = \"x\"\nfirebase_project_id = \"p\"\nfirebase_region = \"r\"\n",
       "missing field `timescale_api_url`"},
      {std::string(storage) + "[ble]\nconnect_retries = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32"},
      {std::string(storage) + "[ble]\nscan_window_secs = -1\n", "invalid value: integer `-1`, expected u64"},
      {std::string(storage) + "[ble]\nscan_window_secs = 10.0\n",
       "invalid type: floating point `10.0`, expected u64"},
      {std::string(storage) + "[ble]\nscan_window_secs = \"10\"\n", "invalid type: string \"10\", expected u64"},
      {std::string(storage) + "[ble]\nauto_sync = 1\n", "invalid type: integer `1`, expected a boolean"},
      {std::string(storage) + "[ble]\nsource = 1\n", "invalid type: integer `1`, expected a string"},
      {"ble = 5\n" + std::string(storage), "invalid type: integer `5`, expected struct BleConfig"},
      {"ble = [10, 30]\n" + std::string(storage), "invalid type: sequence, expected struct BleConfig"},
      {"storage = \"x\"\n", "invalid type: string \"x\", expected struct StorageConfig"},
      {std::string(storage) + "[api]\nbind = \"0.0.0.0:1\"\n", "missing field `token`"},
      {std::string(storage) + "[grafana]\npush_annotations = true\n", "missing field `api_url`"},
      {"chirpstack = 1\n" + std::string(storage), "invalid type: integer `1`, expected struct ChirpStackConfig"},
      {"cloud = true\n" + std::string(storage), "invalid type: boolean `true`, expected struct CloudConfig"},
      {"service = []\n" + std::string(storage), "invalid type: sequence, expected struct ServiceSettings"},
      {"api = \"x\"\n" + std::string(storage), "invalid type: string \"x\", expected struct ApiConfig"},
      {"grafana = 2\n" + std::string(storage), "invalid type: integer `2`, expected struct GrafanaConfig"},
      {std::string(storage) + "[[kyz_links]]\ntransport = \"modbus-tcp\"\n", "missing field `device_id`"},
      {std::string(storage) + "[[kyz_links]]\ndevice_id = \"a\"\n", "missing field `transport`"},
      {std::string(storage) + "[[kyz_links]]\ndevice_id = \"a\"\ntransport = \"bacnet-ip\"\n", "missing field `host`"},
      {std::string(storage) + link + "port = 65536\n", "invalid value: integer `65536`, expected u16"},
      {std::string(storage) + link + "port = -1\n", "invalid value: integer `-1`, expected u16"},
      {std::string(storage) + link + "unit_id = 256\n", "invalid value: integer `256`, expected u8"},
      {std::string(storage) + link + "poll_interval_secs = 5.0\n", "invalid type: floating point `5.0`, expected u64"},
      {std::string(storage) + link + "timeout_ms = \"2000\"\n", "invalid type: string \"2000\", expected u64"},
      {std::string(storage) + link + "sensor_central = 1\n",
       "invalid type: integer `1`, expected struct KyzSensorCentralConfig"},
      {std::string(storage) + link + "bacnet_points = 1\n", "invalid type: integer `1`, expected a sequence"},
      {std::string(storage) + link + "bacnet_points = [1]\n", "invalid type: integer `1`, expected struct KyzBacnetPoint"},
      {std::string(storage) + link + "bacnet_points = [{ object_type = \"analog-input\", instance = 1 }]\n",
       "missing field `key`"},
      {std::string(storage) + link + "bacnet_points = [{ key = \"k\" }]\n", "missing field `object_type`"},
      {std::string(storage) + link + "[kyz_links.sensor_central]\nmax_sensors = 256\n",
       "invalid value: integer `256`, expected u8"},
      {"kyz_links = 3\n" + std::string(storage), "invalid type: integer `3`, expected a sequence"},
      {"kyz_links = [3]\n" + std::string(storage), "invalid type: integer `3`, expected struct KyzLinkConfig"},
      {"kyz_backend = 3\n" + std::string(storage), "invalid type: integer `3`, expected struct KyzBackendConfig"},
      {std::string(storage) + "[kyz_backend]\ncredential_path = 3\n", "invalid type: integer `3`, expected path string"},
      {std::string(storage) + "[[kyz_links]]\ndevice_id = \"a\"\ntransport = \"Modbus-TCP\"\nhost = \"h\"\n",
       "unknown variant `Modbus-TCP`, expected one of `modbus-tcp`, `rtu-over-tcp`, `bacnet-ip`"},
      {std::string(storage) + "[[kyz_links]]\ndevice_id = \"a\"\ntransport = \"rtu_over_tcp\"\nhost = \"h\"\n",
       "unknown variant `rtu_over_tcp`, expected one of `modbus-tcp`, `rtu-over-tcp`, `bacnet-ip`"},
      {std::string(storage) + "[[kyz_links]]\ndevice_id = \"a\"\ntransport = 1\nhost = \"h\"\n",
       "wanted string or table"},
      {std::string(storage) + link + "device_id = \"b\"\n", "duplicate key `device_id` in table `kyz_links`"},
      {std::string(storage) + "[storage]\n", "duplicate key `storage` in document root"},
      {std::string(storage) + "timescale_api_url = \"again\"\n", "duplicate key `timescale_api_url` in table `storage`"},
  };
  for (const auto& c : cases) {
    const auto error = read_error(c.text);
    EXPECT_TRUE(error.rfind("failed to parse config TOML: ", 0) == 0) << error;
    // The length is tested first, as the subtraction would wrap around for an error shorter than
    // the expected ending.
    EXPECT_TRUE(error.size() >= c.expected.size() &&
                error.compare(error.size() - c.expected.size(), c.expected.size(), c.expected) == 0)
        << "text:\n" << c.text << "\nerror:\n" << error << "\nexpected the end: " << c.expected;
  }
}

TEST(ServiceConfigReading, AnEntryMissingSeveralKeysNamesTheFirstDeclared) {
  EXPECT_EQ(read_error(std::string(storage) + "[[kyz_links]]\ntransport = \"modbus-tcp\"\n"),
            "failed to parse config TOML: TOML parse error at line 3, column 1\n"
            "  |\n3 | [[kyz_links]]\n  | ^\nmissing field `device_id`");
}

// The table's place is a line that holds a secret: the key path stands in for the line.
TEST(ServiceConfigReading, AFaultPlacedOnASecretsLineNamesTheKeyPathInstead) {
  // The dotted key itself creates the storage table, so the table's place is the line with the
  // secret. The source line is left out and the key takes its place.
  EXPECT_EQ(read_error("storage.timescale_api_key = \"Zq8-SECRET\"\n"),
            "failed to parse config TOML: TOML parse error at line 1, column 1\n"
            "missing field `timescale_api_url` for key `storage`");
  // The contrast to the case above: this line holds no secret, so it is shown with its marker.
  EXPECT_EQ(read_error("[storage.sub]\n"), "failed to parse config TOML: TOML parse error at line 1, column 1\n"
                                             "  |\n1 | [storage.sub]\n  | ^\nmissing field `timescale_api_url`");
}

TEST(ServiceConfigReading, LocatedErrorsShowTheLineAndMarkTheColumn) {
  EXPECT_EQ(read_error(std::string(storage) + "[ble]\nscan_window_secs = -1\n"),
            "failed to parse config TOML: TOML parse error at line 4, column 20\n"
            "  |\n4 | scan_window_secs = -1\n  |                    ^\n"
            "invalid value: integer `-1`, expected u64");
}

// Secret values must not reach the terminal or the journal through an error.
TEST(ServiceConfigReading, ErrorsAboutSecretKeysShowOnlyThePlaceAndTheKey) {
  // Has two recognizable ends, so that a message carrying just a piece of it is noticed too.
  const std::string secret = "Zq8-SECRET-4711";
  struct Case {
    std::string text;
    std::string expected;
  };
  // The columns still point into the hidden line. In the second case the quote is at column 9, the
  // 15 characters of the secret fill 10 to 24, the backslash is at 25 and the wrong "q" at 26. The
  // bind case shows that a harmless key also loses its line when a secret shares it. A token
  // written as the bare number 74711 is called "an integer", since the usual wording would print
  // its digits.
  const Case cases[] = {
      {std::string(storage) + "[api]\ntoken = " + "[\"" + secret + "\"]\n",
       "TOML parse error at line 4, column 9\ninvalid type: sequence, expected a string for key `api.token`"},
      {std::string(storage) + "[api]\ntoken = \"" + secret + "\\q\"\n",
       "TOML parse error at line 4, column 26\ninvalid value for key `api.token`"},
      {std::string(storage) + "[api]\ntoken = \"" + secret + "\"\ntoken = \"" + secret + "\"\n",
       "TOML parse error at line 5, column 9\nduplicate key `token` in table `api` for key `api.token`"},
      {"api = { token = \"" + secret + "\", bind = 5 }\n" + std::string(storage),
       "TOML parse error at line 1, column 43\ninvalid type: integer `5`, expected a string for key `api.bind`"},
      {"[storage]\ntimescale_api_url = \"u\"\nsupabase_service_role_key = { v = \"" + secret + "\" }\n",
       "TOML parse error at line 3, column 29\ninvalid type: map, expected a string for key "
       "`storage.supabase_service_role_key`"},
      {std::string(storage) + "[chirpstack]\napi_token = 7" + secret.substr(0, 0) + "4711\n",
       "TOML parse error at line 4, column 13\ninvalid type: an integer, expected a string for key `chirpstack.api_token`"},
      {std::string(storage) + "[kyz_backend]\nauth_token = \"" + secret + "\n",
       "TOML parse error at line 4, column"},
      // A URL with user-info holds a password too.
      {std::string(storage) + "[chirpstack]\nmqtt_url = \"mqtt://user:" + secret + "@broker\" x\n",
       "TOML parse error at line 4, column 49\ninvalid value for key `chirpstack.mqtt_url`"},
  };
  for (const auto& c : cases) {
    const auto error = read_error(c.text);
    EXPECT_EQ(error.find("Zq8"), std::string::npos) << error;
    EXPECT_EQ(error.find("4711"), std::string::npos) << error;
    // Searched for as a part of the message, because the case with the unterminated string leaves
    // its column open.
    EXPECT_NE(error.find(c.expected), std::string::npos) << "text:\n" << c.text << "\nerror:\n" << error;
  }
}

// Gives each test a folder of its own, so that files left by one cannot affect another.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name together keep runs at the same time apart.
    dir_ = fs::temp_directory_path() / ("edge-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const auto path = dir_ / name;
    // The stream is a temporary, so the file is written and closed at the end of this statement.
    // The mode is set afterwards, because the umask could take bits away from it at creation.
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  fs::path dir_;
};

// A mode that lets the group read is no error for this file, unlike for a credential. It is only
// reported, without the file type bits.
TEST_F(ConfigFileTest, AFileIsReadWithItsMode) {
  const auto path = write("config.toml", storage, 0640);
  auto loaded = load_service_config(path);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->config.storage.timescale_api_url, "http://127.0.0.1:3001");
  EXPECT_EQ(loaded->file_mode, 0640U);
}

TEST_F(ConfigFileTest, UnreadableFilesGiveThePathAndTheCause) {
  const auto missing = dir_ / "missing.toml";
  auto read = load_service_config(missing);
  ASSERT_FALSE(read);
  // The chain has the path first and the system's reason second; validation errors keep the same
  // order from general to specific.
  EXPECT_EQ(read.error().chain,
            (std::vector<std::string>{"failed to read config: " + missing.string(), "No such file or directory"}));

  // The invalid bytes stand in a comment, so the encoding of the whole file is checked, not only
  // that of its values.
  const auto binary = write("binary.toml", std::string(storage) + "# \xff\xfe\n");
  read = load_service_config(binary);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().chain, (std::vector<std::string>{"failed to read config: " + binary.string(),
                                                          "stream did not contain valid UTF-8"}));

  read = load_service_config(dir_);
  ASSERT_FALSE(read);
  // For a folder only the first element is compared, so the wording of the cause stays open.
  EXPECT_EQ(read.error().chain.at(0), "failed to read config: " + dir_.string());
}

}  // namespace
}  // namespace vellmor::edge
