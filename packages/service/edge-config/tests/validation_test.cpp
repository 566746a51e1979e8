/*
 * Checks how a parsed service configuration is turned into a Controller link back end, or into the
 * exact message that refuses it, and how the smaller helpers beside that choice behave. Most tests
 * build TOML text from shared fragments, have the fixture parse it and run the validation with a
 * fixed clock, then compare the error text or the parts of the chosen back end. Tests of warnings
 * pass a logger that keeps its output in memory. The fragments are joined in order, since a key
 * belongs to whichever TOML table was opened last.
 */
#include "vellmor/edge_config/validation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "temp_dir.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::edge {
namespace {

using namespace std::chrono;
using testing::TempDir;

// Credential expiry is judged against this instant, so results don't depend on the day of the run:
// the default expiry of 2026-12-31 is still ahead, while 2026-01-01 has passed.
const system_clock::time_point now_instant = sys_days(year(2026) / June / 1);
const SystemClock fixed_now = [] { return now_instant; };

// The text ends inside [storage], so a key appended directly after it, such as supabase_url, lands
// in that table; append such keys before any new header. The URL's trailing slash is there to be
// stripped, which the Supabase test checks.
constexpr const char* storage = "[storage]\ntimescale_api_url = \"http://127.0.0.1:3001/\"\n";

// Each id opens a new [[kyz_links]] entry. A [kyz_links.sensor_central] table appended after the
// result therefore belongs to the last link in the list, and top-level tables such as [cloud] can
// still follow.
std::string links(std::initializer_list<const char*> ids) {
  std::string out;
  for (const char* id : ids) {
    out += fmt::format("[[kyz_links]]\ndevice_id = \"{}\"\ntransport = \"modbus-tcp\"\nhost = \"10.0.0.9\"\n", id);
  }
  return out;
}

// Builds the JSON of an edge credential file. The comma goes in front of every id except the
// first, so ctl-1 and ctl-2 become "ctl-1","ctl-2"; doubled braces are fmt's escape for literal
// ones.
std::string credential(std::initializer_list<const char*> ids, const char* expires = "2026-12-31T00:00:00Z") {
  std::string list;
  for (const char* id : ids) list += fmt::format("{}\"{}\"", list.empty() ? "" : ",", id);
  return fmt::format(R"({{"credential_id":"c","installation_id":"i","token":"t","device_ids":[{}],)"
                     R"("org_id":"o","expires_at":"{}","version":1}})",
                     list, expires);
}

// Collects what a logger writes, as JSON objects.
struct Events {
  // The mutex and the lines stand before the logger because its sink writes to both: members are
  // built in this order and destroyed in reverse, so the sink's targets outlive the logger. The
  // sink also holds this, so an Events object has to stay where it was created.
  std::mutex mutex;
  std::vector<nlohmann::json> lines;
  log::Logger logger{[this] {
    log::Options options;
    options.format = log::Format::JsonLines;
    // Trace lets the lowest level through as well, so a test that expects exactly one line, or
    // none, also notices an unexpected debug event.
    options.filter = log::Filter(log::LevelFilter::Trace);
    options.sink = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      // parse throws on text that is not JSON, so a malformed log line can't pass unnoticed as a
      // missing or odd entry.
      lines.push_back(nlohmann::json::parse(line));
    };
    return options;
  }()};
};

// Shares the steps from TOML text to a selected back end. config() parses, and error_of() and
// backend() each validate the result without a logger, the first for cases that should be refused
// and the second for cases that should succeed. Files that a configuration names go into dir_
// beforehand.
class BackendSelection : public ::testing::Test {
 protected:
  ServiceConfig config(std::string text) const {
    // Each round searches from the start again and replaces the five characters of the marker. The
    // loop ends because the folder's path does not itself contain @DIR@.
    for (auto at = text.find("@DIR@"); at != std::string::npos; at = text.find("@DIR@")) {
      text.replace(at, 5, dir_.path().string());
    }
    auto read = parse_service_config(text);
    // The fatal ASSERT macros can't be used in a function that returns a value, so a parse error
    // is recorded as a failure and an empty configuration is returned to let the caller finish.
    if (!read) ADD_FAILURE() << read.error().to_string() << "\n" << text;
    return read ? *read : ServiceConfig{};
  }
  // Returns the specific message of a refusal. A success is turned into text too, either the back
  // end's name or "no back end" for a null pointer, so that a wrongly accepted configuration shows
  // up as a readable mismatch in the caller.
  std::string error_of(const std::string& text) const {
    auto selected = validate_service_config(config(text), ValidationOptions{fixed_now, nullptr});
    if (selected) return selected.value() ? std::string(selected.value()->name()) : "no back end";
    // A refusal carries two entries: a fixed outer context and then the cause. The size check
    // doesn't stop the function, but at() throws if an entry is absent instead of reading past the
    // end.
    EXPECT_EQ(selected.error().chain.size(), 2U);
    EXPECT_EQ(selected.error().chain.at(0), "failed to initialize Controller link backend during config validation");
    return selected.error().chain.at(1);
  }
  // Null can mean a refusal, which is already recorded as a failure here, or a configuration
  // without links. Callers assert the pointer before they use it.
  std::shared_ptr<ControllerLinkBackend> backend(const std::string& text) const {
    auto selected = validate_service_config(config(text), ValidationOptions{fixed_now, nullptr});
    if (!selected) ADD_FAILURE() << selected.error().to_string();
    return selected ? *selected : nullptr;
  }
  TempDir dir_;
};

// The four credential files differ in one respect each: two devices, one device, readable by
// others, and expired. The cases then combine them with the tables to reach one message at a time,
// and the order of checks matters where a configuration is wrong in several ways.
TEST_F(BackendSelection, EveryRefusalHasItsMessage) {
  dir_.write("two.json", credential({"ctl-1", "ctl-2"}));
  dir_.write("one.json", credential({"ctl-1"}));
  dir_.write("open.json", credential({"ctl-1"}), 0644);
  dir_.write("old.json", credential({"ctl-1"}, "2026-01-01T00:00:00Z"));
  const std::string firebase = "[cloud]\nproject_id = \"vellmor-test\"\n";
  struct Case {
    std::string text;
    std::string expected;
  };
  // Some cases fix precedence. Three links against a credential for two devices give the count
  // message, not one about ctl-3, and of two links with bad sensor tables the first is reported. A
  // bare [cloud] table counts as an active enrollment, but enabled = false does not. For the
  // register span, 65409 + 128 = 65537 is one past the 65536 registers there are; the 128 comes
  // from the default sensor count, as those cases set only register_base.
  const Case cases[] = {
      {std::string(storage) + links({"ctl-1"}),
       "configuration error: wired Controller links require an active Cloud enrollment or Supabase Edge connection"},
      {std::string(storage) + "[cloud]\nenabled = false\n" + links({"ctl-1"}),
       "configuration error: wired Controller links require an active Cloud enrollment or Supabase Edge connection"},
      {std::string(storage) + "supabase_anon_key = \"anon\"\n" + links({"ctl-1"}),
       "configuration error: wired Controller links require an active Cloud enrollment or Supabase Edge connection"},
      {std::string(storage) + "supabase_url = \"https://sb.example\"\n[cloud]\nenabled = false\n" + links({"ctl-1"}),
       "configuration error: supabase mode requires [kyz_backend].supabase_key or "
       "[storage].supabase_service_role_key (the anon key cannot execute wired RPCs)"},
      {std::string(storage) + "supabase_service_role_key = \"k\"\n" + links({"ctl-1"}),
       "configuration error: supabase mode requires [kyz_backend].supabase_url or [storage].supabase_url"},
      // A blank URL counts as absent, so the key alone decides the mode and no URL is found.
      {std::string(storage) + "[kyz_backend]\nsupabase_url = \"   \"\nsupabase_key = \"k\"\n" + links({"ctl-1"}),
       "configuration error: supabase mode requires [kyz_backend].supabase_url or [storage].supabase_url"},
      {std::string(storage) + "[kyz_backend]\nsupabase_url = \"ftp://sb.example\"\nsupabase_key = \"k\"\n" +
           links({"ctl-1"}),
       "configuration error: [kyz_backend].supabase_url must be an http or https URL"},
      {std::string(storage) + "[kyz_backend]\nsupabase_url = \"sb.example/rest\"\nsupabase_key = \"k\"\n" +
           links({"ctl-1"}),
       "configuration error: [kyz_backend].supabase_url is not an absolute URL"},
      {std::string(storage) + "supabase_url = \"http://sb.example\"\nsupabase_service_role_key = \"k\"\n" +
           links({"ctl-1"}),
       "configuration error: [storage].supabase_url must use https (plain http is allowed only for a loopback host)"},
      // An active enrollment wins over half a [storage] pair.
      {std::string(storage) + "supabase_url = \"https://sb.example\"\n" + firebase + links({"ctl-1"}),
       "configuration error: firebase Controller backend requires [kyz_backend].credential_path"},
      {std::string(storage) + firebase + "[kyz_backend]\nauth_token = \"old\"\n" + links({"ctl-1"}),
       "configuration error: firebase Controller backend requires [kyz_backend].credential_path; "
       "[kyz_backend].auth_token is deprecated and is not accepted"},
      {std::string(storage) + firebase + "[kyz_backend]\ncredential_path = \"@DIR@/missing.json\"\n" + links({"ctl-1"}),
       "configuration error: failed to load [kyz_backend].credential_path @DIR@/missing.json: failed to access edge "
       "credential file @DIR@/missing.json: No such file or directory"},
      {std::string(storage) + firebase + "[kyz_backend]\ncredential_path = \"@DIR@/open.json\"\n" + links({"ctl-1"}),
       "configuration error: failed to load [kyz_backend].credential_path @DIR@/open.json: edge credential file "
       "@DIR@/open.json must not be accessible by group or other users (mode 644)"},
      {std::string(storage) + firebase + "[kyz_backend]\ncredential_path = \"@DIR@/old.json\"\n" + links({"ctl-1"}),
       "configuration error: failed to load [kyz_backend].credential_path @DIR@/old.json: edge credential expired at "
       "2026-01-01 00:00:00 UTC"},
      {std::string(storage) + firebase + "[kyz_backend]\ncredential_path = \"@DIR@/two.json\"\n" +
           links({"ctl-1", "ctl-2", "ctl-3"}),
       "configuration error: edge credential is scoped to 2 device(s), but 3 [[kyz_links]] are configured; "
       "re-enroll the installation"},
      {std::string(storage) + firebase + "[kyz_backend]\ncredential_path = \"@DIR@/two.json\"\n" +
           links({"ctl-1", "ctl-9"}),
       "configuration error: edge credential does not authorize configured Controller device ctl-9: edge credential "
       "is not authorized for device 'ctl-9'"},
      {std::string(storage) + "[cloud]\n[kyz_backend]\ncredential_path = \"@DIR@/one.json\"\n" + links({"ctl-1"}),
       "configuration error: firebase Controller backend requires [cloud].project_id or [kyz_backend].ingest_url"},
      {std::string(storage) + "[cloud]\nproject_id = \"  \"\n[kyz_backend]\ncredential_path = \"@DIR@/one.json\"\n" +
           links({"ctl-1"}),
       "configuration error: firebase Controller backend requires [cloud].project_id or [kyz_backend].ingest_url"},
      {std::string(storage) + "[cloud]\nproject_id = \"evil.example/x?\"\n[kyz_backend]\ncredential_path = "
                              "\"@DIR@/one.json\"\n" + links({"ctl-1"}),
       "configuration error: [cloud].project_id is not a cloud project id (lower-case letters, digits and hyphens)"},
      {std::string(storage) + firebase + "[kyz_backend]\ncredential_path = \"@DIR@/one.json\"\n"
                                         "ingest_url = \"http://functions.example/ingest\"\n" + links({"ctl-1"}),
       "configuration error: [kyz_backend].ingest_url must use https (plain http is allowed only for a loopback host)"},
      {std::string(storage) + links({"ctl-1"}) + "[kyz_links.sensor_central]\nmax_sensors = 0\n",
       "configuration error: invalid sensor_central config for Controller device ctl-1: max_sensors must be between 1 "
       "and 8, got 0"},
      {std::string(storage) + links({"ctl-7"}) + "[kyz_links.sensor_central]\nmax_sensors = 9\n",
       "configuration error: invalid sensor_central config for Controller device ctl-7: max_sensors must be between 1 "
       "and 8, got 9"},
      {std::string(storage) + links({"ctl-1"}) + "[kyz_links.sensor_central]\nmax_sensors = 200\n",
       "configuration error: invalid sensor_central config for Controller device ctl-1: max_sensors must be between 1 "
       "and 8, got 200"},
      {std::string(storage) + links({"ctl-1"}) + "[kyz_links.sensor_central]\nregister_base = 65409\n",
       "configuration error: invalid sensor_central config for Controller device ctl-1: sensor-central register span "
       "0xFF81 + 128 registers exceeds 0xFFFF"},
      {std::string(storage) + links({"ctl-1"}) + "[kyz_links.sensor_central]\nregister_base = 10\nmax_sensors = 9\n" +
           links({"ctl-2"}) + "[kyz_links.sensor_central]\nregister_base = 65535\n",
       "configuration error: invalid sensor_central config for Controller device ctl-1: max_sensors must be between 1 "
       "and 8, got 9"},
      // The sensor tables are checked before the back end is looked at.
      {std::string(storage) + links({"ctl-1"}) + links({"ctl-2"}) + "[kyz_links.sensor_central]\nregister_base = 65535\n",
       "configuration error: invalid sensor_central config for Controller device ctl-2: sensor-central register span "
       "0xFFFF + 128 registers exceeds 0xFFFF"},
  };
  for (const auto& c : cases) {
    auto expected = c.expected;
    // Messages about credential files quote the path, so the expected text needs the same
    // substitution that config() makes in the input.
    for (auto at = expected.find("@DIR@"); at != std::string::npos; at = expected.find("@DIR@")) {
      expected.replace(at, 5, dir_.path().string());
    }
    EXPECT_EQ(error_of(c.text), expected) << c.text;
  }
}

// The first text has a missing credential file, an ftp URL and a cloud table without a project,
// any of which could be refused with a link present. With no links the result is success with a
// null back end.
TEST_F(BackendSelection, WithoutLinksNothingElseIsLookedAt) {
  EXPECT_EQ(error_of(std::string(storage) + "[kyz_backend]\ncredential_path = \"/nonexistent/x.json\"\n"
                                            "supabase_url = \"ftp://x\"\n[cloud]\n"),
            "no back end");
  EXPECT_EQ(error_of(std::string(storage) + "[kyz_backend]\n"), "no back end");
}

// A sensor takes 16 registers, and the last one used may be 0xFFFF. So 65408 + 8 * 16 = 65536
// passes, with its last register at 65535, and so does 65520 + 16.
TEST_F(BackendSelection, SensorBlocksThatEndAtTheLastRegisterPass) {
  struct Case {
    unsigned base;
    unsigned sensors;
  };
  for (const auto& c : {Case{96, 8}, Case{65408, 8}, Case{65520, 1}, Case{0, 1}}) {
    // The cases hold plain unsigned numbers, so they are narrowed to the field widths explicitly;
    // braces would reject an implicit narrowing. An empty optional means the block was accepted.
    EXPECT_EQ(validate_sensor_central(KyzSensorCentralConfig{static_cast<std::uint16_t>(c.base),
                                                             static_cast<std::uint8_t>(c.sensors), 60, "s", {}}),
              std::nullopt)
        << c.base << " " << c.sensors;
  }
  // One register further is too far: 65521 + 16 = 65537, and the message shows the base in hex as
  // 0xFFF1.
  EXPECT_EQ(validate_sensor_central(KyzSensorCentralConfig{65521, 1, 60, "s", {}}),
            "sensor-central register span 0xFFF1 + 16 registers exceeds 0xFFFF");
}

// Covers three ways into Supabase mode and where each value is taken from when two tables offer
// it. Every configuration has one link, as without links no back end would be built.
TEST_F(BackendSelection, SupabaseTakesItsParts) {
  // The key of [kyz_backend] decides the mode; the URL comes from [storage].
  auto chosen = backend(std::string(storage) + "timescale_api_key = \"ts-key\"\napi_key = \"relay-key\"\n"
                                               "supabase_url = \" https://sb.example/// \"\n"
                                               "supabase_service_role_key = \"srk\"\n[cloud]\n"
                                               "[kyz_backend]\nsupabase_key = \"backend-key\"\n"
                                               "telemetry_table = \"telemetry_x\"\ningest_url = \"ignored\"\n" +
                        links({"ctl-1"}));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->name(), "supabase");
  // The cast yields null for another type of back end, which the next assertion catches. The raw
  // pointer is owned by chosen, so it has to be fetched again after each reassignment.
  const auto* supabase = dynamic_cast<const SupabaseBackend*>(chosen.get());
  ASSERT_NE(supabase, nullptr);
  // Surrounding blanks and all three trailing slashes are gone, so a path can be appended with a
  // single slash.
  EXPECT_EQ(supabase->rest_url(), "https://sb.example");
  EXPECT_EQ(supabase->service_key(), "backend-key");
  EXPECT_EQ(supabase->telemetry_table(), "telemetry_x");
  EXPECT_NE(supabase->client(), nullptr);
  // The relay's address comes from timescale_api_url in the storage fragment, less its trailing
  // slash. Of the two keys given, timescale_api_key is preferred to api_key.
  EXPECT_EQ(supabase->readings().base_url, "http://127.0.0.1:3001");
  EXPECT_EQ(supabase->readings().api_key, "ts-key");
  EXPECT_EQ(supabase->readings().bearer_token, std::nullopt);
  EXPECT_NE(supabase->readings().client, nullptr);

  // Without timescale_api_key the relay uses api_key; the [storage] pair wins over the cloud.
  chosen = backend(std::string(storage) + "api_key = \"relay-key\"\nsupabase_url = \"http://localhost:8000/\"\n"
                                          "supabase_service_role_key = \" srk \"\n[cloud]\nproject_id = \"p-123456\"\n" +
                   links({"ctl-1"}));
  ASSERT_TRUE(chosen);
  supabase = dynamic_cast<const SupabaseBackend*>(chosen.get());
  ASSERT_NE(supabase, nullptr);
  // Plain http is accepted here because localhost is a loopback host; the same scheme with
  // sb.example is refused in the table of refusals.
  EXPECT_EQ(supabase->rest_url(), "http://localhost:8000");
  // The key keeps its blanks, unlike the URL. The inventory check differs: it trims " k " to "k".
  EXPECT_EQ(supabase->service_key(), " srk ");
  EXPECT_EQ(supabase->telemetry_table(), "kyz_telemetry");
  EXPECT_EQ(supabase->readings().api_key, "relay-key");

  // The [kyz_backend] URL is used when given; half a [storage] pair without an enrollment is Supabase.
  chosen = backend(std::string(storage) + "supabase_service_role_key = \"srk\"\n"
                                          "[kyz_backend]\nsupabase_url = \"https://[::1]:8443/\"\n" +
                   links({"ctl-1"}));
  ASSERT_TRUE(chosen);
  supabase = dynamic_cast<const SupabaseBackend*>(chosen.get());
  ASSERT_NE(supabase, nullptr);
  // The brackets of an IPv6 host and the port have to survive the trimming of the slash.
  EXPECT_EQ(supabase->rest_url(), "https://[::1]:8443");
  EXPECT_EQ(supabase->service_key(), "srk");
  EXPECT_EQ(supabase->readings().api_key, std::nullopt);
}

// The credential lists ctl-2 before ctl-1 while the links come in the opposite order, so the
// device check must compare membership and not position.
TEST_F(BackendSelection, FirebaseTakesItsParts) {
  dir_.write("two.json", credential({"ctl-2", "ctl-1"}));
  auto chosen = backend(std::string(storage) + "[cloud]\nproject_id = \" vellmor-test \"\n"
                                               "[kyz_backend]\ncredential_path = \"@DIR@/two.json\"\n" +
                        links({"ctl-1", "ctl-2"}));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->name(), "firebase");
  const auto* firebase = dynamic_cast<const FirebaseBackend*>(chosen.get());
  ASSERT_NE(firebase, nullptr);
  // Without an ingest URL the address is built from the project id, whose blanks are trimmed first
  // because it becomes part of the host name.
  EXPECT_EQ(firebase->function_url(), "https://us-central1-vellmor-test.cloudfunctions.net/RozuruvOdeVevurArur58213940");
  EXPECT_EQ(firebase->credential_path(), dir_.path() / "two.json");
  EXPECT_NE(firebase->client(), nullptr);

  // An ingest URL is used as written (but trimmed); the project is then not needed.
  chosen = backend(std::string(storage) + "[cloud]\n[kyz_backend]\ncredential_path = \"@DIR@/two.json\"\n"
                                          "ingest_url = \" http://127.0.0.1:9999/ingest/ \"\n" +
                   links({"ctl-2", "ctl-1"}));
  ASSERT_TRUE(chosen);
  firebase = dynamic_cast<const FirebaseBackend*>(chosen.get());
  ASSERT_NE(firebase, nullptr);
  // The final slash stays, in contrast to the Supabase URLs, which lose theirs.
  EXPECT_EQ(firebase->function_url(), "http://127.0.0.1:9999/ingest/");
}

// A token next to a credential file is only warned about, whereas a token without one is part of a
// refusal, as the table of refusals shows.
TEST_F(BackendSelection, TheDeprecatedTokenBesideACredentialIsIgnoredWithAWarning) {
  dir_.write("one.json", credential({"ctl-1"}));
  const auto cfg = config(std::string(storage) + "[cloud]\nproject_id = \"vellmor-test\"\n"
                                                 "[kyz_backend]\ncredential_path = \"@DIR@/one.json\"\n"
                                                 "auth_token = \"Zq8-old-token\"\n" + links({"ctl-1"}));
  Events events;
  auto chosen = validate_service_config(cfg, ValidationOptions{fixed_now, &events.logger});
  ASSERT_TRUE(chosen) << chosen.error().to_string();
  EXPECT_EQ((*chosen)->name(), "firebase");
  ASSERT_EQ(events.lines.size(), 1U);
  EXPECT_EQ(events.lines[0]["level"], "WARN");
  EXPECT_EQ(events.lines[0]["target"], "vellmor_controller_link::backend::firebase");
  // The whole fields object is compared, so an additional field, such as one holding the token's
  // value, would fail the test.
  EXPECT_EQ(events.lines[0]["fields"],
            (nlohmann::json{{"message", "ignoring deprecated [kyz_backend].auth_token; using scoped edge credential file"}}));

  // Without a logger the event goes nowhere, and nothing else changes.
  EXPECT_TRUE(validate_service_config(cfg, ValidationOptions{fixed_now, nullptr}));
}

// Runs both overloads on each case: the first returns the settings together with a warning text,
// the second writes that warning to the logger and returns just the settings. Neither result is a
// refusal.
TEST(InventorySettingsCheck, InconsistentPairsOnlyWarn) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> key;
    std::optional<InventorySettings> settings;
    std::optional<std::string> problem;
  };
  // Blank values count as absent, so two blanks mean an inventory that is not configured, with no
  // settings and no warning. A URL of "///" is not blank, but nothing remains once the slashes are
  // stripped, hence its own message.
  const Case cases[] = {
      {{}, {}, {}, {}},
      {"  ", "", {}, {}},
      {"https://sb.example", {}, {}, "Supabase URL is set but its service-role key is missing"},
      {"https://sb.example", " ", {}, "Supabase URL is set but its service-role key is missing"},
      {{}, "k", {}, "Supabase service-role key is set but its URL is missing"},
      {"   ", "k", {}, "Supabase service-role key is set but its URL is missing"},
      {"///", "k", {}, "Supabase URL is empty"},
      {" https://sb.example/// ", " k ", InventorySettings{"https://sb.example", "k"}, {}},
  };
  for (const auto& c : cases) {
    StorageConfig storage_config;
    storage_config.supabase_url = c.url;
    storage_config.supabase_service_role_key = c.key;
    const auto check = check_inventory_settings(storage_config);
    EXPECT_EQ(check.settings, c.settings) << c.url.value_or("-") << " " << c.key.value_or("-");
    EXPECT_EQ(check.warning, c.problem ? std::optional<std::string>("Controller inventory configuration error: " + *c.problem)
                                       : std::nullopt);

    Events events;
    EXPECT_EQ(check_inventory_settings(storage_config, events.logger), c.settings);
    // Cases without a problem must stay silent, and they leave the loop here because the checks
    // below index the first line.
    if (!c.problem) {
      EXPECT_TRUE(events.lines.empty());
      continue;
    }
    ASSERT_EQ(events.lines.size(), 1U);
    EXPECT_EQ(events.lines[0]["level"], "WARN");
    EXPECT_EQ(events.lines[0]["target"], "vellmor_edge_daemon");
    EXPECT_EQ(events.lines[0]["fields"],
              (nlohmann::json{{"message", "Controller factory inventory is misconfigured; Controller commissioning will fail closed"},
                              {"error", "Controller inventory configuration error: " + *c.problem}}));
  }
}

// Each mode is set on the file and then read back through load_service_config, so the warning is
// judged on the mode that loading reported.
TEST(ConfigFileMode, FilesOthersCanReadAreWarnedAbout) {
  TempDir dir;
  for (const mode_t mode : {0600, 0400, 0640, 0604, 0644, 0620}) {
    const auto path = dir.write("config.toml", storage, mode);
    auto loaded = load_service_config(path);
    ASSERT_TRUE(loaded);
    Events events;
    // The mask 044 holds the read bits of group and others: 0640 gives 040 and 0604 gives 004,
    // both warned about, while 0620 gives 0, since write access alone does not trigger this
    // warning.
    const bool readable = (mode & 044) != 0;
    EXPECT_EQ(warn_if_config_exposed(path, loaded->file_mode, events.logger), readable) << std::oct << mode;
    if (!readable) {
      EXPECT_TRUE(events.lines.empty());
      continue;
    }
    ASSERT_EQ(events.lines.size(), 1U);
    EXPECT_EQ(events.lines[0]["level"], "WARN");
    EXPECT_EQ(events.lines[0]["target"], "vellmor_edge_daemon");
    EXPECT_EQ(events.lines[0]["fields"]["message"], "configuration file is readable by group or other users");
    EXPECT_EQ(events.lines[0]["fields"]["path"], path.string());
    // The mode is logged in octal without a leading zero, so 0640 appears as the string "640".
    EXPECT_EQ(events.lines[0]["fields"]["mode"], fmt::format("{:o}", mode));
  }
}

}  // namespace
}  // namespace vellmor::edge

namespace vellmor::edge {
namespace {

// An empty key must become no key at all, so that later code can't mistake it for a credential to
// send. The bearer token stays unset in every case.
TEST(StorageWriterSetUp, BaseUrlLosesTrailingSlashesAndAnEmptyKeyIsNone) {
  struct Case {
    const char* url;
    std::optional<std::string_view> key;
    const char* base;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3001", "k", "http://127.0.0.1:3001", "k"},
      {"http://127.0.0.1:3001///", std::nullopt, "http://127.0.0.1:3001", std::nullopt},
      {"http://127.0.0.1:3001/", "", "http://127.0.0.1:3001", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto writer = new_storage_writer(c.url, c.key);
    EXPECT_EQ(writer.base_url, c.base);
    EXPECT_EQ(writer.api_key, c.kept);
    EXPECT_EQ(writer.bearer_token, std::nullopt);
    EXPECT_NE(writer.client, nullptr);
  }
}

// The cases fill LinkError by position: kind, text, milliseconds, Modbus function, BACnet class,
// code, HTTP status. That is why zeros stand in front of later values; reordering the fields would
// silently change what these cases mean. Modbus numbers print as two hex digits, BACnet ones in
// decimal.
TEST(LinkErrorText, EveryCaseReadsAsTheLinkShowsIt) {
  using K = LinkError::Kind;
  struct Case {
    LinkError error;
    const char* text;
  };
  const Case cases[] = {
      {{K::Io, "Connection refused"}, "I/O error: Connection refused"},
      {{K::Timeout, "", 2000}, "request timed out after 2000 ms"},
      {{K::ModbusException, "", 0, 0x03, 0, 0x0B}, "Modbus exception 0x0B for function 0x03"},
      {{K::ModbusProtocol, "short reply"}, "Modbus protocol error: short reply"},
      {{K::BacnetError, "", 0, 0, 2, 31}, "BACnet error class 2 code 31"},
      {{K::BacnetProtocol, "reject"}, "BACnet protocol error: reject"},
      {{K::Http, "timeout"}, "backend HTTP error: timeout"},
      {{K::BackendStatus, "{\"e\":1}", 0, 0, 0, 0, 503}, "backend rejected request: 503 {\"e\":1}"},
      {{K::Backend, "bad reply"}, "backend error: bad reply"},
      {LinkError::config("x"), "configuration error: x"},
      {{K::UnsupportedCommand, "op 9"}, "unsupported command: op 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// Here Modbus numbers are decimal, and strings are quoted and escaped. The body with a real line
// break must come out as a backslash and an n, which the raw literal spells out, so the text stays
// on one line.
TEST(LinkErrorText, DebugFormNamesTheCaseAndItsFields) {
  using K = LinkError::Kind;
  const std::pair<LinkError, const char*> cases[] = {
      {{K::Io, "Connection refused"}, R"(Io("Connection refused"))"},
      {{K::Timeout, "", 2000}, "Timeout(2000)"},
      {{K::ModbusException, "", 0, 4, 0, 2}, "ModbusException { function: 4, code: 2 }"},
      {{K::BacnetError, "", 0, 0, 2, 32}, "BacnetError { class: 2, code: 32 }"},
      {{K::BackendStatus, "{\"e\":\n1}", 0, 0, 0, 0, 503}, R"(BackendStatus { status: 503, body: "{\"e\":\n1}" })"},
      {{K::UnsupportedCommand, "op 9"}, R"(UnsupportedCommand("op 9"))"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.debug_string(), text);
}

// A name starts with a letter or underscore, continues with letters, digits or underscores, and
// has at most 63 characters; the long names are 63 and 64 characters, one on each side of the
// limit. The accented letter is refused although it is a letter, as only ASCII counts.
TEST(PlainIdentifier, AdmitsOnlyNamesThatCannotChangeAPath) {
  for (const char* name : {"kyz_telemetry", "_t", "T1", "a23456789012345678901234567890123456789012345678901234567890123"}) {
    EXPECT_TRUE(is_plain_identifier(name)) << name;
  }
  for (const char* name : {"", "1table", "kyz-telemetry", "a.b", "a/b", "a?b", "a%2Fb", "t\xc3\xa9",
                           "a234567890123456789012345678901234567890123456789012345678901234"}) {
    EXPECT_FALSE(is_plain_identifier(name)) << name;
  }
}

}  // namespace
}  // namespace vellmor::edge
